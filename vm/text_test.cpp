// The text primitives and the search behind the text methods; the methods themselves are
// covered by the program tables of tests/programs/text.
#include "vm/text.h"

#include <gtest/gtest.h>

#include <random>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

TEST(Text, Length) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", "0\n"},
        {"abc", "3\n"},
        {"h\xc3\xa9llo", "5\n"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "2\n"},
        {"\xf0\x9f\x98\x80!", "2\n"},
        // A stray continuation byte belongs to the character before it...
        {"a\x80"
         "b",
         "2\n"},
        // ...and at the very start begins the first character.
        {"\x80", "1\n"},
        {"\x80\x80z", "2\n"},
    };
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushStr(c.text);
        b.Op(ir::STR, 0, 13);
        b.Op(ir::PRINT_INT);
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).out, c.want) << c.text;
    }
}

// The search switches to its table after many failed comparisons; both paths must find what a
// plain search finds, from every start, on texts made to repeat themselves.
TEST(Text, SearchAgreesWithAPlainSearch) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; round++) {
        const char alphabet = round % 2 ? 'b' : 'c';
        auto word = [&](size_t n) {
            std::string w;
            for (size_t k = 0; k < n; k++) {
                w += static_cast<char>('a' + rng() % (alphabet - 'a' + 1));
            }
            return w;
        };
        const std::string text = round < 20 ? std::string(3000, 'a') : word(rng() % 300);
        const std::string needle =
            round < 20 ? std::string(rng() % 40, 'a') + "b" : word(rng() % 8);
        Searcher search(text, needle);
        size_t from = 0;
        // Successive searches from just after each hit, as split and replace make them.
        for (;;) {
            const size_t want = std::string_view(text).find(needle, from);
            ASSERT_EQ(search.Find(from), want) << text << " / " << needle << " from " << from;
            if (want == std::string_view::npos) break;
            from = want + (needle.empty() ? 1 : needle.size());
            if (from > text.size()) break;
        }
    }
}

TEST(Text, Find) {
    struct Case {
        std::string text, needle;
        int64_t start, want;
    } cases[] = {
        {"abcb", "b", 2, 3},
        {"abcb", "b", 4, -1},
        {"abcb", "b", 5, -1},
        {"abcb", "b", -1, -1},
        {"abcb", "", 4, 4},
        {"abcb", "", 0, 0},
        {"abcb", "", 5, -1},
        {"", "", 0, 0},
        {"abcb", "cb", 0, 2},
        {"ab", "abc", 0, -1},
        {"a\x80"
         "b",
         "\x80", 0, 1},
    };
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushStr(c.text);
        b.PushStr(c.needle);
        b.PushInt(c.start);
        b.Op(ir::FIND);
        b.Op(ir::PRINT_INT);
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).out, std::to_string(c.want) + "\n") << c.text << c.start;
    }
}

TEST(Text, MaskValidAndFloatBits) {
    EXPECT_EQ(MaskText("abcdef", std::string("\x01\x02\x03\x04", 4)).s(), "````dd");
    // A key shorter than four bytes repeats at its own length; an empty one changes nothing.
    EXPECT_EQ(MaskText("abcd", std::string("\x01", 1)).s(), "`cbe");
    EXPECT_EQ(MaskText("abc", "").s(), "abc");
    EXPECT_EQ(MaskText("", "k").s(), "");

    struct Valid {
        std::string text;
        bool want;
    } valid[] = {
        {"", true},          {"h\xc3\xa9", true},     {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
        {"\xe2\x82", false}, {"\x80", false},         {"ok\xff", false},
    };
    for (const Valid& v : valid) EXPECT_EQ(ValidUTF8(v.text), v.want) << v.text;

    EXPECT_EQ(F32Bits(1.0), 1065353216);
    EXPECT_EQ(F32Bits(0.1), 0x3DCCCCCD);
    EXPECT_EQ(F32Bits(-0.0), 2147483648);
    // Halfway between two floats: to the even one.
    EXPECT_EQ(F32Bits(1.0 + 0x1p-24), 1065353216);
    EXPECT_EQ(F32Bits(1.0 + 0x1p-24 + 0x1p-40), 1065353217);
}

TEST(Text, MaskAndValidAsInstructions) {
    testing::Builder b;
    b.PushStr("abc");
    b.PushStr("");
    b.Op(ir::MASK);
    b.Op(ir::PRINT_STR);
    b.PushStr("\xed\xa0\x80");
    b.Op(ir::UTF8_VALID);
    b.Op(ir::PRINT_INT);
    b.PushFloat(0.5);
    b.Op(ir::F32_BITS);
    b.Op(ir::PRINT_INT);
    b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).out, "abc\n0\n1056964608\n");
}

// The library's cut takes bytes where part takes characters, with part's range error.
TEST(Text, CutByBytes) {
    struct Case {
        std::string text;
        int64_t from, to;
        std::string out, err;
    } cases[] = {
        {"h\xc3\xa9llo", 1, 3, "\xc3\xa9\n", ""},
        {"h\xc3\xa9llo", 3, 6, "llo\n", ""},
        {"h\xc3\xa9llo", 0, 6, "h\xc3\xa9llo\n", ""},
        {"h\xc3\xa9llo", 6, 6, "\n", ""},
        {"", 0, 0, "\n", ""},
        {"h\xc3\xa9llo", 0, 7, "", "part(0, 7) is out of range (length 6)"},
        {"abc", 2, 1, "", "part(2, 1) is out of range (length 3)"},
        {"abc", -1, 1, "", "part(-1, 1) is out of range (length 3)"},
    };
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushStr(c.text);
        b.PushInt(c.from);
        b.PushInt(c.to);
        b.Op(ir::STR, 0, 17);
        b.Op(ir::PRINT_STR);
        b.Op(ir::HALT);
        const auto o = testing::Run(b.p);
        EXPECT_EQ(o.out, c.out) << c.text << " " << c.from << " " << c.to;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        EXPECT_EQ(o.err.empty(), c.err.empty()) << o.err;
    }
}

TEST(Text, UnknownMethodIsAFault) {
    testing::Builder b;
    b.PushStr("x");
    b.Op(ir::STR, 0, 18);
    b.Op(ir::HALT);
    EXPECT_EQ(testing::Run(b.p).err, "vm: unknown string method");
}

}  // namespace
}  // namespace mivo::vm
