// The .env line format of env.mivo, line by line through the interpreter: what each line sets,
// and the message of each bad one (which never shows a value).
#include <gtest/gtest.h>

#include <string>

#include "ir/library.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

// Runs env.mivo's load_line on one line as line 3 of ".env", over a map that already holds
// KEPT, and prints every pair, or the error.
testing::Outcome loadLine(const std::string& line) {
    // The line ends up between double quotes in Mivo source, so quotes, backslashes and tabs are
    // escaped first: a real tab in A=x, tab, #y becomes a backslash and a t. A line break or a ${
    // would pass through as it is, so a new case must hold neither.
    std::string quoted;
    for (char c : line) {
        if (c == '"' || c == '\\') quoted += '\\';
        if (c == '\t') {
            quoted += "\\t";
            continue;
        }
        quoted += c;
    }
    // The arguments ".env" and 3 are what the expected messages begin with, as ".env:3:". The walk
    // stands after the try, so the pairs are printed after a failure too, below the message.
    const std::string text = "m: {str: str} = {\"KEPT\": \"old\"}\n"
                             "e: error = nil\n"
                             "try e {\n"
                             "    loadLine(m, \".env\", 3, \"" + quoted + "\")\n"
                             "}\n"
                             "if e != nil {\n"
                             "    print(e.message)\n"
                             "}\n"
                             "m.walk(k, v) {\n"
                             "    print(\"${k}=[${v}]\")\n"
                             "}\n";
    auto parsed = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << text;
    ir::LibrarySetup setup;
    setup.table = &ir::StandardLibrary();
    // Binds the name loadLine, which the text above calls, to load_line of env.mivo.
    setup.bridges = {{"loadLine", "env.mivo", "load_line", ""}};
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().Message());
    // EXPECT_TRUE records a failure but doesn't leave the function, so this return keeps a failed
    // compile from being asked for its program.
    if (!c.result.ok()) return {};
    return testing::Run(c.result.value());
}

// The quoted cases differ in their escapes: single quotes keep both backslashes of Q, while double
// quotes turn the escapes of D into a quote, a line break, a tab and a backslash.
TEST(EnvFile, LinesAndWhatTheySet) {
    struct Case {
        std::string line;
        std::string want;  // what is printed after KEPT=[old]
    } cases[] = {
        {"export PORT=9000", "PORT=[9000]"},
        {"export\tPORT=9000", "PORT=[9000]"},
        {"LEVEL = debug   # note", "LEVEL=[debug]"},
        {"  # a comment", ""},
        {"", ""},
        {"Q='a#\\\\b \"x\"'", "Q=[a#\\\\b \"x\"]"},
        {"D=\"say \\\"hi\\\"\\nnext\\ttab\\\\\"", "D=[say \"hi\"\nnext\ttab\\]"},
        {"D=\"a\\\"\" # after", "D=[a\"]"},
        {"E=", "E=[]"},
        {"E=#c", "E=[]"},
        {"E=#c #d", "E=[#c]"},
        {"A=x#y", "A=[x#y]"},
        {"A=x\t#y", "A=[x\t#y]"},
        {"X.1=y", "X.1=[y]"},
        {"_a9=y", "_a9=[y]"},
        {"KEPT=new", ""},
    };
    for (const Case& c : cases) {
        const testing::Outcome o = loadLine(c.line);
        EXPECT_EQ(o.err, "") << c.line;
        // An empty want means that no pair is added, as for a comment or for KEPT=new, where the
        // value already in the map wins. E= does add a pair, with an empty value, so its want is
        // E=[].
        const std::string want = "KEPT=[old]\n" + (c.want.empty() ? "" : c.want + "\n");
        EXPECT_EQ(o.out, want) << c.line;
    }
}

TEST(EnvFile, BadLinesNameOnlyTheirNamePart) {
    struct Case {
        std::string line;
        std::string want;
    } cases[] = {
        {"PORT 8080", ".env:3: expected NAME=value, found \"PORT\""},
        {"  TOKEN secret-value", ".env:3: expected NAME=value, found \"TOKEN\""},
        {"1X=y", ".env:3: \"1X\" can't be the name of a variable, found \"1X\""},
        {"-X=y", ".env:3: \"-X\" can't be the name of a variable, found \"-X\""},
        {"=secret", ".env:3: \"\" can't be the name of a variable, found \"\""},
        {"KEY=\"secret", ".env:3: the quote isn't closed, found \"KEY\""},
        {"KEY='secret\"", ".env:3: the quote isn't closed, found \"KEY\""},
        {"KEY=\"secret\\\"", ".env:3: the quote isn't closed, found \"KEY\""},
        {"KEY='a' secret", ".env:3: unexpected text after the quoted value, found \"KEY\""},
    };
    for (const Case& c : cases) {
        const testing::Outcome o = loadLine(c.line);
        // The whole output is compared, so any part of a value that slipped into the message would
        // fail the case, and so would a pair added by a bad line.
        EXPECT_EQ(o.out, c.want + "\nKEPT=[old]\n") << c.line;
    }
}

}  // namespace
}  // namespace mivo::vm
