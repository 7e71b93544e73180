#pragma once
// The compiled program: one flat list of stack-machine instructions for the top-level code of
// all modules and every function, the tables the instructions point into, and what editors and
// the code generator read besides. One compilation makes and owns it; afterwards it is only
// read, by the interpreter, the code generator and the language server.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/opcodes.h"
#include "ir/types.h"
#include "lexer/token.h"
#include "support/result.h"

namespace mivo::ir {

struct Instr {
    // Written in operand order, Instr{op, arg, b, t}; the note, when there is one, last.
    constexpr Instr() = default;
    constexpr Instr(ir::Op op, int64_t arg = 0, int64_t b = 0, ir::Type t = 0, uint32_t note = 0)
        : Op(op), Note(note), Arg(arg), B(b), T(t) {}

    ir::Op Op = PUSH_INT;
    // Listing words, as 1 + an index into Program::Notes (0: none): the variable's name, or
    // "module: name" on LOAD_GLOBAL. A program compiled only to be run keeps none. It shares
    // the word of the opcode, so a large program's code takes 32 bytes an instruction.
    uint32_t Note = 0;
    // The main operand: a constant, a Strings index, a float's bits, a slot, a jump target, a
    // function, flag, method or digest number, an obj type; for an instruction that can fail
    // and has no other use for it, the Strings index of its position text.
    int64_t Arg = 0;
    // The second operand: a sub-operation, a type, a count of words, the first handler slot of
    // a try, an error code or a marker 1; for CALL, CALL_VALUE and CALL_TRAIT the position.
    int64_t B = 0;
    // The counted type on loads, stores and drops (0 otherwise), the target type of CONVERT
    // and FROM_JSON, the function type of CALL_VALUE, the trait type of CALL_TRAIT.
    ir::Type T = 0;
};
static_assert(sizeof(Instr) == 32);

// The one instruction after the FUNC of a library function that a program compiled only to be
// run can never call (see CompileToRun). No opcode has its number, so a call that reached it
// anyway stops the run as a fault of the toolchain.
inline constexpr Op kNoBody = static_cast<Op>(255);

struct Func {
    std::string Name;
    int64_t Entry = 0;  // index of its FUNC instruction
    std::vector<Type> Params;
    std::vector<std::string> ParamNames;
    std::vector<int64_t> ParamSlots;
    Type Result = NoValue;
    int64_t Slots = 0;  // frame size in words
    bool Fast = false;  // a library "fast_" function that the interpreter runs natively
    bool Lambda = false;
    bool Env = false;  // the lambda has captured values
    int64_t EnvSlot = 0;

    // Words the arguments take: 2 for str, file and folder, 1 for every other type.
    int64_t ArgWords() const;
};

struct Flag {
    std::string Name;  // without dashes
    ir::Type Type = TypeInt;
    int64_t Num = 0;  // the default unless a str: the integer, 0 or 1, or a float's bits
    std::string Str;  // the default of a str flag

    // The default as the listing prints it: true/false, a quoted text, a float, a number.
    std::string Default() const;
};

// The lifetime of a counted slot, for releasing what is live when an error unwinds a frame.
struct Life {
    int64_t Fn = -1;  // function index, -1 for the top level
    int64_t Slot = 0;
    int64_t From = 0;
    int64_t To = -1;    // -1 while open
    int64_t Level = 0;  // try level at birth
};

// A source reference for navigation: a use, its definition and the hover text.
struct Ref {
    int64_t File = 0;
    lexer::Pos Pos;
    int64_t Len = 0;  // the name's length at the use, in code points
    int64_t DefFile = -1;
    lexer::Pos Def;
    std::string Info;
};

struct Item {
    std::string Name;
    std::string
        Kind;  // "variable", "value", "function", "type", "file", "module", "method", "field"
    std::string Detail;
};

struct Completion {
    bool Member = false;  // the request was for the members after a dot
    std::vector<Item> Items;
};

struct Program {
    std::vector<std::string> Strings;  // string constants and position texts, each once
    std::vector<Instr> Code;           // top-level code ending in HALT, then every function body
    int64_t Slots = 0;                 // top-level frame size in words
    std::vector<Flag> Flags;
    std::vector<Func> Funcs;
    std::vector<Ref> Refs;
    std::vector<std::string> Notes;  // the listing words of instructions, each once
    std::vector<std::string> Files;      // every module's Name, in module order
    std::vector<support::Error> Errors;  // collected in editor mode
    bool Coroutines = false;
    std::optional<ir::Completion> Completion;
    std::vector<Life> Lives;
    std::unordered_map<int64_t, int64_t> TryLevels;  // TRY_BEGIN index to its try level

    // The listing words of an instruction, empty when it has none.
    std::string_view NoteOf(const Instr& in) const {
        return in.Note == 0 ? std::string_view() : std::string_view(Notes[in.Note - 1]);
    }
    // One instruction's listing line (without its index). Never fails.
    std::string Format(const Instr& in) const;
    // The whole listing: strings, slots, flags when there are any, code.
    std::string String() const;
    // "--port, --name": the flags' names for the interpreter's flag messages.
    std::string FlagList() const;
};

// The IR listing that `mivo ir` prints.
inline std::string Listing(const Program& program) {
    return program.String();
}

}  // namespace mivo::ir
