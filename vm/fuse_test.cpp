// The runs of instructions the loader fuses into one step: each gives what its instructions
// give one by one, and a jump into the middle of a run still runs the rest of it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;

// Slot 0 holds 10, slot 1 holds -3; the body runs after that, then HALT.
ir::Program withSlots(const std::function<void(Builder&)>& body) {
    // Four slots are reserved though only two are filled: the bodies store into slots 2 and 3
    // themselves, some of them with a text first and a number over it.
    Builder b;
    b.p.Slots = 4;
    b.PushInt(10);
    b.Op(ir::STORE_INT, 0);
    b.PushInt(-3);
    b.Op(ir::STORE_INT, 1);
    body(b);
    // Bodies patch their last forward jump to Here(), one past what they have emitted so far. This
    // HALT is the instruction such a jump lands on, so it has to be appended after the body.
    b.Op(ir::HALT);
    return b.p;
}

// A comparison of what load pushes, then "yes" or "no" by its JUMP_IF_FALSE; when into is
// set, a jump lands on the second instruction of the run with `pushed` already on the stack.
void branch(Builder& b, const std::function<void()>& load, ir::Op cmp, int64_t pushed = 0,
            bool into = false) {
    // The jump's target is not known until the run is laid out, so it is emitted with 0 and
    // patched below. The value pushed in front of it takes the place of the operand that the
    // skipped first instruction would have pushed, which keeps the stack two deep at the
    // comparison.
    int64_t jump = -1;
    if (into) {
        b.PushInt(pushed);
        jump = b.Op(ir::JUMP, 0);
    }
    // Taken before load() runs, so first + 1 is the second instruction of the run. That holds as
    // long as load emits one instruction for each operand. The fuser rewrites the instruction at
    // first and leaves the opcode at first + 1 able to start from there, which is what the jump
    // relies on.
    const int64_t first = b.Here();
    load();
    if (into) b.Patch(jump, first + 1);
    b.Op(cmp);
    // The false way goes to the push of "no", whose index PushStr returns; the true way prints
    // "yes" and jumps over it. Exactly one line comes out for each call, so the expected texts can
    // be read off comparison by comparison.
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
             // Slot 0 holds 10, so both sides are equal: LE, GE and EQ hold and the other three do
             // not. Load, constant, comparison and jump become one instruction of the OP_LT_SK_JF
             // family, with the constant in a and the slot in b.
             const ir::Op ops[] = {ir::LT, ir::LE, ir::GT, ir::GE, ir::EQ, ir::NE};
             for (ir::Op op : ops) {
                 branch(
                     b, [&] { b.Op(ir::LOAD_INT, 0), b.PushInt(10); }, op);
             }
         },
         "no\nyes\nno\nyes\nyes\nno\n"},
        {"slot against a slot",
         [](Builder& b) {
             // -3 against 10, with the smaller number loaded first. Unequal operands show an
             // exchange of the two sides, which would turn the answer of LT, LE, GT and GE around.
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
             // The jump skips the load of slot 0, so 20 is compared with the -3 in slot 1. Had the
             // run started from its head, 10 would be compared instead and 20 would stay on the
             // stack.
             branch(
                 b, [&] { b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1); }, ir::GT, 20, true);
         },
         "no\nyes\n"},
        {"slot plus and minus a constant",
         [](Builder& b) {
             // One OP_ADD_SK serves both operations: a subtraction is kept as the addition of the
             // negated constant, so the -3 - 5 on the next line is run as -3 + (-5) = -8.
             b.Op(ir::LOAD_INT, 0), b.PushInt(5), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 1), b.PushInt(5), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             // The constant fits 32 bits but its negation, 2147483648, does not. The fuser
             // therefore cannot turn this SUB into an addition; it fuses just the load with the
             // push, and the SUB runs by itself: 10 + 2147483648 = 2147483658.
             b.Op(ir::LOAD_INT, 0), b.PushInt(-2147483648), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
         },
         "15\n-8\n2147483658\n"},
        {"two slots added, subtracted, multiplied and stored",
         [](Builder& b) {
             // 10 + -3 = 7, then -3 - 10 = -13 and 10 * -3 = -30. The subtraction loads slot 1
             // first, so its sign tells whether the operands kept their order.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 1), b.Op(ir::LOAD_INT, 0), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1), b.Op(ir::MUL), b.Op(ir::PRINT_INT);
             // Into a slot that still holds a text from an ended scope.
             b.PushStr("left over"), b.Op(ir::STORE_STR, 2);
             // Both operands may be the same slot: 10 + 10 = 20. The ADD and the STORE_INT after
             // it belong to the same fused step, so that step has to replace the text in slot 2 as
             // a plain store would.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 0), b.Op(ir::ADD), b.Op(ir::STORE_INT, 2);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::PRINT_INT);
             // Three loads: the last two and their product go first.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1);
             // The stack holds 10, 10 and -3: MUL gives -30 and ADD gives -20. The fuser leaves
             // the first of three loads alone so that the second can start the run with the
             // product; pairing the first two would step past the start of that run.
             b.Op(ir::MUL), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
         },
         "7\n-13\n-30\n20\n-20\n"},
        {"division and remainder by constants",
         [](Builder& b) {
             // Division cuts toward zero and the remainder takes the sign of the dividend. For -3
             // that gives -1 and -1 with 2, 1 and -1 with -2, and 0 and -3 with 7.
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
             // The division by zero ends the run before its PRINT_INT, so the expected output
             // stops at the 0 of the line above. It has to stay the last step of this case:
             // anything after it would not run. Its At(1, 1) is the place that the error text
             // checked after the loop begins with.
             b.PushInt(1), b.PushInt(0), b.Op(ir::MOD, b.At(1, 1)), b.Op(ir::PRINT_INT);
         },
         "-1\n-1\n1\n-1\n0\n-3\n-9223372036854775808\n0\n"},
    };
    // Each case is built and run as a program of its own, so the slots start from 10 and -3 again
    // whatever an earlier case stored in them.
    for (const Case& c : cases) {
        const testing::Outcome o = testing::Run(withSlots(c.body));
        EXPECT_EQ(o.out, c.want) << c.name;
    }
    // The last case ends with the division by zero.
    EXPECT_EQ(testing::Run(withSlots(cases[5].body)).err,
              "main.mivo:1:1: runtime error: division by zero");
}

