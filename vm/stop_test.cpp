// A run stopped from another thread ends wherever it is spinning or waiting, with Stopped and
// everything it printed before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ir/compile.h"
#include "ir/testing.h"
#include "vm/vm.h"

namespace mivo::vm {
namespace {

using namespace std::chrono_literals;

// The time covers the run itself, up to the return of RunWith, and leaves out compiling and
// joining the stopping thread.
struct StoppedRun {
    std::string out;
    support::Error err;
    std::chrono::steady_clock::duration took;
};

// Runs the program text and stops it after `after` from another thread; with afterEnd, only
// once the run has ended, however long a loaded machine takes for it.
StoppedRun runStopped(const std::string& text, std::chrono::milliseconds after, bool stopFirst,
                      bool afterEnd = false) {
    auto mods = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(mods) << mods.error().Message();
    auto p = ir::CompileModules(mods.value());
    EXPECT_TRUE(p) << p.error().Message();
    Stopper stopper;
    // Stopping before RunWith begins checks that an earlier request is not lost. The thread below
    // still calls Stop again.
    if (stopFirst) stopper.Stop();
    std::FILE* in = std::tmpfile();
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> ended;
    std::thread stop([&, done = ended.get_future()] {
        if (afterEnd) done.wait();
        std::this_thread::sleep_for(after);
        stopper.Stop();
    });
    StoppedRun got;
    got.err = RunWith(p.value(), {}, in, out, stopper);
    got.took = std::chrono::steady_clock::now() - start;
    // Must come before the join: with afterEnd the thread waits for this signal, and joining first
    // would hang. The join in turn keeps stopper alive until the thread has finished with it.
    ended.set_value();
    stop.join();
    // Closing the memory stream flushes it and settles buf and len, so both are read only
    // afterwards. The buffer then belongs to the caller and must be freed.
    std::fclose(out);
    std::fclose(in);
    got.out.assign(buf, len);
    std::free(buf);
    return got;
}

struct Case {
    const char* name;
    const char* text;
    bool stopFirst = false;
};

TEST(Stop, EndsARunWhereverItSpinsOrWaits) {
    // The recursive cases stay shallow, as n never passes 41, but each call makes two more, so the
    // number of calls doubles per level and they cannot finish in time. They need a stop check on
    // calls, not only in loops or at a depth limit.
    const Case cases[] = {
        {"endless loop", "print(\"a\")\nn: int = 0\nwhile true {\n  n = n + 1\n}\n"},
        {"loop whose test never changes",
         "print(\"a\")\ni: int = 0\nn: int = 0\nwhile i < 10 {\n  n = n + 1\n}\n"},
        {"recursion that never gets deep",
         "fn f(n: int): int {\n  if n > 40 {\n    return 0\n  }\n  return f(n + 1) + f(n + 1)\n}\n"
         "print(\"a\")\nprint(f(0))\n"},
        {"recursion through a function value",
         "fn f(n: int): int {\n  if n > 40 {\n    return 0\n  }\n  g: fn(int): int = f\n"
         "  return g(n + 1) + g(n + 1)\n}\nprint(\"a\")\nprint(f(0))\n"},
        {"long sleep", "print(\"a\")\nwait(1000)\n"},
        {"waiting for a spinning coroutine",
         "fn spin() {\n  n: int = 0\n  while true {\n    n = n + 1\n  }\n}\nprint(\"a\")\n"
         "spawn(spin)\n"},
        {"sleeping coroutines",
         "fn nap() {\n  wait(1000)\n}\nprint(\"a\")\nspawn(nap)\nspawn(nap)\n"
         "wait(1000)\n"},
        {"stopped before it starts", "n: int = 0\nwhile true {\n  n = n + 1\n}\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 50 ms give the program time to print "a" before the stop arrives; the case stopped
        // beforehand prints nothing.
        const StoppedRun got = runStopped(c.text, c.stopFirst ? 0ms : 50ms, c.stopFirst);
        ASSERT_TRUE(got.err);
        EXPECT_TRUE(got.err.As<Stopped>()) << got.err.Message();
        EXPECT_EQ(got.out, c.stopFirst ? "" : "a\n");
        // A generous bound that leaves room for a slow machine, yet still catches a stop that
        // waits for a sleep to end.
        EXPECT_LT(got.took, 5s);
    }
}

TEST(Stop, ARunThatEndsFirstIsNotTouched) {
    // The last argument holds the stop back until RunWith has returned, so the run must report no
    // error and keep its full output.
    const StoppedRun got = runStopped("print(\"done\")\n", 0ms, false, true);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.out, "done\n");
}

}  // namespace
}  // namespace mivo::vm
