// Commands and child processes of built Windows programs: a child started by CreateProcessW
// with its program's full path as the application name and its environment block. A command's
// child gets pipes for its output and errors and the NUL device as its input; a process gets
// pipes for its input and output and a copy of the error handle. Either inherits exactly those
// three handles (an attribute list with the handle list), so no socket, file or pipe of this
// program stays open in it.
#include <string>
#include <tuple>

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

namespace {

constexpr int32_t kStartFrame = 640;
constexpr int32_t kJobInfo = 296;  // JOBOBJECT_EXTENDED_LIMIT_INFORMATION, 144 bytes
constexpr int32_t killOnJobClose = 0x2000, extendedLimits = 9;
constexpr int32_t createSuspended = 4;
constexpr int32_t pipeBuffer = 65536;
constexpr int32_t pipeNoWait = 1;

enum : int {
    sArgv,
    sEnv,
    sCmd,
    sApp,
    sBlock,
    sEnvW,
    sInRead,    // the child's input: its end
    sInWrite,   // and this program's
    sOutRead,   // the child's output: this program's end
    sOutWrite,  // and the child's
    sErr,       // the child's copy of the error handle, 0 for none
    sAttr,
    sSize,
    sLen,
    sCount,  // handles in the list
    sMode,
    sCode,
    sI,
};

// rax = the length of the NUL-terminated text at rcx; changes rdx.
void cLength(Text& t, const std::string& l) {
    t.Xor32(rax, rax);
    t.Label(l);
    t.LoadByte(rdx, rcx, 0);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, l + "_end");
    t.Inc(rax);
    t.Inc(rcx);
    t.Jmp(l);
    t.Label(l + "_end");
}

