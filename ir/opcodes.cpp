#include "ir/opcodes.h"

#include <span>

#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

// Every row's number must be its place in the table: the enum and kOps both count on it.
#define OP(number, name, form, names, pos, family, sandbox, effect) \
    static_assert(name == number && number < 256);
#include "ir/opcodes.def"
#undef OP
static_assert(kOpCount == 183);

namespace {

// The listing finds a sub-operation's word at its number, so every row must stand at its number.
template <size_t N>
constexpr bool atTheirNumbers(const int64_t (&numbers)[N]) {
    for (size_t i = 0; i < N; i++) {
        if (numbers[i] != static_cast<int64_t>(i)) return false;
    }
    return true;
}

constexpr std::string_view kStrNames[] = {
#define STR_SUBOP(name, number, word) word,
#include "ir/subops.def"
};
constexpr int64_t kStrNumbers[] = {
#define STR_SUBOP(name, number, word) number,
#include "ir/subops.def"
};
static_assert(atTheirNumbers(kStrNumbers) && std::size(kStrNames) == kStrSubCount);

constexpr std::string_view kHandleNames[] = {
#define HANDLE_SUBOP(name, number, word) word,
#include "ir/subops.def"
};
constexpr int64_t kHandleNumbers[] = {
#define HANDLE_SUBOP(name, number, word) number,
#include "ir/subops.def"
};
static_assert(atTheirNumbers(kHandleNumbers) && std::size(kHandleNames) == kHandleSubCount);

constexpr std::string_view kBufNames[] = {
#define BUF_SUBOP(name, number, word) word,
#include "ir/subops.def"
};
constexpr int64_t kBufNumbers[] = {
#define BUF_SUBOP(name, number, word) number,
#include "ir/subops.def"
};
static_assert(atTheirNumbers(kBufNumbers) && std::size(kBufNames) == kBufSubCount);

constexpr std::string_view kRngNames[] = {
#define RNG_SUBOP(name, number, word) word,
#include "ir/subops.def"
};
constexpr int64_t kRngNumbers[] = {
#define RNG_SUBOP(name, number, word) number,
#include "ir/subops.def"
};
static_assert(atTheirNumbers(kRngNumbers) && std::size(kRngNames) == kRngSubCount);

constexpr std::string_view kTcpNames[] = {
#define TCP_SUBOP(name, number, word) word,
#include "ir/subops.def"
};
constexpr int64_t kTcpNumbers[] = {
#define TCP_SUBOP(name, number, word) number,
#include "ir/subops.def"
};
static_assert(atTheirNumbers(kTcpNumbers) && std::size(kTcpNames) == kTcpSubCount);

constexpr std::string_view kTcpReadNames[] = {
#define TCP_READ_SUBOP(name, number, word) word,
#include "ir/subops.def"
};
constexpr int64_t kTcpReadNumbers[] = {
#define TCP_READ_SUBOP(name, number, word) number,
#include "ir/subops.def"
};
static_assert(atTheirNumbers(kTcpReadNumbers) && std::size(kTcpReadNames) == kTcpReadSubCount);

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
    if (op < kOpCount) return std::string(kOps[op].name);
    return support::Format("Op(%d)", static_cast<int>(op));
}

std::string_view SubOpName(SubNames names, int64_t n) {
    if (names == SubNames::JSONKind) {
        // Only arrays and objects can be wrapped or entered; other kinds have no word.
        if (n == 5) return "array";
        if (n == 6) return "object";
        return {};
    }
    const auto words = table(names);
    if (n < 0 || static_cast<uint64_t>(n) >= words.size()) return {};
    return words[n];
}

}  // namespace mivo::ir
