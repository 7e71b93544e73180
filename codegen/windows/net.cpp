// The Windows socket primitives: IPv4 TCP and UDP through ws2_32. Every socket is
// non-blocking and kept from child processes, connections have TCP_NODELAY, and a listener
// owns its port alone (SO_EXCLUSIVEADDRUSE). In a program with coroutines a receive or send
// that finds nothing ready returns kAgain at once, so that the caller waits through
// mivo_co_wait and reads its record again; without coroutines nothing else can run, and the
// primitive waits itself with WSAPoll. Receive, send and close also get a child's channel
// word, which they hand to the pipe routines unchanged.
#include "codegen/net.h"

#include <string>

#include "codegen/windows/prim.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr std::string_view ws2_32 = "ws2_32.dll";
constexpr int32_t afInet = 2, sockStream = 1, sockDgram = 2;
constexpr int32_t solSocket = 0xFFFF, soError = 0x1007, soExclusive = ~4;
constexpr int32_t fionbio = int32_t(0x8004667E);
constexpr int32_t pollRead = 0x100, pollWrite = 0x10;
constexpr int32_t wouldBlock = 10035, timedOut = 10060;
constexpr int32_t kPollMax = 0x7FFFFFFF;
// One send or receive takes at most this much: the system's length is 32 bits, signed.
constexpr int32_t kChunk = 1 << 30;
constexpr int32_t kFrame = 640;
constexpr int32_t kWords = 16;

// Locals (indexes of prim's words) shared by the routines.
enum : int {
    lSock,     // the socket
    lTimeout,  // the timeout or the deadline
    lAt,       // bytes to send, or room to receive into
    lCount,    // their count
    lArg,      // the word of ioctlsocket and setsockopt, or SO_ERROR
    lArgLen,   // the length of the getsockopt word
    lRest,     // time left of a wait
    lKeep,     // a result kept while the socket is closed
    lAddr,     // the 16-byte socket address (two words)
    lAddr2,
    lPoll,  // WSAPOLLFD (two words)
    lPoll2,
    lPeer,  // a socket address a system call fills (two words) and its length
    lPeer2,
    lPeerLen,
    lMsgLen,
};

// The 32-bit result in eax as a signed 64-bit number.
void signExtend(Text& t) {
    t.ShlImm(rax, 32);
    t.SarImm(rax, 32);
}

struct netPrim : prim {
    // hop: the pipe routine a child's channel word goes to instead, if any.
    netPrim(Program& program, runtime& r, const std::string& n, std::string_view contract,
            std::string_view hop = {})
        : prim(program, r, n, contract, {}, kFrame, kWords, [&program, &r, hop] {
              if (!hop.empty()) pipeHop(program, r, hop);
          }) {}

    void ws(std::string_view func) { callSystem(p, ws2_32, func); }
    int32_t at(int i) const { return local(i); }

    // rax = minus WSAGetLastError's code; a time-out is kTimedOut, and with coroutines a call
    // that would wait is kAgain when again is set.
    void lastError(bool again = false) {
        ws("WSAGetLastError");
        zeroExtend(t, rax);
        const std::string done = rt.uniq(".L" + name + "_err");
        const std::string other = rt.uniq(".L" + name + "_err");
        t.CmpImm(rax, timedOut);
        t.Jcc(Cond::NE, other);
        t.MovImm(rax, conn::kTimedOut);
        t.Jmp(done);
        t.Label(other);
        if (again && rt.co) {
            const std::string neg = rt.uniq(".L" + name + "_err");
            t.CmpImm(rax, wouldBlock);
            t.Jcc(Cond::NE, neg);
            t.MovImm(rax, conn::kAgain);
            t.Jmp(done);
            t.Label(neg);
        }
        t.Neg(rax);
        t.Label(done);
    }

