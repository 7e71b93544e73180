// Jumps, calls, returns and setcc; labels and the sizing of jumps in Finish.
#include <gtest/gtest.h>

#include "asm/testing.h"
#include "asm/x64.h"
#include "tests/need.h"

namespace mivo::assembler {
namespace {

using testing::Case;
using testing::Hex;
using testing::HexText;

// The number and name that end the first two rows are the offset of the zeroed four-byte field and
// the symbol it refers to: 1 after the single opcode byte E8, 2 after FF 15. The CallMem rows walk
// through the addressing special cases: rsp and r12 take a SIB byte, rbp and r13 take a zero
// displacement byte even for offset 0, and 4096 does not fit a signed byte and takes four.
const Case kControl[] = {
    {[](Text& t) { t.Call("mivo_alloc"); }, "E8 00 00 00 00", "call mivo_alloc", 1, "mivo_alloc"},
    {[](Text& t) { t.CallRIP("__imp_ExitProcess"); }, "FF 15 00 00 00 00",
     "call qword ptr [rip + __imp_ExitProcess]", 2, "__imp_ExitProcess"},
    {[](Text& t) { t.CallReg(r11); }, "41 FF D3", "call r11"},
    {[](Text& t) { t.CallReg(rax); }, "FF D0", "call rax"},
    {[](Text& t) { t.CallMem(r13, 16); }, "41 FF 55 10", "call qword ptr [r13 + 16]"},
    {[](Text& t) { t.CallMem(rsp, 0); }, "FF 14 24", "call qword ptr [rsp]"},
    {[](Text& t) { t.CallMem(rbp, 0); }, "FF 55 00", "call qword ptr [rbp]"},
    {[](Text& t) { t.CallMem(r13, 0); }, "41 FF 55 00", "call qword ptr [r13]"},
    {[](Text& t) { t.CallMem(r12, -8); }, "41 FF 54 24 F8", "call qword ptr [r12 - 8]"},
    {[](Text& t) { t.CallMem(rax, 4096); }, "FF 90 00 10 00 00", "call qword ptr [rax + 4096]"},
    {[](Text& t) { t.JmpReg(rax); }, "FF E0", "jmp rax"},
    {[](Text& t) { t.JmpReg(r15); }, "41 FF E7", "jmp r15"},
    {[](Text& t) { t.Ret(); }, "C3", "ret"},
    {[](Text& t) { t.Leave(); }, "C9", "leave"},
    {[](Text& t) { t.SetCC(Cond::E, al); }, "0F 94 C0", "sete al"},
    {[](Text& t) { t.SetCC(Cond::G, bl); }, "0F 9F C3", "setg bl"},
    {[](Text& t) { t.SetCC(Cond::B, cl); }, "0F 92 C1", "setb cl"},
    {[](Text& t) { t.SetCC(Cond::NP, dl); }, "0F 9B C2", "setnp dl"},
};

TEST(Control, Encodes) {
    testing::RunCases(kControl);
}
TEST(Control, MatchesGnuAs) {
    testing::GasCheck(kControl);
}

// Ties the condition constants to the processor's numbering, since both instructions add that
// number to a base opcode. For Cond::B, number 2, the expected code is 72 FE 0F 92 C0.
TEST(Cond, SuffixesDriveJccAndSetcc) {
    struct Want {
        Cond c;
        const char* suffix;
    };
    const Want table[] = {{Cond::B, "b"},   {Cond::AE, "ae"}, {Cond::E, "e"}, {Cond::NE, "ne"},
                          {Cond::BE, "be"}, {Cond::A, "a"},   {Cond::S, "s"}, {Cond::NS, "ns"},
                          {Cond::P, "p"},   {Cond::NP, "np"}, {Cond::L, "l"}, {Cond::GE, "ge"},
                          {Cond::LE, "le"}, {Cond::G, "g"}};
    // The x86 codes 0 and 1, the overflow conditions, have no constant in this table, so counting
    // starts at 2. The table must stay in numeric order for the counter to match.
    uint8_t code = 2;
    for (const Want& w : table) {
        SCOPED_TRACE(w.suffix);
        EXPECT_EQ(w.c.n, code++);
        Text t;
        // The label takes Lines[0], which puts the jump at Lines[1] and the setcc at Lines[2]. As
        // the jump targets itself, its displacement is -2, or FE.
        t.Label(".L0");
        t.Jcc(w.c, ".L0");
        t.SetCC(w.c, al);
        EXPECT_EQ(t.Lines[1], std::string("    j") + w.suffix + " .L0");
        EXPECT_EQ(t.Lines[2], std::string("    set") + w.suffix + " al");
        ASSERT_FALSE(t.Finish());
        EXPECT_EQ(t.Code, Bytes({uint8_t(0x70 + w.c.n), 0xFE, 0x0F, uint8_t(0x90 + w.c.n), 0xC0}));
    }
    // Numbers without a named condition give an empty suffix.
    EXPECT_EQ(Cond{0}.String(), "");
    EXPECT_EQ(Cond{255}.String(), "");
}

// n one-byte instructions as filler.
void fill(Text& t, int n) {
    // Ret is one byte long, so n is also the distance in bytes that the filler adds.
    for (int i = 0; i < n; i++) t.Ret();
}

TEST(Finish, JumpSizing) {
    struct SizingCase {
        const char* name;
        void (*build)(Text&);
        const char* head;  // the expected first bytes of the code
    };
    const SizingCase cases[] = {
        {"forward 127 stays short",
         [](Text& t) {
             // A displacement counts from the end of the jump, so the filler alone is the
             // distance: 127 is the largest signed byte.
             t.Jmp("x");
             fill(t, 127);
             t.Label("x");
         },
         "EB 7F"},
        {"forward 128 becomes long",
         [](Text& t) {
             // The filler lies after the jump, so lengthening the jump leaves the distance at 128,
             // which is 80 00 00 00 in little-endian order.
             t.Jmp("x");
             fill(t, 128);
             t.Label("x");
         },
         "E9 80 00 00 00"},
        {"conditional long takes six bytes",
         [](Text& t) {
             // A long conditional jump has a two-byte opcode and four displacement bytes, growing
             // by four where a plain jmp grows by three.
             t.Jcc(Cond::E, "x");
             fill(t, 128);
             t.Label("x");
         },
         "0F 84 80 00 00 00"},
        {"jump to itself",
         [](Text& t) {
             t.Label("x");
             t.Jmp("x");
         },
         "EB FE"},
        {"jump to the next instruction",
         [](Text& t) {
             // A jump over nothing is kept with displacement 0, not dropped.
             t.Jcc(Cond::NE, ".L1");
             t.Label(".L1");
         },
         "75 00"},
    };
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Text t;
        c.build(t);
        ASSERT_FALSE(t.Finish());
        Bytes head = Hex(c.head);
        // Stops the case before the iterator arithmetic below could run past the end of a short
        // result.
        ASSERT_GE(t.Code.size(), head.size());
        EXPECT_EQ(HexText(Bytes(t.Code.begin(), t.Code.begin() + long(head.size()))),
                  HexText(head));
    }
}

TEST(Finish, BackwardJumpLimits) {
    // d = -128 is the farthest short backward jump.
    Text t;
    t.Label("top");
    // A backward distance includes the jump itself: 126 + 2 = 128.
    fill(t, 126);
    t.Jmp("top");
    ASSERT_FALSE(t.Finish());
    ASSERT_EQ(t.Code.size(), 128u);
    EXPECT_EQ(t.Code[126], 0xEB);
    EXPECT_EQ(t.Code[127], 0x80);

    Text u;
    u.Label("top");
    // One byte more makes the short distance -129, out of range. The long form adds its own five
    // bytes, so the stored value is -(127 + 5) = -132.
    fill(u, 127);
    u.Jmp("top");
    ASSERT_FALSE(u.Finish());
    ASSERT_EQ(u.Code.size(), 132u);
    EXPECT_EQ(HexText(Bytes(u.Code.begin() + 127, u.Code.end())), "E9 7C FF FF FF");  // -132
}

TEST(Finish, LengtheningCascades) {
    // The first jump fits until the second one, inside its span, grows by four bytes.
    Text t;
    t.Jmp("near");
    t.Jcc(Cond::L, "far");
    // With the conditional jump short, the distance to near is 2 + 125 = 127 and the first jump
    // still fits. Once the conditional jump takes six bytes it is 131, or 83 hex, and the first
    // jump must grow too.
    fill(t, 125);
    t.Label("near");
    // Puts far 125 + 200 = 325 bytes past the conditional jump, so that jump is long whatever
    // happens to the first one.
    fill(t, 200);
    t.Label("far");
    ASSERT_FALSE(t.Finish());
    EXPECT_EQ(HexText(Bytes(t.Code.begin(), t.Code.begin() + 11)),
              "E9 83 00 00 00 0F 8C 45 01 00 00");
    // 5 + 6 + 125 = 136; a further 200 bytes give far.
    EXPECT_EQ(t.Labels.at("near"), 136);
    EXPECT_EQ(t.Labels.at("far"), 336);
    EXPECT_EQ(t.Code.size(), 336u);  // a label after the last instruction: the total length
}

TEST(Finish, FixupsAndLabelsInCodeOrder) {
    Text t;
    t.Label("main");
    t.Call("f");           // 0..5, field at 1
    t.Jmp("end");          // 5..7
    t.LeaRIP(rax, "msg");  // 7..14, field at 10
    t.Label("end");
    t.MovsdLoadRIP(xmm8, "k");  // 14..23, field at 19
    t.Label("f");
    t.CallRIP("__imp_GetSystemTimePreciseAsFileTime");  // 23..29, field at 25
    t.CmpRIPImm("depth", 10000);                        // 29..40, field at 32, then imm32
    ASSERT_FALSE(t.Finish());
    ASSERT_EQ(t.Fixups.size(), 5u);
    // The call keeps its fixup although f is a label in this same code. Jumps leave none, since
    // Finish fills in their displacement.
    EXPECT_EQ(t.Fixups[0], (Fixup{1, 4, "f"}));
    EXPECT_EQ(t.Fixups[1], (Fixup{10, 4, "msg"}));
    EXPECT_EQ(t.Fixups[2], (Fixup{19, 4, "k"}));
    EXPECT_EQ(t.Fixups[3], (Fixup{25, 4, "__imp_GetSystemTimePreciseAsFileTime"}));
    // The second number is the distance from the field to the end of the instruction, from which
    // RIP-relative addresses count. Here an imm32 follows the field, so it is 8: 32 + 8 = 40.
    EXPECT_EQ(t.Fixups[4], (Fixup{32, 8, "depth"}));
    EXPECT_EQ(t.Labels.size(), 3u);
    EXPECT_EQ(t.Labels.at("main"), 0);
    EXPECT_EQ(t.Labels.at("end"), 14);
    EXPECT_EQ(t.Labels.at("f"), 23);
    EXPECT_EQ(t.Code[5], 0xEB);
    // The jump ends at 7 and its target is at 14.
    EXPECT_EQ(t.Code[6], 7);
}

TEST(Finish, EmptyText) {
    Text t;
    ASSERT_FALSE(t.Finish());
    EXPECT_TRUE(t.Code.empty());
    EXPECT_TRUE(t.Labels.empty());
    EXPECT_TRUE(t.Fixups.empty());
}

TEST(Finish, RunsAgainAfterMoreCode) {
    Text t;
    t.Jmp("x");
    fill(t, 200);
    t.Label("x");
    t.Call("x");
    ASSERT_FALSE(t.Finish());
    // A copy, because the second Finish rebuilds t.Code.
    Bytes first = t.Code;
    // Ends at 212 with x at 205, a distance of -7, so it stays short and adds two bytes.
    t.Jmp("x");
    ASSERT_FALSE(t.Finish());
    EXPECT_EQ(Bytes(t.Code.begin(), t.Code.begin() + long(first.size())), first);
    EXPECT_EQ(t.Code.size(), first.size() + 2);
    ASSERT_EQ(t.Fixups.size(), 1u);  // rebuilt, not appended to
    // The long jump takes 5 bytes and the filler 200, so the call starts at 205 and its field
    // follows the opcode.
    EXPECT_EQ(t.Fixups[0].Offset, 206);
    EXPECT_EQ(t.Labels.at("x"), 205);
}

TEST(Finish, Errors) {
    struct ErrorCase {
        const char* name;
        void (*build)(Text&);
        const char* message;
    };
    const ErrorCase cases[] = {
        {"label twice",
         [](Text& t) {
             t.Label("loop");
             t.Ret();
             t.Label("loop");
         },
         "asm: label \"loop\" is defined twice"},
        {"undefined target",
         [](Text& t) {
             t.Label(".L1");
             // Both jumps lack a target; the one that comes first in the code is reported.
             t.Jmp(".L9");
             t.Jcc(Cond::E, ".L8");
         },
         "asm: jump to undefined label \".L9\""},
        {"label faults come first",
         [](Text& t) {
             // The bad jump precedes the duplicate in the code, yet the duplicate is reported, as
             // labels are checked before jump targets.
             t.Jmp("nowhere");
             t.Label("a");
             t.Label("a");
         },
         "asm: label \"a\" is defined twice"},
        {"the first of several duplicates",
         [](Text& t) {
             // The name reported is the one whose second definition comes first, not the one
             // defined first.
             t.Label("b");
             t.Label("a");
             t.Label("a");
             t.Label("b");
         },
         "asm: label \"a\" is defined twice"},
        {"a symbol that code refers to is no label",
         [](Text& t) {
             // Calls and RIP loads may name symbols that no label defines, but a jump target must
             // be a label in this text.
             t.Call("helper_routine_with_a_long_name");
             t.LeaRIP(rax, "msg");
             t.Jcc(Cond::NE, "msg");
         },
         "asm: jump to undefined label \"msg\""},
        {"names are quoted with escapes", [](Text& t) { t.Jmp("a\"b\\c\n"); },
         "asm: jump to undefined label \"a\\\"b\\\\c\\n\""},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Text t;
        c.build(t);
        support::Error err = t.Finish();
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(), c.message);
    }
}

