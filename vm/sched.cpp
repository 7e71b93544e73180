/*
 * Runs a program's coroutines in turn on one thread, each on its own stack, switching where one
 * waits, yields or ends. A task is queued in ready_, or waits in parked_ for a descriptor, a time
 * or work on another thread, or in changed_ for a coroutine to end. runNext takes the first ready
 * task, or else sleeps in poll, which makes parked tasks ready again. Other threads report through
 * a signal and the bell. A failure wakes the waiters, whose calls then return false or -1 so their
 * bodies can end. The Loop methods at the bottom turn instructions into these calls.
 */
#include "vm/sched.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "ir/subops.h"
#include "support/format.h"
#include "vm/machine.h"
#include "vm/vm.h"

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

namespace mivo::vm {

namespace {

support::Error runFailure(const std::string& msg) {
    return support::MakeError<RuntimeError>("runtime error: " + msg);
}

// Monotonic time, so setting the system clock moves no deadline.
int64_t nowNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The scheduler whose coroutines run on this thread.
thread_local const Scheduler* runThread = nullptr;

// The eventfd that wakes the run's poll: shared with work on other threads, which may finish
// after the run is gone.
struct bell {
    // Stays -1 when no descriptor could be had: Ring and Drain then do nothing, and ppoll skips a
    // negative descriptor.
    int fd = -1;
    bell() {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // With standard output or error closed the lowest free number is 1 or 2: the program's
        // own writes would then reach the bell instead of failing as writes to a closed output.
        if (fd >= 0 && fd < 3) {
            const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = high;
        }
    }
    ~bell() {
        if (fd >= 0) close(fd);
    }
    // Rings add up in the eventfd's counter, so several before a Drain wake the poll once. The
    // descriptor doesn't block, and a write refused because the counter is full loses nothing, as
    // the bell is then readable anyway.
    void Ring() const {
        const uint64_t one = 1;
        if (fd >= 0) (void)!write(fd, &one, sizeof one);
    }
    void Drain() const {
        uint64_t n;
        if (fd >= 0) (void)!read(fd, &n, sizeof n);
    }
};

}  // namespace

std::string DeadlockMessage() {
    return support::Format(
        "no coroutine can go on: each waits for another to end or for room (at most %d "
        "coroutines run at once)",
        Scheduler::kMaxRunning);
}

// Held by shared_ptr, so that a detached thread that ends after the scheduler is gone still has a
// bell to ring.
struct Scheduler::Shared {
    bell b;
};

Scheduler::Scheduler() : shared_(std::make_shared<Shared>()) {
    top_.owner = this;
}

Scheduler::~Scheduler() {
    if (runThread == this) runThread = nullptr;
    // A scheduler that never ran Finish has tasks left only when it never let them run.
    for (auto& t : tasks_) {
        if (t->done || t->sp == nullptr) GiveStack(t->stack);
#ifdef __SANITIZE_THREAD__
        if (t->tsanFiber) __tsan_destroy_fiber(t->tsanFiber);
#endif
    }
}

void Scheduler::Enter() {
    runThread = this;
#ifdef __SANITIZE_THREAD__
    top_.tsanFiber = __tsan_get_current_fiber();
#endif
}

bool Scheduler::OnRunThread() const {
    return runThread == this;
}

// A recorded error comes before the plain Stopped of a halt.
support::Error Scheduler::Err() const {
    if (err_) return err_;
    if (halting_.load(std::memory_order_relaxed)) return support::MakeError<Stopped>();
    return {};
}

void Scheduler::End(support::Error err) {
    if (!err_) err_ = std::move(err);
    Halt();
}

// Sets flags and rings, but leaves the queues alone: they have no lock, so the run's own thread
// wakes the waiters when poll sees failing_.
void Scheduler::Halt() {
    halting_.store(true, std::memory_order_relaxed);
    failing_.store(true, std::memory_order_relaxed);
    shared_->b.Ring();
}

void Scheduler::fireFailed() {
    failing_.store(true, std::memory_order_relaxed);
    wakeAll();
}

// The first failure is the one reported; later ones, often just its consequences, are dropped.
void Scheduler::fail(support::Error err) {
    if (!ok()) return;
    err_ = std::move(err);
    fireFailed();
}

// The result tells a wait how it ended: 1 for its event, 0 for its deadline, -1 for a failed run.
// The caller takes the task off parked_ or changed_ itself.
void Scheduler::ready(Task* t, int result) {
    t->result = result;
    t->wait = waitKind::none;
    ready_.push_back(t);
}

void Scheduler::wakeAll() {
    for (Task* t : changed_) ready(t, -1);
    changed_.clear();
    waitingChanged_ = 0;
    // Work that uses its waiter's own variables is waited for to its end.
    auto keep = parked_.begin();
    for (Task* t : parked_) {
        if (t->wait == waitKind::workToEnd) {
            *keep++ = t;
        } else {
            ready(t, -1);
        }
    }
    parked_.erase(keep, parked_.end());
}

// Each woken task checks its own condition again and counts itself anew if it still has to wait,
// hence the reset to 0.
void Scheduler::broadcast() {
    waitingChanged_ = 0;
    for (Task* t : changed_) ready(t, 1);
    changed_.clear();
}

// Returns once something switches back to the calling task. If that task is itself the next ready
// one, as when its own wait ended inside runNext, there is nothing to switch.
void Scheduler::switchTo(Task* next) {
    if (next == current_) return;
    Task* prev = current_;
    current_ = next;
    from_ = prev;
#ifdef __SANITIZE_THREAD__
    __tsan_switch_to_fiber(next->tsanFiber, 0);
#endif
#ifdef __SANITIZE_ADDRESS__
    // A null save slot tells AddressSanitizer that the stack being left is finished, so its fake
    // stack can be freed.
    __sanitizer_start_switch_fiber(prev->done ? nullptr : &prev->asanFake, next->asanBottom,
                                   next->asanSize);
#endif
    mivo_switch_context(&prev->sp, next->sp);
    // Runs on the stack of the task resumed here, maybe much later. A new task doesn't come
    // through this line, so entry calls arrived itself.
    arrived();
}

void Scheduler::arrived() {
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_finish_switch_fiber(current_->asanFake, &from_->asanBottom, &from_->asanSize);
#endif
    reap();
}

// A task can't free the stack it is running on, so endTask only lists it, and the next task to
// arrive frees it here.
void Scheduler::reap() {
    // The stacks of ended tasks go back once another stack runs.
    for (Task* t : ended_) {
        GiveStack(t->stack);
        t->stack = {};
#ifdef __SANITIZE_THREAD__
        __tsan_destroy_fiber(t->tsanFiber);
        t->tsanFiber = nullptr;
#endif
        // Fills the gap with the last task and corrects that task's slot, so removal needs no
        // search. With three tasks and slot 0 ended, the third moves to slot 0. The ended Task is
        // destroyed by this, so t must not be used afterwards.
        const size_t at = t->slot;
        if (at + 1 != tasks_.size()) {
            tasks_[at] = std::move(tasks_.back());
            tasks_[at]->slot = at;
        }
        tasks_.pop_back();
    }
    ended_.clear();
}

void Scheduler::runNext() {
    for (;;) {
        if (!ready_.empty()) {
            Task* next = ready_.front();
            ready_.pop_front();
            switchTo(next);
            return;
        }
        poll(true);
    }
}

// The caller must first set its wait and list itself in parked_ or changed_; otherwise nothing
// would make it ready again.
void Scheduler::park() {
    runNext();
}

// Makes ready the parked tasks whose event or deadline has come. With block false, or with tasks
// already queued, it only looks and doesn't sleep.
void Scheduler::poll(bool block) {
    if (failing_.load(std::memory_order_relaxed)) wakeAll();
    fds_.clear();
    // Entry 0 is the bell. The descriptor waiters follow in the order of parked_, which the loop
    // after ppoll relies on to match entries to tasks.
    fds_.push_back({shared_->b.fd, POLLIN, 0});
    int64_t nearest = -1;
    bool anyWork = false;
    for (Task* t : parked_) {
        if (t->wait == waitKind::fd) fds_.push_back({t->fd, t->events, 0});
        if (t->wait == waitKind::work || t->wait == waitKind::workToEnd) anyWork = true;
        if (t->deadline >= 0 && (nearest < 0 || t->deadline < nearest)) nearest = t->deadline;
    }
    if (block && parked_.empty() && ready_.empty()) {
        // Every task waits for another to end: none ever will.
        fail(runFailure(DeadlockMessage()));
        return;
    }
    timespec ts{0, 0};
    timespec* timeout = &ts;
    if (block && ready_.empty()) {
        // A wait whose time has already come is no wait: a turn of wait(0) costs no write.
        if (idle_ && (nearest < 0 || nearest > nowNanos())) idle_();
        if (nearest < 0) {
            // Without a deadline the sleep lasts until a descriptor or the bell wakes it.
            timeout = nullptr;
        } else {
            const int64_t left = std::max<int64_t>(0, nearest - nowNanos());
            // 1500000000 ns left become 1 s and 500000000 ns. A deadline already past counts as 0,
            // since ppoll refuses a negative time.
            ts.tv_sec = static_cast<time_t>(left / 1000000000);
            ts.tv_nsec = static_cast<long>(left % 1000000000);
        }
    }
    const int n = ppoll(fds_.data(), fds_.size(), timeout, nullptr);
    lastPoll_ = nowNanos();
    if (n > 0 && fds_[0].revents != 0) shared_->b.Drain();
    // A halt may have come during the sleep. After wakeAll only workToEnd tasks are still parked,
    // so the loop below reads no descriptor entry that belonged to a task already woken.
    if (failing_.load(std::memory_order_relaxed)) {
        wakeAll();
        if (!anyWork) return;
    }
    const int64_t now = lastPoll_;
    size_t k = 1;
    auto keep = parked_.begin();
    for (Task* t : parked_) {
        bool woke = false;
        int result = 1;
        if (t->wait == waitKind::fd) {
            woke = n > 0 && fds_[k].revents != 0;
            k++;
        } else if (t->wait == waitKind::work || t->wait == waitKind::workToEnd) {
            // The lock pairs with the one in startWork: once done is seen, whatever the work wrote
            // is visible to its waiter.
            std::lock_guard<std::mutex> g(t->signal->mu);
            woke = t->signal->done;
        }
        // Checked after the event, so a descriptor that becomes ready just as its time runs out
        // still counts as ready.
        if (!woke && t->deadline >= 0 && now >= t->deadline) {
            woke = true;
            result = 0;
        }
        if (woke) {
            ready(t, result);
        } else {
            *keep++ = t;
        }
    }
    parked_.erase(keep, parked_.end());
}

// The first code on a new stack. It must not return, and endTask sees to that by switching away
// for good.
void Scheduler::entry(void* task) {
    Task* t = static_cast<Task*>(task);
    Scheduler* s = t->owner;
    s->arrived();
    s->runBody(t);
    s->endTask(t);
}

// In a run that has already failed the body is skipped, but the counts below are still settled, as
// Finish loops until running_ is 0.
void Scheduler::runBody(Task* t) {
    if (ok()) {
        // Counts the children this body spawns. They share it, so a child that outlives the body
        // can still count itself off.
        auto kin = std::make_shared<Kin>();
        support::Error err;
        // No frame below this one on the coroutine's stack could catch an exception, so running
        // out of memory becomes an ordinary failure of the run here.
        try {
            err = t->body(kin);
        } catch (const std::bad_alloc&) {
            err = runFailure("out of memory");
        } catch (const std::length_error&) {
            err = runFailure("out of memory");
        }
        if (err) fail(std::move(err));
    }
    // The body's captured values die here, like every other value of the run.
    t->body = nullptr;
    // Lowered after the body is gone, so when Finish sees 0 the captured values have been
    // destroyed too.
    running_--;
    if (t->parent) t->parent->kids--;
    t->parent.reset();
    broadcast();
}

void Scheduler::endTask(Task* t) {
    t->done = true;
    ended_.push_back(t);
    runNext();
    // Nothing switches back to an ended task.
    std::abort();
}

// True only means that some coroutine ended, so callers loop on their own condition. The caller
// counts itself before the test: with two coroutines running there are three tasks, and the third
// one to wait here makes it a deadlock.
bool Scheduler::waitChanged() {
    // A wait on `changed` ends only when a coroutine ends; when every live task (the top level
    // and each coroutine) would wait, none ever will.
    if (++waitingChanged_ >= 1 + running_) {
        fail(runFailure(DeadlockMessage()));
        return false;
    }
    current_->wait = waitKind::changed;
    current_->deadline = -1;
    changed_.push_back(current_);
    park();
    return ok();
}

// Waits for room while kMaxRunning coroutines run, then only queues the new one: its body starts
// when the spawner next waits or yields. False means the run has failed and nothing was spawned.
bool Scheduler::Spawn(Body body, const std::shared_ptr<Kin>& parent) {
    while (running_ >= kMaxRunning && ok()) {
        if (!waitChanged()) return false;
    }
    if (!ok()) return false;
    auto task = std::make_unique<Task>();
    // Taken before anything is counted or queued, so a failure here leaves nothing to undo.
    if (!TakeStack(&task->stack)) {
        fail(runFailure("out of memory"));
        return false;
    }
    Task* t = task.get();
    t->body = std::move(body);
    t->parent = parent;
    t->owner = this;
    t->sp = StartContext(t->stack, &Scheduler::entry, t);
    t->asanBottom = t->stack.Bottom();
    t->asanSize = t->stack.Usable();
#ifdef __SANITIZE_THREAD__
    t->tsanFiber = __tsan_create_fiber(0);
#endif
    t->slot = tasks_.size();
    tasks_.push_back(std::move(task));
    running_++;
    // Counted at the spawn rather than at the first run, so a WaitKids straight after it already
    // waits for this child.
    if (parent) parent->kids++;
    ready_.push_back(t);
    return true;
}

bool Scheduler::Join() {
    while (running_ > 0 && ok()) {
        if (!waitChanged()) return false;
    }
    return ok();
}

// Loops because the end of any coroutine wakes it, not just that of a child.
bool Scheduler::WaitKids(const Kin& kin) {
    while (kin.kids > 0 && ok()) {
        if (!waitChanged()) return false;
    }
    return ok();
}

bool Scheduler::ChangedWait() {
    if (running_ > 0 && ok()) return waitChanged();
    return ok();
}

// Lets the others run once, with the caller going to the back of the queue. If nobody else is
// ready it returns without switching.
bool Scheduler::Turn() {
    if (!ok()) return false;
    // Those whose descriptors or times came are as ready as those queued; with others queued,
    // a look costs a system call, so it waits for the next turn at least this far apart.
    constexpr int64_t kLookApart = 500000;
    if (!parked_.empty() && (ready_.empty() || nowNanos() - lastPoll_ > kLookApart)) poll(false);
    if (!ready_.empty()) {
        current_->wait = waitKind::none;
        ready_.push_back(current_);
        runNext();
    }
    return ok();
}

// A time too far off for the clock's range becomes -1, no deadline, and the sleep then lasts until
// the run fails.
bool Scheduler::Sleep(int64_t ns) {
    if (!ok()) return false;
    const int64_t now = nowNanos();
    current_->wait = waitKind::timer;
    current_->deadline = ns >= std::numeric_limits<int64_t>::max() - now ? -1 : now + ns;
    parked_.push_back(current_);
    park();
    current_->deadline = -1;
    return ok();
}

// The deadline is a point on the monotonic clock in milliseconds: 1500 becomes 1500000000 ns. A
// negative one, or one whose nanoseconds would overflow, means no limit. Gives 1 when the
// descriptor is ready, 0 when the time ran out and -1 when the run failed.
int Scheduler::WaitFd(int fd, short events, int64_t deadline) {
    if (!ok()) return -1;
    current_->wait = waitKind::fd;
    current_->fd = fd;
    current_->events = events;
    current_->deadline = deadline < 0 || deadline > std::numeric_limits<int64_t>::max() / 1000000
                             ? -1
                             : deadline * 1000000;
    parked_.push_back(current_);
    park();
    current_->deadline = -1;
    current_->fd = -1;
    return ok() ? current_->result : -1;
}

bool Scheduler::startWork(std::function<void()> work,
                          const std::shared_ptr<BlockingSignal>& signal) {
    try {
        std::thread([work = std::move(work), signal, shared = shared_]() mutable {
            work();
            // Lets go of the work before reporting it done, so after a completed wait its captured
            // values die with the waiter's copy, on the run's thread.
            work = nullptr;
            {
                std::lock_guard<std::mutex> g(signal->mu);
                signal->done = true;
            }
            // Rings after done is set. The other way round, poll could drain the bell, still see
            // done as false and go back to sleep with nothing left to wake it.
            shared->b.Ring();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool Scheduler::awaitWork(std::function<void()> work, bool toEnd) {
    auto signal = std::make_shared<BlockingSignal>();
    // Shared with the thread, so the work is still here to be run if no thread could be started.
    auto op = std::make_shared<std::function<void()>>(std::move(work));
    if (!startWork([op] { (*op)(); }, signal)) {
        (*op)();  // no thread to spare: the work runs here, and only its end can stop the wait
        return ok();
    }
    current_->wait = toEnd ? waitKind::workToEnd : waitKind::work;
    current_->signal = signal;
    current_->deadline = -1;
    parked_.push_back(current_);
    park();
    current_->signal.reset();
    return ok();
}

// A failed run stops waiting while the op goes on in its thread, so the op must own whatever it
// touches. Use Aside or Outside for work on the caller's variables.
bool Scheduler::Blocking(std::function<void()> op) {
    if (!ok()) return false;
    return awaitWork(std::move(op), false);
}

// The work is run even when the run has already failed; the result only tells whether the run can
// go on.
bool Scheduler::aside(const std::function<void()>& work, bool serial) {
    if (running_ == 0) {
        // Nobody else could run meanwhile: the work runs here.
        if (serial) {
            std::lock_guard<std::mutex> g(outsideMu_);
            work();
        } else {
            work();
        }
        return ok();
    }
    // Capturing by reference holds up because toEnd keeps the caller parked until the work is
    // done, even through a failure.
    return awaitWork(
        [this, &work, serial] {
            if (serial) {
                std::lock_guard<std::mutex> g(outsideMu_);
                work();
            } else {
                work();
            }
        },
        true);
}

// Goes through one mutex, so two such pieces of work don't overlap; those of Aside may.
bool Scheduler::Outside(const std::function<void()>& work) {
    return aside(work, true);
}

bool Scheduler::Aside(const std::function<void()>& work) {
    return aside(work, false);
}

void Scheduler::Finish() {
    stopping_ = true;
    fireFailed();
    // Queued tasks end without starting their bodies, waiting ones as their waits fail, and
    // work that uses its waiter's variables is waited for.
    while (running_ > 0) {
        // Repeated each round, because a body on its way out may have parked again.
        wakeAll();
        if (!ready_.empty()) {
            current_->wait = waitKind::none;
            ready_.push_back(current_);
            runNext();
        } else {
            poll(true);
        }
    }
    reap();
    if (runThread == this) runThread = nullptr;
}

// ---- The coroutine instructions of the loop

namespace {

// The nanoseconds of a PAUSE: a huge count sleeps as long as a sleep can, a negative one or
// NaN not at all.
int64_t pauseNanos(int64_t x, bool isFloat) {
    constexpr int64_t longest = std::numeric_limits<int64_t>::max();
    if (isFloat) {
        double d;
        // The operand carries the bits of a double, so they are copied and not converted.
        std::memcpy(&d, &x, sizeof d);
        if (std::isnan(d) || d <= 0) return 0;
        const double ns = d * 1e9;
        // This constant rounds to 2^63 as a double, the first value too large for int64_t;
        // converting it would be undefined. For scale, 0.25 s gives 250000000.
        if (ns >= 9223372036854775807.0) return longest;
        return static_cast<int64_t>(ns);
    }
    if (x <= 0) return 0;
    // The limit is 9223372036 seconds; one more would overflow the product.
    if (x > longest / 1000000000) return longest;
    return x * 1000000000;
}

}  // namespace

bool Loop::coroutineOp(const Code* in, support::Error* end) {
    Scheduler& s = *run_.sched;
    // pc_ has already moved past the instruction being run.
    const ir::Instr& instr = run_.program.Code[pc_ - 1];
    bool ok = true;
    switch (in->op) {
        case ir::SPAWN: {
            const size_t n = instr.T.Sig().Params.size();
            std::vector<Value> args(n);
            // The last argument is on top of the stack, so they are taken off from the end; the
            // function value lies beneath them.
            for (size_t k = n; k-- > 0;) {
                --stack_.top_;
                args[k] = std::move(*stack_.top_);
            }
            --stack_.top_;
            Value fn = std::move(*stack_.top_);
            const int64_t index = reinterpret_cast<ObjV*>(fn.p)->f()[0].i;
            // A function with an environment gets its own function value as an extra last
            // argument, which Coroutine takes off again.
            if (run_.program.Funcs[static_cast<size_t>(index)].Env) {
                args.push_back(std::move(fn));
            }
            Run& run = run_;
            // Each coroutine has its own Loop, with its own value stack and frames, while the Run
            // is shared by reference and must outlive them all.
            auto body = [&run, index, args = std::move(args)](
                            const std::shared_ptr<Kin>& kin) mutable -> support::Error {
                Loop co(run);
                return co.Coroutine(index, args, kin);
            };
            const bool kid = ir::SpawnSub(in->b) == ir::SpawnSub::Kid;
            ok = s.Spawn(std::move(body), kid ? kin_ : nullptr);
            break;
        }
        case ir::WAIT_KIDS:
            ok = s.WaitKids(*kin_);
            break;
        case ir::JOIN:
            ok = s.Join();
            break;
        case ir::CHANGED:
            ok = s.ChangedWait();
            break;
        case ir::PAUSE: {
            --stack_.top_;
            const int64_t x = stack_.top_->i;
            *stack_.top_ = Value();
            const int64_t ns = pauseNanos(x, ir::PauseSub(in->b) == ir::PauseSub::Float);
            // A pause of no length still gives the others a turn.
            ok = ns > 0 ? s.Sleep(ns) : s.Turn();
            break;
        }
        case ir::CONCURRENT:
            if (stack_.top_ == stack_.limit()) stack_.Grow();
            *stack_.top_++ = Value(int64_t{1});
            break;
        default:
            break;
    }
    if (!ok) *end = s.Err();
    return ok;
}

support::Error Loop::Coroutine(int64_t fn, std::vector<Value>& args,
                               const std::shared_ptr<Kin>& kin) {
    kin_ = kin;
    // A coroutine starts at this depth rather than 0, which leaves it fewer frames than kMaxDepth.
    depthBase_ = kCoroutineDepth;
    frames_.SetLimit(kMaxDepth - depthBase_);
    const ir::Func& f = run_.program.Funcs[static_cast<size_t>(fn)];
    Value env;
    if (f.Env) {
        env = std::move(args.back());
        args.pop_back();
    }
    for (Value& a : args) {
        if (stack_.top_ == stack_.limit()) stack_.Grow();
        *stack_.top_++ = std::move(a);
    }
    args.clear();
    // The frame's return index -1 makes the loop return when the function does.
    pc_ = -1;
    base_ = -1;
    support::Error end;
    if (!call(fn, 0, std::move(env), &end)) return end;
    return execute();
}

// The result tells whether the run can go on, and *read whether a line came. With coroutines
// running, the read happens on another thread and writes to the caller's line directly, which
// Outside allows by waiting for its end; it is handed the failing flag for that reason.
bool Loop::readLine(std::string& line, bool* read) {
    Scheduler& s = *run_.sched;
    if (s.Running() == 0) {
        *read = run_.input.ReadLine(line);
        return true;
    }
    // Other coroutines go on while this one waits for a line.
    const bool ok = s.Outside([&] { *read = run_.input.ReadLine(line, &s.Failing()); });
    return ok;
}

}  // namespace mivo::vm
