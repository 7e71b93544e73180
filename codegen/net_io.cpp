// Reading and writing connections (and the channels of child processes). Received bytes wait
// in the record's buffer, which grows while a read gathers what it was asked for, so a read
// that fails (a time-out, the stream's end too early) leaves every byte it saw unread for the
// next one. In a program with coroutines the primitives never wait themselves: these routines
// wait through mivo_co_wait and read the record's socket again afterwards, so a connection
// closed meanwhile is seen as closed and its descriptor number, perhaps another client's by
// now, is never used; a busy word lets one reader and one writer at a time work on a record.
// A connection's timeout bounds a whole read or write, however the peer trickles its bytes.
// With coroutines that bound starts at the operation's first wait: a read of bytes already
// received, or a write the system takes at once, reads no clock.
#include <cstdint>
#include <string>

#include "codegen/net.h"

namespace mivo::codegen {

using namespace assembler;
using namespace conn;

namespace {

constexpr int32_t fConn = -8, fPos = -16;  // and the position's length at -24
// The operation's one deadline (ms of mivo_co_now, or -1) and the time left of it for a wait.
constexpr int32_t fWait = -64, fDeadline = -72;
// The deadline of an operation with a timeout that has not waited yet (with coroutines).
constexpr int32_t kUnstarted = -2;
constexpr int32_t kFrame = 80;
constexpr int32_t kReading = 1, kWriting = 2;
constexpr int32_t pollIn = 1, pollOut = 4;
// The same events as WSAPoll names them.
constexpr int32_t wsaPollIn = 0x100, wsaPollOut = 0x10;
// How often a coroutine waiting on a child's pipes on Windows looks at them (ms).
constexpr int32_t kPipeStep = 5;

// A routine on a connection record: its frame with the record and the position text, its busy
// bit and its deadline.
struct ioFrame : Frame {
    int32_t bit;  // the busy bit the routine takes

    ioFrame(runtime& r, std::string routine, std::string labels, int32_t busyBit)
        : Frame(r, std::move(routine)), bit(busyBit) {
        stem = std::move(labels);
    }

    void enterFrame(int32_t bytes) const {
        enter(*rt.p, bytes);
        t.Store(rbp, fConn, rax);
        t.Store(rbp, fPos, r8);
        t.Store(rbp, fPos - 8, r9);
    }

    // Raises with the record's name and the kept position; r10, r11 and rcx as set.
    void fail(std::string_view raiser) const {
        t.Load(rax, rbp, fConn);
        t.Load(rsi, rax, kName);
        t.Load(rdx, rax, kName + 8);
        t.Load(r8, rbp, fPos);
        t.Load(r9, rbp, fPos - 8);
        rt.call(raiser);
    }

    // To the closed label when the socket is closed.
    void openCheck(const std::string& closed) const {
        t.Load(rax, rbp, fConn);
        t.Load(rcx, rax, kSocket);
        t.Test(rcx, rcx);
        t.Jcc(Cond::S, closed);
    }

    // With coroutines: waits while another coroutine holds the bit, then takes it; the
    // record is looked at again from start, since it may have been closed meanwhile. That
    // wait is part of the operation's time, so it starts the deadline.
    void acquire(const std::string& start) const {
        if (!rt.co) return;
        t.Load(rax, rbp, fConn);
        t.Load(rcx, rax, kBusy);
        t.Mov(rdx, rcx);
        t.AndImm(rdx, bit);
        t.Jcc(Cond::E, label("free"));
        startOnFirstWait("held");
        t.MovImm(rdi, -1);
        t.Xor32(rsi, rsi);
        t.MovImm(rdx, 1);
        rt.call("co_wait");
        t.Jmp(start);
        t.Label(label("free"));
        t.OrImm(rcx, bit);
        t.Store(rax, kBusy, rcx);
    }

    // Gives the bit back; changes rax and rcx.
    void release() const {
        if (!rt.co) return;
        t.Load(rax, rbp, fConn);
        t.Load(rcx, rax, kBusy);
        t.AndImm(rcx, ~bit);
        t.Store(rax, kBusy, rcx);
    }

    // The deadline slot = now + the record's timeout.
    void deadlineFromNow() const {
        rt.call("co_now");
        t.Load(rcx, rbp, fConn);
        t.Load(rcx, rcx, kTimeout);
        t.Add(rax, rcx);
        t.Store(rbp, fDeadline, rax);
    }

