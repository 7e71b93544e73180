// Coroutines of built programs: the records and their ring, spawning, starting and ending,
// switching stacks, the scheduler with its poll pass, and the waits. The clock, the poll call
// and the stacks come from the target.
#include "codegen/coroutines.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codegen/frames.h"
#include "codegen/lower.h"
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;
using namespace co;

namespace {

// The globals each coroutine has its own values of, in the order of the record's saved words.
constexpr const char* kSavedGlobals[] = {"mivo_frame",   "mivo_handler",  "mivo_depth",
                                         "mivo_keep",    "mivo_cap_on",   "mivo_cap_start",
                                         "mivo_cap_pos", "mivo_cap_limit"};

constexpr int64_t kPollEntries = kMaxLive + 1;
// The stacks of ended coroutines kept for the next spawns, so that a server's coroutine of a
// client does not map, fault in and unmap a stack of its own.
constexpr int32_t kSpares = 16;
// The call-depth limit, which a coroutine starts kStartDepth into.
constexpr int64_t kMaxDepth = 10000;
// The words a caller may keep on the stack around a call: an expression's operands, a list
// or a text being put together. More only makes the depth check stop calls a little sooner.
constexpr int64_t kPendingRoom = 256;
// Above the levels: a coroutine's arguments, and the start-up's own words on the main stack.
constexpr int64_t kTopRoom = 65536;

int64_t roundToPages(int64_t bytes) {
    return (bytes + 65535) / 65536 * 65536;
}

bool onWindows(const runtime& rt) {
    return rt.os->Name() == "windows";
}

// rax = the running coroutine's record; the main record joins the ring the first time.
void coCur(runtime& rt, const std::string& prefix) {
    Text& t = rt.p->Text;
    const std::string cur = prefix + "_cur";
    t.LoadRIP(rax, "mivo_co_cur");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, cur);
    t.LeaRIP(rax, "mivo_co_main");
    t.StoreRIP("mivo_co_cur", rax);
    t.Store(rax, kNext, rax);
    t.Label(cur);
}

// Sets the current record's state, then lets the scheduler run the others; rax = the current
// record again afterwards.
void waitAs(runtime& rt, int32_t state) {
    Text& t = rt.p->Text;
    t.LoadRIP(rax, "mivo_co_cur");
    t.StoreImm(rax, kState, state);
    rt.call("co_sched");
    t.LoadRIP(rax, "mivo_co_cur");
}

// Walks from rcx along next until the record whose next is rax: rcx = that record. Changes rdx.
void findBefore(Text& t, const std::string& prefix) {
    t.Label(prefix + "_before");
    t.Load(rdx, rcx, kNext);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::E, prefix + "_found");
    t.Mov(rcx, rdx);
    t.Jmp(prefix + "_before");
    t.Label(prefix + "_found");
}

