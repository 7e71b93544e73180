// TCP connections of built programs: the record, its display and release, the network errors,
// connecting, listening, accepting, closing, one UDP question, and the lowering of the network
// instructions. Reads and writes are in net_io.cpp. What waits is the target's primitives and,
// in a program with coroutines, mivo_co_wait.
#include "codegen/net.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/errors.h"
#include "codegen/lower.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;
using namespace conn;

// Reads and writes (net_io.cpp).
void tcpIoRoutines(routineFamily& f);

namespace {

// A network message: constant pieces and the placeholders %n (the name in rsi, rdx), %e (the
// words of the error number in rcx), %a and %b (the numbers in r10 and r11).
struct netTemplate {
    std::string_view name;
    std::vector<std::string_view> pieces;
};

static_assert(kMaxLine == 1048576, "the line limit's message");

const std::vector<netTemplate>& templates() {
    static const std::vector<netTemplate> table = {
        {"tcp_err_noaddr", {"cannot connect to ", "%n", ": no address found"}},
        {"tcp_err_port", {"cannot connect to ", "%n", ": the port must be 1 to 65535"}},
        {"tcp_err_connect", {"cannot connect to ", "%n", ": ", "%e"}},
        {"tcp_err_read_timeout", {"timed out reading from ", "%n"}},
        {"tcp_err_read", {"cannot read from ", "%n", ": ", "%e"}},
        {"tcp_err_early",
         {"the connection to ", "%n", " closed after ", "%a", " of ", "%b", " bytes"}},
        {"tcp_err_noline", {"the connection to ", "%n", " closed before a line"}},
        {"tcp_err_long", {"a line from ", "%n", " is longer than ", "1048576", " bytes"}},
        {"tcp_err_neg", {"cannot read ", "%a", " bytes from ", "%n"}},
        {"tcp_err_write_timeout", {"timed out writing to ", "%n"}},
        {"tcp_err_write", {"cannot write to ", "%n", ": ", "%e"}},
        {"tcp_err_closed", {"the connection to ", "%n", " is closed"}},
        {"tcp_err_listen", {"cannot listen on port ", "%a", ": ", "%e"}},
        {"tcp_err_listen_port", {"cannot listen on port ", "%a", ": the port must be 0 to 65535"}},
        {"tcp_err_accept", {"cannot accept a connection: ", "%e"}},
        {"tcp_err_unlistened", {"cannot accept a connection: the listener is closed"}},
    };
    return table;
}

// The words of error numbers, Linux's and the Windows socket codes alike.
struct errWords {
    std::string_view text;
    std::vector<int32_t> numbers;
};
const std::vector<errWords>& errTable() {
    static const std::vector<errWords> table = {
        {"timed out", {-kTimedOut, 110, 10060}},
        {"connection refused", {111, 10061}},
        {"the host can't be reached", {101, 113, 10051, 10065}},
        // With a child's pipes on Windows: its input's reader is gone.
        {"the connection was reset", {104, 32, 10054, 10053, 109, 232}},
        {"the port is in use", {98, 10048}},
        {"permission denied", {13, 10013}},
    };
    return table;
}

void tcpError(runtime& rt, const netTemplate& m) {
    Text& t = rt.p->Text;
    routineHead(t, m.name,
                "rsi, rdx = the name, r10, r11 = numbers, rcx = an error number, r8/r9 = "
                "position: raise error 14");
    constexpr Slot a = -8, b = -16, e = -24, name = -32, len = -40, pos = -48, msg = -64;
    enter(*rt.p, 64);
    storeSlots(t,
               {{a, r10}, {b, r11}, {e, rcx}, {name, rsi}, {len, rdx}, {pos, r8}, {pos - 8, r9}});
    // The constant pieces, two numbers and the longest error words fit in 160 bytes.
    t.Mov(rcx, rdx);
    t.AddImm(rcx, 160);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, msg, rax);
    t.Mov(rdi, rax);
    for (size_t i = 0; i < m.pieces.size(); i++) {
        const std::string_view piece = m.pieces[i];
        if (piece == "%n") {
            t.Load(rsi, rbp, name);
            t.Load(rcx, rbp, len);
            t.RepMovsb();
        } else if (piece == "%e") {
            t.Load(rcx, rbp, e);
            rt.call("err_text");
        } else if (piece == "%a" || piece == "%b") {
            t.Load(rax, rbp, piece == "%a" ? a : b);
            rt.call("itoa");
        } else {
            rt.putConst(support::Format("mivo_te_%s_%d", m.name, int64_t(i)), piece);
        }
    }
    raiseNew(rt, 14, msg, pos);
}

