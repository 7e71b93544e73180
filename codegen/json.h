#pragma once
// JSON values of built programs. A json value is a counted node of three words: the kind
// (0 null, 1 bool, 2 int, 3 float, 4 string, 5 array, 6 object), the payload a (the value,
// the float's bits, the text's address, the [json] list or the {str: json} map) and b (the
// text's length, for strings only). The routines here make, copy, name, release, write and
// parse nodes and raise the JSON errors; the lowering turns the JSON instructions into code
// on the node.
#include <functional>
#include <string>
#include <string_view>

#include "asm/program.h"
#include "codegen/registry.h"
#include "codegen/routine.h"
#include "ir/program.h"
#include "ir/subops.h"

namespace mivo::codegen {

// The deepest nesting a parse, a copy or a conversion accepts.
inline constexpr int64_t kJsonDepthLimit = 1000;

// Registers the JSON routines (json_new, rel_json, json_copy, json_kind_name, the four
// raisers, the writer, the parser).
void jsonRoutines(routineFamily& f);

// Defines the five JSON data words (the position of the running JSON operation and the
// parser's text bounds and cursor) unless they exist.
void jsonData(runtime& rt);

// A node's kind word as an immediate operand.
constexpr int32_t kindImm(ir::JsonKind k) {
    return int32_t(k);
}
// The kind word past the real kinds that kindName and json_kind_error read as "array or object".
inline constexpr int32_t kArrayOrObject = ir::kJsonKindCount;

// In place: rsi, rdx = the name of the kind held in reg (a kind, or kArrayOrObject); changes
// only rsi, rdx and the flags.
void kindName(runtime& rt, assembler::Reg reg);

// rax = a node: appends it to the [json] list kept at rbp + listSlot, which takes it over.
void appendNode(runtime& rt, int32_t listSlot);
// rax = a node: puts it into the {str: json} map kept at rbp + mapSlot under the key that
// loadKey leaves in r8, r9 (it may change rax); the map takes over the key and the node.
void putNode(runtime& rt, int32_t mapSlot, const std::function<void()>& loadKey);

// rax = a new list or map: kept at rbp + made, the index at rbp + index set to 0, then the head
// of `<stem>_loop` over the items of the collection of the node kept at rbp + node, whose count
// stands at countAt; it goes to `<stem>_done` after the last. In the loop rax = the node's
// collection and rcx = the index.
void nodeItemsLoop(assembler::Text& t, const std::string& stem, Slot made, Slot index, Slot node,
                   int32_t countAt);

// Emits one JSON instruction whose operand words lie on the machine stack.
void jsonCode(assembler::Program& p, runtime& rt, const ir::Program& prog, const ir::Instr& in);

// Emitters of the writer and the parser (runtime/jsonwrite.cpp, runtime/jsonparse.cpp).
void jsonWrite(runtime& rt);
void jsonWriteStr(runtime& rt);
void jsonText(runtime& rt);
void showJson(runtime& rt, const std::string& name);
void jsonParse(runtime& rt);
void jpWs(runtime& rt);
void jpValue(runtime& rt);
void jpString(runtime& rt);

}  // namespace mivo::codegen
