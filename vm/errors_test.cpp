/*
 * Builds small programs instruction by instruction, runs them and compares the printed text and
 * mostly the error line too. makeError leaves a new error on the stack, tryStmt wraps a body in a
 * try and puts the caught error or nil into a slot, and printError shows that slot. The cases go
 * from errors that end the run to caught ones, to unwinding through several calls and to reading
 * an error's parts. The places given to At matter, since uncaught errors report them, and a
 * program must have enough slots for the ones it stores into.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;
using testing::Outcome;

// Pushes a new error made by MAKE_ERROR at line 2.
void makeError(Builder& b, int64_t code, const std::string& msg) {
    // The code goes below the message on the stack. The place 2:9 belongs to the new error until a
    // THROW with B = 0 replaces it; codes such as 99 and -5 already fail here, so those cases need
    // no THROW.
    b.PushInt(code);
    b.PushStr(msg);
    b.Op(ir::MAKE_ERROR, b.At(2, 9));
}

TEST(Errors, UncaughtLines) {
    struct Case {
        std::string name;
        std::function<void(Builder&)> build;
        std::string want;
    };
    const Case cases[] = {
        {"a program's error",
         [](Builder& b) {
             makeError(b, 100, "x");
             b.Op(ir::THROW, b.At(3, 5));
         },
         "main.mivo:3:5: error 100: x"},
        {"a gRPC status",
         [](Builder& b) {
             makeError(b, 1014, "unavailable");
             b.Op(ir::THROW, b.At(3, 5));
         },
         "main.mivo:3:5: error 1014: unavailable"},
        {"a library failure below 100",
         [](Builder& b) {
             b.PushStr("bad data");
             // The 11 is the error's code. Being below 100 it isn't shown: the line says "runtime
             // error" where a program's own error says "error 100".
             b.Op(ir::FAIL, b.At(7, 1), 11);
         },
         "main.mivo:7:1: runtime error: bad data"},
        {"a reserved code", [](Builder& b) { makeError(b, 99, "x"); },
         "main.mivo:2:9: runtime error: error code 99 is reserved for Mivo's own errors (use "
         "100 or more)"},
        {"a negative code", [](Builder& b) { makeError(b, -5, "x"); },
         "main.mivo:2:9: runtime error: error code -5 is reserved for Mivo's own errors (use "
         "100 or more)"},
        {"throwing nil",
         [](Builder& b) {
             b.Op(ir::PUSH_NIL);
             b.Op(ir::THROW, b.At(4, 3));
         },
         "main.mivo:4:3: runtime error: cannot throw nil"},
        {"the code of nil",
         [](Builder& b) {
             b.Op(ir::PUSH_NIL);
             b.Op(ir::ERR_CODE, b.At(4, 8));
         },
         "main.mivo:4:8: runtime error: cannot read .code of nil"},
        {"the message of nil",
         [](Builder& b) {
             b.Op(ir::PUSH_NIL);
             b.Op(ir::ERR_MESSAGE, b.At(4, 8));
         },
         "main.mivo:4:8: runtime error: cannot read .message of nil"},
        {"a rethrow keeps the first place",
         [](Builder& b) {
             makeError(b, 100, "first");
             // B = 1 keeps the place the error already has, 2:9 from makeError, so 3:5 doesn't
             // appear.
             b.Op(ir::THROW, b.At(3, 5), 1);
         },
         "main.mivo:2:9: error 100: first"},
    };
    for (const Case& c : cases) {
        Builder b;
        c.build(b);
        // If the run went on after the failure, this text would be printed and the check for empty
        // output would fail.
        b.PushStr("not reached");
        b.Op(ir::PRINT_STR);
        b.Op(ir::HALT);
        const Outcome o = testing::Run(b.p);
        EXPECT_EQ(o.err, c.want) << c.name;
        EXPECT_TRUE(o.runtime) << c.name;
        EXPECT_EQ(o.out, "") << c.name;
    }
}

TEST(Errors, OutputComesFirst) {
    Builder b;
    b.PushStr("before");
    b.Op(ir::PRINT_STR);
    b.PushInt(1);
    b.PushInt(0);
    b.Op(ir::DIV, b.At(9, 4));
    b.Op(ir::HALT);
    const Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.out, "before\n");
    EXPECT_EQ(o.err, "main.mivo:9:4: runtime error: division by zero");
}

// try { body } as the compiler lays it out, the error going into slot `var`; then the
// variable's display, code and message are printed.
void tryStmt(Builder& b, int64_t var, const std::function<void()>& body) {
    // The address of CATCH isn't known before the body is laid out, so TRY_BEGIN gets 0 for now
    // and is patched below.
    const int64_t begin = b.Op(ir::TRY_BEGIN, 0, 4);
    body();
    b.Op(ir::TRY_END, 0, 4);
    // A body that ends normally leaves nil in place of an error and jumps over CATCH. Both ways
    // therefore reach STORE_INT with one cell for it to take.
    b.Op(ir::PUSH_NIL);
    const int64_t jump = b.Op(ir::JUMP, 0);
    // With TRY_BEGIN at 0 and a body of two instructions, TRY_END is at 3, PUSH_NIL at 4, JUMP at
    // 5 and CATCH at 6: begin is patched to 6 and the jump to 7, the STORE_INT.
    b.Patch(begin, b.Here());
    b.Op(ir::CATCH);
    b.Patch(jump, b.Here());
    b.Op(ir::STORE_INT, var);
}

void printError(Builder& b, int64_t var) {
    // The slot holds an error or nil despite the instruction's name; the type given to PRINT_VALUE
    // decides how it is shown.
    b.Op(ir::LOAD_INT, var);
    b.Op(ir::PRINT_VALUE, ir::TypeError);
}

TEST(Errors, TryCatches) {
    struct Case {
        std::string name;
        std::function<void(Builder&)> body;
        std::string want;
    };
    const Case cases[] = {
        {"a body that ends normally",
         [](Builder& b) {
             b.PushStr("in body");
             b.Op(ir::PRINT_STR);
         },
         "in body\nnil\n"},
        {"division by zero",
         [](Builder& b) {
             b.PushInt(1);
             b.PushInt(0);
             b.Op(ir::DIV, b.At(1, 1));
         },
         "error 1: division by zero\n"},
        {"a thrown error",
         [](Builder& b) {
             makeError(b, 100, "boom");
             b.Op(ir::THROW, b.At(3, 3));
         },
         "error 100: boom\n"},
        {"a conversion",
         [](Builder& b) {
             b.PushStr("12x");
             b.Op(ir::CONVERT, b.At(1, 1), ir::TypeStr, ir::TypeInt);
         },
         "error 11: cannot convert \"12x\" to an int\n"},
        {"values left on the stack by the body",
         [](Builder& b) {
             // SHL takes the 1 and the -1, so 7 and "junk" are still on the stack when it fails.
             // Catching must drop both, or the last PRINT_STR would meet "junk" before "kept".
             b.PushInt(7);
             b.PushStr("junk");
             b.PushInt(1);
             b.PushInt(-1);
             b.Op(ir::SHL, b.At(1, 1));
         },
         "error 1: cannot shift by -1\n"},
    };
    for (const Case& c : cases) {
        Builder b;
        b.p.Slots = 1;
        // A value below the try must survive the unwinding untouched.
        b.PushStr("kept");
        tryStmt(b, 0, [&] { c.body(b); });
        printError(b, 0);
        b.Op(ir::PRINT_STR);
        b.Op(ir::HALT);
        const Outcome o = testing::Run(b.p);
        EXPECT_EQ(o.err, "") << c.name;
        EXPECT_EQ(o.out, c.want + "kept\n") << c.name;
    }
}

// Catching an error and throwing it again from another place reports the new place with
// B = 0 and the first place with B = 1.
TEST(Errors, RethrowPositions) {
    for (int keep = 0; keep <= 1; keep++) {
        Builder b;
        b.p.Slots = 1;
        tryStmt(b, 0, [&] {
            makeError(b, 100, "again");
            b.Op(ir::THROW, b.At(3, 3));
        });
        b.Op(ir::LOAD_INT, 0);
        // No try is open here, so this THROW ends the run and no HALT has to follow. With B = 1
        // the place is 3:3 and not 2:9, because the first THROW had B = 0 and gave the error its
        // own place.
        b.Op(ir::THROW, b.At(8, 1), keep);
        const Outcome o = testing::Run(b.p);
        EXPECT_EQ(o.err,
                  keep ? "main.mivo:3:3: error 100: again" : "main.mivo:8:1: error 100: again");
    }
}

// f1 -> f2 -> f3 fails; the try in g catches it with g's slots back and the stack as it was.
TEST(Errors, UnwindingThroughFrames) {
    Builder b;
    // The functions are declared before any code, so that a CALL can name one whose body comes
    // later. f3 has one parameter, in slot 0, and a second slot of its own.
    const int64_t f3 = b.Declare("f3", 1, 2);
    const int64_t f2 = b.Declare("f2", 1, 1);
    const int64_t f1 = b.Declare("f1", 1, 1);
    const int64_t g = b.Declare("g", 0, 3);
    b.Op(ir::CALL, g, b.At(40, 1));
    // The top level carries on after the function that caught.
    b.PushStr("after");
    b.Op(ir::PRINT_STR);
    // Keeps the top level from running on into the body of f3, which is laid out next.
    b.Op(ir::HALT);

    b.Body(f3);
    b.PushInt(5);
    b.Op(ir::STORE_INT, 1);
    b.PushInt(99);  // left behind by the failing frame
    // The 1 that g passes comes down through f1 and f2, so MOD works on 1 and 0 and fails with
    // three calls open above the try.
    b.Op(ir::LOAD_INT, 0);
    b.PushInt(0);
    b.Op(ir::MOD, b.At(30, 5));
    b.Op(ir::RET, 1);
    b.Body(f2);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::CALL, f3, b.At(20, 5));
    b.Op(ir::RET, 1);
    b.Body(f1);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::CALL, f2, b.At(10, 5));
    b.Op(ir::RET, 1);
    b.Body(g);
    b.PushStr("g's own");
    // This text must still be in slot 0 once the three frames are gone; the error goes into slot
    // 2.
    b.Op(ir::STORE_STR, 0);
    b.PushInt(11);  // on the stack below the try
    tryStmt(b, 2, [&] {
        b.PushInt(1);
        b.Op(ir::CALL, f1, b.At(5, 5));
        // Removes the result of f1 when the call returns normally, so the body would leave the
        // stack as it found it.
        b.Op(ir::DROP);
    });
    printError(b, 2);
    b.Op(ir::LOAD_INT, 2);
    b.Op(ir::ERR_CODE, b.At(1, 1));
    b.Op(ir::PRINT_INT);
    b.Op(ir::PRINT_INT);  // the 11 pushed before the try
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::PRINT_STR);
    b.Op(ir::RET);
    const Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "error 1: division by zero\n1\n11\ng's own\nafter\n");
}

// An error in a catch block goes to the enclosing try; runaway recursion is caught too.
TEST(Errors, NestedTriesAndRunawayRecursion) {
    Builder b;
    b.p.Slots = 2;
    const int64_t loop = b.Declare("forever", 0, 0);
    tryStmt(b, 0, [&] {
        // The inner try has ended before the THROW at 7:1, so that error goes to the outer try and
        // slot 0. Each printError prints the message once, hence the two equal lines.
        tryStmt(b, 1, [&] { b.Op(ir::CALL, loop, b.At(6, 1)); });
        printError(b, 1);
        b.Op(ir::LOAD_INT, 1);
        b.Op(ir::THROW, b.At(7, 1));
    });
    printError(b, 0);
    b.PushStr("goes on");
    b.Op(ir::PRINT_STR);
    b.Op(ir::HALT);
    b.Body(loop);
    // The function calls itself without a condition, so only the limit on nested calls ends it and
    // the RET isn't reached.
    b.Op(ir::CALL, loop, b.At(2, 3));
    b.Op(ir::RET);
    const Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "error 10: too many nested calls (more than 10000)\n"
              "error 10: too many nested calls (more than 10000)\ngoes on\n");
}

TEST(Errors, CodeAndMessage) {
    Builder b;
    b.p.Slots = 1;
    makeError(b, 404, "not here");
    b.Op(ir::STORE_INT, 0);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::ERR_CODE, b.At(1, 1));
    b.Op(ir::PRINT_INT);
    b.Op(ir::LOAD_INT, 0);
    b.Op(ir::ERR_MESSAGE, b.At(1, 1));
    b.Op(ir::PRINT_STR);
    b.Op(ir::LOAD_INT, 0);
    // Both answers are checked: false for a real error and, below, true for nil.
    b.Op(ir::IS_NIL);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::PUSH_NIL);
    b.Op(ir::IS_NIL);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).out, "404\nnot here\nfalse\ntrue\n");
}

}  // namespace
}  // namespace mivo::vm