    void wsaStart() {
        if (!p.Data.Has("mivo_wsa_ready")) p.Data.Quad("mivo_wsa_ready", 0);
        const std::string done = rt.uniq(".L" + name + "_wsa");
        t.LoadRIP(rax, "mivo_wsa_ready");
        t.Test(rax, rax);
        t.Jcc(Cond::NE, done);
        t.MovImm(rcx, 0x0202);
        t.Lea(rdx, rsp, 96);
        ws("WSAStartup");
        t.MovImm(rax, 1);
        t.StoreRIP("mivo_wsa_ready", rax);
        t.Label(done);
    }

    // setsockopt(socket, level, option, value): its result is not looked at.
    void option(int32_t level, int32_t opt, int32_t value) {
        t.StoreImm(rsp, at(lArg), value);
        load(rcx, lSock);
        t.MovImm(rdx, level);
        t.MovImm(r8, opt);
        t.Lea(r9, rsp, at(lArg));
        t.StoreImm(rsp, 32, 4);
        ws("setsockopt");
    }

    // The socket in local lSock: non-blocking and kept from child processes.
    void prepare() {
        t.StoreImm(rsp, at(lArg), 1);
        load(rcx, lSock);
        t.MovImm(rdx, fionbio);
        t.Lea(r8, rsp, at(lArg));
        ws("ioctlsocket");
        load(rcx, lSock);
        t.MovImm(rdx, 1);  // HANDLE_FLAG_INHERIT
        t.Xor32(r8, r8);
        sys("SetHandleInformation");
    }

    // socket(2, type, protocol) into lSock; a failure goes to the label with the error in rax.
    void makeSocket(int32_t type, int32_t protocol, const std::string& failed) {
        t.MovImm(rcx, afInet);
        t.MovImm(rdx, type);
        t.MovImm(r8, protocol);
        ws("socket");
        t.CmpImm(rax, -1);
        const std::string made = rt.uniq(".L" + name + "_made");
        t.Jcc(Cond::NE, made);
        lastError();
        t.Jmp(failed);
        t.Label(made);
        store(lSock, rax);
        prepare();
    }

    // The IPv4 socket address at lAddr from the address in rax and the port in rdx.
    void sockAddr() {
        t.Mov(rcx, rdx);
        t.AndImm(rcx, 255);
        t.ShlImm(rcx, 8);
        t.ShrImm(rdx, 8);
        t.AndImm(rdx, 255);
        t.Or(rcx, rdx);
        t.ShlImm(rcx, 16);
        t.OrImm(rcx, afInet);
        t.Store32(rsp, at(lAddr), rcx);
        t.Mov(rcx, rax);
        t.Bswap32(rcx);
        t.Store32(rsp, at(lAddr) + 4, rcx);
        t.StoreImm(rsp, at(lAddr2), 0);
    }

    // Waits until the socket is ready for the events, at most the milliseconds in local
    // limit (-1: no limit): on when ready (or when the socket is being closed, which the next
    // call finds), to timedOut when the time passed, to failed with rax < 0.
    void ready(int32_t events, int limit, const std::string& timedOutLabel,
               const std::string& failed) {
        if (rt.co) {
            load(rdi, lSock);
            t.MovImm(rsi, events);
            load(rdx, limit);
            rt.call("co_wait");
            t.Test(rax, rax);
            t.Jcc(Cond::E, timedOutLabel);
            return;
        }
        const std::string poll = rt.uniq(".L" + name + "_poll"),
                          call = rt.uniq(".L" + name + "_pcall"), on = rt.uniq(".L" + name + "_on");
        load(rcx, limit);
        store(lRest, rcx);
        t.Label(poll);
        load(rcx, lSock);
        store(lPoll, rcx);
        t.StoreImm(rsp, at(lPoll2), events);
        load(r8, lRest);
        clampWait(t, r8, rcx, kPollMax, call);
        t.Lea(rcx, rsp, at(lPoll));
        t.MovImm(rdx, 1);
        ws("WSAPoll");
        signExtend(t);
        t.Test(rax, rax);
        t.Jcc(Cond::G, on);
        const std::string none = rt.uniq(".L" + name + "_none");
        t.Jcc(Cond::E, none);
        lastError();
        t.Jmp(failed);
        t.Label(none);
        load(rcx, lRest);
        t.Test(rcx, rcx);
        t.Jcc(Cond::S, poll);
        t.MovImm(rdx, kPollMax);
        t.Sub(rcx, rdx);
        t.Jcc(Cond::LE, timedOutLabel);
        store(lRest, rcx);
        t.Jmp(poll);
        t.Label(on);
    }

