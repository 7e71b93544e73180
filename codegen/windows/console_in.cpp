// Standard input of built Windows programs: UTF-16 from a console, converted to UTF-8, or the
// bytes of a file or pipe unchanged.
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr int32_t units = 1024;
constexpr int32_t buffer = 64;  // the unit buffer, above the shadow space and stack arguments
constexpr int32_t ctrlZ = 26;

}  // namespace

void windows::read(Program& p) {
    Text& t = p.Text;
    // A high surrogate that ended one console read, held until the unit after it arrives, so
    // a character outside the Basic Multilingual Plane is never split into two halves.
    if (!p.Data.Has("mivo_read_carry")) p.Data.Quad("mivo_read_carry", 0);
    routineHead(
        t, "read",
        "rsi = buffer, rdx = size -> rax = bytes read from stdin (0 at the end or on error)");
    // rbx = the caller's buffer, r12 = its size, rdi = the handle, r13 = units in the buffer.
    savingFrame f({rsi, rdi, rbx, r12, r13, rdx, r8, r9, r10}, buffer + 2 * units);
    f.enter(t);
    t.Mov(rbx, rsi);
    t.Mov(r12, rdx);
    t.MovImm(rcx, -10);
    callSystem(p, kernel32, "GetStdHandle");
    t.Mov(rdi, rax);
    t.Mov(rcx, rax);
    t.LeaRIP(rdx, "console_mode");
    callSystem(p, kernel32, "GetConsoleMode");
    jumpOnResult(t, Cond::NE, ".Lread_console");

    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 32, 0);
    t.Mov(rcx, rdi);
    t.Mov(rdx, rbx);
    t.Mov(r8, r12);
    atMostPerCall(t, r8, ".Lread_file");
    t.Lea(r9, rsp, 40);
    callSystem(p, kernel32, "ReadFile");
    jumpOnResult(t, Cond::E, ".Lread_done");
    t.Load32(rax, rsp, 40);
    t.Jmp(".Lread_done");

    // Each unit becomes at most 3 bytes, so size / 3 units (at most the buffer) always fit.
    t.Label(".Lread_console");
    t.Mov(rax, r12);
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, 3);
    t.Div(rcx);
    t.CmpImm(rax, units);
    t.Jcc(Cond::BE, ".Lread_units");
    t.MovImm(rax, units);
    t.Label(".Lread_units");
    t.Mov(r8, rax);
    t.Xor32(r13, r13);
    t.LoadRIP(rcx, "mivo_read_carry");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lread_ask");
    t.Store32(rsp, buffer, rcx);
    t.MovImm(r13, 1);
    t.Sub(r8, r13);
    t.Label(".Lread_ask");
    t.Test(r8, r8);
    t.Jcc(Cond::LE, ".Lread_end");
    t.Lea(rdx, rsp, buffer);
    t.Add(rdx, r13);
    t.Add(rdx, r13);
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 32, 0);
    t.Mov(rcx, rdi);
    t.Lea(r9, rsp, 40);
    callSystem(p, kernel32, "ReadConsoleW");
    jumpOnResult(t, Cond::E, ".Lread_end");
    t.Load32(rax, rsp, 40);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lread_end");
    // Ctrl-Z first on a line ends the input; what came with it is dropped.
    t.Test(r13, r13);
    t.Jcc(Cond::NE, ".Lread_take");
    t.Load16(rcx, rsp, buffer);
    t.CmpImm(rcx, ctrlZ);
    t.Jcc(Cond::E, ".Lread_end");
    t.Label(".Lread_take");
    t.Add(r13, rax);
    t.Xor32(rax, rax);
    t.StoreRIP("mivo_read_carry", rax);
    t.Lea(rdx, rsp, buffer - 2);
    t.Add(rdx, r13);
    t.Add(rdx, r13);
    t.Load16(rcx, rdx, 0);
    t.Mov(rax, rcx);
    t.AndImm(rax, 0xFC00);
    t.CmpImm(rax, 0xD800);
    t.Jcc(Cond::NE, ".Lread_convert");
    t.StoreRIP("mivo_read_carry", rcx);
    t.Dec(r13);
    // Nothing but the high surrogate came: wait for what follows it.
    t.Jcc(Cond::E, ".Lread_console");
    t.Label(".Lread_convert");
    t.MovImm(rcx, utf8CodePage);
    t.Xor32(rdx, rdx);
    t.Lea(r8, rsp, buffer);
    t.Mov(r9, r13);
    t.Store(rsp, 32, rbx);
    t.Store(rsp, 40, r12);
    t.StoreImm(rsp, 48, 0);
    t.StoreImm(rsp, 56, 0);
    callSystem(p, kernel32, "WideCharToMultiByte");
    zeroExtend(t, rax);
    t.Jmp(".Lread_done");

    // The input has ended: a high surrogate still held becomes the replacement character.
    t.Label(".Lread_end");
    t.LoadRIP(rcx, "mivo_read_carry");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lread_zero");
    t.Xor32(rax, rax);
    t.StoreRIP("mivo_read_carry", rax);
    t.Store32(rsp, buffer, rcx);
    t.MovImm(r13, 1);
    t.Jmp(".Lread_convert");
    t.Label(".Lread_zero");
    t.Xor32(rax, rax);
    t.Label(".Lread_done");
    f.leave(t);
}

}  // namespace mivo::codegen