TEST(Finish, FailureLeavesPreviousResult) {
    Text t;
    t.Label("a");
    t.Call("a");
    ASSERT_FALSE(t.Finish());
    Bytes code = t.Code;
    // Adds both kinds of fault after a good result. Code, Labels and Fixups must still describe
    // the earlier successful run, not a half-built new one.
    t.Jmp("missing");
    t.Label("a");
    ASSERT_TRUE(t.Finish());
    EXPECT_EQ(t.Code, code);
    EXPECT_EQ(t.Labels.size(), 1u);
    EXPECT_EQ(t.Fixups.size(), 1u);
}

// The length of a jump is unknown until Finish has placed the labels, so before that it exists as
// an item and a listing line without bytes.
TEST(Jumps, AddItemsAndLinesButNoBytes) {
    Text t;
    t.Jcc(Cond::E, ".L7");
    t.Jcc(Cond::L, ".L7");
    t.Jmp(".L9");
    EXPECT_EQ(t.ItemCount(), 3u);
    EXPECT_EQ(t.Lines, (std::vector<std::string>{"    je .L7", "    jl .L7", "    jmp .L9"}));
    EXPECT_TRUE(t.Code.empty());
}

// A blank line precedes a label that is not local, except at the very top. These blank lines are
// entries of Lines, so indexes into Lines must count them.
TEST(Labels, ListingLines) {
    Text t;
    t.Label("main");  // the first line is never blank
    t.Ret();
    t.Label(".L12");  // local labels follow directly
    t.Comment("in: rdi");
    t.Label("mivo_alloc");
    t.Label("next");
    EXPECT_EQ(t.Lines, (std::vector<std::string>{"main:", "    ret", ".L12:", "    # in: rdi", "",
                                                 "mivo_alloc:", "", "next:"}));
    EXPECT_EQ(t.ItemCount(), 5u);  // a comment adds no item
}

