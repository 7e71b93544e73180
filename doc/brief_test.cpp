/*
 * Checks hover texts against small manuals written inline as paths with their Markdown and loaded
 * through manualOf. Most checks compare the whole text, blank lines and footer included; the rest
 * look for a piece of it. Together they cover the stop after the first example, a topic that
 * points at a section, the line limit, and code that comes before prose.
 */
#include <gtest/gtest.h>

#include "doc/doc.h"

namespace mivo::doc {
namespace {

// EXPECT_TRUE lets the run go on after a failed load, so null is returned then; the error is read
// only in that case.
std::unique_ptr<Manual> manualOf(Folder folder) {
    auto m = Load(folder);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::move(m.value()) : nullptr;
}

TEST(Brief, PageUpToItsFirstExample) {
    auto m = manualOf({{"language/maps.md",
                        "# Maps\n\n<!-- topics: dict -->\n\nA map stores values by [key](keys.md).\n\n```mivo\n"
                        "m: {str: int} = {}\n```\n\nOutput:\n\n```text\n{}\n```\n\n## More\n"}});
    // The two blank lines after the heading are those on either side of the dropped topics
    // comment.
    const std::string want =
        "**Maps**\n\n\nA map stores values by key.\n\n```mivo\nm: {str: int} = {}\n```\n\n*mivo doc maps*";
    EXPECT_EQ(m->Brief("maps"), std::make_pair(want, true));
    EXPECT_EQ(m->Brief("Maps"), std::make_pair(want, true));
    // The footer names the topic asked for, in lower case, not its page. Both footers are 15
    // characters long, so the same offset fits.
    EXPECT_EQ(m->Brief("DICT").first.substr(want.size() - 15), "*mivo doc dict*");
    EXPECT_EQ(m->Brief("prnt"), std::make_pair(std::string(), false));
}

TEST(Brief, SectionTopic) {
    auto m = manualOf({{"language/lists.md",
                        "# Lists\n\n<!-- topics: append#adding -->\n\nIntro.\n\n## Adding an element\n\n"
                        "Append one.\n\n```mivo\nxs[] = 1\n```\n\nAfter.\n\n## Removing\n"}});
    EXPECT_EQ(m->Brief("append").first,
              "**Adding an element**\n\nAppend one.\n\n```mivo\nxs[] = 1\n```\n\n*mivo doc append*");
}

TEST(Brief, LineLimitAndWholeCodeBlocks) {
    std::string prose = "# P\n<!-- topics: long code early -->\n";
    for (int i = 1; i <= 40; i++) prose += "line " + std::to_string(i) + "\n";
    auto m = manualOf({{"p.md", prose}});
    std::string want = "**P**";
    for (int i = 1; i <= 29; i++) want += "\nline " + std::to_string(i);
    EXPECT_EQ(m->Brief("p").first, want + "\n\n*mivo doc p*");

    std::string coded = "# C\n";
    // Heading and text make 28 lines, the opening fence is the 29th, the code runs to the 39th and
    // the closing fence is the 40th.
    for (int i = 1; i <= 27; i++) coded += "text " + std::to_string(i) + "\n";
    coded += "```\n";
    for (int i = 1; i <= 10; i++) coded += "code " + std::to_string(i) + "\n";
    coded += "```\nafter\n";
    auto c = manualOf({{"c.md", coded}});
    const std::string got = c->Brief("c").first;
    EXPECT_TRUE(got.find("code 10\n```\n\n*mivo doc c*") != std::string::npos) << got;
    EXPECT_EQ(got.find("after"), std::string::npos);

    // Code before any prose does not end the brief; links in code lose their targets too.
    auto e = manualOf({{"e.md", "# E\n```\n# not a heading [x](y.md)\n```\nProse [](z.md).\n```\nend\n```\nno\n"}});
    // The second closing fence is the first one after prose, so the text ends there and the last
    // line is dropped.
    EXPECT_EQ(e->Brief("e").first,
              "**E**\n```\n# not a heading x\n```\nProse [](z.md).\n```\nend\n```\n\n*mivo doc e*");
}

}  // namespace
}  // namespace mivo::doc
