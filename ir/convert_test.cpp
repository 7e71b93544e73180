// A convert(...) that nothing gives a type to convert to, and a call that gives nothing, in the
// places that look at an argument's type before compiling it: each is named for what it is,
// never by a type number of its own.
#include <gtest/gtest.h>

#include <string>

#include "ir/testing.h"

namespace mivo::ir {
namespace {

constexpr const char* kPrelude = R"(obj S {
    a: int
    fn poke() {
        self.a = 2
    }
}
fn keep(n: int): bool {
    return n > 0
}
t: str = "{\"a\": 1}"
s: S = S{a: 1}
xs: [int] = [1]
)";
constexpr int kLine = 13;  // the line after the prelude

std::string errorOf(const std::string& line) {
    auto p = testing::CompileMain(std::string(kPrelude) + line + "\n");
    return p.ok() ? "(compiled)" : p.error().Message();
}

TEST(Convert, OpenTargetIsNamedWhereAnArgumentIsChecked) {
    struct Case {
        const char* line;
        int column;  // where the convert starts
    };
    const Case cases[] = {
        {"fill(s, convert(t))", 9},
        {"fill(convert(t), t)", 6},
        {"print(convert(t) ?? 1)", 7},
        {"print(convert(t) is int)", 7},
        {"print(shell(convert(t)))", 13},
        {"p: process = shell.start(convert(t))", 26},
        {"print(xs.filter(convert(t)))", 17},
        {"print(xs.sort(convert(t)))", 15},
        {"print(xs.map(convert(t)))", 14},
        {"print(env.get(\"HOME\", convert(t)))", 23},
        {"print(wait(convert(t), keep))", 12},
        {"print(wait(xs, keep, convert(t)))", 22},
        {"assert true, convert(t)", 14},
        {"match convert(t) {\n    1 { print(1) }\n}", 7},
    };
    for (const Case& c : cases) {
        const std::string want =
            std::to_string(kLine) + ":" + std::to_string(c.column) +
            ": nothing says what to convert to here; put the result into a variable of the type "
            "you want, e.g. n: int = convert(text)";
        EXPECT_EQ(errorOf(c.line), want) << c.line;
    }
}

TEST(Convert, CallThatGivesNothingIsNamedWhereAnArgumentIsChecked) {
    struct Case {
        const char* line;
        int column;  // where the call's name starts
    };
    const Case cases[] = {
        {"fill(s, s.poke())", 11},         {"fill(s.poke(), t)", 8},
        {"print(s.poke() ?? 1)", 9},       {"print(s.poke() is int)", 9},
        {"print(shell(s.poke()))", 15},    {"print(xs.filter(s.poke()))", 19},
        {"print(wait(xs, s.poke()))", 18}, {"assert true, s.poke()", 16},
    };
    for (const Case& c : cases) {
        const std::string want = std::to_string(kLine) + ":" + std::to_string(c.column) +
                                 ": S.poke does not return a value";
        EXPECT_EQ(errorOf(c.line), want) << c.line;
    }
}

TEST(Convert, ExpressionInferenceCannotTypeGivesItsOwnError) {
    const std::string wrongFn = std::to_string(kLine) +
                                ":18: wait needs a function that takes an int and gives something "
                                "back, fn(int): ..., got str";
    EXPECT_EQ(errorOf("fill(s, wait(xs, t))"), wrongFn);
    EXPECT_EQ(errorOf("print(wait(xs, t) ?? 1)"),
              std::to_string(kLine) +
                  ":16: wait needs a function that takes an int and gives something back, "
                  "fn(int): ..., got str");
}

}  // namespace
}  // namespace mivo::ir
