#pragma once
// The named sub-operations of the ops that carry one in B, generated from subops.def: the
// compiler emits them, both ways of running dispatch on them and the listing prints their words,
// all from the same rows.
#include <cstdint>

namespace mivo::ir {

// STR's text methods.
enum class StrSub : int64_t {
#define STR_SUBOP(name, number, word) name = number,
#include "ir/subops.def"
};

inline constexpr int kStrSubCount = 0
#define STR_SUBOP(name, number, word) +1
#include "ir/subops.def"
    ;

// The methods of a file handle, HANDLE_IO's and HANDLE's.
enum class HandleSub : int64_t {
#define HANDLE_SUBOP(name, number, word) name = number,
#include "ir/subops.def"
};

inline constexpr int kHandleSubCount = 0
#define HANDLE_SUBOP(name, number, word) +1
#include "ir/subops.def"
    ;

// The random module's draws, RNG's.
enum class RngSub : int64_t {
#define RNG_SUBOP(name, number, word) name = number,
#include "ir/subops.def"
};

inline constexpr int kRngSubCount = 0
#define RNG_SUBOP(name, number, word) +1
#include "ir/subops.def"
    ;

// A buffer's other methods, BUF's.
enum class BufSub : int64_t {
#define BUF_SUBOP(name, number, word) name = number,
#include "ir/subops.def"
};

inline constexpr int kBufSubCount = 0
#define BUF_SUBOP(name, number, word) +1
#include "ir/subops.def"
    ;

// What TCP does to a connection or a process.
enum class TcpSub : int64_t {
#define TCP_SUBOP(name, number, word) name = number,
#include "ir/subops.def"
};

inline constexpr int kTcpSubCount = 0
#define TCP_SUBOP(name, number, word) +1
#include "ir/subops.def"
    ;

// How much TCP_READ takes.
enum class TcpReadSub : int64_t {
#define TCP_READ_SUBOP(name, number, word) name = number,
#include "ir/subops.def"
};

inline constexpr int kTcpReadSubCount = 0
#define TCP_READ_SUBOP(name, number, word) +1
#include "ir/subops.def"
    ;

}  // namespace mivo::ir
