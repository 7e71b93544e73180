// The compile errors of the random and env modules, and the RNG instructions a call becomes.
#include <gtest/gtest.h>

#include <string>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// Compiles the text as the single module main.mivo and returns the error's message with its line
// and column. A source that compiles gives "(compiled)", so a missing error shows up as an
// ordinary mismatch.
std::string compileError(const std::string& text) {
    auto parsed = testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << text;
    auto r = CompileModules(parsed.value());
    return r.ok() ? "(compiled)" : r.error().Message();
}

// The cases follow the order of the checks in lowerRandom: name, count, use of the result,
// argument types; the last one is about the reserved name. Errors about the call point at the name
// after the dot: in "x: int = random.roll()" that is column 17. Errors about an argument point at
// its first character, so the "1" in random.int("1", 6) is at column 21.
TEST(RandomModule, CompileErrors) {
    struct Case {
        std::string source;
        std::string want;
    } cases[] = {
        {"x: int = random.roll()",
         "1:17: random has no function roll (it has int, float, bool, pick, shuffle, "
         "sample and seed)"},
        {"x: int = random.int(1)",
         "1:17: random.int expects 2 arguments (the smallest and the largest), got 1"},
        {"x: float = random.float(1.0)",
         "1:19: random.float expects 0 arguments (from 0.0 up to 1.0) or 2 (from min "
         "up to max), got 1"},
        {"x: bool = random.bool(1.0, 2.0)",
         "1:18: random.bool expects 0 arguments (50/50) or 1 (the chance of true), "
         "got 2"},
        {"x: int = random.pick()",
         "1:17: random.pick expects 1 argument (a list or a str), got 0"},
        {"random.shuffle()", "1:8: random.shuffle expects 1 argument (a list), got 0"},
        {"x: [int] = random.sample([1])",
         "1:19: random.sample expects 2 arguments (a list and how many), got 1"},
        {"random.seed()", "1:8: random.seed expects 1 argument (an int), got 0"},
        {"random.int(1, 6)", "1:8: the result of random.int is not used"},
        {"x: int = random.seed(1)",
         "1:17: random.seed does not return a value: it sets where the numbers start"},
        {"xs: [int] = [1]\ny: int = random.shuffle(xs)",
         "2:17: random.shuffle does not return a value: it shuffles the list itself"},
        {"x: int = random.int(\"1\", 6)",
         "1:21: the smallest number of random.int must be an int, got str"},
        {"x: float = random.float(0.0, \"1\")",
         "1:30: the number to stay below of random.float must be a float, got str"},
        {"x: bool = random.bool(true)",
         "1:23: the chance of random.bool must be a float, got bool"},
        {"x: int = random.pick(5)",
         "1:22: random.pick takes a list or a str, not an int"},
        {"random.shuffle(\"abc\")", "1:16: random.shuffle takes a list, not a str"},
        {"x: [int] = random.sample([1], 1.5)",
         "1:31: how many of random.sample must be an int, got float"},
        {"random.seed(1.5)", "1:13: the seed of random.seed must be an int, got float"},
        {"random: int = 3", "1:1: random is a built-in name and cannot be a variable"},
    };
    // The whole message is compared, so a change of wording in the module or in its table must be
    // made here too. A mismatch prints the source and the loop goes on with the next case.
    for (const Case& c : cases) EXPECT_EQ(compileError(c.source), c.want) << c.source;
}

// The columns follow the same rule as for random: env.set("A") fails at column 5, where set
// begins, and the 5 in env.set("A", 5) at column 14. The cases run from an unknown name through
// counts and the use of results to argument types, and the last one shows that a default can't be
// a list.
TEST(EnvModule, CompileErrors) {
    struct Case {
        std::string source;
        std::string want;
    } cases[] = {
        {"x: str = env.read(\"A\")",
         "1:14: env has no function read (it has get, has, set, unset, load, all and "
         "os)"},
        {"x: str = env.get()",
         "1:14: env.get expects 1 argument (the name) or 2 (the name and a default), "
         "got 0"},
        {"x: bool = env.has()", "1:15: env.has expects 1 argument (the name), got 0"},
        {"env.set(\"A\")",
         "1:5: env.set expects 2 arguments (the name and the value), got 1"},
        {"env.load()", "1:5: env.load expects 1 argument (the file's path), got 0"},
        {"x: str = env.os(1)", "1:14: env.os expects no arguments, got 1"},
        {"env.get(\"A\")", "1:5: the result of env.get is not used"},
        {"env.all()", "1:5: the result of env.all is not used"},
        {"x: str = env.set(\"A\", \"b\")", "1:14: env.set does not return a value"},
        {"env.set(\"A\", 5)", "1:14: the value of env.set must be a str, got int"},
        {"env.unset(1)", "1:11: the name of env.unset must be a str, got int"},
        {"env.load(1)", "1:10: the path of env.load must be a str, got int"},
        {"x: str = env.get(1, \"d\")",
         "1:18: the name of env.get must be a str, got int"},
        {"x: [int] = env.get(\"A\", [1])",
         "1:25: the default of env.get must be a str, int, float, byte or bool, got "
         "[int]"},
    };
    for (const Case& c : cases) EXPECT_EQ(compileError(c.source), c.want) << c.source;
}

// Compiles five calls and checks the operation and type number of the RNG each one leaves in the
// code.
TEST(RandomModule, EachCallIsOneRngInstruction) {
    auto parsed = testing::ParseModules(
        {{"main.mivo",
          "xs: [str] = [\"a\"]\nrandom.seed(1)\nrandom.shuffle(xs)\ns: str = random.pick(\"ab\")\n"
          "b: bool = random.bool(0.5)\nys: [str] = random.sample(xs, 1)\n"}});
    // ASSERT rather than EXPECT, because the lines after it need the value and the test must stop
    // without one.
    ASSERT_TRUE(parsed.ok());
    auto r = CompileModules(parsed.value());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string subs;
    for (const Instr& in : r->Code) {
        // The instructions that push operands are passed over. Top-level code keeps the order of
        // the source, so the RNGs come in the order of the calls.
        if (in.Op != RNG) continue;
        // Each RNG adds "B:T" and a space, which is why the expected text ends in a space.
        subs += std::to_string(in.B) + ":" + std::to_string(int64_t(in.T)) + " ";
    }
    // The number of a list type is asked for instead of written down, so the test does not depend
    // on how list types are numbered.
    const std::string list = std::to_string(int64_t(ListOf(TypeStr)));
    // In order: seed is 0 without a type, shuffle 8 on the list, pick from a str 7 with type 3 for
    // str, bool with a chance 5 without a type, and sample 9 on the list. The operation numbers
    // are spelled out on purpose: renumbering RngSub fails here.
    EXPECT_EQ(subs, "0:0 8:" + list + " 7:3 5:0 9:" + list + " ");
}

}  // namespace
}  // namespace mivo::ir
