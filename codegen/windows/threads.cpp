// The thread primitives of the worker-thread pool on Windows: the CPUs the process may use,
// threads made with CreateThread, sleeping and waking on a word with WaitOnAddress and
// WakeByAddressAll, and the MIVO_THREADS and MIVO_NOAVX switches read from the environment.
#include <cstdint>
#include <string>

#include "codegen/runtime/numeric.h"
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr std::string_view synch = "api-ms-win-core-synch-l1-2-0.dll";
constexpr int32_t kWorkerStack = 262144;

void open(Text& t, int32_t n) {
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, n);
}

void close(Text& t) {
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Ret();
}

// GetEnvironmentVariableA of the variable named at the data label into the `room` bytes at
// rsp + at: rax = the value's length (0 goes to none), or the room it needs when it is longer.
void envValue(Program& p, const std::string& name, int32_t at, int32_t room,
              const std::string& none) {
    Text& t = p.Text;
    t.LeaRIP(rcx, name);
    t.Lea(rdx, rsp, at);
    t.MovImm(r8, room);
    callSystem(p, kernel32, "GetEnvironmentVariableA");
    zeroExtend(t, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, none);
}

// Frame: the process and system masks at rsp+32 and rsp+40, the result at rsp+48, and from
// rsp+56 an environment entry: "MIVO_THREADS=" and the value with its zero byte.
void osCpus(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "os_cpus", "-> rax = the CPUs this process may use, or MIVO_THREADS");
    rt.ascii("mivo_threads_name", std::string("MIVO_THREADS") + '\0');
    rt.ascii("mivo_threads_eq", "MIVO_THREADS=");
    open(t, 96);
    t.MovImm(rcx, -1);
    t.Lea(rdx, rsp, 32);
    t.Lea(r8, rsp, 40);
    callSystem(p, kernel32, "GetProcessAffinityMask");
    t.Xor32(rcx, rcx);
    zeroExtend(t, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_cpus_half");
    t.Load(rdx, rsp, 32);
    countBits(t, rdx, rcx, rax, ".Los_cpus_bit", ".Los_cpus_half");
    t.Comment("half the CPUs, rounded up");
    t.Inc(rcx);
    t.ShrImm(rcx, 1);
    t.Store(rsp, 48, rcx);
    envValue(p, "mivo_threads_name", 69, 24, ".Los_cpus_done");
    t.CmpImm(rax, 24);
    t.Jcc(Cond::AE, ".Los_cpus_done");
    t.Lea(rdi, rsp, 56);
    t.LeaRIP(rsi, "mivo_threads_eq");
    t.MovImm(rcx, 13);
    t.RepMovsb();
    t.Lea(rdi, rsp, 56);
    t.Load(rax, rsp, 48);
    threadsEnv(rt, ".Los_cpus");
    t.Store(rsp, 48, rax);
    t.Label(".Los_cpus_done");
    t.Load(rax, rsp, 48);
    close(t);
}

void osNoavx(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "os_noavx", "-> rax = 1 if MIVO_NOAVX is set, to something other than 0");
    rt.ascii("mivo_noavx_name", std::string("MIVO_NOAVX") + '\0');
    open(t, 48);
    envValue(p, "mivo_noavx_name", 32, 8, ".Los_noavx_no");
    // A value too long for the buffer is not 0.
    t.CmpImm(rax, 8);
    t.Jcc(Cond::AE, ".Los_noavx_yes");
    t.LoadByte(rax, rsp, 32);
    t.CmpImm(rax, '0');
    t.Jcc(Cond::E, ".Los_noavx_no");
    yesNoAnswers(t, ".Los_noavx_yes", ".Los_noavx_no", [&] { close(t); });
}

// The system starts the thread at mivo_qworker as a called function with its parameter, the
// worker's number, in rcx: mivo_qworker's own entry.
void osThread(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "os_thread",
                "rdi = n: starts worker n at mivo_qworker (n its parameter: rcx) -> rax = 0, or 1 "
                "if it couldn't");
    rt.need("qworker");
    open(t, 48);
    t.Xor32(rcx, rcx);
    t.MovImm(rdx, kWorkerStack);
    t.LeaRIP(r8, "mivo_qworker");
    t.Mov(r9, rdi);
    t.StoreImm(rsp, 32, 0);
    t.StoreImm(rsp, 40, 0);
    callSystem(p, kernel32, "CreateThread");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_thread_fail");
    t.Xor32(rax, rax);
    close(t);
    t.Label(".Los_thread_fail");
    t.MovImm(rax, 1);
    close(t);
}

}  // namespace

void windows::threads(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_cpus") return osCpus(p, rt);
    if (name == "os_noavx") return osNoavx(p, rt);
    if (name == "os_thread") return osThread(p, rt);
    if (name == "os_wait") {
        // The whole word is compared: the thread sleeps only while it still holds rsi.
        routineHead(t, name, "rdi = address, rsi = the value it holds: WaitOnAddress");
        open(t, 48);
        t.Store(rsp, 32, rsi);
        t.Mov(rcx, rdi);
        t.Lea(rdx, rsp, 32);
        t.MovImm(r8, 8);
        t.MovImm(r9, -1);  // INFINITE
        callSystem(p, synch, "WaitOnAddress");
        close(t);
        return;
    }
    if (name == "os_wake") {
        routineHead(t, name, "rdi = address: WakeByAddressAll");
        open(t, 32);
        t.Mov(rcx, rdi);
        callSystem(p, synch, "WakeByAddressAll");
        close(t);
        return;
    }
    if (name == "os_yield") {
        routineHead(t, name, "SwitchToThread");
        open(t, 32);
        callSystem(p, kernel32, "SwitchToThread");
        close(t);
        return;
    }
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
