// Several results: the hidden variable of a multiple assignment and its lifetime.
#include <gtest/gtest.h>

#include <string>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// The tuple lives in its own slot only while the statement takes it apart; the variables the
// statement declares live on after it.
TEST(Tuples, HiddenVariableLivesForTheStatementOnly) {
    auto r = testing::CompileMain(
        "fn f(): (str, int) {\n"
        "    return \"a\", 1\n"
        "}\n"
        "s: str, n: int = f()\n"
        "print(s)\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Program& p = r.value();
    const std::string code = testing::CodeOf(p);
    EXPECT_EQ(code.substr(0, code.find("  0013")),
              "  0000  CALL 0  ; f, at main.mivo:4:18\n"
              "  0001  STORE_INT 0  ; values 1\n"
              "  0002  LOAD_INT 0  ; values 1\n"
              "  0003  GET_FIELD 0  ; (str, int).0\n"
              "  0004  STORE_STR 1  ; s\n"
              "  0005  LOAD_INT 0  ; values 1\n"
              "  0006  GET_FIELD 1  ; (str, int).1\n"
              "  0007  STORE_INT 3  ; n\n"
              "  0008  DROP_VAR 0  ; values 1\n"
              "  0009  LOAD_STR 1  ; s\n"
              "  0010  PRINT_STR\n"
              "  0011  DROP_VAR 1  ; s, at the end\n"
              "  0012  HALT\n");
    const Type tuple = p.Code[1].T;
    ASSERT_TRUE(tuple.IsTuple());
    EXPECT_EQ(tuple.String(), "(str, int)");
    EXPECT_EQ(p.Code[8].T, tuple);
    EXPECT_EQ(p.Code[8].B, 0);
    ASSERT_EQ(p.Lives.size(), 2u);
    EXPECT_EQ(p.Lives[0].Slot, 0);
    EXPECT_EQ(p.Lives[0].From, 2);
    EXPECT_EQ(p.Lives[0].To, 8);  // ends at its DROP_VAR
    EXPECT_EQ(p.Lives[1].Slot, 1);
    EXPECT_EQ(p.Lives[1].From, 5);
    EXPECT_EQ(p.Lives[1].To, -1);  // s is a top-level variable: it lives to the end
}

// Inside a block the hidden slot is released with the block's other slots, and a later
// statement of the same block can take another tuple apart.
TEST(Tuples, HiddenVariablesInABlock) {
    auto r = testing::CompileMain(
        "fn f(): (int, str) => 1, \"a\"\n"
        "fn g() {\n"
        "    a: int, b: str = f()\n"
        "    a, b = f()\n"
        "    print(b)\n"
        "}\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const Program& p = r.value();
    const std::string code = testing::CodeOf(p);
    EXPECT_NE(code.find("DROP_VAR 0  ; values"), std::string::npos) << code;
    EXPECT_NE(code.find("DROP_VAR 4  ; values"), std::string::npos) << code;
    // Only b is released when the body ends: the tuples were released by their statements.
    size_t drops = 0;
    for (size_t at = code.find("DROP_VAR"); at != std::string::npos;
         at = code.find("DROP_VAR", at + 1)) {
        drops++;
    }
    EXPECT_EQ(drops, 3u) << code;
    EXPECT_EQ(p.Funcs.at(1).Slots, 5);
}

}  // namespace
}  // namespace mivo::ir
