// The Linux socket primitives: IPv4 TCP and UDP through system calls. Every socket is
// close-on-exec, connections are non-blocking with TCP_NODELAY, and a send never raises
// SIGPIPE. In a program with coroutines a receive or send that finds nothing ready returns
// kAgain at once, so that the caller waits through mivo_co_wait and reads its record again;
// without coroutines nothing else can run, and the primitive polls itself.
#include "codegen/net.h"

#include <string>

#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr int32_t afInet = 2;
constexpr int32_t sockStream = 1, sockDgram = 2, sockNonblock = 0x800, sockCloexec = 0x80000;
constexpr int32_t msgNosignal = 0x4000;
constexpr int32_t pollIn = 1, pollOut = 4;
constexpr int32_t kPollMax = 0x7FFFFFFF;

void sys(Text& t, int32_t n) {
    t.MovImm(rax, n);
    t.Syscall();
}

void head(Program& p, std::string_view name, std::string_view contract) {
    routineHead(p.Text, name, contract);
}

// The kernel's IPv4 socket address at rbp + at: family, port (high byte first), address
// (first part first), eight zero bytes. addr and port must not be rcx or r11.
void sockAddr(Text& t, int32_t at, Reg addr, Reg port) {
    t.Mov(rcx, port);
    t.AndImm(rcx, 255);
    t.ShlImm(rcx, 8);
    t.Mov(r11, port);
    t.ShrImm(r11, 8);
    t.AndImm(r11, 255);
    t.Or(rcx, r11);
    t.ShlImm(rcx, 16);
    t.OrImm(rcx, afInet);
    t.Store32(rbp, at, rcx);
    t.Mov(rcx, addr);
    t.Bswap32(rcx);
    t.Store32(rbp, at + 4, rcx);
    t.StoreImm(rbp, at + 8, 0);
}

// rdx = the address << 16 | the port of the socket address at rbp + at; changes rcx.
void peerOf(Text& t, int32_t at) {
    t.Load32(rdx, rbp, at + 4);
    t.Bswap32(rdx);
    t.ShlImm(rdx, 16);
    t.LoadByte(rcx, rbp, at + 2);
    t.ShlImm(rcx, 8);
    t.Or(rdx, rcx);
    t.LoadByte(rcx, rbp, at + 3);
    t.Or(rdx, rcx);
}

// setsockopt(socket, level, option, 1); its result is not looked at.
void option(Text& t, int32_t fd, int32_t one, int32_t level, int32_t name) {
    t.StoreImm(rbp, one, 1);
    t.Load(rdi, rbp, fd);
    t.MovImm(rsi, level);
    t.MovImm(rdx, name);
    t.Lea(r10, rbp, one);
    t.MovImm(r8, 4);
    sys(t, sysSetsockopt);
}

void noDelay(Text& t, int32_t fd, int32_t one) {
    option(t, fd, one, 6, 1);  // IPPROTO_TCP, TCP_NODELAY
}

// Waits until the socket kept at rbp + fd is ready for the events, at most the milliseconds
// kept at rbp + timeout (-1: no limit): on to the code after it when ready, to timedOut when
// the time passed, to failed with rax = a negative number. Without coroutines, poll takes
// 32 bits of milliseconds: a longer wait is polled again for what is left of it.
void ready(runtime& rt, int32_t fd, int32_t events, int32_t timeout, int32_t pollSlot, int32_t rest,
           const std::string& timedOut, const std::string& failed) {
    Text& t = rt.p->Text;
    if (rt.co) {
        t.Load(rdi, rbp, fd);
        t.MovImm(rsi, events);
        t.Load(rdx, rbp, timeout);
        rt.call("co_wait");
        t.Test(rax, rax);
        t.Jcc(Cond::E, timedOut);
        // Woken because the socket is being closed.
        t.CmpImm(rax, 2);
        const std::string on = rt.uniq(".Lnet_ready");
        t.Jcc(Cond::NE, on);
        t.MovImm(rax, errBADF);
        t.Jmp(failed);
        t.Label(on);
        return;
    }
    const std::string poll = rt.uniq(".Lnet_poll"), call = rt.uniq(".Lnet_call"),
                      on = rt.uniq(".Lnet_ready");
    t.Load(rcx, rbp, timeout);
    t.Store(rbp, rest, rcx);
    t.Label(poll);
    t.Load(rcx, rbp, fd);
    t.Store32(rbp, pollSlot, rcx);
    t.MovImm(rcx, events);
    t.Store32(rbp, pollSlot + 4, rcx);
    t.Load(rdx, rbp, rest);
    clampWait(t, rdx, rcx, kPollMax, call);
    t.Lea(rdi, rbp, pollSlot);
    t.MovImm(rsi, 1);
    sys(t, sysPoll);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, poll);
    t.Test(rax, rax);
    t.Jcc(Cond::G, on);
    t.Jcc(Cond::S, failed);
    t.Load(rcx, rbp, rest);
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, poll);
    t.MovImm(rdx, kPollMax);
    t.Sub(rcx, rdx);
    t.Jcc(Cond::LE, timedOut);
    t.Store(rbp, rest, rcx);
    t.Jmp(poll);
    t.Label(on);
}

