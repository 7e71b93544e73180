// Tokenizing speed in bytes per second over a generated source file of ordinary code.
#include <benchmark/benchmark.h>

#include <string>

#include "lexer/lexer.h"

namespace {

// Code as people write it: documentation, calls, operators, literals of every kind, strings
// with ${...} parts, nested brackets and trailing comments.
std::string source(size_t bytes) {
    const std::string block =
        "// Sums the weights of the items, each scaled.\n"
        "// Empty lists give 0.\n"
        "fn total(items: [Item], scale: float) {\n"
        "    sum = 0.0 // running total\n"
        "    i = 0\n"
        "    while i < len(items) {\n"
        "        item = items[i]\n"
        "        if item.weight >= 100 && !item.skip {\n"
        "            sum = sum + item.weight * scale / 2.5e3\n"
        "        } else {\n"
        "            sum = sum + (item.weight % 7) << 1\n"
        "        }\n"
        "        i = i + 1\n"
        "    }\n"
        "    label = \"total of ${len(items)} items:\\t${sum}\"\n"
        "    counts = {\"a\": 1, \"b\": 0x1F, \"c\": items[0].count ?? 3}\n"
        "    assert sum >= 0\n"
        "    return match sum { 0 => \"none\", else => label }\n"
        "}\n"
        "\n";
    std::string s;
    s.reserve(bytes + block.size());
    while (s.size() < bytes) s += block;
    return s;
}

void tokenize(benchmark::State& state) {
    const std::string src = source(static_cast<size_t>(state.range(0)));
    size_t tokens = 0;
    for (auto _ : state) {
        auto r = mivo::lexer::Tokenize(src);
        if (!r) {
            state.SkipWithError(r.error().Message().c_str());
            return;
        }
        tokens = r->size();
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["bytes/token"] = static_cast<double>(src.size()) / static_cast<double>(tokens);
}

// The same tokens a piece at a time, as `mivo tokens` and `mivo ast` read them: the window is
// used again for every piece, so even a first run of 16 MB touches little fresh memory.
void tokenizeInPieces(benchmark::State& state) {
    const std::string src = source(static_cast<size_t>(state.range(0)));
    size_t tokens = 0;
    for (auto _ : state) {
        mivo::lexer::TokenStream stream(src);
        tokens = 0;
        while (!stream.Done()) {
            if (mivo::support::Error err = stream.Next()) {
                state.SkipWithError(err.Message().c_str());
                return;
            }
            tokens += stream.Window().size();
            benchmark::DoNotOptimize(stream.Window().data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}

// 64 KB and 512 KB measure the scanner: the token list (at most a few MB) is reused from one
// run to the next. 16 MB: the first run takes fresh pages for its 100 MB token list, which on
// a virtual machine cost more than the scan; later runs reuse the list the thread kept, so a
// longer --benchmark_min_time shows the scanner again.
//
// A first run is only a first run in a fresh process: earlier cases leave freed memory behind
// that later ones reuse. Measure one with a filter and a single iteration, e.g.
//   lexer_bench --benchmark_filter='tokenizeInPieces/16777216' --benchmark_min_time=1x
BENCHMARK(tokenize)->Arg(64 << 10)->Arg(512 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(tokenizeInPieces)
    ->Arg(64 << 10)
    ->Arg(512 << 10)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
