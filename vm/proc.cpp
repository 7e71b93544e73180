// Child processes and commands in the interpreter: a process is a connection over the child's
// standard input and output; a command runs to its end with its outputs gathered. The child is
// reaped only under its record's mutex, so a kill never reaches a process number that the
// system has handed to someone else.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ir/subops.h"
#include "support/format.h"
#include "vm/net.h"

namespace mivo::vm {

namespace {

// The exit code of a status: the code, or 128 and the signal for a child a signal ended.
int64_t codeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> texts(const Value& list) {
    std::vector<std::string> out;
    if (const auto* l = reinterpret_cast<const List*>(list.p)) {
        for (std::string_view s : l->listStrs()) out.emplace_back(s);
    }
    return out;
}

// What the child of spawn reads, and the error it leaves when the program can't be started.
struct childSetup {
    const char* path;
    char* const* argv;
    char* const* env;
    int fds[3];  // its standard input, output and error
    int failure;
};

// The child, on the parent's memory until execve: system calls only, no allocation, nothing
// written but its own stack, errno and the failure word. Signals stay blocked until every
// action is back to its default, so no handler of the interpreter runs on the shared memory.
// It ends by returning, its code the status: nothing of the sanitizers runs here, on a stack
// they don't know.
__attribute__((no_sanitize("address", "undefined"))) int childMain(void* arg) {
    auto* c = static_cast<childSetup*>(arg);
    // The kernel's record of an action: all zero is SIG_DFL, no flags, an empty mask.
    struct {
        void* handler;
        unsigned long flags;
        void* restorer;
        uint64_t mask;
    } dfl{};
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
    }
    // A source below 3 would be overwritten by an earlier move: lift it out of the way first.
    int from[3];
    for (int k = 0; k < 3; k++) {
        from[k] = c->fds[k];
        if (from[k] < 3 && from[k] != k) from[k] = fcntl(from[k], F_DUPFD_CLOEXEC, 3);
    }
    for (int k = 0; k < 3; k++) {
        // dup2 onto itself keeps close-on-exec: then the flag is cleared instead.
        if (from[k] == k ? fcntl(k, F_SETFD, 0) < 0 : dup2(from[k], k) < 0) {
            c->failure = errno;
            return 127;
        }
    }
    const uint64_t none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8);
    execve(c->path, c->argv, c->env);
    c->failure = errno;
    return 127;
}

// Starts argv[0] with argv and exactly env; in, out and err become its standard streams.
// The child shares this process's memory until it calls execve (the parent's thread waits
// till then), so no page table is copied, however large the interpreter; its stack is kept
// per thread, not mapped and unmapped for each command.
int spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int err,
          pid_t* pid) {
    constexpr size_t kStack = 64 << 10;
    thread_local std::unique_ptr<char[]> stack;
    if (!stack) stack.reset(new char[kStack]);
    auto a = cstrs(argv);
    auto e = cstrs(env);
    childSetup c{argv[0].c_str(), a.data(), e.data(), {in, out, err}, 0};
    // Every signal blocked, the C library's own too, which its pthread_sigmask leaves open.
    const uint64_t all = ~uint64_t(0);
    uint64_t old = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, 8);
    const int r = clone(childMain, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
    const int cloneErr = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, 8);
    if (r < 0) return cloneErr;
    if (c.failure != 0) {
        int status;
        while (waitpid(r, &status, 0) < 0 && errno == EINTR) {
        }
        return c.failure;
    }
    *pid = r;
    return 0;
}