// Float runs: operands from two slots, the top and a slot, the top and a constant, a constant
// and a slot, for each of the four operations, in operand order; comparisons with their jump,
// NaN making every ordered one false; and jumps into the middle of the runs.
TEST(Fuse, FloatRunsGiveWhatTheirInstructionsGive) {
    const ir::Op ariths[] = {ir::FADD, ir::FSUB, ir::FMUL, ir::FDIV};
    const ir::Op compares[] = {ir::FLT, ir::FLE, ir::FGT, ir::FGE, ir::FEQ, ir::FNE};
    // Floats go through STORE_INT and LOAD_INT just as ints do, and the fuser looks for exactly
    // those opcodes in its float runs. Slot 2 gets 6.0 and slot 3 a NaN, written over nothing that
    // withSlots has set.
    auto floats = [](Builder& b) {
        b.PushFloat(6.0), b.Op(ir::STORE_INT, 2);
        // 0.0 / 0.0 is NaN, and multiplying it by 0.0 leaves it NaN.
        b.PushFloat(0.0 / 0.0 * 0.0), b.Op(ir::STORE_INT, 3);
    };
    struct Case {
        const char* name;
        std::function<void(Builder&)> body;
        const char* want;
    };
    const Case cases[] = {
        {"two slots, the top and a slot, the top and a constant, a constant and a slot",
         [&](Builder& b) {
             floats(b);
             for (ir::Op op : ariths) {
                 b.PushFloat(1.5), b.Op(ir::STORE_INT, 1);
                 // 6 and 1.5 give 7.5, 4.5, 9 and 4 over the four operations. The first pass has
                 // already made the two loads an OP_LOAD2; the float pass accepts that opcode as
                 // well as a plain load and takes the operation in too.
                 b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 1), b.Op(op), b.Op(ir::PRINT_FLOAT);
                 // A constant first and a slot second: 3 and 1.5 give 4.5, 1.5, 4.5 and 2. The
                 // line after has them the other way round, 6 and 0.25, where the constant is
                 // fused with the operation and the load before it stays a separate step.
                 b.PushFloat(3.0), b.Op(ir::LOAD_INT, 1), b.Op(op), b.Op(ir::PRINT_FLOAT);
                 b.Op(ir::LOAD_INT, 2), b.PushFloat(0.25), b.Op(op), b.Op(ir::PRINT_FLOAT);
                 // 0.75 - 6 = -5.25 and 0.75 / 6 = 0.125. Both would come out differently with the
                 // operands exchanged, 5.25 and 8.
                 b.PushFloat(0.75), b.Op(ir::LOAD_INT, 2), b.Op(op), b.Op(ir::PRINT_FLOAT);
             }
         },
         "7.5\n4.5\n6.25\n6.75\n4.5\n1.5\n5.75\n-5.25\n9.0\n4.5\n1.5\n4.5\n"
         "4.0\n2.0\n24.0\n0.125\n"},
        {"comparisons and their jumps, of slots and against a constant",
         [&](Builder& b) {
             floats(b);
             for (ir::Op op : compares) {
                 // The two branches of each round print one line each, so the expected text
                 // alternates between them: 6 against 6 first, then NaN against 6. The first gives
                 // no, yes, no, yes, yes, no over the six comparisons.
                 branch(
                     b, [&] { b.Op(ir::LOAD_INT, 2), b.PushFloat(6.0); }, op);
                 // With NaN on the left just FNE holds. A fused jump therefore may not test the
                 // opposite comparison, such as taking "not FGE" for FLT: that would be true for
                 // NaN.
                 branch(
                     b, [&] { b.Op(ir::LOAD_INT, 3), b.Op(ir::LOAD_INT, 2); }, op);
             }
         },
         "no\nno\nyes\nno\nno\nno\nyes\nno\nyes\nno\nno\nyes\n"},
        {"a jump into the middle of each run",
         [&](Builder& b) {
             floats(b);
             // 2 - 6 with the 2 from before the jump; 2 * 6; then 6 < 2 is false.
             b.PushFloat(2.0);
             int64_t j = b.Op(ir::JUMP, 0);
             // Skipped by the jump. Slot 3 is the NaN, so entering the run one instruction too
             // early would print NaN in place of 2 - 6 = -4.
             b.Op(ir::LOAD_INT, 3);
             b.Patch(j, b.Op(ir::LOAD_INT, 2));
             b.Op(ir::FSUB), b.Op(ir::PRINT_FLOAT);
             b.PushFloat(2.0);
             j = b.Op(ir::JUMP, 0);
             // Skipped as well: the 2 pushed before the jump is the left operand, giving 2 * 6 =
             // 12, where this 5 would give 30.
             b.PushFloat(5.0);
             b.Patch(j, b.Op(ir::LOAD_INT, 2));
             b.Op(ir::FMUL), b.Op(ir::PRINT_FLOAT);
             b.Op(ir::LOAD_INT, 2), b.PushFloat(2.0);
             j = b.Op(ir::JUMP, 0);
             // Jumped over, so 6 < 2 is what FLT sees. If this constant were pushed, the test
             // would be 2 < 100 and the output would gain a "yes".
             b.PushFloat(100.0);
             b.Patch(j, b.Op(ir::FLT));
             const int64_t jif = b.Op(ir::JUMP_IF_FALSE, 0);
             // There is no jump behind this print, so a true comparison would print both "yes" and
             // "no". The single "no" that is expected shows the false way was taken.
             b.PushStr("yes"), b.Op(ir::PRINT_STR);
             b.Patch(jif, b.PushStr("no"));
             b.Op(ir::PRINT_STR);
         },
         "-4.0\n12.0\nno\n"},
        {"a product added to the top and taken from it; an operation and a copy stored over "
         "a text an ended scope left in the slot",
         [&](Builder& b) {
             floats(b);
             // 6 * 6 = 36 is added to the 1 that lies beneath, giving 37. The two loads, FMUL and
             // FADD make one step, which needs the third operand already on the stack.
             b.PushFloat(1.0), b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 2), b.Op(ir::FMUL);
             b.Op(ir::FADD), b.Op(ir::PRINT_FLOAT);
             // The product is what gets subtracted, so 1 - 36 = -35. The opposite order would give
             // 35.
             b.PushFloat(1.0), b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 2), b.Op(ir::FMUL);
             b.Op(ir::FSUB), b.Op(ir::PRINT_FLOAT);
             b.PushStr("left over"), b.Op(ir::STORE_STR, 1);
             // Adding 0.0 changes nothing in the 3; it keeps a PUSH_FLOAT from standing directly
             // in front of the load below. With one there, constant, load and FDIV would fuse into
             // a different run, and the load, operation and store that this case is about would
             // not be reached as one. The result is 3 / 6 = 0.5.
             b.PushFloat(3.0), b.PushFloat(0.0), b.Op(ir::FADD);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::FDIV), b.Op(ir::STORE_INT, 1);
             b.Op(ir::LOAD_INT, 1), b.Op(ir::PRINT_FLOAT);
             b.PushStr("left over"), b.Op(ir::STORE_STR, 1);
             // A load followed by a store becomes OP_COPY_SLOT, which has to let the text in slot
             // 1 go as STORE_INT would. Slot 0 still holds the 10 from withSlots.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::STORE_INT, 1);
             b.Op(ir::LOAD_INT, 1), b.Op(ir::PRINT_INT);
             // Source and destination are the same slot here, so the copy must leave the value in
             // place: 10 is printed again.
             b.Op(ir::LOAD_INT, 1), b.Op(ir::STORE_INT, 1);
             b.Op(ir::LOAD_INT, 1), b.Op(ir::PRINT_INT);
         },
         "37.0\n-35.0\n0.5\n10\n10\n"},
        {"the first test of && against a constant goes on to the second or out",
         [&](Builder& b) {
             floats(b);
             // x < c && x <= c for c = 8, 6 and NaN: the second test's JUMP lands on the
             // JUMP_IF_FALSE that the false way of the first also reaches; then x <= c alone.
             const double cs[] = {8.0, 6.0, 0.0 / 0.0};
             for (double c : cs) {
                 // Slot 2 holds 6. With c = 8 both tests hold; with c = 6 the first fails and just
                 // the later x <= c prints; with NaN neither holds, so "not both" is the whole
                 // output of that round.
                 b.Op(ir::LOAD_INT, 2), b.PushFloat(c), b.Op(ir::FLT);
                 const int64_t first = b.Op(ir::JUMP_IF_FALSE, 0);
                 b.Op(ir::LOAD_INT, 2), b.PushFloat(c), b.Op(ir::FLE);
                 // This jump lands on a JUMP_IF_FALSE, so the fuser turns it into OP_JUMP_TEST,
                 // which tests at once. The constant and FLE before it can then join with that
                 // jump, which works because the float pass comes after the pass that rewrites
                 // jumps.
                 const int64_t over = b.Op(ir::JUMP, 0);
                 // The constant 0 is tested by the next instruction, so its outcome is known while
                 // fusing: it becomes a plain jump to "not both". A true second test reaches the
                 // JUMP_IF_FALSE with its own result instead, so either way one value is on the
                 // stack there.
                 b.Patch(first, b.PushInt(0));
                 b.Patch(over, b.Here());
                 const int64_t test = b.Op(ir::JUMP_IF_FALSE, 0);
                 b.PushStr("both"), b.Op(ir::PRINT_STR);
                 const int64_t done = b.Op(ir::JUMP, 0);
                 b.Patch(test, b.PushStr("not both"));
                 b.Op(ir::PRINT_STR);
                 b.Patch(done, b.Here());
                 b.Op(ir::LOAD_INT, 2), b.PushFloat(c), b.Op(ir::FLE);
                 // The same shape with the smallest distance: the jump goes to the instruction
                 // right behind it. A fused test has to continue after that JUMP_IF_FALSE or at
                 // its target, and must not run it a second time on an emptied stack.
                 const int64_t second = b.Op(ir::JUMP, 0);
                 b.Patch(second, b.Here());
                 const int64_t t2 = b.Op(ir::JUMP_IF_FALSE, 0);
                 b.PushStr("le"), b.Op(ir::PRINT_STR);
                 b.Patch(t2, b.Here());
             }
         },
         "both\nle\nnot both\nle\nnot both\n"},
    };
    for (const Case& c : cases) {
        const testing::Outcome o = testing::Run(withSlots(c.body));
        EXPECT_EQ(o.out, c.want) << c.name;
    }
}

