#pragma once
// The interpreter's side of the collection instructions that are not a few lines in the loop:
// what the loader settles once per instruction, the messages of missing keys and bad
// positions, set operations and walk copies. Internal to package vm.
#include <cstdint>
#include <string>

#include "ir/program.h"
#include "support/result.h"
#include "vm/machine.h"
#include "vm/show.h"
#include "vm/value.h"

namespace mivo::vm {

// What the loader stores in `a` of collection instructions that carry no position: NEW_MAP
// gets whether keys are texts, MAP_PUSH and MAP_SET whether the type is a set (no value
// operand), WALK_COPY and WALK_GET the kind of what is walked.
enum WalkKind : int64_t { WalkList = 0, WalkMap = 1, WalkSet = 2 };

// Checks the type operand of a collection instruction and settles `a` as above; a type that
// does not fit the instruction is a malformed program.
support::Error LoadCollection(const ir::Instr& in, Code& c);

// "index %d out of range (length %d)"
std::string IndexMessage(int64_t n, size_t size);
// "part(%d, %d) is out of range (length %d)"
std::string PartMessage(int64_t a, int64_t b, size_t size);
// "key " or "element ", the key shown nested as the key type, " not found".
std::string MissingMessage(Display& d, const Value& key, ir::Type container);

// SET_UNION, SET_INTERSECT or SET_DIFF of two sets: a new set with a's kind of keys.
MapV* SetOp(int op, const MapV& a, const MapV& b);

// The copy a walk reads, as a new cell.
Value WalkCopy(const Value& collection, int64_t kind);

}  // namespace mivo::vm
