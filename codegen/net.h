#pragma once
// TCP connections, listeners and UDP questions of built programs: the connection record, the
// network errors, connecting, listening, accepting, closing, reading and writing, and the
// lowering of the network instructions. The code is the same for every target; only the
// socket primitives (os_tcp_open, os_tcp_recv, ...) come from the target's `net`.
#include <cstdint>
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// The connection record: a counted object of twelve words. A process record has the same
// layout, with its child in the two process words; a plain connection leaves them 0.
namespace conn {
inline constexpr int32_t kSocket = 0;   // the descriptor, -1 once closed (a child's channel)
inline constexpr int32_t kTimeout = 8;  // ms for one wait of a receive or send; -1 none
inline constexpr int32_t kBuffer = 16;  // the receive buffer, a block of mivo_alloc
inline constexpr int32_t kRead = 24;    // the first unread byte
inline constexpr int32_t kEnd = 32;     // just after the last received byte
inline constexpr int32_t kName = 40;    // and its length at 48
inline constexpr int32_t kTls = 56;     // the tls text's session object, or 0
inline constexpr int32_t kPid = 64;     // a process: its id while it runs unreaped
inline constexpr int32_t kExit = 72;    // a process: its exit code, or why it did not start
inline constexpr int32_t kCap = 80;     // the receive buffer's size
inline constexpr int32_t kBusy = 88;    // 1: a read is under way, 2: a write (coroutines)
inline constexpr int32_t kRecord = 96;
// The receive buffer's first size. It grows while a read gathers what it was asked for.
inline constexpr int32_t kStartBuffer = 8192;
// A line longer than this is refused rather than gathered: a peer sets no memory of ours
// without a bound.
inline constexpr int32_t kMaxLine = 1 << 20;
// What the socket primitives return beyond the negated error numbers.
inline constexpr int32_t kTimedOut = -1000000;
inline constexpr int32_t kAgain = -11;  // nothing ready: the caller waits and asks again
// A connection closed with input still coming reads and drops at most this much of it, for at
// most this long, so that the peer reads the whole answer and the end instead of a reset.
inline constexpr int32_t kLingerBytes = 262144;
inline constexpr int32_t kLingerMs = 1000;
}  // namespace conn

// Registers the network routines (tcp_connect, tcp_fill, ..., the tcp_err_ raisers) and the
// socket primitives the target emits (os_tcp_open, ...).
void tcpRoutines(routineFamily& f);

// Emits one network instruction whose operand words lie on the machine stack; position loads
// r8, r9 with the instruction's position text.
void tcpCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
             const std::function<void()>& position);

// Registers the process routines (proc_start, proc_wait, rel_proc, show_proc, cstrs,
// cstrs_free, exec_result) and the process primitives the target emits.
void procRoutines(routineFamily& f);

// In line: the [str] lists of a start (its arguments and environment, in the rbp slots argv
// and env) as the NUL-terminated arrays of mivo_cstrs, into the slots cargv and cenv.
void startArrays(runtime& rt, int32_t argv, int32_t env, int32_t cargv, int32_t cenv);

// Whether TCP's sub-operation b is one of a process's: shut (a process's close), wait, kill.
bool procSub(int64_t b);
// PROC, PROC_ERR, EXEC and TCP with a process's sub-operation.
bool procOp(const ir::Instr& in);
void procCode(assembler::Program& p, runtime& rt, const ir::Instr& in);

}  // namespace mivo::codegen
