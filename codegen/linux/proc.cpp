// The Linux process primitives and the command runner: fork and execve, a socket pair as a
// child's standard input and output, pipes for a command's outputs, and wait4. Every
// descriptor made here is close-on-exec, so a child inherits only its own three; a child asks
// for SIGKILL when this program ends, and gives up at once when it has ended already.
// Children start with vfork: the program waits, its memory shared, until the child has called
// execve or ended. Between the two the child only makes system calls, reads the frame and
// writes nothing but the error word, which its parent reads again from the status pipe.
#include <string>

#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"
#include "codegen/net.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr int32_t oCloexec = 0x80000, oNonblock = 0x800, fSetfl = 4;
constexpr int32_t sigKill = 9, sigPipe = 13, sigChld = 17;

void sys(Text& t, int32_t n) {
    t.MovImm(rax, n);
    t.Syscall();
}

// close of the descriptor in the 32 bits at rbp + at.
void close32(Text& t, int32_t at) {
    t.Load32(rdi, rbp, at);
    sys(t, sysClose);
}

// SIGCHLD back to its default action: a program started with it ignored would otherwise find
// its children reaped by the system and no status to wait for. The 32 bytes at rbp + at are
// the action record.
void childSignal(Text& t, int32_t at) {
    for (int32_t k = 0; k < 32; k += 8) t.StoreImm(rbp, at + k, 0);
    t.MovImm(rdi, sigChld);
    t.Lea(rsi, rbp, at);
    t.Xor32(rdx, rdx);
    t.MovImm(r10, 8);
    sys(t, sysSigaction);
}

// In a child: SIGPIPE back to its default action, which the program itself ignores. The 32
// bytes at rbp + at are the all-zero action record that childSignal left.
void pipeSignal(Text& t, int32_t at) {
    t.MovImm(rdi, sigPipe);
    t.Lea(rsi, rbp, at);
    t.Xor32(rdx, rdx);
    t.MovImm(r10, 8);
    sys(t, sysSigaction);
}

// In a child: SIGKILL when the program that started it ends; when it has ended already (the
// parent's id is no longer the one kept at rbp + parent), the child ends at once.
void deathSignal(Text& t, int32_t parent, const std::string& gone) {
    t.MovImm(rdi, 1);  // PR_SET_PDEATHSIG
    t.MovImm(rsi, sigKill);
    sys(t, sysPrctl);
    sys(t, sysGetppid);
    t.Load(rcx, rbp, parent);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::NE, gone);
}

// The descriptor in the slot into r: a 32-bit word of a pipe2 or socketpair record, or a whole
// word.
void loadFd(Text& t, Reg r, int32_t at, bool word32) {
    if (word32) {
        t.Load32(r, rbp, at);
    } else {
        t.Load(r, rbp, at);
    }
}

// In the child: execve of the program argv[0] with the cstrs argv and env (slots); when it
// fails, its errno (kept in slot err) goes into the status pipe's write end (slot statusW), and
// at label gone the child ends with 127.
void execOrReport(Text& t, int32_t argv, int32_t env, int32_t err, int32_t statusW, bool word32,
                  const std::string& gone) {
    t.Load(rsi, rbp, argv);
    t.Load(rdi, rsi, 0);
    t.Load(rdx, rbp, env);
    sys(t, sysExecve);
    t.Neg(rax);
    t.Store(rbp, err, rax);
    loadFd(t, rdi, statusW, word32);
    t.Lea(rsi, rbp, err);
    t.MovImm(rdx, 4);
    sys(t, sysWrite);
    t.Label(gone);
    t.MovImm(rdi, 127);
    sys(t, sysExit);
}

// In the parent: what the status pipe's read end (slot statusR) holds once the child ran its
// program (nothing) or failed to (its errno, into slot err); slot held = the bytes read.
void readStartStatus(Text& t, int32_t statusR, bool word32, int32_t err, int32_t held,
                     const std::string& loop) {
    t.StoreImm(rbp, err, 0);
    t.Label(loop);
    loadFd(t, rdi, statusR, word32);
    t.Lea(rsi, rbp, err);
    t.MovImm(rdx, 4);
    sys(t, sysRead);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, loop);
    t.Store(rbp, held, rax);
}