void coSpawn(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    constexpr int32_t fn = -8, args = -16, words = -24, child = -32, rec = -40;
    routineHead(t, "co_spawn",
                "rax = a function, rsi = its arguments (as a caller pushes them), rcx = their "
                "words, r8 = 1 for spawn(f, ...) (a child of the current one): run it as a "
                "coroutine");
    enter(*rt.p, 48);
    t.Store(rbp, fn, rax);
    t.Store(rbp, args, rsi);
    t.Store(rbp, words, rcx);
    t.Store(rbp, child, r8);
    coCur(rt, ".Lcsp");
    // At the limit the spawner waits until some coroutine ends.
    t.Label(".Lcsp_limit");
    t.LoadRIP(rcx, "mivo_co_n");
    t.CmpImm(rcx, kMaxLive);
    t.Jcc(Cond::B, ".Lcsp_room");
    waitAs(rt, kWaitingEnd);
    t.Jmp(".Lcsp_limit");
    t.Label(".Lcsp_room");
    t.MovImm(rcx, kRecord);
    rt.call("alloc");
    t.Store(rbp, rec, rax);
    // A memory-check build counts the records among its live objects.
    if (rt.memCheck) rt.need("rc_new");
    rt.countLive(true);
    // A stack that an ended coroutine left is taken first: its pages are there already.
    t.LoadRIP(rcx, "mivo_co_nspare");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcsp_fresh");
    t.Dec(rcx);
    t.StoreRIP("mivo_co_nspare", rcx);
    t.LeaRIP(rax, "mivo_co_spare");
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.Load(rax, rax, 0);
    t.Jmp(".Lcsp_stack");
    t.Label(".Lcsp_fresh");
    newStack(rt, stackBytes(rt), ".Lcsp_stack");
    t.Load(r11, rbp, rec);
    t.Store(r11, kStack, rax);
    t.Comment(
        "its stack: the arguments at the top, under them mivo_co_start (switch's return "
        "address) and 15 registers (0)");
    t.Load(rcx, rbp, words);
    t.ShlImm(rcx, 3);
    t.Lea(rdi, rax, int32_t(stackBytes(rt)));
    t.Sub(rdi, rcx);
    t.Mov(rdx, rdi);
    t.Load(rsi, rbp, args);
    t.RepMovsb();
    rt.need("co_start");
    t.LeaRIP(rcx, "mivo_co_start");
    t.Store(rdx, -8, rcx);
    t.SubImm(rdx, 8 + 15 * 8);
    for (int32_t k = 0; k < 15; k++) t.StoreImm(rdx, 8 * k, 0);
    if (onWindows(rt)) {
        t.Comment(
            "and under them the bounds of its stack, for the TEB: its top, then its bottom "
            "(above the guard)");
        t.Lea(rcx, rax, int32_t(stackBytes(rt)));
        t.Store(rdx, -8, rcx);
        t.Lea(rcx, rax, kGuard);
        t.Store(rdx, -16, rcx);
        t.SubImm(rdx, 16);
    }
    t.Store(r11, kSp, rdx);
    t.Load(rcx, rbp, fn);
    t.Store(r11, kFn, rcx);
    t.StoreImm(r11, kSocket, -1);
    t.StoreImm(r11, kDeadline, -1);
    t.StoreImm(r11, kSaved + 16, kStartDepth);
    t.LoadRIP(rax, "mivo_co_cur");
    t.Load(rcx, rbp, child);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcsp_link");
    t.Store(r11, kParent, rax);
    t.Load(rcx, rax, kKids);
    t.Inc(rcx);
    t.Store(rax, kKids, rcx);
    t.Label(".Lcsp_link");
    // Linked in before the spawner, the new coroutine's turn comes after every coroutine that
    // can run now and before the spawner's next one: first come, first served.
    t.Comment("into the ring before the spawner: its turn comes after all that wait for one");
    t.Mov(rcx, rax);
    findBefore(t, ".Lcsp");
    t.Store(r11, kNext, rax);
    t.Store(rcx, kNext, r11);
    t.LoadRIP(rcx, "mivo_co_n");
    t.Inc(rcx);
    t.StoreRIP("mivo_co_n", rcx);
    leave(*rt.p);
}