    // At a wait with coroutines: the deadline starts now unless it has already; changes rax,
    // rcx and rdx.
    void startOnFirstWait(const std::string& started) const {
        t.Load(rcx, rbp, fDeadline);
        t.CmpImm(rcx, kUnstarted);
        t.Jcc(Cond::NE, label(started));
        deadlineFromNow();
        t.Label(label(started));
    }

    // The read's or write's one deadline: now and the record's timeout, or -1 for none (also
    // for a timeout beyond any clock). With coroutines it is only marked unstarted here.
    void startDeadline() const {
        const std::string none = label("nolimit"), set = label("deadline");
        t.Load(rax, rbp, fConn);
        t.Load(rcx, rax, kTimeout);
        t.Test(rcx, rcx);
        t.Jcc(Cond::S, none);
        t.MovAbs(rdx, int64_t(1) << 62);
        t.Cmp(rcx, rdx);
        t.Jcc(Cond::G, none);
        if (rt.co) {
            t.StoreImm(rbp, fDeadline, kUnstarted);
            t.Jmp(set);
        }
        deadlineFromNow();
        t.Jmp(set);
        t.Label(none);
        t.StoreImm(rbp, fDeadline, -1);
        t.Label(set);
    }

    // The time left of the deadline (0 once it passed, -1 for none, the whole timeout before
    // the first wait) into the wait slot, for a primitive that waits itself or for a pause
    // between looks at a child's pipes on Windows. Waits on a socket with coroutines take the
    // deadline itself, and nothing else reads the slot there.
    void timeLeft() const {
        if (rt.co && rt.os->Name() != "windows") return;
        const std::string keep = label("left"), known = label("known");
        t.Load(rdx, rbp, fDeadline);
        if (rt.co) {
            t.CmpImm(rdx, kUnstarted);
            t.Jcc(Cond::NE, known);
            t.Load(rdx, rbp, fConn);
            t.Load(rdx, rdx, kTimeout);
            t.Jmp(keep);
            t.Label(known);
        }
        t.Test(rdx, rdx);
        t.Jcc(Cond::S, keep);
        rt.call("co_now");
        t.Load(rdx, rbp, fDeadline);
        t.Sub(rdx, rax);
        t.Jcc(Cond::NS, keep);
        t.Xor32(rdx, rdx);
        t.Label(keep);
        t.Store(rbp, fWait, rdx);
    }

    // With coroutines, a primitive's kAgain in rax: wait for the events on the record's
    // socket as it is now, then go to again; a time-out goes to timeout, a socket closed
    // meanwhile to closed. Other results go on.
    void waitAgain(int32_t events, const std::string& again, const std::string& timeout,
                   const std::string& closed) const {
        if (!rt.co) return;
        const std::string other = label("other");
        t.CmpImm(rax, kAgain);
        t.Jcc(Cond::NE, other);
        startOnFirstWait("started");
        t.Load(rcx, rbp, fConn);
        t.Load(rdi, rcx, kSocket);
        t.Test(rdi, rdi);
        t.Jcc(Cond::S, closed);
        if (rt.os->Name() == "windows") {
            // A child's pipes (bit 62 of the word) are no socket a poll takes: a short pause,
            // then the record is looked at again, until the deadline.
            const std::string socket = label("socket"), pause = label("pause");
            t.Mov(rcx, rdi);
            t.ShrImm(rcx, 62);
            t.Jcc(Cond::E, socket);
            t.Load(rdx, rbp, fWait);
            t.Test(rdx, rdx);
            t.Jcc(Cond::E, timeout);
            t.Jcc(Cond::S, label("step"));
            t.CmpImm(rdx, kPipeStep);
            t.Jcc(Cond::LE, pause);
            t.Label(label("step"));
            t.MovImm(rdx, kPipeStep);
            t.Label(pause);
            t.MovImm(rdi, -1);
            t.Xor32(rsi, rsi);
            rt.call("co_wait");
            t.Jmp(again);
            t.Label(socket);
            events = events == pollIn ? wsaPollIn : wsaPollOut;
        }
        t.MovImm(rsi, events);
        t.Load(rdx, rbp, fDeadline);
        rt.call("co_wait_until");
        t.Test(rax, rax);
        t.Jcc(Cond::E, timeout);
        t.Jmp(again);
        t.Label(other);
    }

