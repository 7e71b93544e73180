// Coroutines in built programs: the contract line of every routine in the listing of both
// targets, and the stacks of ended coroutines given back to the system.
#include <gtest/gtest.h>

#include <string>

#include "codegen/codegen.h"
#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

using namespace codegen::testing;

constexpr const char* kUsesAll = R"(fn nap(s: float) {
  wait(s)
}
spawn(nap, 0.001)
wait()
print(wait([1, 2], fn(n: int): int => n))
)";

TEST(BuiltCoroutines, ListingShowsEachRoutinesContract) {
    auto prog = Compile(kUsesAll);
    ASSERT_TRUE(prog.ok()) << prog.error().Message();
    struct contract {
        const char* target;  // nullptr: both
        const char* label;
        const char* comment;
    };
    const contract cases[] = {
        {nullptr, "mivo_co_spawn",
         "rax = a function, rsi = its arguments (as a caller pushes them), rcx = their words, r8 "
         "= 1 for spawn(f, ...) (a child of the current one): run it as a coroutine"},
        {nullptr, "mivo_co_start",
         "a new coroutine: call its function (a value: the caller counts the depth), then end"},
        {nullptr, "mivo_co_switch", "rdi = the coroutine to run; keeps every register"},
        {nullptr, "mivo_co_sched", "run the next coroutine that can (maybe this one again)"},
        {nullptr, "mivo_co_wait",
         "rdi = socket, rsi = POLLIN or POLLOUT, rdx = timeout (ms or -1) -> rax = 1 ready, 0 "
         "timed out"},
        {nullptr, "mivo_co_join", "wait until no coroutine runs"},
        {nullptr, "mivo_co_kids", "wait until what the current one spawned has ended"},
        {nullptr, "mivo_co_changed", "wait until a coroutine ends (at once if none runs)"},
        {nullptr, "mivo_co_poll",
         "rdi = mivo_co_polls, rsi = how many, rdx = timeout (ms or -1): wait"},
        {nullptr, "mivo_co_stack_new",
         "rsi = its size -> rax = a new stack (its lowest address), 0 or less if there is no "
         "room"},
        {nullptr, "mivo_co_stack_free", "rdi = a stack: give it back"},
        {"linux", "mivo_co_now",
         "-> rax = ms since some start (CLOCK_MONOTONIC); changes rcx, rdx, rsi, rdi, r11"},
        {"windows", "mivo_co_now",
         "-> rax = ms since some start (the performance counter); changes rcx, rdx, r11"},
    };
    for (const char* target : {"linux", "windows"}) {
        auto generated = Generate(*prog, target);
        ASSERT_TRUE(generated.ok()) << generated.error().Message();
        const std::string listing = generated->Listing();
        for (const contract& c : cases) {
            if (c.target && std::string(c.target) != target) continue;
            SCOPED_TRACE(std::string(target) + " " + c.label);
            EXPECT_NE(listing.find(std::string(c.label) + ":\n    # " + c.comment + "\n"),
                      std::string::npos);
        }
    }
}

// Every coroutine's stack is a mapping of its own whose lowest page is inaccessible: the
// program counts those guard pages in its own memory map while 512 coroutines live, and again
// after 512 have ended a hundred times over.
TEST(BuiltCoroutines, EndedCoroutinesLeaveNoStackMapped) {
    auto prog = Compile(R"(fn guards(): int {
  n: int = 0
  file("/proc/self/maps").read().split("\n").walk(l) {
    if l.contains(" ---p ") {
      n = n + 1
    }
  }
  return n
}
fn hold(done: [int]) {
  wait(0)
  done[0] = done[0] + 1
}
before: int = guards()
done: [int] = [0]
round: int = 0
while round < 100 {
  i: int = 0
  while i < 512 {
    spawn(hold, done)
    i = i + 1
  }
  if round == 0 {
    print("alive: ${guards() - before}")
  }
  wait()
  round = round + 1
}
print("ended: ${done[0]}")
print("left: ${guards() - before}")
)");
    ASSERT_TRUE(prog.ok()) << prog.error().Message();
    auto bytes = BuildELF(*prog);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    const testing::Run r = RunELF(*bytes);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "alive: 512\nended: 51200\nleft: 0\n");
}

// With too little address space for another stack, a spawn stops the program as every other
// allocation that fails does.
TEST(BuiltCoroutines, SpawnWithoutRoomForAStackIsOutOfMemory) {
    auto prog = Compile(R"(fn nap() {
  wait(0.01)
}
i: int = 0
while i < 500 {
  spawn(nap)
  i = i + 1
}
wait()
print("all ran")
)");
    ASSERT_TRUE(prog.ok()) << prog.error().Message();
    auto bytes = BuildELF(*prog);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteAll(s.dir + "/prog", *bytes, 0755);
    // 500 stacks take 500 MiB of address space; 200 MiB hold far fewer.
    const int status = Shell("ulimit -v 204800; '" + s.dir + "/prog' </dev/null >'" + s.dir +
                             "/out' 2>'" + s.dir + "/err'");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(ReadAll(s.dir + "/out"), "");
    EXPECT_EQ(ReadAll(s.dir + "/err"), "runtime error: out of memory\n");
}

}  // namespace
}  // namespace mivo::codegen
