// The file primitives of built Linux programs: thin routines over raw system calls that answer
// one number in rax (0 or more, or a negated file error kind) and never raise.
#include <cstdint>
#include <string>
#include <utility>

#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"
#include "codegen/registry.h"
#include "support/filekinds.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr int32_t oCloexec = 0x80000;
constexpr int32_t oReadOnly = oCloexec;
constexpr int32_t oWriteTrunc = 0x241 | oCloexec;
constexpr int32_t oAppend = 0x441 | oCloexec;
// Write-only, created, exclusive and never through a symbolic link: a temporary only we made.
constexpr int32_t oExclusive = 0x20000 | 0xC1 | oCloexec;

// The system call n, made again while the kernel answers EINTR; a negative answer becomes
// -kind through os_kind. The arguments must survive the call (rdi, rsi, rdx, r10 do).
void retryingTail(Program& p, runtime& rt, const std::string& name, int32_t n) {
    callRetrying(p.Text, ".L" + name + "_again", n);
    kindTail(p.Text, rt, name);
}

void osKind(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_kind", "rax = -errno -> rax = -kind (the same mapping as vm.kindOf)");
    t.Neg(rax);
    kindAnswers(t, support::kPosixKinds, ".Los_kind_", [&] { t.Ret(); });
}

void osOpen(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(
        p.Text, "os_open",
        "rdi = path, rsi = mode (0 read, 1 write, 2 append, 3 new temporary) -> rax = fd, or "
        "-kind");
    t.CmpImm(rsi, 1);
    t.Jcc(Cond::E, ".Los_open_write");
    t.CmpImm(rsi, 2);
    t.Jcc(Cond::E, ".Los_open_append");
    t.CmpImm(rsi, 3);
    t.Jcc(Cond::E, ".Los_open_temp");
    t.MovImm(rsi, oReadOnly);
    t.Jmp(".Los_open_mode");
    t.Label(".Los_open_write");
    t.MovImm(rsi, oWriteTrunc);
    t.Jmp(".Los_open_mode");
    t.Label(".Los_open_append");
    t.MovImm(rsi, oAppend);
    t.Jmp(".Los_open_mode");
    t.Label(".Los_open_temp");
    t.MovImm(rsi, oExclusive);
    t.MovImm(rdx, 0600);
    t.Jmp(".Los_open_call");
    t.Label(".Los_open_mode");
    t.MovImm(rdx, 0666);
    t.Label(".Los_open_call");
    retryingTail(p, rt, "os_open", sysOpen);
}

// stat, lstat or fstat into a 144-byte record: rax = the size, rcx = the type flag, rdx = the
// permission bits, rsi = the number of names.
void osStat(Program& p, runtime& rt, const std::string& name, int32_t n,
            std::string_view contract) {
    Text& t = p.Text;
    routineHead(p.Text, name, contract);
    enter(p, 144);
    t.Mov(rsi, rsp);
    t.MovImm(rax, n);
    t.Syscall();
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".L" + name + "_retry");
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".L" + name + "_fail");
    t.Load32(rdx, rsp, 24);
    t.Mov(rcx, rdx);
    t.AndImm(rcx, 0xF000);
    if (name == "os_lstat") {
        // 1 for a regular file, the only kind the safe replacement handles.
        t.CmpImm(rcx, 0x8000);
    } else {
        t.CmpImm(rcx, 0x4000);
    }
    t.SetCC(Cond::E, cl);
    t.MovzxByte(rcx, cl);
    t.AndImm(rdx, 07777);
    t.Load(rsi, rsp, 16);
    t.Load(rax, rsp, 48);
    leave(p);
    t.Label(".L" + name + "_retry");
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Jmp("mivo_" + name);
    t.Label(".L" + name + "_fail");
    rt.call("os_kind");
    leave(p);
}

}  // namespace

void linuxSyscallTarget::file(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    // The handle family's primitives (os_hopen, os_pread, ...) come through this entry too.
    if (linuxHandleFile(p, rt, name)) return;
    struct simple {
        const char* name;
        int32_t call;
        const char* contract;
    };
    static constexpr simple simples[] = {
        {"os_fread", sysRead, "rdi = fd, rsi = buffer, rdx = size -> rax = bytes read, or -kind"},
        {"os_fwrite", sysWrite,
         "rdi = fd, rsi = data, rdx = size -> rax = bytes written, or -kind"},
        {"os_fsync", sysFsync, "rdi = fd -> rax = 0, or -kind"},
        {"os_unlink", sysUnlink, "rdi = path -> rax = 0, or -kind"},
        {"os_rename", sysRename, "rdi = old path, rsi = new path -> rax = 0, or -kind"},
        {"os_fchmod", sysFchmod, "rdi = fd, rsi = permission bits -> rax = 0, or -kind"},
    };
    for (const simple& s : simples) {
        if (name == s.name) {
            routineHead(p.Text, name, s.contract);
            retryingTail(p, rt, name, s.call);
            return;
        }
    }
    if (name == "os_kind") return osKind(p);
    if (name == "os_open") return osOpen(p, rt);
    if (name == "os_close") {
        // close is not repeated after EINTR: the descriptor is gone either way on Linux.
        routineHead(p.Text, name, "rdi = fd -> rax = 0, or -errno");
        t.MovImm(rax, sysClose);
        t.Syscall();
        t.Ret();
        return;
    }
    if (name == "os_stat") {
        return osStat(p, rt, name, sysStat,
                      "rdi = path -> rax = size and rcx = 1 if it is a folder; or rax = -kind");
    }
    if (name == "os_lstat") {
        return osStat(p, rt, name, sysLstat,
                      "rdi = path -> rax = size, rcx = 1 if a regular file, rdx = mode bits, "
                      "rsi = names; or rax = -kind");
    }
    if (name == "os_fsize") {
        return osStat(p, rt, name, sysFstat, "rdi = fd -> rax = its size, or -kind");
    }
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
