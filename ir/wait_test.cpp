// The instructions that spawn and the first two forms of wait compile into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

TEST(Wait, SpawnAndPauseOperands) {
    auto parsed = testing::ParseModules({{"main.mivo",
                                          "fn cleanup() {\n}\n"
                                          "fn notify(order: int, note: str) {\n}\n"
                                          "spawn(cleanup)\n"
                                          "spawn(notify, 3, \"x\")\n"
                                          "wait()\n"
                                          "wait(2)\n"
                                          "wait(0.5)\n"}});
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
    for (const Instr& in : p.value().Code) {
        if (in.Op == SPAWN || in.Op == PAUSE || in.Op == WAIT_KIDS)
            seen.push_back({in.Op, in.B, in.T});
    }
    const std::vector<Seen> want = {
        {SPAWN, 1, FuncOf({}, NoValue)},
        {SPAWN, 1, FuncOf({TypeInt, TypeStr}, NoValue)},
        {WAIT_KIDS, 0, 0},
        {PAUSE, 0, 0},
        {PAUSE, 1, 0},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) EXPECT_TRUE(seen[k] == want[k]) << k;
}

TEST(Wait, ProgramsWithoutSpawnHaveNoCoroutines) {
    auto parsed = testing::ParseModules({{"main.mivo", "wait(0)\nwait()\n"}});
    ASSERT_TRUE(parsed.ok());
    auto p = CompileModules(std::move(parsed).value());
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_FALSE(p.value().Coroutines);
}

}  // namespace
}  // namespace mivo::ir
