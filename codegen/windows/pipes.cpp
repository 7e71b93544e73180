// The channel of a child process on Windows: two anonymous pipes, packed into the one word a
// connection keeps its socket in (1 << 62 | the input's write end << 32 | the output's read
// end). The socket primitives that a child's record reaches hop to these routines when they
// see bit 62. A receive asks the pipe how much it holds before it reads, and the input's end
// is non-blocking, so neither ever stops the program: with coroutines they answer kAgain and
// the connection routines wait a moment and look at the record again, without coroutines they
// poll until the connection's deadline.
#include <string>

#include "codegen/net.h"
#include "codegen/windows/prim.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr int32_t brokenPipe = 109, noData = 232;
constexpr int32_t kPollStep = 5;
// One write hands the pipe at most this much: a non-blocking pipe may take a piece no bigger
// than its free room, or nothing.
constexpr int32_t kPiece = 4096;
constexpr int32_t kChunk = 1 << 30;

enum : int { lEnd, lAt, lCount, lDeadline, lGot };

struct pipePrim : prim {
    pipePrim(Program& program, runtime& r, const std::string& n, std::string_view contract)
        : prim(program, r, n, contract, {}, 128, 8) {}

    // The count in rcx, at most limit, into local lCount.
    void clampCount(int32_t limit) {
        const std::string ok = label("counted");
        t.MovImm(rax, limit);
        t.Cmp(rcx, rax);
        t.Jcc(Cond::BE, ok);
        t.Mov(rcx, rax);
        t.Label(ok);
        store(lCount, rcx);
    }

    // Without coroutines: the deadline from the timeout in rdx (-1 stays: none).
    void deadline() {
        store(lDeadline, rdx);
        if (rt.co) return;
        t.Test(rdx, rdx);
        t.Jcc(Cond::S, label("limited"));
        sys("GetTickCount64");
        load(rcx, lDeadline);
        t.Add(rax, rcx);
        store(lDeadline, rax);
        t.Label(label("limited"));
    }

    // ReadFile or WriteFile of lCount bytes at lAt through lEnd: rax = the bytes moved, or a
    // jump to "failed".
    void transfer(const char* call) {
        t.StoreImm(rsp, local(lGot), 0);
        load(rcx, lEnd);
        load(rdx, lAt);
        load(r8, lCount);
        t.Lea(r9, rsp, local(lGot));
        t.StoreImm(rsp, 32, 0);
        sys(call);
        jumpOnResult(t, Cond::E, label("failed"));
        t.Load32(rax, rsp, local(lGot));
    }

    // Nothing moved: kAgain with coroutines; without, a pause and again, or kTimedOut once
    // the deadline passed.
    void nothing(const std::string& again) {
        if (rt.co) {
            t.MovImm(rax, conn::kAgain);
            out();
            return;
        }
        load(rax, lDeadline);
        t.Test(rax, rax);
        t.Jcc(Cond::S, label("step"));
        sys("GetTickCount64");
        load(rcx, lDeadline);
        t.Cmp(rax, rcx);
        t.Jcc(Cond::B, label("step"));
        t.MovImm(rax, conn::kTimedOut);
        out();
        t.Label(label("step"));
        t.MovImm(rcx, kPollStep);
        sys("Sleep");
        t.Jmp(again);
    }

    // rax = minus GetLastError's code; a pipe whose other end closed is 0 when zeroAtEnd.
    void failure(bool zeroAtEnd) {
        t.Label(label("failed"));
        sys("GetLastError");
        zeroExtend(t, rax);
        if (zeroAtEnd) {
            t.CmpImm(rax, brokenPipe);
            t.Jcc(Cond::NE, label("error"));
            t.Xor32(rax, rax);
            out();
            t.Label(label("error"));
        }
        t.Neg(rax);
        out();
    }
};