void errText(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "err_text",
                "rcx = an error number (or -tcpTimedOut), rdi = where -> rdi = after the text");
    const auto& table = errTable();
    for (size_t row = 0; row < table.size(); row++) {
        for (int32_t n : table[row].numbers) {
            t.CmpImm(rcx, n);
            t.Jcc(Cond::E, support::Format(".Let_%d", int64_t(row)));
        }
    }
    t.Mov(r8, rcx);
    rt.putConst("mivo_et_error", "error ");
    t.Mov(rax, r8);
    rt.call("itoa");
    t.Ret();
    for (size_t row = 0; row < table.size(); row++) {
        t.Label(support::Format(".Let_%d", int64_t(row)));
        rt.putConst(support::Format("mivo_et_%d", int64_t(row)), table[row].text);
        t.Ret();
    }
}

void tcpWrap(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_wrap",
                "rax = socket, rsi, rdi = its name (it goes into the connection) -> rax = a new "
                "connection");
    // The frame: the socket, its name (two words), the new connection.
    constexpr Slot kSocketNumber = -8, kPeerName = -16, kPeerNameLength = -24, kConnection = -32;
    enter(*rt.p, 32);
    t.Store(rbp, kSocketNumber, rax);
    t.Store(rbp, kPeerName, rsi);
    t.Store(rbp, kPeerNameLength, rdi);
    t.MovImm(rcx, kRecord);
    rt.newObject(ir::TypeTCP);
    t.Store(rbp, kConnection, rax);
    t.Load(rcx, rbp, kSocketNumber);
    t.Store(rax, kSocket, rcx);
    t.StoreImm(rax, kTimeout, -1);
    t.Load(rcx, rbp, kPeerName);
    t.Store(rax, kName, rcx);
    t.Load(rcx, rbp, kPeerNameLength);
    t.Store(rax, kName + 8, rcx);
    t.StoreImm(rax, kCap, kStartBuffer);
    t.MovImm(rcx, kStartBuffer);
    rt.call("alloc");
    t.Load(rdx, rbp, kConnection);
    t.Store(rdx, kBuffer, rax);
    t.Mov(rax, rdx);
    leave(*rt.p);
}

void relTcp(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "rel_tcp", "rax = a connection: close it, free its buffer and name, then it");
    constexpr Slot kConnection = -8;
    enter(*rt.p, 16);
    t.Store(rbp, kConnection, rax);
    rt.call("tcp_close");
    t.Load(rax, rbp, kConnection);
    t.Load(rax, rax, kBuffer);
    rt.call("free");
    t.Load(rax, rbp, kConnection);
    t.Load(rax, rax, kName);
    rt.call("unref");
    t.Load(rax, rbp, kConnection);
    t.Load(rax, rax, kTls);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lrt_free");
    rt.call("unref");
    t.Label(".Lrt_free");
    t.Load(rax, rbp, kConnection);
    rt.call("rc_free");
    leave(*rt.p);
}

// show_tcp and show_proc: the opening text, the name, ")".
void showConn(runtime& rt, std::string_view name, std::string_view open) {
    Text& t = rt.p->Text;
    routineHead(t, name,
                support::Format("rax = a %s; writes %sname)",
                                name == "show_tcp" ? "connection" : "process", open));
    constexpr Slot kShown = -8;  // the connection or process
    enter(*rt.p, 16);
    t.Store(rbp, kShown, rax);
    rt.write(name == "show_tcp" ? "mivo_tcp_open" : "mivo_proc_open", open);
    t.Load(rax, rbp, kShown);
    t.Load(rsi, rax, kName);
    t.Load(rdx, rax, kName + 8);
    rt.call("out");
    rt.write("mivo_buf_close", ")");
    leave(*rt.p);
}