int pidfdOf(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits outside the lock for the child's end, then reaps it under the lock: its code, or -1
// when the system gives no status (a failed wait never reads as success). The wait leaves the
// ended child unreaped, so two coroutines waiting for one child both get its code, and a kill
// meanwhile can't reach a number the system has handed to another process.
int64_t reap(Child& c) {
    {
        std::lock_guard<std::mutex> g(c.mu);
        if (c.waited) return c.code;
    }
    siginfo_t info;
    while (waitid(P_PID, c.pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.waited) {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(c.pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        c.waited = true;
        c.code = r == c.pid ? codeOf(status) : -1;
    }
    return c.code;
}

// Waits for the child's end in slices, so a run stopped from outside stops waiting; false then.
bool waitEnd(Run& run, Child& c) {
    if (c.pidfd < 0) return true;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(c.mu);
            if (c.waited) return true;
        }
        const int w = WaitFd(run, c.pidfd, POLLIN, -1);
        if (w < 0) return false;
        if (w > 0) return true;
    }
}

void killChild(Child& c) {
    std::lock_guard<std::mutex> g(c.mu);
    if (c.pid > 0 && !c.waited) kill(c.pid, SIGKILL);
}

Value procStart(Run& run, std::vector<std::string> argv, std::vector<std::string> env,
                std::string name) {
    auto* t = new TcpV;
    Value v = Value::Adopt(&t->h);
    t->name = std::move(name);
    auto kid = std::make_shared<Child>();
    t->kid = kid;
    if (argv.empty() || argv[0].empty()) {
        kid->err = ENOENT;
        return v;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0) {
        kid->err = errno;
        return v;
    }
    if (pipe2(out, O_CLOEXEC) < 0) {
        kid->err = errno;
        close(in[0]);
        close(in[1]);
        return v;
    }
    pid_t pid = -1;
    const int rc = spawn(std::move(argv), std::move(env), in[0], out[1], 2, &pid);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        kid->err = rc;
        close(in[1]);
        close(out[0]);
        return v;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    kid->pid = pid;
    kid->pidfd = pidfdOf(pid);
    auto c = std::make_shared<Conn>();
    c->pipe = true;
    c->rfd = out[0];
    c->wfd = in[1];
    t->conn = c;
    run.net->Track(c);
    std::lock_guard<std::mutex> g(run.net->mu);
    run.net->kids.push_back(kid);
    return v;
}

// A command to its end: output, error output and the code, "-" and the error number when it
// could not start or its end could not be read.
bool execute(Run& run, std::vector<std::string> argv, std::vector<std::string> env,
             std::vector<std::string>* result) {
    *result = {"", "", "-2"};
    if (argv.empty() || argv[0].empty()) return true;
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out[2], err[2];
    if (null < 0 || pipe2(out, O_CLOEXEC) < 0) {
        (*result)[2] = support::Format("-%d", errno);
        if (null >= 0) close(null);
        return true;
    }
    if (pipe2(err, O_CLOEXEC) < 0) {
        (*result)[2] = support::Format("-%d", errno);
        close(null);
        close(out[0]);
        close(out[1]);
        return true;
    }
    Child c;
    const int rc = spawn(std::move(argv), std::move(env), null, out[1], err[1], &c.pid);
    close(null);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        (*result)[2] = support::Format("-%d", rc);
        c.pid = -1;
        return true;
    }
    bool ended = false;
    int64_t code = 0;
    const bool ok = Unlocked(run, [&] {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* into[2] = {&(*result)[0], &(*result)[1]};
        int open = 2;
        char buf[65536];
        while (open > 0) {
            if (Ending(run)) {
                ended = true;
                break;
            }
            const int n = poll(fds, 2, 100);
            if (n < 0 && errno != EINTR) break;
            for (int k = 0; k < 2; k++) {
                if (fds[k].fd < 0 || fds[k].revents == 0) continue;
                const ssize_t got = read(fds[k].fd, buf, sizeof buf);
                if (got > 0) {
                    into[k]->append(buf, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    fds[k].fd = -1;
                    open--;
                }
            }
        }
        if (ended) {
            kill(c.pid, SIGKILL);
        }
        code = reap(c);
    });
    close(out[0]);
    close(err[0]);
    c.pid = -1;
    if (!ok || ended) return false;
    (*result)[2] = code < 0 ? support::Format("-%d", ECHILD) : std::to_string(code);
    return true;
}

Value strList(const std::vector<std::string>& items) {
    auto* l = new List;
    for (const std::string& s : items) l->add(MakeStr(s));
    return Value::Adopt(&l->h);
}

}  // namespace

Child::~Child() {
    if (pidfd >= 0) close(pidfd);
}

void EndChild(Child& c) {
    if (c.pid <= 0) return;
    killChild(c);
    reap(c);
}

void ProcStep(Run& run, const ir::Instr& in, Value*& sp, bool* ok) {
    switch (in.Op) {
        case ir::PROC: {
            run.output.Flush();
            std::string name(sp[-1].s());
            std::vector<std::string> env = texts(sp[-2]);
            std::vector<std::string> argv = texts(sp[-3]);
            for (int k = 0; k < 3; k++) *--sp = Value();
            *sp++ = procStart(run, std::move(argv), std::move(env), std::move(name));
            return;
        }
        case ir::PROC_ERR: {
            const TcpV* t = AsTcp(sp[-1]);
            sp[-1] = Value(t && t->kid ? t->kid->err : 0);
            return;
        }
        case ir::EXEC: {
            run.output.Flush();
            std::vector<std::string> env = texts(sp[-1]);
            std::vector<std::string> argv = texts(sp[-2]);
            std::vector<std::string> result;
            if (!execute(run, std::move(argv), std::move(env), &result)) {
                *ok = false;
                return;
            }
            *--sp = Value();
            *--sp = Value();
            *sp++ = strList(result);
            return;
        }
        default:
            return;
    }
}

bool ProcSub(Run& run, int64_t b, Value*& sp) {
    TcpV* t = AsTcp(sp[-1]);
    std::shared_ptr<Child> kid = t ? t->kid : nullptr;
    switch (ir::TcpSub(b)) {
        case ir::TcpSub::Shut:
            if (t && t->conn && t->conn->pipe) t->conn->CloseWrite();
            *--sp = Value();
            return true;
        case ir::TcpSub::Wait: {
            run.output.Flush();
            int64_t code = 0;
            if (kid && kid->pid > 0) {
                bool ended = false;
                if (!Unlocked(run,
                              [&] {
                                  if (!waitEnd(run, *kid)) {
                                      ended = true;
                                      return;
                                  }
                                  code = reap(*kid);
                              }) ||
                    ended) {
                    return false;
                }
            } else if (kid) {
                code = kid->code;
            }
            sp[-1] = Value(code);
            return true;
        }
        case ir::TcpSub::Kill:
            if (kid) killChild(*kid);
            *--sp = Value();
            return true;
        default:
            return true;
    }
}

}  // namespace mivo::vm
