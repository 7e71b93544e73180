// The work of one `mivo doc` screen inside the process: loading the embedded manual and
// building the text. Process start-up comes on top.
#include <benchmark/benchmark.h>

#include "doc/doc.h"
#include "mivo/docs.h"

namespace {

// Times whole manual lookups: every pass copies the embedded pages into a new Folder, loads a
// manual from it and runs one Command on that, so no pass reuses an earlier manual. The cases
// differ only in the words they pass.
mivo::doc::Folder folder() {
    mivo::doc::Folder f;
    for (const auto& e : mivo::Docs()) f.push_back({std::string(e.path), std::string(e.content)});
    return f;
}

void screen(benchmark::State& state, std::vector<std::string> words, bool color) {
    for (auto _ : state) {
        auto manual = mivo::doc::Load(folder());
        auto result = manual.value()->Command(words, 79, color);
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK_CAPTURE(screen, contents, std::vector<std::string>{}, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(screen, page_lists, std::vector<std::string>{"lists"}, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(screen, section_append, std::vector<std::string>{"append"}, true)
    ->Unit(benchmark::kMillisecond);
// The parentheses keep the comma between the braces from splitting the macro argument in two.
BENCHMARK_CAPTURE(screen, search_e, (std::vector<std::string>{"-s", "e"}), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(screen, search_empty, (std::vector<std::string>{"-s", ""}), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(screen, not_found, std::vector<std::string>{"prnt"}, true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
