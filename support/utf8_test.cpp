/*
 * Checks decoding, encoding, validation and trimming against hand-written byte sequences.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

namespace mivo::support {
namespace {

// A rejected row expects length 1 however many bytes it holds; F4 90 80 80 would be 0x110000, just
// past the last code point.
TEST(UTF8, Decode) {
    struct Case {
        std::string in;
        char32_t rune;
        int length;
        bool valid;
    } cases[] = {
        {"a", 'a', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xC3", 0xFFFD, 1, false},          // truncated
        {"\xC0\x80", 0xFFFD, 1, false},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"\x80", 0xFFFD, 1, false},
        {"\xE2\x82", 0xFFFD, 1, false},
    };
    for (const Case& c : cases) {
        const Decoded d = DecodeRune(c.in, 0);
        EXPECT_EQ(d.rune, c.rune) << c.in;
        EXPECT_EQ(d.length, c.length) << c.in;
        EXPECT_EQ(d.valid, c.valid) << c.in;
    }
}

TEST(UTF8, RoundTripAndTrim) {
    // One code point for each encoded length, one to four bytes; the last three are the largest of
    // their length.
    for (char32_t c : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) {
        std::string s;
        AppendRune(s, c);
        EXPECT_EQ(DecodeRune(s, 0).rune, c);
        EXPECT_TRUE(ValidUTF8(s));
    }
    EXPECT_FALSE(ValidUTF8("ok\xff"));
    EXPECT_EQ(TrimSpace("  \t x y \xE3\x80\x80"), "x y");
    EXPECT_EQ(TrimSpace("   "), "");
    // Ends in a continuation byte, so trimming must step back to C3 before judging.
    EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace mivo::support