    // Closes the socket and answers the result in rax.
    void closeAndOut() {
        store(lKeep, rax);
        load(rcx, lSock);
        ws("closesocket");
        load(rax, lKeep);
        out();
    }
};

void tcpOpen(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_open",
              "rax = IPv4 address, rcx = port, rdx = timeout (ms or -1) -> rax = socket, or < 0");
    Text& t = n.t;
    n.store(lTimeout, rdx);
    n.store(lAt, rax);
    n.store(lCount, rcx);
    n.wsaStart();
    n.makeSocket(sockStream, 6, n.label("out"));
    n.option(6, 1, 1);  // IPPROTO_TCP, TCP_NODELAY
    n.load(rax, lAt);
    n.load(rdx, lCount);
    n.sockAddr();
    n.load(rcx, lSock);
    t.Lea(rdx, rsp, n.at(lAddr));
    t.MovImm(r8, 16);
    n.ws("connect");
    zeroExtend(t, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::E, n.label("done"));
    n.ws("WSAGetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, wouldBlock);
    t.Jcc(Cond::E, n.label("wait"));
    t.Neg(rax);
    t.Jmp(n.label("fail"));
    // Waits of 100 ms, each followed by a look at SO_ERROR: a refusal shows there even where
    // the wait itself does not report it.
    t.Comment("wait in steps of 100 ms; SO_ERROR after each says whether the attempt failed");
    t.Label(n.label("wait"));
    t.StoreImm(rsp, n.at(lPeerLen), 100);
    n.ready(pollWrite, lPeerLen, n.label("step"), n.label("fail"));
    t.StoreImm(rsp, n.at(lMsgLen), 1);
    t.Jmp(n.label("check"));
    t.Label(n.label("step"));
    t.StoreImm(rsp, n.at(lMsgLen), 0);
    t.Label(n.label("check"));
    t.StoreImm(rsp, n.at(lArg), 0);
    t.StoreImm(rsp, n.at(lArgLen), 4);
    n.load(rcx, lSock);
    t.MovImm(rdx, solSocket);
    t.MovImm(r8, soError);
    t.Lea(r9, rsp, n.at(lArg));
    t.Lea(rax, rsp, n.at(lArgLen));
    t.Store(rsp, 32, rax);
    n.ws("getsockopt");
    t.Load32(rax, rsp, n.at(lArg));
    t.Test(rax, rax);
    t.Jcc(Cond::E, n.label("noerr"));
    t.CmpImm(rax, timedOut);
    t.Jcc(Cond::E, n.label("timeout"));
    t.Neg(rax);
    t.Jmp(n.label("fail"));
    t.Label(n.label("noerr"));
    n.load(rax, lMsgLen);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, n.label("done"));
    n.load(rax, lTimeout);
    t.Test(rax, rax);
    t.Jcc(Cond::S, n.label("wait"));
    t.SubImm(rax, 100);
    n.store(lTimeout, rax);
    t.Jcc(Cond::G, n.label("wait"));
    t.Label(n.label("timeout"));
    t.MovImm(rax, conn::kTimedOut);
    t.Label(n.label("fail"));
    n.closeAndOut();
    t.Label(n.label("done"));
    n.load(rax, lSock);
    t.Label(n.label("out"));
    n.out();
}

