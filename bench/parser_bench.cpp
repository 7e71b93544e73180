// Front-end speed in source lines per second: tokenizing and parsing a large generated program
// of ordinary code, and parsing alone over tokens made once.
#include <benchmark/benchmark.h>

#include <string>

#include "lexer/lexer.h"
#include "parser/parser.h"

namespace {

// One module's worth of code as people write it: an obj with fields and methods, a trait,
// functions with loops, branches, matches, literals of every kind, calls and interpolation.
// Names carry a number so no two copies are the same text.
std::string unit(int n) {
    const std::string k = std::to_string(n);
    return "// An item of the store.\n"
           "pub obj Item" +
           k +
           ": Priced {\n"
           "    name: str = \"\" // shown to people\n"
           "    weight: float = 0.0\n"
           "    tags: {str} = {\"new\"}\n"
           "    fn price(): float => this.weight * 2.5 + 1.0\n"
           "    fn label(): str {\n"
           "        return \"${this.name} (${this.weight} kg)\"\n"
           "    }\n"
           "}\n"
           "\n"
           "trait Priced {\n"
           "    fn price(): float\n"
           "}\n"
           "\n"
           "fn total" +
           k + "(items: [Item" + k +
           "], scale: float): (float, int) {\n"
           "    sum: float = 0.0\n"
           "    count: int = 0\n"
           "    items.walk(item) {\n"
           "        if item.weight >= 100.0 && !item.tags.has(\"skip\") {\n"
           "            sum = sum + item.price() * scale / 2.5e3\n"
           "        } else if item.weight > 0.0 {\n"
           "            sum = sum + (item.weight % 7.0)\n"
           "        } else {\n"
           "            skip\n"
           "        }\n"
           "        count = count + 1\n"
           "    }\n"
           "    counts: {str: int} = {\"a\": 1, \"b\": 0x1F, \"c\": len(items) ?? 3}\n"
           "    match count % 3 {\n"
           "        0 { print(\"none\") }\n"
           "        1, 2 { print(\"some: ${counts[\"a\"]}\") }\n"
           "        else { stop }\n"
           "    }\n"
           "    assert sum >= 0.0, \"negative total\"\n"
           "    return sum, count\n"
           "}\n"
           "\n"
           "fn main" +
           k +
           "() {\n"
           "    xs: [Item" +
           k + "] = [Item" + k + "{name: \"a\", weight: 1.5}, Item" + k +
           "{}]\n"
           "    s, n = total" +
           k +
           "(xs, 1.0)\n"
           "    f = fn(x: int): int => x * 2 + 1\n"
           "    i: int = 0\n"
           "    while i < n {\n"
           "        xs[i].weight = xs[i].weight + float(f(i))\n"
           "        i = i + 1\n"
           "    }\n"
           "    try err {\n"
           "        throw error(\"bad ${s}\")\n"
           "    }\n"
           "    print(s, (0..10), xs[0].weight ?? 0.0)\n"
           "}\n"
           "\n";
}

// A program of about lines lines; gives the text and sets the exact line count.
std::string program(int lines, int64_t& count) {
    std::string s;
    int i = 0;
    count = 0;
    while (count < lines) {
        std::string u = unit(i++);
        for (char c : u) count += c == '\n';
        s += u;
    }
    return s;
}

void tokenizeAndParse(benchmark::State& state) {
    int64_t lines = 0;
    const std::string src = program(static_cast<int>(state.range(0)), lines);
    for (auto _ : state) {
        auto toks = mivo::lexer::Tokenize(src);
        if (!toks) {
            state.SkipWithError(toks.error().Message().c_str());
            return;
        }
        auto prog = mivo::parser::Parse(*toks);
        if (!prog) {
            state.SkipWithError(prog.error().Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(prog->Stmts.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// Tokens a piece at a time into the whole tree, as a compile needs it.
void parseInPieces(benchmark::State& state) {
    int64_t lines = 0;
    const std::string src = program(static_cast<int>(state.range(0)), lines);
    for (auto _ : state) {
        mivo::lexer::TokenStream stream(src);
        auto prog = mivo::parser::Parse(stream);
        if (!prog) {
            state.SkipWithError(prog.error().Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(prog->Stmts.data());
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// Tokens a piece at a time and items one at a time, as `mivo ast` reads a file: neither the
// token list nor the tree ever stands whole.
void parseEachInPieces(benchmark::State& state) {
    int64_t lines = 0;
    const std::string src = program(static_cast<int>(state.range(0)), lines);
    for (auto _ : state) {
        mivo::lexer::TokenStream stream(src);
        size_t items = 0;
        if (mivo::support::Error err =
                mivo::parser::ParseEach(stream, [&](const mivo::ast::Node&) { items++; })) {
            state.SkipWithError(err.Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(items);
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void parseOnly(benchmark::State& state) {
    int64_t lines = 0;
    const std::string src = program(static_cast<int>(state.range(0)), lines);
    auto toks = mivo::lexer::Tokenize(src);
    if (!toks) {
        state.SkipWithError(toks.error().Message().c_str());
        return;
    }
    for (auto _ : state) {
        auto prog = mivo::parser::Parse(*toks);
        if (!prog) {
            state.SkipWithError(prog.error().Message().c_str());
            return;
        }
        benchmark::DoNotOptimize(prog->Stmts.data());
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// 10,000 lines: a large module; 200,000 lines: a whole program's worth at once.
// A first run is only a first run in a fresh process (see lexer_bench.cpp), e.g.
//   parser_bench --benchmark_filter='parseEachInPieces/200000' --benchmark_min_time=1x
BENCHMARK(tokenizeAndParse)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(parseInPieces)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(parseEachInPieces)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(parseOnly)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
