// The runs of instructions the loader fuses into one step: each gives what its instructions
// give one by one, and a jump into the middle of a run still runs the rest of it.
#include <gtest/gtest.h>

#include <functional>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;

// Slot 0 holds 10, slot 1 holds -3; the body runs after that, then HALT.
ir::Program withSlots(const std::function<void(Builder&)>& body) {
    Builder b;
    b.p.Slots = 4;
    b.PushInt(10);
    b.Op(ir::STORE_INT, 0);
    b.PushInt(-3);
    b.Op(ir::STORE_INT, 1);
    body(b);
    b.Op(ir::HALT);
    return b.p;
}

// A comparison of what load pushes, then "yes" or "no" by its JUMP_IF_FALSE; when into is
// set, a jump lands on the second instruction of the run with `pushed` already on the stack.
void branch(Builder& b, const std::function<void()>& load, ir::Op cmp, int64_t pushed = 0,
            bool into = false) {
    int64_t jump = -1;
    if (into) {
        b.PushInt(pushed);
        jump = b.Op(ir::JUMP, 0);
    }
    const int64_t first = b.Here();
    load();
    if (into) b.Patch(jump, first + 1);
    b.Op(cmp);
    const int64_t jif = b.Op(ir::JUMP_IF_FALSE, 0);
    b.PushStr("yes");
    b.Op(ir::PRINT_STR);
    const int64_t over = b.Op(ir::JUMP, 0);
    b.Patch(jif, b.PushStr("no"));
    b.Op(ir::PRINT_STR);
    b.Patch(over, b.Here());
}

TEST(Fuse, RunsGiveWhatTheirInstructionsGive) {
    struct Case {
        const char* name;
        std::function<void(Builder&)> body;
        const char* want;
    };
    const Case cases[] = {
        {"slot against a constant",
         [](Builder& b) {
             const ir::Op ops[] = {ir::LT, ir::LE, ir::GT, ir::GE, ir::EQ, ir::NE};
             for (ir::Op op : ops) {
                 branch(
                     b, [&] { b.Op(ir::LOAD_INT, 0), b.PushInt(10); }, op);
             }
         },
         "no\nyes\nno\nyes\nyes\nno\n"},
        {"slot against a slot",
         [](Builder& b) {
             const ir::Op ops[] = {ir::LT, ir::LE, ir::GT, ir::GE, ir::EQ, ir::NE};
             for (ir::Op op : ops) {
                 branch(
                     b, [&] { b.Op(ir::LOAD_INT, 1), b.Op(ir::LOAD_INT, 0); }, op);
             }
         },
         "yes\nyes\nno\nno\nno\nyes\n"},
        {"jumps onto the constant and onto the second slot",
         [](Builder& b) {
             // 20 < 10 and 20 > -3, the first operand coming from before the jump.
             branch(
                 b, [&] { b.Op(ir::LOAD_INT, 0), b.PushInt(10); }, ir::LT, 20, true);
             branch(
                 b, [&] { b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1); }, ir::GT, 20, true);
         },
         "no\nyes\n"},
        {"slot plus and minus a constant",
         [](Builder& b) {
             b.Op(ir::LOAD_INT, 0), b.PushInt(5), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 1), b.PushInt(5), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0), b.PushInt(-2147483648), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
         },
         "15\n-8\n2147483658\n"},
        {"two slots added, subtracted, multiplied and stored",
         [](Builder& b) {
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 1), b.Op(ir::LOAD_INT, 0), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1), b.Op(ir::MUL), b.Op(ir::PRINT_INT);
             // Into a slot that still holds a text from an ended scope.
             b.PushStr("left over"), b.Op(ir::STORE_STR, 2);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 0), b.Op(ir::ADD), b.Op(ir::STORE_INT, 2);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::PRINT_INT);
             // Three loads: the last two and their product go first.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1);
             b.Op(ir::MUL), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
         },
         "7\n-13\n-30\n20\n-20\n"},
        {"division and remainder by constants",
         [](Builder& b) {
             const int64_t ks[] = {2, -2, 7};
             for (int64_t k : ks) {
                 b.Op(ir::LOAD_INT, 1), b.PushInt(k), b.Op(ir::DIV, b.At(1, 1));
                 b.Op(ir::PRINT_INT);
                 b.Op(ir::LOAD_INT, 1), b.PushInt(k), b.Op(ir::MOD, b.At(1, 1));
                 b.Op(ir::PRINT_INT);
             }
             // -1 and 0 stay the instructions that handle them.
             b.PushInt(INT64_MIN), b.PushInt(-1), b.Op(ir::DIV, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.PushInt(INT64_MIN), b.PushInt(-1), b.Op(ir::MOD, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.PushInt(1), b.PushInt(0), b.Op(ir::MOD, b.At(1, 1)), b.Op(ir::PRINT_INT);
         },
         "-1\n-1\n1\n-1\n0\n-3\n-9223372036854775808\n0\n"},
    };
    for (const Case& c : cases) {
        const testing::Outcome o = testing::Run(withSlots(c.body));
        EXPECT_EQ(o.out, c.want) << c.name;
    }
    // The last case ends with the division by zero.
    EXPECT_EQ(testing::Run(withSlots(cases[5].body)).err,
              "main.mivo:1:1: runtime error: division by zero");
}

