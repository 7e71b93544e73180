/*
 * Builds small programs out of the runtime's routines, runs them and captures what they write. The
 * Harness constructor opens the entry code, its helpers append instructions to the same program in
 * the order they are called, and Finish closes that code and adds the routines it needs. Run then
 * links the result as an ELF or PE file, stores it in a temporary folder and passes it to Exec,
 * which returns output, status and signal in a Ran. The remaining functions cut output and
 * listings into lines and convert bytes to and from hex.
 */
#include "codegen/runtime/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codegen/routine.h"
#include "link/elf.h"
#include "link/pe.h"
#include "support/format.h"

namespace mivo::codegen::testing {

using namespace assembler;

// The target name must be one that TargetNamed knows, since its result is dereferenced at once.
Harness::Harness(bool memCheck, std::string_view target) : rt(p, *TargetNamed(target)) {
    rt.memCheck = memCheck;
    p.Entry = "_start";
    p.Data.Quad("mivo_static_start", 0);
    p.Text.Label("_start");
    p.Text.Push(rbp);
    p.Text.Mov(rbp, rsp);
    rt.os->prologue(p);
}

// Leaves the address in rsi and the length in rdx, the pair that out takes; "hi" gives rdx = 2.
// The counter gives each literal its own symbol, so the same text may be used twice.
void Harness::lit(const std::string& text) {
    std::string sym = support::Format("test_lit%d", lits_++);
    p.Data.Ascii(sym, text);
    p.Text.LeaRIP(rsi, sym);
    p.Text.MovImm(rdx, int32_t(text.size()));
}

void Harness::print(const std::string& text) {
    lit(text);
    rt.call("out");
}

void Harness::printInt() {
    rt.call("show_int");
    rt.call("newline");
}

// Registers a replacement body for a raising routine: it writes the text given in rsi and rdx,
// then what, then the number if there is one. The body has no Ret, as the final system call ends
// the program with status 3. rt is captured by reference and must outlive the registration.
void stubRaiser(runtime& rt, const std::string& name, const std::string& sym,
                const std::string& what, std::optional<Reg> number) {
    rt.generated(name, [&rt, name, sym, what, number] {
        Text& t = rt.p->Text;
        t.Label("mivo_" + name);
        // The calls below overwrite registers, so the number waits on the stack until show_int
        // needs it in rax.
        if (number) t.Push(*number);
        rt.call("write");
        rt.write(sym, what);
        if (number) {
            t.Pop(rax);
            rt.call("show_int");
        }
        t.MovImm(rax, 231);
        t.MovImm(rdi, 3);
        t.Syscall();
    });
}

void Harness::printLive() {
    print("live ");
    // Loaded after the print, which would otherwise overwrite rax.
    t().LoadRIP(assembler::rax, "mivo_live");
    printInt();
}

// Takes the address in rax and the length in rdx. The length is pushed first so that it stays on
// the stack after the address is popped, and serves twice: abc is printed as [abc]3.
void Harness::printTextAndLength() {
    Text& text = t();
    text.Push(rdx);
    text.Push(rax);
    print("[");
    text.Pop(rsi);
    text.Load(rdx, rsp, 0);
    rt.call("out");
    print("]");
    text.Pop(rax);
    printInt();
}

// Takes the text in rax and rdx. Each register is copied before it is overwritten, so the order of
// the moves matters, and list must not be rax, rdx or r8.
void Harness::appendStr(Reg list) {
    Text& text = t();
    text.Mov(r8, rdx);
    text.Mov(rdx, rax);
    text.Mov(rax, list);
    text.MovImm(rcx, 16);
    rt.call("list_append");
}

void Harness::cLength() {
    cstrLength(t(), rsi, rdx, rt.uniq(".Lt_clen"), rt.uniq(".Lt_clen"));
}

// Copies input to output in pieces of up to 4096 bytes until read returns 0 or a negative number,
// then prints that last result. The buffer stays reserved, so rsp is 4096 lower afterwards.
void Harness::echoInput() {
    Text& text = t();
    const std::string more = rt.uniq(".Lt_echo"), end = rt.uniq(".Lt_echo");
    text.SubImm(rsp, 4096);
    text.Label(more);
    text.Mov(rsi, rsp);
    text.MovImm(rdx, 4096);
    rt.call("read");
    text.Test(rax, rax);
    text.Jcc(Cond::LE, end);
    text.Mov(rsi, rsp);
    text.Mov(rdx, rax);
    rt.call("write");
    text.Jmp(more);
    text.Label(end);
    printInt();
}

// May be called repeatedly: the closing code is added once. The exit comes before the routines, or
// the entry code would run on into the first of them.
support::Error Harness::Finish() {
    if (!finished_) {
        finished_ = true;
        rt.os->exit(p);
        rt.emitAll();
        p.Text.Label("mivo_text_end");
        p.Data.Quad("mivo_static_end", 0);
    }
    return p.Text.Finish();
}

// A failure before the start is reported in error and nothing is run. Later runs reuse the folder
// and overwrite the program.
Ran Harness::Run(const Start& how) {
    Ran r;
    if (auto err = Finish()) {
        r.error = err.Message();
        return r;
    }
    const bool windows = rt.os->Name() == "windows";
    auto bytes = windows ? link::PE(p) : link::ELF(p);
    if (!bytes) {
        r.error = bytes.error().Message();
        return r;
    }
    if (dir_.empty()) {
        char tmpl[] = "/tmp/mivo-rt-XXXXXX";
        if (!mkdtemp(tmpl)) {
            r.error = "no temporary folder";
            return r;
        }
        dir_ = tmpl;
    }
    path_ = dir_ + (windows ? "/prog.exe" : "/prog");
    {
        // The inner block closes the stream before the program starts; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    }
    chmod(path_.c_str(), 0755);
    return Exec(path_, how);
}

namespace {
constexpr const char* wine = "/usr/lib/wine/wine64";
}

// An empty result means that Windows programs cannot be run here: the variable, its folder and an
// executable wine are all required.
std::string WinePrefix() {
    const char* prefix = std::getenv("MIVO_WINEPREFIX");
    struct stat st;
    if (!prefix || stat(prefix, &st) != 0 || !S_ISDIR(st.st_mode) || access(wine, X_OK) != 0)
        return "";
    return prefix;
}

namespace {

// The processor time a process has used so far, in clock ticks; -1 once it is gone.
long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the fields are counted from the last one.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string skip;
    long long user = 0, system = 0;
    // After the name: state and ten more fields, then the user and system times.
    for (int k = 0; k < 11; k++) fields >> skip;
    if (!(fields >> user >> system)) return -1;
    return user + system;
}

Ran execOnce(const std::string& path, const Start& how) {
    Ran r;
    // A program that ends before it reads all its input must not end the test with it.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        r.error = "no pipes";
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        const rlimit cpu{300, 300};
        setrlimit(RLIMIT_CPU, &cpu);
        // The child must drop its copy of the input's write end, or it would never see the end of
        // its own input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<std::string> args = {path}, env = how.env;
        if (path.ends_with(".exe")) {
            args.insert(args.begin(), wine);
            for (std::string e :
                 {"WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "LANG=C.UTF-8"}) {
                env.push_back(e);
            }
            env.push_back("WINEPREFIX=" + WinePrefix());
            if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
        }
        args.insert(args.end(), how.args.begin(), how.args.end());
        // These pointers refer into args and env, so both must be complete by now; adding a string
        // later could move the others.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and stream buffers inherited
        // from the parent.
        _exit(127);
    }
    // While the parent held the write ends of the outputs, its reads would never report the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed the input and drain both outputs together, so no pipe fills up and stalls.
    size_t fed = 0;
    int inFd = in[1];
    if (how.input.empty()) {
        close(inFd);
        inFd = -1;
    } else {
        // A blocking write of more than the pipe can take would stop the parent from draining the
        // outputs.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int open = 2;
    char buf[65536];
    // A program that says nothing for 20 s hangs only if it used no processor time meanwhile:
    // on a loaded machine a long computation can take that long before its first output. One
    // that keeps computing is stopped by its processor time limit instead.
    long long ticks = cpuTicks(pid);
    while (open > 0 || inFd >= 0) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        const int ready = poll(fds, inFd >= 0 ? 3 : 2, 20000);
        if (ready == 0) {
            const long long now = cpuTicks(pid);
            // With 40 ticks before and 55 now the wait goes on; if the next timeout finds 55
            // again, the program is killed.
            if (now > ticks) {
                ticks = now;
                continue;
            }
        }
        if (ready <= 0) {
            r.error = "the program hangs";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; i++) {
            // poll ignores a negative descriptor, which is how a finished output drops out. A
            // closed pipe with no data left may report just POLLHUP, and the read that follows
            // returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                open--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(inFd, how.input.data() + fed, how.input.size() - fed);
            if (n > 0) fed += size_t(n);
            // A negative result includes the broken pipe of a program that stopped reading; the
            // rest of the input is then dropped.
            if (n < 0 || fed == how.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    for (int fd : {out[0], err[0], inFd}) {
        if (fd >= 0) close(fd);
    }
    int st = 0;
    // Reaps the child on the hang path too, where both error and signal end up set.
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

}  // namespace

Ran Exec(const std::string& path, const Start& how) {
    // On a loaded machine wine now and then fails before the program starts: it ends with an
    // error status and writes nothing at all. A program that really ends so does it again.
    auto silentFailure = [](const Ran& r) {
        return r.error.empty() && (r.status != 0 || r.signal != 0) && r.out.empty() &&
               r.err.empty();
    };
    Ran r = execOnce(path, how);
    // Makes at most three runs, 200 ms apart. Programs without the .exe ending are never repeated.
    for (int again = 0; again < 2 && path.ends_with(".exe") && silentFailure(r); again++) {
        usleep(200000);
        r = execOnce(path, how);
    }
    return r;
}

// A final newline adds no empty line, but inner empty lines are kept: "a\n\nb\n" gives a, an empty
// string and b.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::vector<std::string> RoutineLines(const assembler::Program& p, const std::string& name) {
    std::istringstream in(p.Listing());
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // Local labels begin with a dot and instructions with a space, so both stay inside;
        // another line start ends the routine. An unknown name gives an empty result.
        if (line == name + ":")
            inside = true;
        else if (inside && !line.empty() && line[0] != ' ' && line[0] != '.')
            break;
        if (inside) lines.push_back(line);
    }
    return lines;
}

std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string h;
    // unsigned char keeps the index in range: 0xe9 gives 14 and 9, hence e9, where a signed char
    // would be negative.
    for (unsigned char c : bytes) h += {d[c >> 4], d[c & 15]};
    return h;
}

std::string Unhex(const std::string& hex) {
    std::string s;
    // A lone last digit is ignored, so "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        s += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return s;
}

}  // namespace mivo::codegen::testing
