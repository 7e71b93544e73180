// The Linux parts of coroutines: the millisecond clock, the poll call and the stacks, all
// through system calls.
#include "codegen/coroutines.h"

#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

// 1 selects the monotonic clock, which setting the wall clock does not move, so a deadline
// computed from it stays valid.
constexpr int32_t clockMonotonic = 1;
constexpr int32_t protReadWrite = 3, protNone = 0;
// MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE: pages come only when they are touched.
constexpr int32_t mapStack = 0x4022;

void coNow(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_now",
                "-> rax = ms since some start (CLOCK_MONOTONIC); changes rcx, rdx, rsi, rdi, r11");
    // The 16-byte timespec lies at rsp inside these 24 bytes; timespecMillis joins its two words,
    // so 2 s and 345678901 ns give 2345.
    t.SubImm(rsp, 24);
    t.MovImm(rdi, clockMonotonic);
    t.Mov(rsi, rsp);
    t.MovImm(rax, sysClockGettime);
    t.Syscall();
    timespecMillis(t, rsp, 0, rax);
    t.AddImm(rsp, 24);
    t.Ret();
}

// The arguments already sit where the kernel wants them. Its answer goes back raw: the number of
// ready descriptors, 0 at the time-out, or -errno, also when a signal ends the wait.
void coPoll(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_poll",
                "rdi = mivo_co_polls, rsi = how many, rdx = timeout (ms or -1): wait");
    t.MovImm(rax, sysPoll);
    t.Syscall();
    t.Ret();
}

void coStackNew(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_stack_new",
                "rsi = its size -> rax = a new stack (its lowest address), 0 or less if there "
                "is no room");
    t.Xor32(rdi, rdi);
    t.MovImm(rdx, protReadWrite);
    t.MovImm(r10, mapStack);
    // An anonymous mapping has no file behind it: descriptor -1, offset 0.
    t.MovImm(r8, -1);
    t.Xor32(r9, r9);
    t.MovImm(rax, sysMmap);
    t.Syscall();
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lcsn_done");
    // mprotect's answer will overwrite rax, so the stack's address waits on the machine stack.
    t.Push(rax);
    t.Mov(rdi, rax);
    // Stacks grow down, so closing the lowest kGuard bytes makes an overflow fault there instead
    // of writing into whatever lies below. The size in rsi therefore includes the guard.
    t.MovImm(rsi, co::kGuard);
    t.MovImm(rdx, protNone);
    t.MovImm(rax, sysMprotect);
    t.Syscall();
    t.Pop(rax);
    t.Label(".Lcsn_done");
    t.Ret();
}

void coStackFree(Program& p, const runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "co_stack_free", "rdi = a stack: give it back");
    // The length is computed here, not passed in, so co_stack_new must have been given the same
    // stackBytes for the whole mapping to go, guard included.
    t.MovImm(rsi, int32_t(co::stackBytes(rt)));
    t.MovImm(rax, sysMunmap);
    t.Syscall();
    t.Ret();
}

}  // namespace

void linuxSyscallTarget::co(Program& p, runtime& rt, const std::string& name) {
    if (name == "co_now") return coNow(p);
    if (name == "co_poll") return coPoll(p);
    if (name == "co_stack_new") return coStackNew(p);
    if (name == "co_stack_free") return coStackFree(p, rt);
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
