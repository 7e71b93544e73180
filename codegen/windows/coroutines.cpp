// The Windows parts of coroutines: the millisecond clock, the poll call and the stacks,
// through kernel32 and ws2_32.
#include "codegen/coroutines.h"

#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr std::string_view ws2_32 = "ws2_32.dll";
constexpr int32_t memCommitReserve = 0x3000, memRelease = 0x8000;
constexpr int32_t pageReadWrite = 4, pageNoAccess = 1;

// The tick count moves in steps of about 16 ms (Wine's only when its server gets a turn), so a
// 1 ms wait would last a whole step or more: the performance counter keeps the waits as short
// as asked.
void coNow(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_now",
                "-> rax = ms since some start (the performance counter); changes rcx, rdx, r11");
    // [rsp+32] the counter's frequency, [rsp+40] the count, then the whole seconds in ms.
    savingFrame f({r8, r9, r10}, 48);
    f.enter(t);
    t.Lea(rcx, rsp, 32);
    callSystem(p, kernel32, "QueryPerformanceFrequency");
    t.Lea(rcx, rsp, 40);
    callSystem(p, kernel32, "QueryPerformanceCounter");
    t.Comment("ms = count / frequency * 1000 + count % frequency * 1000 / frequency: no overflow");
    t.Load(rax, rsp, 40);
    t.Cqo();
    t.Load(rcx, rsp, 32);
    t.IDiv(rcx);
    t.MovImm(r11, 1000);
    t.IMul(rax, r11);
    t.Store(rsp, 40, rax);
    t.Mov(rax, rdx);
    t.IMul(rax, r11);
    t.Cqo();
    t.IDiv(rcx);
    t.Load(rcx, rsp, 40);
    t.Add(rax, rcx);
    f.leave(t);
}

void coPoll(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_poll",
                "rdi = mivo_co_polls, rsi = how many, rdx = timeout (ms or -1): wait");
    savingFrame f({rdi, rsi, r8, r9, r10}, 32);
    f.enter(t);
    t.Test(rsi, rsi);
    t.Jcc(Cond::NE, ".Lcpo_sockets");
    // The low 32 bits of -1 are INFINITE.
    t.Mov(rcx, rdx);
    callSystem(p, kernel32, "Sleep");
    f.leave(t);
    t.Label(".Lcpo_sockets");
    t.Mov(r8, rdx);
    t.Mov(rdx, rsi);
    t.Mov(rcx, rdi);
    callSystem(p, ws2_32, "WSAPoll");
    f.leave(t);
}

void coStackNew(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_stack_new",
                "rsi = its size -> rax = a new stack (its lowest address), 0 or less if there "
                "is no room");
    // Two local words above the shadow area: the block and the old protection.
    savingFrame f({}, 48);
    f.enter(t);
    t.Xor32(rcx, rcx);
    t.Mov(rdx, rsi);
    t.MovImm(r8, memCommitReserve);
    t.MovImm(r9, pageReadWrite);
    callSystem(p, kernel32, "VirtualAlloc");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lcsn_done");
    t.Store(rsp, 32, rax);
    t.Mov(rcx, rax);
    t.MovImm(rdx, co::kGuard);
    t.MovImm(r8, pageNoAccess);
    t.Lea(r9, rsp, 40);
    callSystem(p, kernel32, "VirtualProtect");
    t.Load(rax, rsp, 32);
    t.Label(".Lcsn_done");
    f.leave(t);
}

void coStackFree(Program& p) {
    Text& t = p.Text;
    routineHead(t, "co_stack_free", "rdi = a stack: give it back");
    savingFrame f({rdi, rsi}, 32);
    f.enter(t);
    t.Mov(rcx, rdi);
    t.Xor32(rdx, rdx);
    t.MovImm(r8, memRelease);
    callSystem(p, kernel32, "VirtualFree");
    f.leave(t);
}

}  // namespace

void windows::co(Program& p, runtime&, const std::string& name) {
    if (name == "co_now") return coNow(p);
    if (name == "co_poll") return coPoll(p);
    if (name == "co_stack_new") return coStackNew(p);
    if (name == "co_stack_free") return coStackFree(p);
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