void coStart(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "co_start",
                "a new coroutine: call its function (a value: the caller counts the depth), "
                "then end");
    t.LoadRIP(r11, "mivo_co_cur");
    t.Load(r11, r11, kFn);
    t.LoadRIP(rax, "mivo_depth");
    t.Inc(rax);
    t.StoreRIP("mivo_depth", rax);
    t.CallMem(r11, 0);
    t.LoadRIP(rax, "mivo_co_cur");
    t.StoreImm(rax, kState, kEnded);
    t.StoreRIP("mivo_co_dead", rax);
    t.LoadRIP(rcx, "mivo_co_n");
    t.Dec(rcx);
    t.StoreRIP("mivo_co_n", rcx);
    t.Load(rcx, rax, kParent);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcst_orphans");
    t.Load(rdx, rcx, kKids);
    t.Dec(rdx);
    t.Store(rcx, kKids, rdx);
    t.Label(".Lcst_orphans");
    t.Load(rcx, rax, kNext);
    t.Label(".Lcst_orphan");
    t.Cmp(rcx, rax);
    t.Jcc(Cond::E, ".Lcst_wake");
    t.Load(rdx, rcx, kParent);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::NE, ".Lcst_orphan_next");
    t.StoreImm(rcx, kParent, 0);
    t.Label(".Lcst_orphan_next");
    t.Load(rcx, rcx, kNext);
    t.Jmp(".Lcst_orphan");
    t.Label(".Lcst_wake");
    t.Comment("wake those that wait for a coroutine to end");
    // A woken one queues behind every coroutine that could already run: it moves to the back
    // of the ring, just before the ended one, where the search for the next one ends. r8 is
    // the record before rcx.
    t.Mov(r8, rax);
    t.Load(rcx, rax, kNext);
    t.Label(".Lcst_waker");
    t.Cmp(rcx, rax);
    t.Jcc(Cond::E, ".Lcst_away");
    t.Load(rdx, rcx, kState);
    t.CmpImm(rdx, kWaitingEnd);
    t.Jcc(Cond::NE, ".Lcst_waker_next");
    t.StoreImm(rcx, kState, kRunnable);
    t.Comment("to the back: out of its place, in before the ended one");
    t.Load(rdx, rcx, kNext);
    t.Store(r8, kNext, rdx);
    t.Mov(r9, r8);
    t.Label(".Lcst_last");
    t.Load(rdx, r9, kNext);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::E, ".Lcst_last_found");
    t.Mov(r9, rdx);
    t.Jmp(".Lcst_last");
    t.Label(".Lcst_last_found");
    t.Store(rcx, kNext, rax);
    t.Store(r9, kNext, rcx);
    t.Load(rcx, r8, kNext);
    t.Jmp(".Lcst_waker");
    t.Label(".Lcst_waker_next");
    t.Mov(r8, rcx);
    t.Load(rcx, rcx, kNext);
    t.Jmp(".Lcst_waker");
    t.Label(".Lcst_away");
    rt.call("co_sched");
    t.Ud2();
}

const Reg kSavedRegs[] = {rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15};

void coSwitch(runtime& rt) {
    Text& t = rt.p->Text;
    const bool win = onWindows(rt);
    routineHead(t, "co_switch", "rdi = the coroutine to run; keeps every register");
    // A program without functions has no call depth of its own to save.
    for (const char* g : kSavedGlobals) {
        if (!rt.p->Data.Has(g)) rt.p->Data.Quad(g, 0);
    }
    for (Reg r : kSavedRegs) t.Push(r);
    if (win) {
        t.LoadGS(rax, 8);
        t.Push(rax);
        t.LoadGS(rax, 16);
        t.Push(rax);
    }
    t.LoadRIP(rax, "mivo_co_cur");
    t.Store(rax, kSp, rsp);
    for (int i = 0; i < 8; i++) {
        t.LoadRIP(rcx, kSavedGlobals[i]);
        t.Store(rax, kSaved + 8 * i, rcx);
    }
    t.StoreRIP("mivo_co_cur", rdi);
    for (int i = 0; i < 8; i++) {
        t.Load(rcx, rdi, kSaved + 8 * i);
        t.StoreRIP(kSavedGlobals[i], rcx);
    }
    t.Load(rsp, rdi, kSp);
    // Calls check rsp against this bound as well as counting their depth, so that no frame
    // reaches the guard page.
    t.Load(rcx, rdi, kStack);
    t.AddImm(rcx, int32_t(floorBytes(rt)));
    t.StoreRIP("mivo_stack_low", rcx);
    if (win) {
        t.Pop(rax);
        t.StoreGS(16, rax);
        t.Pop(rax);
        t.StoreGS(8, rax);
    }
    // The ended coroutine's stack is given back here, on the stack of the one resumed.
    t.LoadRIP(rax, "mivo_co_dead");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lcsw_back");
    t.Cmp(rax, rdi);
    t.Jcc(Cond::E, ".Lcsw_back");
    t.Xor32(rcx, rcx);
    t.StoreRIP("mivo_co_dead", rcx);
    t.Comment("out of the ring: find the one before it");
    t.Mov(rcx, rdi);
    findBefore(t, ".Lcsw");
    t.Load(rdx, rax, kNext);
    t.Store(rcx, kNext, rdx);
    t.Push(rax);
    t.Load(rdi, rax, kStack);
    t.LoadRIP(rcx, "mivo_co_nspare");
    t.CmpImm(rcx, kSpares);
    t.Jcc(Cond::AE, ".Lcsw_unmap");
    t.LeaRIP(rdx, "mivo_co_spare");
    t.Mov(r8, rcx);
    t.ShlImm(r8, 3);
    t.Add(rdx, r8);
    t.Store(rdx, 0, rdi);
    t.Inc(rcx);
    t.StoreRIP("mivo_co_nspare", rcx);
    t.Jmp(".Lcsw_kept");
    t.Label(".Lcsw_unmap");
    rt.call("co_stack_free");
    t.Label(".Lcsw_kept");
    t.Pop(rax);
    rt.countLive(false);
    rt.call("free");
    t.Label(".Lcsw_back");
    for (auto it = std::rbegin(kSavedRegs); it != std::rend(kSavedRegs); ++it) t.Pop(*it);
    t.Ret();
}