    // After a primitive's negative result in rax: its kAgain waits as waitAgain does; a
    // time-out goes to <stem>_timeout; any other failure gives the bit back and raises with
    // the error number in rcx.
    void waitOrFail(int32_t events, const std::string& again, const std::string& closed,
                    Slot result, std::string_view raiser) const {
        waitAgain(events, again, label("timeout"), closed);
        t.Store(rbp, result, rax);
        t.CmpImm(rax, kTimedOut);
        t.Jcc(Cond::E, label("timeout"));
        release();
        t.Load(rcx, rbp, result);
        t.Neg(rcx);
        fail(raiser);
    }

    // Gives the bit back and raises.
    void releaseAndFail(std::string_view raiser) const {
        release();
        fail(raiser);
    }

    // n = how many bytes of the buffer are unread; rax = the record, scratch changes.
    void unread(Reg n, Reg scratch) const {
        t.Load(rax, rbp, fConn);
        t.Load(n, rax, kEnd);
        t.Load(scratch, rax, kRead);
        t.Sub(n, scratch);
    }

    // rsi = the first unread byte; the record in `record`, rdx changes.
    void unreadStart(Reg record) const {
        t.Load(record, rbp, fConn);
        t.Load(rsi, record, kBuffer);
        t.Load(rdx, record, kRead);
        t.Add(rsi, rdx);
    }

    // The `count` bytes at the start of the unread ones are read now; changes rax, rcx, rdx.
    void consume(Slot count) const {
        t.Load(rax, rbp, fConn);
        t.Load(rcx, rax, kRead);
        t.Load(rdx, rbp, count);
        t.Add(rcx, rdx);
        t.Store(rax, kRead, rcx);
    }
};

void tcpFill(runtime& rt) {
    ioFrame f{rt, "tcp_fill", ".Ltf", kReading};
    Text& t = f.t;
    f.head(
        "rax = a connection, rdx = the read's deadline (ms of co_now, or -1), r8/r9 = "
        "position -> rax = 1 if more bytes came (after the unread ones), 0 at the end of "
        "the stream; rdx = the deadline, started if the read waited");
    constexpr int32_t result = -32, newCap = -40, newBuf = -48;
    f.enterFrame(kFrame);
    t.Store(rbp, fDeadline, rdx);
    t.Label(f.label("again"));
    f.openCheck(f.label("closed"));
    // A buffer whose bytes were all read starts over at its start, but for one read up to its
    // 16th byte: a big tcp_read_n keeps its first 16 bytes for the header of the text its bytes
    // become (an ordinary buffer in that state goes on where it is).
    t.Load(rsi, rax, kRead);
    t.Load(rdx, rax, kEnd);
    t.Cmp(rsi, rdx);
    t.Jcc(Cond::NE, f.label("keep"));
    t.CmpImm(rsi, 16);
    t.Jcc(Cond::E, f.label("keep"));
    t.StoreImm(rax, kRead, 0);
    t.StoreImm(rax, kEnd, 0);
    t.Jmp(f.label("room"));
    t.Label(f.label("keep"));
    t.Load(rcx, rax, kCap);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::B, f.label("room"));
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, f.label("grow"));
    t.Comment("full: the unread bytes move to the start");
    t.Load(rdi, rax, kBuffer);
    t.Mov(rcx, rdx);
    t.Sub(rcx, rsi);
    t.Add(rsi, rdi);
    t.RepMovsb();
    t.Load(rax, rbp, fConn);
    t.Load(rdx, rax, kEnd);
    t.Load(rcx, rax, kRead);
    t.Sub(rdx, rcx);
    t.Store(rax, kEnd, rdx);
    t.StoreImm(rax, kRead, 0);
    t.Jmp(f.label("room"));
    t.Label(f.label("grow"));
    t.Comment("full of unread bytes: twice the room");
    t.Load(rcx, rax, kCap);
    t.Add(rcx, rcx);
    t.Store(rbp, newCap, rcx);
    rt.call("alloc");
    t.Store(rbp, newBuf, rax);
    t.Mov(rdi, rax);
    t.Load(rcx, rbp, fConn);
    t.Load(rsi, rcx, kBuffer);
    t.Load(rcx, rcx, kEnd);
    t.RepMovsb();
    t.Load(rax, rbp, fConn);
    t.Load(rax, rax, kBuffer);
    rt.call("free");
    t.Load(rax, rbp, fConn);
    t.Load(rcx, rbp, newBuf);
    t.Store(rax, kBuffer, rcx);
    t.Load(rcx, rbp, newCap);
    t.Store(rax, kCap, rcx);
    t.Label(f.label("room"));
    f.timeLeft();
    t.Load(rax, rbp, fConn);
    t.Load(rsi, rax, kBuffer);
    t.Load(rdx, rax, kEnd);
    t.Add(rsi, rdx);
    t.Load(rcx, rax, kCap);
    t.Sub(rcx, rdx);
    t.Load(rdx, rbp, fWait);
    t.Load(rax, rax, kSocket);
    callOrFail(rt, "os_tcp_recv", f.label("neg"), Cond::S);
    t.Load(rcx, rbp, fConn);
    t.Load(rdx, rcx, kEnd);
    t.Add(rdx, rax);
    t.Store(rcx, kEnd, rdx);
    t.Mov(rcx, rax);
    t.Xor32(rax, rax);
    t.Test(rcx, rcx);
    t.SetCC(Cond::NE, al);
    t.Load(rdx, rbp, fDeadline);
    leave(*rt.p);
    t.Label(f.label("neg"));
    f.waitOrFail(pollIn, f.label("again"), f.label("closed"), result, "tcp_err_read");
    // The readers call this routine only while they hold the reading bit.
    t.Label(f.label("timeout"));
    f.releaseAndFail("tcp_err_read_timeout");
    t.Label(f.label("closed"));
    f.releaseAndFail("tcp_err_closed");
}

