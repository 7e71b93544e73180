// The virtual stack's pushes, registers, flags and borrowed operands, read from the listing.
#include "codegen/vstack.h"

#include <gtest/gtest.h>

#include "codegen/linux/linux.h"

namespace mivo::codegen {
namespace {

using namespace assembler;

struct Fixture {
    Program p;
    linux os;
    runtime rt{p, os};
    std::vector<std::string> strings = {"hello", "x"};
    vstack vs = newVstack(p.Text, rt, strings);

    std::string lines() const {
        std::string out;
        for (const std::string& l : p.Text.Lines) out += l.substr(4) + "\n";
        return out;
    }
};

ventry constant(int64_t v) {
    ventry e;
    e.kind = vConst;
    e.val = v;
    return e;
}
ventry ofKind(int kind, int64_t slot, int64_t val = 0) {
    ventry e;
    e.kind = kind;
    e.slot = slot;
    e.val = val;
    return e;
}

TEST(Vstack, PushesEachKindOfEntry) {
    struct Case {
        ventry e;
        const char* want;
    } cases[] = {
        {constant(2147483647), "push 2147483647\n"},
        {constant(-2147483648LL), "push -2147483648\n"},
        {constant(2147483648LL), "movabs rax, 2147483648\npush rax\n"},
        {ofKind(vSlot, 1), "mov rax, qword ptr [rbp - 16]\npush rax\n"},
        {ofKind(vCounted, 0), "mov rax, qword ptr [rbp - 8]\npush rax\ncall mivo_ref\n"},
        {ofKind(vTextSlot, 2, 1),
         "mov rax, qword ptr [rbp - 24]\npush rax\nmov rax, qword ptr [rbp - 32]\npush rax\n"
         "mov rax, qword ptr [rbp - 24]\ncall mivo_ref\n"},
        {ofKind(vTextSlot, 2, 0),
         "mov rax, qword ptr [rbp - 24]\npush rax\nmov rax, qword ptr [rbp - 32]\npush rax\n"},
        {ofKind(vTextConst, 0, 0), "lea rax, [rip + str0]\npush rax\npush 5\n"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.vs.push(c.e);
        f.vs.flush();
        EXPECT_EQ(f.lines(), c.want);
        EXPECT_TRUE(f.vs.entries.empty());
    }
}

TEST(Vstack, ASixthRegisterFlushesTheFiveAndStartsOverWithR8) {
    Fixture f;
    for (int i = 0; i < 5; i++) f.vs.result(rax);
    EXPECT_EQ(f.vs.entries.size(), 5u);
    const Reg r = f.vs.alloc();
    EXPECT_EQ(r, r8);
    EXPECT_TRUE(f.vs.entries.empty());
    EXPECT_EQ(f.lines(),
              "mov r8, rax\nmov r9, rax\nmov r10, rax\nmov rsi, rax\nmov rdi, rax\n"
              "push r8\npush r9\npush r10\npush rsi\npush rdi\n");
}

TEST(Vstack, AFlagsEntryIsSettledBeforeAPush) {
    Fixture f;
    ventry flags;
    flags.kind = vFlags;
    flags.cc = Cond::L;
    f.vs.entries.push_back(flags);
    f.vs.push(constant(1));
    ASSERT_EQ(f.vs.entries.size(), 2u);
    EXPECT_EQ(f.vs.entries[0].kind, vReg);
    EXPECT_EQ(f.lines(), "setl dl\nmovzx edx, dl\nmov r8, rdx\n");
}

TEST(Vstack, FloatConstantsAreStoredOnce) {
    Fixture f;
    const int64_t one = 0x3ff0000000000000;
    f.vs.intoX(constant(0), xmm2);
    f.vs.intoX(constant(one), xmm3);
    f.vs.intoX(constant(one), xmm4);
    EXPECT_EQ(f.lines(),
              "pxor xmm2, xmm2\nmovsd xmm3, qword ptr [rip + mivo_f_3ff0000000000000]\n"
              "movsd xmm4, qword ptr [rip + mivo_f_3ff0000000000000]\n");
    EXPECT_TRUE(f.p.Data.Has("mivo_f_3ff0000000000000"));
    EXPECT_FALSE(f.p.Data.Check());
}

TEST(Vstack, BorrowedTextsArePushedWithoutReferences) {
    struct Case {
        const char* name;
        std::vector<ventry> entries;
        ir::Instr in;
        std::vector<int64_t> noDrop;  // empty: nothing is borrowed
    } cases[] = {
        // CONCAT of two texts: a counted slot text below a literal.
        {"counted under literal",
         {ofKind(vTextSlot, 0, 1), ofKind(vTextConst, 1)},
         {ir::CONCAT, 2},
         {3}},
        // Only literals: nothing counted to save.
        {"literals only",
         {ofKind(vTextConst, 0), ofKind(vTextConst, 1), ofKind(vTextConst, 0)},
         {ir::CONCAT, 3},
         {}},
        // Three texts, one counted among them: its pointer depth alone.
        {"one counted of three",
         {ofKind(vTextConst, 0), ofKind(vTextSlot, 4, 1), ofKind(vTextConst, 1)},
         {ir::CONCAT, 3},
         {3}},
        // A two-word text straddling the boundary of the borrowed words.
        {"straddling", {ofKind(vTextSlot, 0, 1), ofKind(vSlot, 3)}, {ir::PRINT_STR}, {}},
        // Fewer entries than words.
        {"too few", {ofKind(vCounted, 3)}, {ir::PRINT_STR}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.vs.entries = c.entries;
        f.vs.borrowFor(c.in);
        std::vector<int64_t> marked;
        for (const auto& [k, v] : f.rt.noDrop) {
            if (v) marked.push_back(k);
        }
        EXPECT_EQ(marked, c.noDrop);
        if (c.noDrop.empty()) {
            EXPECT_EQ(f.vs.entries.size(), c.entries.size());
            EXPECT_EQ(f.lines(), "");
        } else {
            EXPECT_TRUE(f.vs.entries.empty());
            EXPECT_EQ(f.lines().find("mivo_ref"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace mivo::codegen
