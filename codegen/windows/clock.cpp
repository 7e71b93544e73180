// The clock, the local offset from UTC, waiting and secure random bytes of built Windows
// programs.
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

// 100-nanosecond intervals from 1601-01-01 (the system's epoch) to 1970-01-01.
constexpr int64_t epochGap = 116444736000000000;
constexpr int64_t secondsGap = 11644473600;
// The last second the conversions of the system take (the year 30827).
constexpr int64_t lastSecond = 910692730085;

}  // namespace

void windows::now(Program& p) {
    Text& t = p.Text;
    routineHead(t, "os_now", "-> rax = milliseconds since 1970-01-01 00:00 UTC");
    savingFrame f({rsi, rdi, r8}, 48);
    f.enter(t);
    t.Lea(rcx, rsp, 32);
    callSystem(p, kernel32, "GetSystemTimeAsFileTime");
    t.Load(rax, rsp, 32);
    t.MovAbs(rcx, epochGap);
    t.Sub(rax, rcx);
    t.Cqo();
    t.MovImm(rcx, 10000);
    t.IDiv(rcx);
    f.leave(t);
}

// The offset in force at the instant asked for, not at the moment of the call: the instant
// is converted to local time by the zone's own rules and the two times are compared.
void windows::sysOffset(Program& p) {
    Text& t = p.Text;
    routineHead(t, "os_sysoff", "rax = Unix seconds -> rax = the local offset from UTC in seconds");
    // [rsp+32] the instant as a FILETIME, [rsp+48] as a SYSTEMTIME, [rsp+64] the local
    // SYSTEMTIME, [rsp+80] the local FILETIME.
    savingFrame f({rsi, rdi, rcx, rdx, r8, r9, r10, r11}, 96);
    f.enter(t);
    // An instant outside what the system converts has no offset to tell: 0.
    t.MovAbs(rcx, -secondsGap);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::L, ".Lsysoff_none");
    t.MovAbs(rcx, lastSecond);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::G, ".Lsysoff_none");
    t.MovAbs(rcx, secondsGap);
    t.Add(rax, rcx);
    t.MovImm(rcx, 10000000);
    t.IMul(rax, rcx);
    t.Store(rsp, 32, rax);
    t.Lea(rcx, rsp, 32);
    t.Lea(rdx, rsp, 48);
    callSystem(p, kernel32, "FileTimeToSystemTime");
    jumpOnResult(t, Cond::E, ".Lsysoff_none");
    t.Xor32(rcx, rcx);
    t.Lea(rdx, rsp, 48);
    t.Lea(r8, rsp, 64);
    callSystem(p, kernel32, "SystemTimeToTzSpecificLocalTime");
    jumpOnResult(t, Cond::E, ".Lsysoff_none");
    t.Lea(rcx, rsp, 64);
    t.Lea(rdx, rsp, 80);
    callSystem(p, kernel32, "SystemTimeToFileTime");
    jumpOnResult(t, Cond::E, ".Lsysoff_none");
    t.Load(rax, rsp, 80);
    t.Load(rcx, rsp, 32);
    t.Sub(rax, rcx);
    t.Cqo();
    t.MovImm(rcx, 10000000);
    t.IDiv(rcx);
    t.Jmp(".Lsysoff_done");
    t.Label(".Lsysoff_none");
    t.Xor32(rax, rax);
    t.Label(".Lsysoff_done");
    f.leave(t);
}

void windows::pause(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "pause", "rax = ms (0 or more): wait that long");
    if (rt.co) {
        t.MovImm(rdi, -1);
        t.Xor32(rsi, rsi);
        t.Mov(rdx, rax);
        rt.call("co_wait");
        t.Ret();
        return;
    }
    // Sleep takes 32 bits, and all ones means for ever: a longer wait goes in pieces.
    savingFrame f({rbx, r8, r9, r10}, 32);
    f.enter(t);
    t.Mov(rbx, rax);
    t.Label(".Lpause_piece");
    t.MovAbs(rcx, 0xFFFFFFFE);
    t.Cmp(rbx, rcx);
    t.Jcc(Cond::BE, ".Lpause_last");
    t.Sub(rbx, rcx);
    callSystem(p, kernel32, "Sleep");
    t.Jmp(".Lpause_piece");
    t.Label(".Lpause_last");
    t.Mov(rcx, rbx);
    callSystem(p, kernel32, "Sleep");
    f.leave(t);
}

// Keys, salts and seeds rely on every byte: when the system's generator refuses, the
// preferred generator of bcrypt is asked, and when that refuses too the program stops rather
// than hand out bytes that stayed as they were.
void windows::random(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "os_random",
                "rdi = where, rcx = how many bytes: fill them with secure random bytes");
    // rbx = where the next piece goes, r12 = the bytes left, r13 = the piece.
    savingFrame f({rsi, rbx, r12, r13, r8, r9, r10}, 32);
    f.enter(t);
    t.Mov(rbx, rdi);
    t.Mov(r12, rcx);
    t.Label(".Lrandom_piece");
    t.Test(r12, r12);
    t.Jcc(Cond::LE, ".Lrandom_done");
    t.Mov(r13, r12);
    atMostPerCall(t, r13, ".Lrandom_ask");
    t.Mov(rcx, rbx);
    t.Mov(rdx, r13);
    callSystem(p, advapi32, "SystemFunction036");
    // A BOOLEAN: only the low byte holds the answer.
    t.MovzxByte(rax, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lrandom_next");
    t.Xor32(rcx, rcx);
    t.Mov(rdx, rbx);
    t.Mov(r8, r13);
    t.MovImm(r9, 2);  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
    callSystem(p, bcrypt, "BCryptGenRandom");
    jumpOnResult(t, Cond::NE, ".Lrandom_fail");
    t.Label(".Lrandom_next");
    t.Add(rbx, r13);
    t.Sub(r12, r13);
    t.Jmp(".Lrandom_piece");
    t.Label(".Lrandom_done");
    t.Mov(rdi, rbx);
    t.Xor32(rcx, rcx);
    f.leave(t);
    t.Label(".Lrandom_fail");
    static constexpr std::string_view text = "runtime error: no secure random bytes\n";
    rt.ascii("mivo_random_fail", text);
    t.LeaRIP(rsi, "mivo_random_fail");
    t.MovImm(rdx, int32_t(text.size()));
    rt.call("panic");
}

}  // namespace mivo::codegen
