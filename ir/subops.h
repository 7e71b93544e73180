#pragma once
// The named sub-operations of the ops that carry one in B, generated from subops.def: the
// compiler emits them, both ways of running dispatch on them and the listing prints their words,
// all from the same rows.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "ir/subops.def"

// What a family's list is applied to: its enumerators, a count of its rows, (number, word) pairs.
#define MIVO_SUBOP_ENUMERATOR(name, number, word) name = number,
#define MIVO_SUBOP_ONE(name, number, word) +1
#define MIVO_SUBOP_PAIR(name, number, word) {number, word},

// A family's enum and the number of its rows.
#define MIVO_SUBOP_ENUM(Enum, count, ROWS)                     \
    enum class Enum : int64_t { ROWS(MIVO_SUBOP_ENUMERATOR) }; \
    inline constexpr int count = 0 ROWS(MIVO_SUBOP_ONE)

namespace mivo::ir {

// The words of a family's rows by their numbers, for the listing. A row that does not stand at
// its number does not compile: the listing finds a word at its number.
template <size_t N>
constexpr std::array<std::string_view, N> WordsAtNumbers(
    const std::pair<int64_t, std::string_view> (&rows)[N]) {
    std::array<std::string_view, N> words{};
    for (size_t i = 0; i < N; i++) {
        if (rows[i].first != static_cast<int64_t>(i)) throw "a row is not at its number";
        words[i] = rows[i].second;
    }
    return words;
}

// STR's text methods.
MIVO_SUBOP_ENUM(StrSub, kStrSubCount, STR_SUBOPS);

// The methods of a file handle, HANDLE_IO's and HANDLE's.
MIVO_SUBOP_ENUM(HandleSub, kHandleSubCount, HANDLE_SUBOPS);

// The random module's draws, RNG's.
MIVO_SUBOP_ENUM(RngSub, kRngSubCount, RNG_SUBOPS);

// A buffer's other methods, BUF's.
MIVO_SUBOP_ENUM(BufSub, kBufSubCount, BUF_SUBOPS);

// What TCP does to a connection or a process.
MIVO_SUBOP_ENUM(TcpSub, kTcpSubCount, TCP_SUBOPS);

// How much TCP_READ takes.
MIVO_SUBOP_ENUM(TcpReadSub, kTcpReadSubCount, TCP_READ_SUBOPS);

// What BUF_READ takes from a buffer.
MIVO_SUBOP_ENUM(BufReadSub, kBufReadSubCount, BUF_READ_SUBOPS);

// The byte encodings of ENCODE and DECODE.
MIVO_SUBOP_ENUM(EncodingSub, kEncodingSubCount, ENCODING_SUBOPS);

// The digests of HASH.
MIVO_SUBOP_ENUM(DigestSub, kDigestSubCount, DIGEST_SUBOPS);

// The kinds of a JSON value, JSON_WRAP's, JSON_INNER's and JSON_IS's.
MIVO_SUBOP_ENUM(JsonKind, kJsonKindCount, JSON_KIND_SUBOPS);

// The TLS session slot of a connection, TLS_SLOT's.
MIVO_SUBOP_ENUM(TlsSlotSub, kTlsSlotSubCount, TLS_SLOT_SUBOPS);

// What TCP_LISTEN does to a listener.
MIVO_SUBOP_ENUM(ListenSub, kListenSubCount, LISTEN_SUBOPS);

// VEC_MATH's measures of vecs.
MIVO_SUBOP_ENUM(VecMathSub, kVecMathSubCount, VEC_MATH_SUBOPS);

// VEC_OP's kernels.
MIVO_SUBOP_ENUM(VecOpSub, kVecOpSubCount, VEC_OP_SUBOPS);

// QMAT_OP's matrix products.
MIVO_SUBOP_ENUM(QmatSub, kQmatSubCount, QMAT_OP_SUBOPS);

// DIR_LIST's folder listings and walks.
MIVO_SUBOP_ENUM(DirListSub, kDirListSubCount, DIR_LIST_SUBOPS);

// What RENAME does with a file.
MIVO_SUBOP_ENUM(RenameSub, kRenameSubCount, RENAME_SUBOPS);

// What GETENV reads.
MIVO_SUBOP_ENUM(GetenvSub, kGetenvSubCount, GETENV_SUBOPS);

// What UTF8_VALID tells of a text.
MIVO_SUBOP_ENUM(Utf8Sub, kUtf8SubCount, UTF8_VALID_SUBOPS);

// Whose trusted authorities SYSTEM_ROOTS gives.
MIVO_SUBOP_ENUM(RootsSub, kRootsSubCount, SYSTEM_ROOTS_SUBOPS);

// Which platform IS_WINDOWS asks about.
MIVO_SUBOP_ENUM(PlatformSub, kPlatformSubCount, PLATFORM_SUBOPS);

// Whether HASH takes a key, for an HMAC.
MIVO_SUBOP_ENUM(HashKeySub, kHashKeySubCount, HASH_KEY_SUBOPS);

// What PAUSE's seconds are.
MIVO_SUBOP_ENUM(PauseSub, kPauseSubCount, PAUSE_SUBOPS);

// Where THROW raises its error.
MIVO_SUBOP_ENUM(ThrowSub, kThrowSubCount, THROW_SUBOPS);

// Which way STR_LESS compares its texts.
MIVO_SUBOP_ENUM(StrLessSub, kStrLessSubCount, STR_LESS_SUBOPS);

// Whether SPAWN's coroutine is one its spawner waits for.
MIVO_SUBOP_ENUM(SpawnSub, kSpawnSubCount, SPAWN_SUBOPS);

// Whether a store releases the counted value it replaces, STORE_INT's and STORE_STR's.
MIVO_SUBOP_ENUM(StoreSub, kStoreSubCount, STORE_SUBOPS);

// Where DROP_VAR drops its variable: in its scope, or at the end of the program.
MIVO_SUBOP_ENUM(DropVarSub, kDropVarSubCount, DROP_VAR_SUBOPS);

// Whether a read takes the buffer alone: one byte, or all that is left.
constexpr bool ReadsAlone(BufReadSub r) {
    return r == BufReadSub::Byte || r == BufReadSub::RestBytes || r == BufReadSub::RestStr;
}

}  // namespace mivo::ir
