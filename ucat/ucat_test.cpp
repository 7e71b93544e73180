/*
 * Pins the category and case tables and the lookups built on them. The table tests check sizes,
 * end entries and the ordering that the binary searches depend on, while the others run lists of
 * cases through the public functions. Malformed UTF-8 is tried both through the decoder itself and
 * through the category lookup that uses it.
 */
#include "ucat/ucat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::ucat {
namespace {

struct CategoryRun {
    uint32_t start;
    std::string_view name;
};

// Unpacks one table word as NumberOf reads it: the start above bit 8, the category number in the
// low byte.
CategoryRun runAt(size_t i) {
    uint64_t w = Table()[i];
    return {static_cast<uint32_t>(w >> 8), Names[w & 0xFF]};
}

TEST(Table, HoldsTheUnicode17Runs) {
    auto runs = Table();
    // An ASSERT, so a table of the wrong size ends the test before the indexing below.
    ASSERT_EQ(runs.size(), 4144u);
    // The start 0 shifted by 8 leaves just the category number, and Names[25] is "Cc".
    EXPECT_EQ(runs[0], 25u);  // U+0000 Cc
    std::vector<CategoryRun> head = {{0x0, "Cc"},  {0x20, "Zs"}, {0x21, "Po"},
                                     {0x24, "Sc"}, {0x25, "Po"}, {0x28, "Ps"}};
    std::vector<CategoryRun> tail = {{0xE0100, "Mn"}, {0xE01F0, "Cn"},  {0xF0000, "Co"},
                                     {0xFFFFE, "Cn"}, {0x100000, "Co"}, {0x10FFFE, "Cn"}};
    for (size_t i = 0; i < head.size(); i++) {
        EXPECT_EQ(runAt(i).start, head[i].start) << i;
        EXPECT_EQ(runAt(i).name, head[i].name) << i;
    }
    for (size_t i = 0; i < tail.size(); i++) {
        // Lines the expected tail up with the table's end: with 4144 runs and six entries, the
        // first one compared is run 4138.
        size_t at = runs.size() - tail.size() + i;
        EXPECT_EQ(runAt(at).start, tail[i].start) << at;
        EXPECT_EQ(runAt(at).name, tail[i].name) << at;
    }
    for (size_t i = 1; i < runs.size(); i++) {
        // Strictly rising starts are what the search in NumberOf needs; equal starts would make an
        // empty run.
        ASSERT_LT(runs[i - 1] >> 8, runs[i] >> 8) << i;
        // Neighbours of one category would be a single run split in two, so each run must be as
        // long as it can be.
        ASSERT_NE(runs[i - 1] & 0xFF, runs[i] & 0xFF) << i;
        // Keeps every category number a valid index into Names, which Of uses without a check.
        ASSERT_LE(runs[i] & 0xFF, static_cast<uint64_t>(kDefault)) << i;
    }
}

// Besides samples of the categories, the cases cover both sides of the code space: -1, INT64_MIN
// and 0x110000 must give Cn before any table search.
TEST(Of, GivesTheCategoryOfEachCodePoint) {
    struct Case {
        int64_t codePoint;
        std::string_view want;
    } cases[] = {
        {'A', "Lu"},       {'a', "Ll"},      {'0', "Nd"},      {' ', "Zs"},    {'\n', "Cc"},
        {0xAD, "Cf"},      {'_', "Pc"},      {'-', "Pd"},      {'(', "Ps"},    {')', "Pe"},
        {0xAB, "Pi"},      {0xBB, "Pf"},     {0x20AC, "Sc"},   {0x1C5, "Lt"},  {0x300, "Mn"},
        {0xA0, "Zs"},      {0x2028, "Zl"},   {0x2029, "Zp"},   {0xD800, "Cs"}, {0xDFFF, "Cs"},
        {0xE000, "Co"},    {0x1F600, "So"},  {0xFFFD, "So"},   {0x378, "Cn"},  {0xFFFE, "Cn"},
        {0xFFFF, "Cn"},    {0x10FFFF, "Cn"}, {0x10FFFD, "Co"}, {-1, "Cn"},     {0x110000, "Cn"},
        {INT64_MIN, "Cn"}, {0x4E00, "Lo"},   {0x0903, "Mc"},   {0x20DD, "Me"}, {0x16EE, "Nl"},
        {0xB2, "No"},      {0x2B, "Sm"},     {0x5E, "Sk"},     {0x2B0, "Lm"},
    };
    for (auto& c : cases) EXPECT_EQ(Of(c.codePoint), c.want) << std::hex << c.codePoint;
}

// Malformed starts all give So because the decoder hands back U+FFFD. An empty text gives an empty
// name instead, and well-formed noncharacters such as U+FFFE keep their own category, Cn.
TEST(First, DecodesTheFirstCharacterStrictly) {
    struct Case {
        std::string text;
        std::string_view want;
    } cases[] = {
        {"", ""},
        {"A\x80", "Lu"},  // only the first character counts
        {"\xc3\xa9t\xc3\xa9", "Ll"},
        {"\xe2\x82\xac", "Sc"},
        {"\xf0\x9f\x98\x80", "So"},
        {"\xff", "So"},
        {"\x80", "So"},
        {"\xc0\xaf", "So"},          // overlong
        {"\xc3", "So"},              // cut short
        {"\xc3\x28", "So"},          // second byte out of range
        {"\xed\xa0\x80", "So"},      // surrogate: Cs never comes out
        {"\xf4\x90\x80\x80", "So"},  // above U+10FFFF
        {"\xf5\x80\x80\x80", "So"},
        {"\xe0\x9f\xbf", "So"},  // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", "So"},
        {"\xef\xbf\xbe", "Cn"},  // U+FFFE is well formed
        {"\xf4\x8f\xbf\xbf", "Cn"},
    };
    for (auto& c : cases) EXPECT_EQ(First(c.text), c.want) << c.text;
}

// The valid cases sit on the edges of the second-byte ranges: E0 A0 80 is the lowest three-byte
// form, ED 9F BF the last before the surrogates, F4 8F BF BF the highest code point.
TEST(DecodeStrict, GivesLengthsAndRefusesMalformedForms) {
    struct Case {
        std::string text;
        // A nonzero offset checks that decoding starts there: in "x\xc3\xa9" at 1, the 'x' is
        // skipped and C3 A9 gives 0xE9.
        size_t at;
        Decoded want;
    } cases[] = {
        {"a", 0, {'a', 1, true}},
        {"x\xc3\xa9", 1, {0xE9, 2, true}},
        {"\xe0\xa0\x80", 0, {0x800, 3, true}},
        {"\xed\x9f\xbf", 0, {0xD7FF, 3, true}},
        {"\xf0\x90\x80\x80", 0, {0x10000, 4, true}},
        {"\xf4\x8f\xbf\xbf", 0, {0x10FFFF, 4, true}},
        {"\xc3 ", 0, {0xFFFD, 1, false}},  // a bad lead never takes the blank after it
        {"\xe2\x82", 0, {0xFFFD, 1, false}},
        {"\xc1\xbf", 0, {0xFFFD, 1, false}},
        {"\xed\xbf\xbf", 0, {0xFFFD, 1, false}},
        {"\xf0\x80\x80\x80", 0, {0xFFFD, 1, false}},
        {"\xbf", 0, {0xFFFD, 1, false}},
    };
    for (auto& c : cases) {
        Decoded got = DecodeStrict(c.text, c.at);
        EXPECT_EQ(got.codePoint, c.want.codePoint) << c.text;
        // Length 1 on failure matters to a caller stepping through a text: it moves on by one byte
        // and can still read what follows a bad lead.
        EXPECT_EQ(got.length, c.want.length) << c.text;
        EXPECT_EQ(got.valid, c.want.valid) << c.text;
    }
}

TEST(CaseTables, HoldTheUnicode17SimpleMappings) {
    auto upper = UpperTable(), lower = LowerTable();
    ASSERT_EQ(upper.size(), 1505u);
    ASSERT_EQ(lower.size(), 1488u);
    // The end entries are mirror images: 'a' to 'A' opens the upper table and 'A' to 'a' the lower
    // one.
    EXPECT_EQ(upper.front(), (uint64_t{0x61} << 32) | 0x41);
    EXPECT_EQ(upper.back(), (uint64_t{0x1E943} << 32) | 0x1E921);
    EXPECT_EQ(lower.front(), (uint64_t{0x41} << 32) | 0x61);
    EXPECT_EQ(lower.back(), (uint64_t{0x1E921} << 32) | 0x1E943);
    for (auto table : {upper, lower}) {
        for (size_t i = 0; i < table.size(); i++) {
            // A code point that maps to itself has no entry, since mapThrough already returns its
            // input when no key matches.
            ASSERT_NE(table[i] >> 32, table[i] & 0xFFFFFFFF) << i;
            if (i > 0) {
                // Rising keys also rule out duplicates, of which the search would find just one.
                ASSERT_LT(table[i - 1] >> 32, table[i] >> 32) << i;
            }
        }
    }
}

// The mappings need not undo each other: 0x130 lowers to 'i', but 'i' does not map back to it. The
// titlecase 0x1C5 changes in both directions, and 0xDF stays as it is because its full uppercase
// is two letters, which a simple mapping cannot give.
TEST(CaseTables, MapOneCharacterToOne) {
    struct Case {
        uint32_t codePoint, upper, lower;
    } cases[] = {
        {'a', 'A', 'a'},
        {'Z', 'Z', 'z'},
        {'5', '5', '5'},
        {0xDF, 0xDF, 0xDF},
        {0x1E9E, 0x1E9E, 0xDF},
        {0x130, 0x130, 'i'},
        {0x131, 'I', 0x131},
        {0x17F, 'S', 0x17F},
        {0x23A, 0x23A, 0x2C65},
        {0x19B, 0xA7DC, 0x19B},
        {0x1C5, 0x1C4, 0x1C6},
        {0x1F80, 0x1F88, 0x1F80},
        {0xB5, 0x39C, 0xB5},
        {0x10400, 0x10400, 0x10428},
        {0x10428, 0x10400, 0x10428},
        {0xD800, 0xD800, 0xD800},
        {0x10FFFF, 0x10FFFF, 0x10FFFF},
    };
    // Every case goes through both tables, so a letter already in the wanted case also checks the
    // fallback to itself.
    for (auto& c : cases) {
        EXPECT_EQ(Upper(c.codePoint), c.upper) << std::hex << c.codePoint;
        EXPECT_EQ(Lower(c.codePoint), c.lower) << std::hex << c.codePoint;
    }
}

}  // namespace
}  // namespace mivo::ucat