// Closes the socket at rbp + fd and returns the number at rbp + keep.
void closeAndReturn(Program& p, int32_t fd, int32_t keep) {
    Text& t = p.Text;
    t.Load(rdi, rbp, fd);
    sys(t, sysClose);
    t.Load(rax, rbp, keep);
    leave(p);
}

void tcpOpen(Program& p, runtime& rt) {
    Text& t = p.Text;
    head(p, "os_tcp_open",
         "rax = IPv4 address, rcx = port, rdx = timeout (ms or -1) -> rax = socket, or < 0");
    constexpr int32_t timeout = -8, fd = -16, addr = -32, poll = -40, err = -48, len = -56,
                      rest = -64, keep = -72, one = -80;
    enter(p, 80);
    t.Store(rbp, timeout, rdx);
    t.Mov(rdx, rcx);
    sockAddr(t, addr, rax, rdx);
    t.MovImm(rdi, afInet);
    t.MovImm(rsi, sockStream | sockNonblock | sockCloexec);
    t.Xor32(rdx, rdx);
    sys(t, sysSocket);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_tcp_open_out");
    t.Store(rbp, fd, rax);
    noDelay(t, fd, one);
    t.Load(rdi, rbp, fd);
    t.Lea(rsi, rbp, addr);
    t.MovImm(rdx, 16);
    sys(t, sysConnect);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_tcp_open_done");
    t.CmpImm(rax, errINPROGRESS);
    t.Jcc(Cond::NE, ".Los_tcp_open_fail");
    ready(rt, fd, pollOut, timeout, poll, rest, ".Los_tcp_open_timeout", ".Los_tcp_open_fail");
    t.Comment("connected, or failed: SO_ERROR says which");
    t.StoreImm(rbp, err, 0);
    t.StoreImm(rbp, len, 4);
    t.Load(rdi, rbp, fd);
    t.MovImm(rsi, 1);
    t.MovImm(rdx, 4);
    t.Lea(r10, rbp, err);
    t.Lea(r8, rbp, len);
    sys(t, sysGetsockopt);
    t.Load32(rax, rbp, err);
    t.Neg(rax);
    t.Jcc(Cond::NE, ".Los_tcp_open_fail");
    t.Label(".Los_tcp_open_done");
    t.Load(rax, rbp, fd);
    t.Label(".Los_tcp_open_out");
    leave(p);
    t.Label(".Los_tcp_open_timeout");
    t.MovImm(rax, conn::kTimedOut);
    t.Label(".Los_tcp_open_fail");
    t.Store(rbp, keep, rax);
    closeAndReturn(p, fd, keep);
}