// The frame of tcp_connect: the name (two words), the address, the port, the timeout, the
// position (two words).
constexpr Slot kConnectName = -8, kConnectNameLength = -16, kConnectAddress = -24,
               kConnectPort = -32, kConnectTimeout = -40, kConnectPos = -48;

// The raise step of tcp_connect: the name and the position taken back from its frame.
void raiseKept(runtime& rt, std::string_view raiser) {
    Text& t = rt.p->Text;
    t.Load(rsi, rbp, kConnectName);
    t.Load(rdx, rbp, kConnectNameLength);
    t.Load(r8, rbp, kConnectPos);
    t.Load(r9, rbp, kConnectPos - 8);
    rt.call(raiser);
}

void tcpConnect(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_connect",
                "rsi, rdi = the name (it goes into the connection), rax = IPv4 address, rcx = "
                "port, r10 = timeout (ms or -1), r8/r9 = position -> rax = a new connection");
    enter(*rt.p, 64);
    storeSlots(t, {{kConnectName, rsi},
                   {kConnectNameLength, rdi},
                   {kConnectAddress, rax},
                   {kConnectPort, rcx},
                   {kConnectPos, r8},
                   {kConnectPos - 8, r9}});
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Ltc_addr");
    t.Lea(rdx, rcx, -1);
    t.CmpImm(rdx, 65534);
    t.Jcc(Cond::A, ".Ltc_port");
    // No time given, or 0 or less, waits as long as the system tries.
    t.Test(r10, r10);
    t.Jcc(Cond::G, ".Ltc_limit");
    t.MovImm(r10, -1);
    t.Label(".Ltc_limit");
    t.Store(rbp, kConnectTimeout, r10);
    t.Mov(rdx, r10);
    callOrFail(rt, "os_tcp_open", ".Ltc_open", Cond::S);
    t.Load(rsi, rbp, kConnectName);
    t.Load(rdi, rbp, kConnectNameLength);
    rt.call("tcp_wrap");
    leave(*rt.p);
    t.Label(".Ltc_addr");
    raiseKept(rt, "tcp_err_noaddr");
    t.Label(".Ltc_port");
    raiseKept(rt, "tcp_err_port");
    t.Label(".Ltc_open");
    t.Mov(rcx, rax);
    t.Neg(rcx);
    raiseKept(rt, "tcp_err_connect");
}

void tcpListen(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_listen",
                "rax = port (or port | address << 16 | 1 << 48), r8/r9 = position -> rax = the "
                "listening socket");
    // The frame: the position (two words), the port.
    constexpr Slot kPos = -8, kPort = -24;
    enter(*rt.p, 32);
    t.Store(rbp, kPos, r8);
    t.Store(rbp, kPos - 8, r9);
    t.Mov(rdx, rax);
    t.ShrImm(rdx, 48);
    t.CmpImm(rdx, 1);
    t.Jcc(Cond::NE, ".Ltl_all");
    t.Mov(rdx, rax);
    t.ShrImm(rdx, 16);
    t.Mov32(rdx, rdx);
    t.AndImm(rax, 0xFFFF);
    t.Jmp(".Ltl_port");
    t.Label(".Ltl_all");
    t.Xor32(rdx, rdx);
    t.Label(".Ltl_port");
    t.Store(rbp, kPort, rax);
    t.MovImm(rcx, 65535);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::A, ".Ltl_range");
    callOrFail(rt, "os_tcp_listen", ".Ltl_fail", Cond::S);
    leave(*rt.p);
    t.Label(".Ltl_range");
    t.Load(r10, rbp, kPort);
    t.Xor32(rdx, rdx);
    t.Load(r8, rbp, kPos);
    t.Load(r9, rbp, kPos - 8);
    rt.call("tcp_err_listen_port");
    t.Label(".Ltl_fail");
    t.Mov(rcx, rax);
    t.Neg(rcx);
    t.Load(r10, rbp, kPort);
    t.Xor32(rdx, rdx);
    t.Load(r8, rbp, kPos);
    t.Load(r9, rbp, kPos - 8);
    rt.call("tcp_err_listen");
}

