#include "vm/sched.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "support/format.h"
#include "vm/machine.h"
#include "vm/vm.h"

namespace mivo::vm {

namespace {

// Each task waits for at most one ticket at a time.
std::binary_semaphore& ownSignal() {
    thread_local std::binary_semaphore s{0};
    return s;
}

support::Error runFailure(const std::string& msg) {
    return support::MakeError<RuntimeError>("runtime error: " + msg);
}

}  // namespace

uint64_t Fair::Ticket() {
    std::lock_guard<std::mutex> g(mu_);
    return next_++;
}

void Fair::Wait(uint64_t t) {
    std::binary_semaphore& s = ownSignal();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (serving_ == t) return;
        waiting_.emplace_back(t, &s);
    }
    s.acquire();
}

void Fair::Unlock() {
    std::binary_semaphore* wake = nullptr;
    {
        std::lock_guard<std::mutex> g(mu_);
        serving_++;
        for (size_t k = 0; k < waiting_.size(); k++) {
            if (waiting_[k].first == serving_) {
                wake = waiting_[k].second;
                waiting_[k] = waiting_.back();
                waiting_.pop_back();
                break;
            }
        }
    }
    // The waiter stays blocked on its signal until this, so the signal is still there.
    if (wake) wake->release();
}

bool Fair::Others() {
    std::lock_guard<std::mutex> g(mu_);
    return next_ > serving_ + 1;
}

std::string DeadlockMessage() {
    return support::Format(
        "no coroutine can go on: each waits for another to end or for room (at most %d "
        "coroutines run at once)",
        Scheduler::kMaxRunning);
}

Scheduler::~Scheduler() {
    // A scheduler that never ran Finish has no live threads only when it never spawned.
    for (auto& t : tasks_) {
        if (t->thread.joinable()) t->thread.join();
    }
}

void Scheduler::fireFailed() {
    std::vector<std::shared_ptr<BlockingSignal>> blocked;
    {
        std::lock_guard<std::mutex> g(mu_);
        failed_ = true;
        blocked = blocked_;
    }
    failing_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
    sleepCv_.notify_all();
    for (auto& b : blocked) {
        {
            std::lock_guard<std::mutex> g(b->mu);
            b->cancelled = true;
        }
        b->cv.notify_all();
    }
}

support::Error Scheduler::Err() const {
    if (err_) return err_;
    if (halting_.load(std::memory_order_relaxed)) return support::MakeError<Stopped>();
    return {};
}

void Scheduler::Halt() {
    halting_.store(true, std::memory_order_relaxed);
    fireFailed();
}

void Scheduler::fail(support::Error err) {
    if (!ok()) return;
    err_ = std::move(err);
    fireFailed();
}

void Scheduler::broadcast() {
    {
        std::lock_guard<std::mutex> g(mu_);
        generation_++;
    }
    waitingChanged_ = 0;
    cv_.notify_all();
}

bool Scheduler::waitChanged() {
    // A wait on `changed` ends only when a coroutine ends; when every live task (the top level
    // and each coroutine) would wait, none ever will.
    if (++waitingChanged_ >= 1 + running_) {
        fail(runFailure(DeadlockMessage()));
        return false;
    }
    uint64_t seen;
    {
        std::lock_guard<std::mutex> g(mu_);
        seen = generation_;
    }
    lock.Unlock();
    {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return generation_ != seen || failed_; });
    }
    lock.Lock();
    return ok();
}

bool Scheduler::Spawn(Body body, const std::shared_ptr<Kin>& parent) {
    while (running_ >= kMaxRunning && ok()) {
        if (!waitChanged()) return false;
    }
    if (!ok()) return false;
    reap();
    auto task = std::make_unique<Task>();
    task->body = std::move(body);
    task->parent = parent;
    Task* t = task.get();
    // The thread exists before it has a ticket: a ticket handed to a thread that never
    // started would stop every later task.
    try {
        task->thread = std::thread([this, t] { runTask(t); });
    } catch (const std::system_error& e) {
        task->body = nullptr;
        fail(runFailure(support::Format(
            "cannot start a coroutine: the system refused a new thread (%s)", e.what())));
        return false;
    }
    running_++;
    if (parent) parent->kids++;
    t->ticket = lock.Ticket();
    tasks_.push_back(std::move(task));
    t->start.release();
    return true;
}

void Scheduler::runTask(Task* t) {
    t->start.acquire();
    lock.Wait(t->ticket);
    if (ok()) {
        auto kin = std::make_shared<Kin>();
        support::Error err = t->body(kin);
        if (err) fail(std::move(err));
    }
    // The body's captured values die here, under the lock, like every other value.
    t->body = nullptr;
    running_--;
    if (t->parent) t->parent->kids--;
    t->parent.reset();
    broadcast();
    t->done = true;
    ended_++;
    lock.Unlock();
}

