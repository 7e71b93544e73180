#pragma once
// Coroutines of the interpreter: every coroutine is an interpreter loop on a stack of its own,
// and all of a run's loops share the run's thread, one at a time. A coroutine gives the
// thread up only where it waits: for a descriptor, a time, other coroutines, or work that
// blocks, which runs on a thread of its own meanwhile. When no loop can go on, the thread
// waits in one poll over every descriptor the waiting coroutines want, until the nearest
// deadline.
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/result.h"
#include "vm/fiber.h"

namespace mivo::vm {

// The coroutines one loop invocation started with spawn(...) and that have not ended.
struct Kin {
    int64_t kids = 0;
};

// What work on a thread of its own and the coroutine that waits for it share. The work's
// inputs and results live beside it in the block the caller makes, which both sides own, so
// work that outlives a run (cut short by a failure) writes only into memory that is still
// there.
struct BlockingSignal {
    std::mutex mu;
    bool done = false;
};

// One run's coroutines. Every member but Halt is called on the run's thread, by the top level
// or a coroutine; the waits give false once a coroutine has failed or the run is stopping,
// and then the caller's loop returns Err().
class Scheduler {
  public:
    static constexpr int64_t kMaxRunning = 512;

    // A coroutine's work: runs its loop and gives its failure. The kin is the coroutine's own,
    // for the coroutines it starts.
    using Body = std::function<support::Error(const std::shared_ptr<Kin>&)>;

    Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    // Makes the calling thread the run's: the top level runs on its own stack there.
    void Enter();
    // Whether the caller is the run's thread (and not work sent outside).
    bool OnRunThread() const;

    // Starts body as a coroutine, counted in parent's kids when parent is given. Waits while
    // kMaxRunning coroutines run. The new coroutine runs once the caller waits.
    bool Spawn(Body body, const std::shared_ptr<Kin>& parent);
    // Waits until no coroutine runs.
    bool Join();
    // Waits until the kin's coroutines have ended.
    bool WaitKids(const Kin& kin);
    // Waits for one coroutine to end, when any runs.
    bool ChangedWait();
    // Lets every coroutine that can go on go first.
    bool Turn();
    // Sleeps ns nanoseconds; a failure ends the sleep early.
    bool Sleep(int64_t ns);
    // Waits until fd is ready for events or the deadline (milliseconds of the monotonic clock;
    // -1 none) has passed: 1 ready, 0 timed out, -1 the run is ending.
    int WaitFd(int fd, short events, int64_t deadline);
    // Runs op on a thread of its own and waits until it is done or a coroutine fails. op must
    // reach nothing of the run but what its captures own.
    bool Blocking(std::function<void()> op);
    // Runs work that waits on the system (a read of the console, a child's end) and needs
    // nothing of the run's state, while the other coroutines go on; the wait lasts until the
    // work is done, so work may use the caller's own variables and must look at Failing()
    // to end early. Serialised with the other work sent outside.
    bool Outside(const std::function<void()>& work);
    // The same without the serialising: for waits on the system that may overlap.
    bool Aside(const std::function<void()>& work);

    // Called on the run's thread whenever it is about to wait with no coroutine able to go on.
    void OnIdle(std::function<void()> idle) { idle_ = std::move(idle); }

    // The number of coroutines started and not ended.
    int64_t Running() const { return running_; }
    // The first failure, or nothing while the run goes on; a run halted from outside
    // without a failure of its own gives Stopped.
    support::Error Err() const;
    bool Ok() const { return ok(); }

    // Asks the run to end, from any thread: every loop sees Halting at its next jump or call
    // and returns Err(), and every wait (sleeps, descriptors, blocking operations, waits for
    // coroutines) ends at once.
    void Halt();
    // Ends the run from inside with err as its failure, unless it has failed already: every
    // loop stops at its next jump or call, as after Halt.
    void End(support::Error err);
    const std::atomic<bool>& Halting() const { return halting_; }
    // Becomes true, once, when a coroutine fails or the run is halted or finished: what
    // waits outside the run's thread looks at it.
    const std::atomic<bool>& Failing() const { return failing_; }

    // Ends the run, called by the top level once its loop is gone: queued coroutines end
    // without starting, waiting ones at once, and none is left when this returns.
    void Finish();

  private:
    enum class waitKind { none, changed, fd, timer, work, workToEnd };
    struct Task {
        Body body;
        std::shared_ptr<Kin> parent;
        FiberStack stack;
        void* sp = nullptr;  // the saved context while another runs
        bool done = false;
        // What the task waits for, and how the wait ended (1 ready, 0 timed out, -1 ending).
        waitKind wait = waitKind::none;
        int fd = -1;
        short events = 0;
        int64_t deadline = -1;  // nanoseconds of the monotonic clock; -1 none
        int result = 0;
        std::shared_ptr<BlockingSignal> signal;
        Scheduler* owner = nullptr;
        size_t slot = 0;  // the index in tasks_
        void* tsanFiber = nullptr;
        void* asanFake = nullptr;
        const void* asanBottom = nullptr;
        size_t asanSize = 0;
    };

    bool ok() const { return !err_ && !stopping_ && !halting_.load(std::memory_order_relaxed); }
    void fail(support::Error err);
    void fireFailed();
    // One wait on `changed`; gives false when every task would wait, after failing the run.
    bool waitChanged();
    void broadcast();
    // Parks the running task with its wait set and runs others until it is woken.
    void park();
    // Switches from the running task to the next ready one, polling while none is.
    void runNext();
    void switchTo(Task* next);
    // Waits in one poll for what the parked tasks want (at most until the nearest deadline;
    // not at all when block is false) and readies the tasks whose wait ended.
    void poll(bool block);
    void ready(Task* t, int result);
    // Readies every waiting task but those whose work must end first.
    void wakeAll();
    // What a task does first on the stack it was switched to.
    void arrived();
    static void entry(void* task);
    void runBody(Task* t);
    [[noreturn]] void endTask(Task* t);
    void reap();
    // Starts work on a thread of its own that sets signal's done and rings the bell.
    bool startWork(std::function<void()> work, const std::shared_ptr<BlockingSignal>& signal);
    // Runs work on a thread of its own and parks the running task until it is done (toEnd)
    // or, otherwise, until it is done or the run fails.
    bool awaitWork(std::function<void()> work, bool toEnd);
    bool aside(const std::function<void()>& work, bool serial);

    struct Shared;

    Task top_;  // the run's own thread, on its own stack
    Task* current_ = &top_;
    Task* from_ = nullptr;  // the task the last switch left
    std::deque<Task*> ready_;
    std::vector<Task*> parked_;   // waits on a descriptor, a time or work
    std::vector<Task*> changed_;  // waits for a coroutine to end
    std::vector<std::unique_ptr<Task>> tasks_;
    std::vector<Task*> ended_;  // their stacks go back once another stack runs
    int64_t running_ = 0;
    int64_t waitingChanged_ = 0;  // tasks in a wait on `changed` that no broadcast has woken
    support::Error err_;
    bool stopping_ = false;
    std::atomic<bool> halting_{false};  // set by Halt from any thread
    std::atomic<bool> failing_{false};  // set by fireFailed
    std::shared_ptr<Shared> shared_;    // the bell that Halt and finished work ring
    std::vector<pollfd> fds_;
    int64_t lastPoll_ = 0;  // nanoseconds of the monotonic clock
    std::mutex outsideMu_;
    std::function<void()> idle_;
};

// The message of a run in which every task waits for another.
std::string DeadlockMessage();

}  // namespace mivo::vm