// One entry of the poll table: its address for entry rdx into r8 (changes r9).
void pollEntry(runtime& rt) {
    Text& t = rt.p->Text;
    t.LeaRIP(r8, "mivo_co_polls");
    t.Mov(r9, rdx);
    t.ShlImm(r9, onWindows(rt) ? 4 : 3);
    t.Add(r8, r9);
}

// One coroutine less waits for a socket or a time; changes r9.
void waitsDown(Text& t) {
    t.LoadRIP(r9, "mivo_co_waits");
    t.Dec(r9);
    t.StoreRIP("mivo_co_waits", r9);
}

// Passes in a row that may leave the clock unread while some coroutine waits for a time.
constexpr int32_t kUnclockedPasses = 8;

// The scheduler reads the clock into its frame slot; the count of passes without it starts
// again. Changes what mivo_co_now changes.
void schedClock(runtime& rt, int32_t slot) {
    Text& t = rt.p->Text;
    rt.call("co_now");
    t.Store(rbp, slot, rax);
    t.Xor32(rcx, rcx);
    t.StoreRIP("mivo_co_unclocked", rcx);
}

void coSched(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    const bool win = onWindows(rt);
    const int32_t eventsAt = win ? 8 : 4;
    // now is 0 until the clock is read: a deadline of 0 has passed whatever the time is.
    constexpr int32_t now = -8, nearest = -16, count = -24, latest = -32, timeout = -40;
    routineHead(t, "co_sched", "run the next coroutine that can (maybe this one again)");
    enter(*rt.p, 48);
    t.Label(".Lcs_find");
    t.LoadRIP(rax, "mivo_co_cur");
    t.Mov(rdi, rax);
    t.Label(".Lcs_next");
    t.Load(rdi, rdi, kNext);
    t.Load(rcx, rdi, kState);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcs_found");
    t.Cmp(rdi, rax);
    t.Jcc(Cond::NE, ".Lcs_next");
    t.Jmp(".Lcs_poll");
    t.Label(".Lcs_found");
    t.Cmp(rdi, rax);
    t.Jcc(Cond::E, ".Lcs_back");
    rt.call("co_switch");
    t.Label(".Lcs_back");
    leave(*rt.p);

    t.Label(".Lcs_poll");
    t.Comment(
        "none can run: poll the sockets the waiting ones wait on, until the nearest deadline");
    t.StoreImm(rbp, now, 0);
    t.StoreImm(rbp, nearest, -1);
    t.StoreImm(rbp, latest, -1);
    t.StoreImm(rbp, count, 0);
    t.LoadRIP(rax, "mivo_co_cur");
    t.Mov(rdi, rax);
    t.Label(".Lcs_scan");
    t.Load(rcx, rdi, kState);
    t.CmpImm(rcx, kWaiting);
    t.Jcc(Cond::NE, ".Lcs_scan_next");
    t.Load(rcx, rdi, kDeadline);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, ".Lcs_socket");
    t.Load(rdx, rbp, nearest);
    t.Test(rdx, rdx);
    t.Jcc(Cond::S, ".Lcs_nearer");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::GE, ".Lcs_later");
    t.Label(".Lcs_nearer");
    t.Store(rbp, nearest, rcx);
    t.Label(".Lcs_later");
    t.Load(rdx, rbp, latest);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::LE, ".Lcs_socket");
    t.Store(rbp, latest, rcx);
    t.Label(".Lcs_socket");
    t.Load(rcx, rdi, kSocket);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, ".Lcs_scan_next");
    t.Load(rdx, rbp, count);
    pollEntry(rt);
    if (win) {
        t.Store(r8, 0, rcx);
    } else {
        t.Store32(r8, 0, rcx);
    }
    // One 32-bit store of the events clears the returned events beside them.
    t.Load(rcx, rdi, kEvents);
    t.Store32(r8, eventsAt, rcx);
    t.LeaRIP(r8, "mivo_co_who");
    t.Mov(r9, rdx);
    t.ShlImm(r9, 3);
    t.Add(r8, r9);
    t.Store(r8, 0, rdi);
    t.Inc(rdx);
    t.Store(rbp, count, rdx);
    t.Label(".Lcs_scan_next");
    t.Load(rdi, rdi, kNext);
    t.Cmp(rdi, rax);
    t.Jcc(Cond::NE, ".Lcs_scan");

    // Nothing runs, nothing polls and no time runs out: each coroutine waits for another to
    // end, and none ever will.
    t.Load(rcx, rbp, nearest);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NS, ".Lcs_timeout");
    t.Load(rcx, rbp, count);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lcs_endless");
    static constexpr std::string_view stuck =
        "runtime error: no coroutine can go on: each waits for another to end or for room (at "
        "most 512 coroutines run at once)\n";
    rt.ascii("mivo_co_stuck", stuck);
    t.LeaRIP(rsi, "mivo_co_stuck");
    t.MovImm(rdx, int32_t(stuck.size()));
    rt.call("panic");
    t.Label(".Lcs_endless");
    t.MovImm(rdx, -1);
    t.Jmp(".Lcs_wait");
    t.Label(".Lcs_timeout");
    // A deadline of 0 (a turn handed on) is due at once: no clock read for that.
    t.Xor32(rdx, rdx);
    loadJumpIfZero(t, rcx, rbp, nearest, ".Lcs_wait");
    schedClock(rt, now);
    // The system takes 32 bits of milliseconds: a longer wait is polled again when it ends.
    t.Load(rdx, rbp, nearest);
    t.Sub(rdx, rax);
    t.Jcc(Cond::NS, ".Lcs_ahead");
    t.Xor32(rdx, rdx);
    t.Label(".Lcs_ahead");
    t.MovImm(rcx, 0x7FFFFFFF);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::LE, ".Lcs_wait");
    t.Mov(rdx, rcx);
    t.Label(".Lcs_wait");
    t.Store(rbp, timeout, rdx);
    t.LeaRIP(rdi, "mivo_co_polls");
    t.Load(rsi, rbp, count);
    rt.call("co_poll");
    // The clock again, unless nothing it could tell is needed: no deadline but 0s, or the time
    // read before the poll still holds because the poll did not wait, or because a socket
    // became ready before the nearest deadline could pass. Turns handed on while others wait
    // for a time read it one pass in kUnclockedPasses: such passes follow each other within
    // microseconds, and a coroutine that keeps handing on its turn still lets them time out.
    t.Load(rcx, rbp, latest);
    t.Test(rcx, rcx);
    t.Jcc(Cond::LE, ".Lcs_timed");
    loadJumpIfNonZero(t, rcx, rbp, now, ".Lcs_clocked");
    t.LoadRIP(rcx, "mivo_co_unclocked");
    t.Inc(rcx);
    t.StoreRIP("mivo_co_unclocked", rcx);
    t.CmpImm(rcx, kUnclockedPasses);
    t.Jcc(Cond::B, ".Lcs_timed");
    t.Jmp(".Lcs_clock");
    t.Label(".Lcs_clocked");
    loadJumpIfZero(t, rcx, rbp, timeout, ".Lcs_timed");
    loadJumpIfZero(t, rcx, rbp, count, ".Lcs_clock");
    // The poll's count of ready sockets is a 32-bit int on both systems.
    t.ShlImm(rax, 32);
    t.Test(rax, rax);
    t.Jcc(Cond::G, ".Lcs_timed");
    t.Label(".Lcs_clock");
    schedClock(rt, now);
    t.Label(".Lcs_timed");

    t.Comment("those whose socket is ready, then those whose deadline passed, can run");
    t.Xor32(rdx, rdx);
    t.Label(".Lcs_ready");
    t.Load(rcx, rbp, count);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::GE, ".Lcs_late");
    pollEntry(rt);
    t.Load32(rcx, r8, eventsAt);
    t.ShrImm(rcx, 16);
    t.Jcc(Cond::E, ".Lcs_ready_next");
    t.LeaRIP(r8, "mivo_co_who");
    t.Mov(r9, rdx);
    t.ShlImm(r9, 3);
    t.Add(r8, r9);
    t.Load(r8, r8, 0);
    t.StoreImm(r8, kState, kRunnable);
    t.StoreImm(r8, kResult, 1);
    waitsDown(t);
    t.Label(".Lcs_ready_next");
    t.Inc(rdx);
    t.Jmp(".Lcs_ready");
    t.Label(".Lcs_late");
    t.LoadRIP(rax, "mivo_co_cur");
    t.Mov(rdi, rax);
    t.Load(rdx, rbp, now);
    t.Label(".Lcs_late_one");
    t.Load(rcx, rdi, kState);
    t.CmpImm(rcx, kWaiting);
    t.Jcc(Cond::NE, ".Lcs_late_next");
    t.Load(rcx, rdi, kDeadline);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, ".Lcs_late_next");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::G, ".Lcs_late_next");
    t.StoreImm(rdi, kState, kRunnable);
    t.StoreImm(rdi, kResult, 0);
    waitsDown(t);
    t.Label(".Lcs_late_next");
    t.Load(rdi, rdi, kNext);
    t.Cmp(rdi, rax);
    t.Jcc(Cond::NE, ".Lcs_late_one");
    t.Jmp(".Lcs_find");
}

