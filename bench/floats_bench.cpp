// Float text speed: floatfmt's Format and Parse, the C library's strtod, and the routines of
// built programs (mivo_show_float into an output capture, mivo_parse_float) run as a small
// executable over the same inputs. Items per second give the time per float.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codegen/registry.h"
#include "floatfmt/floatfmt.h"
#include "floatfmt/random_testing.h"
#include "link/elf.h"

namespace {

using namespace mivo;
using namespace mivo::assembler;

constexpr int kCount = 200000;
// The built executables go over their inputs this often, so that like the benchmarks in this
// process they mostly find them in the cache.
constexpr int kRounds = 5;

std::vector<uint64_t> floatBits() {
    floatfmt::testing::Rand r{5};
    std::vector<uint64_t> bits;
    while (bits.size() < kCount) {
        uint64_t b = floatfmt::testing::randomFloatBits(r);
        double x = std::bit_cast<double>(b);
        if (x == x && x - x == 0) bits.push_back(b);
    }
    return bits;
}

// The shortest texts of the floats: what programs read back most.
std::vector<std::string> floatTexts() {
    std::vector<std::string> texts;
    for (uint64_t b : floatBits()) texts.push_back(floatfmt::Format(std::bit_cast<double>(b)));
    return texts;
}

// Writes an executable that runs body kRounds times per record of words (stride words, r15 = the
// record) and exits; gives its path.
std::string buildLoop(const std::string& name, const std::vector<uint64_t>& words, int stride,
                      const std::string& blob, void (*body)(Program&, codegen::runtime&)) {
    Program p;
    codegen::runtime rt(p, *codegen::TargetNamed("linux"));
    p.Entry = "_start";
    p.Data.Quad("mivo_static_start", 0);
    p.Data.Quads("bench_records", words);
    p.Data.Ascii("bench_blob", blob);
    Text& t = p.Text;
    t.Label("_start");
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, 32);
    rt.call("cap_begin");
    t.MovImm(rax, kRounds);
    t.Store(rbp, -24, rax);
    t.Label(".Lbench_round");
    t.LeaRIP(rax, "bench_records");
    t.Store(rbp, -8, rax);
    t.MovAbs(rax, int64_t(words.size() / size_t(stride)));
    t.Store(rbp, -16, rax);
    t.Label(".Lbench_loop");
    t.Load(rax, rbp, -16);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lbench_end");
    t.Load(r15, rbp, -8);
    body(p, rt);
    t.Load(rax, rbp, -8);
    t.AddImm(rax, 8 * stride);
    t.Store(rbp, -8, rax);
    t.Load(rax, rbp, -16);
    t.Dec(rax);
    t.Store(rbp, -16, rax);
    t.Jmp(".Lbench_loop");
    t.Label(".Lbench_end");
    t.Load(rax, rbp, -24);
    t.Dec(rax);
    t.Store(rbp, -24, rax);
    t.Jcc(Cond::NE, ".Lbench_round");
    rt.os->exit(p);
    rt.emitAll();
    t.Label("mivo_text_end");
    p.Data.Quad("mivo_static_end", 0);
    if (t.Finish()) std::abort();
    auto bytes = link::ELF(p);
    if (!bytes) std::abort();
    std::string path = "/tmp/mivo-floats-bench-" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    chmod(path.c_str(), 0755);
    return path;
}

// Runs the executable once; gives the processor time it took, in seconds (the machine's other
// load does not count, as it does not for the benchmarks that run in this process).
double runOnce(const std::string& path) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp) != 0) std::abort();
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

void BM_FloatfmtFormat(benchmark::State& state) {
    std::vector<uint64_t> bits = floatBits();
    char buf[floatfmt::kMaxText];
    for (auto _ : state) {
        for (uint64_t b : bits)
            benchmark::DoNotOptimize(floatfmt::FormatTo(std::bit_cast<double>(b), buf));
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FloatfmtFormat)->Unit(benchmark::kMillisecond);

void BM_FloatfmtParse(benchmark::State& state) {
    std::vector<std::string> texts = floatTexts();
    for (auto _ : state) {
        for (const auto& s : texts) benchmark::DoNotOptimize(floatfmt::Parse(s));
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_FloatfmtParse)->Unit(benchmark::kMillisecond);

void BM_Strtod(benchmark::State& state) {
    std::vector<std::string> texts = floatTexts();
    for (auto _ : state) {
        for (const auto& s : texts) benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Strtod)->Unit(benchmark::kMillisecond);

// The built printer writes into an output capture, as convert(f) to a text does, started over
// after each float; the executable's start and exit are part of the time (well under 1%).
void BM_BuiltShowFloat(benchmark::State& state) {
    std::string path = buildLoop("show", floatBits(), 1, "", [](Program& p, codegen::runtime& rt) {
        p.Text.Load(rax, r15, 0);
        rt.call("show_float");
        // The capture starts over, so its growth and first touch of memory stay out of it.
        p.Text.LoadRIP(rax, "mivo_cap_start");
        p.Text.StoreRIP("mivo_cap_pos", rax);
    });
    for (auto _ : state) state.SetIterationTime(runOnce(path));
    state.SetItemsProcessed(state.iterations() * kCount * kRounds);
    unlink(path.c_str());
}
BENCHMARK(BM_BuiltShowFloat)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_BuiltParseFloat(benchmark::State& state) {
    std::vector<uint64_t> records;
    std::string blob;
    for (const auto& s : floatTexts()) {
        records.push_back(blob.size());
        records.push_back(s.size());
        blob += s;
    }
    std::string path = buildLoop("parse", records, 2, blob, [](Program& p, codegen::runtime& rt) {
        p.Text.LeaRIP(rsi, "bench_blob");
        p.Text.Load(rax, r15, 0);
        p.Text.Add(rsi, rax);
        p.Text.Load(rdx, r15, 8);
        rt.call("parse_float");
    });
    for (auto _ : state) state.SetIterationTime(runOnce(path));
    state.SetItemsProcessed(state.iterations() * kCount * kRounds);
    unlink(path.c_str());
}
BENCHMARK(BM_BuiltParseFloat)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
