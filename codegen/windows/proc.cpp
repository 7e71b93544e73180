// Commands of built Windows programs: a child started by CreateProcessW with its program's full
// path as the application name, its environment block, pipes for its output and errors and
// the NUL device as its input. It inherits exactly those three handles (an attribute list with
// the handle list), so no socket, file or pipe of this program stays open in it.
#include <string>

#include "codegen/net.h"
#include "codegen/windows/prim.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr int32_t kFrame = 512;
constexpr int32_t kWords = 24;
// Records in the frame.
constexpr int32_t kInfo = 96;        // STARTUPINFOEXW, 112 bytes
constexpr int32_t kProcInfo = 208;   // PROCESS_INFORMATION, 24 bytes
constexpr int32_t kSecurity = 240;   // SECURITY_ATTRIBUTES that let a handle be inherited
constexpr int32_t kHandles = 272;    // the three handles the child inherits
constexpr int32_t kAttrBytes = 256;  // room for an attribute list of one attribute
constexpr int32_t handleList = 0x20002;
constexpr int32_t createFlags =
    0x400 | 0x80000 | 0x08000000;  // UTF-16 block, STARTUPINFOEX, no window
constexpr int32_t startfStdHandles = 0x100;
constexpr int32_t notSupported = 50;

enum : int {
    lArgv,
    lEnv,
    lCmd,
    lApp,
    lBlock,
    lEnvW,
    lOutR,
    lOutW,
    lErrR,
    lErrW,
    lNul,
    lAttr,
    lOut,
    lOutLen,
    lOutCap,
    lErr,
    lErrLen,
    lErrCap,
    lCode,
    lAvail,
    lGot,
    lSize,
    lMoved,
    lI,
};

struct execPrim : prim {
    execPrim(Program& program, runtime& r)
        : prim(program, r, "exec",
               "rax = argv (the command line, the program's full path), rcx = env -> rax = a new "
               "[str]: stdout, stderr, exit code",
               {}, kFrame, kWords) {}

    // CloseHandle of the handle in local i unless it is -1, which it becomes.
    void closeLocal(int i) {
        const std::string skip = rt.uniq(".Lwexec_closed");
        load(rcx, i);
        t.CmpImm(rcx, -1);
        t.Jcc(Cond::E, skip);
        sys("CloseHandle");
        t.StoreImm(rsp, local(i), -1);
        t.Label(skip);
    }

    // Reads what the pipe in local h has for now into the buffer at locals buf, buf+1 (its
    // length) and buf+2 (its room), doubling the room when needed; the pipe's end or failure
    // closes it. lMoved becomes 1 when bytes came.
    void drain(int h, int buf) {
        const std::string n = rt.uniq(".Lwexec_drain");
        load(rcx, h);
        t.CmpImm(rcx, -1);
        t.Jcc(Cond::E, n + "_done");
        t.StoreImm(rsp, local(lAvail), 0);
        t.Xor32(rdx, rdx);
        t.Xor32(r8, r8);
        t.Xor32(r9, r9);
        t.Lea(rax, rsp, local(lAvail));
        t.Store(rsp, 32, rax);
        t.StoreImm(rsp, 40, 0);
        sys("PeekNamedPipe");
        jumpOnResult(t, Cond::E, n + "_end");
        t.Load32(rax, rsp, local(lAvail));
        t.Test(rax, rax);
        t.Jcc(Cond::E, n + "_done");
        t.Label(n + "_room");
        load(rcx, buf + 1);
        load(rdx, buf + 2);
        t.Cmp(rcx, rdx);
        t.Jcc(Cond::B, n + "_read");
        t.Add(rdx, rdx);
        store(buf + 2, rdx);
        t.Mov(rcx, rdx);
        rt.call("alloc");
        t.Mov(rdi, rax);
        store(lGot, rax);
        load(rsi, buf);
        load(rcx, buf + 1);
        t.RepMovsb();
        load(rax, buf);
        rt.call("free");
        load(rax, lGot);
        store(buf, rax);
        t.Label(n + "_read");
        load(rcx, h);
        load(rdx, buf);
        load(rax, buf + 1);
        t.Add(rdx, rax);
        load(r8, buf + 2);
        t.Sub(r8, rax);
        t.Load32(rax, rsp, local(lAvail));
        t.Cmp(r8, rax);
        t.Jcc(Cond::BE, n + "_count");
        t.Mov(r8, rax);
        t.Label(n + "_count");
        t.StoreImm(rsp, local(lGot), 0);
        t.Lea(r9, rsp, local(lGot));
        t.StoreImm(rsp, 32, 0);
        sys("ReadFile");
        jumpOnResult(t, Cond::E, n + "_end");
        t.Load32(rax, rsp, local(lGot));
        load(rcx, buf + 1);
        t.Add(rcx, rax);
        store(buf + 1, rcx);
        t.StoreImm(rsp, local(lMoved), 1);
        t.Jmp(n + "_done");
        t.Label(n + "_end");
        closeLocal(h);
        t.Label(n + "_done");
    }
};