// Loops counting up in slot 0 to a bound in slot 1 or a constant, their sums printed; the
// jump back lands on the fused test of the loop.
void countingLoop(Builder& b, ir::Op cmp, bool toSlot, int64_t bound) {
    // The counter is in slot 0, the bound in slot 1 and the sum in slot 2. All three are set here,
    // so several loops can follow each other in one program. The bound is stored even when the
    // test uses the constant.
    b.PushInt(0), b.Op(ir::STORE_INT, 0);
    b.PushInt(bound), b.Op(ir::STORE_INT, 1);
    b.PushInt(0), b.Op(ir::STORE_INT, 2);
    const int64_t test = b.Op(ir::LOAD_INT, 0);
    // Decides which family the test is fused into: slot against slot, or slot against constant.
    // The jump at the end of the loop is then rewritten to the matching family as well, so it
    // makes the comparison itself.
    toSlot ? b.Op(ir::LOAD_INT, 1) : b.PushInt(bound);
    b.Op(cmp);
    const int64_t exit = b.Op(ir::JUMP_IF_FALSE, 0);
    // The sum is taken before the counter goes up, so for a bound of 5 LT and NE add 0 to 4, which
    // is 10, and LE also adds the 5, which is 15. This line fuses into an addition with its store,
    // the next into an increment of the slot.
    b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 0), b.Op(ir::ADD), b.Op(ir::STORE_INT, 2);
    b.Op(ir::LOAD_INT, 0), b.PushInt(1), b.Op(ir::ADD), b.Op(ir::STORE_INT, 0);
    b.Op(ir::JUMP, test);
    // The false way leaves the loop here, and the push of the sum is its target. Each loop prints
    // one number.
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
             // 0 >= 5 fails at once, so the sum stays 0. The EQ loop below has the bound 0: its
             // test holds for the counter 0, the body adds 0 and counts to 1, and 1 == 0 then ends
             // it, so it prints 0 too.
             countingLoop(b, ir::GE, true, 5);
             countingLoop(b, ir::EQ, true, 0);
             b.Op(ir::HALT);
         },
         "10\n10\n15\n15\n10\n10\n0\n0\n0\n"},
        {"a call with a slot plus or minus a constant as its argument",
         [](Builder& b) {
             b.p.Slots = 1;
             // Declared before its code exists, so that the calls have an index to name; Body
             // places the code later. It has one parameter, which is what the fuser asks of a
             // callee before it joins slot, constant and call into OP_CALL_SK, along with its
             // direct flag.
             const int64_t twice = b.Declare("twice", 1, 1);
             b.PushInt(20), b.Op(ir::STORE_INT, 0);
             // 20 + 1 = 21, doubled to 42. The next call passes 20 - 30 = -10 and gets -20, which
             // also shows that the callee's slot 0 is not the caller's: the 20 is still there.
             b.Op(ir::LOAD_INT, 0), b.PushInt(1), b.Op(ir::ADD);
             b.Op(ir::CALL, twice, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0), b.PushInt(30), b.Op(ir::SUB);
             b.Op(ir::CALL, twice, b.At(1, 1)), b.Op(ir::PRINT_INT);
             // The same run entered at its constant still calls with what was pushed.
             b.PushInt(4);
             const int64_t jump = b.Op(ir::JUMP, 0);
             // Jumped over: the 4 on the stack takes the place of this load, so the argument is 4
             // + 1 = 5 and the result 10. From the head of the run it would be 21 again.
             b.Op(ir::LOAD_INT, 0);
             b.Patch(jump, b.PushInt(1));
             b.Op(ir::ADD), b.Op(ir::CALL, twice, b.At(1, 1)), b.Op(ir::PRINT_INT);
             // Keeps the main code from running on into the function bodies that are laid out
             // behind it.
             b.Op(ir::HALT);
             b.Body(twice);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 0), b.Op(ir::ADD), b.Op(ir::RET, 1);
         },
         "42\n-20\n10\n"},
        {"a return of a slot holding a text and of an argument",
         [](Builder& b) {
             // The same function is called with a text and later with an int. Its return of a slot
             // therefore has to work with whatever the slot holds, although the load is written as
             // LOAD_INT both times.
             const int64_t same = b.Declare("same", 1, 2);
             const int64_t made = b.Declare("made", 0, 1);
             b.PushStr("passed"), b.Op(ir::CALL, same, b.At(1, 1)), b.Op(ir::PRINT_STR);
             b.Op(ir::CALL, made, b.At(1, 1)), b.Op(ir::PRINT_STR);
             b.PushInt(7), b.Op(ir::CALL, same, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(same);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::RET, 1);
             b.Body(made);
             // The text is joined at run time and held by the function's own slot. It has to
             // outlive that frame, since the caller prints it after the return.
             b.PushStr("made"), b.PushStr(" here"), b.Op(ir::CONCAT, 2), b.Op(ir::STORE_STR, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::RET, 1);
         },
         "passed\nmade here\n7\n"},
        {"jumps onto jumps and onto returns, and a loop of jumps never taken",
         [](Builder& b) {
             const int64_t pick = b.Declare("pick", 1, 1);
             for (int64_t x : {1, 0}) {
                 b.PushInt(x), b.Op(ir::CALL, pick, b.At(1, 1)), b.Op(ir::PRINT_INT);
             }
             const int64_t over = b.Op(ir::JUMP, 0);
             const int64_t loop = b.Op(ir::JUMP, 0);
             // Two jumps that point at each other. The fuser follows a jump onto a jump for a
             // bounded number of hops; without that bound it would circle here while loading,
             // although the program jumps past the pair.
             b.Patch(loop, b.Op(ir::JUMP, loop));
             b.Patch(over, b.PushStr("past the loop"));
             b.Op(ir::PRINT_STR);
             b.Op(ir::HALT);
             b.Body(pick);
             b.Op(ir::LOAD_INT, 0);
             // pick(1) pushes 10 and leaves through three jumps; pick(0) pushes 20 and leaves
             // through one.
             const int64_t no = b.Op(ir::JUMP_IF_FALSE, 0);
             b.PushInt(10);
             const int64_t first = b.Op(ir::JUMP, 0);
             b.Patch(no, b.PushInt(20));
             const int64_t second = b.Op(ir::JUMP, 0);
             const int64_t hop1 = b.Op(ir::JUMP, 0);
             const int64_t hop2 = b.Op(ir::JUMP, 0);
             // The jumps are followed from first over hop1 and hop2 to the DROP_VAR, and then
             // become the return behind it. Counting from the start of pick, first is instruction
             // 3 and RET is 9, so the return it turns into points 6 ahead; second, at 5, points 4
             // ahead.
             b.Patch(first, hop1);
             b.Patch(hop1, hop2);
             const int64_t ret = b.Op(ir::DROP_VAR, 0);
             b.Patch(hop2, ret);
             b.Patch(second, ret);
             b.Op(ir::RET, 1);
         },
         "10\n20\npast the loop\n"},
    };
    testing::ExpectOutputs(cases);
}