// The current record (rax) waits for the events rsi on the socket rdi until the deadline rdx,
// then the routine returns the wait's result.
void waitAndReturn(runtime& rt) {
    Text& t = rt.p->Text;
    t.Store(rax, kDeadline, rdx);
    t.Store(rax, kSocket, rdi);
    t.Store(rax, kEvents, rsi);
    waitAs(rt, kWaiting);
    t.Load(rax, rax, kResult);
    leave(*rt.p);
}

void coWait(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    constexpr int32_t socket = -8, events = -16, timeout = -24;
    routineHead(t, "co_wait",
                "rdi = socket, rsi = POLLIN or POLLOUT, rdx = timeout (ms or -1) -> rax = 1 "
                "ready, 0 timed out");
    enter(*rt.p, 32);
    t.Store(rbp, socket, rdi);
    t.Store(rbp, events, rsi);
    t.Store(rbp, timeout, rdx);
    coCur(rt, ".Lcw");
    // A time-out of 0 with no socket, while nothing waits for a socket or a time, is a turn
    // handed on: the others that can run go first, then this one again, with no clock read
    // and no poll. Otherwise a poll pass must see whether a waiting one's time has come.
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lcw_wait");
    t.Test(rdi, rdi);
    t.Jcc(Cond::NS, ".Lcw_wait");
    t.LoadRIP(rcx, "mivo_co_waits");
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lcw_wait");
    rt.call("co_sched");
    t.Xor32(rax, rax);
    leave(*rt.p);
    t.Label(".Lcw_wait");
    t.LoadRIP(rcx, "mivo_co_waits");
    t.Inc(rcx);
    t.StoreRIP("mivo_co_waits", rcx);
    // A time-out of 0 is the deadline 0, which has always passed: the scheduler needs no clock
    // for it.
    t.Test(rdx, rdx);
    t.Jcc(Cond::LE, ".Lcw_set");
    // A time-out beyond any clock waits for ever, in pieces the poll can take.
    t.MovAbs(rcx, int64_t(1) << 62);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::LE, ".Lcw_from_now");
    t.MovAbs(rdx, INT64_MAX);
    t.Jmp(".Lcw_set");
    t.Label(".Lcw_from_now");
    rt.call("co_now");
    t.Load(rdx, rbp, timeout);
    t.Add(rdx, rax);
    t.Label(".Lcw_set");
    t.LoadRIP(rax, "mivo_co_cur");
    t.Load(rdi, rbp, socket);
    t.Load(rsi, rbp, events);
    waitAndReturn(rt);
}

