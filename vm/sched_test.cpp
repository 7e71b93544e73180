#include "vm/sched.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vm/testing.h"
#include "vm/vm.h"

namespace mivo::vm {
namespace {

using namespace std::chrono_literals;

support::Error failure(const std::string& msg) {
    return support::MakeError<RuntimeError>(msg);
}

// The test's own thread plays the top level, as the run's thread does.
struct Top {
    Scheduler s;
    Top() { s.Enter(); }
    ~Top() { s.Finish(); }
};

TEST(Scheduler, TurnsAlternateOnlyWhereTheyYield) {
    for (const bool yield : {true, false}) {
        Top top;
        std::string trace;
        for (char name : {'a', 'b'}) {
            ASSERT_TRUE(top.s.Spawn(
                [&, name, yield](const std::shared_ptr<Kin>&) -> support::Error {
                    for (int k = 0; k < 3; k++) {
                        trace += name;
                        if (yield && !top.s.Turn()) return top.s.Err();
                    }
                    return {};
                },
                nullptr));
        }
        // Nothing spawned runs before the spawner waits.
        EXPECT_EQ(trace, "");
        ASSERT_TRUE(top.s.Join());
        EXPECT_EQ(trace, yield ? "ababab" : "aaabbb");
    }
}

TEST(Scheduler, TurnAloneGoesOn) {
    Top top;
    EXPECT_TRUE(top.s.Turn());
    EXPECT_EQ(top.s.Running(), 0);
}

TEST(Scheduler, AtMost512RunAndTheNextSpawnWaitsForRoom) {
    Top top;
    const int total = Scheduler::kMaxRunning + 40;
    int ended = 0;
    int64_t most = 0;
    int endedBefore513th = -1;
    for (int k = 0; k < total; k++) {
        if (k == Scheduler::kMaxRunning) endedBefore513th = ended;
        ASSERT_TRUE(top.s.Spawn(
            [&](const std::shared_ptr<Kin>&) -> support::Error {
                most = std::max(most, top.s.Running());
                if (!top.s.Sleep(1'000'000)) return top.s.Err();
                ended++;
                return {};
            },
            nullptr));
        EXPECT_LE(top.s.Running(), Scheduler::kMaxRunning);
    }
    ASSERT_TRUE(top.s.Join());
    EXPECT_EQ(ended, total);
    EXPECT_EQ(most, Scheduler::kMaxRunning);
    EXPECT_EQ(endedBefore513th, 0);
}

TEST(Scheduler, WaitKidsWaitsForItsOwnKinOnly) {
    Top top;
    auto kin = std::make_shared<Kin>();
    std::vector<std::string> trace;
    // The stranger naps until the top level lets it go, so it cannot end while the kid's wait
    // lasts, however slowly a loaded machine runs the two.
    bool released = false;
    ASSERT_TRUE(top.s.Spawn(
        [&](const std::shared_ptr<Kin>&) -> support::Error {
            if (!top.s.Sleep(1'000'000)) return top.s.Err();
            trace.push_back("kid");
            return {};
        },
        kin));
    ASSERT_TRUE(top.s.Spawn(
        [&](const std::shared_ptr<Kin>&) -> support::Error {
            while (!released) {
                if (!top.s.Sleep(1'000'000)) return top.s.Err();
            }
            trace.push_back("stranger");
            return {};
        },
        nullptr));
    EXPECT_EQ(kin->kids, 1);
    ASSERT_TRUE(top.s.WaitKids(*kin));
    EXPECT_EQ(trace, std::vector<std::string>{"kid"});
    released = true;
    EXPECT_EQ(kin->kids, 0);
    ASSERT_TRUE(top.s.Join());
    EXPECT_EQ(trace, (std::vector<std::string>{"kid", "stranger"}));
}

TEST(Scheduler, TheFirstFailureEndsTheRunAndQueuedOnesNeverStart) {
    Top top;
    bool lateStarted = false;
    ASSERT_TRUE(top.s.Spawn([](const std::shared_ptr<Kin>&) { return failure("first"); }, nullptr));
    ASSERT_TRUE(
        top.s.Spawn([](const std::shared_ptr<Kin>&) { return failure("second"); }, nullptr));
    ASSERT_TRUE(top.s.Spawn(
        [&](const std::shared_ptr<Kin>&) -> support::Error {
            lateStarted = true;
            return {};
        },
        nullptr));
    EXPECT_FALSE(top.s.Join());
    ASSERT_TRUE(top.s.Err());
    EXPECT_EQ(top.s.Err().Message(), "first");
    EXPECT_FALSE(lateStarted);
    // After the failure every wait gives false at once, and nothing more starts.
    EXPECT_FALSE(top.s.Turn());
    EXPECT_FALSE(top.s.Sleep(1'000'000'000'000));
    EXPECT_FALSE(top.s.Spawn(
        [&](const std::shared_ptr<Kin>&) -> support::Error {
            lateStarted = true;
            return {};
        },
        nullptr));
    EXPECT_FALSE(lateStarted);
}

TEST(Scheduler, AFailureCutsASleepShort) {
    Top top;
    ASSERT_TRUE(top.s.Spawn(
        [&](const std::shared_ptr<Kin>&) -> support::Error {
            if (!top.s.Sleep(20'000'000)) return top.s.Err();
            return failure("boom");
        },
        nullptr));
    const auto start = std::chrono::steady_clock::now();
    // The longest sleep there is: its deadline must not wrap into the past either.
    EXPECT_FALSE(top.s.Sleep(std::numeric_limits<int64_t>::max()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(top.s.Err().Message(), "boom");
}

TEST(Scheduler, ABlockingOperationOutlivesTheWaitInItsOwnBlock) {
    struct Block {
        std::atomic<bool> finished{false};
        std::string result;
    };
    auto block = std::make_shared<Block>();
    {
        Top top;
        ASSERT_TRUE(top.s.Spawn(
            [](const std::shared_ptr<Kin>&) -> support::Error { return failure("boom"); },
            nullptr));
        const bool ok = top.s.Blocking([block] {
            std::this_thread::sleep_for(100ms);
            block->result = "late";
            block->finished = true;
        });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(block->finished);
    }
    // The run is gone; the operation finishes into the block it shares.
    while (!block->finished) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(block->result, "late");
}

TEST(Scheduler, ABlockingOperationGivesItsResults) {
    Top top;
    auto result = std::make_shared<int>(0);
    std::string trace;
    ASSERT_TRUE(top.s.Spawn(
        [&](const std::shared_ptr<Kin>&) -> support::Error {
            trace += "other ran;";
            return {};
        },
        nullptr));
    // Others run while the operation waits outside the lock.
    ASSERT_TRUE(top.s.Blocking([result] {
        std::this_thread::sleep_for(20ms);
        *result = 42;
    }));
    trace += "done";
    EXPECT_EQ(*result, 42);
    EXPECT_EQ(trace, "other ran;done");
}

TEST(Scheduler, NoProgressIsAnErrorNotAHang) {
    struct Case {
        std::string name;
        std::function<void(Scheduler&)> setup;
    };
    const std::string want = "runtime error: " + DeadlockMessage();
    const Case cases[] = {
        {"every coroutine waits for room to start a child",
         [](Scheduler& s) {
             for (int k = 0; k < Scheduler::kMaxRunning; k++) {
                 ASSERT_TRUE(s.Spawn(
                     [&s](const std::shared_ptr<Kin>& kin) -> support::Error {
                         auto child = [](const std::shared_ptr<Kin>&) { return support::Error(); };
                         if (!s.Spawn(child, kin) || !s.WaitKids(*kin)) return s.Err();
                         return {};
                     },
                     nullptr));
             }
         }},
        {"a coroutine joins every coroutine, itself included",
         [](Scheduler& s) {
             ASSERT_TRUE(s.Spawn(
                 [&s](const std::shared_ptr<Kin>&) -> support::Error {
                     if (!s.Join()) return s.Err();
                     return {};
                 },
                 nullptr));
         }},
        {"every coroutine waits for a change",
         [](Scheduler& s) {
             for (int k = 0; k < 3; k++) {
                 ASSERT_TRUE(s.Spawn(
                     [&s](const std::shared_ptr<Kin>&) -> support::Error {
                         if (!s.ChangedWait()) return s.Err();
                         return {};
                     },
                     nullptr));
             }
         }},
    };
    for (const Case& c : cases) {
        Top top;
        c.setup(top.s);
        EXPECT_FALSE(top.s.Join()) << c.name;
        ASSERT_TRUE(top.s.Err()) << c.name;
        EXPECT_EQ(top.s.Err().Message(), want) << c.name;
    }
}

TEST(Scheduler, FinishStopsQueuedCoroutinesAndJoinsThem) {
    std::atomic<int> started{0};
    {
        Top top;
        for (int k = 0; k < 5; k++) {
            ASSERT_TRUE(top.s.Spawn(
                [&](const std::shared_ptr<Kin>&) -> support::Error {
                    started++;
                    return {};
                },
                nullptr));
        }
    }  // Finish, without a Join: the run ended with the top level's own failure
    EXPECT_EQ(started, 0);
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A wait on a descriptor lets the others run: it ends with 1 when the descriptor is ready, 0
// at its deadline, and -1 when another coroutine fails meanwhile.
TEST(Scheduler, DescriptorWaitsEndByReadinessDeadlineOrFailure) {
    struct Case {
        std::string name;
        bool write;    // a coroutine writes to the pipe
        bool failure;  // a coroutine fails
        int64_t wait;  // the deadline's milliseconds from now; -1 none
        int want;
    };
    const Case cases[] = {
        {"ready", true, false, -1, 1},
        {"deadline", false, false, 30, 0},
        {"failure", false, true, -1, -1},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string trace;
        {
            Top top;
            ASSERT_TRUE(top.s.Spawn(
                [&](const std::shared_ptr<Kin>&) -> support::Error {
                    trace += "other;";
                    if (c.write) { EXPECT_EQ(write(fds[1], "x", 1), 1); }
                    if (c.failure) return failure("boom");
                    return {};
                },
                nullptr));
            const int64_t deadline = c.wait < 0 ? -1 : nowMillis() + c.wait;
            EXPECT_EQ(top.s.WaitFd(fds[0], POLLIN, deadline), c.want) << c.name;
            if (c.wait >= 0) { EXPECT_GE(nowMillis(), deadline) << c.name; }
            EXPECT_EQ(trace, "other;") << c.name;
        }
        close(fds[0]);
        close(fds[1]);
    }
}

// A run halted from another thread wakes the poll in which every coroutine waits.
TEST(Scheduler, AHaltWakesEveryDescriptorWait) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Top top;
        int ended = 0;
        for (int k = 0; k < 3; k++) {
            ASSERT_TRUE(top.s.Spawn(
                [&](const std::shared_ptr<Kin>&) -> support::Error {
                    EXPECT_EQ(top.s.WaitFd(fds[0], POLLIN, -1), -1);
                    ended++;
                    return top.s.Err();
                },
                nullptr));
        }
        std::thread halt([&] {
            std::this_thread::sleep_for(50ms);
            top.s.Halt();
        });
        EXPECT_FALSE(top.s.Join());
        halt.join();
        top.s.Finish();
        EXPECT_EQ(ended, 3);
        EXPECT_EQ(top.s.Err().Message(), support::MakeError<Stopped>().Message());
    }
    close(fds[0]);
    close(fds[1]);
}

// spawn(worker); s = prompt("?"); print(s): the top level of the console input tests, which go
// on to write the worker's body.
void promptBesideWorker(testing::Builder& b) {
    const int64_t worker = b.Declare("worker", 0, 0);
    b.Op(ir::PUSH_FUNC, worker);
    b.Op(ir::SPAWN, 0, 1, ir::FuncOf({}, ir::NoValue));
    b.PushStr("?");
    b.Op(ir::PROMPT, b.At(2, 5), ir::TypeStr);
    b.Op(ir::PRINT_STR);
    b.Op(ir::HALT);
    b.Body(worker);
}

// spawn(worker); s = prompt("?"); print(s), with worker printing a line: the worker runs while
// the top level waits for its line.
TEST(Scheduler, ConsoleInputWaitsOutsideTheLock) {
    testing::Builder b;
    promptBesideWorker(b);
    b.PushStr("worker ran");
    b.Op(ir::PRINT_STR);
    b.Op(ir::RET);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* in = fdopen(fds[0], "r");
    std::thread writer([&] {
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(write(fds[1], "line\n", 5), 5);
        close(fds[1]);
    });
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    support::Error err = RunWith(b.p, {}, in, out);
    writer.join();
    std::fclose(out);
    std::fclose(in);
    std::string got(buf, len);
    std::free(buf);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, "?worker ran\nline\n");
}

// spawn(worker); s = prompt("?") with a worker that fails at once, and an input that stays open
// without a line: the run ends with the worker's failure, not when a line comes. A run that
// still waits after 10 s is given its line, so the test ends either way.
TEST(Scheduler, AFailureEndsAWaitForConsoleInput) {
    testing::Builder b;
    promptBesideWorker(b);
    b.PushInt(1);
    b.PushInt(0);
    b.Op(ir::DIV, b.At(7, 3));
    b.Op(ir::PRINT_INT);
    b.Op(ir::RET);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* in = fdopen(fds[0], "r");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread writer([&] {
        std::unique_lock<std::mutex> g(mu);
        if (!cv.wait_for(g, 10s, [&] { return ended; })) {
            ADD_FAILURE() << "the run waited for a line after its coroutine failed";
        }
        close(fds[1]);
    });
    support::Error err = RunWith(b.p, {}, in, out);
    {
        std::lock_guard<std::mutex> g(mu);
        ended = true;
    }
    cv.notify_all();
    writer.join();
    std::fclose(out);
    std::fclose(in);
    std::free(buf);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "main.mivo:7:3: runtime error: division by zero");
}

}  // namespace
}  // namespace mivo::vm