// An obj type with an int, a text and a list of ints, made once for every test.
ir::Type recordType() {
    // A function-local static, so the type is registered on the first call and later calls hand
    // back the same one. Programs of different tests then share one type value.
    static const ir::Type t = [] {
        auto o = std::make_unique<ir::Obj>();
        o->Name = "Record";
        const ir::Type types[] = {ir::TypeInt, ir::TypeStr, ir::ListOf(ir::TypeInt)};
        const char* names[] = {"n", "s", "xs"};
        for (int k = 0; k < 3; k++) {
            ir::ObjField f;
            f.Name = names[k];
            f.Type = types[k];
            // The offsets come out as 0, 2 and 4, while the programs name fields by their index 0,
            // 1 and 2. The two are not interchangeable.
            f.Offset = 2 * k;
            o->Fields.push_back(f);
        }
        // The unique_ptr is moved in, so the fields have to be complete by now: o is empty
        // afterwards.
        return ir::RegisterObj(std::move(o));
    }();
    return t;
}

// Slot 0 holds Record{n: 7, s: "text", xs: [10, 20]}, slot 1 the index 1, slot 2 the list
// [5, 6, 7] and slot 3 Record{n: 8, s: "other", xs: []}; the body runs after that, then HALT.
ir::Program withRecord(const std::function<void(Builder&)>& body) {
    Builder b;
    // Two slots more than are filled below, so a body can keep texts in slot 4 without overwriting
    // a record, the index or the list.
    b.p.Slots = 6;
    const ir::Type t = recordType();
    auto record = [&](int64_t n, const char* text, std::initializer_list<int64_t> xs,
                      int64_t slot) {
        // The new object stays on the stack through the three OBJ_INITs, each of which takes the
        // value pushed above it, until STORE_INT puts the object into its slot.
        b.Op(ir::NEW_OBJ, 0, t);
        b.PushInt(n), b.Op(ir::OBJ_INIT, t, 0);
        b.PushStr(text), b.Op(ir::OBJ_INIT, t, 1);
        b.Op(ir::NEW_LIST);
        // The comma makes the push and the LIST_PUSH one statement, so both belong to the loop.
        // With an empty xs the list is left empty.
        for (int64_t x : xs) b.PushInt(x), b.Op(ir::LIST_PUSH, 1);
        b.Op(ir::OBJ_INIT, t, 2);
        b.Op(ir::STORE_INT, slot);
    };
    record(7, "text", {10, 20}, 0);
    b.PushInt(1), b.Op(ir::STORE_INT, 1);
    b.Op(ir::NEW_LIST);
    for (int64_t x : {5, 6, 7}) b.PushInt(x), b.Op(ir::LIST_PUSH, 1);
    b.Op(ir::STORE_INT, 2);
    record(8, "other", {}, 3);
    body(b);
    b.Op(ir::HALT);
    return b.p;
}

