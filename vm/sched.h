#pragma once
// Coroutines of the interpreter: every coroutine is a thread of its own that runs its own
// interpreter loop, and a first-come, first-served ticket lock lets exactly one loop execute
// instructions at a time. A coroutine gives the lock up when it pauses, waits for others or
// runs an operation that can block.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "support/result.h"

namespace mivo::vm {

// A ticket lock: tasks hold it in the order in which they took their tickets. Its own mutex
// guards only the counters and is never held while a task blocks.
class Fair {
  public:
    // The next ticket.
    uint64_t Ticket();
    // Blocks until ticket t holds the lock.
    void Wait(uint64_t t);
    void Lock() { Wait(Ticket()); }
    void Unlock();
    // Whether a later ticket than the holder's has been handed out.
    bool Others();

  private:
    std::mutex mu_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
    std::vector<std::pair<uint64_t, std::binary_semaphore*>> waiting_;
};

// The coroutines one loop invocation started with spawn(...) and that have not ended.
struct Kin {
    int64_t kids = 0;
};

// What a blocking operation and the loop that waits for it share. The operation's inputs and
// results live beside it in the block the caller makes, which both sides own, so an operation
// that outlives a loop (cut short by a failure) writes only into memory that is still there.
struct BlockingSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
};

// One run's coroutines. Every member but the constructor's caller's first Lock is called by a
// task that holds `lock`; they give false once a coroutine has failed or the run is stopping,
// and then the caller's loop returns Err().
class Scheduler {
  public:
    static constexpr int64_t kMaxRunning = 512;

    // A coroutine's work: runs its loop while holding the lock and gives its failure. The kin
    // is the coroutine's own, for the coroutines it starts.
    using Body = std::function<support::Error(const std::shared_ptr<Kin>&)>;

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler();

    Fair lock;

    // Starts body as a coroutine, counted in parent's kids when parent is given. Waits while
    // kMaxRunning coroutines run.
    bool Spawn(Body body, const std::shared_ptr<Kin>& parent);
    // Waits until no coroutine runs.
    bool Join();
    // Waits until the kin's coroutines have ended.
    bool WaitKids(const Kin& kin);
    // Waits for one coroutine to end, when any runs.
    bool ChangedWait();
    // Lets every task that asked for the lock before go first.
    bool Turn();
    // Sleeps ns nanoseconds outside the lock; a failure ends the sleep early.
    bool Sleep(int64_t ns);
    // Runs op on a task of its own outside the lock and waits until it is done or a coroutine
    // fails. op must reach nothing of the run but what its captures own.
    bool Blocking(std::function<void()> op);
    // Waits outside the lock for work that needs neither the lock nor a task of its own (a
    // read of the console): inputMu serialises the tasks that do so.
    template <typename F>
    bool Outside(F&& work) {
        lock.Unlock();
        {
            std::lock_guard<std::mutex> g(inputMu_);
            work();
        }
        lock.Lock();
        return ok();
    }

    // The number of coroutines started and not ended.
    int64_t Running() const { return running_; }
    // The first failure, or nothing while the run goes on; a run halted from outside
    // without a failure of its own gives Stopped.
    support::Error Err() const;
    bool Ok() const { return ok(); }

    // Asks the run to end, from any thread: every loop sees Halting at its next jump or call
    // and returns Err(), and every wait (sleeps, blocking operations, waits for coroutines)
    // ends at once.
    void Halt();
    const std::atomic<bool>& Halting() const { return halting_; }
    // Becomes true, once, when a coroutine fails or the run is halted or finished: what
    // waits outside the lock without the scheduler's help looks at it.
    const std::atomic<bool>& Failing() const { return failing_; }

    // Ends the run, called by the task that holds the lock once the top level's loop is gone:
    // queued coroutines end without starting, running ones at their next wait, and every
    // coroutine's thread is joined before this returns. The lock is released.
    void Finish();

  private:
    struct Task {
        Body body;
        std::shared_ptr<Kin> parent;
        std::thread thread;
        std::binary_semaphore start{0};
        uint64_t ticket = 0;
        bool done = false;
    };

    bool ok() const { return !err_ && !stopping_ && !halting_.load(std::memory_order_relaxed); }
    void fail(support::Error err);
    void fireFailed();
    // One wait on `changed`; gives false when every task would wait, after failing the run.
    bool waitChanged();
    void broadcast();
    void runTask(Task* t);
    // Joins the threads of the coroutines that have ended.
    void reap();

    // Guarded by the lock.
    int64_t running_ = 0;
    int64_t waitingChanged_ = 0;  // tasks in a wait on `changed` that no broadcast has woken
    support::Error err_;
    bool stopping_ = false;
    std::atomic<bool> halting_{false};  // set by Halt from any thread
    std::atomic<bool> failing_{false};  // set by fireFailed
    std::vector<std::unique_ptr<Task>> tasks_;
    int64_t ended_ = 0;  // tasks with done set that are still in tasks_

    // Guarded by mu_: the generation of `changed`, the failure signal and the blocking
    // operations to wake when it fires.
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable sleepCv_;  // only a failure wakes sleepers early
    uint64_t generation_ = 0;
    bool failed_ = false;
    std::vector<std::shared_ptr<BlockingSignal>> blocked_;

    std::mutex inputMu_;
};

// The message of a run in which every task waits for another.
std::string DeadlockMessage();

}  // namespace mivo::vm
