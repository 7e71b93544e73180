// The generator against numbers computed by tests/rng_reference.py, an independent model of
// the same rules, and the RNG instruction's failures.
#include "vm/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ir/compile.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

TEST(Random, SeedingFillsTheStateWithSplitMix64Outputs) {
    // rng_reference.py state 0 and state 42.
    struct Case {
        uint64_t seed;
        uint64_t state[4];
    } cases[] = {
        {0, {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
             0xf88bb8a8724c81ecULL}},
        {42, {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL, 0x47526757130f9f52ULL,
              0x581ce1ff0e4ae394ULL}},
    };
    for (const Case& c : cases) {
        Rng r;
        r.Seed(c.seed);
        for (int k = 0; k < 4; k++) EXPECT_EQ(r.State()[k], c.state[k]) << c.seed << " " << k;
    }
}

TEST(Random, SeededDrawsFollowTheReference) {
    // rng_reference.py ints 42 1 1000 5, ints 0 1 6 8 and ints -1 -9223372036854775808
    // 9223372036854775807 3 (the whole range: raw draws).
    struct Case {
        int64_t seed, lo, hi;
        std::vector<int64_t> want;
    } cases[] = {
        {42, 1, 1000, {84, 379, 681, 925, 992}},
        {0, 1, 6, {4, 5, 1, 3, 5, 6, 3, 4}},
        {-1, INT64_MIN, INT64_MAX, {-8118546653352383224, -4290065566684577747, -9088772293754075490}},
    };
    for (const Case& c : cases) {
        Rng r;
        r.Seed(static_cast<uint64_t>(c.seed));
        for (int64_t w : c.want) {
            const uint64_t span = static_cast<uint64_t>(c.hi) - static_cast<uint64_t>(c.lo) + 1;
            const int64_t got = span == 0 ? static_cast<int64_t>(r.Next())
                                          : static_cast<int64_t>(static_cast<uint64_t>(c.lo) +
                                                                 r.Below(span));
            EXPECT_EQ(got, w) << "seed " << c.seed;
        }
    }
}

TEST(Random, BelowRejectsToStayUniformAndFloatsStayBelowOne) {
    Rng r;
    r.Seed(5);
    // Half of the products fall below this n's threshold; every result still lies below it.
    const uint64_t n = (uint64_t(1) << 63) + 1;
    for (int k = 0; k < 1000; k++) EXPECT_LT(r.Below(n), n);
    for (int k = 0; k < 1000; k++) EXPECT_EQ(r.Below(1), 0u);
    for (int k = 0; k < 1000; k++) {
        const double u = r.Unit();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
}

TEST(Random, ARefusedSystemSourceStopsTheDrawAndKeepsNothing) {
    Rng r;
    r.source = [](uint8_t*, size_t) { return false; };
    Value stack[4];
    stack[0] = Value(1);
    stack[1] = Value(6);
    RngOutcome out;
    Value* top = RunRng(r, 1, stack + 2, out);
    EXPECT_TRUE(out.noRandom);
    EXPECT_EQ(top, stack);
    // Seeding needs no source, and the draws then go on from the seed.
    stack[0] = Value(42);
    top = RunRng(r, 0, stack + 1, out);
    stack[0] = Value(1);
    stack[1] = Value(1000);
    out = {};
    top = RunRng(r, 1, stack + 2, out);
    EXPECT_FALSE(out.noRandom);
    EXPECT_EQ(stack[0].i, 84);
}

// A program run through the interpreter.
testing::Outcome runProgram(const std::string& text) {
    auto parsed = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok());
    auto prog = ir::CompileModules(parsed.value());
    EXPECT_TRUE(prog.ok()) << prog.error().Message();
    return testing::Run(prog.value());
}

TEST(Random, AnUnseededRunDrawsFromTheSystemEachTime) {
    const std::string text = "print(random.int(0, 9223372036854775807))\n";
    const testing::Outcome a = runProgram(text);
    const testing::Outcome b = runProgram(text);
    EXPECT_EQ(a.err, "");
    EXPECT_NE(a.out, b.out);
}

}  // namespace
}  // namespace mivo::vm
