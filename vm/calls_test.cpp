/*
 * Tests calls, returns and the nesting limit of the interpreter by assembling small programs with
 * Builder and comparing what they print or the error they end with. A function is declared first,
 * so that CALL can name it, and its body is emitted after the main code's HALT. Forward jumps get
 * a placeholder target that is patched once the real one is known. Table rows pair a builder with
 * the expected text, which ExpectOutputs or ExpectFaults checks; the other tests run one program
 * and look at the outcome themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ir/types.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;
using testing::Outcome;

TEST(Calls, FramesAndSlots) {
    using Case = testing::BuiltCase;
    const Case cases[] = {
        {"arguments go from the last to the first into their own slots",
         [](Builder& b) {
             const int64_t f = b.Declare("f", 3, 3);
             // Argument 0 goes to slot 2, argument 1 to slot 0 and argument 2 to slot 1; the body
             // loads them in that order and prints 1, 2, 3.
             b.p.Funcs[f].ParamSlots = {2, 0, 1};
             b.PushInt(7);  // below the arguments, untouched by the call
             b.PushInt(1);
             b.PushInt(2);
             b.PushInt(3);
             b.Op(ir::CALL, f, b.At(1, 1));
             b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::LOAD_INT, 2);
             b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 0);
             b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_INT, 1);
             b.Op(ir::PRINT_INT);
             b.Op(ir::RET);
         },
         "1\n2\n3\n7\n"},
        {"every call starts with zero slots",
         [](Builder& b) {
             const int64_t f = b.Declare("f", 0, 2);
             b.Op(ir::CALL, f, b.At(1, 1));
             b.Op(ir::CALL, f, b.At(2, 1));
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::LOAD_INT, 1);
             b.Op(ir::PRINT_INT);
             b.Op(ir::LOAD_STR, 0);
             b.Op(ir::PRINT_STR);
             // Stored after the printing, so a second call that reused the slots as they were
             // would show 5 and "left over".
             b.PushInt(5);
             b.Op(ir::STORE_INT, 1);
             b.PushStr("left over");
             b.Op(ir::STORE_STR, 0);
             b.Op(ir::RET);
         },
         "0\n\n0\n\n"},
        {"the caller's slots come back after the return",
         [](Builder& b) {
             b.p.Slots = 1;
             const int64_t f = b.Declare("f", 1, 2);
             const int64_t g = b.Declare("g", 0, 1);
             // The main code, g and f each keep their own text in slot 0; the prints come out
             // innermost first as the calls return.
             b.PushStr("global");
             b.Op(ir::STORE_STR, 0);
             b.Op(ir::CALL, g, b.At(1, 1));
             b.Op(ir::LOAD_STR, 0);
             b.Op(ir::PRINT_STR);
             b.Op(ir::HALT);
             b.Body(g);
             b.PushStr("g's");
             b.Op(ir::STORE_STR, 0);
             b.PushInt(4);
             b.Op(ir::CALL, f, b.At(2, 1));
             b.Op(ir::LOAD_STR, 0);
             b.Op(ir::PRINT_STR);
             b.Op(ir::RET);
             b.Body(f);
             b.PushStr("f's");
             b.Op(ir::STORE_STR, 0);
             b.Op(ir::LOAD_STR, 0);
             b.Op(ir::PRINT_STR);
             b.Op(ir::RET);
         },
         "f's\ng's\nglobal\n"},
        {"results are what the callee leaves on the shared stack",
         [](Builder& b) {
             const int64_t f = b.Declare("pair", 1, 1);
             b.PushInt(10);
             b.Op(ir::CALL, f, b.At(1, 1));
             b.Op(ir::PRINT_INT);
             b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::LOAD_INT, 0);
             b.PushInt(1);
             b.Op(ir::ADD);
             b.Op(ir::LOAD_INT, 0);
             b.PushInt(2);
             b.Op(ir::ADD);
             // Leaves 11 and 12 with 12 on top, so the caller prints 12 first.
             b.Op(ir::RET, 2);
         },
         "12\n11\n"},
        {"calls one after another do not count toward the limit",
         [](Builder& b) {
             b.p.Slots = 1;
             const int64_t f = b.Declare("f", 0, 0);
             const int64_t top = b.Here();
             b.Op(ir::LOAD_INT, 0);
             // Two and a half times the limit of 10000, reached with one call open at a time.
             b.PushInt(25000);
             b.Op(ir::LT);
             const int64_t done = b.Op(ir::JUMP_IF_FALSE, 0);
             b.Op(ir::CALL, f, b.At(1, 1));
             b.Op(ir::LOAD_INT, 0);
             b.PushInt(1);
             b.Op(ir::ADD);
             b.Op(ir::STORE_INT, 0);
             b.Op(ir::JUMP, top);
             b.Patch(done, b.Here());
             b.Op(ir::LOAD_INT, 0);
             b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::RET);
         },
         "25000\n"},
        // sum(n) = n + sum(n - 1) keeps a value on the stack per level and n in a high slot,
        // so both the operand stack and the slot stack grow while frames are open.
        {"stacks grow under open frames",
         [](Builder& b) {
             const int64_t f = b.Declare("sum", 1, 300);
             // The parameter sits in the last of 300 slots, so 10000 open frames need 3,000,000
             // slots.
             b.p.Funcs[f].ParamSlots = {299};
             // sum(9999) calls itself down to sum(0), 10000 calls deep, which is just the limit;
             // the result is 9999 * 10000 / 2 = 49995000.
             b.PushInt(9999);
             b.Op(ir::CALL, f, b.At(1, 1));
             b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::LOAD_INT, 299);
             b.PushInt(0);
             b.Op(ir::EQ);
             const int64_t skip = b.Op(ir::JUMP_IF_FALSE, 0);
             b.PushInt(0);
             b.Op(ir::RET, 1);
             b.Patch(skip, b.Here());
             // This n waits on the operand stack while the nested call runs and is added to its
             // result at ADD.
             b.Op(ir::LOAD_INT, 299);
             b.Op(ir::LOAD_INT, 299);
             b.PushInt(1);
             b.Op(ir::SUB);
             b.Op(ir::CALL, f, b.At(2, 1));
             b.Op(ir::ADD);
             b.Op(ir::LOAD_INT, 299);  // its own n again, after the slot stack has moved
             // Takes n off and the next two instructions put it back, so the sum is unchanged.
             b.Op(ir::SUB);
             b.Op(ir::LOAD_INT, 299);
             b.Op(ir::ADD);
             b.Op(ir::RET, 1);
         },
         "49995000\n"},
        // After a caught runaway recursion every frame is closed, so the full depth is there
        // again.
        {"a caught runaway recursion closes its frames",
         [](Builder& b) {
             b.p.Slots = 1;
             const int64_t loop = b.Declare("forever", 0, 0);
             const int64_t count = b.Declare("count", 1, 1);
             const int64_t begin = b.Op(ir::TRY_BEGIN, 0, 4);
             b.Op(ir::CALL, loop, b.At(1, 1));
             b.Op(ir::TRY_END, 0, 4);
             // The path without an error pushes nil so that both paths reach STORE_INT with one
             // value on the stack.
             b.Op(ir::PUSH_NIL);
             const int64_t jump = b.Op(ir::JUMP, 0);
             b.Patch(begin, b.Here());
             b.Op(ir::CATCH);
             b.Patch(jump, b.Here());
             b.Op(ir::STORE_INT, 0);
             b.Op(ir::LOAD_INT, 0);
             b.Op(ir::PRINT_VALUE, ir::TypeError);
             // count(9999) needs 10000 nested calls; if a frame of the caught recursion were still
             // open, it would fail.
             b.PushInt(9999);
             b.Op(ir::CALL, count, b.At(2, 1));
             b.Op(ir::PRINT_INT);
             b.Op(ir::HALT);
             b.Body(loop);
             // The body never pops this string, so thousands of them lie on the operand stack when
             // the limit is hit.
             b.PushStr("held by every frame");
             b.Op(ir::CALL, loop, b.At(9, 9));
             b.Op(ir::RET);
             testing::CountBody(b, count);
         },
         "error 10: too many nested calls (more than 10000)\n9999\n"},
    };
    testing::ExpectOutputs(cases);
}

// The 10,001st nested call fails at its own position, before its argument is taken, and the
// output made so far comes out first.
TEST(Calls, LimitFailsAtTheCall) {
    Builder b;
    const int64_t f = b.Declare("count", 1, 1);
    b.PushStr("before");
    b.Op(ir::PRINT_STR);
    // Counting down from 10000 to 0 would take 10001 nested calls, one more than allowed.
    b.PushInt(10000);
    b.Op(ir::CALL, f, b.At(8, 2));
    b.Op(ir::PRINT_INT);
    b.Op(ir::HALT);
    testing::CountBody(b, f);
    const Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.out, "before\n");
    // The position is that of the recursive call in CountBody, not the 8:2 of the first call.
    EXPECT_EQ(o.err, "main.mivo:3:12: runtime error: too many nested calls (more than 10000)");
    EXPECT_TRUE(o.runtime);
}

// Each row breaks one rule of a well-formed program, and the expected text names the instruction
// or function by its index.
TEST(Calls, Faults) {
    using Case = testing::BuiltCase;
    const Case cases[] = {
        {"a return with no open call", [](Builder& b) { b.Op(ir::RET); },
         "vm: malformed program: RET with no open call at 0"},
        {"a call of a function that does not exist",
         [](Builder& b) { b.Op(ir::CALL, 3, b.At(1, 1)); },
         "vm: malformed program: instruction 0: function out of range"},
        {"a call without a position",
         [](Builder& b) {
             const int64_t f = b.Declare("f", 0, 0);
             // A bare 5 in place of the index that At returns points past the position texts.
             b.Op(ir::CALL, f, 5);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::RET);
         },
         "vm: malformed program: instruction 0: position text out of range"},
        {"an entry that is not the function's FUNC",
         [](Builder& b) {
             // Declared without a Body, so its entry does not lead to a FUNC.
             b.Declare("f", 0, 0);
             b.Op(ir::HALT);
         },
         "vm: malformed program: function 0 (f): no FUNC at its entry"},
        {"a parameter slot past the slots",
         [](Builder& b) {
             const int64_t f = b.Declare("f", 2, 1);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::RET);
         },
         "vm: malformed program: function 0 (f): parameter slot out of range"},
        {"a slot past the function's own slots",
         [](Builder& b) {
             // Slot 3 would be valid in the main code with its 5 slots, but f has 1. HALT is
             // instruction 0 and f's FUNC is 1, so the load is instruction 2.
             b.p.Slots = 5;
             const int64_t f = b.Declare("f", 0, 1);
             b.Op(ir::HALT);
             b.Body(f);
             b.Op(ir::LOAD_INT, 3);
             b.Op(ir::RET);
         },
         "vm: malformed program: instruction 2: slot out of range"},
    };
    testing::ExpectFaults(cases);
}

// IS_OBJ tells an object's own type from another obj type; a nil reference is no object.
TEST(Calls, IsObj) {
    // Registers a new obj type on each call, so circle and square are distinct types.
    auto fresh = [](const char* name) {
        auto o = std::make_unique<ir::Obj>();
        o->Name = name;
        return ir::RegisterObj(std::move(o));
    };
    const ir::Type circle = fresh("Circle");
    const ir::Type square = fresh("Square");
    Builder b;
    b.Op(ir::NEW_OBJ, 0, circle);
    b.Op(ir::IS_OBJ, 0, circle);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::NEW_OBJ, 0, circle);
    b.Op(ir::IS_OBJ, 0, square);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::PUSH_NIL);
    b.Op(ir::IS_OBJ, 0, circle);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::HALT);
    const Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "true\nfalse\nfalse\n");
}

}  // namespace
}  // namespace mivo::vm
