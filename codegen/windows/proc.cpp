// Commands and child processes of built Windows programs: a child started by CreateProcessW
// with its program's full path as the application name and its environment block. A command's
// child gets pipes for its output and errors and the NUL device as its input; a process gets
// pipes for its input and output and a copy of the error handle. Either inherits exactly those
// three handles (an attribute list with the handle list), so no socket, file or pipe of this
// program stays open in it.
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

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

// What starting a child takes alike for a command and a process; `stem` begins the labels of
// the routine, whose failure exit is <stem>_failed.

// The UTF-16 form of the environment block from local block to rdi, into local envW. An empty
// block is its one NUL, which the 0 after it makes the two an empty one needs.
void wideBlock(prim& e, int block, int envW, const std::string& stem) {
    Text& t = e.t;
    e.load(rsi, block);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    t.Jcc(Cond::NE, stem + "_block");
    t.MovImm(rdx, 1);
    t.Label(stem + "_block");
    e.rt.call("exec_wide");
    e.store(envW, rax);
}

// SECURITY_ATTRIBUTES that let a handle be inherited.
void inheritableSecurity(Text& t) {
    t.StoreImm(rsp, kSecurity, 24);
    t.StoreImm(rsp, kSecurity + 8, 0);
    t.StoreImm(rsp, kSecurity + 16, 1);
}

// An anonymous pipe into locals r and w (`buffer` bytes, 0 for the system's choice); the end in
// local `mine` stays in this program.
void inheritablePipe(prim& e, int r, int w, int mine, int32_t buffer, const std::string& stem) {
    Text& t = e.t;
    t.Lea(rcx, rsp, e.local(r));
    t.Lea(rdx, rsp, e.local(w));
    t.Lea(r8, rsp, kSecurity);
    if (buffer == 0) {
        t.Xor32(r9, r9);
    } else {
        t.MovImm(r9, buffer);
    }
    e.sys("CreatePipe");
    jumpOnResult(t, Cond::E, stem + "_failed");
    e.load(rcx, mine);
    t.MovImm(rdx, 1);
    t.Xor32(r8, r8);
    e.sys("SetHandleInformation");
}

// The child's three handles, in the order of `handles`, into the handle list; rax = the last.
void listHandles(prim& e, std::initializer_list<int> handles) {
    int32_t at = kHandles;
    for (int i : handles) {
        e.load(rax, i);
        e.t.Store(rsp, at, rax);
        at += 8;
    }
}

// A new attribute list of one attribute in local attr (its size through local size); eax = the
// answer of InitializeProcThreadAttributeList.
void newAttributeList(prim& e, int attr, int size) {
    Text& t = e.t;
    t.MovImm(rcx, kAttrBytes);
    e.rt.call("alloc");
    e.store(attr, rax);
    t.StoreImm(rsp, e.local(size), kAttrBytes);
    t.Mov(rcx, rax);
    t.MovImm(rdx, 1);
    t.Xor32(r8, r8);
    t.Lea(r9, rsp, e.local(size));
    e.sys("InitializeProcThreadAttributeList");
}

// The handle list as the attribute list's one attribute: its three handles, or as many bytes
// of it as local `bytes` holds.
void setHandleList(prim& e, int attr, int bytes, const std::string& stem) {
    Text& t = e.t;
    e.load(rcx, attr);
    t.Xor32(rdx, rdx);
    t.MovImm(r8, handleList);
    t.Lea(r9, rsp, kHandles);
    if (bytes < 0) {
        t.StoreImm(rsp, 32, 24);
    } else {
        e.load(rax, bytes);
        t.Store(rsp, 32, rax);
    }
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 48, 0);
    e.sys("UpdateProcThreadAttribute");
    jumpOnResult(t, Cond::E, stem + "_failed");
}

// The STARTUPINFOEXW of a child with the input, output and error handles and the attribute list
// in these locals.
void startupInfo(prim& e, int in, int out, int err, int attr) {
    Text& t = e.t;
    for (int32_t at = 0; at < 136; at += 8) t.StoreImm(rsp, kInfo + at, 0);
    t.StoreImm(rsp, kInfo, 112);
    t.StoreImm(rsp, kInfo + 60, startfStdHandles);
    for (auto [at, i] :
         {std::pair{80, in}, std::pair{88, out}, std::pair{96, err}, std::pair{104, attr}}) {
        e.load(rax, i);
        t.Store(rsp, kInfo + at, rax);
    }
}

// CreateProcessW of the application and command line in locals app and cmd, inheriting
// handles, with the UTF-16 environment block in local envW.
void createProcess(prim& e, int app, int cmd, int envW, int32_t flags, const std::string& stem) {
    Text& t = e.t;
    e.load(rcx, app);
    e.load(rdx, cmd);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    t.StoreImm(rsp, 32, 1);
    t.StoreImm(rsp, 40, flags);
    e.load(rax, envW);
    t.Store(rsp, 48, rax);
    t.StoreImm(rsp, 56, 0);
    t.Lea(rax, rsp, kInfo);
    t.Store(rsp, 64, rax);
    t.Lea(rax, rsp, kProcInfo);
    t.Store(rsp, 72, rax);
    e.sys("CreateProcessW");
    jumpOnResult(t, Cond::E, stem + "_failed");
}

