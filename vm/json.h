#pragma once
// JSON values of the interpreter: the node record, its text in the compact and pretty forms,
// the reader of JSON text with its positioned messages, and the conversions between typed
// values and nodes. Built programs write and read the same bytes and give the same messages.
//
// A json cell holds its node in `p`. Nodes are shared by reference; an array keeps its
// elements in a `List` of json cells and an object its members in a `MapV` with text keys
// (insertion order, a repeated key keeps its place), so a program can take the list or map
// out of a node and put one in without copying.
#include <cstdint>
#include <string>
#include <string_view>

#include "ir/program.h"
#include "ir/subops.h"
#include "ir/types.h"
#include "vm/show.h"
#include "vm/value.h"

namespace mivo::vm {

struct Run;

// The kinds of nodes, by the B operands of JSON_WRAP, JSON_INNER and JSON_IS.
#define JSON_NODE_KIND(name, number, word) Json##name = number,
enum JsonKind : uint8_t { JSON_KIND_SUBOPS(JSON_NODE_KIND) };
#undef JSON_NODE_KIND

// The deepest level a converted, copied or read value may have; the outermost is level 1.
inline constexpr int kJsonMaxDepth = 1000;

// One node. A bool, int or float keeps its payload in `n` (0 or 1, the value, the float's
// bits); a string holds its Str in `ref` (none for the empty text), an array its List, an
// object its MapV.
struct JsonV {
    Heap h{Kind::Json};
    uint8_t kind = JsonNull;
    int64_t n = 0;
    Value ref;
};

// A new node with one reference, owned by the caller.
JsonV* NewJson(uint8_t kind, int64_t n = 0);
// A json cell holding a new node.
inline Value JsonCell(uint8_t kind, int64_t n = 0) {
    return Value::Adopt(&NewJson(kind, n)->h);
}
// A json cell's node; a zero cell (never made by compiled code) reads as null.
inline const JsonV* AsJson(const Value& v) {
    return reinterpret_cast<const JsonV*>(v.p);
}
inline uint8_t JsonKindOf(const JsonV* j) {
    return j ? j->kind : static_cast<uint8_t>(JsonNull);
}

// "null", "bool", "number" (ints and floats), "string", "array", "object".
std::string_view JsonKindName(int kind);

// Appends the node's text; pretty adds line feeds and two blanks per level below `depth`.
// Nesting of any depth is written without recursion.
void WriteJson(std::string& out, const JsonV* node, bool pretty, int depth);
// Appends a text as a JSON string: escapes for the quote, the backslash and bytes below 0x20,
// every other byte unchanged.
void WriteJsonString(std::string& out, std::string_view text);
// The node's whole text.
std::string JsonText(const JsonV* node, bool pretty);

// The result of reading, copying or converting: a cell, or the message of error 11. A fault
// is a gap of the toolchain, not an error of the program.
using JsonResult = Converted;

// Reads a JSON text into a new tree; the message is "cannot convert to json: ... at line L,
// column C" (columns count bytes).
JsonResult JsonParse(std::string_view text);
// "json nested too deep (more than 1000 levels)", the failure of converting and copying.
const std::string& JsonNestingMessage();
// A deep copy of the tree at `level`; strings are shared.
JsonResult JsonCopy(const JsonV* node, int level);

// The value cell v of static type t as a new tree at `level`.
JsonResult ToJson(Run& run, const Value& v, ir::Type t, int level);
// The node converted to a value of type t.
JsonResult FromJson(Run& run, const JsonV* node, ir::Type t);

// Makes ready what FROM_JSON into type t needs at run time (the layouts of the obj types it
// can make); a type no json converts into is a malformed program.
support::Error PrepareJsonTarget(Run& run, ir::Type t);

// Runs one json instruction, TO_JSON to JSON_PRETTY (IS_OBJ aside): the operand (none for
// JSON_NULL) becomes the result.
JsonResult JsonStep(Run& run, const ir::Instr& in, Value operand);

}  // namespace mivo::vm
