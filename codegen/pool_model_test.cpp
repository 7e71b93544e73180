// The worker-thread pool's protocol (mivo_qpar, mivo_qchunks, mivo_qworker) as a C++ model with
// the same words, the same locked operations and the same compare-and-sleep, run on real
// threads with injected delays. The pool publishes a job's generation and thread count in one
// word; the model keeps the earlier form too, in which a worker reads the generation, the
// count, and the generation again: a worker held up between those reads can pair the earlier
// generation with the next job's count, count that job down twice, and let it end while
// another worker still works. The first test makes that happen on purpose; the others show
// that the one-word form survives the same schedule and random delays, with ThreadSanitizer
// watching the plain stores of the results (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum class Form { TwoWords, OneWord };

// The job record's words that the threads share, and the model's watch on them.
struct Pool {
    Form form;
    int threads;     // the calling thread and workers 1 .. threads - 1
    int spins = 64;  // steps of spinning before sleeping
    bool plain;      // the results are plain stores, for ThreadSanitizer to check
    std::atomic<uint64_t> gen{0}, active{0}, next{0}, busy{0}, waiting{0}, sleepers{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> rows{0};
    std::atomic<int64_t> job{0};  // written by the calling thread between jobs
    std::vector<int64_t>* out = nullptr;
    std::vector<std::atomic<int64_t>>* outAtomic = nullptr;
    // What went wrong: a count of busy taken below zero, or a job seen finished while a worker
    // still did its rows.
    std::atomic<int> belowZero{0}, endedEarly{0}, inside{0};
    int wrongRows = 0;
    // Test hooks: worker n has read the job word (or the first generation), and the calling
    // thread has stored a job's parameters but not yet raised the generation.
    std::function<void(int, uint64_t)> afterRead = [](int, uint64_t) {};
    std::function<void(int)> afterDecision = [](int) {};
    std::function<void(int64_t)> beforeRaise = [](int64_t) {};
    std::function<void(int)> perRow = [](int) {};

    void rangeOf(int n, int64_t first, int64_t last) {
        for (int64_t r = first; r < last; r++) {
            perRow(n);
            const int64_t v = job * 100000 + r;
            if (plain) {
                (*out)[size_t(r)] = v;
            } else {
                (*outAtomic)[size_t(r)].store(v, std::memory_order_relaxed);
            }
        }
    }

    void chunks(int n) {
        inside.fetch_add(1);
        for (;;) {
            const int64_t first = int64_t(next.fetch_add(16));
            const int64_t all = rows.load();
            if (first >= all) break;
            rangeOf(n, first, std::min(first + 16, all));
        }
        inside.fetch_sub(1);
    }

    // mivo_qpar for a job of t threads.
    void par(int64_t rowsOf, int t) {
        rows = rowsOf;
        active.store(uint64_t(t));
        next.store(0);
        busy.store(uint64_t(t - 1));
        beforeRaise(job);
        if (form == Form::OneWord) {
            const uint64_t old = gen.load();
            gen.fetch_add((((old >> 8) + 1) << 8 | uint64_t(t)) - old);
        } else {
            gen.fetch_add(1);
        }
        if (sleepers.load() != 0) gen.notify_all();
        chunks(0);
        for (int s = spins; s > 0; s--) {
            const uint64_t b = busy.load();
            if (b == 0) return finished();
            if (b >= uint64_t(threads)) return (void)belowZero.fetch_add(1);
            std::this_thread::yield();
        }
        waiting.fetch_add(1);
        for (;;) {
            const uint64_t b = busy.load();
            if (b == 0) break;
            if (b >= uint64_t(threads)) {
                // Counted below zero: no wake-up would ever come.
                belowZero.fetch_add(1);
                break;
            }
            busy.wait(b);
        }
        waiting.store(0);
        finished();
    }

    void finished() {
        if (inside.load() != 0) endedEarly.fetch_add(1);
    }

    // mivo_qworker n.
    void worker(int n) {
        uint64_t last = 0;
        while (!stop.load()) {
            int s = spins;
            uint64_t g = gen.load();
            while (g == last && s > 0 && !stop.load()) {
                std::this_thread::yield();
                g = gen.load();
                s--;
            }
            if (stop.load()) return;
            if (g == last) {
                sleepers.fetch_add(1);
                gen.wait(last);
                sleepers.fetch_sub(1);
                continue;
            }
            afterRead(n, g);
            last = g;
            uint64_t t = g & 255;
            if (form == Form::TwoWords) {
                t = active.load();
                if (gen.load() != g) continue;
            }
            afterDecision(n);
            if (uint64_t(n) >= t) continue;
            chunks(n);
            const uint64_t before = busy.fetch_sub(1);
            if (before == 0) belowZero.fetch_add(1);
            if (before == 1 && waiting.load() != 0) busy.notify_all();
        }
    }
};

// Runs the jobs (rows, threads) on a pool and gives it back with its watch counts; every row
// of every job must hold that job's value afterwards.
void runJobs(Pool& pool, const std::vector<std::pair<int64_t, int>>& jobs) {
    std::vector<int64_t> out(4096);
    std::vector<std::atomic<int64_t>> outAtomic(4096);
    pool.out = &out;
    pool.outAtomic = &outAtomic;
    std::vector<std::thread> workers;
    for (int n = 1; n < pool.threads; n++) workers.emplace_back([&pool, n] { pool.worker(n); });
    for (size_t j = 0; j < jobs.size(); j++) {
        pool.job = int64_t(j) + 1;
        auto [rows, t] = jobs[j];
        pool.par(rows, t);
        if (pool.belowZero.load() || pool.endedEarly.load()) break;
        for (int64_t r = 0; r < rows; r++) {
            const int64_t v = pool.plain ? out[size_t(r)] : outAtomic[size_t(r)].load();
            if (v != pool.job * 100000 + r) pool.wrongRows++;
        }
    }
    // Let a late worker finish what it took before the pool stops.
    std::this_thread::sleep_for(50ms);
    pool.stop.store(true);
    pool.gen.fetch_add(1 << 8);
    pool.gen.notify_all();
    for (auto& w : workers) w.join();
}

// Worker 2 reads the first job's generation and is held up until the second job's parameters
// are stored; the calling thread raises the second generation only once worker 2 has decided.
void holdUpWorker2(Pool& pool) {
    auto stored = std::make_shared<std::atomic<bool>>(false);
    auto decided = std::make_shared<std::atomic<bool>>(false);
    auto once = std::make_shared<std::atomic<bool>>(false);
    pool.afterRead = [stored, once](int n, uint64_t) {
        if (n != 2 || once->exchange(true)) return;
        for (int i = 0; i < 2000 && !stored->load(); i++) std::this_thread::sleep_for(1ms);
    };
    pool.afterDecision = [decided, once](int n) {
        if (n == 2 && once->load()) decided->store(true);
    };
    pool.beforeRaise = [stored, decided](int64_t job) {
        if (job != 2) return;
        stored->store(true);
        for (int i = 0; i < 2000 && !decided->load(); i++) std::this_thread::sleep_for(1ms);
    };
    pool.perRow = [](int) { std::this_thread::sleep_for(200us); };
}

TEST(PoolModel, TwoWordsCountAHeldUpWorkerTwice) {
    Pool pool{.form = Form::TwoWords, .threads = 3, .plain = false};
    holdUpWorker2(pool);
    runJobs(pool, {{64, 2}, {64, 3}});
    EXPECT_GT(pool.belowZero.load() + pool.endedEarly.load() + pool.wrongRows, 0)
        << "the held-up worker should have counted the second job down twice";
}

TEST(PoolModel, OneWordSurvivesTheHeldUpWorker) {
    Pool pool{.form = Form::OneWord, .threads = 3, .plain = true};
    holdUpWorker2(pool);
    runJobs(pool, {{64, 2}, {64, 3}, {64, 3}, {20, 3}});
    EXPECT_EQ(pool.belowZero.load(), 0);
    EXPECT_EQ(pool.endedEarly.load(), 0);
    EXPECT_EQ(pool.wrongRows, 0);
}

TEST(PoolModel, OneWordUnderRandomDelays) {
    Pool pool{.form = Form::OneWord, .threads = 8, .spins = 16, .plain = true};
    std::vector<std::pair<int64_t, int>> jobs;
    std::mt19937 rng(7);
    for (int j = 0; j < 300; j++) {
        jobs.push_back({int64_t(1 + rng() % 300), int(2 + rng() % 7)});
    }
    auto delay = [](int n) {
        thread_local std::mt19937 r(std::random_device{}());
        if (r() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r() % 300));
        (void)n;
    };
    pool.perRow = delay;
    pool.afterRead = [delay](int n, uint64_t) { delay(n); };
    pool.afterDecision = delay;
    runJobs(pool, jobs);
    EXPECT_EQ(pool.belowZero.load(), 0);
    EXPECT_EQ(pool.endedEarly.load(), 0);
    EXPECT_EQ(pool.wrongRows, 0);
}

}  // namespace
