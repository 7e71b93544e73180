/*
 * Compares the exact text that a small in-memory manual gives for mivo doc commands, from error
 * messages to pages, search results and the contents screen. SetUp loads four Markdown files
 * before each test, and run hands the words to Command. The wanted strings follow the sample
 * wording and the order of pages by name, so a change to the samples can break several tests.
 */
#include <gtest/gtest.h>

#include "doc/doc.h"

namespace mivo::doc {
namespace {

// A small manual with the shapes the screens care about.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The link to gone.md has no page behind it, and maps.md is linked outside Contents; the
        // contents screen is tested against both.
        const Folder folder = {
            {"README.md",
             "# Mivo documentation\n\n<!-- topics: mivo -->\n\nIntro.\n\n## Contents\n\n**Start here**\n\n"
             "- [Lists](language/lists.md): the `list` type and its long description that needs to wrap "
             "over two lines here\n- [Gone](language/gone.md): no such page\n\n## Other\n\n- [Maps](language/maps.md): not contents\n"},
            {"language/lists.md",
             "# Lists\n\n<!-- topics: list append#adding shuffle -->\n\nLists hold values; see [maps](maps.md).\n\n"
             "## Adding an element\n\nAppend with xs[] = v.\n\n### Deep down\n\nMore.\n\n## Removing\n\nremove(xs, i)\n"},
            {"language/maps.md", "# Maps\n\n<!-- topics: map -->\n\nmaps and Maps\n"},
            {"errors.md", "# Errors\n\n<!-- topics: print -->\n\n## Compile errors\n\nprnt(x) is a typo\n"},
        };
        auto m = Load(folder);
        ASSERT_TRUE(m.ok()) << m.error().Message();
        manual = std::move(m.value());
    }
    CommandResult run(std::vector<std::string> words, int width = 79, bool color = false) {
        return manual->Command(words, width, color);
    }
    std::unique_ptr<Manual> manual;
};

TEST_F(CommandTest, Messages) {
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    // Prnt is no topic, so the word after it plays no part. Lower-cased it is one insertion away
    // from print, hence the suggestion.
    const Case cases[] = {
        {{"-s"}, "mivo doc -s needs a word to search for: mivo doc -s cycle\n"},
        {{"--search", "zz", "top"}, "\"zz top\" is not in the manual\n"},
        {{"xyzzy"}, "\"xyzzy\" is not in the manual; mivo doc lists what is\n"},
        {{"lists", "zzz"}, "the page lists has no section \"zzz\"; it has:\n  Adding an element\n    Deep down\n  Removing\n"},
        {{"maps", "x"}, "the page maps has no section \"x\"; it has:\n"},
        {{"Prnt", "ignored"},
         "No topic \"Prnt\".\nDid you mean: print\n\nIt appears in:\n\n  errors \u203a Compile errors  (1)\n\n"
         "mivo doc <page> <words of a section> shows that section; mivo doc -s Prnt shows the lines.\n"},
        {{"mapz"}, "No topic \"mapz\".\nDid you mean: map, maps\n"},
        {{"shufle"}, "No topic \"shufle\".\nDid you mean: shuffle\n"},
    };
    for (const Case& c : cases) {
        const CommandResult r = run(c.words);
        EXPECT_FALSE(r.ok) << c.want;
        EXPECT_EQ(r.text, c.want);
    }
    // Two edits away: a five-letter word gets the suggestion, a four-letter one does not.
    EXPECT_EQ(manual->near("lisxx"), (std::vector<std::string>{"list", "lists"}));
    // Two substitutions turn lxxt into list, the same distance as from lisxx, so the empty result
    // comes from the word's length.
    EXPECT_EQ(manual->near("lxxt").size(), 0u);
}

