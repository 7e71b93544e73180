#pragma once
// Coroutines of built programs: their records, spawning, switching, the scheduler with its
// waits, and the stacks. All of them run on the main thread and change only at the scheduling
// points (a pause, a socket wait, a wait for ends, a spawn at the limit, an end).
#include <cstdint>
#include <string>

#include "codegen/registry.h"

namespace mivo::codegen {

// The coroutine record, 19 words from mivo_alloc.
namespace co {
inline constexpr int32_t kRecord = 152;
inline constexpr int32_t kSp = 0;
inline constexpr int32_t kStack = 8;
inline constexpr int32_t kState = 16;
inline constexpr int32_t kNext = 24;
inline constexpr int32_t kSocket = 32;
inline constexpr int32_t kEvents = 40;
inline constexpr int32_t kDeadline = 48;
inline constexpr int32_t kResult = 56;
inline constexpr int32_t kFn = 64;
inline constexpr int32_t kParent = 72;
inline constexpr int32_t kKids = 80;
inline constexpr int32_t kSaved = 88;  // the eight runtime globals of the coroutine
// The states.
inline constexpr int32_t kRunnable = 0;
inline constexpr int32_t kWaiting = 1;
inline constexpr int32_t kEnded = 2;
inline constexpr int32_t kWaitingEnd = 3;
// A stack: one mapping, its lowest page the guard; a coroutine's takes at least this much.
inline constexpr int32_t kStackBytes = 0x100000;
inline constexpr int32_t kGuard = 4096;
inline constexpr int32_t kMaxLive = 512;
// A coroutine starts this deep into the call-depth limit of 10000.
inline constexpr int32_t kStartDepth = 8000;
// Room kept free above the guard for the runtime routines and the system functions that a
// call at the bound of the depth check still runs, beyond the largest function frame.
inline constexpr int32_t kRoutineRoom = 65536;
// The most room kept for two frames of the program's deepest function: a frame beyond half of
// it (tens of thousands of variables) is not checked for.
inline constexpr int64_t kFrameRoom = 262144;
// The main stack of a program with functions is at least the 8 MiB a system gives, and at
// most 1 GiB, which a frame of more than about 13,000 variables at every level would need.
inline constexpr int64_t kMainStackBytes = 0x800000;
inline constexpr int64_t kMostStackBytes = 0x40000000;

// The stack one level of calls may take: the deepest function's frames with its arguments,
// and room for the words its caller keeps on the stack around the call.
int64_t levelBytes(const runtime& rt);
// How far above a stack's lowest address calls stop: the guard page, room for the runtime
// routines, and two frames of the deepest function.
int64_t floorBytes(const runtime& rt);
// A coroutine's stack: its levels of calls above the floor.
int64_t stackBytes(const runtime& rt);
// The main stack of a program with functions: all its levels of calls above the floor, where
// a caller keeps at most `pending` bytes of operands around a call (-1: not known, and room
// is kept for a few). More than kMostStackBytes is cut to it.
int64_t mainStackBytes(const runtime& rt, int64_t pending);
// rax = a new stack of `bytes` bytes, going on at label `made`; without the memory for it the
// program ends with "out of memory".
void newStack(runtime& rt, int64_t bytes, const std::string& made);
}  // namespace co

// The coroutine data (mivo_co_cur, mivo_co_n, mivo_co_dead, mivo_co_main, mivo_co_polls,
// mivo_co_who, mivo_stack_low: the stack bound of calls, mivo_co_waits: how many wait for a socket
// or a time) with the saved globals it copies, unless it is defined.
void coData(runtime& rt);

// Registers the coroutine routines (co_spawn, co_start, co_switch, co_sched, co_wait,
// co_wait_until, co_join, co_kids, co_changed, co_wake) and the target parts (co_now, co_poll,
// co_stack_new, co_stack_free).
void coRoutines(routineFamily& f);
// Emits the coroutine ops (SPAWN, WAIT_KIDS, JOIN and CHANGED) and answers true; false for any
// other instruction.
bool coCode(assembler::Program& p, runtime& rt, const ir::Instr& in);

}  // namespace mivo::codegen