// The child's channel is two anonymous pipes, its input and its output, whose other ends this
// program keeps in the pipe pair word. The child inherits those two ends and a copy of this
// program's error handle, nothing else, and runs in the program's job, which ends it when the
// program ends however that happens.
void procStart(Program& p, runtime& rt) {
    prim e(p, rt, "os_proc_start",
           "rax = argv (the command line, the program's full path), rcx = env (cstrs) -> rax = "
           "the pipes (1 << 62 | stdin's end << 32 | stdout's end), rdx = the process handle; or "
           "rax = -error",
           {}, kStartFrame, kWords);
    Text& t = e.t;
    if (!p.Data.Has("mivo_proc_job")) p.Data.Quad("mivo_proc_job", 0);
    e.store(sArgv, rax);
    e.store(sEnv, rcx);
    for (int i : {sCmd, sApp, sBlock, sEnvW, sAttr, sInRead, sInWrite, sOutRead, sOutWrite, sErr})
        t.StoreImm(rsp, e.local(i), 0);
    t.StoreImm(rsp, e.local(sCode), -2);
    t.Comment("the command line and the application name in UTF-16");
    for (auto [at, into] : {std::pair{0, sCmd}, std::pair{8, sApp}}) {
        e.load(rax, sArgv);
        t.Load(rcx, rax, at);
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, ".Lwps_end");
        t.Push(rcx);
        t.Push(rcx);
        cLength(t, rt.uniq(".Lwps_len"));
        t.Mov(rdx, rax);
        t.Pop(rsi);
        t.Pop(rsi);
        rt.call("exec_wide");
        e.store(into, rax);
    }
    t.Comment("the environment block, each NAME=value with a NUL after it");
    t.MovImm(rax, 1);
    e.store(sLen, rax);
    e.load(rax, sEnv);
    e.store(sI, rax);
    t.Label(".Lwps_size");
    e.load(rax, sI);
    t.Load(rcx, rax, 0);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lwps_sized");
    cLength(t, ".Lwps_envlen");
    e.load(rcx, sLen);
    t.Add(rcx, rax);
    t.Inc(rcx);
    e.store(sLen, rcx);
    e.load(rax, sI);
    t.AddImm(rax, 8);
    e.store(sI, rax);
    t.Jmp(".Lwps_size");
    t.Label(".Lwps_sized");
    e.load(rcx, sLen);
    rt.call("alloc");
    e.store(sBlock, rax);
    t.Mov(rdi, rax);
    e.load(rax, sEnv);
    e.store(sI, rax);
    t.Label(".Lwps_copy");
    e.load(rax, sI);
    t.Load(rsi, rax, 0);
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, ".Lwps_copied");
    t.Label(".Lwps_byte");
    t.LoadByte(rax, rsi, 0);
    t.Inc(rsi);
    t.StoreByte(rdi, 0, rax);
    t.Inc(rdi);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lwps_byte");
    e.load(rax, sI);
    t.AddImm(rax, 8);
    e.store(sI, rax);
    t.Jmp(".Lwps_copy");
    t.Label(".Lwps_copied");
    e.load(rsi, sBlock);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    t.Jcc(Cond::NE, ".Lwps_block");
    t.MovImm(rdx, 1);
    t.Label(".Lwps_block");
    rt.call("exec_wide");
    e.store(sEnvW, rax);
    t.Comment("the pipes: the child's ends inheritable, this program's not");
    t.StoreImm(rsp, kSecurity, 24);
    t.StoreImm(rsp, kSecurity + 8, 0);
    t.StoreImm(rsp, kSecurity + 16, 1);
    for (auto [r, w, mine] :
         {std::tuple{sInRead, sInWrite, sInWrite}, std::tuple{sOutRead, sOutWrite, sOutRead}}) {
        t.Lea(rcx, rsp, e.local(r));
        t.Lea(rdx, rsp, e.local(w));
        t.Lea(r8, rsp, kSecurity);
        t.MovImm(r9, pipeBuffer);
        e.sys("CreatePipe");
        jumpOnResult(t, Cond::E, ".Lwps_failed");
        e.load(rcx, mine);
        t.MovImm(rdx, 1);
        t.Xor32(r8, r8);
        e.sys("SetHandleInformation");
    }
    // A write that finds the child's input full takes what fits, or nothing, and returns.
    t.StoreImm(rsp, e.local(sMode), pipeNoWait);
    e.load(rcx, sInWrite);
    t.Lea(rdx, rsp, e.local(sMode));
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    e.sys("SetNamedPipeHandleState");
    t.Comment("errors: an inheritable copy of this program's handle (none if it can't be copied)");
    t.MovImm(rcx, -1);
    t.LoadRIP(rdx, "stderr_handle");
    t.MovImm(r8, -1);
    t.Lea(r9, rsp, e.local(sErr));
    t.StoreImm(rsp, 32, 0);
    t.StoreImm(rsp, 40, 1);
    t.StoreImm(rsp, 48, 2);  // DUPLICATE_SAME_ACCESS
    e.sys("DuplicateHandle");
    jumpOnResult(t, Cond::NE, ".Lwps_err");
    t.StoreImm(rsp, e.local(sErr), 0);
    t.Label(".Lwps_err");
    t.Comment("the child inherits these handles and no other");
    e.load(rax, sInRead);
    t.Store(rsp, kHandles, rax);
    e.load(rax, sOutWrite);
    t.Store(rsp, kHandles + 8, rax);
    e.load(rax, sErr);
    t.Store(rsp, kHandles + 16, rax);
    t.MovImm(rcx, 16);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lwps_listed");
    t.MovImm(rcx, 24);
    t.Label(".Lwps_listed");
    e.store(sCount, rcx);
    t.MovImm(rcx, kAttrBytes);
    rt.call("alloc");
    e.store(sAttr, rax);
    t.StoreImm(rsp, e.local(sSize), kAttrBytes);
    t.Mov(rcx, rax);
    t.MovImm(rdx, 1);
    t.Xor32(r8, r8);
    t.Lea(r9, rsp, e.local(sSize));
    e.sys("InitializeProcThreadAttributeList");
    jumpOnResult(t, Cond::NE, ".Lwps_list");
    // Nothing to delete: the list was never made.
    e.load(rax, sAttr);
    rt.call("free");
    t.StoreImm(rsp, e.local(sAttr), 0);
    t.Jmp(".Lwps_failed");
    t.Label(".Lwps_list");
    e.load(rcx, sAttr);
    t.Xor32(rdx, rdx);
    t.MovImm(r8, handleList);
    t.Lea(r9, rsp, kHandles);
    e.load(rax, sCount);
    t.Store(rsp, 32, rax);
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 48, 0);
    e.sys("UpdateProcThreadAttribute");
    jumpOnResult(t, Cond::E, ".Lwps_failed");
    for (int32_t at = 0; at < 136; at += 8) t.StoreImm(rsp, kInfo + at, 0);
    t.StoreImm(rsp, kInfo, 112);
    t.StoreImm(rsp, kInfo + 60, startfStdHandles);
    for (auto [at, i] : {std::pair{80, sInRead}, std::pair{88, sOutWrite}, std::pair{96, sErr},
                         std::pair{104, sAttr}}) {
        e.load(rax, i);
        t.Store(rsp, kInfo + at, rax);
    }
    t.Comment("started suspended: it runs only once it is in the job");
    e.load(rcx, sApp);
    e.load(rdx, sCmd);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    t.StoreImm(rsp, 32, 1);
    t.StoreImm(rsp, 40, createFlags | createSuspended);
    e.load(rax, sEnvW);
    t.Store(rsp, 48, rax);
    t.StoreImm(rsp, 56, 0);
    t.Lea(rax, rsp, kInfo);
    t.Store(rsp, 64, rax);
    t.Lea(rax, rsp, kProcInfo);
    t.Store(rsp, 72, rax);
    e.sys("CreateProcessW");
    jumpOnResult(t, Cond::E, ".Lwps_failed");
    t.Comment("the job that ends the children with this program, made once");
    t.LoadRIP(rax, "mivo_proc_job");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lwps_job");
    t.Xor32(rcx, rcx);
    t.Xor32(rdx, rdx);
    e.sys("CreateJobObjectW");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lwps_resume");
    t.StoreRIP("mivo_proc_job", rax);
    for (int32_t at = 0; at < 144; at += 8) t.StoreImm(rsp, kJobInfo + at, 0);
    t.StoreImm(rsp, kJobInfo + 16, killOnJobClose);
    t.Mov(rcx, rax);
    t.MovImm(rdx, extendedLimits);
    t.Lea(r8, rsp, kJobInfo);
    t.MovImm(r9, 144);
    e.sys("SetInformationJobObject");
    t.Label(".Lwps_job");
    t.LoadRIP(rcx, "mivo_proc_job");
    t.Load(rdx, rsp, kProcInfo);
    e.sys("AssignProcessToJobObject");
    t.Label(".Lwps_resume");
    t.Load(rcx, rsp, kProcInfo + 8);
    e.sys("ResumeThread");
    t.Load(rcx, rsp, kProcInfo + 8);
    e.sys("CloseHandle");
    t.StoreImm(rsp, e.local(sCode), 0);
    t.Jmp(".Lwps_end");
    t.Label(".Lwps_failed");
    e.sys("GetLastError");
    zeroExtend(t, rax);
    t.Neg(rax);
    e.store(sCode, rax);
    t.Label(".Lwps_end");
    t.Comment("the child's ends are its own now; on a failure this program's go too");
    auto closeLocal = [&](int i) {
        const std::string skip = rt.uniq(".Lwps_closed");
        e.load(rcx, i);
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, skip);
        e.sys("CloseHandle");
        t.Label(skip);
    };
    for (int i : {sInRead, sOutWrite, sErr}) closeLocal(i);
    e.load(rcx, sAttr);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lwps_free");
    e.sys("DeleteProcThreadAttributeList");
    t.Label(".Lwps_free");
    for (int i : {sCmd, sApp, sBlock, sEnvW, sAttr}) {
        const std::string skip = rt.uniq(".Lwps_freed");
        e.load(rax, i);
        t.Test(rax, rax);
        t.Jcc(Cond::E, skip);
        rt.call("free");
        t.Label(skip);
    }
    e.load(rax, sCode);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lwps_ok");
    for (int i : {sInWrite, sOutRead}) closeLocal(i);
    e.load(rax, sCode);
    e.out();
    t.Label(".Lwps_ok");
    e.load(rax, sInWrite);
    t.ShlImm(rax, 32);
    e.load(rcx, sOutRead);
    t.Or(rax, rcx);
    t.MovImm(rcx, 1);
    t.ShlImm(rcx, 62);
    t.Or(rax, rcx);
    t.Load(rdx, rsp, kProcInfo);
    e.out();
}