void tcpListen(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_listen",
              "rax = port, rdx = the address (0: all) -> rax = a listening socket, or < 0");
    Text& t = n.t;
    n.store(lAt, rdx);
    n.store(lCount, rax);
    n.wsaStart();
    n.makeSocket(sockStream, 6, n.label("out"));
    // No other program can take the port over while this one listens on it.
    n.option(solSocket, soExclusive, 1);
    n.load(rax, lAt);
    n.load(rdx, lCount);
    n.sockAddr();
    n.load(rcx, lSock);
    t.Lea(rdx, rsp, n.at(lAddr));
    t.MovImm(r8, 16);
    n.ws("bind");
    jumpOnResult(t, Cond::NE, n.label("fail"));
    n.load(rcx, lSock);
    t.MovImm(rdx, 1024);
    n.ws("listen");
    jumpOnResult(t, Cond::NE, n.label("fail"));
    n.load(rax, lSock);
    t.Label(n.label("out"));
    n.out();
    t.Label(n.label("fail"));
    n.lastError();
    n.closeAndOut();
}

void tcpAccept(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_accept",
              "rax = listening socket -> rax = a connection's socket (non-blocking), or < 0; rdx = "
              "its address << 16 | its port");
    Text& t = n.t;
    n.store(lSock, rax);
    t.StoreImm(rsp, n.at(lTimeout), -1);
    t.Label(n.label("again"));
    t.StoreImm(rsp, n.at(lPeerLen), 16);
    n.load(rcx, lSock);
    t.Lea(rdx, rsp, n.at(lPeer));
    t.Lea(r8, rsp, n.at(lPeerLen));
    n.ws("accept");
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, n.label("got"));
    n.ws("WSAGetLastError");
    zeroExtend(t, rax);
    // A client that left before it was taken: take the next one.
    for (int32_t quiet : {10054, 10053, 10004}) {
        t.CmpImm(rax, quiet);
        t.Jcc(Cond::E, n.label("again"));
    }
    // Out of sockets or memory for now: the clients being served get a moment to finish
    // instead of the server ending.
    for (int32_t busy : {10024, 10055}) {
        t.CmpImm(rax, busy);
        t.Jcc(Cond::E, n.label("pause"));
    }
    t.CmpImm(rax, wouldBlock);
    t.Jcc(Cond::NE, n.label("fail"));
    n.ready(pollRead, lTimeout, n.label("again"), n.label("out"));
    if (rt.co) {
        // Woken because the listener is being closed.
        t.CmpImm(rax, 2);
        t.Jcc(Cond::NE, n.label("again"));
        t.MovImm(rax, -9);
        t.Jmp(n.label("out"));
    } else {
        t.Jmp(n.label("again"));
    }
    t.Label(n.label("fail"));
    t.Neg(rax);
    t.Label(n.label("out"));
    n.out();
    t.Label(n.label("pause"));
    t.MovImm(rax, 100);
    rt.call("pause");
    t.Jmp(n.label("again"));
    t.Label(n.label("got"));
    n.store(lSock, rax);
    n.prepare();
    n.option(6, 1, 1);
    t.Load32(rdx, rsp, n.at(lPeer) + 4);
    t.Bswap32(rdx);
    t.ShlImm(rdx, 16);
    t.LoadByte(rcx, rsp, n.at(lPeer) + 2);
    t.ShlImm(rcx, 8);
    t.Or(rdx, rcx);
    t.LoadByte(rcx, rsp, n.at(lPeer) + 3);
    t.Or(rdx, rcx);
    n.load(rax, lSock);
    n.out();
}

