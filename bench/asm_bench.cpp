// Assembling speed: a million instructions of code shaped like the code generator's output
// (frames, loads and stores on the stack and through pointers, arithmetic, compares, short
// loop branches, long branches to a function's exit, calls and rip-relative data), then
// Finish, which sizes the jumps and lays out the code.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "asm/program.h"

namespace {

using namespace mivo::assembler;

constexpr int kBlocks = 8;  // loop blocks per function

// The names the generator uses, made once so the timed loop measures the assembler only.
struct Names {
    std::vector<std::string> funcs;   // "f12"
    std::vector<std::string> blocks;  // ".L12_3": kBlocks per function
    std::vector<std::string> exits;   // ".L12_end"
    std::vector<std::string> data;    // "g12", one data word per function

    explicit Names(int n) {
        for (int f = 0; f < n; f++) {
            std::string id = std::to_string(f);
            funcs.push_back("f" + id);
            for (int b = 0; b < kBlocks; b++) blocks.push_back(".L" + id + "_" + std::to_string(b));
            exits.push_back(".L" + id + "_end");
            data.push_back("g" + id);
        }
    }
};

// One function; returns the number of instructions it appended.
int64_t function(Program& p, const Names& names, int f) {
    Text& t = p.Text;
    int n = int(names.funcs.size());
    int64_t count = 0;
    auto r = [&](int k) { return Reg{uint8_t((f + k) % 16 == 4 ? 3 : (f + k) % 16)}; };

    t.Label(names.funcs[size_t(f)]);
    t.Comment("in: rdi, rsi; out: rax");
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, 64);
    t.Store(rbp, -8, rdi);
    t.Store(rbp, -16, rsi);
    count += 5;
    for (int b = 0; b < kBlocks; b++) {
        const std::string& top = names.blocks[size_t(f * kBlocks + b)];
        t.Label(top);
        t.Load(rax, rbp, -8 * (b % 4 + 1));
        t.Load(rcx, rsi, 16 + 8 * b);
        t.Add(rax, rcx);
        t.IMul(rax, r(b));
        t.AddImm(rax, b * 300);  // small and large immediates
        t.Store(rbp, -8 * (b % 4 + 1), rax);
        t.LoadRIP(rdx, names.data[size_t(f)]);
        t.Sub(rdx, rax);
        t.StoreRIP(names.data[size_t(f)], rdx);
        t.Lea(rdi, rsp, 8 * b);
        t.MovImm(rsi, b);
        t.Call(names.funcs[size_t((f + b + 1) % n)]);
        t.Test(rax, rax);
        t.Jcc(Cond::E, names.exits[size_t(f)]);  // long from the early blocks
        t.Load(r8, r12, 8 * b);
        t.Store(r13, 0, r8);
        t.Dec(rcx);
        t.CmpImm(rcx, 0);
        t.Jcc(Cond::NE, top);  // short, back to the block's start
        count += 19;
    }
    if (f % 4 == 0) {
        t.Jmp(names.exits[size_t((f + n / 2) % n)]);  // far away: always long
        count++;
    }
    t.Label(names.exits[size_t(f)]);
    t.Load(rax, rbp, -8);
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Ret();
    count += 4;
    return count;
}

// Appends every function of names and a data word for each; returns the instructions' number.
int64_t build(Program& p, const Names& names) {
    int64_t count = 0;
    p.Entry = names.funcs[0];
    for (int f = 0; f < int(names.funcs.size()); f++) {
        count += function(p, names, f);
        p.Data.Quad(names.data[size_t(f)], uint64_t(f));
    }
    return count;
}

void BM_AssembleAndFinish(benchmark::State& state) {
    const int64_t want = state.range(0);
    // Function 1 has no far jmp, so it is the smallest: this many functions are enough.
    Program probe;
    const int64_t perFunction = function(probe, Names(2), 1);
    const int funcs = int((want + perFunction - 1) / perFunction);
    const Names names(funcs);
    int64_t perProgram = 0;
    for (auto _ : state) {
        Program p;
        perProgram = build(p, names);
        if (mivo::support::Error err = p.Text.Finish()) {
            state.SkipWithError(err.Message().c_str());
            break;
        }
        benchmark::DoNotOptimize(p.Text.Code.data());
        benchmark::ClobberMemory();
    }
    state.counters["instructions"] = double(perProgram);
    state.counters["instructions/s"] = benchmark::Counter(
        double(perProgram) * double(state.iterations()), benchmark::Counter::kIsRate);
}
// The smaller programs show how the time per instruction changes with size: the million
// outgrows the caches and takes its memory fresh from the system.
BENCHMARK(BM_AssembleAndFinish)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