void Scheduler::reap() {
    // Ended threads keep their stacks until joined; a run that spawns one coroutine after
    // another must not collect them.
    if (ended_ < 64) return;
    auto keep = tasks_.begin();
    for (auto& t : tasks_) {
        if (t->done) {
            t->thread.join();
            continue;
        }
        *keep++ = std::move(t);
    }
    tasks_.erase(keep, tasks_.end());
    ended_ = 0;
}

bool Scheduler::Join() {
    while (running_ > 0 && ok()) {
        if (!waitChanged()) return false;
    }
    return ok();
}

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

bool Scheduler::Turn() {
    if (lock.Others()) {
        // The next ticket is taken before the lock is given up, so the task handed the turn
        // sees this one waiting even if this thread is slow to queue again.
        const uint64_t next = lock.Ticket();
        lock.Unlock();
        lock.Wait(next);
    }
    return ok();
}

bool Scheduler::Sleep(int64_t ns) {
    using clock = std::chrono::steady_clock;
    const clock::time_point now = clock::now();
    const bool endless = ns >= (clock::time_point::max() - now).count();
    lock.Unlock();
    {
        std::unique_lock<std::mutex> g(mu_);
        if (endless)
            sleepCv_.wait(g, [&] { return failed_; });
        else
            sleepCv_.wait_until(g, now + std::chrono::nanoseconds(ns), [&] { return failed_; });
    }
    lock.Lock();
    return ok();
}

bool Scheduler::Blocking(std::function<void()> op) {
    auto signal = std::make_shared<BlockingSignal>();
    {
        std::lock_guard<std::mutex> g(mu_);
        if (failed_) return false;
        blocked_.push_back(signal);
    }
    lock.Unlock();
    bool started = true;
    try {
        std::thread([op = std::move(op), signal]() mutable {
            op();
            op = nullptr;
            {
                std::lock_guard<std::mutex> g(signal->mu);
                signal->done = true;
            }
            signal->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    if (started) {
        std::unique_lock<std::mutex> g(signal->mu);
        signal->cv.wait(g, [&] { return signal->done || signal->cancelled; });
    } else {
        op();  // no thread to spare: the work runs here, and only its end can stop the wait
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        blocked_.erase(std::find(blocked_.begin(), blocked_.end(), signal));
    }
    lock.Lock();
    return ok();
}

void Scheduler::Finish() {
    stopping_ = true;
    fireFailed();
    lock.Unlock();
    for (auto& t : tasks_) {
        if (t->thread.joinable()) t->thread.join();
    }
    tasks_.clear();
}

// ---- The coroutine instructions of the loop

namespace {

// The nanoseconds of a PAUSE: a huge count sleeps as long as a sleep can, a negative one or
// NaN not at all.
int64_t pauseNanos(int64_t x, bool isFloat) {
    constexpr int64_t longest = std::numeric_limits<int64_t>::max();
    if (isFloat) {
        double d;
        std::memcpy(&d, &x, sizeof d);
        if (std::isnan(d) || d <= 0) return 0;
        const double ns = d * 1e9;
        if (ns >= 9223372036854775807.0) return longest;
        return static_cast<int64_t>(ns);
    }
    if (x <= 0) return 0;
    if (x > longest / 1000000000) return longest;
    return x * 1000000000;
}

}  // namespace

bool Loop::coroutineOp(const Code* in, support::Error* end) {
    Scheduler& s = *run_.sched;
    const ir::Instr& instr = run_.program.Code[pc_ - 1];
    bool ok = true;
    switch (in->op) {
        case ir::SPAWN: {
            const size_t n = instr.T.Sig().Params.size();
            std::vector<Value> args(n);
            for (size_t k = n; k-- > 0;) {
                --stack_.top_;
                args[k] = std::move(*stack_.top_);
            }
            --stack_.top_;
            Value fn = std::move(*stack_.top_);
            const int64_t index = reinterpret_cast<ObjV*>(fn.p)->f()[0].i;
            if (run_.program.Funcs[static_cast<size_t>(index)].Env) {
                args.push_back(std::move(fn));
            }
            Run& run = run_;
            auto body = [&run, index, args = std::move(args)](
                            const std::shared_ptr<Kin>& kin) mutable -> support::Error {
                Loop co(run);
                return co.Coroutine(index, args, kin);
            };
            ok = s.Spawn(std::move(body), in->b == 1 ? kin_ : nullptr);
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
            const int64_t ns = pauseNanos(x, in->b == 1);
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