void tcpListen(Program& p, runtime& rt) {
    Text& t = p.Text;
    head(p, "os_tcp_listen",
         "rax = port, rdx = the address (0: all) -> rax = a listening socket, or < 0");
    constexpr int32_t fd = -8, addr = -32, one = -40, keep = -48;
    enter(p, 48);
    sockAddr(t, addr, rdx, rax);
    t.MovImm(rdi, afInet);
    // Without coroutines accept itself waits for the next client.
    t.MovImm(rsi, sockStream | sockCloexec | (rt.co ? sockNonblock : 0));
    t.Xor32(rdx, rdx);
    sys(t, sysSocket);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_tcp_listen_out");
    t.Store(rbp, fd, rax);
    option(t, fd, one, 1, 2);  // SOL_SOCKET, SO_REUSEADDR
    t.Load(rdi, rbp, fd);
    t.Lea(rsi, rbp, addr);
    t.MovImm(rdx, 16);
    sys(t, sysBind);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_tcp_listen_fail");
    t.Load(rdi, rbp, fd);
    t.MovImm(rsi, 1024);
    sys(t, sysListen);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_tcp_listen_fail");
    t.Load(rax, rbp, fd);
    t.Label(".Los_tcp_listen_out");
    leave(p);
    t.Label(".Los_tcp_listen_fail");
    t.Store(rbp, keep, rax);
    closeAndReturn(p, fd, keep);
}

void tcpAccept(Program& p, runtime& rt) {
    Text& t = p.Text;
    head(p, "os_tcp_accept",
         "rax = listening socket -> rax = a connection's socket (non-blocking), or < 0; rdx = "
         "its address << 16 | its port");
    constexpr int32_t lfd = -8, addr = -32, len = -40, fd = -48, one = -56;
    enter(p, 64);
    t.Store(rbp, lfd, rax);
    t.Label(".Los_tcp_accept_again");
    t.StoreImm(rbp, len, 16);
    t.Load(rdi, rbp, lfd);
    t.Lea(rsi, rbp, addr);
    t.Lea(rdx, rbp, len);
    t.MovImm(r10, sockNonblock | sockCloexec);
    sys(t, sysAccept4);
    t.Test(rax, rax);
    t.Jcc(Cond::NS, ".Los_tcp_accept_got");
    // A client that left before it was taken, or a signal: take the next one.
    for (int32_t quiet : {errINTR, -103, -71, -1}) {
        t.CmpImm(rax, quiet);
        t.Jcc(Cond::E, ".Los_tcp_accept_again");
    }
    // Out of descriptors or memory for now: the clients being served get a moment to finish
    // instead of the server ending.
    for (int32_t busy : {-24, -23, -105, -12}) {
        t.CmpImm(rax, busy);
        t.Jcc(Cond::E, ".Los_tcp_accept_pause");
    }
    if (rt.co) {
        t.CmpImm(rax, errAGAIN);
        t.Jcc(Cond::NE, ".Los_tcp_accept_out");
        t.Load(rdi, rbp, lfd);
        t.MovImm(rsi, pollIn);
        t.MovImm(rdx, -1);
        rt.call("co_wait");
        t.CmpImm(rax, 2);
        t.Jcc(Cond::NE, ".Los_tcp_accept_again");
        t.MovImm(rax, errBADF);
    }
    t.Label(".Los_tcp_accept_out");
    leave(p);
    t.Label(".Los_tcp_accept_pause");
    t.MovImm(rax, 100);
    rt.call("pause");
    t.Jmp(".Los_tcp_accept_again");
    t.Label(".Los_tcp_accept_got");
    t.Store(rbp, fd, rax);
    noDelay(t, fd, one);
    peerOf(t, addr);
    t.Load(rax, rbp, fd);
    leave(p);
}

// A child's channel is a Unix-domain socket pair. A child that ends with input it never read
// resets the pair, but the system reports the reset only once every byte the child wrote has
// been received: on such a socket the reset received (rax) is the end of the child's output, 0.
// The socket is kept at rbp + fd; rbp + domain and rbp + size are room for getsockopt.
void childEnd(Text& t, int32_t fd, int32_t domain, int32_t size, const std::string& l) {
    t.CmpImm(rax, errCONNRESET);
    t.Jcc(Cond::NE, l + "_kept");
    t.StoreImm(rbp, domain, 0);
    t.StoreImm(rbp, size, 4);
    t.Load(rdi, rbp, fd);
    t.MovImm(rsi, 1);   // SOL_SOCKET
    t.MovImm(rdx, 39);  // SO_DOMAIN
    t.Lea(r10, rbp, domain);
    t.Lea(r8, rbp, size);
    sys(t, sysGetsockopt);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, l + "_reset");
    t.Load32(rcx, rbp, domain);
    t.CmpImm(rcx, 1);  // AF_UNIX
    t.Jcc(Cond::NE, l + "_reset");
    t.Xor32(rax, rax);
    t.Jmp(l + "_kept");
    t.Label(l + "_reset");
    t.MovImm(rax, errCONNRESET);
    t.Label(l + "_kept");
}