// rax = the connection, r8/r9 = the kept position: call tcp_fill.
void fill(const ioFrame& f) {
    f.t.Load(rax, rbp, fConn);
    f.t.Load(rdx, rbp, fDeadline);
    f.t.Load(r8, rbp, fPos);
    f.t.Load(r9, rbp, fPos - 8);
    f.rt.call("tcp_fill");
    f.t.Store(rbp, fDeadline, rdx);
}

void tcpReadN(runtime& rt) {
    ioFrame f{rt, "tcp_read_n", ".Lrn", kReading};
    Text& t = f.t;
    f.head("rax = a connection, rcx = n, r8/r9 = position -> rax, rdx = n bytes, a new str");
    constexpr int32_t n = -32, out = -40, gathered = -48, room = -56;
    f.enterFrame(kFrame);
    t.Store(rbp, n, rcx);
    f.startDeadline();
    t.Label(f.label("start"));
    f.openCheck(f.label("closed"));
    t.Load(rcx, rbp, n);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, f.label("neg"));
    f.acquire(f.label("start"));
    t.StoreImm(rbp, gathered, 0);
    // A read of 64 KiB or more that the buffer cannot hold gathers into a new buffer, the
    // unread bytes moved to its 16th byte on, which grows as the bytes come (twice the room,
    // 1 MiB at first, never more than the read's bytes and 16): once all are there, it becomes
    // the text (its first 16 bytes the header) and the connection takes a buffer of the first
    // size again. So the bytes are not also copied out of a buffer grown to hold them, which
    // the connection would keep. A read that fails leaves them unread in the new buffer, a
    // plain one.
    t.Load(rdx, rbp, n);
    t.CmpImm(rdx, 65536);
    t.Jcc(Cond::L, f.label("loop"));
    t.Load(rax, rbp, fConn);
    t.Load(rcx, rax, kCap);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::LE, f.label("loop"));
    t.Add(rcx, rcx);
    t.CmpImm(rcx, 1048576);
    t.Jcc(Cond::AE, f.label("first"));
    t.MovImm(rcx, 1048576);
    t.Label(f.label("first"));
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::BE, f.label("within"));
    t.Mov(rcx, rdx);
    t.Label(f.label("within"));
    t.AddImm(rcx, 16);
    t.Store(rbp, room, rcx);
    rt.call("alloc");
    t.Mov(r10, rax);
    t.Lea(rdi, rax, 16);
    f.unreadStart(r8);
    t.Load(r9, r8, kEnd);
    t.Load(rcx, r8, kRead);
    t.Sub(r9, rcx);
    t.Mov(rcx, r9);
    t.RepMovsb();
    t.Load(rax, r8, kBuffer);
    t.Store(r8, kBuffer, r10);
    t.StoreImm(r8, kRead, 16);
    t.AddImm(r9, 16);
    t.Store(r8, kEnd, r9);
    t.Load(rcx, rbp, room);
    t.Store(r8, kCap, rcx);
    rt.call("free");
    t.StoreImm(rbp, gathered, 1);
    t.Label(f.label("loop"));
    f.unread(rcx, rdx);
    t.Load(rdx, rbp, n);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::GE, f.label("have"));
    loadJumpIfZero(t, rcx, rbp, gathered, f.label("fill"));
    t.Load(rcx, rax, kEnd);
    t.Load(rdx, rax, kCap);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::B, f.label("fill"));
    t.Comment("the gathering buffer is full: twice the room, at most the read's bytes and 16");
    t.Lea(rcx, rdx, -16);
    t.Add(rcx, rcx);
    t.Load(rdx, rbp, n);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::BE, f.label("twice"));
    t.Mov(rcx, rdx);
    t.Label(f.label("twice"));
    t.AddImm(rcx, 16);
    t.Store(rbp, room, rcx);
    t.Load(rax, rax, kBuffer);
    rt.call("grow_block");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("grown"));
    t.Load(rcx, rbp, room);
    rt.call("alloc");
    t.Mov(r10, rax);
    t.Mov(rdi, rax);
    t.Load(r8, rbp, fConn);
    t.Load(rsi, r8, kBuffer);
    t.Load(rcx, r8, kEnd);
    t.RepMovsb();
    t.Load(rax, r8, kBuffer);
    t.Store(r8, kBuffer, r10);
    rt.call("free");
    t.Jmp(f.label("roomy"));
    t.Label(f.label("grown"));
    t.Load(r8, rbp, fConn);
    t.Store(r8, kBuffer, rax);
    t.Label(f.label("roomy"));
    t.Load(r8, rbp, fConn);
    t.Load(rcx, rbp, room);
    t.Store(r8, kCap, rcx);
    t.Label(f.label("fill"));
    fill(f);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("loop"));
    f.release();
    f.unread(r10, rcx);
    t.Load(r11, rbp, n);
    f.fail("tcp_err_early");
    t.Label(f.label("have"));
    loadJumpIfZero(t, rcx, rbp, gathered, f.label("copy"));
    t.Comment("the gathering buffer is the text, its first 16 bytes the header");
    t.Load(r8, rbp, fConn);
    t.Load(rax, r8, kBuffer);
    t.LeaRIP(rdx, rt.release(ir::TypeStr));
    t.Store(rax, 0, rdx);
    t.StoreImm(rax, 8, 1);
    t.AddImm(rax, 16);
    t.Store(rbp, out, rax);
    rt.countLive(true);
    t.MovImm(rcx, kStartBuffer);
    rt.call("alloc");
    t.Load(r8, rbp, fConn);
    t.Store(r8, kBuffer, rax);
    t.StoreImm(r8, kCap, kStartBuffer);
    t.StoreImm(r8, kRead, 0);
    t.StoreImm(r8, kEnd, 0);
    t.Jmp(f.label("taken"));
    t.Label(f.label("copy"));
    t.Load(rcx, rbp, n);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, out, rax);
    t.Mov(rdi, rax);
    f.unreadStart(rcx);
    t.Load(rcx, rbp, n);
    t.RepMovsb();
    f.consume(n);
    t.Label(f.label("taken"));
    f.release();
    t.Load(rax, rbp, out);
    t.Load(rdx, rbp, n);
    leave(*rt.p);
    t.Label(f.label("closed"));
    f.fail("tcp_err_closed");
    t.Label(f.label("neg"));
    t.Load(r10, rbp, n);
    f.fail("tcp_err_neg");
}