// A program over the slots of withRecord: what it prints and the error it ends with.
struct RecordCase {
    const char* name;
    std::function<void(Builder&)> body;
    const char* want;
    // Empty means that the run has to end without an error. The check below compares it for each
    // case, so one that does not set it cannot fail unnoticed.
    const char* err = "";
};

// The array is taken by reference so that its length is deduced; a table can grow without a count
// to keep in step.
template <size_t N>
void expectRecordCases(const RecordCase (&cases)[N]) {
    for (const RecordCase& c : cases) {
        const testing::Outcome o = testing::Run(withRecord(c.body));
        EXPECT_EQ(o.out, c.want) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
    }
}

TEST(Fuse, FieldsAndListsReadFromSlots) {
    const ir::Type t = recordType();
    const RecordCase cases[] = {
        {"a field pushed, stored and its list's length",
         [&](Builder& b) {
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::PRINT_STR);
             // The read and the store into slot 4 form one step, and the length two lines below
             // joins its field read in the same way. Neither pushes the field as a value of its
             // own.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::STORE_STR, 4);
             b.Op(ir::LOAD_STR, 4), b.Op(ir::PRINT_STR);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 2), b.Op(ir::LIST_LEN);
             b.Op(ir::PRINT_INT);
             // The object's last reference goes with the store over its own slot.
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::STORE_STR, 3);
             b.Op(ir::LOAD_STR, 3), b.Op(ir::PRINT_STR);
         },
         "7\ntext\ntext\n2\nother\n"},
        {"an element of a field's list and of a slot's list by a slot's index",
         [&](Builder& b) {
             // Element 1 of [10, 20] is 20, and of the list in slot 2 it is 6. The position passed
             // to LIST_GET differs between them, as it belongs to that instruction and not to the
             // run.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 2), b.Op(ir::LOAD_INT, 1);
             b.Op(ir::LIST_GET, b.At(5, 1), 1), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 1), b.Op(ir::LIST_GET, b.At(5, 2), 1);
             b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::LIST_LEN), b.Op(ir::PRINT_INT);
         },
         "20\n6\n3\n"},
        {"a load, then the next load's field or length",
         [&](Builder& b) {
             // 1 - 7 = -6, and below 1 - 3 = -2. The value of the first load has to lie beneath
             // the field or length for SUB to give these signs.
             b.Op(ir::LOAD_INT, 1), b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0);
             b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 1), b.Op(ir::LOAD_INT, 2), b.Op(ir::LIST_LEN);
             b.Op(ir::SUB), b.Op(ir::PRINT_INT);
         },
         "-6\n-2\n"},
        {"jumps into the middle of the runs, another object or list on the stack",
         [&](Builder& b) {
             // The record of slot 3 is on the stack when the jump reaches GET_FIELD, so 8 is
             // printed. The skipped load would have given the 7 of slot 0.
             b.Op(ir::LOAD_INT, 3);
             const int64_t j1 = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0);
             b.Patch(j1, b.Op(ir::GET_FIELD, t, 0));
             b.Op(ir::PRINT_INT);
             // List [5, 6, 7] and index 2 are both pushed before the jump, giving 7. The run that
             // the jump enters at its last instruction would have read 20 from the record's list.
             b.Op(ir::LOAD_INT, 2), b.PushInt(2);
             const int64_t j2 = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 2), b.Op(ir::LOAD_INT, 1);
             b.Patch(j2, b.Op(ir::LIST_GET, b.At(5, 3), 1));
             b.Op(ir::PRINT_INT);
         },
         "8\n7\n"},
        {"an index past a field's list fails from its LIST_GET",
         [&](Builder& b) {
             b.PushStr("before"), b.Op(ir::PRINT_STR);
             // The record's list has two elements, so index 2 is the first one past its end. The
             // fused read must report this with the place given to LIST_GET, 6:4, and keep what
             // was printed before.
             b.PushInt(2), b.Op(ir::STORE_INT, 1);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 2), b.Op(ir::LOAD_INT, 1);
             b.Op(ir::LIST_GET, b.At(6, 4), 1), b.Op(ir::PRINT_INT);
         },
         "before\n", "main.mivo:6:4: runtime error: index 2 out of range (length 2)"},
        {"a field set to a constant, to a slot's text and to a slot's list",
         [&](Builder& b) {
             // A slot's object, a constant and SET_FIELD become one step, with slot and field
             // index packed into one operand and the constant in the other.
             b.Op(ir::LOAD_INT, 0), b.PushInt(42), b.Op(ir::SET_FIELD, t, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::STORE_STR, 4);
             // The value comes from a slot here, and a text load is accepted for it as well as
             // LOAD_INT. Slot 4 and the field then both refer to "other", so overwriting the slot
             // may not take the text from the field.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_STR, 4), b.Op(ir::SET_FIELD, t, 1);
             // The field keeps the text when the slot lets it go.
             b.PushStr("gone"), b.Op(ir::STORE_STR, 4);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::PRINT_STR);
             // The record in slot 3 had an empty list. After slot 2 is set to 0 the field is what
             // still holds [5, 6, 7], so a length of 3 shows that it has its own reference.
             b.Op(ir::LOAD_INT, 3), b.Op(ir::LOAD_INT, 2), b.Op(ir::SET_FIELD, t, 2);
             b.PushInt(0), b.Op(ir::STORE_INT, 2);
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 2), b.Op(ir::LIST_LEN);
             b.Op(ir::PRINT_INT);
         },
         "42\nother\n3\n"},
        {"jumps into the middle of a field's setting, the object or the value on the stack",
         [&](Builder& b) {
             // The object is pushed before the jump, which lands on the constant: the 5 goes into
             // slot 3's record. A run started from its head would have written to slot 0.
             b.Op(ir::LOAD_INT, 3);
             const int64_t j1 = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0);
             b.Patch(j1, b.PushInt(5));
             b.Op(ir::SET_FIELD, t, 0);
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::PRINT_INT);
             // Object and value are both on the stack, and just SET_FIELD is left to run. The 7
             // printed for slot 0 shows that this record was left alone by both jumps.
             b.Op(ir::LOAD_INT, 3), b.PushInt(9);
             const int64_t j2 = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::LOAD_INT, 1);
             b.Patch(j2, b.Op(ir::SET_FIELD, t, 0));
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::PRINT_INT);
         },
         "5\n7\n9\n"},
        {"a negative index into a slot's list",
         [&](Builder& b) {
             // The constant and NEG are fused into a push of -1. The index is then checked against
             // both ends of the list, and the message names -1 itself instead of some large
             // unsigned number.
             b.PushInt(1), b.Op(ir::NEG), b.Op(ir::STORE_INT, 1);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 1), b.Op(ir::LIST_GET, b.At(7, 5), 1);
             b.Op(ir::PRINT_INT);
         },
         "", "main.mivo:7:5: runtime error: index -1 out of range (length 3)"},
    };
    expectRecordCases(cases);
    // A field of a nil object ends the run with the place of its GET_FIELD.
    Builder b;
    // Nothing is stored into slot 0, so it reads as nil. Instructions count from 0: the fused step
    // sits at 0, yet the error has to name 1, where the GET_FIELD was.
    b.p.Slots = 1;
    b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::PRINT_STR), b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).err, "vm: GET_FIELD of nil at 1");
    // Setting a field of a nil object ends it with the place of its SET_FIELD.
    for (bool fromSlot : {false, true}) {
        // Both ways to supply the value are tried, since each is fused into an opcode of its own.
        // The load of the object is instruction 0 and SET_FIELD is 2 in either program.
        Builder nb;
        nb.p.Slots = 2;
        nb.Op(ir::LOAD_INT, 0);
        if (fromSlot) {
            nb.Op(ir::LOAD_INT, 1);
        } else {
            nb.PushInt(3);
        }
        nb.Op(ir::SET_FIELD, t, 0), nb.Op(ir::HALT);
        EXPECT_EQ(testing::Run(nb.p).err, "vm: SET_FIELD of nil at 2") << fromSlot;
    }
}