// Loops counting up in slot 0 to a bound in slot 1 or a constant, their sums printed; the
// jump back lands on the fused test of the loop.
void countingLoop(Builder& b, ir::Op cmp, bool toSlot, int64_t bound) {
    b.PushInt(0), b.Op(ir::STORE_INT, 0);
    b.PushInt(bound), b.Op(ir::STORE_INT, 1);
    b.PushInt(0), b.Op(ir::STORE_INT, 2);
    const int64_t test = b.Op(ir::LOAD_INT, 0);
    toSlot ? b.Op(ir::LOAD_INT, 1) : b.PushInt(bound);
    b.Op(cmp);
    const int64_t exit = b.Op(ir::JUMP_IF_FALSE, 0);
    b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 0), b.Op(ir::ADD), b.Op(ir::STORE_INT, 2);
    b.Op(ir::LOAD_INT, 0), b.PushInt(1), b.Op(ir::ADD), b.Op(ir::STORE_INT, 0);
    b.Op(ir::JUMP, test);
    b.Patch(exit, b.Op(ir::LOAD_INT, 2));
    b.Op(ir::PRINT_INT);
}

TEST(Fuse, LoopsCallsAndReturns) {
    const testing::BuiltCase cases[] = {
        {"jumps back onto tests of a slot against a constant and against a slot",
         [](Builder& b) {
             b.p.Slots = 3;
             const ir::Op ops[] = {ir::LT, ir::LE, ir::NE};
             for (ir::Op op : ops) {
                 countingLoop(b, op, false, 5);
                 countingLoop(b, op, true, 5);
             }
             // A test that fails at once never runs the body.
             countingLoop(b, ir::GT, false, 5);
             countingLoop(b, ir::GE, true, 5);
             countingLoop(b, ir::EQ, true, 0);
             b.Op(ir::HALT);
         },
         "10\n10\n15\n15\n10\n10\n0\n0\n0\n"},
        {"a call with a slot plus or minus a constant as its argument",
         [](Builder& b) {
             b.p.Slots = 1;
             const int64_t twice = b.Declare("twice", 1, 1);
             b.PushInt(20), b.Op(ir::STORE_INT, 0);
             b.Op(ir::LOAD_INT, 0), b.PushInt(1), b.Op(ir::ADD);
             b.Op(ir::CALL, twice, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0), b.PushInt(30), b.Op(ir::SUB);
             b.Op(ir::CALL, twice, b.At(1, 1)), b.Op(ir::PRINT_INT);
             // The same run entered at its constant still calls with what was pushed.
             b.PushInt(4);
             const int64_t jump = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0);
             b.Patch(jump, b.PushInt(1));
             b.Op(ir::ADD), b.Op(ir::CALL, twice, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(twice);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 0), b.Op(ir::ADD), b.Op(ir::RET, 1);
         },
         "42\n-20\n10\n"},
        {"a return of a slot holding a text and of an argument",
         [](Builder& b) {
             const int64_t same = b.Declare("same", 1, 2);
             const int64_t made = b.Declare("made", 0, 1);
             b.PushStr("passed"), b.Op(ir::CALL, same, b.At(1, 1)), b.Op(ir::PRINT_STR);
             b.Op(ir::CALL, made, b.At(1, 1)), b.Op(ir::PRINT_STR);
             b.PushInt(7), b.Op(ir::CALL, same, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(same);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::RET, 1);
             b.Body(made);
             b.PushStr("made"), b.PushStr(" here"), b.Op(ir::CONCAT, 2), b.Op(ir::STORE_STR, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::RET, 1);
         },
         "passed\nmade here\n7\n"},
    };
    testing::ExpectOutputs(cases);
}

}  // namespace
}  // namespace mivo::vm