// os_tcp_send and os_tcp_recv.
void tcpTransfer(Program& p, runtime& rt, const std::string& name) {
    const bool send = name == "os_tcp_send";
    netPrim n(p, rt, name,
              "rax = socket, rsi = bytes, rcx = how many, rdx = timeout (ms or -1) -> rax = bytes "
              "received (0: the end) or sent, or < 0 (-11: nothing ready, with coroutines)",
              send ? "os_pipe_send" : "os_pipe_recv");
    Text& t = n.t;
    n.store(lSock, rax);
    n.store(lAt, rsi);
    t.MovImm(rax, kChunk);
    t.Cmp(rcx, rax);
    t.Jcc(Cond::BE, n.label("count"));
    t.Mov(rcx, rax);
    t.Label(n.label("count"));
    n.store(lCount, rcx);
    n.store(lTimeout, rdx);
    t.Label(n.label("again"));
    n.load(rcx, lSock);
    n.load(rdx, lAt);
    n.load(r8, lCount);
    t.Xor32(r9, r9);
    n.ws(send ? "send" : "recv");
    signExtend(t);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, n.label("done"));
    n.lastError(true);
    if (!rt.co) {
        t.CmpImm(rax, -wouldBlock);
        t.Jcc(Cond::NE, n.label("done"));
        n.ready(send ? pollWrite : pollRead, lTimeout, n.label("timeout"), n.label("done"));
        t.Jmp(n.label("again"));
        t.Label(n.label("timeout"));
        t.MovImm(rax, conn::kTimedOut);
    }
    t.Label(n.label("done"));
    n.out();
}

void udp(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_udp",
              "rax = IPv4 address, rcx = port, rsi, rdx = message, rdi = room for the answer, r8 "
              "= its size, r9 = timeout (ms) -> rax = the answer's length, or < 0");
    Text& t = n.t;
    n.store(lAt, rsi);
    n.store(lMsgLen, rdx);
    n.store(lPeer, rdi);
    n.store(lPeer2, r8);
    // No time to wait takes only an answer that is there already.
    t.Test(r9, r9);
    t.Jcc(Cond::G, n.label("limit"));
    t.Xor32(r9, r9);
    t.Label(n.label("limit"));
    n.store(lTimeout, r9);
    t.Mov(rdx, rcx);
    n.sockAddr();
    n.wsaStart();
    n.makeSocket(sockDgram, 17, n.label("out"));
    t.Comment(
        "connect it to the server, so that only its datagrams come in, send, and wait for one "
        "answer until one deadline");
    n.load(rcx, lSock);
    t.Lea(rdx, rsp, n.at(lAddr));
    t.MovImm(r8, 16);
    n.ws("connect");
    jumpOnResult(t, Cond::NE, n.label("error"));
    callSystem(p, kernel32, "GetTickCount64");
    n.load(rcx, lTimeout);
    t.Add(rax, rcx);
    n.store(lCount, rax);
    n.load(rcx, lSock);
    n.load(rdx, lAt);
    n.load(r8, lMsgLen);
    t.Xor32(r9, r9);
    n.ws("send");
    signExtend(t);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, n.label("error"));
    t.Label(n.label("again"));
    n.load(rcx, lSock);
    n.load(rdx, lPeer);
    n.load(r8, lPeer2);
    t.Xor32(r9, r9);
    n.ws("recv");
    signExtend(t);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, n.label("fail"));
    n.ws("WSAGetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, wouldBlock);
    t.Jcc(Cond::NE, n.label("negate"));
    callSystem(p, kernel32, "GetTickCount64");
    n.load(rcx, lCount);
    t.Sub(rcx, rax);
    t.Jcc(Cond::NS, n.label("left"));
    t.Xor32(rcx, rcx);
    t.Label(n.label("left"));
    n.store(lTimeout, rcx);
    n.ready(pollRead, lTimeout, n.label("timeout"), n.label("fail"));
    t.Jmp(n.label("again"));
    t.Label(n.label("timeout"));
    t.MovImm(rax, conn::kTimedOut);
    t.Jmp(n.label("fail"));
    t.Label(n.label("error"));
    n.ws("WSAGetLastError");
    zeroExtend(t, rax);
    t.Label(n.label("negate"));
    t.Neg(rax);
    t.Label(n.label("fail"));
    n.closeAndOut();
    t.Label(n.label("out"));
    n.out();
}

void tcpPort(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_port",
              "rax = listening socket -> rax = its port (getsockname), 0 if it can't say");
    Text& t = n.t;
    t.StoreImm(rsp, n.at(lPeerLen), 16);
    t.Mov(rcx, rax);
    t.Lea(rdx, rsp, n.at(lPeer));
    t.Lea(r8, rsp, n.at(lPeerLen));
    n.ws("getsockname");
    jumpOnResult(t, Cond::E, n.label("got"));
    t.Xor32(rax, rax);
    n.out();
    t.Label(n.label("got"));
    t.LoadByte(rax, rsp, n.at(lPeer) + 2);
    t.ShlImm(rax, 8);
    t.LoadByte(rcx, rsp, n.at(lPeer) + 3);
    t.Or(rax, rcx);
    n.out();
}

