// The thread primitives of the worker-thread pool on Linux, through system calls alone: the
// CPUs the process may use, threads made with clone that share the whole process, sleeping and
// waking on a word with the private futex operations, and the MIVO_NOAVX switch.
#include "codegen/linux/linux.h"
#include "codegen/runtime/numeric.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// System call numbers this file puts in rax itself rather than taking from the shared table.
constexpr int32_t kSchedYield = 24, kClone = 56, kFutex = 202, kSchedGetaffinity = 204;
// FUTEX_WAIT (0) and FUTEX_WAKE (1) with the private flag 128 added. Private futexes match only
// inside one process, which is enough for threads that share their memory.
constexpr int32_t kFutexWaitPrivate = 128, kFutexWakePrivate = 129;
// CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM
constexpr int32_t kThreadFlags = 0x50f00;
// Bytes of a worker's stack. osThread uses it both as the size to allocate and as the offset of
// the stack's top, so the two can't drift apart.
constexpr int32_t kWorkerStack = 262144;

void osCpus(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "os_cpus", "-> rax = the CPUs this process may use, or MIVO_THREADS");
    // The frame: the 128-byte CPU mask, the count of CPUs to use.
    constexpr Slot kMask = -128, kCount = -136;
    enter(*rt.p, 144);
    // The bare system call answers with the number of mask bytes it wrote, not 0 as the C
    // library's wrapper does; the loop below uses that number as its bound. A pid of 0 means the
    // calling thread.
    t.MovImm(rax, kSchedGetaffinity);
    t.Xor32(rdi, rdi);
    t.MovImm(rsi, 128);
    t.Lea(rdx, rbp, kMask);
    t.Syscall();
    t.Xor32(r8, r8);
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Los_cpus_half");
    t.Xor32(r9, r9);
    t.Label(".Los_cpus_byte");
    t.Cmp(r9, rax);
    t.Jcc(Cond::GE, ".Los_cpus_half");
    t.Lea(r10, rbp, kMask);
    t.Add(r10, r9);
    t.LoadByte(rdx, r10, 0);
    // Adds the set bits of this mask byte to r8. The loop still needs rax (its bound) and r9 (the
    // byte's index) afterwards.
    countBits(t, rdx, r8, r11, ".Los_cpus_bit", ".Los_cpus_nextbyte");
    t.Inc(r9);
    t.Jmp(".Los_cpus_byte");
    t.Label(".Los_cpus_half");
    t.Comment("half the CPUs, rounded up");
    // (n + 1) / 2: 8 CPUs give 4, 7 give 4 and 1 gives 1.
    t.Inc(r8);
    t.ShrImm(r8, 1);
    t.Store(rbp, kCount, r8);
    t.LoadRIP(r9, "mivo_envp");
    t.Label(".Los_cpus_env");
    t.Load(rdi, r9, 0);
    t.Test(rdi, rdi);
    t.Jcc(Cond::E, ".Los_cpus_done");
    t.Load(rax, rbp, kCount);
    // Each environment string is offered in rdi with the count so far in rax, and whatever comes
    // back in rax becomes the count. r9, the place in the list, has to survive the call.
    threadsEnv(rt, ".Los_cpus");
    t.Store(rbp, kCount, rax);
    t.AddImm(r9, 8);
    t.Jmp(".Los_cpus_env");
    t.Label(".Los_cpus_done");
    t.Load(rax, rbp, kCount);
    leave(*rt.p);
}