// A field read followed at once by a second field read or by a test against a constant, and
// the conversions that keep their value.
TEST(Fuse, FieldPairsFieldTestsAndKeptConversions) {
    const ir::Type t = recordType();
    const RecordCase cases[] = {
        {"two fields pushed, numbers and texts, and a jump onto the second",
         [&](Builder& b) {
             // 7 - 8 = -1, and the two texts join as "othertext": both pairs depend on the first
             // field lying beneath the second.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0);
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 1);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 1), b.Op(ir::CONCAT, 2);
             b.Op(ir::PRINT_STR);
             // Three in a row: the middle one starts a pair of its own.
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0);
             // 8 * 7 = 56 goes first, then 7 + 56 = 63. The fuser walks forwards when it pairs
             // reads, so the first still finds the second as a single field read, and the second
             // can then pair with the third. A jump onto either of them would therefore work.
             b.Op(ir::LOAD_INT, 3), b.Op(ir::GET_FIELD, t, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0);
             b.Op(ir::MUL), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
             b.PushInt(100);
             const int64_t j = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0);
             // The jump lands on the second read of a pair, with 100 in place of the first field:
             // 100 - 8 = 92.
             b.Patch(j, b.Op(ir::LOAD_INT, 3));
             b.Op(ir::GET_FIELD, t, 0), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
         },
         "-1\nothertext\n63\n92\n"},
        {"a field against a constant, every comparison, on both sides of it",
         [&](Builder& b) {
             const ir::Op ops[] = {ir::LT, ir::LE, ir::GT, ir::GE, ir::EQ, ir::NE};
             // The field holds 7, so the constants lie just below it, on it and just above it.
             // Each gives one row of six answers in the expected text, and a comparison that is
             // off by one or turned around changes at least one row.
             for (int64_t k : {6, 7, 8}) {
                 for (ir::Op op : ops) {
                     branch(
                         b, [&] { b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0), b.PushInt(k); },
                         op);
                 }
             }
         },
         "no\nno\nyes\nyes\nno\nyes\n"
         "no\nyes\nno\nyes\nyes\nno\n"
         "yes\nyes\nno\nno\nno\nyes\n"},
        {"a jump onto the constant of a field's test, another number on the stack",
         [&](Builder& b) {
             b.PushInt(9);
             const int64_t j = b.Op(ir::JUMP, 0);
             b.Op(ir::LOAD_INT, 0), b.Op(ir::GET_FIELD, t, 0);
             // 9 > 8 holds with the number from before the jump. The record's own 7 would fail the
             // test and leave just "end".
             b.Patch(j, b.PushInt(8));
             b.Op(ir::GT);
             const int64_t jif = b.Op(ir::JUMP_IF_FALSE, 0);
             b.PushStr("more"), b.Op(ir::PRINT_STR);
             // "more" runs on into "end", so the true way prints two lines and the false way one.
             b.Patch(jif, b.PushStr("end")), b.Op(ir::PRINT_STR);
         },
         "more\nend\n"},
        {"bytes read as ints and ints made bytes",
         [&](Builder& b) {
             // 200 is above 127, so it would come out negative if the byte were read as signed.
             b.PushInt(200), b.Op(ir::CONVERT, b.At(1, 1), ir::TypeByte.n, ir::TypeInt);
             b.Op(ir::PRINT_INT);
             // 255 and, below, 0 are the two ends of what a byte holds; the loop after the table
             // tries the numbers just beyond them.
             b.PushInt(255), b.Op(ir::CONVERT, b.At(2, 1), ir::TypeInt.n, ir::TypeByte);
             b.Op(ir::PRINT_INT);
             b.PushInt(0), b.Op(ir::CONVERT, b.At(3, 1), ir::TypeInt.n, ir::TypeByte);
             b.Op(ir::PRINT_INT);
         },
         "200\n255\n0\n"},
    };
    expectRecordCases(cases);
    // An int outside 0..255 made a byte fails as the conversion does.
    for (int64_t n : {256, -1}) {
        Builder b;
        b.PushInt(n), b.Op(ir::CONVERT, b.At(4, 2), ir::TypeInt.n, ir::TypeByte);
        b.Op(ir::PRINT_INT), b.Op(ir::HALT);
        const testing::Outcome o = testing::Run(b.p);
        EXPECT_EQ(o.out, "") << n;
        // Just the place and the kind of error are compared, so the wording of the conversion's
        // message can change without touching this test.
        EXPECT_TRUE(o.err.starts_with("main.mivo:4:2: runtime error: ")) << o.err;
    }
    // A nil object in the second field of a pair, or in a field's test, ends the run with the
    // place of its own GET_FIELD.
    for (bool test : {false, true}) {
        Builder b;
        b.p.Slots = 2;
        // Slot 0 gets an object and slot 1 stays nil. In the pair the first read succeeds and the
        // second, at instruction 5, fails; in the test the nil slot is read at once, at 3.
        b.Op(ir::NEW_OBJ, 0, t), b.Op(ir::STORE_INT, 0);
        b.Op(ir::LOAD_INT, test ? 1 : 0), b.Op(ir::GET_FIELD, t, 0);
        if (test) {
            // The target 7 is the HALT: six instructions come before this one in the program. It
            // has to move if any are added in front.
            b.PushInt(1), b.Op(ir::LT), b.Op(ir::JUMP_IF_FALSE, 7);
        } else {
            b.Op(ir::LOAD_INT, 1), b.Op(ir::GET_FIELD, t, 0), b.Op(ir::ADD);
        }
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).err, test ? "vm: GET_FIELD of nil at 3" : "vm: GET_FIELD of nil at 5")
            << test;
    }
}

