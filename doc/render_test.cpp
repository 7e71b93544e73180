/*
 * Compares the renderer's output with exact expected strings, escape sequences included, so one
 * changed blank or line break fails a test. Whole pages go through Render and SeeAlso, while
 * helpers such as pageRef, listItem, width, highlight and cells are called directly to pin the
 * rules the page tests depend on. Most tests walk a local table of cases and print the failing
 * input, and a mismatch does not stop the loop. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "doc/render.h"

namespace mivo::doc {
namespace {

// Puts the common blocks on one page to pin the spacing between them: one blank line separates
// blocks, the HTML comment leaves no trace, and code is indented by four. The table code ends with
// a blank line of its own, yet the expected text stops after one newline, so Render has to trim
// the end of the page.
TEST(Render, WorkedExample) {
    const std::string text =
        "# Title\n<!-- topics: x -->\nSome text with `code`.\n\n- one\n- two\n\n```mivo\nx: int = 1\n```\n\n"
        "| A | B |\n|---|---|\n| a | b |\n";
    EXPECT_EQ(Render(text, 79, false),
              "Title\n=====\n\n  Some text with code.\n\n  - one\n  - two\n\n    x: int = 1\n\n"
              "  A  B\n  ----\n  a  b\n");
}

TEST(Render, Blocks) {
    struct Case {
        const char* text;
        int width;
        bool color;
        const char* want;
    };
    // The cases also pin the less obvious block rules. An empty page is still one newline, and
    // "#word" is a heading without a blank after the mark. "1000. x", "1.x" and "-x" are not list
    // items, so they join into one paragraph. An indented line continues the item above it, while
    // an unindented one starts a new paragraph.
    const Case cases[] = {
        {"", 79, false, "\n"},
        {"text\n\n\n", 79, false, "  text\n"},
        {"## Using `trim`", 79, false, "Using trim\n----------\n"},
        {"## Using `trim`", 79, true, "\x1b[1m\x1b[33mUsing trim\x1b[0m\n"},
        {"### Deep", 79, false, "Deep\n"},
        {"#word", 79, false, "word\n====\n"},
        {"para\n## Head", 79, false, "  para\n\nHead\n----\n"},
        // A paragraph over several lines is one wrapped paragraph, ended by a heading.
        {"one\n  two\nthree\n# H", 79, false, "  one two three\n\nH\n=\n"},
        {"1. first", 79, false, "  1. first\n"},
        {"1000. x\n1.x\n-x", 79, false, "  1000. x 1.x -x\n"},
        {"- a\n\n- b", 79, false, "  - a\n\n  - b\n"},
        {"- a\n- b", 79, true, "  \u2022 a\n  \u2022 b\n"},
        {"- item\n continued\nnext", 79, false, "  - item continued\n\n  next\n"},
        {"- item\ncontinued", 79, false, "  - item\n\n  continued\n"},
        {"  - nested", 79, false, "    - nested\n"},
        {"```\n  indented\n\nx\n```", 79, false, "      indented\n\n    x\n"},
        {"```\nopen code", 79, false, "    open code\n"},
        {"<!-- a\nb -->\ntext", 79, false, "  text\n"},
        {"<!-- never closed\ntext", 79, false, "\n"},
        {"**bold", 79, false, "  **bold\n"},
        {"*a *b and a * b", 79, false, "  *a *b and a * b\n"},
        {"\\*a*", 79, true, "  \\\x1b[3ma\x1b[0m\n"},
        {"`a\\|b` c\\|d *e\\|f*", 79, true,
         "  \x1b[36ma|b\x1b[0m c|d \x1b[3me\\|f\x1b[0m\n"},
        {"**bold `code`**", 79, true, "  \x1b[1mbold\x1b[0m \x1b[36mcode\x1b[0m\n"},
        {"[the strings page](strings.md#padding)", 79, true,
         "  \x1b[4mthe\x1b[0m \x1b[4mstrings\x1b[0m \x1b[4mpage\x1b[0m\n"},
        {"bad \xff byte", 79, false, "  bad \uFFFD byte\n"},
        // Width below 30 is raised to 30; a long word overflows its own line.
        {"aaaa bbbb cccc dddd eeee ffff gggg", 10, false, "  aaaa bbbb cccc dddd eeee\n  ffff gggg\n"},
        {"x http://a-very-long-address.example/with/a/path/that/does/not/fit y", 30, false,
         "  x\n  http://a-very-long-address.example/with/a/path/that/does/not/fit\n  y\n"},
        // A fence indented under an item is no code block: its lines join the paragraph.
        {"- item\n\n  ```mivo\n  x: int = 1\n  ```", 79, false, "  - item\n\n  mivo x: int = 1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Render(c.text, c.width, c.color), c.want) << c.text;
    }
}

// Searches for the escape byte instead of comparing text, so a style written without checking the
// colour flag fails here whatever the layout looks like.
TEST(Render, ColourOffWritesNoEscape) {
    const std::string out =
        Render("# T\n\n## S\n\n**b** *i* `c` [l](x.md)\n\n- a\n\n```mivo\nif x { }\n```\n\n| A |\n|---|\n| b |\n",
               40, false);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// The same code line is rendered three times, changing first the fence's language and then the
// colour flag. Highlighting needs both, and with either one absent the line comes out plain.
TEST(Render, HighlightsOnlyMivoBlocksWithColour) {
    EXPECT_EQ(Render("```mivo\nfn f()\n```", 79, true), "    \x1b[1m\x1b[33mfn\x1b[0m f()\n");
    EXPECT_EQ(Render("```sh\nfn f()\n```", 79, true), "    fn f()\n");
    EXPECT_EQ(Render("```mivo\nfn f()\n```", 79, false), "    fn f()\n");
}

TEST(SeeAlso, ListsOtherPagesOnce) {
    struct Case {
        const char* text;
        int width;
        const char* want;
    };
    // The page itself is "maps", so its own link is dropped, as are in-page, web and non-Markdown
    // links. Two links to strings count once, at the place of the first. Links in a code fence are
    // ignored but those in an HTML comment count, and a page need not exist to be listed. Width 10
    // is not raised to 30 as in Render: the hang of 12, the width of "  See also: ", already
    // exceeds it, so each word gets its own line.
    const Case cases[] = {
        {"[a](strings.md#padding) [b](../README.md) [c](strings.md)", 79,
         "\n  See also: mivo doc strings, mivo doc overview\n"},
        {"[self](maps.md) [in page](#x) [web](https://x.org/a.md) [none](x.txt)", 79, ""},
        {"```\n[a](a.md)\n```\n<!-- [b](b.md) -->", 79, "\n  See also: mivo doc b\n"},
        {"[missing](nowhere.md)", 79, "\n  See also: mivo doc nowhere\n"},
        {"[a](alpha.md) [b](beta.md)", 10, "\n  See\n            also:\n            mivo\n"
                                           "            doc\n            alpha,\n            mivo\n"
                                           "            doc\n            beta\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SeeAlso(c.text, "maps", c.width, false), c.want) << c.text;
    }
    // The dim run covers the indented line but neither newline, so no style is open across a line
    // break.
    EXPECT_EQ(SeeAlso("[a](a.md)", "x", 79, true), "\n\x1b[2m  See also: mivo doc a\x1b[0m\n");
}

// A target is reduced to its last path part without fragment or extension, and README becomes
// overview. An empty result means no manual page, which holds for a web address even when it ends
// in ".md".
TEST(Inline, PageRefs) {
    EXPECT_EQ(pageRef("../language/strings.md#padding"), "strings");
    EXPECT_EQ(pageRef("README.md"), "overview");
    EXPECT_EQ(pageRef("#padding"), "");
    EXPECT_EQ(pageRef("http://x/y.md"), "");
    const auto spans = inlineSpans("[](x.md)");
    // Stops the test on a wrong count, because indexing an empty vector below would be undefined.
    // A link without text must still give a span, or its ref would be lost.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].text, "");
    EXPECT_EQ(spans[0].ref, "x");
}

// The result of listItem is the offset at which the item's text starts, so "  * a" gives 2 + 2 =
// 4, and -1 means no item. In the width case the escapes count nothing and the three-byte ellipsis
// counts one column, giving 2 + 1 = 3. An escape cut off by the end of the text is dropped whole.
TEST(Inline, ListItemsAndWidth) {
    EXPECT_EQ(listItem("- a"), 2);
    EXPECT_EQ(listItem("  * a"), 4);
    EXPECT_EQ(listItem("12. a"), 4);
    EXPECT_EQ(listItem("1000. a"), -1);
    EXPECT_EQ(listItem("-a"), -1);
    EXPECT_EQ(width("\x1b[1mab\x1b[0m\u2026"), 3);
    EXPECT_EQ(stripANSI("a\x1b[1"), "a");
}

TEST(Highlight, Tokens) {
    struct Case {
        const char* line;
        const char* want;
    };
    // Keywords match only as whole words in exact case, so "ifx" and "If" stay plain. A number run
    // takes in "x", points and upper-case hex digits but stops at a lower-case letter such as the
    // "f" in "0xff". A digit inside a name starts no number, and an unclosed string is coloured to
    // the end of the line.
    const Case cases[] = {
        {"n: int = 10 // ten", "n: int = \x1b[35m10\x1b[0m \x1b[2m// ten\x1b[0m"},
        {"s = \"a//b\"", "s = \x1b[32m\"a//b\"\x1b[0m"},
        {"\"a\\\"b\" x", "\x1b[32m\"a\\\"b\"\x1b[0m x"},
        {"\"open", "\x1b[32m\"open\x1b[0m"},
        {"ifx If if as", "ifx If \x1b[1m\x1b[33mif\x1b[0m \x1b[1m\x1b[33mas\x1b[0m"},
        {"while for match true nil", "while for match true nil"},
        {"0xFF 0xff 1e9 1..5", "\x1b[35m0xFF\x1b[0m \x1b[35m0x\x1b[0mff \x1b[35m1\x1b[0me9 \x1b[35m1..5\x1b[0m"},
        {"item2 \u00e9t\u00e9", "item2 \u00e9t\u00e9"},
        {"", ""},
        {"   ", "   "},
    };
    for (const Case& c : cases) EXPECT_EQ(highlight(c.line), c.want) << c.line;
}

// The outer pipes are optional, but an empty cell between two pipes is kept so that later cells
// stay in their columns. An escaped pipe keeps its backslash here.
TEST(Table, Cells) {
    EXPECT_EQ(cells("| a | b |"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cells("| a | b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cells("a||b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(cells("| `a\\|b` | c |"), (std::vector<std::string>{"`a\\|b`", "c"}));
}

TEST(Table, Layouts) {
    const std::string longCell(150, 'x');
    std::string words;
    for (int i = 0; i < 30; i++) words += "word ";
    struct Case {
        std::string text;
        int width;
        std::string want;
    };
    // The cases cover all three layouts. In the first, columns of 6 and 10 plus a gap of 2 give a
    // rule of 18 dashes. In the third, a width of 30 leaves too little room for the last column,
    // so records are written, and the surplus cell "extra" reuses the last label. The table with
    // the 150-character cell also falls to records, but has only a header and therefore leaves
    // just a newline.
    const Case cases[] = {
        {"| Method | Gives |\n|---|:---:|\n| `len` | the length |\n| - | - |\n", 79,
         "  Method  Gives\n  ------------------\n  len     the length\n"},
        // The second column starts at column 20 and wraps there.
        {"| Abcdefghijklmnop | B |\n|---|---|\n| x | " + words + "|\n", 79,
         "  Abcdefghijklmnop  B\n  " + std::string(77, '-') +
             "\n  x                 word word word word word word word word word word word word\n"
             "                    word word word word word word word word word word word word\n"
             "                    word word word word word word\n"},
        {"| Method | Gives |\n|---|---|\n| abcdefghij | one two three four five six |\n| b | c | extra |\n", 30,
         "  Method: abcdefghij\n    Gives: one two three four\n      five six\n\n  Method: b\n    Gives: c\n"
         "    Gives: extra\n"},
        {"|  | x |\n|---|---|\n| a |  |\n", 10,
         "     x\n  ----\n  a\n"},
        {"| `a\\|b` | c |\n|---|---|\n", 79, "  a|b  c\n  ------\n"},
        {"| " + std::string(20, 'x') + " | " + longCell + " |\n", 30, "\n"},
        {"|---|\n| |\n", 79, "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Render(c.text, c.width, false), c.want) << c.text;
    EXPECT_EQ(Render("| A | B |\n|---|---|\n| a | b |\n", 79, true),
              "  \x1b[1mA\x1b[0m  \x1b[1mB\x1b[0m\n  \x1b[2m\u2500\u2500\u2500\u2500\x1b[0m\n  a  b\n");
}

// The columns are 12 and 40 wide, so the second starts at 16 and has only 14 of the 30 columns
// left, which forces records. The overlong word stays beside its label instead of leaving the
// label alone on a line.
TEST(Table, EmptyHeaderLabelsAsDash) {
    const std::string out = Render("|  | Gives |\n|---|---|\n| aaaaaaaaaaaa | " + std::string(40, 'b') + " |\n", 30, false);
    EXPECT_EQ(out, "  -: aaaaaaaaaaaa\n    Gives: " + std::string(40, 'b') + "\n");
}

}  // namespace
}  // namespace mivo::doc