TEST(Finish, MatchesGnuAsRelaxation) {
    MIVO_NEED(testing::HaveGas(), "GNU as is not installed");
    // GNU as also starts jumps short and grows them; a mix of boundary cases, cascades and
    // calls must give the same code. The labels are local (.L), which as resolves itself
    // instead of leaving relocations; the call field is masked.
    Text t;
    t.Label(".Lstart");
    t.Jmp(".Lnear");
    t.Jcc(Cond::L, ".Lfar");
    // Repeats the boundary of LengtheningCascades: 127 bytes to .Lnear until the conditional jump
    // grows.
    fill(t, 125);
    t.Label(".Lnear");
    t.Call(".Lstart");
    fill(t, 195);
    t.Label(".Lfar");
    t.Jcc(Cond::NE, ".Lnear");
    t.Jmp(".Lstart");
    t.Label(".L1");
    // Keeps the next two jumps within short range, at distances -122 and -124.
    fill(t, 120);
    t.Jcc(Cond::A, ".L1");
    t.Jcc(Cond::BE, ".L1");
    t.Jcc(Cond::G, ".L2");
    // Exactly the longest short forward jump, for the conditional jump just before.
    fill(t, 127);
    t.Label(".L2");
    t.Jmp(".L2");
    ASSERT_FALSE(t.Finish());
    std::string src = ".intel_syntax noprefix\n";
    for (const std::string& l : t.Lines) src += l + "\n";
    testing::Assembled a = testing::Assemble(src);
    ASSERT_EQ(a.error, "");
    for (const Fixup& f : t.Fixups) {
        // Finish leaves the call field zero while as writes the real displacement, so the four
        // bytes are cleared in its output before comparing.
        for (int k = 0; k < 4; k++) a.text[size_t(f.Offset + k)] = 0;
    }
    EXPECT_EQ(HexText(t.Code), HexText(a.text));
}

}  // namespace
}  // namespace mivo::assembler
