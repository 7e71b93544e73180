#pragma once
// The generic lowering of the IR operations that the walk does not lower itself: every
// operand and result is a 64-bit word on the machine stack, the last operand on top, a text
// its pointer pushed before its length; every counted word on the stack owns one reference.
#include <cstdint>
#include <functional>
#include <string_view>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

struct textPieces;

// What one generic lowering works with.
struct lowering {
    assembler::Program& p;
    runtime& rt;
    const ir::Program& prog;
    bool windows = false;   // the target is windows
    bool hasFuncs = false;  // mivo_depth exists
    bool memCheck = false;  // the memory-check switch
    // Records the current instruction's call site again (the stack has grown since).
    std::function<void()> site;
    // The interpolation pieces that hold no reference (findPieces), or nullptr.
    const textPieces* pieces = nullptr;
};

// Loads the address of position text n into a and its byte length into b.
void loadPos(assembler::Program& p, const ir::Program& prog, int64_t n, assembler::Reg a,
             assembler::Reg b);

// Emits the generic code of instruction i; an operation that has no lowering yet is a Fault
// ("codegen: unsupported op NAME").
void lowerCore(lowering& l, int64_t i, const ir::Instr& in);

// Emits the list operations and the walks over a list and answers true; false for any other
// instruction.
bool lowerList(lowering& l, int64_t i, const ir::Instr& in);

// Replaces the list, map or set on top of the stack with its length, read from its header
// (LIST_LEN and MAP_LEN).
void lowerLength(lowering& l, const ir::Instr& in);

// Emits the map and set operations and the walks over a map or set and answers true; false
// for any other instruction.
bool lowerMap(lowering& l, int64_t i, const ir::Instr& in);

// Emits the object operations (NEW_OBJ, OBJ_INIT, GET_FIELD, SET_FIELD, DUP) and answers
// true; false for any other instruction.
bool objCode(lowering& l, const ir::Instr& in);

// Emits TO_STR of an int, instruction i: into its digit buffer when the interpolation allows,
// else as a new counted text.
void intTextCode(lowering& l, int64_t i);
// Emits CONCAT, instruction i, releasing only the pieces that hold a reference.
void concatCode(lowering& l, int64_t i, const ir::Instr& in);

// Emits STR, the text operations, and answers true; false for any other instruction.
bool lowerText(lowering& l, const ir::Instr& in);
// The code of one STR instruction whose operand words lie on the machine stack; position
// loads r10, r11 with the instruction's position text (only part calls it).
void strMethodCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
                   const std::function<void()>& position);
// The operand words one STR instruction of text operation b takes, and for each word it leaves
// whether it holds a reference.
std::pair<int64_t, std::vector<bool>> strStackEffect(int64_t b);

// What a value of a basic type should become, in conversion messages: "an int", "a byte
// (0..255)", "a float", "a bool", "a date", "a time", "a datetime"; empty for other types.
std::string_view convertTarget(ir::Type t);

// Emits CONVERT, instruction i, for every pair of types; bufConvert takes those with a buffer
// side.
void convertCode(lowering& l, int64_t i, const ir::Instr& in);

// The condition that makes an integer comparison true (EQ to GE).
assembler::Cond compareCond(ir::Op op);

}  // namespace mivo::codegen