void tcpAccept(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_accept",
                "rax = listening socket, r8/r9 = position -> rax = a new connection, named by "
                "the client's address (a.b.c.d:port)");
    // The frame: the position (two words), the new socket, the client's address, the name
    // made of it.
    constexpr Slot kPos = -8, kAccepted = -24, kPeer = -32, kPeerName = -40;
    enter(*rt.p, 48);
    t.Store(rbp, kPos, r8);
    t.Store(rbp, kPos - 8, r9);
    callOrFail(rt, "os_tcp_accept", ".Lta_fail", Cond::S);
    t.Store(rbp, kAccepted, rax);
    t.Store(rbp, kPeer, rdx);
    t.MovImm(rcx, 24);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kPeerName, rax);
    t.Mov(rdi, rax);
    for (int shift : {40, 32, 24, 16}) {
        t.Load(rax, rbp, kPeer);
        t.ShrImm(rax, uint8_t(shift));
        t.AndImm(rax, 255);
        rt.call("itoa");
        t.StoreByteImm(rdi, 0, shift == 16 ? ':' : '.');
        t.Inc(rdi);
    }
    t.Load(rax, rbp, kPeer);
    t.AndImm(rax, 0xFFFF);
    rt.call("itoa");
    t.Load(rsi, rbp, kPeerName);
    t.Sub(rdi, rsi);
    t.Load(rax, rbp, kAccepted);
    rt.call("tcp_wrap");
    leave(*rt.p);
    t.Label(".Lta_fail");
    // -9: the listener was closed while this accept waited.
    t.CmpImm(rax, -9);
    t.Jcc(Cond::E, ".Lta_closed");
    t.Mov(rcx, rax);
    t.Neg(rcx);
    t.Xor32(rdx, rdx);
    t.Load(r8, rbp, kPos);
    t.Load(r9, rbp, kPos - 8);
    rt.call("tcp_err_accept");
    t.Label(".Lta_closed");
    t.Xor32(rdx, rdx);
    t.Load(r8, rbp, kPos);
    t.Load(r9, rbp, kPos - 8);
    rt.call("tcp_err_unlistened");
}

void tcpClose(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_close", "rax = a connection: close it, if it is open");
    t.Load(rcx, rax, kSocket);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, ".Ltcl_done");
    t.StoreImm(rax, kSocket, -1);
    t.StoreImm(rax, kRead, 0);
    t.StoreImm(rax, kEnd, 0);
    if (rt.co) {
        // A coroutine waiting on the socket wakes before the number can be given out again,
        // and finds its connection closed.
        t.Push(rcx);
        t.Mov(rdi, rcx);
        rt.call("co_wake");
        t.Pop(rcx);
    }
    t.Mov(rax, rcx);
    rt.call("os_tcp_close");
    t.Label(".Ltcl_done");
    t.Ret();
}

// A kept connection is used again only when nothing of an earlier answer, nor the peer's end,
// waits on it: the unread bytes of its buffer, then one look at the socket that does not wait.
void tcpQuiet(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_quiet",
                "rax = a connection -> rax = 1 when nothing waits to be read on it, else 0 (also "
                "when closed)");
    enter(*rt.p, 16);
    t.Load(rcx, rax, kSocket);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, ".Ltq_no");
    t.Load(rdx, rax, kEnd);
    t.Load(rsi, rax, kRead);
    t.Cmp(rdx, rsi);
    t.Jcc(Cond::NE, ".Ltq_no");
    t.Mov(rax, rcx);
    rt.call("os_tcp_quiet");
    leave(*rt.p);
    t.Label(".Ltq_no");
    t.Xor32(rax, rax);
    leave(*rt.p);
}

