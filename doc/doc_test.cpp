/*
 * Tests loading, parsing and the text helpers one by one, mostly through tables of input and
 * wanted result. Pages are built in memory, either by Load or by setting Text and calling parse,
 * which has to come before sections are looked up; the ReadFolder test alone goes to the disk.
 * Load failures are compared by their whole message, so its wording is fixed here too.
 */
#include <gtest/gtest.h>

#include "doc/doc.h"

namespace mivo::doc {
namespace {

// Gives null after a failed load, with the failure recorded but the test still running, so callers
// must check the pointer first.
std::unique_ptr<Manual> load(const Folder& folder) {
    auto m = Load(folder);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::move(m.value()) : nullptr;
}

TEST(Load, NamesPathsAndWhichFilesArePages) {
    const Folder folder = {{"language/maps.md", "# Maps\n"}, {"README.md", "# Front\n"},
                           {"notes.MD", ""},   {"notes.md.bak", ""}, {"notes", ""},
                           {"a/b/c.md", ""}};
    auto m = load(folder);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Pages.size(), 3u);
    // Pages stand in name order, not path order: README.md would sort first as a path but comes
    // last as overview.
    EXPECT_EQ(m->Pages[0]->Name, "c");
    EXPECT_EQ(m->Pages[0]->Path, "a/b/c.md");
    EXPECT_EQ(m->Pages[1]->Name, "maps");
    EXPECT_EQ(m->Pages[1]->Path, "language/maps.md");
    EXPECT_EQ(m->Pages[2]->Name, "overview");
    EXPECT_EQ(m->Pages[2]->Title, "Front");
    EXPECT_EQ(m->Topics(), (std::vector<std::string>{"c", "maps", "overview"}));
}

TEST(Load, Failures) {
    struct Case {
        Folder folder;
        const char* want;
    };
    // Page names and topic words share one set of keys, so the page maps clashes with its own
    // topic MAPS. Section names are not lower-cased, which is why Adding misses the slug
    // adding-to-a-list.
    const Case cases[] = {
        {{{"a/maps.md", ""}, {"b/maps.md", ""}}, "topic \"maps\" is claimed by both a/maps.md and b/maps.md"},
        {{{"language/maps.md", "<!-- topics: MAPS -->\n"}},
         "topic \"maps\" is claimed by both language/maps.md and language/maps.md"},
        {{{"language/lists.md", "<!-- topics: append#Adding -->\n## Adding to a list\n"}},
         "language/lists.md: topic append#Adding: the page has no section \"Adding\""},
        {{{"x.md", "<!-- topics: a -->\n"}, {"y.md", "<!-- topics: A -->\n"}},
         "topic \"a\" is claimed by both x.md and y.md"},
    };
    for (const Case& c : cases) {
        auto m = Load(c.folder);
        ASSERT_FALSE(m.ok()) << c.want;
        EXPECT_EQ(m.error().Message(), c.want);
    }
}

TEST(Parse, HeadingsTopicsAndSectionEnds) {
    Page p;
    // The first topics comment has no closing mark and still gives a and b; the second lacks the
    // blank before its keyword and is ignored.
    p.Text =
        "## Usage\n"                      // 0
        "<!-- topics: a b\n"              // 1
        "<!--topics: nope -->\n"          // 2
        "```\n## Example\n<!-- topics: code -->\n```\n"  // 3-6
        "# One\n"                         // 7
        "### Deep `x`\n"                  // 8
        "#### four\n#word\n#\n #x\n"      // 9-12
        "## Top\n"                        // 13
        "### Sub\n"                       // 14
        "# Two\n"                         // 15
        "## Last\n";                      // 16, then the empty line 17
    p.parse();
    EXPECT_EQ(p.Title, "One");
    EXPECT_EQ(p.Topics, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(p.Sections.size(), 5u);
    struct Want {
        const char* title;
        const char* slug;
        int level, start, end;
    };
    // Usage passes over Deep x, which is a level lower, and ends at Top. Last ends at 18 because
    // the final line feed adds an empty line.
    const Want want[] = {{"Usage", "usage", 2, 0, 13},  {"Deep x", "deep-x", 3, 8, 13},
                         {"Top", "top", 2, 13, 16},     {"Sub", "sub", 3, 14, 16},
                         {"Last", "last", 2, 16, 18}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(p.Sections[i].Title, want[i].title);
        EXPECT_EQ(p.Sections[i].Slug, want[i].slug);
        EXPECT_EQ(p.Sections[i].Level, want[i].level);
        EXPECT_EQ(p.Sections[i].Start, want[i].start) << want[i].title;
        EXPECT_EQ(p.Sections[i].End, want[i].end) << want[i].title;
    }
    EXPECT_EQ(p.part(p.Sections[4]), "## Last\n");
    // The level-one heading Two is no section, so it stays inside Sub as its last line.
    EXPECT_EQ(p.part(p.Sections[3]), "### Sub\n# Two");
}

TEST(Slug, Table) {
    struct Case {
        const char* text;
        const char* want;
    };
    // A hyphen after a blank gives two hyphens, since runs are kept, and the tab vanishes like
    // punctuation.
    const Case cases[] = {
        {"Reading and writing in place: open", "reading-and-writing-in-place-open"},
        {"mivo run -sandbox <file>", "mivo-run--sandbox-file"},
        {"Types don't mix", "types-dont-mix"},
        {"stdout.write and stderr.write", "stdoutwrite-and-stderrwrite"},
        {"\u00c9t\u00e9 _x\t9", "\u00e9t\u00e9-_x9"},
    };
    for (const Case& c : cases) EXPECT_EQ(slug(c.text), c.want);
    EXPECT_EQ(plain("`code` **b** *i* [link](x.md) a\\|b"), "code b i link a|b");
}

TEST(FindSection, SlugPrefixThenTitle) {
    Page p;
    p.Text = "# Files\n## Writing\n## Reading files\n";
    p.parse();
    struct Case {
        std::vector<std::string> words;
        const char* want;  // empty: none
    };
    // The words "read files" match neither the start of the slug reading-files nor a part of the
    // title. The slug of "?!" is empty, which is a prefix of the first section.
    const Case cases[] = {
        {{"reading"}, "Reading files"},   {{"Reading", "files"}, "Reading files"},
        {{"reading f"}, "Reading files"}, {{"files"}, "Reading files"},
        {{"read", "files"}, ""},          {{"?!"}, "Writing"},
    };
    for (const Case& c : cases) {
        const Section* s = p.findSection(c.words);
        EXPECT_EQ(s ? s->Title : "", c.want) << c.words[0];
    }
}

TEST(Distance, CountsCodePoints) {
    EXPECT_EQ(distance("shufle", "shuffle"), 1);
    EXPECT_EQ(distance("", "abc"), 3);
    // Counted in bytes this would be 4, since each accented letter takes two in UTF-8.
    EXPECT_EQ(distance("\u00e9t\u00e9", "ete"), 2);
    EXPECT_EQ(distance("kitten", "sitting"), 3);
}

TEST(Lower, UnicodeNotLocale) {
    EXPECT_EQ(Lower("MAPS \u00c9T\u00c9 \u0391\u0392 \u0414\u0401"), "maps \u00e9t\u00e9 \u03b1\u03b2 \u0434\u0451");
    // A byte that is not valid UTF-8 passes through unchanged.
    EXPECT_EQ(Lower("a\xff"), "a\xff");
}

TEST(ReadFolder, WalksSubFoldersWithSlashPaths) {
    // The build must define MIVO_DOCS_DIR as a folder that contains language/maps.md.
    auto folder = ReadFolder(MIVO_DOCS_DIR);
    ASSERT_TRUE(folder.ok()) << folder.error().Message();
    bool sawNested = false;
    for (const File& f : folder.value()) sawNested = sawNested || f.path == "language/maps.md";
    EXPECT_TRUE(sawNested);
    EXPECT_FALSE(ReadFolder("/nonexistent/folder").ok());
}

}  // namespace
}  // namespace mivo::doc