// co_wait for a wait whose deadline the caller keeps (a connection's read or write, bounded as
// a whole): no clock read of its own.
void coWaitUntil(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    routineHead(t, "co_wait_until",
                "rdi = socket, rsi = POLLIN or POLLOUT, rdx = deadline (ms of co_now, or -1 for "
                "none) -> rax = 1 ready, 0 timed out");
    enter(*rt.p, 16);
    coCur(rt, ".Lcwu");
    t.LoadRIP(rcx, "mivo_co_waits");
    t.Inc(rcx);
    t.StoreRIP("mivo_co_waits", rcx);
    waitAndReturn(rt);
}

// A socket is about to be closed: whoever waits on it runs again and finds its connection
// closed, instead of waiting on a number the system may soon give to another connection.
void coWake(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    routineHead(t, "co_wake",
                "rdi = a socket being closed: the coroutines waiting on it can run, their wait's "
                "result 2; keeps rdi");
    t.LoadRIP(rax, "mivo_co_cur");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lcwk_done");
    t.Mov(rdx, rax);
    t.Label(".Lcwk_one");
    t.Load(rcx, rdx, kState);
    t.CmpImm(rcx, kWaiting);
    t.Jcc(Cond::NE, ".Lcwk_next");
    t.Load(rcx, rdx, kSocket);
    t.Cmp(rcx, rdi);
    t.Jcc(Cond::NE, ".Lcwk_next");
    t.StoreImm(rdx, kState, kRunnable);
    t.StoreImm(rdx, kResult, 2);
    t.StoreImm(rdx, kSocket, -1);
    waitsDown(t);
    t.Label(".Lcwk_next");
    t.Load(rdx, rdx, kNext);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::NE, ".Lcwk_one");
    t.Label(".Lcwk_done");
    t.Ret();
}