// An explicit close: the record is closed as tcp_close does, but the peer is told the end
// first (the sending side shut) and, when it was still sending, what it sends is read and
// dropped until its end or the bounds: closing a socket with unread input resets the
// connection, and a reset can take the answer just written away from the peer.
void tcpShutClose(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "tcp_shut_close",
                "rax = a connection: close it, if it is open, its sending side first, reading "
                "what the peer still sends (up to kLingerBytes, for kLingerMs)");
    constexpr Slot fRec = -8, fSock = -16, fDeadline = -24, fGot = -32, fPending = -40, fLeft = -48;
    enter(*rt.p, 48);
    t.Store(rbp, fRec, rax);
    t.Load(rcx, rax, kSocket);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, ".Ltsc_done");
    t.Store(rbp, fSock, rcx);
    // Unread bytes in the buffer: the peer sent more than was read.
    t.Load(rdx, rax, kEnd);
    t.Load(rsi, rax, kRead);
    t.Sub(rdx, rsi);
    t.Store(rbp, fPending, rdx);
    t.StoreImm(rbp, fGot, 0);
    t.StoreImm(rax, kSocket, -1);
    t.StoreImm(rax, kRead, 0);
    t.StoreImm(rax, kEnd, 0);
    if (rt.co) {
        // A read under way in another coroutine has the buffer: only the sending side is shut.
        t.Load(rdx, rax, kBusy);
        t.AndImm(rdx, 1);
        t.Jcc(Cond::E, ".Ltsc_wake");
        t.StoreImm(rbp, fGot, kLingerBytes);
        t.Label(".Ltsc_wake");
        t.Mov(rdi, rcx);
        rt.call("co_wake");
    }
    t.Load(rax, rbp, fSock);
    rt.call("os_tcp_shut");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Ltsc_close");
    rt.call("co_now");
    t.AddImm(rax, kLingerMs);
    t.Store(rbp, fDeadline, rax);
    t.Label(".Ltsc_more");
    t.Load(rax, rbp, fGot);
    t.CmpImm(rax, kLingerBytes);
    t.Jcc(Cond::GE, ".Ltsc_close");
    // Nothing pending yet: only what is there already is looked at.
    t.Xor32(rdx, rdx);
    t.Load(rcx, rbp, fPending);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ltsc_recv");
    rt.call("co_now");
    t.Load(rdx, rbp, fDeadline);
    t.Sub(rdx, rax);
    t.Jcc(Cond::LE, ".Ltsc_close");
    t.Label(".Ltsc_recv");
    t.Store(rbp, fLeft, rdx);
    t.Load(rcx, rbp, fRec);
    t.Load(rsi, rcx, kBuffer);
    t.Load(rcx, rcx, kCap);
    t.Load(rax, rbp, fSock);
    rt.call("os_tcp_recv");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Ltsc_close");
    t.Jcc(Cond::S, ".Ltsc_none");
    t.Load(rcx, rbp, fGot);
    t.Add(rcx, rax);
    t.Store(rbp, fGot, rcx);
    t.StoreImm(rbp, fPending, 1);
    t.Jmp(".Ltsc_more");
    t.Label(".Ltsc_none");
    if (rt.co) {
        t.CmpImm(rax, kAgain);
        t.Jcc(Cond::NE, ".Ltsc_close");
        t.Load(rcx, rbp, fPending);
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, ".Ltsc_close");
        t.Load(rdi, rbp, fSock);
        t.MovImm(rsi, rt.os->Name() == "windows" ? 0x100 : 1);  // POLLIN as the target names it
        t.Load(rdx, rbp, fLeft);
        rt.call("co_wait");
        t.Test(rax, rax);
        t.Jcc(Cond::NE, ".Ltsc_more");
    }
    t.Label(".Ltsc_close");
    t.Load(rax, rbp, fSock);
    rt.call("os_tcp_close");
    t.Label(".Ltsc_done");
    leave(*rt.p);
}