// tcp_read_all and tcp_line: everything to the end of the stream, or one line.
void tcpGather(runtime& rt, const std::string& name) {
    const bool line = name == "tcp_line";
    ioFrame f{rt, name, line ? ".Ltln" : ".Ltra", kReading};
    Text& t = f.t;
    f.head("rax = a connection, r8/r9 = position -> rax, rdx = what was read, a new str");
    constexpr int32_t scanned = -32, take = -40, used = -48, outLen = -56;
    f.enterFrame(kFrame);
    f.startDeadline();
    t.Label(f.label("start"));
    f.openCheck(f.label("closed"));
    f.acquire(f.label("start"));
    t.StoreImm(rbp, scanned, 0);
    t.Label(f.label("loop"));
    if (line) {
        // Only the bytes not looked at before are scanned for the line feed.
        f.unreadStart(rax);
        t.Load(rcx, rax, kEnd);
        t.Sub(rcx, rdx);
        t.Load(r9, rbp, scanned);
        t.Add(r9, rsi);
        t.Lea(r10, rsi, 0);
        t.Add(r10, rcx);
        t.Label(f.label("scan"));
        t.Cmp(r9, r10);
        t.Jcc(Cond::AE, f.label("more"));
        t.LoadByte(r8, r9, 0);
        t.CmpImm(r8, 10);
        t.Jcc(Cond::E, f.label("found"));
        t.Inc(r9);
        t.Jmp(f.label("scan"));
        t.Label(f.label("found"));
        t.Sub(r9, rsi);
        t.CmpImm(r9, kMaxLine);
        t.Jcc(Cond::G, f.label("long"));
        t.Store(rbp, take, r9);
        t.Inc(r9);
        t.Store(rbp, used, r9);
        t.Jmp(f.label("take"));
        t.Label(f.label("more"));
        t.Store(rbp, scanned, rcx);
        t.CmpImm(rcx, kMaxLine);
        t.Jcc(Cond::G, f.label("long"));
    }
    fill(f);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("loop"));
    t.Comment("the end of the stream: what is unread is the result");
    f.unread(rcx, rdx);
    if (line) {
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, f.label("noline"));
    }
    t.Store(rbp, take, rcx);
    t.Store(rbp, used, rcx);
    t.Label(f.label("take"));
    f.unreadStart(rax);
    t.Load(rdx, rbp, take);
    if (line) {
        t.Test(rdx, rdx);
        t.Jcc(Cond::E, f.label("copy"));
        t.Lea(r9, rsi, 0);
        t.Add(r9, rdx);
        t.LoadByte(r8, r9, -1);
        t.CmpImm(r8, 13);
        t.Jcc(Cond::NE, f.label("copy"));
        t.Dec(rdx);
        t.Label(f.label("copy"));
    }
    rt.call("make_str");
    t.Store(rbp, scanned, rax);
    t.Store(rbp, outLen, rdx);
    f.consume(used);
    f.release();
    t.Load(rax, rbp, scanned);
    t.Load(rdx, rbp, outLen);
    leave(*rt.p);
    t.Label(f.label("closed"));
    f.fail("tcp_err_closed");
    if (line) {
        t.Label(f.label("noline"));
        f.releaseAndFail("tcp_err_noline");
        t.Label(f.label("long"));
        f.releaseAndFail("tcp_err_long");
    }
}