// mivo_co_join and mivo_co_kids: while the word (a global, or the current record's kids) is
// not 0, wait for an end.
void endsWait(runtime& rt, const std::string& name, std::string_view contract,
              const std::string& prefix, bool kids) {
    Text& t = rt.p->Text;
    coData(rt);
    routineHead(t, name, contract);
    coCur(rt, prefix);
    t.Label(prefix + "_again");
    if (kids) {
        t.Load(rcx, rax, kKids);
    } else {
        t.LoadRIP(rcx, "mivo_co_n");
    }
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, prefix + "_done");
    waitAs(rt, kWaitingEnd);
    t.Jmp(prefix + "_again");
    t.Label(prefix + "_done");
    rt.call("co_spares_free");
    t.Ret();
}

// The spare stacks go back to the system once the coroutines have ended; keeps rax.
void coSparesFree(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    routineHead(t, "co_spares_free", "give the spare stacks back to the system; keeps rax");
    t.Push(rax);
    t.Label(".Lcsf_next");
    t.LoadRIP(rcx, "mivo_co_nspare");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcsf_done");
    t.Dec(rcx);
    t.StoreRIP("mivo_co_nspare", rcx);
    t.LeaRIP(rdi, "mivo_co_spare");
    t.ShlImm(rcx, 3);
    t.Add(rdi, rcx);
    t.Load(rdi, rdi, 0);
    rt.call("co_stack_free");
    t.Jmp(".Lcsf_next");
    t.Label(".Lcsf_done");
    t.Pop(rax);
    t.Ret();
}