void udp(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "udp",
                "rax = IPv4 address, rcx = port, rsi, rdx = message, r9 = timeout (ms) -> rax, "
                "rdx = the answer (a new str), or \"\"");
    // The frame: the address, the port, the message (two words), the timeout, the room the
    // answer is read into and the bytes read. The answer, made, takes the address's and the
    // port's slots.
    constexpr Slot kAddress = -8, kPort = -16, kMessage = -24, kMessageLength = -32,
                   kTimeoutMs = -40, kRoom = -48, kGot = -56, kAnswer = kAddress,
                   kAnswerLength = kPort;
    enter(*rt.p, 64);
    storeSlots(
        t,
        {{kAddress, rax}, {kPort, rcx}, {kMessage, rsi}, {kMessageLength, rdx}, {kTimeoutMs, r9}});
    t.MovImm(rcx, 4096);
    rt.call("alloc");
    t.Store(rbp, kRoom, rax);
    loadSlots(
        t, {{kAddress, rax}, {kPort, rcx}, {kMessage, rsi}, {kMessageLength, rdx}, {kRoom, rdi}});
    t.MovImm(r8, 4096);
    t.Load(r9, rbp, kTimeoutMs);
    rt.call("os_udp");
    t.Store(rbp, kGot, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Lu_none");
    t.Load(rsi, rbp, kRoom);
    t.Mov(rdx, rax);
    rt.call("make_str");
    t.Store(rbp, kAnswer, rax);
    t.Store(rbp, kAnswerLength, rdx);
    t.Load(rax, rbp, kRoom);
    rt.call("free");
    t.Load(rax, rbp, kAnswer);
    t.Load(rdx, rbp, kAnswerLength);
    leave(*rt.p);
    t.Label(".Lu_none");
    t.Load(rax, rbp, kRoom);
    rt.call("free");
    rt.ascii("mivo_empty", "");
    t.LeaRIP(rax, "mivo_empty");
    t.Xor32(rdx, rdx);
    leave(*rt.p);
}

const std::set<std::string, std::less<>> kTargetNames = {
    "os_udp",       "os_resolve",    "os_tcp_port",   "os_tcp_recv", "os_tcp_send", "os_tcp_open",
    "os_tcp_close", "os_tcp_accept", "os_tcp_listen", "os_tcp_shut", "os_tcp_quiet"};

// A word that the virtual stack lent without a reference gets one, for a record to keep.
void ownWord(runtime& rt, int64_t w) {
    if (auto it = rt.noDrop.find(w); it != rt.noDrop.end() && it->second) {
        word(rt.p->Text, rax, w);
        rt.call("ref");
    }
}

}  // namespace

void tcpRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"udp", udp},
        {"rel_tcp", relTcp},
        {"tcp_wrap", tcpWrap},
        {"err_text", errText},
        {"tcp_close", tcpClose},
        {"tcp_shut_close", tcpShutClose},
        {"tcp_quiet", tcpQuiet},
        {"tcp_listen", tcpListen},
        {"tcp_accept", tcpAccept},
        {"tcp_connect", tcpConnect},
    };
    f.add(routines);
    for (const netTemplate& m : templates())
        f.add(m.name, [&m](runtime& rt, const std::string&) { tcpError(rt, m); });
    tcpIoRoutines(f);
    f.add("show_tcp", [](runtime& rt) { showConn(rt, "show_tcp", "tcp("); });
    for (std::string_view n : kTargetNames)
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->net(*rt.p, rt, name); });
}

// The display of a process lives with the connection's.
void showProc(runtime& rt) {
    showConn(rt, "show_proc", "process(");
}