void tcpWrite(runtime& rt) {
    ioFrame f{rt, "tcp_write", ".Ltw", kWriting};
    Text& t = f.t;
    f.head("rax = a connection, rsi = bytes, rcx = how many, r8/r9 = position: send them");
    constexpr int32_t at = -32, left = -40, result = -48;
    f.enterFrame(kFrame);
    t.Store(rbp, at, rsi);
    t.Store(rbp, left, rcx);
    f.startDeadline();
    t.Label(f.label("start"));
    f.openCheck(f.label("closed"));
    f.acquire(f.label("start"));
    t.Label(f.label("loop"));
    t.Load(rcx, rbp, left);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, f.label("done"));
    f.timeLeft();
    t.Load(rax, rbp, fConn);
    t.Load(rdx, rbp, fWait);
    t.Load(rax, rax, kSocket);
    t.Test(rax, rax);
    t.Jcc(Cond::S, f.label("shut"));
    t.Load(rsi, rbp, at);
    t.Load(rcx, rbp, left);
    callOrFail(rt, "os_tcp_send", f.label("neg"), Cond::S);
    t.Load(rcx, rbp, at);
    t.Add(rcx, rax);
    t.Store(rbp, at, rcx);
    t.Load(rcx, rbp, left);
    t.Sub(rcx, rax);
    t.Store(rbp, left, rcx);
    t.Jmp(f.label("loop"));
    t.Label(f.label("neg"));
    f.waitOrFail(pollOut, f.label("loop"), f.label("shut"), result, "tcp_err_write");
    t.Label(f.label("done"));
    f.release();
    leave(*rt.p);
    t.Label(f.label("timeout"));
    f.releaseAndFail("tcp_err_write_timeout");
    t.Label(f.label("shut"));
    f.release();
    t.Label(f.label("closed"));
    f.fail("tcp_err_closed");
}

}  // namespace

void tcpIoRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"tcp_fill", tcpFill},
        {"tcp_read_n", tcpReadN},
        {"tcp_write", tcpWrite},
    };
    f.add(routines);
    for (std::string_view n : {"tcp_read_all", "tcp_line"}) f.add(n, tcpGather);
}

}  // namespace mivo::codegen
