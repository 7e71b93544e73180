// Folding inside locks gives what the same expression gives when the program runs: each case
// is compiled twice from one text, once with its names locked (so the compiler works the
// value out) and once with them as variables (so the interpreter does), and both runs must
// print the same line.
#include <gtest/gtest.h>

#include <string>

#include "ir/compile.h"
#include "ir/testing.h"
#include "lexer/errors.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

struct Case {
    const char* names;  // declarations, one per line, "NAME: type = value"
    const char* type;   // the result's type
    const char* expr;   // the expression over the names
    const char* want;   // what print shows, or the message when both ways fail
    bool fails = false;
};

// The program of a case: its names and R locked, or all of them variables.
std::string source(const Case& c, bool locked) {
    const std::string prefix = locked ? "lock " : "";
    std::string text;
    std::string names = c.names;
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string::npos) end = names.size();
        text += prefix + names.substr(start, end - start) + "\n";
        start = end + 1;
    }
    text += prefix + "R: " + c.type + " = " + c.expr + "\nprint(R)\n";
    return text;
}

// What the program printed, or the message of the error that stopped it (compile or run).
struct Result {
    std::string out;
    std::string msg;
    bool compileError = false;
};

Result compileAndRun(const std::string& text) {
    Result res;
    auto mods = ir::testing::ParseModules({{"main.mivo", text}});
    if (!mods) {
        res.msg = mods.error().Message();
        return res;
    }
    auto p = ir::CompileModules(mods.value());
    if (!p) {
        const auto* e = p.error().As<lexer::Error>();
        res.msg = e ? e->Msg : p.error().Message();
        res.compileError = true;
        return res;
    }
    testing::Outcome o = testing::Run(p.value());
    res.out = o.out;
    if (!o.err.empty()) {
        // A run-time error's text ends with its message.
        const size_t at = o.err.find("runtime error: ");
        res.msg = at == std::string::npos ? o.err : o.err.substr(at + 15);
    }
    return res;
}