// rax = the exit code of the 32-bit wait status at rbp + at: the code, or 128 and the signal.
void exitCode(Text& t, int32_t at, const std::string& prefix) {
    t.Load32(rcx, rbp, at);
    t.Mov(rax, rcx);
    t.AndImm(rax, 127);
    t.Jcc(Cond::E, prefix + "_exited");
    t.AddImm(rax, 128);
    t.Jmp(prefix + "_coded");
    t.Label(prefix + "_exited");
    t.Mov(rax, rcx);
    t.ShrImm(rax, 8);
    t.AndImm(rax, 255);
    t.Label(prefix + "_coded");
}

void procStart(Program& p) {
    Text& t = p.Text;
    routineHead(t, "os_proc_start",
                "rax = argv, rcx = env (cstrs) -> rax = socket, rdx = pid; or rax = -errno");
    constexpr int32_t argv = -8, env = -16, pair = -24, status = -32, pid = -40, err = -48,
                      held = -56, parent = -64, action = -96;
    enter(p, 96);
    t.Store(rbp, argv, rax);
    t.Store(rbp, env, rcx);
    childSignal(t, action);
    t.MovImm(rdi, 1);  // AF_UNIX
    t.MovImm(rsi, 1 | oCloexec);
    t.Xor32(rdx, rdx);
    t.Lea(r10, rbp, pair);
    sys(t, sysSocketpair);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Losprs_out");
    t.Label(".Losprs_paired");
    t.Lea(rdi, rbp, status);
    t.MovImm(rsi, oCloexec);
    sys(t, sysPipe2);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Losprs_fail_pair");
    sys(t, sysGetpid);
    t.Store(rbp, parent, rax);
    sys(t, sysVfork);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Losprs_fail_all");
    t.Jcc(Cond::G, ".Losprs_parent");
    t.Comment(
        "the child: its stdin and stdout the pair's other end, killed when this program ends, "
        "then the program");
    for (int32_t fd : {0, 1}) {
        t.Load32(rdi, rbp, pair + 4);
        t.MovImm(rsi, fd);
        sys(t, sysDup2);
    }
    pipeSignal(t, action);
    deathSignal(t, parent, ".Losprs_gone");
    execOrReport(t, argv, env, err, status + 4, true, ".Losprs_gone");

    t.Label(".Losprs_parent");
    t.Store(rbp, pid, rax);
    close32(t, pair + 4);
    close32(t, status + 4);
    readStartStatus(t, status, true, err, held, ".Losprs_status");
    close32(t, status);
    t.Load(rax, rbp, held);
    t.CmpImm(rax, 4);
    t.Jcc(Cond::NE, ".Losprs_started");
    t.Comment("execve failed: the child has ended; reap it");
    t.Load(rdi, rbp, pid);
    t.Xor32(rsi, rsi);
    t.Xor32(rdx, rdx);
    t.Xor32(r10, r10);
    sys(t, sysWait4);
    close32(t, pair);
    t.Load32(rax, rbp, err);
    t.Neg(rax);
    leave(p);
    t.Label(".Losprs_started");
    t.Load32(rdi, rbp, pair);
    t.MovImm(rsi, fSetfl);
    t.MovImm(rdx, 2 | oNonblock);
    sys(t, sysFcntl);
    t.Load32(rax, rbp, pair);
    t.Load(rdx, rbp, pid);
    leave(p);

    t.Label(".Losprs_fail_all");
    t.Store(rbp, held, rax);
    close32(t, status);
    close32(t, status + 4);
    t.Jmp(".Losprs_close_pair");
    t.Label(".Losprs_fail_pair");
    t.Store(rbp, held, rax);
    t.Label(".Losprs_close_pair");
    close32(t, pair);
    close32(t, pair + 4);
    t.Load(rax, rbp, held);
    t.Label(".Losprs_out");
    leave(p);
}