// os_tcp_send and os_tcp_recv.
void tcpTransfer(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    const bool send = name == "os_tcp_send";
    const std::string l = ".L" + name;
    head(p, name,
         "rax = socket, rsi = bytes, rcx = how many, rdx = timeout (ms or -1) -> rax = bytes "
         "received (0: the end) or sent, or < 0 (-11: nothing ready, with coroutines)");
    constexpr int32_t fd = -8, at = -16, count = -24, timeout = -32, poll = -40, rest = -48,
                      domain = -56, size = -64;
    enter(p, 64);
    t.Store(rbp, fd, rax);
    t.Store(rbp, at, rsi);
    t.Store(rbp, count, rcx);
    t.Store(rbp, timeout, rdx);
    t.Label(l + "_again");
    t.Load(rdi, rbp, fd);
    t.Load(rsi, rbp, at);
    t.Load(rdx, rbp, count);
    t.MovImm(r10, send ? msgNosignal : 0);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    sys(t, send ? sysSendto : sysRecvfrom);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, l + "_again");
    if (!rt.co) {
        t.CmpImm(rax, errAGAIN);
        t.Jcc(Cond::NE, l + "_done");
        ready(rt, fd, send ? pollOut : pollIn, timeout, poll, rest, l + "_timeout", l + "_done");
        t.Jmp(l + "_again");
        t.Label(l + "_timeout");
        t.MovImm(rax, conn::kTimedOut);
    }
    t.Label(l + "_done");
    if (!send) childEnd(t, fd, domain, size, l);
    leave(p);
}

void udp(Program& p, runtime& rt) {
    Text& t = p.Text;
    head(p, "os_udp",
         "rax = IPv4 address, rcx = port, rsi, rdx = message, rdi = room for the answer, r8 = "
         "its size, r9 = timeout (ms) -> rax = the answer's length, or < 0");
    constexpr int32_t timeout = -8, msg = -16, len = -24, room = -32, size = -40, fd = -48,
                      addr = -64, poll = -72, rest = -80, keep = -88;
    enter(p, 96);
    t.Store(rbp, msg, rsi);
    t.Store(rbp, len, rdx);
    t.Store(rbp, room, rdi);
    t.Store(rbp, size, r8);
    // No time to wait takes only an answer that is there already.
    t.Test(r9, r9);
    t.Jcc(Cond::G, ".Los_udp_limit");
    t.Xor32(r9, r9);
    t.Label(".Los_udp_limit");
    t.Store(rbp, timeout, r9);
    t.Mov(rdx, rcx);
    sockAddr(t, addr, rax, rdx);
    t.MovImm(rdi, afInet);
    t.MovImm(rsi, sockDgram | sockNonblock | sockCloexec);
    t.Xor32(rdx, rdx);
    sys(t, sysSocket);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_udp_out");
    t.Store(rbp, fd, rax);
    t.Comment(
        "connect it to the server (so that a refusal comes back as an error), send, and wait "
        "for one answer");
    t.Load(rdi, rbp, fd);
    t.Lea(rsi, rbp, addr);
    t.MovImm(rdx, 16);
    sys(t, sysConnect);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_udp_fail");
    t.Load(rdi, rbp, fd);
    t.Load(rsi, rbp, msg);
    t.Load(rdx, rbp, len);
    t.MovImm(r10, msgNosignal);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    sys(t, sysSendto);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Los_udp_fail");
    t.Label(".Los_udp_again");
    t.Load(rdi, rbp, fd);
    t.Load(rsi, rbp, room);
    t.Load(rdx, rbp, size);
    t.Xor32(r10, r10);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    sys(t, sysRecvfrom);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".Los_udp_again");
    t.CmpImm(rax, errAGAIN);
    t.Jcc(Cond::NE, ".Los_udp_fail");
    ready(rt, fd, pollIn, timeout, poll, rest, ".Los_udp_timeout", ".Los_udp_fail");
    t.Jmp(".Los_udp_again");
    t.Label(".Los_udp_timeout");
    t.MovImm(rax, conn::kTimedOut);
    t.Label(".Los_udp_fail");
    t.Store(rbp, keep, rax);
    closeAndReturn(p, fd, keep);
    t.Label(".Los_udp_out");
    leave(p);
}

