#pragma once
// The IR's opcodes, their listing forms and the name tables of their sub-operands.
// Everything here is generated from opcodes.def.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ir/subops.h"

namespace mivo::ir {

// One byte; 0 to 182 are named, the rest print as "Op(N)".
enum Op : uint8_t {
#define OP(number, name, form, names, pos, family, sandbox, effect, handler) name = number,
#include "ir/opcodes.def"
#undef OP
};

inline constexpr int kOpCount = 0
#define OP(number, name, form, names, pos, family, sandbox, effect, handler) +1
#include "ir/opcodes.def"
#undef OP
    ;

// How an instruction's listing line is laid out (see Program::Format).
enum class Form : uint8_t {
    Name,       // the name alone
    Int,        // "%s %d" with Arg
    Str,        // "%s %d  ; %q" with Arg and the text it indexes
    Float,      // "%s %s" with the float whose bits are Arg
    Var,        // "%s %d  ; %s", " (replaces)" when B is StoreSub::Replaces
    Global,     // "%s %d  ; %s"
    DropVar,    // "%s %d  ; %s", ", at the end" when B is DropVarSub::AtEnd
    TypeArg,    // "%s  ; %s" with the type Arg
    TypeB,      // "%s  ; %s" with the type B
    Words,      // "%s  ; %d-word elements"
    WordsAt,    // "%s  ; %d-word elements, at %s"
    TypeAt,     // "%s  ; %s, at %s" with the type B and the position Arg
    CallValue,  // "%s  ; %s, at %s" with the type T and the position B
    Convert,    // "%s  ; %s -> %s, at %s"
    FromJSON,   // "%s  ; -> %s, at %s"
    TryBegin,   // "%s %d  ; handler in slots %d-%d"
    TryEnd,     // "%s  ; handler in slots %d-%d"
    Flag,       // "%s %d  ; --%s"
    Field,      // "%s %d  ; %s.%s"
    PushFunc,   // "%s %d  ; %s"
    Call,       // "%s %d  ; %s, at %s"
    Func,       // "%s %d  ; %s, %d slots"
    Ret,        // "%s  ; %d-word result"
    CallTrait,  // "%s %s.%s  ; at %s"
    Fail,       // "%s %d  ; at %s"
    StrOp,      // "%s %s", with "  ; at %s" for the sub-operation "part"
    JSONWrap,   // "%s %s" with a JSON kind name
    JSONInner,  // "%s %s  ; at %s" with a JSON kind name
    SubAt,      // "%s %s  ; at %s" with the sub-operation B
    Sub,        // "%s %s" with the sub-operation B
    Hash,       // "%s %s", "  ; HMAC" when B is 1
    At,         // "%s  ; at %s"
};

// The name table that gives an opcode's sub-operand its listing word.
enum class SubNames : uint8_t {
    None,
    Str,       // STR, by B
    BufRead,   // BUF_READ, by B
    Buf,       // BUF, by B
    TcpRead,   // TCP_READ, by B
    Tcp,       // TCP, by B
    Handle,    // HANDLE_IO and HANDLE, by B
    Encoding,  // ENCODE and DECODE, by B
    Rng,       // RNG, by B
    Digest,    // HASH, by Arg
    JSONKind,  // JSON_WRAP and JSON_INNER, by B
};

// Which operand of an instruction holds its position text, the place a failure names.
enum class Position : uint8_t {
    None,
    Arg,
    B,
    PartArg,  // Arg, for the one sub-operation that can fail: STR's "part"
};

// The family an op belongs to: the code generator lowers each family in a file of its own and
// dispatches on this column. Core is the language itself, which its core switch lowers:
// arithmetic, control, slots, printing, interpolation, conversions and errors.
enum class Family : uint8_t {
    Core,
    Lists,
    Maps,
    Walks,
    Objects,
    Text,
    Json,
    Files,
    Handles,
    Folders,
    Buffers,
    Net,
    Proc,
    Crypto,
    Random,
    Vectors,
    Coroutines,
    System,
};

// What a sandboxed run does with an op before it runs.
enum class Sandbox : uint8_t {
    None,   // runs as outside the sandbox
    Files,  // files and folders
    // as Files, unless the path on top of the operand stack names a time-zone file
    FilesButZones,
    Network,   // connections, listeners, UDP and name lookup
    Programs,  // other programs
    Env,       // one environment variable: only TZ is read, any other name reads ""
    Environ,   // all environment variables: an empty list
};

// Whether an op's stack effect is the same for every instruction of it.
enum class Effect : uint8_t {
    Fixed,
    Typed,    // its operands decide
    Unknown,  // not known
};

// What an op does to the operand stack: the words it takes, and for each word it leaves
// (deepest first) 'r' when it holds a reference, 'w' when not. Only a Fixed effect has them.
struct StackEffect {
    Effect kind;
    int pops;
    std::string_view pushes;
};

// The forms the table's last column takes.
namespace effects {
constexpr StackEffect Fixed(int pops, std::string_view pushes) {
    return {Effect::Fixed, pops, pushes};
}
inline constexpr StackEffect Typed{Effect::Typed, 0, ""};
inline constexpr StackEffect Unknown{Effect::Unknown, 0, ""};
}  // namespace effects

struct OpInfo {
    std::string_view name;
    Form form;
    SubNames names;
    Position pos;
    Family family;
    Sandbox sandbox;
    StackEffect effect;
};

inline constexpr std::array<OpInfo, kOpCount> kOps = {{
#define OP(number, name, form, names, pos, family, sandbox, effect, handler)    \
    {#name,          Form::form,       SubNames::names, Position::pos, \
     Family::family, Sandbox::sandbox, effects::effect},
#include "ir/opcodes.def"
#undef OP
}};

// Whether op is a named op of the family.
constexpr bool InFamily(Op op, Family family) {
    return op < kOpCount && kOps[op].family == family;
}

// The opcode's name, or "Op(N)" for a number without one.
std::string String(Op op);

// Digest names by HASH's Arg; the crypto lowering and the code generator name things after them.
inline constexpr auto kDigestNames = WordsAtNumbers({DIGEST_SUBOPS(MIVO_SUBOP_PAIR)});
// Encoding names by the B of ENCODE and DECODE; shared with the code generator and interpreter.
inline constexpr auto kEncodingNames = WordsAtNumbers({ENCODING_SUBOPS(MIVO_SUBOP_PAIR)});
// Buffer read kinds by BUF_READ's B; the code generator names routines and messages after them.
inline constexpr auto kBufReadNames = WordsAtNumbers({BUF_READ_SUBOPS(MIVO_SUBOP_PAIR)});

// The word of sub-operand n in the given table; empty when n has none there.
std::string_view SubOpName(SubNames table, int64_t n);

}  // namespace mivo::ir