void procWait(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "os_proc_wait",
                "rax = pid, rcx = 1: WNOHANG -> rax = exit code (128 + a signal), -1 if it still "
                "runs, -2 if there is no status to get, -3 when it has ended since (a coroutine's "
                "wait: another may have reaped it meanwhile)");
    constexpr int32_t pid = -8, options = -16, status = -24, pidfd = -32;
    enter(p, 32);
    t.Store(rbp, pid, rax);
    t.Store(rbp, options, rcx);
    t.Label(".Losprw_again");
    t.StoreImm(rbp, status, 0);
    t.Load(rdi, rbp, pid);
    t.Lea(rsi, rbp, status);
    t.Load(rdx, rbp, options);
    t.Xor32(r10, r10);
    sys(t, sysWait4);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".Losprw_again");
    t.Test(rax, rax);
    t.Jcc(Cond::G, ".Losprw_status");
    t.Jcc(Cond::S, ".Losprw_reaped");
    if (rt.co) {
        // Still running: the other coroutines run until the child's end makes its process
        // descriptor readable, so the end is seen at once, not at the caller's next pause.
        // The caller looks again: another coroutine waiting for the same child may reap it
        // first.
        t.Load(rdi, rbp, pid);
        t.Xor32(rsi, rsi);
        sys(t, sysPidfdOpen);
        t.Test(rax, rax);
        t.Jcc(Cond::S, ".Losprw_running");
        t.Store(rbp, pidfd, rax);
        t.Mov(rdi, rax);
        t.MovImm(rsi, 1);
        t.MovImm(rdx, -1);
        rt.call("co_wait");
        close32(t, pidfd);
        t.MovImm(rax, -3);
        leave(p);
        t.Label(".Losprw_running");
    }
    t.MovImm(rax, -1);
    leave(p);
    t.Label(".Losprw_reaped");
    t.MovImm(rax, -2);
    leave(p);
    t.Label(".Losprw_status");
    exitCode(t, status, ".Losprw");
    leave(p);
}

// The command runner's frame.
constexpr int32_t xArgv = -8, xEnv = -16, xCargv = -24, xCenv = -32;
constexpr int32_t xOutR = -40, xOutW = -48, xErrR = -56, xErrW = -64, xStR = -72, xStW = -80;
constexpr int32_t xPid = -88, xCode = -96;
// A buffer: its data, its length 8 below, its capacity 16 below.
constexpr int32_t xOut = -104, xErr = -128;
constexpr int32_t xHeld = -152, xStatus = -160, xPolls = -176, xErrNo = -184, xPipe = -192,
                  xGrow = -200, xAction = -232;
constexpr int32_t kExecFrame = 240;

// A descriptor word that is open is closed and marked -1.
void closeStep(runtime& rt, int32_t at) {
    Text& t = rt.p->Text;
    const std::string closed = rt.uniq(".Lexec_closed");
    t.Load(rdi, rbp, at);
    t.Test(rdi, rdi);
    t.Jcc(Cond::S, closed);
    sys(t, sysClose);
    t.StoreImm(rbp, at, -1);
    t.Label(closed);
}

// Reads the pipe at rbp + fd into the buffer at rbp + buf until it has nothing more for now;
// at its end (or a failure other than EINTR and EAGAIN) the pipe is closed. The buffer
// doubles when full, so its size is bounded by memory alone.
void drainStep(runtime& rt, int32_t fd, int32_t buf) {
    Text& t = rt.p->Text;
    const std::string n = rt.uniq(".Lexec_drain");
    t.Load(rax, rbp, fd);
    t.Test(rax, rax);
    t.Jcc(Cond::S, n + "_done");
    t.Label(n + "_more");
    t.Load(rcx, rbp, buf - 8);
    t.Load(rdx, rbp, buf - 16);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::B, n + "_room");
    t.Comment("full: twice the room");
    t.Add(rdx, rdx);
    t.Store(rbp, buf - 16, rdx);
    t.Mov(rcx, rdx);
    rt.call("alloc");
    t.Store(rbp, xGrow, rax);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, buf);
    t.Load(rcx, rbp, buf - 8);
    t.RepMovsb();
    t.Load(rax, rbp, buf);
    rt.call("free");
    t.Load(rax, rbp, xGrow);
    t.Store(rbp, buf, rax);
    t.Label(n + "_room");
    t.Load(rdi, rbp, fd);
    t.Load(rsi, rbp, buf);
    t.Load(rcx, rbp, buf - 8);
    t.Add(rsi, rcx);
    t.Load(rdx, rbp, buf - 16);
    t.Sub(rdx, rcx);
    sys(t, sysRead);
    t.Test(rax, rax);
    t.Jcc(Cond::LE, n + "_none");
    t.Load(rcx, rbp, buf - 8);
    t.Add(rcx, rax);
    t.Store(rbp, buf - 8, rcx);
    t.Jmp(n + "_more");
    t.Label(n + "_none");
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, n + "_more");
    t.CmpImm(rax, errAGAIN);
    t.Jcc(Cond::E, n + "_done");
    closeStep(rt, fd);
    t.Label(n + "_done");
}