void execRunner(Program& p, runtime& rt) {
    execPrim e(p, rt);
    Text& t = e.t;
    rt.ascii("mivo_wnul", std::string_view("N\0U\0L\0\0\0", 8));
    e.store(lArgv, rax);
    e.store(lEnv, rcx);
    for (int i : {lCmd, lApp, lBlock, lEnvW, lAttr}) t.StoreImm(rsp, e.local(i), 0);
    for (int i : {lOutR, lOutW, lErrR, lErrW, lNul}) t.StoreImm(rsp, e.local(i), -1);
    for (int buf : {lOut, lErr}) {
        t.MovImm(rcx, 4096);
        rt.call("alloc");
        e.store(buf, rax);
        t.StoreImm(rsp, e.local(buf + 1), 0);
        t.StoreImm(rsp, e.local(buf + 2), 4096);
    }
    t.StoreImm(rsp, e.local(lCode), -2);
    // Nothing to run (the library's probe of whether running programs is allowed).
    e.load(rax, lArgv);
    t.Load(rcx, rax, 8);
    t.CmpImm(rcx, 2);
    t.Jcc(Cond::L, ".Lwexec_result");
    t.Comment("the command line and the application name in UTF-16");
    t.Load(rax, rax, 0);
    t.Load(rsi, rax, 0);
    t.Load(rdx, rax, 8);
    rt.call("exec_wide");
    e.store(lCmd, rax);
    e.load(rax, lArgv);
    t.Load(rax, rax, 0);
    t.Load(rsi, rax, 16);
    t.Load(rdx, rax, 24);
    rt.call("exec_wide");
    e.store(lApp, rax);
    t.Comment("the environment block: NAME=value texts, each with a NUL after it");
    e.load(rax, lEnv);
    t.Load(rdx, rax, 0);
    t.Load(rcx, rax, 8);
    t.MovImm(r8, 1);
    t.Label(".Lwexec_size");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lwexec_sized");
    t.Load(rax, rdx, 8);
    t.Add(r8, rax);
    t.Inc(r8);
    t.AddImm(rdx, 16);
    t.Dec(rcx);
    t.Jmp(".Lwexec_size");
    t.Label(".Lwexec_sized");
    e.store(lSize, r8);
    t.Mov(rcx, r8);
    rt.call("alloc");
    e.store(lBlock, rax);
    t.Mov(rdi, rax);
    t.StoreImm(rsp, e.local(lI), 0);
    t.Label(".Lwexec_copy");
    e.load(rax, lEnv);
    e.load(rcx, lI);
    t.Load(rdx, rax, 8);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::GE, ".Lwexec_copied");
    t.Load(rdx, rax, 0);
    t.ShlImm(rcx, 4);
    t.Add(rdx, rcx);
    t.Load(rsi, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.RepMovsb();
    t.Inc(rdi);
    e.load(rcx, lI);
    t.Inc(rcx);
    e.store(lI, rcx);
    t.Jmp(".Lwexec_copy");
    t.Label(".Lwexec_copied");
    // An empty block is its one NUL, which the 0 after it makes the two an empty one needs.
    e.load(rsi, lBlock);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    t.Jcc(Cond::NE, ".Lwexec_block");
    t.MovImm(rdx, 1);
    t.Label(".Lwexec_block");
    rt.call("exec_wide");
    e.store(lEnvW, rax);
    t.Comment("pipes for the output and the errors, and NUL for the input");
    t.StoreImm(rsp, kSecurity, 24);
    t.StoreImm(rsp, kSecurity + 8, 0);
    t.StoreImm(rsp, kSecurity + 16, 1);
    for (auto [r, w] : {std::pair{lOutR, lOutW}, std::pair{lErrR, lErrW}}) {
        t.Lea(rcx, rsp, e.local(r));
        t.Lea(rdx, rsp, e.local(w));
        t.Lea(r8, rsp, kSecurity);
        t.Xor32(r9, r9);
        e.sys("CreatePipe");
        jumpOnResult(t, Cond::E, ".Lwexec_failed");
        // This program's end stays here.
        e.load(rcx, r);
        t.MovImm(rdx, 1);
        t.Xor32(r8, r8);
        e.sys("SetHandleInformation");
    }
    t.LeaRIP(rcx, "mivo_wnul");
    t.MovImm(rdx, genericRead);
    t.MovImm(r8, shareReadWrite);
    t.Lea(r9, rsp, kSecurity);
    t.StoreImm(rsp, 32, openExisting);
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 48, 0);
    e.sys("CreateFileW");
    e.store(lNul, rax);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, ".Lwexec_failed");
    t.Comment("the child inherits these three handles and no other");
    t.MovImm(rcx, kAttrBytes);
    rt.call("alloc");
    e.store(lAttr, rax);
    t.StoreImm(rsp, e.local(lSize), kAttrBytes);
    t.Mov(rcx, rax);
    t.MovImm(rdx, 1);
    t.Xor32(r8, r8);
    t.Lea(r9, rsp, e.local(lSize));
    e.sys("InitializeProcThreadAttributeList");
    jumpOnResult(t, Cond::E, ".Lwexec_failed");
    for (auto [at, i] : {std::pair{0, lNul}, std::pair{8, lOutW}, std::pair{16, lErrW}}) {
        e.load(rax, i);
        t.Store(rsp, kHandles + at, rax);
    }
    e.load(rcx, lAttr);
    t.Xor32(rdx, rdx);
    t.MovImm(r8, handleList);
    t.Lea(r9, rsp, kHandles);
    t.StoreImm(rsp, 32, 24);
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 48, 0);
    e.sys("UpdateProcThreadAttribute");
    jumpOnResult(t, Cond::E, ".Lwexec_failed");
    for (int32_t at = 0; at < 136; at += 8) t.StoreImm(rsp, kInfo + at, 0);
    t.StoreImm(rsp, kInfo, 112);
    t.StoreImm(rsp, kInfo + 60, startfStdHandles);
    for (auto [at, i] :
         {std::pair{80, lNul}, std::pair{88, lOutW}, std::pair{96, lErrW}, std::pair{104, lAttr}}) {
        e.load(rax, i);
        t.Store(rsp, kInfo + at, rax);
    }
    e.load(rcx, lApp);
    e.load(rdx, lCmd);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    t.StoreImm(rsp, 32, 1);
    t.StoreImm(rsp, 40, createFlags);
    e.load(rax, lEnvW);
    t.Store(rsp, 48, rax);
    t.StoreImm(rsp, 56, 0);
    t.Lea(rax, rsp, kInfo);
    t.Store(rsp, 64, rax);
    t.Lea(rax, rsp, kProcInfo);
    t.Store(rsp, 72, rax);
    e.sys("CreateProcessW");
    jumpOnResult(t, Cond::E, ".Lwexec_failed");
    t.Comment("the child's ends are its own now; read both pipes until both end");
    for (int i : {lOutW, lErrW, lNul}) e.closeLocal(i);
    t.Load(rcx, rsp, kProcInfo + 8);
    e.sys("CloseHandle");
    t.Label(".Lwexec_loop");
    t.StoreImm(rsp, e.local(lMoved), 0);
    e.drain(lOutR, lOut);
    e.drain(lErrR, lErr);
    e.load(rax, lOutR);
    e.load(rcx, lErrR);
    t.And(rax, rcx);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, ".Lwexec_ended");
    e.load(rax, lMoved);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lwexec_loop");
    t.MovImm(rax, 1);
    rt.call("pause");
    t.Jmp(".Lwexec_loop");
    t.Label(".Lwexec_ended");
    t.Load(rcx, rsp, kProcInfo);
    t.MovImm(rdx, -1);
    e.sys("WaitForSingleObject");
    t.StoreImm(rsp, e.local(lCode), 0);
    t.Load(rcx, rsp, kProcInfo);
    t.Lea(rdx, rsp, e.local(lCode));
    e.sys("GetExitCodeProcess");
    t.Load(rcx, rsp, kProcInfo);
    e.sys("CloseHandle");
    t.Jmp(".Lwexec_result");
    t.Label(".Lwexec_failed");
    e.sys("GetLastError");
    zeroExtend(t, rax);
    t.Neg(rax);
    e.store(lCode, rax);
    t.Label(".Lwexec_result");
    for (int i : {lOutR, lOutW, lErrR, lErrW, lNul}) e.closeLocal(i);
    e.load(rcx, lAttr);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lwexec_free");
    e.sys("DeleteProcThreadAttributeList");
    t.Label(".Lwexec_free");
    for (int i : {lCmd, lApp, lBlock, lEnvW, lAttr}) {
        const std::string skip = rt.uniq(".Lwexec_freed");
        e.load(rax, i);
        t.Test(rax, rax);
        t.Jcc(Cond::E, skip);
        rt.call("free");
        t.Label(skip);
    }
    e.load(rsi, lOut);
    e.load(rdx, lOutLen);
    e.load(rdi, lErr);
    e.load(rcx, lErrLen);
    e.load(r8, lCode);
    rt.call("exec_result");
    e.store(lArgv, rax);
    e.load(rax, lOut);
    rt.call("free");
    e.load(rax, lErr);
    rt.call("free");
    e.load(rax, lArgv);
    e.out();
}

}  // namespace

void windows::exec(Program& p, runtime& rt) {
    execRunner(p, rt);
}

// A child with pipes to its input and output is not started on Windows yet: its start fails
// with ERROR_NOT_SUPPORTED, which the library reports at the caller's line.
void windows::proc(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_proc_start") {
        routineHead(t, name, "rax = argv, rcx = env (cstrs) -> rax = -50: not supported");
        t.MovImm(rax, -notSupported);
    } else if (name == "os_proc_wait") {
        routineHead(t, name, "rax = pid, rcx = options -> rax = -2: no status to get");
        t.MovImm(rax, -2);
    } else if (name == "os_proc_kill" || name == "os_proc_shut" || name == "os_pipe_close") {
        routineHead(t, name, "rax = a child that never started: nothing to do");
    } else if (name == "os_pipe_recv" || name == "os_pipe_send") {
        routineHead(t, name, "-> rax = -50: not supported");
        t.MovImm(rax, -notSupported);
    } else {
        Faultf("codegen: unknown runtime routine %s", name);
    }
    t.Ret();
}

}  // namespace mivo::codegen
