// The server's pure parts: frames, messages, positions and URIs, the call scan and the header
// cut of signature help, the workspace walk and the rename of occurrences.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lsp/server.h"

namespace mivo::lsp {
namespace {

// Checks the server's helpers without running a server: most tests walk a table of inputs and
// wanted results, and print the input when a row fails. The frame tests read from a string posing
// as a C stream, which closes itself at the end of its scope and so must outlive the reader built
// on it. Ranges are compared as short texts, so a failure shows all four numbers. The folder walk
// is the one test that touches the disk, in a directory of its own that it removes at the end.
struct memoryInput {
    explicit memoryInput(const std::string& bytes) : data(bytes) {
        // Opened on the member, not on the argument: the stream reads straight from this buffer,
        // which has to live as long as the file.
        file = fmemopen(data.empty() ? nullptr : data.data(), data.size(), "r");
        if (data.empty()) file = std::tmpfile();
    }
    ~memoryInput() { std::fclose(file); }
    std::string data;
    std::FILE* file;
};

// Pins what a header may look like: names in any case, blanks around the colon, bare line feeds,
// other headers beside the length. When the length is given twice, the last one holds: 5 and then
// 2 reads two bytes.
TEST(Frames, Reading) {
    struct Case {
        std::string input;
        bool ok;
        std::string body;
    };
    // One byte above the cap, 67108865, with a body of just two bytes.
    const std::string huge = "Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n{}";
    const Case cases[] = {
        {"Content-Length: 2\r\n\r\n{}", true, "{}"},
        {"content-length :  2 \ncontent-type: x\n\n{}", true, "{}"},
        {"Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}", true, "{}"},
        {"Content-Type: x\r\n\r\n{}", false, ""},
        {"Content-Length: -1\r\n\r\n", false, ""},
        {"Content-Length: 2x\r\n\r\n{}", false, ""},
        {"Content-Length: 10\r\n\r\n{}", false, ""},  // cut short
        {"Content-Length: 2\r\n", false, ""},
        {huge, false, ""},  // above the cap, refused before any body is read
        {"X: " + std::string(kMaxHeaderLine + 10, 'a') + "\r\nContent-Length: 2\r\n\r\n{}", false,
         ""},
        {"\r\n{}", false, ""},  // a blank first line: no length
    };
    for (const Case& c : cases) {
        memoryInput in(c.input);
        FrameReader r(in.file);
        auto got = r.Next();
        // Cuts the message to 60 characters, since one of the inputs is longer than a whole header
        // line may be.
        EXPECT_EQ(got.ok(), c.ok) << c.input.substr(0, 60);
        // The value is read only where there is one; a wrong outcome has already been reported
        // above.
        if (got.ok() && c.ok) { EXPECT_EQ(got.value(), c.body); }
    }
}

TEST(Frames, TooManyHeaderLines) {
    std::string input;
    // The loop includes its bound, so 65 filler lines come before the length, one more than
    // allowed. The rest of the frame is well formed, so only the count can refuse it.
    for (size_t k = 0; k <= kMaxHeaderLines; k++) input += "X-Filler: 1\r\n";
    input += "Content-Length: 2\r\n\r\n{}";
    memoryInput in(input);
    FrameReader r(in.file);
    EXPECT_FALSE(r.Next().ok());
}

// Covers a full request, bodies that are no message, and the depth limit. The body with the number
// 5 as its method has an id too, and must still come out empty.
TEST(Messages, Decoding) {
    const message req =
        decodeMessage(R"({"jsonrpc":"2.0","id":"a","method":"x","params":{"k":1}})");
    ASSERT_TRUE(req.ID.has_value());
    EXPECT_EQ(*req.ID, "a");
    EXPECT_EQ(req.Method, "x");
    EXPECT_EQ(req.Params["k"], 1);
    // Not a message: empty, so it goes unanswered.
    for (const std::string body : {"", "[]", "{", "{\"method\": 5, \"id\": 1}", "\"x\""}) {
        const message m = decodeMessage(body);
        EXPECT_FALSE(m.ID.has_value()) << body;
        EXPECT_TRUE(m.Method.empty()) << body;
    }
    // The nesting is balanced and would be valid JSON, so it is the depth check that has to refuse
    // it. The id is lost with the rest of the message.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const message d = decodeMessage(R"({"id":1,"method":"x","params":)" + deep + "}");
    EXPECT_FALSE(d.ID.has_value());
    // Brackets inside strings do not count as nesting.
    const message s = decodeMessage(R"({"id":1,"method":")" + std::string(200, '[') + "\"}");
    EXPECT_TRUE(s.ID.has_value());
}

TEST(Messages, MembersIgnoreCase) {
    const json j = json::parse(R"({"TextDocument":{"URI":"u"},"flag":true,"n":"x"})");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(member(j, "textDocument"), nullptr);
    EXPECT_EQ(textOf(*member(j, "textDocument"), "uri"), "u");
    EXPECT_TRUE(flagOf(j, "FLAG"));
    EXPECT_FALSE(flagOf(j, "n"));  // of another type
    EXPECT_EQ(textOf(j, "flag"), "");
    EXPECT_EQ(member(json(5), "x"), nullptr);
}

// Both directions of the conversion. A host, a query and a fragment are dropped and dots in the
// path are resolved; another scheme, a broken or cut escape and an escaped zero byte give no path.
TEST(Positions, URIs) {
    struct Case {
        std::string uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///work/a.mivo", "/work/a.mivo"},
        {"file:///work/my%20app.mivo", "/work/my app.mivo"},
        {"FILE:///work/./x/../a.mivo", "/work/a.mivo"},
        {"file://host/work/a.mivo?q#f", "/work/a.mivo"},
        {"untitled:Untitled-1", std::nullopt},
        {"file:///work/%zz.mivo", std::nullopt},
        {"file:///work/%2", std::nullopt},
        {"file:///work/%00.mivo", std::nullopt},
        {"nonsense", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(uriPath(c.uri), c.path) << c.uri;
    // The characters that would end or alter the path are escaped: the blank as %20, # as %23 and
    // % itself as %25.
    EXPECT_EQ(pathURI("/work/my app#1%.mivo"), "file:///work/my%20app%231%25.mivo");
    // A drive path gets a slash in front and its backslashes turned, while the colon stays.
    EXPECT_EQ(pathURI("C:\\work\\my app.mivo"), "file:///C:/work/my%20app.mivo");
    EXPECT_EQ(pathURI("/w/caf\xc3\xa9=$&+,;@~.mivo"), "file:///w/caf%C3%A9=$&+,;@~.mivo");
    // The accented letter is two bytes in UTF-8, escaped one by one; decoding must join them
    // again.
    EXPECT_EQ(uriPath(pathURI("/w/caf\xc3\xa9 x.mivo")), "/w/caf\xc3\xa9 x.mivo");
}

std::string rangeText(const rng& r) {
    return std::to_string(r.Start.Line) + ":" + std::to_string(r.Start.Character) + "-" +
           std::to_string(r.End.Line) + ":" + std::to_string(r.End.Character);
}

TEST(Positions, Pieces) {
    // Ends in a line feed, so a fifth, empty line follows `last`. The third line is empty as well.
    const std::string text = "name = \"a\\\"b\" x\n\xf0\x9f\x98\x80 abc\n\nlast\r\n";
    struct Case {
        lexer::Pos pos;
        std::string want;
    };
    const Case cases[] = {
        {{1, 8}, "0:7-0:13"},    // the whole literal with its escaped quote
        {{1, 1}, "0:0-0:4"},     // the name
        {{1, 6}, "0:5-0:6"},     // the equals sign alone
        {{1, 99}, "0:14-0:15"},  // past the end: the last character
        {{2, 3}, "1:3-1:6"},     // after an emoji, which counts two units
        {{3, 1}, "2:0-2:0"},     // an empty line
        {{0, 1}, "0:0-0:4"},     // line 0: the first line
        {{4, 9}, "3:3-3:4"},     // the carriage return before the line feed is not part of it
        {{99, 1}, "4:0-4:0"},    // beyond the text: the last line
    };
    for (const Case& c : cases)
        EXPECT_EQ(rangeText(pieceAt(text, c.pos)), c.want) << c.pos.String();
    // span takes its length from the caller and cuts it at the line's end. For a line outside the
    // text it gives the zero range, where pieceAt moves to the nearest line.
    EXPECT_EQ(rangeText(span(text, {2, 3}, 3)), "1:3-1:6");
    EXPECT_EQ(rangeText(span(text, {2, 3}, 30)), "1:3-1:6");
    EXPECT_EQ(rangeText(span(text, {0, 1}, 3)), "0:0-0:0");
    EXPECT_EQ(rangeText(span(text, {9, 1}, 3)), "0:0-0:0");
}

TEST(Positions, LinesBreakAtLineFeedsOnly) {
    // The lexer reads a lone carriage return as a blank: it stays a character of its line.
    const auto lines = splitLines("a\rb\r\nc\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a\rb\r");
    // Only the carriage return at the very end is dropped; the one inside the line stays.
    EXPECT_EQ(lineRunes(lines[0]), U"a\rb");
    EXPECT_EQ(lines[1], "c");
    EXPECT_EQ(lines[2], "");
    // The inner carriage return counts as one character, so column 3 is the b, and the word runs
    // from 2 to 4.
    EXPECT_EQ(rangeText(pieceAt("a\rbc = 1\n", {1, 3})), "0:2-0:4");
}

TEST(Positions, InvalidBytesAreReplacementCharacters) {
    // The literal is in two parts because b is a hex digit: written together, it would be read as
    // part of the escape.
    EXPECT_EQ(runes("a\xff"
                    "b"),
              U"a\uFFFDb");
    // The emoji lies above U+FFFF and counts two units, the x one.
    EXPECT_EQ(units(runes("\xf0\x9f\x98\x80x")), 3);
}

// The views point into text, which must outlive them. A temporary made from a literal lasts to the
// end of the full expression, long enough for callAt to run.
std::vector<std::string_view> linesOf(const std::string& text) {
    return splitLines(text);
}

// Line and column count from 0 here, and the column is the cursor's place between characters: 11
// is the end of `x = add(1, `. Commas are those of the innermost open call, so `f(g(1, 2), `
// counts one, not two.
TEST(Signature, CallScan) {
    struct Case {
        std::string text;
        size_t line, col;
        std::string name;  // empty: not found
        int64_t commas = 0;
    };
    std::string far = "f(\n";
    for (int k = 0; k < 30; k++) far += "1,\n";
    const Case cases[] = {
        {"x = add(1, ", 0, 11, "add", 1},
        {"x = add(1,\n  2,\n  3", 2, 3, "add", 2},  // commas of earlier lines count
        {"add(\"a(,\\\"\", ", 0, 13, "add", 1},     // not inside strings, escaped quote too
        {"add([1, 2", 0, 9, ""},                    // inside a list
        {"x = (1 + ", 0, 9, ""},                    // a parenthesis of grouping
        {"f(g(1, 2), ", 0, 11, "f", 1},
        {far, 30, 2, ""},  // more than 29 lines above
    };
    for (const Case& c : cases) {
        auto got = callAt(linesOf(c.text), c.line, c.col);
        if (c.name.empty()) {
            EXPECT_FALSE(got.has_value()) << c.text;
            // A row without a name wants no call at all, so there is nothing more to compare.
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(utf8(got->name), c.name) << c.text;
        EXPECT_EQ(got->commas, c.commas) << c.text;
    }
    auto open = callAt(linesOf("print(add(1, "), 0, 13);
    ASSERT_TRUE(open.has_value());
    // Two parentheses are unclosed at the cursor, yet open is 1 for the call of add.
    EXPECT_EQ(open->open, 1);
}

// Labels are pairs of offsets into the header, the end not included: in `fn add(a: int, b: int):
// int` the text `a: int` stands from 7 to 13. Optional brackets are left out of a label, so `key`
// is 14 to 17.
TEST(Signature, HeaderCut) {
    json h = sigHelp("fn add(a: int, b: int): int", 1);
    EXPECT_EQ(h["activeParameter"], 1);
    EXPECT_EQ(h["signatures"][0]["parameters"].dump(), R"([{"label":[7,13]},{"label":[15,21]}])");
    h = sigHelp("sha256(data[, key])", 5);
    EXPECT_EQ(h["signatures"][0]["parameters"].dump(), R"([{"label":[7,11]},{"label":[14,17]}])");
    EXPECT_EQ(h["activeParameter"], 1);  // past the last: the last
    h = sigHelp("fn now(): int", 3);
    EXPECT_EQ(h["signatures"][0]["parameters"].dump(), "[]");
    // Without parameters the index falls to 0, though 3 was asked for.
    EXPECT_EQ(h["activeParameter"], 0);
    h = sigHelp("fn f(s: str = \"a, (b\", g: fn(int, int): int): int", 0);
    // Neither the comma and parenthesis in the default string nor the comma in the nested function
    // type may split a parameter, which leaves two.
    EXPECT_EQ(h["signatures"][0]["parameters"].size(), 2u);
    EXPECT_TRUE(sigHelp("no parens", 0).is_null());
    // signatureOf makes a header from what is known of a name: a variable of function type and an
    // object's constructor line give one, a plain variable and a module do not.
    EXPECT_EQ(signatureOf("f", "variable", "f: fn(int): int"), "f(int): int");
    EXPECT_EQ(signatureOf("P", "type", "obj P {\n    x: int\n}\nP(x: int)"), "P(x: int)");
    EXPECT_EQ(signatureOf("x", "variable", "x: int"), std::nullopt);
    EXPECT_EQ(signatureOf("x", "module", "x: built in"), std::nullopt);
}

// Two names on one line are the hard case: the columns refer to the old text, and putting `total`
// for `a` at column 1 shifts what follows by four characters.
TEST(Workspace, ReplaceAll) {
    occurrence a{"p", {1, 1}, 1, "p", {1, 1}, ""};
    occurrence b{"p", {1, 5}, 1, "p", {1, 1}, ""};
    occurrence c{"p", {2, 7}, 1, "p", {1, 1}, ""};
    EXPECT_EQ(replaceAll("a = a + 1\nprint(a)", {a, b, c}, "total"),
              "total = total + 1\nprint(total)");
    // The same with a shorter name, where the rest of the line moves left.
    const occurrence first{"p", {1, 1}, 3, "", {}, ""};
    const occurrence second{"p", {1, 7}, 3, "", {}, ""};
    EXPECT_EQ(replaceAll("abc = abc", {first, second}, "x"), "x = x");
}

TEST(Workspace, Walk) {
    namespace fs = std::filesystem;
    // The process id keeps runs at the same time out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("lsp_walk_" + std::to_string(::getpid()));
    // Clears what an aborted run with the same id may have left behind.
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    fs::create_directories(root / ".hidden");
    fs::create_directories(root / "node_modules");
    for (const char* f :
         {"b.mivo", "a.mivo", "sub/c.mivo", ".hidden/d.mivo", "node_modules/e.mivo", "notes.txt"}) {
        std::ofstream(root / f) << "print(1)\n";
    }
    fs::create_directory_symlink(root, root / "sub" / "loop");  // a link back to the root
    // The result is in sorted order and holds .mivo files only; the hidden folder, node_modules
    // and the link are not entered.
    const auto all = walkFolder(root.string(), 100);
    const std::vector<std::string> want = {(root / "a.mivo").string(), (root / "b.mivo").string(),
                                           (root / "sub/c.mivo").string()};
    EXPECT_EQ(all, want);
    // The second argument caps the number of files found.
    EXPECT_EQ(walkFolder(root.string(), 2).size(), 2u);
    // A root whose own name begins with a dot is walked.
    EXPECT_EQ(walkFolder((root / ".hidden").string(), 100).size(), 1u);
    // Removes the link itself and does not follow it.
    fs::remove_all(root);
}

// Containment goes by whole path parts: `/wx` begins with the same letters as `/w` but is not
// inside it. An empty folder contains nothing.
TEST(Workspace, Under) {
    EXPECT_TRUE(under("/w/a.mivo", "/w"));
    EXPECT_TRUE(under("/w/x/a.mivo", "/w"));
    EXPECT_FALSE(under("/wx/a.mivo", "/w"));
    EXPECT_FALSE(under("/a.mivo", ""));
}

}  // namespace
}  // namespace mivo::lsp