TEST(Fold, LockedValuesMatchTheRun) {
    const Case cases[] = {
        // Wrapping int arithmetic at the limits.
        {"A: int = 9223372036854775807\nB: int = 1", "int", "A + B", "-9223372036854775808"},
        {"A: int = -9223372036854775807 - 1\nB: int = 1", "int", "A - B", "9223372036854775807"},
        {"A: int = 9223372036854775807\nB: int = 2", "int", "A * B", "-2"},
        {"A: int = 4294967296", "int", "A * A", "0"},
        {"A: int = -9223372036854775807 - 1", "int", "-A", "-9223372036854775808"},
        {"A: int = 3037000500", "int", "A * A + A", "-9223372033672301116"},
        // Division and remainder: toward zero, the remainder with the sign of the left side.
        {"A: int = -7\nB: int = 2", "int", "A / B", "-3"},
        {"A: int = -7\nB: int = 2", "int", "A % B", "-1"},
        {"A: int = 7\nB: int = -2", "int", "A / B", "-3"},
        {"A: int = 7\nB: int = -2", "int", "A % B", "1"},
        {"A: int = -7\nB: int = -2", "int", "A % B", "-1"},
        {"A: int = -9223372036854775807 - 1\nB: int = -1", "int", "A / B", "-9223372036854775808"},
        {"A: int = -9223372036854775807 - 1\nB: int = -1", "int", "A % B", "0"},
        {"A: int = -9223372036854775807 - 1", "int", "A / -1", "-9223372036854775808"},
        {"A: int = 7", "int", "A % -1", "0"},
        {"A: int = 7\nB: int = 0", "int", "A / B", "division by zero", true},
        {"A: int = 7\nB: int = 0", "int", "A % B", "division by zero", true},
        {"A: int = 7", "int", "A / 0", "division by zero", true},
        {"A: byte = 7\nB: byte = 0", "byte", "A % B", "division by zero", true},
        // Shifts by 0, 63, 64, more, and by a negative count.
        {"A: int = 5\nN: int = 0", "int", "A << N", "5"},
        {"A: int = 1\nN: int = 63", "int", "A << N", "-9223372036854775808"},
        {"A: int = 1\nN: int = 64", "int", "A << N", "0"},
        {"A: int = 1\nN: int = 100", "int", "A << N", "0"},
        {"A: int = 3\nN: int = 62", "int", "A << N", "-4611686018427387904"},
        {"A: int = -8\nN: int = 1", "int", "A >> N", "-4"},
        {"A: int = -8\nN: int = 63", "int", "A >> N", "-1"},
        {"A: int = -8\nN: int = 100", "int", "A >> N", "-1"},
        {"A: int = 8\nN: int = 64", "int", "A >> N", "0"},
        {"A: int = 8\nN: int = 0", "int", "A >> N", "8"},
        {"A: int = 1\nN: int = -1", "int", "A << N", "cannot shift by -1", true},
        {"A: int = 1\nN: int = -64", "int", "A >> N", "cannot shift by -64", true},
        {"A: byte = 200\nN: int = 1", "byte", "A << N", "144"},
        {"A: byte = 200\nN: int = 8", "byte", "A << N", "0"},
        {"A: byte = 200\nN: int = 3", "byte", "A >> N", "25"},
        {"A: byte = 200\nN: int = 64", "byte", "A >> N", "0"},
        // Bitwise operators on negative ints and on bytes.
        {"A: int = -1\nB: int = 255", "int", "A & B", "255"},
        {"A: int = -8\nB: int = 3", "int", "A | B", "-5"},
        {"A: int = -1\nB: int = 5", "int", "A ^ B", "-6"},
        {"A: byte = 170\nB: byte = 255", "byte", "A ^ B", "85"},
        // Bytes keep their low 8 bits.
        {"A: byte = 200\nB: byte = 100", "byte", "A + B", "44"},
        {"A: byte = 5\nB: byte = 10", "byte", "A - B", "251"},
        {"A: byte = 5", "byte", "-A", "251"},
        {"A: byte = 0", "byte", "-A", "0"},
        {"A: byte = 5\nB: byte = 100", "byte", "A * B", "244"},
        {"A: byte = 255", "byte", "A * A * A", "255"},
        {"A: byte = 200\nB: byte = 7", "byte", "A / B", "28"},
        {"A: byte = 200\nB: byte = 7", "byte", "A % B", "4"},
        {"A: byte = 250", "byte", "A + 10", "4"},
        // Floats: infinities, NaN, signed zeros and their comparisons.
        {"A: float = 1.0\nZ: float = 0.0", "float", "A / Z", "inf"},
        {"A: float = 1.0\nZ: float = 0.0", "float", "-A / Z", "-inf"},
        {"Z: float = 0.0", "float", "Z / Z", "nan"},
        {"Z: float = 0.0", "float", "-Z", "-0.0"},
        {"A: float = 1e308", "float", "A * 10.0", "inf"},
        {"A: float = 0.1\nB: float = 0.2", "float", "A + B", "0.30000000000000004"},
        {"A: float = 1.0\nB: float = 3.0", "float", "A / B", "0.3333333333333333"},
        {"A: float = 2.5", "float", "A * 2", "5.0"},
        {"Z: float = 0.0", "bool", "Z / Z == Z / Z", "false"},
        {"Z: float = 0.0", "bool", "Z / Z != Z / Z", "true"},
        {"Z: float = 0.0\nA: float = 1.0", "bool", "Z / Z < A", "false"},
        {"Z: float = 0.0\nA: float = 1.0", "bool", "Z / Z >= A", "false"},
        {"Z: float = 0.0\nA: float = 1.0", "bool", "A <= Z / Z", "false"},
        {"Z: float = 0.0\nA: float = 1e308", "bool", "1.0 / Z > A", "true"},
        {"Z: float = 0.0", "bool", "-Z == Z", "true"},
        {"Z: float = 0.0", "bool", "-Z < Z", "false"},
        // Texts compare byte by byte, as unsigned bytes, a prefix first.
        {"A: str = \"a\"\nB: str = \"b\"", "bool", "A < B", "true"},
        {"A: str = \"ab\"\nB: str = \"a\"", "bool", "A < B", "false"},
        {"A: str = \"\"\nB: str = \"a\"", "bool", "A < B", "true"},
        {"A: str = \"\u00e9\"\nB: str = \"z\"", "bool", "A > B", "true"},
        {"A: str = \"B\"\nB: str = \"a\"", "bool", "A < B", "true"},
        {"A: str = \"abc\"\nB: str = \"abc\"", "bool", "A <= B", "true"},
        {"A: str = \"abc\"\nB: str = \"abc\"", "bool", "A >= B", "true"},
        {"A: str = \"b\"\nB: str = \"ab\"", "bool", "A >= B", "true"},
        {"A: str = \"a\"\nB: str = \"a\"", "bool", "A == B", "true"},
        {"A: str = \"a\"\nB: str = \"b\"", "bool", "A != B", "true"},
        // Bools and the comparisons of numbers as signed words.
        {"A: bool = true\nB: bool = false", "bool", "A && B", "false"},
        {"A: bool = true\nB: bool = false", "bool", "A || B", "true"},
        {"A: bool = true\nB: bool = false", "bool", "!A || !B && A", "true"},
        {"A: bool = true\nB: bool = false", "bool", "A == B", "false"},
        {"A: bool = true\nB: bool = false", "bool", "A != B", "true"},
        {"A: int = -1\nB: int = 1", "bool", "A < B", "true"},
        {"A: int = -9223372036854775807 - 1\nB: int = 9223372036854775807", "bool", "A < B",
         "true"},
        {"A: byte = 255\nB: byte = 0", "bool", "A > B", "true"},
        {"A: int = 2", "bool", "A * 3 == 6 && A != 3", "true"},
        // Literals take the type the context wants, in both ways.
        {"", "float", "1 / 2", "0.5"},
        {"", "int", "-7 / 2 + 7 % -3", "-2"},
        {"", "byte", "200 + 100", "44"},
        {"", "byte", "3 - 4", "255"},
        {"", "float", "2.5 * 2", "5.0"},
        {"", "int", "1 << 62 + 1", "4611686018427387905"},
        {"", "bool", "1 < 2 == true", "true"},
        // Interpolation of every type.
        {"A: int = -9223372036854775807 - 1\nB: byte = 255\nC: bool = true\nS: str = \"s\"", "str",
         "\"${A} ${B} ${C} ${S} ${!C}\"", "-9223372036854775808 255 true s false"},
        {"F: float = 2.5\nG: float = 1e21\nH: float = 0.1\nI: float = 0.2", "str",
         "\"${F} ${G} ${H + I} ${F * 2} ${G * 10.0}\"", "2.5 1e+21 0.30000000000000004 5.0 1e+22"},
        {"F: float = 100.0\nG: float = 1e-7\nH: float = 123456.0\nI: float = 1234567.0", "str",
         "\"${F} ${G} ${H} ${I} ${-F}\"", "100.0 1e-07 123456.0 1234567.0 -100.0"},
        {"Z: float = 0.0\nA: float = 1.0", "str", "\"${A / Z} ${-A / Z} ${Z / Z} ${-Z}\"",
         "inf -inf nan -0.0"},
        {"A: int = 7\nB: int = 2", "str", "\"${A / B}:${A % B}:${A << B}:${A == B}\"",
         "3:1:28:false"},
    };
    for (const Case& c : cases) {
        const std::string folded = source(c, true);
        const Result f = compileAndRun(folded);
        const Result r = compileAndRun(source(c, false));
        if (c.fails) {
            EXPECT_TRUE(f.compileError) << folded;
            EXPECT_EQ(f.msg, c.want) << folded;
            EXPECT_FALSE(r.compileError) << folded;
            EXPECT_EQ(r.msg, c.want) << folded;
            continue;
        }
        EXPECT_EQ(f.msg, "") << folded;
        EXPECT_EQ(r.msg, "") << folded;
        EXPECT_EQ(f.out, std::string(c.want) + "\n") << folded;
        EXPECT_EQ(f.out, r.out) << folded;
    }
}

// A folded lock emits nothing but the push of its value.
TEST(Fold, LockTakesNoCode) {
    auto mods = ir::testing::ParseModules(
        {{"main.mivo", "lock A: int = 7\nlock B: int = (A * 6) % 5 << 2\nprint(B)\n"}});
    ASSERT_TRUE(mods);
    auto p = ir::CompileModules(mods.value());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(ir::testing::CodeOf(p.value()),
              "  0000  PUSH_INT 8\n  0001  PRINT_INT\n  0002  HALT\n");
}

}  // namespace
}  // namespace mivo::vm