void tcpClose(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_close", "rax = socket: close it", "os_pipe_close");
    n.t.Mov(rcx, rax);
    n.ws("closesocket");
    n.out();
}

// A child's channel word (bit 62) is no socket: it is left alone.
void tcpShut(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_shut",
              "rax = socket: shut its sending side -> rax = 0, or < 0 (not a socket)");
    Text& t = n.t;
    t.Mov(rcx, rax);
    t.ShrImm(rcx, 62);
    t.Jcc(Cond::NE, n.label("pipe"));
    t.Mov(rcx, rax);
    t.MovImm(rdx, 1);  // SD_SEND
    n.ws("shutdown");
    signExtend(t);
    n.out();
    t.Label(n.label("pipe"));
    t.MovImm(rax, -1);
    n.out();
}

// WSAPoll with no time to wait: a socket with nothing on it gives 0; readable (bytes or the
// peer's end), an error or a failed call all count as not quiet, and so does a child's channel.
void tcpQuiet(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_tcp_quiet",
              "rax = socket -> rax = 1 when nothing is there to read right now (WSAPoll, no "
              "wait), else 0");
    Text& t = n.t;
    t.Mov(rcx, rax);
    t.ShrImm(rcx, 62);
    t.Jcc(Cond::NE, n.label("no"));
    n.store(lPoll, rax);
    t.StoreImm(rsp, n.at(lPoll2), pollRead);
    t.Lea(rcx, rsp, n.at(lPoll));
    t.MovImm(rdx, 1);
    t.Xor32(r8, r8);
    n.ws("WSAPoll");
    signExtend(t);
    t.Mov(rcx, rax);
    t.Xor32(rax, rax);
    t.Test(rcx, rcx);
    t.SetCC(Cond::E, al);
    n.out();
    t.Label(n.label("no"));
    t.Xor32(rax, rax);
    n.out();
}

void resolve(Program& p, runtime& rt) {
    netPrim n(p, rt, "os_resolve", "rsi, rdx = a host name -> rax = its IPv4 address, or -1");
    Text& t = n.t;
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, n.label("none"));
    n.store(lAt, rdi);
    n.wsaStart();
    n.load(rcx, lAt);
    n.ws("gethostbyname");
    n.store(lCount, rax);
    n.load(rax, lAt);
    rt.call("free");
    n.load(rax, lCount);
    t.Test(rax, rax);
    t.Jcc(Cond::E, n.label("none"));
    t.Load(rax, rax, 24);
    t.Test(rax, rax);
    t.Jcc(Cond::E, n.label("none"));
    t.Load(rax, rax, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, n.label("none"));
    t.Load32(rax, rax, 0);
    t.Bswap32(rax);
    n.out();
    t.Label(n.label("none"));
    t.MovImm(rax, -1);
    n.out();
}

}  // namespace

void windows::net(Program& p, runtime& rt, const std::string& name) {
    if (name == "os_tcp_open") return tcpOpen(p, rt);
    if (name == "os_tcp_listen") return tcpListen(p, rt);
    if (name == "os_tcp_accept") return tcpAccept(p, rt);
    if (name == "os_tcp_send" || name == "os_tcp_recv") return tcpTransfer(p, rt, name);
    if (name == "os_udp") return udp(p, rt);
    if (name == "os_tcp_port") return tcpPort(p, rt);
    if (name == "os_tcp_close") return tcpClose(p, rt);
    if (name == "os_tcp_shut") return tcpShut(p, rt);
    if (name == "os_tcp_quiet") return tcpQuiet(p, rt);
    if (name == "os_resolve") return resolve(p, rt);
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