void tcpPort(Program& p) {
    Text& t = p.Text;
    head(p, "os_tcp_port",
         "rax = listening socket -> rax = its port (getsockname = 51), 0 if it can't say");
    constexpr int32_t addr = -24, len = -32;
    enter(p, 32);
    t.StoreImm(rbp, len, 16);
    t.Mov(rdi, rax);
    t.Lea(rsi, rbp, addr);
    t.Lea(rdx, rbp, len);
    sys(t, sysGetsockname);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_tcp_port_got");
    t.Xor32(rax, rax);
    leave(p);
    t.Label(".Los_tcp_port_got");
    t.LoadByte(rax, rbp, addr + 2);
    t.ShlImm(rax, 8);
    t.LoadByte(rcx, rbp, addr + 3);
    t.Or(rax, rcx);
    leave(p);
}

// poll with no time to wait: a socket with nothing on it gives 0; readable (bytes or the
// peer's end), an error or a failed call all count as not quiet.
void tcpQuiet(Program& p) {
    Text& t = p.Text;
    head(p, "os_tcp_quiet",
         "rax = socket -> rax = 1 when nothing is there to read right now (poll = 7, no wait), "
         "else 0");
    constexpr int32_t pfd = -8;
    enter(p, 16);
    t.Store32(rbp, pfd, rax);
    t.MovImm(rcx, pollIn);  // events; revents, above them, start at 0
    t.Store32(rbp, pfd + 4, rcx);
    t.Label(".Los_tcp_quiet_again");
    t.Lea(rdi, rbp, pfd);
    t.MovImm(rsi, 1);
    t.Xor32(rdx, rdx);
    sys(t, sysPoll);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".Los_tcp_quiet_again");
    t.Mov(rcx, rax);
    t.Xor32(rax, rax);
    t.Test(rcx, rcx);
    t.SetCC(Cond::E, al);
    leave(p);
}

}  // namespace

void linuxSyscallTarget::net(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_tcp_open") {
        tcpOpen(p, rt);
    } else if (name == "os_tcp_listen") {
        tcpListen(p, rt);
    } else if (name == "os_tcp_accept") {
        tcpAccept(p, rt);
    } else if (name == "os_tcp_send" || name == "os_tcp_recv") {
        tcpTransfer(p, rt, name);
    } else if (name == "os_udp") {
        udp(p, rt);
    } else if (name == "os_tcp_port") {
        tcpPort(p);
    } else if (name == "os_tcp_quiet") {
        tcpQuiet(p);
    } else if (name == "os_tcp_close") {
        head(p, name, "rax = socket: close it");
        t.Mov(rdi, rax);
        sys(t, sysClose);
        t.Ret();
    } else if (name == "os_tcp_shut") {
        head(p, name, "rax = socket: shut its sending side -> rax = 0, or < 0 (not a socket)");
        t.Mov(rdi, rax);
        t.MovImm(rsi, 1);  // SHUT_WR
        sys(t, sysShutdown);
        t.Ret();
    } else if (name == "os_resolve") {
        head(p, name, "rsi, rdx = a host name -> rax = -2: net.mivo finds the address itself");
        t.MovImm(rax, -2);
        t.Ret();
    } else {
        Faultf("codegen: unknown runtime routine %s", name);
    }
}

}  // namespace mivo::codegen