void coChanged(runtime& rt) {
    Text& t = rt.p->Text;
    coData(rt);
    routineHead(t, "co_changed", "wait until a coroutine ends (at once if none runs)");
    coCur(rt, ".Lcch");
    t.LoadRIP(rcx, "mivo_co_n");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcch_done");
    waitAs(rt, kWaitingEnd);
    t.Label(".Lcch_done");
    t.Ret();
}

}  // namespace

int64_t co::levelBytes(const runtime& rt) {
    return rt.deepestFrame + kPendingRoom;
}

int64_t co::floorBytes(const runtime& rt) {
    return kGuard + kRoutineRoom + std::min<int64_t>(2 * rt.deepestFrame, kFrameRoom);
}

int64_t co::stackBytes(const runtime& rt) {
    const int64_t levels = kMaxDepth - kStartDepth;
    const int64_t want = floorBytes(rt) + levels * levelBytes(rt) + kTopRoom;
    return std::clamp<int64_t>(roundToPages(want), kStackBytes, kMostStackBytes);
}

int64_t co::mainStackBytes(const runtime& rt, int64_t pending) {
    const int64_t level = pending < 0 ? levelBytes(rt) : rt.deepestFrame + pending;
    const int64_t want = floorBytes(rt) + kMaxDepth * level + kTopRoom;
    return std::clamp<int64_t>(roundToPages(want), kMainStackBytes, kMostStackBytes);
}

void co::newStack(runtime& rt, int64_t bytes, const std::string& made) {
    Text& t = rt.p->Text;
    t.MovImm(rsi, int32_t(bytes));
    rt.call("co_stack_new");
    t.Test(rax, rax);
    t.Jcc(Cond::G, made);
    outOfMemory(rt);
    t.Label(made);
}

void coData(runtime& rt) {
    Data& d = rt.p->Data;
    if (d.Has("mivo_co_cur")) return;
    rt.captureData();
    keepData(rt);
    handlerData(rt);
    for (const char* word : {"mivo_co_cur", "mivo_co_n", "mivo_co_dead", "mivo_stack_low",
                             "mivo_co_waits", "mivo_co_nspare", "mivo_co_unclocked"}) {
        if (!d.Has(word)) d.Quad(word, 0);
    }
    d.Quads("mivo_co_spare", std::vector<uint64_t>(kSpares, 0));
    d.Quads("mivo_co_main", std::vector<uint64_t>(kRecord / 8, 0));
    d.Quads("mivo_co_polls", std::vector<uint64_t>(kPollEntries * (onWindows(rt) ? 2 : 1), 0));
    d.Quads("mivo_co_who", std::vector<uint64_t>(kPollEntries, 0));
}

bool coCode(Program& p, runtime& rt, const ir::Instr& in) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::SPAWN: {
            int64_t w = 0;
            for (ir::Type param : in.T.Sig().Params) w += param.Words();
            word(t, rax, w);
            t.Mov(rsi, rsp);
            t.MovImm(rcx, int32_t(w));
            t.MovImm(r8, int32_t(in.B));
            rt.call("co_spawn");
            t.AddImm(rsp, int32_t(8 * (w + 1)));
            break;
        }
        case ir::WAIT_KIDS:
            rt.call("co_kids");
            break;
        case ir::JOIN:
            rt.call("co_join");
            break;
        case ir::CHANGED:
            rt.call("co_changed");
            break;
        default:
            return false;
    }
    return true;
}

void coRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"co_spawn", coSpawn},
        {"co_start", coStart},
        {"co_switch", coSwitch},
        {"co_sched", coSched},
        {"co_wait", coWait},
        {"co_wait_until", coWaitUntil},
        {"co_changed", coChanged},
        {"co_spares_free", coSparesFree},
        {"co_wake", coWake},
    };
    f.add(routines);
    f.add("co_join", [](runtime& rt) {
        endsWait(rt, "co_join", "wait until no coroutine runs", ".Lcj", false);
    });
    f.add("co_kids", [](runtime& rt) {
        endsWait(rt, "co_kids", "wait until what the current one spawned has ended", ".Lck", true);
    });
    for (std::string_view n : {"co_now", "co_poll", "co_stack_new", "co_stack_free"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->co(*rt.p, rt, name); });
}

}  // namespace mivo::codegen