// if s == v0 { "0:v0" } else if s == v1 { "1:v1" } ... else { "else" } on slot 2, each text
// printed; the first instruction of each test is in heads.
void elseIfs(Builder& b, const std::vector<int64_t>& values, std::vector<int64_t>* heads = nullptr) {
    std::vector<int64_t> ends;
    for (size_t i = 0; i < values.size(); i++) {
        // Each link is load, constant, EQ and JUMP_IF_FALSE, which fuse into one test; those tests
        // are what MakeSwitches follows from one false target to the next.
        const int64_t head = b.Op(ir::LOAD_INT, 2);
        if (heads) heads->push_back(head);
        b.PushInt(values[i]), b.Op(ir::EQ);
        const int64_t jif = b.Op(ir::JUMP_IF_FALSE, 0);
        // The position is printed with the value because a value may occur twice: for the tests 3,
        // 5, 4, 5 a slot holding 5 has to print "1:5" and not "3:5".
        b.PushStr(std::to_string(i) + ":" + std::to_string(values[i])), b.Op(ir::PRINT_STR);
        ends.push_back(b.Op(ir::JUMP, 0));
        // The false way leads straight to the head of the next test, or to the else behind the
        // last one. An instruction between two tests would end the chain for the fuser.
        b.Patch(jif, b.Here());
    }
    b.PushStr("else"), b.Op(ir::PRINT_STR);
    for (int64_t e : ends) b.Patch(e, b.Here());
}

// Chains of else-ifs on one slot give what their tests give one by one: the first test that
// holds wins, a value no test holds reaches the else, and a jump into the middle of a chain
// runs the tests from there.
TEST(Fuse, ChainsOfTestsOfOneSlot) {
    // A chain needs four tests within a span below 256 to get a table. The first case has six from
    // -2 to 9, hence 12 cells, where 6 and 7 fall into cells that lead to the else. The other
    // three stay single tests: 1, 2, 3 stop at 1000, one chain has three links, and one reaches
    // across the whole range of int64.
    struct Case {
        const char* name;
        std::vector<int64_t> tests;
        std::vector<int64_t> values;
        const char* want;
    };
    const Case cases[] = {
        {"a chain with a value twice, values outside it and at the ends of the numbers",
         {3, 5, 4, 5, 9, -2},
         {3, 5, 4, 9, -2, 7, 6, INT64_MIN, INT64_MAX},
         "0:3\n1:5\n2:4\n4:9\n5:-2\nelse\nelse\nelse\nelse\n"},
        {"a chain whose values lie too far apart for one table",
         {1, 2, 3, 1000, 4, -1000},
         {4, 1000, 2, 0, -1000},
         "4:4\n3:1000\n1:2\nelse\n5:-1000\n"},
        {"a chain of three", {7, 8, 9}, {9, 7, 1}, "2:9\n0:7\nelse\n"},
        {"the ends of the numbers in one chain",
         {INT64_MIN, INT64_MAX, 0, 1},
         {INT64_MAX, INT64_MIN, 1},
         "1:9223372036854775807\n0:-9223372036854775808\n3:1\n"},
    };
    // The whole chain is laid out again for each value, one behind the other in one program. The
    // ends of one chain lead to the store that begins the next, so each value prints one line.
    for (const Case& c : cases) {
        const std::string out = testing::Run(withSlots([&](Builder& b) {
                                    for (int64_t v : c.values) {
                                        b.PushInt(v), b.Op(ir::STORE_INT, 2);
                                        elseIfs(b, c.tests);
                                    }
                                })).out;
        EXPECT_EQ(out, c.want) << c.name;
    }
    // Into the third test of a chain: 3 is only the first test's value.
    for (int64_t v : {3, 9}) {
        const std::string out = testing::Run(withSlots([&](Builder& b) {
                                    b.PushInt(v), b.Op(ir::STORE_INT, 2);
                                    const int64_t jump = b.Op(ir::JUMP, 0);
                                    std::vector<int64_t> heads;
                                    elseIfs(b, {3, 5, 4, 5, 9, -2}, &heads);
                                    b.Patch(jump, heads[2]);
                                })).out;
        EXPECT_EQ(out, v == 3 ? "else\n" : "4:9\n") << v;
    }
}

// if A && B (and ||, and the negation of A) as the compiler lays them out: A; JUMP_IF_FALSE
// F; B; JUMP E; F: PUSH_INT 0; E: JUMP_IF_FALSE no; "yes" ...
void andThen(Builder& b, const std::function<void()>& first, const std::function<void()>& second,
             bool orElse = false) {
    first();
    // Both forms bring exactly one value to the shared JUMP_IF_FALSE below, whichever way was
    // taken. For && that is the second operand or the 0; for || it is the 1 or the second operand.
    const int64_t skip = b.Op(ir::JUMP_IF_FALSE, 0);
    int64_t jump = -1;
    if (orElse) {
        // A || B: A; JUMP_IF_FALSE B; PUSH_INT 1; JUMP E; B: ...; E: ...
        b.PushInt(1);
        jump = b.Op(ir::JUMP, 0);
        b.Patch(skip, b.Here());
        second();
    } else {
        second();
        jump = b.Op(ir::JUMP, 0);
        // The 0 stands behind the jump, so a second operand that was evaluated passes over it, and
        // just a false first operand arrives here.
        b.Patch(skip, b.PushInt(0));
    }
    b.Patch(jump, b.Here());
    const int64_t no = b.Op(ir::JUMP_IF_FALSE, 0);
    b.PushStr("yes"), b.Op(ir::PRINT_STR);
    const int64_t over = b.Op(ir::JUMP, 0);
    b.Patch(no, b.PushStr("no"));
    b.Op(ir::PRINT_STR);
    b.Patch(over, b.Here());
}

