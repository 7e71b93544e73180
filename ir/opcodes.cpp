/*
 * Turns opcode and sub-operand numbers into the words a listing prints. String indexes kOps by the
 * op itself, while SubOpName first picks a word table through table() and then indexes it by the
 * operand. Numbers outside a table don't fail: an op gets a text made from its number, a
 * sub-operand an empty view.
 */
#include "ir/opcodes.h"

#include <span>

#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

// Every row's number must be its place in the table: the enum and kOps both count on it.
#define OP(number, name, form, names, pos, family, sandbox, effect, handler) \
    static_assert(name == number && number < 256);
#include "ir/opcodes.def"
#undef OP
// Adding or removing a row in opcodes.def changes kOpCount and stops the build here until this
// number is changed too.
static_assert(kOpCount == 183);

namespace {

constexpr auto kStrNames = WordsAtNumbers({STR_SUBOPS(MIVO_SUBOP_PAIR)});
constexpr auto kHandleNames = WordsAtNumbers({HANDLE_SUBOPS(MIVO_SUBOP_PAIR)});
constexpr auto kBufNames = WordsAtNumbers({BUF_SUBOPS(MIVO_SUBOP_PAIR)});
constexpr auto kRngNames = WordsAtNumbers({RNG_SUBOPS(MIVO_SUBOP_PAIR)});
constexpr auto kTcpNames = WordsAtNumbers({TCP_SUBOPS(MIVO_SUBOP_PAIR)});
constexpr auto kTcpReadNames = WordsAtNumbers({TCP_READ_SUBOPS(MIVO_SUBOP_PAIR)});
constexpr auto kJsonKindNames = WordsAtNumbers({JSON_KIND_SUBOPS(MIVO_SUBOP_PAIR)});

// None and JSONKind give an empty span; SubOpName answers JSONKind itself before calling this.
std::span<const std::string_view> table(SubNames names) {
    switch (names) {
        case SubNames::Str:
            return kStrNames;
        case SubNames::BufRead:
            return kBufReadNames;
        case SubNames::Buf:
            return kBufNames;
        case SubNames::TcpRead:
            return kTcpReadNames;
        case SubNames::Tcp:
            return kTcpNames;
        case SubNames::Handle:
            return kHandleNames;
        case SubNames::Encoding:
            return kEncodingNames;
        case SubNames::Rng:
            return kRngNames;
        case SubNames::Digest:
            return kDigestNames;
        case SubNames::None:
        case SubNames::JSONKind:
            break;
    }
    return {};
}

}  // namespace

std::string String(Op op) {
    // kOps has entries 0 to 182, so 183 is the first op to print as "Op(183)".
    if (op < kOpCount) return std::string(kOps[op].name);
    return support::Format("Op(%d)", static_cast<int>(op));
}

std::string_view SubOpName(SubNames names, int64_t n) {
    if (names == SubNames::JSONKind) {
        // Only arrays and objects can be wrapped or entered; other kinds have no word.
        if (n == int64_t(JsonKind::Array)) return kJsonKindNames[n];
        if (n == int64_t(JsonKind::Object)) return kJsonKindNames[n];
        return {};
    }
    const auto words = table(names);
    // This must come before the indexing, which has no bounds check of its own. For an empty table
    // the size is 0, so even n = 0 returns here.
    if (n < 0 || static_cast<uint64_t>(n) >= words.size()) return {};
    return words[n];
}

}  // namespace mivo::ir