void execRunner(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "exec", "rax = argv, rcx = env -> rax = a new [str]: stdout, stderr, exit code");
    rt.ascii("mivo_dev_null", std::string_view("/dev/null\0", 10));
    enter(p, kExecFrame);
    t.Store(rbp, xArgv, rax);
    t.Store(rbp, xEnv, rcx);
    for (int32_t at = xOutR; at >= xStW; at -= 8) t.StoreImm(rbp, at, -1);
    for (int32_t buf : {xOut, xErr}) {
        t.MovImm(rcx, 4096);
        rt.call("alloc");
        t.Store(rbp, buf, rax);
        t.StoreImm(rbp, buf - 8, 0);
        t.StoreImm(rbp, buf - 16, 4096);
    }
    startArrays(rt, xArgv, xEnv, xCargv, xCenv);
    childSignal(t, xAction);
    for (auto [r, w] : {std::pair{xOutR, xOutW}, {xErrR, xErrW}, {xStR, xStW}}) {
        t.Lea(rdi, rbp, xPipe);
        t.MovImm(rsi, oCloexec);
        sys(t, sysPipe2);
        t.Test(rax, rax);
        t.Jcc(Cond::S, ".Lexec_fail");
        t.Load32(rax, rbp, xPipe);
        t.Store(rbp, r, rax);
        t.Load32(rax, rbp, xPipe + 4);
        t.Store(rbp, w, rax);
    }
    sys(t, sysGetpid);
    t.Store(rbp, xHeld, rax);
    sys(t, sysVfork);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lexec_fail");
    t.Jcc(Cond::G, ".Lexec_parent");
    t.Comment(
        "the child: stdin from /dev/null, stdout and stderr into the pipes, then the program");
    // Close-on-exec: only its copy on 0 reaches the program.
    t.LeaRIP(rdi, "mivo_dev_null");
    t.MovImm(rsi, oCloexec);
    t.Xor32(rdx, rdx);
    sys(t, sysOpen);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lexec_child_out");
    t.Mov(rdi, rax);
    t.Xor32(rsi, rsi);
    sys(t, sysDup2);
    t.Label(".Lexec_child_out");
    t.Load(rdi, rbp, xOutW);
    t.MovImm(rsi, 1);
    sys(t, sysDup2);
    t.Load(rdi, rbp, xErrW);
    t.MovImm(rsi, 2);
    sys(t, sysDup2);
    pipeSignal(t, xAction);
    deathSignal(t, xHeld, ".Lexec_child_end");
    execOrReport(t, xCargv, xCenv, xErrNo, xStW, false, ".Lexec_child_end");

    t.Label(".Lexec_parent");
    t.Store(rbp, xPid, rax);
    for (int32_t w : {xOutW, xErrW, xStW}) closeStep(rt, w);
    readStartStatus(t, xStR, false, xErrNo, xHeld, ".Lexec_status");
    closeStep(rt, xStR);
    t.Load(rax, rbp, xHeld);
    t.CmpImm(rax, 4);
    t.Jcc(Cond::NE, ".Lexec_started");
    t.Comment("execve failed: the child ends at once");
    t.Load32(rax, rbp, xErrNo);
    t.Neg(rax);
    t.Store(rbp, xCode, rax);
    t.Load(rdi, rbp, xPid);
    t.Lea(rsi, rbp, xStatus);
    t.Xor32(rdx, rdx);
    t.Xor32(r10, r10);
    sys(t, sysWait4);
    t.Jmp(".Lexec_result");

    t.Label(".Lexec_started");
    for (int32_t r : {xOutR, xErrR}) {
        t.Load(rdi, rbp, r);
        t.MovImm(rsi, fSetfl);
        t.MovImm(rdx, oNonblock);
        sys(t, sysFcntl);
    }
    t.Label(".Lexec_loop");
    drainStep(rt, xOutR, xOut);
    drainStep(rt, xErrR, xErr);
    t.Load(rax, rbp, xOutR);
    t.Load(rcx, rbp, xErrR);
    t.And(rax, rcx);
    t.Jcc(Cond::S, ".Lexec_ended");
    if (rt.co) {
        // One descriptor is waited on: while both pipes are open, standard output with a
        // limit, so that standard error is drained at least every 20 ms.
        t.Label(".Lexec_wait");
        t.MovImm(rsi, 1);
        t.MovImm(rdx, -1);
        t.Load(rdi, rbp, xOutR);
        t.Test(rdi, rdi);
        t.Jcc(Cond::NS, ".Lexec_wait_out");
        t.Load(rdi, rbp, xErrR);
        t.Jmp(".Lexec_wait_call");
        t.Label(".Lexec_wait_out");
        t.Load(rcx, rbp, xErrR);
        t.Test(rcx, rcx);
        t.Jcc(Cond::S, ".Lexec_wait_call");
        t.MovImm(rdx, 20);
        t.Label(".Lexec_wait_call");
        rt.call("co_wait");
    } else {
        t.Load(rax, rbp, xOutR);
        t.Store32(rbp, xPolls, rax);
        t.MovImm(rax, 1);
        t.Store32(rbp, xPolls + 4, rax);
        t.Load(rax, rbp, xErrR);
        t.Store32(rbp, xPolls + 8, rax);
        t.MovImm(rax, 1);
        t.Store32(rbp, xPolls + 12, rax);
        t.Lea(rdi, rbp, xPolls);
        t.MovImm(rsi, 2);
        t.MovImm(rdx, -1);
        sys(t, sysPoll);
    }
    t.Jmp(".Lexec_loop");

    t.Label(".Lexec_ended");
    t.Load(rdi, rbp, xPid);
    t.Lea(rsi, rbp, xStatus);
    t.Xor32(rdx, rdx);
    t.Xor32(r10, r10);
    sys(t, sysWait4);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".Lexec_ended");
    // A wait the system refused has no status: its error, never a success.
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lexec_fail");
    exitCode(t, xStatus, ".Lexec");
    t.Store(rbp, xCode, rax);
    t.Jmp(".Lexec_result");
    t.Label(".Lexec_fail");
    t.Store(rbp, xCode, rax);
    t.Label(".Lexec_result");
    for (int32_t at = xOutR; at >= xStW; at -= 8) closeStep(rt, at);
    t.Load(rax, rbp, xCargv);
    rt.call("cstrs_free");
    t.Load(rax, rbp, xCenv);
    rt.call("cstrs_free");
    t.Load(rsi, rbp, xOut);
    t.Load(rdx, rbp, xOut - 8);
    t.Load(rdi, rbp, xErr);
    t.Load(rcx, rbp, xErr - 8);
    t.Load(r8, rbp, xCode);
    rt.call("exec_result");
    t.Store(rbp, xArgv, rax);
    t.Load(rax, rbp, xOut);
    rt.call("free");
    t.Load(rax, rbp, xErr);
    rt.call("free");
    t.Load(rax, rbp, xArgv);
    leave(p);
}

}  // namespace

void linuxSyscallTarget::proc(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_proc_start") {
        procStart(p);
    } else if (name == "os_proc_wait") {
        procWait(p, rt);
    } else if (name == "os_proc_kill") {
        routineHead(t, name, "rax = pid: SIGKILL");
        t.Mov(rdi, rax);
        t.MovImm(rsi, sigKill);
        sys(t, sysKill);
        t.Ret();
    } else if (name == "os_proc_shut") {
        routineHead(t, name, "rax = socket: shutdown(SHUT_WR)");
        t.Mov(rdi, rax);
        t.MovImm(rsi, 1);
        sys(t, sysShutdown);
        t.Ret();
    } else {
        // The pipe primitives belong to Windows.
        Faultf("codegen: unknown runtime routine %s", name);
    }
}

void linuxSyscallTarget::exec(Program& p, runtime& rt) {
    execRunner(p, rt);
}

}  // namespace mivo::codegen