void tcpCode(Program& p, runtime& rt, const ir::Instr& in, const std::function<void()>& position) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::TCP_CONNECT:
            // The name's reference passes into the connection.
            ownWord(rt, 4);
            word(t, rsi, 4);
            word(t, rdi, 3);
            word(t, rax, 2);
            word(t, rcx, 1);
            word(t, r10, 0);
            position();
            rt.call("tcp_connect");
            done(p, rt, 5, {}, {rax});
            return;
        case ir::TCP_WRITE:
            word(t, rax, 2);
            word(t, rsi, 1);
            word(t, rcx, 0);
            position();
            rt.call("tcp_write");
            done(p, rt, 3, {1, 2}, {});
            return;
        case ir::TCP_READ:
            if (in.B == int64_t(ir::TcpReadSub::Count)) {
                word(t, rax, 1);
                word(t, rcx, 0);
                position();
                rt.call("tcp_read_n");
                done(p, rt, 2, {1}, {rax, rdx});
                return;
            }
            word(t, rax, 0);
            position();
            rt.call(in.B == int64_t(ir::TcpReadSub::All) ? "tcp_read_all" : "tcp_line");
            done(p, rt, 1, {0}, {rax, rdx});
            return;
        case ir::TCP:
            if (in.B == int64_t(ir::TcpSub::Timeout)) {
                word(t, rax, 1);
                word(t, rcx, 0);
                const std::string to = rt.uniq(".Lto");
                t.Test(rcx, rcx);
                t.Jcc(Cond::G, to);
                t.MovImm(rcx, -1);
                t.Label(to);
                t.Store(rax, kTimeout, rcx);
                done(p, rt, 2, {1}, {});
            } else if (in.B == int64_t(ir::TcpSub::Close)) {
                word(t, rax, 0);
                rt.call("tcp_shut_close");
                done(p, rt, 1, {0}, {});
            } else if (in.B == int64_t(ir::TcpSub::Quiet)) {
                word(t, rax, 0);
                rt.call("tcp_quiet");
                done(p, rt, 1, {0}, {rax});
            }
            return;
        case ir::TLS_SLOT:
            switch (in.B) {
                case int64_t(ir::TlsSlotSub::On):
                    word(t, rax, 0);
                    t.Load(rcx, rax, kTls);
                    t.Xor32(rax, rax);
                    t.Test(rcx, rcx);
                    t.SetCC(Cond::NE, al);
                    done(p, rt, 1, {0}, {rax});
                    return;
                case int64_t(ir::TlsSlotSub::Get): {
                    const std::string none = rt.uniq(".Ltls_none");
                    word(t, rax, 0);
                    t.Load(rax, rax, kTls);
                    t.Test(rax, rax);
                    t.Jcc(Cond::E, none);
                    rt.call("ref");
                    t.Label(none);
                    done(p, rt, 1, {0}, {rax});
                    return;
                }
                case int64_t(ir::TlsSlotSub::Set):
                case int64_t(ir::TlsSlotSub::Clear): {
                    // The slot takes the object word's reference and gives back the old one.
                    const std::string none = rt.uniq(".Ltls_old");
                    if (in.B == int64_t(ir::TlsSlotSub::Set)) ownWord(rt, 0);
                    word(t, r10, in.B == int64_t(ir::TlsSlotSub::Set) ? 1 : 0);
                    t.Load(rax, r10, kTls);
                    if (in.B == int64_t(ir::TlsSlotSub::Set)) {
                        word(t, rcx, 0);
                    } else {
                        t.Xor32(rcx, rcx);
                    }
                    t.Store(r10, kTls, rcx);
                    t.Test(rax, rax);
                    t.Jcc(Cond::E, none);
                    rt.call("unref");
                    t.Label(none);
                    if (in.B == int64_t(ir::TlsSlotSub::Set)) {
                        done(p, rt, 2, {1}, {});
                    } else {
                        done(p, rt, 1, {0}, {});
                    }
                    return;
                }
                case int64_t(ir::TlsSlotSub::Name):
                    word(t, rax, 0);
                    t.Load(rax, rax, kName);
                    rt.call("ref");
                    word(t, rdx, 0);
                    t.Load(rdx, rdx, kName + 8);
                    done(p, rt, 1, {0}, {rax, rdx});
                    return;
                default:
                    return;
            }
        case ir::TCP_LISTEN:
            word(t, rax, 0);
            if (in.B == int64_t(ir::ListenSub::Close)) {
                if (rt.co) {
                    t.Mov(rdi, rax);
                    rt.call("co_wake");
                    word(t, rax, 0);
                }
                rt.call("os_tcp_close");
                done(p, rt, 1, {}, {});
            } else if (in.B == int64_t(ir::ListenSub::Port)) {
                rt.call("os_tcp_port");
                done(p, rt, 1, {}, {rax});
            } else {
                position();
                rt.call("tcp_listen");
                done(p, rt, 1, {}, {rax});
            }
            return;
        case ir::TCP_ACCEPT:
            word(t, rax, 0);
            position();
            rt.call("tcp_accept");
            done(p, rt, 1, {}, {rax});
            return;
        case ir::UDP:
            word(t, rax, 4);
            word(t, rcx, 3);
            word(t, rsi, 2);
            word(t, rdx, 1);
            word(t, r9, 0);
            rt.call("udp");
            done(p, rt, 5, {2}, {rax, rdx});
            return;
        case ir::RESOLVE:
            word(t, rsi, 1);
            word(t, rdx, 0);
            rt.call("os_resolve");
            done(p, rt, 2, {1}, {rax});
            return;
        default:
            return;
    }
}

}  // namespace mivo::codegen