TEST_F(CommandTest, PagesAndSections) {
    const CommandResult page = run({"MAPS"});
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.text, "Maps\n====\n\n  maps and Maps\n");
    // The topic is declared as append#adding, which resolves by prefix to the slug
    // adding-an-element. The section runs to the Removing heading on the same level, so the deeper
    // Deep down part is shown with it.
    const CommandResult section = run({"append"});
    ASSERT_TRUE(section.ok);
    EXPECT_EQ(section.text,
              "Adding an element\n-----------------\n\n  Append with xs[] = v.\n\nDeep down\n\n  More.\n\n"
              "  From the page \"Lists\": mivo doc lists\n");
    EXPECT_EQ(run({"list", "deep"}).text, "Deep down\n\n  More.\n\n  From the page \"Lists\": mivo doc lists\n");
    EXPECT_TRUE(run({"lists"}).text.ends_with("\n  See also: mivo doc maps\n"));
    EXPECT_TRUE(run({"append"}, 79, true).text.ends_with("\n\x1b[2m  From the page \"Lists\": mivo doc lists\x1b[0m\n"));
}

TEST_F(CommandTest, SearchListingAndMarks) {
    const CommandResult r = run({"-s", "Map"});
    ASSERT_TRUE(r.ok);
    // Groups follow the page names, the heading Maps counts as a match, and the topics comment
    // that holds map does not appear.
    EXPECT_EQ(r.text, "lists\n    Lists hold values; see maps.\n\nmaps\n    Maps\n    maps and Maps\n\noverview \u203a Other\n    Maps: not contents\n");
    const CommandResult c = run({"-s", "Map"}, 79, true);
    EXPECT_NE(c.text.find("\x1b[1m\x1b[33mmap\x1b[0ms and \x1b[1m\x1b[33mMap\x1b[0ms"), std::string::npos) << c.text;
    // An empty search text matches every line; with colour on the marking must still end.
    const CommandResult empty = run({"-s", ""}, 79, true);
    EXPECT_TRUE(empty.ok);
    EXPECT_NE(empty.text.find("maps and Maps"), std::string::npos);
}

TEST_F(CommandTest, ClipsLongLinesAroundTheMatch) {
    std::string line;
    // The remainder gives the letters a to y, so the zzz put in at 150 is the sole match.
    for (int i = 0; i < 200; i++) line += static_cast<char>('a' + i % 25);
    line.replace(150, 3, "zzz");
    const std::vector<Hit> found = {{manual->Pages[0].get(), "", line}};
    const std::string out = manual->hits("zzz", found, 79, false);
    // The window keeps 72 characters from 126, which leaves 24 before the match. With two ellipses
    // and four blanks of indent that makes 78 columns, within the width of 79.
    const std::string want = "\u2026" + line.substr(126, 72) + "\u2026";
    EXPECT_EQ(out, "errors\n    " + want + "\n");
    EXPECT_EQ(manual->hits("zzz", found, 14, false), "errors\n    " + line + "\n");
}

TEST_F(CommandTest, Contents) {
    const CommandResult r = run({});
    ASSERT_TRUE(r.ok);
    // The lists page comes under Start here through its link in Contents; errors, maps and
    // overview have none there and land under Also. The link to gone.md yields no row, and page
    // names are not repeated among the topics.
    EXPECT_EQ(r.text,
              "The Mivo manual\n\n"
              "  mivo doc <topic>            a page, or the part a topic is about\n"
              "  mivo doc <topic> <section>  one section of a page: mivo doc objects init\n"
              "  mivo doc -s <word>          every line that mentions a word\n"
              "\nStart here\n\n"
              "  lists            the list type and its long description that needs to wrap\n"
              "                   over two lines here\n"
              "\nAlso\n\n"
              "  errors           Errors\n"
              "  maps             Maps\n"
              "  overview         Mivo documentation\n"
              "\nTopics\n\n"
              "  append, list, map, mivo, print, shuffle\n");
    const std::string colored = run({}, 79, true).text;
    EXPECT_NE(colored.find("\x1b[36m  lists            \x1b[0mthe \x1b[36mlist\x1b[0m type"), std::string::npos) << colored;
}

}  // namespace
}  // namespace mivo::doc