void osNoavx(runtime& rt) {
    Text& t = rt.p->Text;
    rt.ascii("mivo_noavx_env", "MIVO_NOAVX=");
    routineHead(t, "os_noavx", "-> rax = 1 if MIVO_NOAVX is set, to something other than 0");
    t.LoadRIP(r9, "mivo_envp");
    t.Label(".Los_noavx_var");
    t.Load(rdi, r9, 0);
    t.Test(rdi, rdi);
    t.Jcc(Cond::E, ".Los_noavx_no");
    t.LeaRIP(rsi, "mivo_noavx_env");
    t.MovImm(rcx, 11);
    t.Label(".Los_noavx_cmp");
    // A string shorter than the name stops the comparison at its closing zero, which differs from
    // every byte of the name, so nothing past its end is read.
    t.LoadByte(rdx, rdi, 0);
    t.LoadByte(r8, rsi, 0);
    t.Cmp(rdx, r8);
    t.Jcc(Cond::NE, ".Los_noavx_next");
    t.Inc(rdi);
    t.Inc(rsi);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Los_noavx_cmp");
    t.Label(".Los_noavx_value");
    // The first character of the value decides: "1" answers 1, while an empty value, "0" and "01"
    // answer 0. The first matching variable ends the search.
    t.LoadByte(rdx, rdi, 0);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Los_noavx_no");
    t.CmpImm(rdx, '0');
    t.Jcc(Cond::E, ".Los_noavx_no");
    t.MovImm(rax, 1);
    t.Ret();
    t.Label(".Los_noavx_next");
    t.AddImm(r9, 8);
    t.Jmp(".Los_noavx_var");
    t.Label(".Los_noavx_no");
    t.Xor32(rax, rax);
    t.Ret();
}

void osThread(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "os_thread",
                "rdi = n: starts worker n at mivo_qworker, on a stack of its own -> rax = 0, or 1 "
                "if it couldn't");
    rt.need("qworker");
    // The number is kept in r12 across the allocation and the clone; the new thread starts with a
    // copy of its maker's registers and finds it there. r12 is not restored for the caller.
    t.Mov(r12, rdi);
    t.MovImm(rcx, kWorkerStack);
    rt.call("os_alloc");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_thread_fail");
    // Stacks grow downwards, so clone is given the end of the block.
    t.Lea(rsi, rax, kWorkerStack);
    t.MovImm(rdi, kThreadFlags);
    t.Xor32(rdx, rdx);
    t.Xor32(r10, r10);
    t.Xor32(r8, r8);
    t.MovImm(rax, kClone);
    t.Syscall();
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_thread_child");
    t.Jcc(Cond::L, ".Los_thread_fail");
    t.Xor32(rax, rax);
    t.Ret();
    t.Label(".Los_thread_fail");
    t.MovImm(rax, 1);
    t.Ret();
    t.Label(".Los_thread_child");
    t.Comment("the new thread, on its own stack, as if mivo_qworker had been called");
    t.Mov(rcx, r12);
    // A jump pushes no return address, so this leaves the gap a call would have made and keeps the
    // stack alignment a routine expects on entry. Nothing valid lies in that slot, so mivo_qworker
    // must not return.
    t.SubImm(rsp, 8);
    t.Jmp("mivo_qworker");
}

}  // namespace

void linuxSyscallTarget::threads(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_cpus") return osCpus(rt);
    if (name == "os_noavx") return osNoavx(rt);
    if (name == "os_thread") return osThread(rt);
    if (name == "os_wait") {
        routineHead(t, name, "rdi = address, rsi = the value it holds: futex(FUTEX_WAIT_PRIVATE)");
        // The expected value moves to rdx before rsi is overwritten with the operation. The kernel
        // sleeps only if the word still holds that value, so a change made just before isn't
        // missed. The wait can also end early, on a signal for instance, so the caller must look
        // at the word again.
        t.Mov(rdx, rsi);
        t.MovImm(rsi, kFutexWaitPrivate);
        t.Xor32(r10, r10);
        t.MovImm(rax, kFutex);
        t.Syscall();
        t.Ret();
        return;
    }
    if (name == "os_wake") {
        routineHead(t, name, "rdi = address: futex(FUTEX_WAKE_PRIVATE), all");
        t.MovImm(rsi, kFutexWakePrivate);
        // The largest 32-bit count, so that no waiter on the word is left asleep.
        t.MovImm(rdx, 2147483647);
        t.MovImm(rax, kFutex);
        t.Syscall();
        t.Ret();
        return;
    }
    if (name == "os_yield") {
        routineHead(t, name, "sched_yield");
        t.MovImm(rax, kSchedYield);
        t.Syscall();
        t.Ret();
        return;
    }
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
