// The Linux target's routines in real executables: start-up, environment, console, clock,
// refused random bytes and roots. What every target does alike is in codegen/targets_test.cpp.
#include "codegen/linux/linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Ran;
using testing::Start;

#define ASSERT_RAN(r) ASSERT_TRUE((r).error.empty()) << (r).error

// Writes the NUL-terminated text at rsi and a line feed; changes what mivo_write changes.
void putCString(Harness& h) {
    h.cLength();
    h.rt.call("write");
    h.rt.call("newline");
}

TEST(LinuxStart, Arguments) {
    Harness h;
    Text& t = h.t();
    h.p.Data.Quad("mivo_argc", 0);
    h.p.Data.Quad("mivo_argv", 0);
    h.rt.os->args(h.p, h.rt);
    t.LoadRIP(rax, "mivo_argc");
    h.printInt();
    // Every argument after the program's name, then the array's closing 0.
    t.MovImm(r12, 1);
    t.Label(".Lt_arg");
    t.LoadRIP(rcx, "mivo_argc");
    t.Cmp(r12, rcx);
    t.Jcc(Cond::GE, ".Lt_end");
    t.LoadRIP(rax, "mivo_argv");
    t.Mov(rcx, r12);
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.Load(rsi, rax, 0);
    putCString(h);
    t.Inc(r12);
    t.Jmp(".Lt_arg");
    t.Label(".Lt_end");
    t.LoadRIP(rax, "mivo_argv");
    t.Mov(rcx, r12);
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.Load(rax, rax, 0);
    h.printInt();
    Ran r = h.Run({.args = {"--port", "9000", "", "ü"}});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "5\n--port\n9000\n\nü\n0\n");
}

// Prints [value] and its length for each name looked up with mivo_getenv.
Harness lookups(const std::vector<std::string>& names) {
    Harness h;
    h.rt.os->envStart(h.p);
    for (const auto& name : names) {
        h.lit(name);
        h.rt.call("getenv");
        h.printTextAndLength();
    }
    return h;
}

TEST(LinuxEnvironment, Lookup) {
    struct Case {
        std::string name, want;
    } cases[] = {
        {"PATH", "/bin"},
        {"PATHX", "1"},
        {"PAT", ""},
        {"A", "b=c"},
        {"FOO", ""},
        {"", "eq"},
        {"DUP", "first"},
        {"TZ", ""},
        {"MISSING", ""},
        {"path", ""},
        {"LONGER_THAN_ANY_ENTRY_NAME", ""},
    };
    std::vector<std::string> names;
    std::string want;
    for (const Case& c : cases) {
        names.push_back(c.name);
        want += "[" + c.want + "]" + std::to_string(c.want.size()) + "\n";
    }
    Harness h = lookups(names);
    Ran r = h.Run({.env = {"PATH=/bin", "PATHX=1", "A=b=c", "FOO", "=eq", "DUP=first", "DUP=second",
                           "TZ=", "L=LONGER"}});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, want);
}

TEST(LinuxEnvironment, EmptyEnvironment) {
    Harness h = lookups({"PATH", ""});
    h.rt.call("environ");
    h.rt.call(h.rt.show(ir::ListOf(ir::TypeStr)));
    Ran r = h.Run({.env = {}});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "[]0\n[]0\n[]");
}

TEST(LinuxEnvironment, ListsEveryEntry) {
    Harness h(true);
    h.rt.os->envStart(h.p);
    h.rt.call("environ");
    h.t().Push(rax);
    h.rt.call(h.rt.show(ir::ListOf(ir::TypeStr)));
    h.t().Pop(rax);
    h.rt.call("unref");
    // The values are counted copies, and releasing the list frees them all.
    ir::Program none;
    debugExit(h.p, h.rt, none);
    Ran r = h.Run({.env = {"A=1", "FOO", "", "A=2", "B=x y"}});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "[\"A=1\", \"FOO\", \"\", \"A=2\", \"B=x y\"]");
    EXPECT_EQ(r.err, "");
}

// ---- Console