void pipeRecv(Program& p, runtime& rt) {
    pipePrim e(p, rt, "os_pipe_recv",
               "rax = the pipes, rsi = room, rcx = its size, rdx = timeout (ms or -1) -> rax = "
               "bytes read (0: the end), or < 0 (-11: nothing there yet, with coroutines)");
    Text& t = e.t;
    e.store(lAt, rsi);
    t.Mov32(rax, rax);
    e.store(lEnd, rax);
    e.clampCount(kChunk);
    e.deadline();
    if (!rt.co) {
        // No time limit and nothing else to run: the read itself may wait.
        e.load(rax, lDeadline);
        t.Test(rax, rax);
        t.Jcc(Cond::S, e.label("read"));
    }
    t.Comment("how much the pipe holds: a read of no more than that returns at once");
    t.Label(e.label("look"));
    t.StoreImm(rsp, e.local(lGot), 0);
    e.load(rcx, lEnd);
    t.Xor32(rdx, rdx);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    t.Lea(rax, rsp, e.local(lGot));
    t.Store(rsp, 32, rax);
    t.StoreImm(rsp, 40, 0);
    e.sys("PeekNamedPipe");
    jumpOnResult(t, Cond::E, e.label("failed"));
    t.Load32(rax, rsp, e.local(lGot));
    t.Test(rax, rax);
    t.Jcc(Cond::E, e.label("none"));
    e.load(rcx, lCount);
    t.Cmp(rcx, rax);
    t.Jcc(Cond::BE, e.label("read"));
    e.store(lCount, rax);
    t.Label(e.label("read"));
    e.transfer("ReadFile");
    e.out();
    t.Label(e.label("none"));
    e.nothing(e.label("look"));
    e.failure(true);
}

void pipeSend(Program& p, runtime& rt) {
    pipePrim e(p, rt, "os_pipe_send",
               "rax = the pipes, rsi = bytes, rcx = how many, rdx = timeout (ms or -1) -> rax = "
               "bytes written, or < 0 (-11: no room yet, with coroutines)");
    Text& t = e.t;
    e.store(lAt, rsi);
    t.ShrImm(rax, 32);
    t.AndImm(rax, 0x3FFFFFFF);
    t.Jcc(Cond::NE, e.label("open"));
    t.MovImm(rax, -noData);
    e.out();
    t.Label(e.label("open"));
    e.store(lEnd, rax);
    e.clampCount(kPiece);
    e.deadline();
    t.Label(e.label("again"));
    e.transfer("WriteFile");
    t.Test(rax, rax);
    t.Jcc(Cond::E, e.label("full"));
    e.out();
    t.Label(e.label("full"));
    e.nothing(e.label("again"));
    e.failure(false);
}

void pipeClose(Program& p, runtime& rt) {
    pipePrim e(p, rt, "os_pipe_close", "rax = the pipes: close both ends");
    Text& t = e.t;
    e.store(lEnd, rax);
    t.Mov32(rcx, rax);
    e.sys("CloseHandle");
    e.load(rcx, lEnd);
    t.ShrImm(rcx, 32);
    t.AndImm(rcx, 0x3FFFFFFF);
    t.Jcc(Cond::E, e.label("done"));
    e.sys("CloseHandle");
    t.Label(e.label("done"));
    e.out();
}

}  // namespace

void windowsPipes(Program& p, runtime& rt, const std::string& name) {
    if (name == "os_pipe_recv") return pipeRecv(p, rt);
    if (name == "os_pipe_send") return pipeSend(p, rt);
    if (name == "os_pipe_close") return pipeClose(p, rt);
    Faultf("codegen: unknown runtime routine %s", name);
}

void pipeHop(Program& p, runtime& rt, std::string_view routine) {
    Text& t = p.Text;
    const std::string socket = rt.uniq(".Lpipehop");
    t.Mov(r11, rax);
    t.ShrImm(r11, 62);
    t.Jcc(Cond::E, socket);
    t.Jmp("mivo_" + std::string(routine));
    t.Label(socket);
    rt.need(routine);
}

}  // namespace mivo::codegen
