// Frame sizes, the leaf analysis, used-up words and the call-site table.
#include "codegen/frames.h"

#include <gtest/gtest.h>

#include "codegen/walk_testing.h"
#include "ir/library.h"

namespace mivo::codegen {
namespace {

TEST(Frames, FrameSizeRoundsSlotsAndRecordUpTo16) {
    struct Case {
        int64_t slots, bytes;
    } cases[] = {{0, 48}, {1, 48}, {2, 64}, {3, 64}, {4, 80}, {9, 112}};
    for (const Case& c : cases) EXPECT_EQ(frameSize(c.slots), c.bytes) << c.slots << " slots";
}

ir::Program code(std::vector<ir::Instr> instrs, int64_t funcs) {
    ir::Program p;
    p.Code = std::move(instrs);
    p.Funcs.resize(size_t(funcs));
    return p;
}

TEST(Frames, LeafFunctionsAreMadeOnlyOfLeafOperations) {
    // Function 0 adds and returns; function 1 divides (which raises); function 2 calls 0.
    // The top level's division does not count for any function.
    ir::Program p = code({{ir::DIV},
                          {ir::HALT},
                          {ir::FUNC, 0},
                          {ir::LOAD_INT, 0},
                          {ir::PUSH_INT, 1},
                          {ir::ADD},
                          {ir::RET, 0, 1},
                          {ir::FUNC, 1},
                          {ir::LOAD_INT, 0},
                          {ir::LOAD_INT, 0},
                          {ir::DIV},
                          {ir::RET, 0, 1},
                          {ir::FUNC, 2},
                          {ir::CALL, 0},
                          {ir::RET, 0, 1}},
                         3);
    auto leaf = ir::Leaves(p);
    EXPECT_TRUE(leaf[0]);
    EXPECT_FALSE(leaf[1]);
    EXPECT_FALSE(leaf[2]);
    EXPECT_EQ(leaf.count(3), 0u);
}

TEST(Frames, LeafOperationsAreThe50ThatCannotRaise) {
    int n = 0;
    for (int op = 0; op <= ir::HALT; op++) n += ir::LeafOp(ir::Op(op));
    EXPECT_EQ(n, 50);
    for (ir::Op op : {ir::DIV, ir::MOD, ir::SHL, ir::CALL, ir::CALL_VALUE, ir::PRINT_INT}) {
        EXPECT_FALSE(ir::LeafOp(op)) << ir::String(op);
    }
}

TEST(Frames, UsedUpWordsOfCallsAndRaises) {
    auto program =
        testing::Compile("fn f(a: str, n: int): int {\n  return n\n}\nprint(f(\"x\", 1))\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    const ir::Instr call{ir::CALL, 0};
    struct Case {
        ir::Instr in;
        int64_t words;
    } cases[] = {{{ir::MAKE_ERROR}, 3}, {{ir::THROW}, 1},    {{ir::FAIL}, 2}, {call, 3},
                 {{ir::DIV}, 0},        {{ir::PRINT_STR}, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(usesUp(program.value(), c.in), c.words) << ir::String(c.in.Op);
    }
}

TEST(Frames, SitesShareRecordsAndCountFromOne) {
    ir::Program p = code({{ir::PUSH_INT, 1},
                          {ir::PRINT_INT},
                          {ir::PRINT_INT},
                          {ir::PRINT_INT},
                          {ir::MAKE_ERROR},
                          {ir::PRINT_INT},
                          {ir::HALT}},
                         0);
    // Slot 2 is live from instruction 2 up to 5 at try level 1; slot 0 from 3 to the end.
    p.Lives = {{-1, 2, 2, 5, 1}, {-1, 0, 3, -1, 0}};
    sites s = newSites(p);
    // The records alone: no operand word holds a reference.
    s.refs.assign(p.Code.size(), stackRefs{});
    EXPECT_EQ(s.at(0), 0);  // no slots, no used-up words: the shared empty record
    EXPECT_EQ(s.at(1), 0);
    EXPECT_EQ(s.at(2), 1);  // slot 2
    EXPECT_EQ(s.at(3), 2);  // slots 2 and 0
    EXPECT_EQ(s.at(4), 3);  // the same slots, 3 words used up
    EXPECT_EQ(s.at(5), 4);  // slot 0 alone
    EXPECT_EQ(s.at(3), 2);
    EXPECT_EQ(s.lists[2], (std::vector<int64_t>{0, -24, 1, -8, 0}));
    EXPECT_EQ(s.lists[3], (std::vector<int64_t>{3, -24, 1, -8, 0}));

    assembler::Program out;
    s.emit(out);
    const auto& b = out.Data.Bytes;
    auto quad = [&](size_t k) {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= uint64_t(b[8 * k + size_t(i)]) << (8 * i);
        return int64_t(v);
    };
    // Five index quads, then each record as n, w, the pairs and the count of reference words.
    std::vector<int64_t> want = {5, 8,  13, 20, 27, 0, 0,   0, 1,  0, -24, 1, 0, 2,  0, -24,
                                 1, -8, 0,  0,  2,  3, -24, 1, -8, 0, 0,   1, 0, -8, 0, 0};
    ASSERT_EQ(b.size(), 8 * want.size());
    for (size_t k = 0; k < want.size(); k++) EXPECT_EQ(quad(k), want[k]) << "quad " << k;
}

TEST(Frames, TheSmallestSiteTableIsOneEmptyRecord) {
    ir::Program p = code({{ir::HALT}}, 0);
    assembler::Program out;
    newSites(p).emit(out);
    EXPECT_EQ(out.Data.Bytes.size(), 32u);
    EXPECT_EQ(out.Data.Bytes[0], 1);
    EXPECT_EQ(out.Data.Lines.back(), "    .quad 0x0, 0x0");
}

TEST(Frames, OperandWordsThatHoldReferencesFollowTheTypes) {
    const ir::Type list = ir::ListOf(ir::TypeInt);
    // A list and an int read from the same slot: only the list holds a reference.
    ir::Program p = code({{ir::LOAD_INT, 0, 0, list},  // 0
                          {ir::LOAD_INT, 0},           // 1: the same word, typed as an int
                          {ir::PUSH_INT, 0},           // 2
                          {ir::DIV},                   // 3: [list, int, int]
                          {ir::PUSH_STR, 0},           // 4
                          {ir::PUSH_INT, 5},           // 5
                          {ir::MAKE_ERROR},            // 6: uses up the code and the text
                          {ir::THROW},                 // 7
                          {ir::PRINT_INT},             // 8: reached by no jump
                          {ir::HALT}},
                         0);
    p.Strings = {"x"};
    sites s = newSites(p);
    EXPECT_EQ(s.refs[3].counted, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(s.refs[3].exact);
    EXPECT_EQ(s.words[size_t(s.at(3))], (std::vector<int64_t>{0}));
    EXPECT_EQ(s.words[size_t(s.at(6))], (std::vector<int64_t>{0}));
    EXPECT_FALSE(s.refs[8].exact);
    EXPECT_EQ(s.words[size_t(s.at(8))], (std::vector<int64_t>{-1}));
}

TEST(Frames, OnlyFunctionsThatCanOwnAValueKeepARecord) {
    auto program = testing::Compile(
        "fn half(n: int): int {\n  return n / 2\n}\n"
        "fn named(s: str): int {\n  return half(len(s))\n}\n"
        "fn listed(n: int): int {\n  xs: [int] = [n]\n  return xs[0] / n\n}\n"
        "fn guarded(n: int): int {\n  e: error = nil\n  try e {\n    return n / 0\n  }\n"
        "  return 0\n}\n"
        "print(half(4) + named(\"ab\") + listed(1) + guarded(1))\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    const auto none = recordless(program.value(), operandRefs(program.value()));
    auto plain = [&](int64_t f) { return none.count(f) && none.at(f); };
    EXPECT_TRUE(plain(0));
    EXPECT_FALSE(plain(1));  // its str parameter is a counted variable
    EXPECT_FALSE(plain(2));
    EXPECT_FALSE(plain(3));
}

TEST(Frames, TextOperationsConversionsAndPrimitivesKeepTheWordsExact) {
    auto program = testing::Compile(
        "fn shout(s: str): str {\n  parts: [str] = s.upper().split(\",\")\n"
        "  n: int = convert(parts[0])\n  t: str = convert(n)\n  return t.trim()\n}\n"
        "print(shout(\"12,ab\"))\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    const ir::Program& p = program.value();
    const auto refs = operandRefs(p);
    int strOps = 0, converts = 0;
    // Up to the function's return every word is known (what follows it is reached by none).
    for (size_t i = 0; i < p.Code.size() && p.Code[i].Op != ir::RET; i++) {
        EXPECT_TRUE(refs[i].exact) << "instruction " << i << " " << ir::String(p.Code[i].Op);
        strOps += p.Code[i].Op == ir::STR;
        converts += p.Code[i].Op == ir::CONVERT;
    }
    EXPECT_GE(strOps, 3);
    EXPECT_EQ(converts, 2);
}

TEST(Frames, PrimitivesSharingAnInstructionWithOtherWordsHaveNoEffect) {
    // __bits and __float share RETYPE 0 with the buffer and vector retypes: one word each way,
    // but only the latter hold references, so the instruction alone can't say.
    EXPECT_FALSE(ir::PrimitiveEffectOf(ir::RETYPE, 0));
    const auto sqrt = ir::PrimitiveEffectOf(ir::FSQRT, 0);
    ASSERT_TRUE(sqrt);
    EXPECT_EQ(sqrt->pops, 1);
    EXPECT_EQ(sqrt->pushes, std::vector<bool>{false});
    const auto env = ir::PrimitiveEffectOf(ir::GETENV, 0);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->pops, 2);
    EXPECT_EQ(env->pushes, (std::vector<bool>{true, false}));
}

int64_t funcNamed(const ir::Program& p, const std::string& name) {
    for (size_t f = 0; f < p.Funcs.size(); f++) {
        if (p.Funcs[f].Name == name) return int64_t(f);
    }
    ADD_FAILURE() << "no function " << name;
    return -1;
}

TEST(Frames, BorrowedParametersAreASuffixOfTheOnesOnlyRead) {
    auto program = testing::Compile(
        "fn reads(l: [int], s: str): int {\n  return len(l) + len(s)\n}\n"
        "fn stores(s: str): str {\n  s = \"${s}x\"\n  return s\n}\n"
        "fn frees(l: [int]): int {\n  free(l)\n  return 1\n}\n"
        "fn mixed(s: str, n: int, l: [int]): int {\n  s = \"x\"\n  return len(l) + n\n}\n"
        "fn suffix(l: [int], s: str): int {\n  s = \"y\"\n  return len(l) + len(s)\n}\n"
        "fn leafy(l: [int]): int {\n  return 1\n}\n"
        "fn valued(l: [int]): int {\n  return len(l)\n}\n"
        "l: [int] = [1]\n"
        "f: fn([int]): int = valued\n"
        "print(reads(l, \"a\") + len(stores(\"b\")) + frees(l) + mixed(\"c\", 1, l) +\n"
        "  suffix(l, \"d\") + leafy(l) + f(l))\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    const ir::Program& p = program.value();
    const borrowing b = borrowedParams(p, ir::Leaves(p));
    struct Case {
        const char* fn;
        std::vector<bool> want;  // empty: nothing borrowed
    } cases[] = {
        {"reads", {true, true}}, {"stores", {}}, {"frees", {}}, {"mixed", {false, false, true}},
        {"suffix", {}},  // s is replaced, so l, dropped before it, stays owned too
        {"leafy", {}},   // a leaf
        {"valued", {}},  // called only as a value
    };
    for (const Case& c : cases) {
        const std::vector<bool>* got = b.of(funcNamed(p, c.fn));
        EXPECT_EQ(got ? *got : std::vector<bool>{}, c.want) << c.fn;
    }
}

TEST(Frames, FieldStoresFollowDirectCallsAndStopAtValues) {
    auto program = testing::Compile(
        "obj B {\n  items: [int] = []\n  name: str = \"\"\n}\n"
        "fn set(b: B) {\n  b.items = [2]\n}\n"
        "fn calls(b: B) {\n  set(b)\n}\n"
        "fn viaValue(g: fn(B), b: B) {\n  g(b)\n}\n"
        "fn reads(b: B): int {\n  return len(b.items)\n}\n"
        "b: B = B {}\n"
        "set(b)\ncalls(b)\nviaValue(set, b)\nprint(reads(b))\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    const ir::Program& p = program.value();
    const borrowing b = borrowedParams(p, ir::Leaves(p));
    const int64_t obj = int64_t(p.Funcs[size_t(funcNamed(p, "reads"))].Params[0]);
    struct Case {
        const char* fn;
        int64_t field;
        bool kept;
    } cases[] = {
        {"set", 0, false},  {"set", 1, true},       {"calls", 0, false},
        {"calls", 1, true}, {"viaValue", 1, false}, {"reads", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.keepsField(funcNamed(p, c.fn), obj, c.field), c.kept) << c.fn << " " << c.field;
    }
}

}  // namespace
}  // namespace mivo::codegen