TEST(Fuse, ConstantsTestsAndReturns) {
    const testing::BuiltCase cases[] = {
        {"negated, added and subtracted constants",
         [](Builder& b) {
             b.PushInt(5), b.Op(ir::NEG), b.Op(ir::PRINT_INT);
             // The smallest int has no positive counterpart, so negating it wraps around to
             // itself. The fuser negates constants in unsigned arithmetic, where this is defined.
             b.PushInt(INT64_MIN), b.Op(ir::NEG), b.Op(ir::PRINT_INT);
             // 10 - 3 is run as an addition of -3. The next line cannot be, as 2147483648 does not
             // fit 32 bits, and so it keeps its own SUB.
             b.PushInt(10), b.PushInt(3), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             b.PushInt(10), b.PushInt(-2147483648), b.Op(ir::SUB), b.Op(ir::PRINT_INT);
             // A fused addition has to wrap as the plain one does: the largest int plus 1 is the
             // smallest.
             b.PushInt(INT64_MAX), b.PushInt(1), b.Op(ir::ADD), b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
         },
         "-5\n-9223372036854775808\n7\n2147483658\n-9223372036854775808\n"},
        {"the top of the stack against a constant",
         [](Builder& b) {
             const ir::Op ops[] = {ir::LT, ir::LE, ir::GT, ir::GE, ir::EQ, ir::NE};
             for (ir::Op op : ops) {
                 // The load is a constant too, so the comparison is fused from the second push
                 // onward and takes its left operand from the stack.
                 branch(
                     b, [&] { b.PushInt(10), b.PushInt(10); }, op);
             }
             // Entered at the constant, with another value pushed before the jump.
             branch(
                 b, [&] { b.PushInt(0), b.PushInt(10); }, ir::LT, 3, true);
             b.Op(ir::HALT);
         },
         "no\nyes\nno\nyes\nyes\nno\nyes\n"},
        {"&&, || and ! of constants and of values",
         [](Builder& b) {
             b.p.Slots = 2;
             b.PushInt(1), b.Op(ir::STORE_INT, 0);  // true
             b.PushInt(0), b.Op(ir::STORE_INT, 1);  // false
             // The slot is captured by value because the outer call has returned by the time
             // andThen runs the inner function. The builder is captured by reference so that the
             // code goes into the same program.
             auto load = [&](int64_t slot) { return [&b, slot] { b.Op(ir::LOAD_INT, slot); }; };
             auto konst = [&](int64_t k) { return [&b, k] { b.PushInt(k); }; };
             auto negated = [&](int64_t slot) {
                 return [&b, slot] { b.Op(ir::LOAD_INT, slot), b.Op(ir::NOT); };
             };
             andThen(b, load(0), load(0));
             andThen(b, load(0), load(1));
             andThen(b, load(1), load(0));
             // With constants the outcome of both tests is known while fusing, so the pushes
             // become plain jumps. The six combinations of && and || with a constant or a slot
             // first have to take the same way.
             andThen(b, konst(1), konst(1));
             andThen(b, konst(0), konst(1));
             andThen(b, konst(1), konst(0));
             andThen(b, load(1), load(0), true);
             andThen(b, load(1), load(1), true);
             andThen(b, konst(0), konst(0), true);
             // The first operand's NOT stands directly before a JUMP_IF_FALSE and fuses with it
             // into a jump on true. !false holds here, so the second operand is not evaluated.
             andThen(b, negated(1), negated(0), true);
             andThen(b, negated(0), negated(1), true);
             andThen(b, negated(0), negated(0), true);
             andThen(b, negated(1), load(1));
             b.Op(ir::HALT);
         },
         "yes\nno\nno\nyes\nno\nno\nyes\nno\nno\nyes\nyes\nno\nno\n"},
        {"returns and jumps behind DROP_VARs",
         [](Builder& b) {
             b.p.Slots = 1;
             const int64_t pick = b.Declare("pick", 1, 3);
             const int64_t two = b.Declare("two", 0, 2);
             b.PushInt(1), b.Op(ir::CALL, pick, b.At(1, 1)), b.Op(ir::PRINT_STR);
             b.PushInt(0), b.Op(ir::CALL, pick, b.At(1, 1)), b.Op(ir::PRINT_STR);
             b.Op(ir::CALL, two, b.At(1, 1)), b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             // pick(k): "one" or "none", returned from a slot behind DROP_VARs.
             b.Body(pick);
             b.PushStr("none"), b.Op(ir::STORE_STR, 1);
             b.PushStr("one"), b.Op(ir::STORE_STR, 2);
             b.Op(ir::LOAD_INT, 0);
             const int64_t none = b.Op(ir::JUMP_IF_FALSE, 0);
             // The fuser works backwards from RET: the second DROP_VAR becomes a return 1 ahead,
             // the first one 2 ahead, and the load a return of slot 2 with the RET 3 ahead. The
             // text must reach the caller although one of the drops names its slot.
             b.Op(ir::LOAD_STR, 2), b.Op(ir::DROP_VAR, 1), b.Op(ir::DROP_VAR, 2);
             b.Op(ir::RET, 1);
             b.Patch(none, b.Op(ir::LOAD_STR, 1));
             b.Op(ir::DROP_VAR, 2), b.Op(ir::RET, 1);
             // two(): counts to 2 in a loop whose way back is behind a DROP_VAR.
             b.Body(two);
             // The function reads slot 0 without having stored into it and counts on finding 0
             // there.
             const int64_t test = b.Op(ir::LOAD_INT, 0);
             b.PushInt(2), b.Op(ir::LT);
             const int64_t out = b.Op(ir::JUMP_IF_FALSE, 0);
             b.Op(ir::LOAD_INT, 0), b.PushInt(1), b.Op(ir::ADD), b.Op(ir::STORE_INT, 0);
             // The jump has already become a test of the loop's condition when the DROP_VAR in
             // front is looked at, and the DROP_VAR takes over a copy of it. Jump targets are
             // absolute, so the copy needs no adjusting. The count goes 0, 1, 2 and the test then
             // fails.
             b.Op(ir::DROP_VAR, 1), b.Op(ir::JUMP, test);
             b.Patch(out, b.Op(ir::LOAD_INT, 0));
             b.Op(ir::DROP_VAR, 1), b.Op(ir::DROP_VAR, 1), b.Op(ir::RET, 1);
         },
         "one\nnone\n2\n"},
        {"a call whose parameters are not in slot order",
         [](Builder& b) {
             const int64_t minus = b.Declare("minus", 2, 3);
             // The first argument goes to slot 2 and the second to slot 0, so the body computes 10
             // - 3 = 7. Exchanged arguments would give -7.
             b.p.Funcs[minus].ParamSlots = {2, 0};
             b.PushInt(10), b.PushInt(3), b.Op(ir::CALL, minus, b.At(1, 1));
             b.Op(ir::PRINT_INT), b.Op(ir::HALT);
             b.Body(minus);
             b.Op(ir::LOAD_INT, 2), b.Op(ir::LOAD_INT, 0), b.Op(ir::SUB), b.Op(ir::RET, 1);
         },
         "7\n"},
    };
    testing::ExpectOutputs(cases);
}

}  // namespace
}  // namespace mivo::vm
