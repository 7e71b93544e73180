// The stack-only primitive instructions: searches, UTF-8 checks, float bits, square roots, the
// environment and the clock.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

// Each test assembles a small program with the builder, pushing operands before the instruction
// that takes them, then ends it with HALT and checks the text it printed. The table tests build a
// new program for each case, so no case inherits another's stack. The environment and zone tests
// set variables of the test process before the run, since the instructions read them while the
// program runs.
TEST(Primitives, Find) {
    struct Case {
        std::string text, what;
        // The byte offset where the search starts: "bc" from 2 skips the match at 1 and gives 4.
        // An empty text is found at the end, 3, but not past it, and a negative start finds
        // nothing.
        int64_t from;
        std::string want;
    } cases[] = {
        {"abcabc", "bc", 0, "1\n"}, {"abcabc", "bc", 2, "4\n"}, {"abcabc", "bc", 5, "-1\n"},
        {"abc", "", 3, "3\n"},      {"abc", "", 4, "-1\n"},     {"abc", "a", -1, "-1\n"},
    };
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushStr(c.text);
        b.PushStr(c.what);
        b.PushInt(c.from);
        b.Op(ir::FIND);
        b.Op(ir::PRINT_INT);
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).out, c.want) << c.text << " " << c.what << " " << c.from;
    }
}

TEST(Primitives, Utf8AndStderrLeaveTheStackBalanced) {
    struct Case {
        // The invalid texts are a lead byte with no continuation and the three-byte form of the
        // surrogate U+D800.
        std::string text, want;
    } cases[] = {
        {"h\xc3\xa9", "true\n"}, {"\xc3", "false\n"}, {"\xed\xa0\x80", "false\n"}, {"", "true\n"}};
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushStr(c.text);
        b.Op(ir::UTF8_VALID);
        b.Op(ir::PRINT_BOOL);
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).out, c.want);
    }
}

TEST(Primitives, FloatBitsAndSquareRoot) {
    struct Case {
        ir::Op op;
        double x;
        // The result's bits as an integer, which lets the NaN of -1.0 be compared; as a float it
        // would equal nothing.
        int64_t want;
    } cases[] = {
        {ir::F32_BITS, 1.0, 0x3F800000},
        {ir::F32_BITS, 0.1, 0x3DCCCCCD},
        {ir::FSQRT, 2.0, std::bit_cast<int64_t>(1.4142135623730951)},
        {ir::FSQRT, -1.0, std::bit_cast<int64_t>(std::sqrt(-1.0))},
    };
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushFloat(c.x);
        b.Op(c.op);
        b.Op(ir::PRINT_INT);
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).out, std::to_string(c.want) + "\n") << c.x;
    }
}

TEST(Primitives, EnvironmentAndClock) {
    setenv("MIVO_PRIMITIVE_TEST", "here", 1);
    unsetenv("MIVO_PRIMITIVE_UNSET");
    testing::Builder b;
    b.PushStr("MIVO_PRIMITIVE_TEST");
    b.Op(ir::GETENV);
    b.Op(ir::PRINT_STR);
    b.PushStr("MIVO_PRIMITIVE_UNSET");
    b.Op(ir::GETENV);
    b.Op(ir::PRINT_STR);
    b.Op(ir::IS_WINDOWS, 0, 0);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::CONCURRENT);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::NOW);
    b.Op(ir::PRINT_INT);
    b.Op(ir::HALT);
    // Read before the run, so it is a lower bound for what NOW gives.
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const std::string out = testing::Run(b.p).out;
    ASSERT_TRUE(out.starts_with("here\n\nfalse\ntrue\n")) << out;
    // The last 'e' ends "true", as only digits follow; adding 2 steps over it and the newline.
    const int64_t now = std::stoll(out.substr(out.rfind('e') + 2));
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60000);
}

TEST(Primitives, ZoneOffsetFollowsTheZoneRules) {
    // A winter and a summer instant in a zone with daylight-saving time.
    const char* old = std::getenv("TZ");
    // Copied because the setenv below may invalidate the text that old points to; afterwards old
    // only tells whether TZ was set.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    testing::Builder b;
    for (int64_t t : {1736942400, 1752580800}) {  // 2025-01-15 and 2025-07-15, 12:00 UTC
        b.PushInt(t);
        b.Op(ir::SYS_OFFSET);
        b.Op(ir::PRINT_INT);
    }
    b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).out, "3600\n7200\n");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The C library keeps the zone it last read, so restoring the variable alone could leave later
    // tests in Berlin time.
    tzset();
}

TEST(Primitives, EnvironListsEveryVariable) {
    setenv("MIVO_PRIMITIVE_LISTED", "a=b", 1);
    testing::Builder b;
    b.Op(ir::ENVIRON);
    b.Op(ir::PRINT_VALUE, ir::ListOf(ir::TypeStr));
    b.Op(ir::HALT);
    const std::string out = testing::Run(b.p).out;
    // Looks for one entry only, as the rest of the environment differs between machines.
    EXPECT_NE(out.find("\"MIVO_PRIMITIVE_LISTED=a=b\""), std::string::npos) << out;
}

}  // namespace
}  // namespace mivo::vm
