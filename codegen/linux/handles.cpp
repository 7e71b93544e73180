// The primitives of open file handles in built Linux programs: opening for reading and writing,
// positioned reads and writes, the size, cutting and byte-range locks. Each answers one number
// in rax (0 or more, or a negated file error kind), repeats a system call that a signal
// interrupted, and never raises.
#include <cstdint>
#include <string>

#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"
#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr int32_t ofdSetLock = 37;  // F_OFD_SETLK: set or clear at once, never wait

constexpr int32_t oReadWrite = 0x80042;  // O_RDWR | O_CREAT | O_CLOEXEC
constexpr int32_t oReadOnly = 0x80000;   // O_RDONLY | O_CLOEXEC

void osHopen(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_hopen",
         "rdi = path -> rax = fd and rcx = 1 if it may only be read; or rax = -kind");
    t.MovImm(rsi, oReadWrite);
    t.MovImm(rdx, 0666);
    callRetrying(t, ".Los_hopen_rw", sysOpen);
    t.Xor32(rcx, rcx);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ".Los_hopen_done");
    for (int32_t refusal : {errACCES, errPERM, errROFS}) {
        t.CmpImm(rax, refusal);
        t.Jcc(Cond::E, ".Los_hopen_ro");
    }
    rt.call("os_kind");
    t.Ret();
    t.Label(".Los_hopen_ro");
    t.MovImm(rsi, oReadOnly);
    callRetrying(t, ".Los_hopen_again", sysOpen);
    t.MovImm(rcx, 1);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ".Los_hopen_done");
    // Neither way in: the refusal of the first open is the answer.
    t.MovImm(rax, -2);
    t.Label(".Los_hopen_done");
    t.Ret();
}

// pread64; a descriptor without positions (a pipe, a terminal) reads what comes instead.
void osPread(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_pread",
         "rdi = fd, rsi = buffer, rdx = size, r10 = position -> rax = bytes read, or -kind");
    callRetrying(t, ".Los_pread_again", sysPread);
    t.CmpImm(rax, errSPIPE);
    t.Jcc(Cond::NE, ".Los_pread_out");
    callRetrying(t, ".Los_pread_stream", sysRead);
    t.Label(".Los_pread_out");
    kindTail(t, rt, "os_pread");
}

// fstat: the size, and whether the size says how much there is to read.
void osHstat(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_hstat",
         "rdi = fd -> rax = its size and rcx = 1 if it is a regular file; or rax = -kind");
    enter(p, 144);
    t.Mov(rsi, rsp);
    callRetrying(t, ".Los_hstat_again", sysFstat);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Los_hstat_fail");
    t.Load32(rcx, rsp, 24);
    t.AndImm(rcx, 0xF000);
    t.CmpImm(rcx, 0x8000);
    t.SetCC(Cond::E, cl);
    t.MovzxByte(rcx, cl);
    t.Load(rax, rsp, 48);
    leave(p);
    t.Label(".Los_hstat_fail");
    rt.call("os_kind");
    leave(p);
}

void osFlock(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_flock",
         "rdi = fd, rsi = position, rdx = count, rcx = 0 share / 1 own / 2 release -> rax = 1, 0 "
         "if another program holds it, or -kind");
    enter(p, 32);
    t.Store(rsp, 0, rcx);
    t.Store(rsp, 8, rsi);
    t.Store(rsp, 16, rdx);
    t.StoreImm(rsp, 24, 0);
    t.Mov(rdx, rsp);
    t.MovImm(rsi, ofdSetLock);
    callRetrying(t, ".Los_flock_again", sysFcntl);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Los_flock_not");
    t.MovImm(rax, 1);
    leave(p);
    t.Label(".Los_flock_not");
    t.CmpImm(rax, errAGAIN);
    t.Jcc(Cond::E, ".Los_flock_held");
    t.CmpImm(rax, errACCES);
    t.Jcc(Cond::E, ".Los_flock_held");
    // The descriptor's access does not allow that lock (an own lock needs writing): refused.
    t.CmpImm(rax, errBADF);
    t.Jcc(Cond::NE, ".Los_flock_kind");
    t.MovImm(rax, -2);
    leave(p);
    t.Label(".Los_flock_kind");
    rt.call("os_kind");
    leave(p);
    t.Label(".Los_flock_held");
    t.Xor32(rax, rax);
    leave(p);
}

}  // namespace

bool linuxHandleFile(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_hopen") {
        osHopen(p, rt);
    } else if (name == "os_pread") {
        osPread(p, rt);
    } else if (name == "os_pwrite") {
        routineHead(p.Text, name,
             "rdi = fd, rsi = data, rdx = size, r10 = position -> rax = bytes written, or -kind");
        callRetrying(t, ".Los_pwrite_again", sysPwrite);
        kindTail(t, rt, name);
    } else if (name == "os_ftrunc") {
        routineHead(p.Text, name, "rdi = fd, rsi = the new size -> rax = 0, or -kind");
        callRetrying(t, ".Los_ftrunc_again", sysFtruncate);
        kindTail(t, rt, name);
    } else if (name == "os_hstat") {
        osHstat(p, rt);
    } else if (name == "os_flock") {
        osFlock(p, rt);
    } else {
        return false;
    }
    return true;
}

}  // namespace mivo::codegen