void procWait(Program& p, runtime& rt) {
    prim e(p, rt, "os_proc_wait",
           "rax = the process handle, rcx = 1: don't wait -> rax = exit code, -1 if it still "
           "runs, -2 if there is no status to get",
           {}, 64, 2);
    Text& t = e.t;
    e.store(0, rax);
    t.MovImm(rdx, -1);  // INFINITE
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lwpw_forever");
    t.Xor32(rdx, rdx);
    t.Label(".Lwpw_forever");
    t.Mov(rcx, rax);
    e.sys("WaitForSingleObject");
    zeroExtend(t, rax);
    t.CmpImm(rax, 0x102);  // WAIT_TIMEOUT
    t.Jcc(Cond::NE, ".Lwpw_ended");
    t.MovImm(rax, -1);
    e.out();
    t.Label(".Lwpw_ended");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lwpw_none");
    t.StoreImm(rsp, e.local(1), 0);
    e.load(rcx, 0);
    t.Lea(rdx, rsp, e.local(1));
    e.sys("GetExitCodeProcess");
    jumpOnResult(t, Cond::E, ".Lwpw_none");
    e.load(rcx, 0);
    e.sys("CloseHandle");
    e.load(rax, 1);
    e.out();
    t.Label(".Lwpw_none");
    t.MovImm(rax, -2);
    e.out();
}

}  // namespace

void windows::proc(Program& p, runtime& rt, const std::string& name) {
    if (name == "os_proc_start") return procStart(p, rt);
    if (name == "os_proc_wait") return procWait(p, rt);
    if (name == "os_proc_kill") {
        prim e(p, rt, name, "rax = process handle: TerminateProcess(h, 1)", {}, 32, 0);
        e.t.Mov(rcx, rax);
        e.t.MovImm(rdx, 1);
        e.sys("TerminateProcess");
        return e.out();
    }
    if (name == "os_proc_shut") {
        // The word keeps the output's end alone, so no later close or send uses the input's.
        prim e(p, rt, name,
               "rax = the pipes, rcx = the process: close stdin's end, and take it out", {}, 32, 0);
        Text& t = e.t;
        t.Mov(rdx, rax);
        t.ShrImm(rdx, 32);
        t.AndImm(rdx, 0x3FFFFFFF);
        t.Jcc(Cond::E, ".Lwpsh_done");
        t.Mov32(rax, rax);
        t.MovImm(r8, 1);
        t.ShlImm(r8, 62);
        t.Or(rax, r8);
        t.Store(rcx, conn::kSocket, rax);
        t.Mov(rcx, rdx);
        e.sys("CloseHandle");
        t.Label(".Lwpsh_done");
        return e.out();
    }
    if (name.rfind("os_pipe_", 0) == 0) return windowsPipes(p, rt, name);
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
