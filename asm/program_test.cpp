// The data section's definers and the program listing.
#include "asm/program.h"

#include <gtest/gtest.h>

#include "asm/testing.h"
#include "tests/need.h"

namespace mivo::assembler {
namespace {

using testing::Hex;
using testing::HexText;

// Each case runs its definers on a fresh Data and compares four results: the raw bytes, the
// listing lines, the symbol offsets and the message of Check. In listing text, characters outside
// the printable range appear as three-digit octal escapes, so the byte 01 becomes \001 and a
// following digit could not be read as part of it.
TEST(Data, Definers) {
    struct Case {
        const char* name;
        void (*build)(Data&);
        const char* bytes;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, int64_t>> syms;
        const char* check = "";  // the message of Check, empty for none
    };
    const Case cases[] = {
        {"ascii escapes",
         [](Data& d) { d.Ascii("s", "a\"\\\t\n\x01"); },
         "61 22 5C 09 0A 01",
         {"s:", "    .ascii \"a\\\"\\\\\\t\\n\\001\""},
         {{"s", 0}}},
        {"multi-byte characters byte by byte",
         [](Data& d) { d.Ascii("e", "\xC3\xA9~\x7F"); },
         "C3 A9 7E 7F",
         {"e:", "    .ascii \"\\303\\251~\\177\""},
         {{"e", 0}}},
        {"empty ascii",
         [](Data& d) {
             // An empty text still defines its symbol, at the current end: offset 3, with no bytes
             // of its own.
             d.Ascii("a", "xyz");
             d.Ascii("b", "");
         },
         "78 79 7A",
         {"a:", "    .ascii \"xyz\"", "b:", "    .ascii \"\""},
         {{"a", 0}, {"b", 3}}},
        {"quad after five bytes aligns",
         [](Data& d) {
             // Five bytes are followed by three zeros of padding, so q lands at 8. The value 258
             // is 0x102 and is stored as 02 01.
             d.Ascii("s", "hello");
             d.Quad("q", 258);
         },
         "68 65 6C 6C 6F 00 00 00 02 01 00 00 00 00 00 00",
         {"s:", "    .ascii \"hello\"", "    .balign 8", "q:", "    .quad 258"},
         {{"s", 0}, {"q", 8}}},
        {"quad on an aligned end adds nothing",
         [](Data& d) {
             // The .balign line is written even when no padding is needed. Quad prints its value
             // as unsigned decimal, unlike Quads, which prints hex.
             d.Quad("a", 1);
             d.Quad("b", ~uint64_t(0));
         },
         "01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF",
         {"    .balign 8", "a:", "    .quad 1", "    .balign 8",
          "b:", "    .quad 18446744073709551615"},
         {{"a", 0}, {"b", 8}}},
        {"quads two to a line",
         [](Data& d) {
             // An odd count leaves the last value on a line of its own.
             const uint64_t v[] = {1, 255, 0};
             d.Quads("t", v);
         },
         "01 00 00 00 00 00 00 00 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         {"    .balign 8", "t:", "    .quad 0x1, 0xff", "    .quad 0x0"},
         {{"t", 0}}},
        {"quads hex without leading zeros",
         [](Data& d) {
             const uint64_t v[] = {0xDEADBEEF00000000, 0x10};
             d.Quads("t", v);
         },
         "00 00 00 00 EF BE AD DE 10 00 00 00 00 00 00 00",
         {"    .balign 8", "t:", "    .quad 0xdeadbeef00000000, 0x10"},
         {{"t", 0}}},
        {"empty quads pad only",
         [](Data& d) {
             // The symbol is defined after the padding, so t is 8, the end of the section,
             // although no value follows.
             d.Ascii("s", "ab");
             d.Quads("t", {});
         },
         "61 62 00 00 00 00 00 00",
         {"s:", "    .ascii \"ab\"", "    .balign 8", "t:"},
         {{"s", 0}, {"t", 8}}},
        {"a name defined again takes the new offset",
         [](Data& d) {
             // Both texts stay in the bytes and the listing; only the entry in Syms moves, from 0
             // to 2. The clash comes to light through Check.
             d.Ascii("s", "ab");
             d.Ascii("s", "c");
         },
         "61 62 63",
         {"s:", "    .ascii \"ab\"", "s:", "    .ascii \"c\""},
         {{"s", 2}},
         "asm: data symbol \"s\" is defined twice"},
        {"the first name defined again is reported, across definers",
         [](Data& d) {
             // b is defined again before a is, so b is reported although a was defined first. The
             // offsets follow from the padding: b moves from 8 to 16, the empty a also lands on
             // 16, and q ends at 24.
             d.Ascii("a", "x");
             d.Quad("b", 1);
             d.Quads("b", {});
             d.Ascii("a", "");
             d.Quad("q\\\"", 2);
             d.Quad("q\\\"", 3);
         },
         "78 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 "
         "00 00 00",
         {"a:", "    .ascii \"x\"", "    .balign 8", "b:", "    .quad 1", "    .balign 8",
          "b:", "a:", "    .ascii \"\"", "    .balign 8", "q\\\":", "    .quad 2", "    .balign 8",
          "q\\\":", "    .quad 3"},
         {{"a", 16}, {"b", 16}, {"q\\\"", 24}},
         "asm: data symbol \"b\" is defined twice"},
        {"a quoted name in the message",
         [](Data& d) {
             // The listing shows the name as given, while the message quotes it and escapes its
             // backslash and quote.
             d.Quad("q\\\"", 2);
             d.Quad("q\\\"", 3);
         },
         "02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00",
         {"    .balign 8", "q\\\":", "    .quad 2", "    .balign 8", "q\\\":", "    .quad 3"},
         {{"q\\\"", 8}},
         "asm: data symbol \"q\\\\\\\"\" is defined twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Data d;
        c.build(d);
        EXPECT_EQ(HexText(d.Bytes), HexText(Hex(c.bytes)));
        EXPECT_EQ(d.Lines, c.lines);
        // Equal sizes together with the lookups below rule out extra symbols as well as absent
        // ones.
        EXPECT_EQ(d.Syms.size(), c.syms.size());
        for (const auto& [name, offset] : c.syms) {
            ASSERT_TRUE(d.Has(name));
            EXPECT_EQ(d.Syms.at(name), offset);
        }
        EXPECT_FALSE(d.Has("missing"));
        support::Error err = d.Check();
        // An error that is not set counts as the empty text, which matches the default of check.
        EXPECT_EQ(err ? err.Message() : "", c.check);
    }
}

TEST(Import, Sym) {
    EXPECT_EQ((Import{"kernel32.dll", "ExitProcess"}).Sym(), "__imp_ExitProcess");
}

// Both section headers appear even with nothing in them, and the entry name is declared global
// without a label of that name being required.
TEST(Program, EmptyListing) {
    Program p;
    p.Entry = "_start";
    EXPECT_EQ(p.Listing(),
              "# Generated by the Mivo compiler (GNU as, Intel syntax)\n"
              ".intel_syntax noprefix\n"
              ".globl _start\n\n.text\n\n.data\n");
}

// Imports show up as comment lines in the order added, under the name Sym builds, which is also
// the name CallRIP must be given. Finish is never called here: the listing is built from the
// lines.
TEST(Program, Listing) {
    Program p;
    p.Entry = "main";
    p.Imports.push_back({"kernel32.dll", "ExitProcess"});
    p.Imports.push_back({"ws2_32.dll", "send"});
    p.Text.Label("main");
    p.Text.Comment("entry");
    p.Text.CallRIP("__imp_ExitProcess");
    p.Data.Ascii("str0", "hi\n");
    EXPECT_EQ(p.Listing(),
              "# Generated by the Mivo compiler (GNU as, Intel syntax)\n"
              ".intel_syntax noprefix\n"
              "# import __imp_ExitProcess from kernel32.dll\n"
              "# import __imp_send from ws2_32.dll\n"
              ".globl main\n\n.text\n"
              "main:\n"
              "    # entry\n"
              "    call qword ptr [rip + __imp_ExitProcess]\n"
              "\n.data\n"
              "str0:\n"
              "    .ascii \"hi\\n\"\n");
}

TEST(Program, ListingMatchesGnuAs) {
    MIVO_NEED(testing::HaveGas(), "GNU as is not installed");
    // The whole listing is a valid GNU as file whose sections hold exactly our bytes.
    Program p;
    p.Entry = "_start";
    Text& t = p.Text;
    t.Label("_start");
    t.Comment("in: nothing; out: never returns");
    t.LeaRIP(rsi, "msg");
    t.MovImm(rdx, 5);
    t.LoadRIP(rax, "word");
    t.MovsdLoadRIP(xmm0, "table");
    t.Label(".L1");
    t.Dec(rdx);
    t.Jcc(Cond::NE, ".L1");
    t.Call("helper");
    t.Jmp(".L2");
    t.Label("helper");
    t.Ret();
    t.Label(".L2");
    t.MovImm(rax, 60);
    t.Syscall();
    Data& d = p.Data;
    // Covers quote, backslash, tab, newline, a control character and bytes above 7F in one text.
    // The explicit length must equal the number of characters, 13, and leaves word in need of
    // three bytes of padding.
    d.Ascii("msg", std::string("a\"b\\c\td\ne\x01\xC3\xA9\x7F", 13));
    d.Quad("word", 0x8000000000000000);
    // One byte after an aligned quad forces seven bytes of padding before table, so the .balign
    // lines are checked against our own alignment.
    d.Ascii("odd", "x");
    const uint64_t v[] = {1, 2, ~uint64_t(0)};
    d.Quads("table", v);
    // Fills Code and Fixups for the comparison below; Listing itself does not depend on it.
    ASSERT_FALSE(t.Finish());

    testing::Assembled a = testing::Assemble(p.Listing());
    ASSERT_EQ(a.error, "");
    for (const Fixup& f : t.Fixups) {
        // Clears the symbol fields in the assembler's output, since Finish leaves them zero in
        // Code. The data section holds no symbol addresses here and is compared as it is.
        for (int k = 0; k < 4; k++) a.text[size_t(f.Offset + k)] = 0;
    }
    EXPECT_EQ(HexText(t.Code), HexText(a.text));
    EXPECT_EQ(HexText(d.Bytes), HexText(a.data));
}

}  // namespace
}  // namespace mivo::assembler
