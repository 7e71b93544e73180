/*
 * Pins the exact output of the formatter and of the quoting functions with tables of result and
 * expected text. The first table covers verbs, flags, widths and the markers for wrong argument
 * counts; the second covers the escapes of quoted text.
 */
#include "support/format.h"

#include <gtest/gtest.h>

namespace mivo::support {
namespace {

// Has no conversion to text but a String() member, which is what selects the matching Arg
// constructor.
struct Named {
    std::string String() const { return "3:14"; }
};

TEST(Format, Verbs) {
    // Needs a named vector, because a braced list cannot be deduced as an argument of Format.
    const std::vector<std::string> targets = {"linux", "windows"};
    struct Case {
        std::string got, want;
    } cases[] = {
        {Format("plain"), "plain"},
        {Format("%s needs a value", "-o"), "-o needs a value"},
        {Format("unexpected argument %q", "extra.mivo"), "unexpected argument \"extra.mivo\""},
        {Format("%d:%d", 3, 14), "3:14"},
        {Format("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {Format("%s at %s", "x", Named{}), "x at 3:14"},
        {Format("supported: %v", targets), "supported: [linux windows]"},
        {Format("%-6s|", "1:1"), "1:1   |"},
        {Format("%-6s|", "1000:100"), "1000:100|"},
        {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {Format("%02x %X", 10, 255), "0a FF"},
        {Format("%#x %#x", 255, -16), "0xff -0x10"},
        {Format("%c%c", Rune{'a'}, Rune{0xE9}), "a\xC3\xA9"},
        {Format("%q", Rune{'\''}), "'\\''"},
        {Format("%q", Rune{'"'}), "'\"'"},
        {Format("%q", Rune{0}), "'\\x00'"},
        {Format("%q", Rune{0xC}), "'\\f'"},
        {Format("%q", Rune{0xE9}), "'\xC3\xA9'"},
        {Format("100%%"), "100%"},
        {Format("%v %v", true, 1.5), "true 1.5"},
        {Format("%d"), "%!d(MISSING)"},
        {Format("x", 1), "x%!(EXTRA 1)"},
    };
    // The results were already computed while the table was built; this loop only compares.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteText) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", "\"\""},
        {"a\tb", "\"a\\tb\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"\x01\x7f", "\"\\x01\\x7f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xff", "\"\\xff\""},
        {"\xC3", "\"\\xc3\""},
        {"\xE2\x80\x8B", "\"\\u200b\""},
        {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
        {"'", "\"'\""},
        {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\""},
    };
    for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mivo::support
