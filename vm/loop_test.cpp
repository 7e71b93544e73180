/*
 * Runs small hand-assembled programs through the VM loop and compares what they print, or the
 * error they end with, against expected text. A Builder appends instructions and yields their
 * indexes, so jumps can be emitted with a placeholder target and patched once the destination is
 * known. The finished program goes to testing::Run, whose Outcome carries the output, the error
 * text and a runtime flag. Operands reach an instruction through the stack, left one pushed first,
 * so results are observed by printing them. The last test calls RunWith directly because it needs
 * its own output stream.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ir/subops.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;
using testing::Outcome;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Loop, IntegerOperators) {
    struct Case {
        ir::Op op;
        int64_t a, b;
        std::string want;  // the printed result, or the error line
    };
    // Results wrap to 64 bits: kMax * 2 is 2^64 - 2, which reads back as -2, and kMin / -1 comes
    // back as kMin. Division truncates toward zero and MOD takes the sign of the dividend, so -7 /
    // 2 is -3 with remainder -1. Shift counts of 64 or more are valid, SHL giving 0 and SHR
    // filling with the sign bit, while a negative count is an error. C++ leaves several of these
    // cases undefined, so the plain operators can't stand in for them.
    const Case cases[] = {
        {ir::ADD, kMax, 1, std::to_string(kMin)},
        {ir::SUB, kMin, 1, std::to_string(kMax)},
        {ir::MUL, kMax, 2, "-2"},
        {ir::DIV, kMin, -1, std::to_string(kMin)},
        {ir::DIV, -7, 2, "-3"},
        {ir::DIV, 7, -2, "-3"},
        {ir::DIV, 5, 0, "main.mivo:1:1: runtime error: division by zero"},
        {ir::MOD, kMin, -1, "0"},
        {ir::MOD, -7, 2, "-1"},
        {ir::MOD, 7, -2, "1"},
        {ir::MOD, 5, 0, "main.mivo:1:1: runtime error: division by zero"},
        {ir::SHL, 1, 64, "0"},
        {ir::SHL, 1, 63, std::to_string(kMin)},
        {ir::SHL, 3, 2, "12"},
        {ir::SHL, 1, -1, "main.mivo:1:1: runtime error: cannot shift by -1"},
        {ir::SHR, -8, 100, "-1"},
        {ir::SHR, 8, 64, "0"},
        {ir::SHR, -8, 1, "-4"},
        {ir::SHR, 1, kMin,
         std::string("main.mivo:1:1: runtime error: cannot shift by ") + std::to_string(kMin)},
        {ir::AND, 12, 10, "8"},
        {ir::OR, 12, 10, "14"},
        {ir::XOR, 12, 10, "6"},
        {ir::EQ, -1, -1, "1"},
        {ir::NE, -1, -1, "0"},
        {ir::LT, -2, 1, "1"},
        {ir::LT, 1, 1, "0"},
        {ir::LE, 1, 1, "1"},
        {ir::GT, kMin, kMax, "0"},
        {ir::GE, kMax, kMin, "1"},
    };
    for (const Case& c : cases) {
        Builder b;
        b.PushInt(c.a);
        b.PushInt(c.b);
        // The position goes in with every operator, since the division and shift errors print it
        // as the 1:1 in their message.
        b.Op(c.op, b.At(1, 1));
        b.Op(ir::PRINT_INT);
        b.Op(ir::HALT);
        const Outcome o = testing::Run(b.p);
        // The outcome picks which text is compared, and only printed output gets the line end. A
        // case that should fail but prints a number still mismatches, because its number is
        // compared with the error line.
        const std::string got = o.err.empty() ? o.out : o.err;
        const std::string want = o.err.empty() ? c.want + "\n" : c.want;
        EXPECT_EQ(got, want) << ir::String(c.op) << " " << c.a << " " << c.b;
        // The flag has to agree with the error text: set for a division by zero or a negative
        // shift, clear when the program finishes.
        EXPECT_EQ(o.runtime, !o.err.empty());
    }
}

TEST(Loop, UnaryOperators) {
    struct Case {
        ir::Op op;
        int64_t a;
        int64_t want;
    };
    // NEG of kMin has no positive counterpart and wraps to itself. TO_BYTE keeps the low eight
    // bits: 300 - 256 is 44, and -1 becomes 255.
    const Case cases[] = {
        {ir::NEG, 5, -5},       {ir::NEG, kMin, kMin}, {ir::TO_BYTE, 300, 44},
        {ir::TO_BYTE, -1, 255}, {ir::NOT, 1, 0},       {ir::NOT, 0, 1},
    };
    for (const Case& c : cases) {
        Builder b;
        b.PushInt(c.a);
        b.Op(c.op);
        b.Op(ir::PRINT_INT);
        EXPECT_EQ(testing::Run(b.p).out, std::to_string(c.want) + "\n") << ir::String(c.op);
    }
}

TEST(Loop, FloatOperators) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        ir::Op op;
        double a, b;
        std::string want;
    };
    // The expected texts also fix the float format: enough digits to tell 0.1 + 0.2 from 0.3, a
    // ".0" on whole values, and an exponent for 1e19. Dividing by zero yields inf or nan instead
    // of an error. With nan on both sides only FNE holds, and 0.0 equals -0.0.
    const Case cases[] = {
        {ir::FADD, 0.1, 0.2, "0.30000000000000004"},
        {ir::FSUB, 1, 1, "0.0"},
        {ir::FMUL, 1e10, 1e9, "1e+19"},
        {ir::FDIV, 1, 0, "inf"},
        {ir::FDIV, -1, 0, "-inf"},
        {ir::FDIV, 0, 0, "nan"},
        {ir::FDIV, 1, 4, "0.25"},
        {ir::FEQ, nan, nan, "false"},
        {ir::FNE, nan, nan, "true"},
        {ir::FLT, nan, 1, "false"},
        {ir::FGE, nan, nan, "false"},
        {ir::FEQ, 0.0, -0.0, "true"},
        {ir::FLT, -inf, inf, "true"},
        {ir::FLE, 2, 2, "true"},
        {ir::FGT, 2, 3, "false"},
    };
    for (const Case& c : cases) {
        Builder b;
        b.PushFloat(c.a);
        b.PushFloat(c.b);
        b.Op(c.op);
        // Depends on the order of the opcodes: the comparisons used here must be numbered from FEQ
        // upward and the arithmetic ones below it. A comparison leaves a bool, which needs
        // PRINT_BOOL.
        const bool compare = c.op >= ir::FEQ;
        b.Op(compare ? ir::PRINT_BOOL : ir::PRINT_FLOAT);
        EXPECT_EQ(testing::Run(b.p).out, c.want + "\n") << ir::String(c.op) << " " << c.a;
    }

    // FNEG flips the sign bit even of zero.
    Builder b;
    b.PushFloat(0.0);
    b.Op(ir::FNEG);
    b.Op(ir::PRINT_FLOAT);
    b.PushFloat(-2.5);
    b.Op(ir::FNEG);
    b.Op(ir::PRINT_FLOAT);
    EXPECT_EQ(testing::Run(b.p).out, "-0.0\n2.5\n");
}

TEST(Loop, TextOrder) {
    struct Case {
        std::string a, b;
        bool less, greater;  // STR_LESS with B 0, and with B 1
    };
    // Order goes by unsigned byte value: 0xc3 sorts after "z" (0x7a), where a signed char
    // comparison would put it first. A prefix sorts before the longer text, and equal texts are
    // neither less nor greater.
    const Case cases[] = {
        {"ab", "abc", true, false},     {"B", "a", true, false}, {"\xc3\xa9", "z", false, true},
        {"same", "same", false, false}, {"", "a", true, false},  {"", "", false, false},
    };
    for (const Case& c : cases) {
        for (int64_t which = 0; which <= 1; which++) {
            Builder b;
            b.PushStr(c.a);
            b.PushStr(c.b);
            b.Op(ir::STR_LESS, 0, which);
            b.Op(ir::PRINT_BOOL);
            const bool want = which == 0 ? c.less : c.greater;
            EXPECT_EQ(testing::Run(b.p).out, want ? "true\n" : "false\n") << c.a << " " << c.b;
        }
    }
}

TEST(Loop, TextEquality) {
    struct Case {
        std::string a, b;
        bool want;
    };
    const Case cases[] = {
        {"abc", "abc", true}, {"abc", "abd", false}, {"", "", true},
        {"a", "", false},     {"ab", "abc", false},  {"caf\xc3\xa9", "caf\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        Builder b;
        b.PushStr(c.a);
        // A second text with the same bytes but its own entry, so equal texts are not always
        // the same object.
        b.p.Strings.push_back(c.b);
        // The index is taken after push_back, so size() - 1 names the entry just added.
        b.Op(ir::PUSH_STR, static_cast<int64_t>(b.p.Strings.size()) - 1);
        b.Op(ir::STR_EQ);
        b.Op(ir::PRINT_BOOL);
        EXPECT_EQ(testing::Run(b.p).out, std::string(c.want ? "true" : "false") + "\n")
            << c.a << " vs " << c.b;
    }
}

// sum = 0; i = 1; while i <= 10 { sum = sum + i; i = i + 1 }; print(sum)
TEST(Loop, JumpsAndSlots) {
    Builder b;
    b.p.Slots = 2;
    b.PushInt(0);
    b.Op(ir::STORE_INT, 0);
    b.PushInt(1);
    b.Op(ir::STORE_INT, 1);
    const int64_t top = b.Here();
    b.Op(ir::LOAD_INT, 1);
    b.PushInt(10);
    b.Op(ir::LE);
    // The loop's end isn't known yet, so 0 holds the place until Patch fills in the index after
    // the closing JUMP.
    const int64_t exit = b.Op(ir::JUMP_IF_FALSE, 0);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::LOAD_INT, 1);
    b.Op(ir::ADD);
    b.Op(ir::STORE_INT, 0);
    b.Op(ir::LOAD_INT, 1);
    b.PushInt(1);
    b.Op(ir::ADD);
    // The loop stores sum without the Replaces mark and i with it; both stores must take effect
    // for the loop to end and the sum to be right.
    b.Op(ir::STORE_INT, 1, int64_t(ir::StoreSub::Replaces));
    b.Op(ir::JUMP, top);
    // Reached when i is 11, with slot 0 holding 1 + 2 + ... + 10 = 55.
    b.Patch(exit, b.Here());
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::PRINT_INT);
    b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).out, "55\n");
}

TEST(Loop, Printing) {
    using Case = testing::BuiltCase;
    const Case cases[] = {
        {"print int", [](Builder& b) { b.PushInt(kMin), b.Op(ir::PRINT_INT); },
         std::to_string(kMin) + "\n"},
        {"print str",
         [](Builder& b) {
             b.PushStr("tab\there \"q\"");
             b.Op(ir::PRINT_STR);
         },
         "tab\there \"q\"\n"},
        {"write without line end",
         [](Builder& b) {
             b.PushStr("a");
             // An operand of 1 leaves out the line end. The empty text printed last, without that
             // operand, supplies the single one after "ab".
             b.Op(ir::PRINT_STR, 1);
             b.PushStr("b");
             b.Op(ir::PRINT_STR, 1);
             b.PushStr("");
             b.Op(ir::PRINT_STR);
         },
         "ab\n"},
        {"print bool",
         [](Builder& b) {
             // Any nonzero value counts as true here, not just 1.
             b.PushInt(2);
             b.Op(ir::PRINT_BOOL);
             b.PushInt(0);
             b.Op(ir::PRINT_BOOL);
         },
         "true\nfalse\n"},
        {"print value of a float",
         [](Builder& b) { b.PushFloat(1), b.Op(ir::PRINT_VALUE, ir::TypeFloat); }, "1.0\n"},
        {"concat of nothing",
         [](Builder& b) {
             // CONCAT 0 takes nothing from the stack and still pushes an empty text. The CONCAT 2
             // below relies on that, joining it with "|".
             b.Op(ir::CONCAT, 0);
             b.PushStr("|");
             b.Op(ir::CONCAT, 2);
             b.Op(ir::PRINT_STR);
         },
         "|\n"},
        {"concat, deepest first",
         [](Builder& b) {
             b.PushStr("x = ");
             b.PushInt(-42);
             // TO_STR reads the type from its second operand, while PRINT_VALUE above takes it as
             // the first.
             b.Op(ir::TO_STR, 0, ir::TypeInt);
             b.PushStr("");
             b.PushStr(", ok: ");
             b.PushInt(1);
             b.Op(ir::TO_STR, 0, ir::TypeBool);
             // The count must match the texts on the stack: "x = ", "-42", the empty one, ", ok: "
             // and "true".
             b.Op(ir::CONCAT, 5);
             b.Op(ir::PRINT_STR);
         },
         "x = -42, ok: true\n"},
        {"to str of a float and a date",
         [](Builder& b) {
             // The two results are joined without a separator, so "1e+21" runs straight into
             // "1969". The datetime counts milliseconds from the Unix epoch, so -1 falls one
             // millisecond before 1970.
             b.PushFloat(1e21);
             b.Op(ir::TO_STR, 0, ir::TypeFloat);
             b.PushInt(-1);
             b.Op(ir::TO_STR, 0, ir::TypeDatetime);
             b.Op(ir::CONCAT, 2);
             b.Op(ir::PRINT_STR);
         },
         "1e+211969-12-31 23:59:59.999\n"},
        {"code that ends without HALT",
         [](Builder& b) {
             b.PushStr("done");
             b.Op(ir::PRINT_STR);
         },
         "done\n"},
    };
    testing::ExpectOutputs(cases);
}

// More output than the buffer holds, in pieces of every size, comes out whole and in order.
TEST(Loop, OutputBeyondTheBuffer) {
    Builder b;
    std::string want;
    for (int k = 0; k < 300; k++) {
        // Lengths climb by 37 and wrap at 5000: piece 135 has 4995 bytes and piece 136 only 32, so
        // long and short writes meet at shifting buffer offsets. Piece 0 is empty and prints just
        // a line end. The total is about 690,000 bytes, and neighbouring pieces use different
        // letters, so a swap would show.
        const std::string piece(static_cast<size_t>(k * 37 % 5000),
                                static_cast<char>('a' + k % 26));
        b.PushStr(piece);
        b.Op(ir::PRINT_STR);
        want += piece + "\n";
    }
    EXPECT_EQ(testing::Run(b.p).out, want);
}

TEST(Loop, Faults) {
    using Case = testing::BuiltCase;
    const Case cases[] = {
        {"unknown opcode",
         [](Builder& b) {
             b.PushInt(1);
             // PushInt took index 0, so the message names instruction 1. The cases below have a
             // known opcode with a bad operand and report a malformed program instead.
             b.Op(static_cast<ir::Op>(200));
         },
         "vm: unknown opcode Op(200) at 1"},
        {"a text out of range", [](Builder& b) { b.Op(ir::PUSH_STR, 3); },
         "vm: malformed program: instruction 0: text out of range"},
        {"a jump out of range", [](Builder& b) { b.Op(ir::JUMP, 9); },
         "vm: malformed program: instruction 0: jump target out of range"},
        {"a slot out of range", [](Builder& b) { b.Op(ir::LOAD_INT, 0); },
         "vm: malformed program: instruction 0: slot out of range"},
        {"a position out of range", [](Builder& b) { b.Op(ir::DIV, 5); },
         "vm: malformed program: instruction 0: position text out of range"},
    };
    testing::ExpectFaults(cases);
}

TEST(Loop, FunctionObjectsAreShared) {
    Builder b;
    const ir::Type fnType = ir::FuncOf({}, ir::NoValue);
    // Declare gives the index that PUSH_FUNC needs before the function has any code; Body further
    // down attaches the code.
    const int64_t f = b.Declare("f", 0, 0);
    // Two separate pushes of the same function must compare equal, so EQ gives true. The DUP below
    // checks the same for a copied stack value, where NE gives false.
    b.Op(ir::PUSH_FUNC, f);
    b.Op(ir::PUSH_FUNC, f);
    b.Op(ir::EQ, 0, 0, fnType);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::PUSH_FUNC, f);
    b.Op(ir::DUP);
    b.Op(ir::NE, 0, 0, fnType);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::PUSH_FUNC, f);
    b.Op(ir::PRINT_VALUE, fnType);
    b.Op(ir::HALT);
    // The body comes after HALT, so the top level never runs into it.
    b.Body(f);
    b.Op(ir::RET);
    EXPECT_EQ(testing::Run(b.p).out, "true\nfalse\nfn f\n");
}

// count(n): if n == 0 { return 0 }; return count(n - 1) + 1
ir::Program recursion(int64_t n) {
    Builder b;
    const int64_t f = b.Declare("count", 1, 1);
    b.PushInt(n);
    // This position belongs to the outermost call. The nesting error names 3:12 instead, the
    // position of the recursive call inside the body.
    b.Op(ir::CALL, f, b.At(5, 7));
    b.Op(ir::PRINT_INT);
    b.Op(ir::HALT);
    testing::CountBody(b, f);
    return b.p;
}

TEST(Loop, NestingLimit) {
    // count(n) nests n + 1 calls, since count(0) is a call too. So 9999 uses exactly the 10000
    // allowed, and 10000 needs one more and fails.
    EXPECT_EQ(testing::Run(recursion(9999)).out, "9999\n");
    const Outcome o = testing::Run(recursion(10000));
    EXPECT_EQ(o.err, "main.mivo:3:12: runtime error: too many nested calls (more than 10000)");
    EXPECT_TRUE(o.runtime);
}

// A store at the top level is what a function reads through LOAD_GLOBAL.
TEST(Loop, GlobalsAreTheTopLevelSlots) {
    Builder b;
    b.p.Slots = 4;
    const int64_t f = b.Declare("show", 0, 0);
    b.PushStr("first");
    b.Op(ir::STORE_STR, 0);
    b.Op(ir::LOAD_STR, 0);  // a second variable shares the text
    b.Op(ir::STORE_STR, 2);
    b.Op(ir::CALL, f, b.At(1, 1));
    b.PushStr("second");
    // Slot 2 already holds "first", shared with slot 0. Replacing it must leave slot 0 intact,
    // which the final print checks.
    b.Op(ir::STORE_STR, 2, int64_t(ir::StoreSub::Replaces));
    b.Op(ir::CALL, f, b.At(1, 1));
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::PRINT_STR);
    b.Op(ir::HALT);
    b.Body(f);
    // The slot is read at the time of the call, so the same body prints "first" and then "second".
    b.Op(ir::LOAD_GLOBAL, 2);
    b.Op(ir::PRINT_STR);
    b.Op(ir::RET);
    EXPECT_EQ(testing::Run(b.p).out, "first\nsecond\nfirst\n");
}

TEST(Loop, Prompt) {
    struct Case {
        ir::Type type;
        std::string input;
        int prompts;
        std::string wantOut;
        std::string wantErr;
    };
    // The prompt is in the output even when reading fails, because it is written before the input
    // is read. Numbers may have blanks around them, while a text keeps its blanks and loses only
    // the line end, "\r\n" included. A last line without a line end still counts, as "7" shows. An
    // empty line is a valid empty text, but no input left at all is an error.
    const Case cases[] = {
        {ir::TypeInt, "12\r\n", 1, "? 12\n", ""},
        {ir::TypeInt, " -3 \n7", 2, "? -3\n? 7\n", ""},
        {ir::TypeInt, "abc\n", 1, "? ",
         "main.mivo:4:2: runtime error: invalid input \"abc\": expected an int"},
        {ir::TypeByte, "256\n", 1, "? ",
         "main.mivo:4:2: runtime error: invalid input \"256\": expected a byte (0..255)"},
        {ir::TypeBool, "true\nyes\n", 2, "? true\n? ",
         "main.mivo:4:2: runtime error: invalid input \"yes\": expected true or false"},
        {ir::TypeFloat, "2.5\n", 1, "? 2.5\n", ""},
        {ir::TypeStr, "  keep blanks \r\n", 1, "?   keep blanks \n", ""},
        {ir::TypeStr, "\n", 1, "? \n", ""},
        {ir::TypeInt, "5", 2, "? 5\n? ", "main.mivo:4:2: runtime error: end of input"},
        {ir::TypeStr, "", 1, "? ", "main.mivo:4:2: runtime error: end of input"},
    };
    for (const Case& c : cases) {
        Builder b;
        for (int k = 0; k < c.prompts; k++) {
            b.PushStr("? ");
            // PROMPT takes its text from the stack and leaves the parsed value there for
            // PRINT_VALUE, which also adds the line end seen in the expected output.
            b.Op(ir::PROMPT, b.At(4, 2), c.type);
            b.Op(ir::PRINT_VALUE, c.type);
        }
        b.Op(ir::HALT);
        const Outcome o = testing::Run(b.p, {}, c.input);
        EXPECT_EQ(o.out, c.wantOut) << c.input;
        EXPECT_EQ(o.err, c.wantErr) << c.input;
    }
}

}  // namespace
}  // namespace mivo::vm

namespace mivo::vm {
namespace {

// Common runs of instructions execute as one step; a jump into the middle of such a run
// still executes the instructions from there on.
TEST(Loop, JumpsIntoFusedRuns) {
    testing::Builder b;
    b.p.Slots = 2;
    b.PushInt(10);
    b.Op(ir::STORE_INT, 0);
    b.PushInt(20);
    b.Op(ir::STORE_INT, 1);

    // Into the second load of a pair: 5 + slot 1.
    b.PushInt(5);
    const int64_t j1 = b.Op(ir::JUMP, 0);
    b.Op(ir::LOAD_INT, 0);
    // Op returns the index of the instruction it appends, so the jump lands on this load and skips
    // the one before it. The stack then holds 5 and 20, which prints 25.
    b.Patch(j1, b.Op(ir::LOAD_INT, 1));
    b.Op(ir::ADD);
    b.Op(ir::PRINT_INT);
    // The same pair from its start: slot 0 + slot 1.
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::LOAD_INT, 1);
    b.Op(ir::ADD);
    b.Op(ir::PRINT_INT);

    // Into the constant of an increment: slot 1 + 1 stored into slot 0.
    b.Op(ir::LOAD_INT, 1);
    const int64_t j2 = b.Op(ir::JUMP, 0);
    b.Op(ir::LOAD_INT, 0);
    // The jump skips the load of slot 0, so the 20 loaded before it is the left operand. Slot 0
    // becomes 21, and the full increment below turns that into 28.
    b.Patch(j2, b.PushInt(1));
    b.Op(ir::ADD);
    b.Op(ir::STORE_INT, 0);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::PRINT_INT);
    // The increment from its start: slot 0 + 7.
    b.Op(ir::LOAD_INT, 0);
    b.PushInt(7);
    b.Op(ir::ADD);
    b.Op(ir::STORE_INT, 0);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::PRINT_INT);

    // Onto the JUMP_IF_FALSE of a comparison with a false value, then through the
    // comparison with 1 < 2 true and 2 < 1 false.
    for (int64_t round = 0; round < 3; round++) {
        // -1 means this round has no extra jump; instruction indexes start at 0.
        int64_t j3 = -1;
        if (round == 0) {
            b.PushInt(0);
            // Round 0 jumps over the pushes and the LT with a 0 on the stack. Had the comparison
            // run, 1 < 2 would print "then", so the "else" shows that JUMP_IF_FALSE used the
            // pushed value.
            j3 = b.Op(ir::JUMP, 0);
        }
        b.PushInt(round == 2 ? 2 : 1);
        b.PushInt(round == 2 ? 1 : 2);
        b.Op(ir::LT);
        const int64_t jif = b.Op(ir::JUMP_IF_FALSE, 0);
        if (j3 >= 0) b.Patch(j3, jif);
        b.PushStr("then");
        b.Op(ir::PRINT_STR);
        const int64_t over = b.Op(ir::JUMP, 0);
        b.Patch(jif, b.PushStr("else"));
        b.Op(ir::PRINT_STR);
        // Here is the index of the next instruction to be added: the start of the next round, or
        // HALT after the last.
        b.Patch(over, b.Here());
    }
    b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).out, "25\n30\n21\n28\nelse\nthen\nelse\n");
}

}  // namespace
}  // namespace mivo::vm

namespace mivo::vm {
namespace {

// A write that fails shows when the output is flushed, and is the run's result.
TEST(Loop, FailedFinalWrite) {
    // On Linux this device opens normally but fails each write with "no space left", which gives a
    // write error without filling a disk. Systems without it skip the test.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    testing::Builder b;
    b.PushStr("lost");
    b.Op(ir::PRINT_STR);
    b.Op(ir::HALT);
    const support::Error err = RunWith(b.p, {}, stdin, full);
    std::fclose(full);
    EXPECT_EQ(err.Message(), "writing the output: No space left on device");
    // A failed write comes from the host and not from the program's own code, so it must not be a
    // RuntimeError, and its message carries no source position.
    EXPECT_EQ(err.As<RuntimeError>(), nullptr);
}

}  // namespace
}  // namespace mivo::vm
