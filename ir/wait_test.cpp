// The instructions that spawn and the first two forms of wait compile into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// Compiles one program that uses each form and compares the operands of the resulting instructions
// in program order.
TEST(Wait, SpawnAndPauseOperands) {
    auto parsed = testing::ParseModules({{"main.mivo",
                                          "fn cleanup() {\n}\n"
                                          "fn notify(order: int, note: str) {\n}\n"
                                          "spawn(cleanup)\n"
                                          "spawn(notify, 3, \"x\")\n"
                                          "wait()\n"
                                          "wait(2)\n"
                                          "wait(0.5)\n"}});
    // An assertion rather than an expectation, because the next step takes the value out of the
    // result.
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    auto p = CompileModules(std::move(parsed).value());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_TRUE(p.value().Coroutines);
    struct Seen {
        Op op;
        int64_t b;
        Type t;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    // Keeps just the three instructions under test, so the code that loads functions and arguments
    // does not affect the comparison.
    for (const Instr& in : p.value().Code) {
        if (in.Op == SPAWN || in.Op == PAUSE || in.Op == WAIT_KIDS)
            seen.push_back({in.Op, in.B, in.T});
    }
    // SPAWN has 1 for its Kid form and the type of the spawned function; PAUSE has 0 for the int 2
    // and 1 for the float 0.5.
    const std::vector<Seen> want = {
        {SPAWN, 1, FuncOf({}, NoValue)},
        {SPAWN, 1, FuncOf({TypeInt, TypeStr}, NoValue)},
        {WAIT_KIDS, 0, 0},
        {PAUSE, 0, 0},
        {PAUSE, 1, 0},
    };
    // Stops the test on a length mismatch, as the loop below indexes both lists by the same k.
    ASSERT_EQ(seen.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) EXPECT_TRUE(seen[k] == want[k]) << k;
}

// Both statement forms of wait compile in a program that spawns nothing, and neither may set the
// flag.
TEST(Wait, ProgramsWithoutSpawnHaveNoCoroutines) {
    auto parsed = testing::ParseModules({{"main.mivo", "wait(0)\nwait()\n"}});
    ASSERT_TRUE(parsed.ok());
    auto p = CompileModules(std::move(parsed).value());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_FALSE(p.value().Coroutines);
}

// The pair of functions is written once per pair of element and result types.
TEST(Wait, ListFormWritesItsPairOncePerTypes) {
    const std::string fetch =
        "fn fetch(s: str): int {\n  return len(s)\n}\n"
        "fn twice(n: int): int {\n  return n * 2\n}\n"
        "urls: [str] = [\"a\"]\n";
    struct Case {
        std::string program;
        size_t written;
    };
    // Each pair is two functions. The two calls over urls share one, with or without a limit,
    // giving 2; twice works from int to int and needs its own, giving 4. The first case shows that
    // declaring fetch and twice writes none.
    const Case cases[] = {
        {"print(0)\n", 0},
        {"a: [int] = wait(urls, fetch)\nb: [int] = wait(urls, fetch, 2)\n", 2},
        {"a: [int] = wait(urls, fetch)\nb: [int] = wait([1], twice)\n", 4},
    };
    for (const Case& c : cases) {
        auto parsed = testing::ParseModules({{"main.mivo", fetch + c.program}});
        ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
        auto p = CompileModules(std::move(parsed).value());
        ASSERT_TRUE(p.ok()) << p.error().Message();
        size_t n = 0;
        // The comparison adds 1 for each function whose name starts with "wait.".
        for (const Func& f : p.value().Funcs) n += f.Name.starts_with("wait.");
        EXPECT_EQ(n, c.written) << c.program;
    }
}

}  // namespace
}  // namespace mivo::ir