// <stem>_failed: local code = -the last error.
void failedStart(prim& e, int code, const std::string& stem) {
    e.t.Label(stem + "_failed");
    e.sys("GetLastError");
    zeroExtend(e.t, rax);
    e.t.Neg(rax);
    e.store(code, rax);
}

// Deletes the attribute list in local attr, if made, and frees the blocks in `blocks` (attr's
// among them) that are not 0.
void freeStartBlocks(prim& e, int attr, std::initializer_list<int> blocks,
                     const std::string& stem) {
    Text& t = e.t;
    e.load(rcx, attr);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, stem + "_free");
    e.sys("DeleteProcThreadAttributeList");
    t.Label(stem + "_free");
    for (int i : blocks) {
        const std::string skip = e.rt.uniq(stem + "_freed");
        e.load(rax, i);
        t.Test(rax, rax);
        t.Jcc(Cond::E, skip);
        e.rt.call("free");
        t.Label(skip);
    }
}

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
    strListItem(t, rax, rcx, rdx, rdx, ".Lwexec_copied");
    t.Load(rsi, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.RepMovsb();
    t.Inc(rdi);
    e.load(rcx, lI);
    t.Inc(rcx);
    e.store(lI, rcx);
    t.Jmp(".Lwexec_copy");
    t.Label(".Lwexec_copied");
    wideBlock(e, lBlock, lEnvW, ".Lwexec");
    t.Comment("pipes for the output and the errors, and NUL for the input");
    inheritableSecurity(t);
    for (auto [r, w] : {std::pair{lOutR, lOutW}, std::pair{lErrR, lErrW}})
        inheritablePipe(e, r, w, r, 0, ".Lwexec");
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
    newAttributeList(e, lAttr, lSize);
    jumpOnResult(t, Cond::E, ".Lwexec_failed");
    listHandles(e, {lNul, lOutW, lErrW});
    setHandleList(e, lAttr, -1, ".Lwexec");
    startupInfo(e, lNul, lOutW, lErrW, lAttr);
    createProcess(e, lApp, lCmd, lEnvW, createFlags, ".Lwexec");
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
    failedStart(e, lCode, ".Lwexec");
    t.Label(".Lwexec_result");
    for (int i : {lOutR, lOutW, lErrR, lErrW, lNul}) e.closeLocal(i);
    freeStartBlocks(e, lAttr, {lCmd, lApp, lBlock, lEnvW, lAttr}, ".Lwexec");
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

// The address in local i moves on to the next word; changes rax.
void nextWord(prim& e, int i) {
    e.load(rax, i);
    e.t.AddImm(rax, 8);
    e.store(i, rax);
}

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
    // Each text of the list, in r.
    auto eachText = [&](Reg r, const std::string& loop, const std::string& end,
                        const std::function<void()>& body) {
        e.load(rax, sEnv);
        e.store(sI, rax);
        t.Label(loop);
        e.load(rax, sI);
        t.Load(r, rax, 0);
        t.Test(r, r);
        t.Jcc(Cond::E, end);
        body();
        nextWord(e, sI);
        t.Jmp(loop);
        t.Label(end);
    };
    eachText(rcx, ".Lwps_size", ".Lwps_sized", [&] {
        cLength(t, ".Lwps_envlen");
        e.load(rcx, sLen);
        t.Add(rcx, rax);
        t.Inc(rcx);
        e.store(sLen, rcx);
    });
    e.load(rcx, sLen);
    rt.call("alloc");
    e.store(sBlock, rax);
    t.Mov(rdi, rax);
    eachText(rsi, ".Lwps_copy", ".Lwps_copied", [&] {
        t.Label(".Lwps_byte");
        t.LoadByte(rax, rsi, 0);
        t.Inc(rsi);
        t.StoreByte(rdi, 0, rax);
        t.Inc(rdi);
        t.Test(rax, rax);
        t.Jcc(Cond::NE, ".Lwps_byte");
    });
    wideBlock(e, sBlock, sEnvW, ".Lwps");
    t.Comment("the pipes: the child's ends inheritable, this program's not");
    inheritableSecurity(t);
    for (auto [r, w, mine] :
         {std::tuple{sInRead, sInWrite, sInWrite}, std::tuple{sOutRead, sOutWrite, sOutRead}})
        inheritablePipe(e, r, w, mine, pipeBuffer, ".Lwps");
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
    listHandles(e, {sInRead, sOutWrite, sErr});
    t.MovImm(rcx, 16);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lwps_listed");
    t.MovImm(rcx, 24);
    t.Label(".Lwps_listed");
    e.store(sCount, rcx);
    newAttributeList(e, sAttr, sSize);
    jumpOnResult(t, Cond::NE, ".Lwps_list");
    // Nothing to delete: the list was never made.
    e.load(rax, sAttr);
    rt.call("free");
    t.StoreImm(rsp, e.local(sAttr), 0);
    t.Jmp(".Lwps_failed");
    t.Label(".Lwps_list");
    setHandleList(e, sAttr, sCount, ".Lwps");
    startupInfo(e, sInRead, sOutWrite, sErr, sAttr);
    t.Comment("started suspended: it runs only once it is in the job");
    createProcess(e, sApp, sCmd, sEnvW, createFlags | createSuspended, ".Lwps");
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
    failedStart(e, sCode, ".Lwps");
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
    freeStartBlocks(e, sAttr, {sCmd, sApp, sBlock, sEnvW, sAttr}, ".Lwps");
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