TEST(LinuxConsole, ReadEchoesUntilTheEnd) {
    Harness h;
    h.echoInput();
    std::string input;
    for (int i = 0; i < 20000; i++) input += "line " + std::to_string(i) + "\n";
    Ran r = h.Run({.input = input});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, input + "0\n");
}

// A program that writes size bytes (word i holding i) with one call of the named writer.
Harness bigWrite(int64_t size, const std::string& writer) {
    Harness h;
    Text& t = h.t();
    t.MovAbs(rcx, size);
    h.rt.call("alloc");
    t.Mov(r12, rax);
    t.Xor32(rcx, rcx);
    t.Label(".Lt_fill");
    t.Mov(rax, rcx);
    t.ShlImm(rax, 3);
    t.Add(rax, r12);
    t.Store(rax, 0, rcx);
    t.Inc(rcx);
    t.MovAbs(rax, size / 8);
    t.Cmp(rcx, rax);
    t.Jcc(Cond::B, ".Lt_fill");
    t.Mov(rsi, r12);
    t.MovAbs(rdx, size);
    h.rt.call(writer);
    return h;
}

// Whether data is the words 0, 1, 2, ... of a size-byte write.
bool wholeWrite(const std::string& data, int64_t size) {
    if (int64_t(data.size()) != size) return false;
    for (int64_t i = 0; i < size / 8; i++) {
        int64_t w;
        memcpy(&w, data.data() + 8 * i, 8);
        if (w != i) return false;
    }
    return true;
}

TEST(LinuxConsole, ShortWritesAreContinued) {
    // A pipe takes only what fits; a stop signal that arrives while the writer waits for room
    // ends that write call early with a part written. Everything must still arrive, in order.
    for (std::string writer : {"write", "write_err"}) {
        const int64_t size = 8 << 20;
        Harness h = bigWrite(size, writer);
        ASSERT_FALSE(h.Finish());
        Ran built = h.Run({});  // writes the executable; pipes drained at full speed
        ASSERT_RAN(built);
        ASSERT_TRUE(wholeWrite(writer == "write" ? built.out : built.err, size));

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], writer == "write" ? 1 : 2);
            close(fds[0]);
            close(fds[1]);
            execl(h.Path().c_str(), h.Path().c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string got;
        char buf[16384];
        int reads = 0;
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, size_t(n));
            if (++reads % 8 == 0) {
                kill(pid, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                kill(pid, SIGCONT);
            }
        }
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        EXPECT_EQ(int64_t(got.size()), size) << writer;
        EXPECT_TRUE(wholeWrite(got, size)) << writer;
    }
}

// ---- Clock and offset

TEST(LinuxClock, NowAndOffset) {
    Harness h;
    Text& t = h.t();
    h.rt.call("os_now");
    h.printInt();
    for (int64_t secs : {int64_t(0), int64_t(1700000000), int64_t(-5)}) {
        t.MovAbs(rax, secs);
        h.rt.call("os_sysoff");
        h.printInt();
    }
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    Ran r = h.Run();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    ASSERT_RAN(r);
    size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    int64_t now = std::stoll(r.out.substr(0, nl));
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(r.out.substr(nl + 1), "0\n0\n0\n");
}

// ---- Random bytes

TEST(LinuxRandom, RefusalStopsTheProgram) {
    // The kernel refuses to fill memory that is not the program's; the routine must not come
    // back with the bytes unfilled.
    Harness h;
    h.print("start\n");
    h.t().MovImm(rdi, 16);
    h.t().MovImm(rcx, 32);
    h.rt.call("os_random");
    h.print("never\n");
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "start\n");
    EXPECT_EQ(r.err, "runtime error: no secure random bytes\n");
    EXPECT_EQ(r.status, 1);
}

// ---- Roots

TEST(LinuxRoots, AlwaysEmptyLists) {
    Harness h;
    Text& t = h.t();
    h.rt.call("system_roots");
    t.Mov(r12, rax);
    t.Load(rax, rax, 8);
    h.printInt();
    // The chain given is neither read nor released.
    t.Mov(rax, r12);
    h.rt.call("chain_roots");
    t.Load(rax, rax, 8);
    h.printInt();
    t.Load(rax, r12, -8);
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "0\n0\n1\n");
}

}  // namespace
}  // namespace mivo::codegen
