// TCP connections, listeners, UDP questions and name lookup in the interpreter. A wait parks
// the waiting coroutine in the scheduler's poll while the others go on; a run stopped from
// outside rings the poll awake, and a run's own end shuts its sockets down, which wakes every
// waiter at once.
#include "vm/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "ir/subops.h"
#include "support/format.h"

namespace mivo::vm {

namespace {

// A line longer than this is refused rather than gathered: a peer sets no memory of ours
// without a bound.
constexpr size_t kMaxLine = 1 << 20;
// Counted reads of at least this many bytes go straight into the text they give.
constexpr int64_t kDirectRead = 1 << 16;
// and at most this many: the text is set aside whole before the bytes come (its pages are only
// touched as they do), and a larger count takes the gathering path, which holds only what came.
constexpr int64_t kDirectMost = int64_t{1} << 30;
constexpr int kSlice = 100;  // ms: how soon a wait notices a run stopped from outside
// A connection closed with input still coming reads and drops at most this much of it, for at
// most this long, as built programs do.
constexpr size_t kLingerBytes = 262144;
constexpr int64_t kLingerMs = 1000;

// The process's listeners; an index names one listener for the life of the process.
struct listenerTable {
    std::mutex mu;
    std::vector<std::shared_ptr<Conn>> slots;
};
listenerTable& listeners() {
    static listenerTable* t = new listenerTable;
    return *t;
}

std::string ipText(uint32_t a) {
    return support::Format("%d.%d.%d.%d", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255,
                           a & 255);
}

TcpV* newTcp(std::shared_ptr<Conn> c, std::string name) {
    auto* t = new TcpV;
    t->conn = std::move(c);
    t->name = std::move(name);
    return t;
}

// Runs a step whose waits park the running coroutine; false when the run ended meanwhile.
template <typename F>
bool inPlace(Run& run, F&& work) {
    work();
    return run.sched->Ok();
}

// A pipe has no shutdown to wake its reader: a wait on one looks at the connection's flag
// again at least this often.
int64_t sliceOf(const Conn& c, int64_t deadline) {
    if (!c.pipe) return deadline;
    const int64_t slice = NowMillis() + kSlice;
    return deadline < 0 || deadline > slice ? slice : deadline;
}

// A wait of more milliseconds than the clock can add is no limit at all.
int64_t deadlineOf(int64_t timeout) {
    if (timeout <= 0) return -1;
    const int64_t now = NowMillis();
    return timeout > INT64_MAX - now ? -1 : now + timeout;
}

}  // namespace

// ---- Records

Conn::~Conn() {
    if (rfd >= 0) close(rfd);
    if (wfd >= 0 && wfd != rfd) close(wfd);
}

void Conn::Shut() {
    if (shut.exchange(true)) return;
    if (pipe) {
        CloseWrite();
        // A reader of the child's output wakes when the output's end is shut; a pipe has no
        // shutdown, so the reader is told by the flag at its next slice.
        return;
    }
    shutdown(rfd, SHUT_RDWR);
}

void Conn::CloseWrite() {
    std::lock_guard<std::mutex> g(wmu);
    if (pipe && wfd >= 0) {
        close(wfd);
        wfd = -1;
    }
}

void FreeTcp(Heap* h) {
    auto* t = reinterpret_cast<TcpV*>(h);
    if (t->conn) t->conn->Shut();
    delete t;
}

void NetRun::Track(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> g(mu);
    // Drop the records of connections already gone, so a long-running server stays flat.
    if (conns.size() >= 64 && conns.size() % 64 == 0) {
        std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    }
    conns.push_back(c);
}

int64_t NowMillis() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Ending(Run& run) {
    // A coroutine that failed ends the run too: a wait of another one must not keep it going.
    return run.sched->Halting().load(std::memory_order_relaxed) ||
           run.sched->Failing().load(std::memory_order_relaxed) ||
           (run.net && run.net->stop.load(std::memory_order_relaxed));
}

int WaitFd(Run& run, int fd, short events, int64_t deadline) {
    if (run.sched->OnRunThread()) {
        if (Ending(run)) return -1;
        return run.sched->WaitFd(fd, events, deadline);
    }
    for (;;) {
        if (Ending(run)) return -1;
        int64_t wait = kSlice;
        if (deadline >= 0) {
            const int64_t left = deadline - NowMillis();
            if (left <= 0) return 0;
            wait = std::min<int64_t>(left, kSlice);
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(wait));
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return 1;  // the operation itself will say what is wrong
    }
}

void NetStart(Run& run) {
    static const bool once = [] {
        // Writes to a peer that went away fail with EPIPE instead of ending the interpreter.
        signal(SIGPIPE, SIG_IGN);
        // A parent that ignores SIGCHLD would leave our waits without a status.
        signal(SIGCHLD, SIG_DFL);
        return true;
    }();
    (void)once;
    run.net = std::make_shared<NetRun>();
}

void NetEnd(Run& run) {
    if (!run.net) return;
    NetRun& n = *run.net;
    n.stop.store(true);
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<int64_t> ls;
    std::vector<std::shared_ptr<Child>> kids;
    {
        std::lock_guard<std::mutex> g(n.mu);
        for (auto& w : n.conns) {
            if (auto c = w.lock()) conns.push_back(std::move(c));
        }
        n.conns.clear();
        ls.swap(n.listeners);
        kids.swap(n.kids);
    }
    for (auto& c : conns) c->Shut();
    {
        listenerTable& t = listeners();
        std::lock_guard<std::mutex> g(t.mu);
        for (int64_t i : ls) {
            if (i >= 0 && i < static_cast<int64_t>(t.slots.size()) && t.slots[i]) {
                t.slots[i]->Shut();
                t.slots[i].reset();
            }
        }
    }
    for (auto& k : kids) EndChild(*k);
}

std::string ErrText(int err) {
    switch (err) {
        case EACCES:
            return "permission denied";
        case EPIPE:
        case ECONNRESET:
            return "the connection was reset";
        case EADDRINUSE:
            return "the port is in use";
        case ENETUNREACH:
        case EHOSTUNREACH:
            return "the host can't be reached";
        case ETIMEDOUT:
        case -1:
            return "timed out";
        case ECONNREFUSED:
            return "connection refused";
        default:
            return support::Format("error %d", err);
    }
}

namespace {

// ---- Connect

NetFailure connectTo(Run& run, std::string name, int64_t addr, int64_t port, int64_t ms,
                     Value* out) {
    NetFailure f;
    f.code = 14;
    if (addr < 0) {
        f.msg = "cannot connect to " + name + ": no address found";
        return f;
    }
    if (port < 1 || port > 65535) {
        f.msg = "cannot connect to " + name + ": the port must be 1 to 65535";
        return f;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        f.msg = "cannot connect to " + name + ": " + ErrText(errno);
        return f;
    }
    auto c = std::make_shared<Conn>();
    c->rfd = c->wfd = fd;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(static_cast<uint32_t>(addr));
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) err = errno;
    if (err == EINPROGRESS) {
        // Without a limit of its own, the system's: about two minutes of tries.
        const int64_t deadline = deadlineOf(ms > 0 ? ms : 130000);
        int ready = 0;
        if (!inPlace(run, [&] { ready = WaitFd(run, fd, POLLOUT, deadline); })) {
            f.code = -1;
            return f;
        }
        if (ready <= 0) {
            err = -1;
        } else {
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    if (err != 0) {
        f.msg = "cannot connect to " + name + ": " + ErrText(err);
        return f;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    run.net->Track(c);
    *out = Value::Adopt(&newTcp(std::move(c), std::move(name))->h);
    return {};
}

// ---- Reads and writes

std::string closedMsg(const std::string& name) {
    return "the connection to " + name + " is closed";
}

enum class fillResult { more, noMore, failed, ending };

// One wait for data straight into dst (at most room bytes), bounded by the read's deadline; got
// is what came.
fillResult fillAt(Run& run, Conn& c, const std::string& name, char* dst, size_t room,
                  int64_t deadline, std::string* msg, size_t* got) {
    for (;;) {
        if (c.shut.load()) {
            *msg = closedMsg(name);
            return fillResult::failed;
        }
        const ssize_t n = c.pipe ? read(c.rfd, dst, room) : recv(c.rfd, dst, room, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return fillResult::more;
        }
        if (n == 0)
            return c.shut.load() ? (*msg = closedMsg(name), fillResult::failed)
                                 : fillResult::noMore;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *msg = "cannot read from " + name + ": " + ErrText(errno);
            return fillResult::failed;
        }
        const int w = WaitFd(run, c.rfd, POLLIN, sliceOf(c, deadline));
        if (w < 0) return fillResult::ending;
        if (w == 0 && (deadline < 0 || NowMillis() < deadline)) continue;
        if (w == 0) {
            *msg = "timed out reading from " + name;
            return fillResult::failed;
        }
    }
}

// One wait for data into pending, bounded by the read's one deadline.
fillResult fill(Run& run, Conn& c, const std::string& name, std::string& pending, int64_t deadline,
                std::string* msg) {
    char buf[8192];
    size_t got = 0;
    const fillResult r = fillAt(run, c, name, buf, sizeof buf, deadline, msg, &got);
    if (r == fillResult::more) pending.append(buf, got);
    return r;
}

// TCP_READ on the connection, outside the lock.
NetFailure readConn(Run& run, TcpV* t, int64_t b, int64_t count, Value* out) {
    using enum ir::TcpReadSub;
    const ir::TcpReadSub mode = ir::TcpReadSub(b);
    NetFailure f;
    f.code = 14;
    std::shared_ptr<Conn> c = t->conn;
    const std::string name = t->name;
    const int64_t deadline = deadlineOf(t->timeout);
    if (!c) {
        f.msg = closedMsg(name);
        return f;
    }
    if (mode == Count && count < 0) {
        f.msg = support::Format("cannot read %d bytes from %s", count, name);
        return f;
    }
    // What the connection holds already is given without letting other coroutines run: a
    // request's head arrives in one piece, and each of its lines would otherwise cost a turn
    // of the scheduler.
    if (mode != All && !t->reading) {
        std::string& p = t->pending;
        if (mode == Line) {
            const size_t nl = p.find('\n');
            if (nl != std::string::npos && nl <= kMaxLine) {
                size_t end = nl;
                if (end > 0 && p[end - 1] == '\r') end--;
                *out = MakeStr(std::string_view(p).substr(0, end));
                p.erase(0, nl + 1);
                f.code = 0;
                return f;
            }
        } else if (count >= 0 && static_cast<int64_t>(p.size()) >= count) {
            *out = MakeStr(std::string_view(p).substr(0, static_cast<size_t>(count)));
            p.erase(0, static_cast<size_t>(count));
            f.code = 0;
            return f;
        }
    }
    std::string result;
    // A large counted read fills the text it gives straight from the socket: one copy out of
    // the kernel, and pages that are only touched as the bytes come.
    Value direct;
    bool ended = false;
    // One reader at a time: a second waits until the first has what it wanted.
    while (t->reading) {
        if (!run.sched->Sleep(1000000)) {
            f.code = -1;
            return f;
        }
    }
    t->reading = true;
    struct release {
        TcpV* t;
        ~release() { t->reading = false; }
    } done{t};
    bool ok = inPlace(run, [&] {
        std::string& p = t->pending;
        auto step = [&]() -> fillResult { return fill(run, *c, name, p, deadline, &f.msg); };
        if (mode == Count && count >= kDirectRead && count <= kDirectMost &&
            static_cast<int64_t>(p.size()) < count) {
            Str* s = AllocStr(static_cast<size_t>(count));
            direct = Value::Adopt(&s->h);
            // Large pages: a body of many megabytes takes far fewer page faults.
            support::AdviseHuge(s->data(), static_cast<size_t>(count));
            size_t have = p.size();
            std::memcpy(s->data(), p.data(), have);
            p.clear();
            while (static_cast<int64_t>(have) < count) {
                size_t got = 0;
                fillResult r = fillAt(run, *c, name, s->data() + have,
                                      static_cast<size_t>(count) - have, deadline, &f.msg, &got);
                if (r == fillResult::more) {
                    have += got;
                    continue;
                }
                if (r == fillResult::noMore) {
                    f.msg = support::Format("the connection to %s closed after %d of %d bytes",
                                            name, have, count);
                }
                if (r == fillResult::ending) ended = true;
                // The bytes that came stay for the next read, as they would on the other path.
                p.assign(s->data(), have);
                direct = Value();
                return;
            }
            f.msg.clear();
            f.code = 0;
            return;
        }
        if (mode == Count) {
            while (static_cast<int64_t>(p.size()) < count) {
                fillResult r = step();
                if (r == fillResult::more) continue;
                if (r == fillResult::noMore) {
                    f.msg = support::Format("the connection to %s closed after %d of %d bytes",
                                            name, p.size(), count);
                }
                if (r == fillResult::ending) ended = true;
                return;
            }
            result = p.substr(0, static_cast<size_t>(count));
            p.erase(0, static_cast<size_t>(count));
        } else if (mode == All) {
            for (;;) {
                fillResult r = step();
                if (r == fillResult::more) continue;
                if (r == fillResult::ending) ended = true;
                if (r != fillResult::noMore) return;
                break;
            }
            result.swap(p);
        } else {
            size_t from = 0;
            size_t nl;
            while ((nl = p.find('\n', from)) == std::string::npos) {
                if (p.size() > kMaxLine) {
                    f.msg =
                        support::Format("a line from %s is longer than %d bytes", name, kMaxLine);
                    return;
                }
                from = p.size();
                fillResult r = step();
                if (r == fillResult::more) continue;
                if (r == fillResult::ending) ended = true;
                if (r != fillResult::noMore) return;
                if (p.empty()) {
                    f.msg = "the connection to " + name + " closed before a line";
                    return;
                }
                nl = p.size();
                break;
            }
            if (nl > kMaxLine) {
                f.msg = support::Format("a line from %s is longer than %d bytes", name, kMaxLine);
                return;
            }
            size_t end = nl;
            if (end > 0 && p[end - 1] == '\r') end--;
            result.assign(p, 0, end);
            p.erase(0, std::min(nl + 1, p.size()));
        }
        f.msg.clear();
        f.code = 0;
    });
    if (!ok || ended) {
        f.code = -1;
        return f;
    }
    if (f.code == 0) *out = direct.p == nullptr ? MakeStr(result) : std::move(direct);
    return f;
}

NetFailure writeConn(Run& run, TcpV* t, std::string_view data) {
    NetFailure f;
    f.code = 14;
    std::shared_ptr<Conn> c = t->conn;
    const std::string name = t->name;
    if (!c) {
        f.msg = closedMsg(name);
        return f;
    }
    const int64_t deadline = deadlineOf(t->timeout);
    // Most writes fit the socket's buffer at once; only the rest waits outside the lock.
    size_t done = 0;
    auto once = [&]() -> int {
        std::lock_guard<std::mutex> g(c->wmu);
        if (c->wfd < 0 || c->shut.load()) return EPIPE;
        while (done < data.size()) {
            const ssize_t n = c->pipe ? write(c->wfd, data.data() + done, data.size() - done)
                                      : send(c->wfd, data.data() + done, data.size() - done,
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return EAGAIN;
            return n < 0 ? errno : EPIPE;
        }
        return 0;
    };
    int err = once();
    if (err == EAGAIN) {
        bool ended = false;
        if (!inPlace(run,
                     [&] {
                         while ((err = once()) == EAGAIN) {
                             const int w = WaitFd(run, c->wfd, POLLOUT, deadline);
                             if (w < 0) {
                                 ended = true;
                                 return;
                             }
                             if (w == 0) {
                                 err = -1;
                                 return;
                             }
                         }
                     }) ||
            ended) {
            f.code = -1;
            return f;
        }
    }
    if (err == 0) return {};
    if (err == -1) {
        f.msg = "timed out writing to " + name;
    } else if (c->shut.load() && !c->pipe) {
        f.msg = closedMsg(name);
    } else {
        f.msg = "cannot write to " + name + ": " + ErrText(err);
    }
    return f;
}

// ---- Listeners

NetFailure listenOn(Run& run, int64_t arg, Value* out) {
    NetFailure f;
    f.code = 14;
    std::string host;
    uint64_t port = static_cast<uint64_t>(arg);
    uint32_t addr = INADDR_ANY;
    if ((arg >> 48) == 1) {
        addr = static_cast<uint32_t>((arg >> 16) & 0xffffffff);
        host = ipText(addr);
        port = static_cast<uint64_t>(arg & 0xffff);
    }
    if (port > 65535) {
        f.msg = support::Format("cannot listen on port %d: the port must be 0 to 65535", arg);
        return f;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(fd, 1024) < 0) {
            err = errno;
            close(fd);
        }
    }
    if (err != 0) {
        f.msg = support::Format("cannot listen on port %d: %s", port, ErrText(err));
        return f;
    }
    auto c = std::make_shared<Conn>();
    c->rfd = c->wfd = fd;
    listenerTable& t = listeners();
    int64_t index;
    {
        std::lock_guard<std::mutex> g(t.mu);
        index = static_cast<int64_t>(t.slots.size());
        t.slots.push_back(std::move(c));
    }
    {
        std::lock_guard<std::mutex> g(run.net->mu);
        run.net->listeners.push_back(index);
    }
    *out = Value(index);
    return {};
}

std::shared_ptr<Conn> listenerAt(int64_t index) {
    listenerTable& t = listeners();
    std::lock_guard<std::mutex> g(t.mu);
    if (index < 0 || index >= static_cast<int64_t>(t.slots.size())) return nullptr;
    return t.slots[static_cast<size_t>(index)];
}

void unlisten(int64_t index) {
    listenerTable& t = listeners();
    std::lock_guard<std::mutex> g(t.mu);
    if (index < 0 || index >= static_cast<int64_t>(t.slots.size())) return;
    if (auto& c = t.slots[static_cast<size_t>(index)]) {
        c->Shut();
        c.reset();
    }
}

int64_t listenPort(int64_t index) {
    std::shared_ptr<Conn> c = listenerAt(index);
    if (!c) return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(c->rfd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
    return ntohs(sa.sin_port);
}

NetFailure acceptOn(Run& run, int64_t index, Value* out) {
    NetFailure f;
    f.code = 14;
    const std::string closed = "cannot accept a connection: the listener is closed";
    std::shared_ptr<Conn> l = listenerAt(index);
    if (!l) {
        f.msg = closed;
        return f;
    }
    run.output.Flush();
    int fd = -1;
    int err = 0;
    sockaddr_in sa{};
    auto once = [&] {
        socklen_t len = sizeof sa;
        fd = accept4(l->rfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        err = fd < 0 ? errno : 0;
    };
    once();
    if (fd < 0) {
        bool ended = false;
        if (!inPlace(run,
                     [&] {
                         for (;;) {
                             if (l->shut.load()) return;
                             if (err == EAGAIN || err == EWOULDBLOCK) {
                                 if (WaitFd(run, l->rfd, POLLIN, -1) < 0) {
                                     ended = true;
                                     return;
                                 }
                             } else if (err == EMFILE || err == ENFILE || err == ENOBUFS ||
                                        err == ENOMEM) {
                                 // Out of descriptors or memory for now: give the served clients a
                                 // moment to finish instead of ending the server.
                                 if (!run.sched->Sleep(int64_t{kSlice} * 1000000) || Ending(run)) {
                                     ended = true;
                                     return;
                                 }
                             } else if (err != EINTR && err != ECONNABORTED && err != EPROTO &&
                                        err != EPERM) {
                                 return;
                             }
                             once();
                             if (fd >= 0) return;
                         }
                     }) ||
            ended) {
            if (fd >= 0) close(fd);
            f.code = -1;
            return f;
        }
    }
    if (fd < 0) {
        f.msg = l->shut.load() || !listenerAt(index)
                    ? closed
                    : "cannot accept a connection: " + ErrText(err);
        return f;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->rfd = c->wfd = fd;
    run.net->Track(c);
    std::string name =
        support::Format("%s:%d", ipText(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
    *out = Value::Adopt(&newTcp(std::move(c), std::move(name))->h);
    return {};
}

// ---- UDP

bool udpAsk(Run& run, int64_t addr, int64_t port, std::string_view msg, int64_t ms,
            std::string* answer) {
    if (addr < 0 || addr > 0xffffffffLL || port < 0 || port > 65535) return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } closeIt{fd};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(static_cast<uint32_t>(addr));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return true;
    const int64_t deadline = ms > 0 ? deadlineOf(ms) : NowMillis();
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) return true;
    bool ended = false;
    return inPlace(run,
                   [&] {
                       char buf[4096];
                       for (;;) {
                           const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                           if (n >= 0) {
                               answer->assign(buf, static_cast<size_t>(n));
                               return;
                           }
                           if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
                           const int w = WaitFd(run, fd, POLLIN, deadline);
                           if (w < 0) ended = true;
                           if (w <= 0) return;
                       }
                   }) &&
           !ended;
}

// An explicit close tells the peer the end first and, when it was still sending, reads and
// drops what it sends until its end or the bounds: closing a socket with unread input resets
// the connection, and a reset can take the answer just written away from the peer. pending:
// the connection's own unread bytes; reading: another coroutine reads it, and gets the rest.
void shutClose(Run& run, Conn& c, bool pending, bool reading) {
    if (!c.pipe && !c.shut.load() && shutdown(c.rfd, SHUT_WR) == 0 && !reading) {
        const int64_t deadline = NowMillis() + kLingerMs;
        size_t got = 0;
        char buf[8192];
        while (got < kLingerBytes) {
            const ssize_t n = recv(c.rfd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got += static_cast<size_t>(n);
                pending = true;
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !pending) break;
            if (WaitFd(run, c.rfd, POLLIN, deadline) <= 0) break;
        }
    }
    c.Shut();
}

// Whether nothing waits to be read: no bytes received and not given out, and a look at the
// socket that does not wait finds nothing on it. Readable means stray bytes or the peer's end,
// and an error on the socket is no quieter.
bool quiet(const TcpV& t) {
    const std::shared_ptr<Conn>& c = t.conn;
    if (!c || c->shut.load() || !t.pending.empty()) return false;
    pollfd p{c->rfd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

}  // namespace

bool NetStep(Run& run, const ir::Instr& in, Value*& sp, NetFailure* fail) {
    switch (in.Op) {
        case ir::TCP_CONNECT: {
            const int64_t ms = sp[-1].i, port = sp[-2].i, addr = sp[-3].i;
            std::string name(sp[-4].s());
            Value out;
            NetFailure f = connectTo(run, std::move(name), addr, port, ms, &out);
            if (f.code < 0) return false;
            for (int k = 0; k < 4; k++) *--sp = Value();
            if (f.code) {
                *fail = std::move(f);
                return true;
            }
            *sp++ = std::move(out);
            return true;
        }
        case ir::TCP_WRITE: {
            TcpV* t = AsTcp(sp[-2]);
            NetFailure f;
            if (t == nullptr) {
                f = {14, "the connection is closed"};
            } else {
                f = writeConn(run, t, sp[-1].s());
            }
            if (f.code < 0) return false;
            *--sp = Value();
            *--sp = Value();
            if (f.code) *fail = std::move(f);
            return true;
        }
        case ir::TCP_READ: {
            const bool counted = in.B == int64_t(ir::TcpReadSub::Count);
            const int64_t count = counted ? sp[-1].i : 0;
            Value* recv = counted ? &sp[-2] : &sp[-1];
            TcpV* t = AsTcp(*recv);
            Value out;
            NetFailure f;
            if (t == nullptr) {
                f = {14, "the connection is closed"};
            } else {
                f = readConn(run, t, in.B, count, &out);
            }
            if (f.code < 0) return false;
            if (counted) *--sp = Value();
            *--sp = Value();
            if (f.code) {
                *fail = std::move(f);
                return true;
            }
            *sp++ = std::move(out);
            return true;
        }
        case ir::TCP: {
            switch (ir::TcpSub(in.B)) {
                case ir::TcpSub::Timeout: {
                    const int64_t ms = sp[-1].i;
                    if (TcpV* t = AsTcp(sp[-2])) t->timeout = ms > 0 ? ms : 0;
                    *--sp = Value();
                    *--sp = Value();
                    return true;
                }
                case ir::TcpSub::Close: {
                    if (TcpV* t = AsTcp(sp[-1])) {
                        // Closed for every other coroutine before the peer's last bytes are
                        // waited for.
                        std::shared_ptr<Conn> c = std::move(t->conn);
                        if (c) shutClose(run, *c, !t->pending.empty(), t->reading);
                    }
                    *--sp = Value();
                    return true;
                }
                case ir::TcpSub::Quiet: {
                    TcpV* t = AsTcp(sp[-1]);
                    sp[-1] = Value(t != nullptr && quiet(*t) ? 1 : 0);
                    return true;
                }
                case ir::TcpSub::Shut:
                case ir::TcpSub::Wait:
                case ir::TcpSub::Kill:
                    return ProcSub(run, in.B, sp);
                default:
                    return true;
            }
        }
        case ir::TLS_SLOT: {
            const ir::TlsSlotSub slot = ir::TlsSlotSub(in.B);
            TcpV* t = AsTcp(slot == ir::TlsSlotSub::Set ? sp[-2] : sp[-1]);
            switch (slot) {
                case ir::TlsSlotSub::On:
                    sp[-1] = Value(t && t->tls.p ? 1 : 0);
                    return true;
                case ir::TlsSlotSub::Get:
                    sp[-1] = t ? t->tls : Value();
                    return true;
                case ir::TlsSlotSub::Set:
                    if (t) t->tls = std::move(sp[-1]);
                    *--sp = Value();
                    *--sp = Value();
                    return true;
                case ir::TlsSlotSub::Clear:
                    if (t) t->tls = Value();
                    *--sp = Value();
                    return true;
                case ir::TlsSlotSub::Name:
                    sp[-1] = t ? MakeStr(t->name) : Value();
                    return true;
                default:
                    return true;
            }
        }
        case ir::TCP_LISTEN: {
            const int64_t arg = sp[-1].i;
            *--sp = Value();
            const ir::ListenSub sub = ir::ListenSub(in.B);
            if (sub == ir::ListenSub::Listen) {
                Value out;
                NetFailure f = listenOn(run, arg, &out);
                if (f.code) {
                    *fail = std::move(f);
                    return true;
                }
                *sp++ = out;
            } else if (sub == ir::ListenSub::Close) {
                unlisten(arg);
            } else if (sub == ir::ListenSub::Port) {
                *sp++ = Value(listenPort(arg));
            }
            return true;
        }
        case ir::TCP_ACCEPT: {
            const int64_t index = sp[-1].i;
            Value out;
            NetFailure f = acceptOn(run, index, &out);
            if (f.code < 0) return false;
            *--sp = Value();
            if (f.code) {
                *fail = std::move(f);
                return true;
            }
            *sp++ = std::move(out);
            return true;
        }
        case ir::UDP: {
            const int64_t ms = sp[-1].i, port = sp[-3].i, addr = sp[-4].i;
            const std::string msg(sp[-2].s());
            std::string answer;
            if (!udpAsk(run, addr, port, msg, ms, &answer)) return false;
            for (int k = 0; k < 4; k++) *--sp = Value();
            *sp++ = MakeStr(answer);
            return true;
        }
        case ir::RESOLVE:
            // The name-lookup library reads the hosts file and asks the DNS servers itself.
            sp[-1] = Value(-2);
            return true;
        case ir::SYSTEM_ROOTS:
            // The trusted authorities come from the bundle files here.
            if (ir::RootsSub(in.B) == ir::RootsSub::Chain) *--sp = Value();
            *sp++ = Value::Adopt(&(new List)->h);
            return true;
        default: {
            bool ok = true;
            ProcStep(run, in, sp, &ok);
            return ok;
        }
    }
}

}  // namespace mivo::vm
