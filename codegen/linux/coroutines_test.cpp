// The scheduler's waits on Linux, routine by routine: a descriptor that is ready, one that
// stays quiet until its time-out, one that another coroutine makes ready, and the waits for
// ends when nothing was spawned.
#include <gtest/gtest.h>

#include <string>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Ran;

constexpr int32_t sysWrite = 1, sysPipe2 = 293;
constexpr int32_t pollIn = 1;

// The data a coroutine program of the harness needs beside the coroutine data, and a pipe
// whose read end goes to the word "test_rd" and its write end to "test_wr".
void setUp(Harness& h) {
    h.p.Data.Quad("mivo_frame", 0);
    h.p.Data.Quad("mivo_depth", 0);
    h.p.Data.Quad("test_rd", 0);
    h.p.Data.Quad("test_wr", 0);
    Text& t = h.t();
    t.SubImm(rsp, 16);
    t.Mov(rdi, rsp);
    t.Xor32(rsi, rsi);
    t.MovImm(rax, sysPipe2);
    t.Syscall();
    t.Load32(rax, rsp, 0);
    t.StoreRIP("test_rd", rax);
    t.Load32(rax, rsp, 4);
    t.StoreRIP("test_wr", rax);
    t.AddImm(rsp, 16);
}

// One byte into the pipe.
void fill(Harness& h) {
    Text& t = h.t();
    t.LoadRIP(rdi, "test_wr");
    t.LeaRIP(rsi, "test_wr");
    t.MovImm(rdx, 1);
    t.MovImm(rax, sysWrite);
    t.Syscall();
}

// mivo_co_wait on the pipe's read end with the time-out; prints the result.
void waitOnPipe(Harness& h, int32_t timeout) {
    Text& t = h.t();
    t.LoadRIP(rdi, "test_rd");
    t.MovImm(rsi, pollIn);
    t.MovImm(rdx, timeout);
    h.rt.call("co_wait");
    h.printInt();
}

TEST(LinuxCoroutines, WaitsOnADescriptor) {
    struct waitCase {
        const char* name;
        bool ready;
        int32_t timeout;
        const char* want;
    };
    // Readiness wins over a time-out that has passed in the same pass.
    const waitCase cases[] = {
        {"ready, time-out 0", true, 0, "1\n"},
        {"ready, no time-out", true, -1, "1\n"},
        {"quiet, time-out 0", false, 0, "0\n"},
        {"quiet, time-out 30 ms", false, 30, "0\n"},
    };
    for (const waitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        setUp(h);
        if (c.ready) fill(h);
        waitOnPipe(h, c.timeout);
        const Ran r = h.Run();
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.want);
    }
}

// The main coroutine waits without a time-out on a pipe that a coroutine it spawned fills:
// the spawned one runs first, then the wait ends ready. Afterwards nothing is left to wait
// for, and a memory-check build counts no record alive.
TEST(LinuxCoroutines, ASpawnedCoroutineMakesTheWaitReady) {
    Harness h(true);
    setUp(h);
    Text& t = h.t();
    h.p.Data.Quad("test_fn", 0);
    t.Jmp(".Ltest_main");
    t.Label("test_co");
    h.print("the other runs\n");
    fill(h);
    t.Ret();
    t.Label(".Ltest_main");
    t.LeaRIP(rax, "test_co");
    t.StoreRIP("test_fn", rax);
    t.LeaRIP(rax, "test_fn");
    t.Mov(rsi, rsp);
    t.Xor32(rcx, rcx);
    t.MovImm(r8, 1);
    h.rt.call("co_spawn");
    h.print("spawned\n");
    waitOnPipe(h, -1);
    h.rt.call("co_kids");
    h.rt.call("co_changed");
    h.rt.call("co_join");
    t.LoadRIP(rax, "mivo_co_n");
    h.printInt();
    t.LoadRIP(rax, "mivo_live");
    h.printInt();
    // The ended record is out of the ring: the main record's next is itself again.
    t.LeaRIP(rcx, "mivo_co_main");
    t.Load(rax, rcx, 24);
    t.Sub(rax, rcx);
    h.printInt();
    const Ran r = h.Run();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "spawned\nthe other runs\n1\n0\n0\n0\n");
}

// join, kids and changed return at once when nothing was spawned; the main record then forms a
// ring of one.
TEST(LinuxCoroutines, WaitsForEndsWithNothingSpawnedGoOn) {
    Harness h;
    setUp(h);
    h.rt.call("co_join");
    h.rt.call("co_kids");
    h.rt.call("co_changed");
    h.print("went on\n");
    const Ran r = h.Run();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "went on\n");
}

}  // namespace
}  // namespace mivo::codegen
