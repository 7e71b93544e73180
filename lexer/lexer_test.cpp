/*
 * Feeds short Mivo sources to the lexer and compares tokens, positions, notes, string pieces and
 * error texts with tables of expected values. Most tests go through tokensOf, which reports a
 * refused source as a test failure, or call Tokenize directly where a refusal is the expected
 * outcome. The TokenStream tests then use Tokenize as the reference: describe flattens a token and
 * its nested pieces to text, so a stream's windows laid end to end can be compared with the whole
 * list. In these loops Next fills the window and More extends it, and tokens are read out before
 * the next call to Next reuses their place. A new token kind or message usually means a new row in
 * a table, not new test code.
 */
#include "lexer/lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lexer/errors.h"
#include "lexer/token.h"

namespace mivo::lexer {
namespace {

// The listing lines of a token list, or "error: " and the error text.
std::string listing(std::string_view src) {
    auto r = Tokenize(src);
    // A refused source comes back as text as well, so a table of listings shows the lexer's
    // message in the failed comparison instead of stopping the test here.
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const Token& t : *r) out += r->String(t) + "\n";
    return out;
}

Tokens tokensOf(std::string_view src) {
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // result that holds tokens.
    auto r = Tokenize(src);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns Tokens.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // After a failure the caller gets an empty list and goes on running, so a test should check
    // the size before it indexes into the tokens.
    return r.ok() ? std::move(r).value() : Tokens{};
}

TEST(Lexer, EveryKind) {
    struct Case {
        std::string_view src;
        int64_t kind;
        // What Text gives, which for a string is the value without its quotes: "hi" in quotes has
        // the text hi.
        std::string_view text;
    };
    // The last rows guard the keyword match from both sides: iff and fnx begin with a keyword and
    // i is the start of one, yet the three are plain identifiers.
    const Case cases[] = {
        {"name", IDENT, "name"},
        {"_x9", IDENT, "_x9"},
        {"true", IDENT, "true"},
        {"nil", IDENT, "nil"},
        {"If", IDENT, "If"},
        {"42", INT, "42"},
        {"007", INT, "007"},
        {"0x1F", INT, "0x1F"},
        {"0XfF", INT, "0XfF"},
        {"1.5", FLOAT, "1.5"},
        {"2e3", FLOAT, "2e3"},
        {"1.5E-3", FLOAT, "1.5E-3"},
        {"7e+2", FLOAT, "7e+2"},
        {"\"hi\"", STRING, "hi"},
        {"(", LPAREN, "("},
        {")", RPAREN, ")"},
        {",", COMMA, ","},
        {"+", PLUS, "+"},
        {"-", MINUS, "-"},
        {"*", STAR, "*"},
        {"/", SLASH, "/"},
        {"%", PERCENT, "%"},
        {":", COLON, ":"},
        {"=", ASSIGN, "="},
        {"{", LBRACE, "{"},
        {"[", LBRACKET, "["},
        {"]", RBRACKET, "]"},
        {"}", RBRACE, "}"},
        {"==", EQ, "=="},
        {"!=", NE, "!="},
        {"<", LT, "<"},
        {"<=", LE, "<="},
        {">", GT, ">"},
        {">=", GE, ">="},
        {"&&", AND, "&&"},
        {"||", OR, "||"},
        {"!", NOT, "!"},
        {"&", AMP, "&"},
        {"|", PIPE, "|"},
        {"^", CARET, "^"},
        {"<<", SHL, "<<"},
        {">>", SHR, ">>"},
        {"if", IF, "if"},
        {"else", ELSE, "else"},
        {"try", TRY, "try"},
        {"throw", THROW, "throw"},
        {"skip", SKIP, "skip"},
        {"stop", STOP, "stop"},
        {"fn", FN, "fn"},
        {"return", RETURN, "return"},
        {"import", IMPORT, "import"},
        {"pub", PUB, "pub"},
        {"lock", LOCK, "lock"},
        {"obj", OBJ, "obj"},
        {"while", WHILE, "while"},
        {"trait", TRAIT, "trait"},
        {"defer", DEFER, "defer"},
        {"assert", ASSERT, "assert"},
        {"match", MATCH, "match"},
        {"is", IS, "is"},
        {".", DOT, "."},
        {"..", DOTDOT, ".."},
        {"?", QUESTION, "?"},
        {"??", COALESCE, "??"},
        {"=>", ARROW, "=>"},
        {"iff", IDENT, "iff"},
        {"fnx", IDENT, "fnx"},
        {"i", IDENT, "i"},
    };
    for (const Case& c : cases) {
        const Tokens toks = tokensOf(c.src);
        // One token and the end of file. The check has to stop the test on failure, since the
        // lines below index both.
        ASSERT_EQ(toks.size(), 2u) << c.src;
        EXPECT_EQ(toks[0].Kind, c.kind) << c.src;
        EXPECT_EQ(toks.Text(toks[0]), c.text) << c.src;
        EXPECT_EQ(toks[0].Pos(), (Pos{1, 1})) << c.src;
        EXPECT_EQ(toks[0].Off, 0u) << c.src;
        // The byte range covers the token as written, quotes included: the quoted hi has a text of
        // 2 bytes but runs from 0 to 4.
        EXPECT_EQ(toks[0].End, c.src.size()) << c.src;
        EXPECT_EQ(toks[1].Kind, EOF_) << c.src;
    }
}

TEST(Lexer, OperatorSequences) {
    struct Case {
        std::string_view src;
        std::vector<int64_t> kinds;  // without the end of file
    };
    // The scanner takes the longest operator it knows and starts again after it, so <<= is SHL
    // then ASSIGN and &&& is AND then AMP. A number gives up its dot when a second dot follows:
    // 1..5 is INT, DOTDOT, INT, while 1.5.x keeps the first dot and leaves the second as DOT.
    const Case cases[] = {
        {"<<=", {SHL, ASSIGN}},
        {"<=<", {LE, LT}},
        {"...", {DOTDOT, DOT}},
        {"a.b", {IDENT, DOT, IDENT}},
        {"1..5", {INT, DOTDOT, INT}},
        {"x..y", {IDENT, DOTDOT, IDENT}},
        {"..5", {DOTDOT, INT}},
        {"a??b", {IDENT, COALESCE, IDENT}},
        {"a?.b", {IDENT, QUESTION, DOT, IDENT}},
        {"=>=", {ARROW, ASSIGN}},
        {"===", {EQ, ASSIGN}},
        {"!==", {NE, ASSIGN}},
        {"&&&", {AND, AMP}},
        {"|||", {OR, PIPE}},
        {">>>", {SHR, GT}},
        {"-1", {MINUS, INT}},
        {"a/b", {IDENT, SLASH, IDENT}},
        {"x.5a", {}},  // refused, see the error table
        {"f(x)[0]", {IDENT, LPAREN, IDENT, RPAREN, LBRACKET, INT, RBRACKET}},
        {"1.5.x", {FLOAT, DOT, IDENT}},
        {"2e3e", {}},
    };
    for (const Case& c : cases) {
        auto r = Tokenize(c.src);
        // An empty list of kinds marks a source that must be refused. It cannot be mistaken for a
        // source without tokens, because no such source is in this table.
        if (c.kinds.empty()) {
            EXPECT_FALSE(r.ok()) << c.src;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.src << ": " << r.error().Message();
        std::vector<int64_t> got;
        for (const Token& t : *r) got.push_back(t.Kind);
        // The table leaves out the closing token, so it is added to a copy here; the case itself
        // is const.
        std::vector<int64_t> want = c.kinds;
        want.push_back(EOF_);
        EXPECT_EQ(got, want) << c.src;
    }
}

TEST(Lexer, KindNames) {
    struct Case {
        int64_t kind;
        std::string_view name;
    };
    // Numbers that belong to no kind, negative ones too, must come back as Kind(n) rather than
    // fail. The backslash in the COALESCE row changes nothing in the string: it only keeps two
    // question marks and a quote from being read as a trigraph.
    const Case cases[] = {
        {EOF_, "end of file"},
        {IDENT, "identifier"},
        {INT, "integer"},
        {FLOAT, "float"},
        {STRING, "string"},
        {LPAREN, "'('"},
        {ASSIGN, "'='"},
        {EOL, "end of line"},
        {LBRACE, "'{'"},
        {LBRACKET, "'['"},
        {RBRACKET, "']'"},
        {RBRACE, "'}'"},
        {EQ, "'=='"},
        {OR, "'||'"},
        {PIPE, "'|'"},
        {SHR, "'>>'"},
        {IF, "keyword 'if'"},
        {TRAIT, "keyword 'trait'"},
        {DEFER, "keyword 'defer'"},
        {IS, "keyword 'is'"},
        {DOT, "'.'"},
        {DOTDOT, "'..'"},
        {QUESTION, "'?'"},
        {COALESCE, "'?\?'"},
        {ARROW, "'=>'"},
        {57, "Kind(57)"},
        {-1, "Kind(-1)"},
        {1000, "Kind(1000)"},
    };
    for (const Case& c : cases) EXPECT_EQ(KindName(c.kind), c.name) << c.kind;
    // This leans on the numbering of the kinds: keywords run from IF to IS without a gap, and the
    // kinds after IS up to ARROW are not keywords. A keyword numbered after IS would fail here
    // until the bound is moved.
    for (int64_t k = IF; k <= ARROW; k++) EXPECT_EQ(IsKeyword(k), k <= IS) << k;
}

// The listing line of each form, checked through Tokenize so positions are real.
TEST(Lexer, ListingLines) {
    struct Case {
        std::string_view src;
        std::string_view want;
    };
    // The position is padded to 7 characters and the kind to 12, so 1:1 is followed by four blanks
    // and identifier by two. Keywords have two forms, both fixed here: while, if and trait are
    // padded like other kinds, while defer, assert, match and is stand in quotes. An interpolated
    // string shows just its number of pieces: x${a}y${b} has 4, two texts and two expressions.
    const Case cases[] = {
        {"total", "1:1    identifier  total\n1:6    end of file\n"},
        {"12", "1:1    integer     12\n1:3    end of file\n"},
        {"1.25", "1:1    float       1.25\n1:5    end of file\n"},
        {"\"a\\tb\"", "1:1    string      \"a\\tb\"\n1:7    end of file\n"},
        {"\"x${a}y${b}\"", "1:1    interpolated string with 4 parts\n1:13   end of file\n"},
        {"\"${a}\"", "1:1    interpolated string with 1 parts\n1:7    end of file\n"},
        {"while", "1:1    keyword     while\n1:6    end of file\n"},
        {"if", "1:1    keyword     if\n1:3    end of file\n"},
        {"trait", "1:1    keyword     trait\n1:6    end of file\n"},
        {"defer", "1:1    keyword 'defer'\n1:6    end of file\n"},
        {"assert", "1:1    keyword 'assert'\n1:7    end of file\n"},
        {"match", "1:1    keyword 'match'\n1:6    end of file\n"},
        {"is", "1:1    keyword 'is'\n1:3    end of file\n"},
        {"(", "1:1    '('\n1:2    end of file\n"},
        {"??", "1:1    '?\?'\n1:3    end of file\n"},
        {"x\n", "1:1    identifier  x\n1:2    end of line\n2:1    end of file\n"},
        // Quoting of string values: escapes, control bytes, non-ASCII kept, invalid bytes.
        {"\"q\\\"b\\\\\"", "1:1    string      \"q\\\"b\\\\\"\n1:9    end of file\n"},
        {"\"\\0\\r\\n\x7f\x01\"",
         "1:1    string      \"\\x00\\r\\n\\x7f\\x01\"\n1:11   end of file\n"},
        {"\"\a\b\f\v\"", "1:1    string      \"\\a\\b\\f\\v\"\n1:7    end of file\n"},
        {"\"é日\"", "1:1    string      \"é日\"\n1:5    end of file\n"},
        {"\"\xff\xc3\"", "1:1    string      \"\\xff\\xc3\"\n1:5    end of file\n"},
        {"\"\u200b\U000E0001\"", "1:1    string      \"\\u200b\\U000e0001\"\n1:5    end of file\n"},
        {"\"$\\$\"", "1:1    string      \"$$\"\n1:6    end of file\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(listing(c.src), c.want) << c.src;

    // Long positions are not cut.
    const Tokens words = tokensOf("abc total");
    // A copy with a made-up line and column, which saves building a source of 1234 lines. The
    // offsets stay as they were, so the list still finds the text abc.
    Token t = words[0];
    t.Line = 1234;
    t.Col = 567;
    // 1234:567 is already 8 characters, wider than the column of 7, so it is printed whole with a
    // single blank after it.
    EXPECT_EQ(words.String(t), "1234:567 identifier  abc");
    t = words[1];
    t.Line = 12;
    t.Col = 5;
    // 12:5 fits and is padded with three blanks to the same column of 7 as the short positions
    // above.
    EXPECT_EQ(words.String(t), "12:5   identifier  total");
}

// End-of-line tokens: where a line break ends a statement.
TEST(Lexer, EndOfLineTokens) {
    struct Case {
        std::string_view src;
        std::string_view want;  // kinds by name, one per token
    };
    // A line break gives a token only after another token on its line, so leading and repeated
    // breaks add nothing. The innermost open bracket decides the rest. In the function literal
    // row, f( opens a parenthesis where breaks are dropped, the { inside it turns them on again
    // for the breaks after { and x, its } brings the parenthesis back so the next break is
    // dropped, and after the ) the last break counts again.
    const Case cases[] = {
        {"", "end of file"},
        {"\n\n\n", "end of file"},
        {"// a\n\n// b\nx", "identifier end of file"},
        {"x\n\ny", "identifier end of line identifier end of file"},
        {"x\n\n\n", "identifier end of line end of file"},
        {"x // c\n", "identifier end of line end of file"},
        {"f(a,\nb)\n", "identifier ( identifier , identifier ) end of line end of file"},
        {"[1,\n2]", "[ integer , integer ] end of file"},
        {"{\n}", "{ end of line } end of file"},
        // A function literal's braces inside parentheses get end-of-line tokens again, and the
        // ')' after its '}' closes the parenthesis.
        {"f(fn() {\nx\n}\n)\ny",
         "identifier ( keyword_fn ( ) { end of line identifier end of line } ) end of line "
         "identifier end of file"},
        {"([{\n", "( [ { end of line end of file"},
        {"({\n)\n", "( { end of line ) end of line end of file"},
        // A ']' pops every '{' above the nearest '(' or '['.
        {"[{{\n]\n(", "[ { { end of line ] end of line ( end of file"},
        // A stray ')' on an empty stack changes nothing.
        {")\nx", ") end of line identifier end of file"},
        // '{' outside every bracket is not tracked, so a '(' after it governs.
        {"{(\n)}\n", "{ ( ) } end of line end of file"},
        {"x\r\ny", "identifier end of line identifier end of file"},
    };
    for (const Case& c : cases) {
        const Tokens toks = tokensOf(c.src);
        std::string got;
        for (const Token& t : toks) {
            if (!got.empty()) got += ' ';
            // Names and numbers are written as their kind, so the expected strings do not depend
            // on which name a source happens to use.
            if (t.Kind == IDENT || t.Kind == INT) {
                got += KindName(t.Kind);
            } else if (t.Kind == FN) {
                // KindName would give the two words keyword 'fn'; the table uses one word instead,
                // which keeps the expected lines easier to read.
                got += "keyword_fn";
            } else if (t.Kind == EOF_ || t.Kind == EOL) {
                got += KindName(t.Kind);
            } else {
                // Brackets, braces and commas are written as they stand in the source, without the
                // quotes KindName puts around them.
                got += toks.Text(t);
            }
        }
        EXPECT_EQ(got, c.want) << c.src;
    }
}

// Positions count code points; offsets count bytes.
TEST(Lexer, PositionsAndOffsets) {
    struct Want {
        int64_t kind;
        Pos pos;
        // Byte offsets, the end being one past the last byte. The end-of-file token of a whole
        // source has 0 and 0 here whatever the length of the source, so its place can be read only
        // from its position.
        uint32_t off, end;
    };
    struct Case {
        std::string_view src;
        std::vector<Want> want;
    };
    // In the row with é in quotes followed by x, the column counts quote, é, quote and blank, so x
    // is at column 5; in bytes é takes two, so x is at offset 5. The row with a cut-off sequence
    // of two bytes counts each byte as a column, which puts x at column 5 but offset 4. A tab and
    // a lone carriage return are one column wide too.
    const Case cases[] = {
        {"", {{EOF_, {1, 1}, 0, 0}}},
        {"x", {{IDENT, {1, 1}, 0, 1}, {EOF_, {1, 2}, 0, 0}}},
        {"x\n", {{IDENT, {1, 1}, 0, 1}, {EOL, {1, 2}, 1, 2}, {EOF_, {2, 1}, 0, 0}}},
        {"\tx", {{IDENT, {1, 2}, 1, 2}, {EOF_, {1, 3}, 0, 0}}},
        {"\r\rx", {{IDENT, {1, 3}, 2, 3}, {EOF_, {1, 4}, 0, 0}}},
        {"\"é\" x", {{STRING, {1, 1}, 0, 4}, {IDENT, {1, 5}, 5, 6}, {EOF_, {1, 6}, 0, 0}}},
        {"// é日\nx", {{IDENT, {2, 1}, 9, 10}, {EOF_, {2, 2}, 0, 0}}},
        {"x // é日", {{IDENT, {1, 1}, 0, 1}, {EOF_, {1, 8}, 0, 0}}},
        // An invalid byte is one column of its own, also in a comment.
        {"x //\xff\xfe", {{IDENT, {1, 1}, 0, 1}, {EOF_, {1, 7}, 0, 0}}},
        {"\"\xe6\x97\"x", {{STRING, {1, 1}, 0, 4}, {IDENT, {1, 5}, 4, 5}, {EOF_, {1, 6}, 0, 0}}},
        {"a  <=\n  12.5",
         {{IDENT, {1, 1}, 0, 1},
          {LE, {1, 4}, 3, 5},
          {EOL, {1, 6}, 5, 6},
          {FLOAT, {2, 3}, 8, 12},
          {EOF_, {2, 7}, 0, 0}}},
        {"\"a${b}c\" d", {{STRING, {1, 1}, 0, 8}, {IDENT, {1, 10}, 9, 10}, {EOF_, {1, 11}, 0, 0}}},
    };
    for (const Case& c : cases) {
        const Tokens toks = tokensOf(c.src);
        // Stops this test when the counts differ, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(toks.size(), c.want.size()) << c.src;
        for (size_t i = 0; i < toks.size(); i++) {
            EXPECT_EQ(toks[i].Kind, c.want[i].kind) << c.src << " #" << i;
            EXPECT_EQ(toks[i].Pos(), c.want[i].pos)
                << c.src << " #" << i << " at " << toks[i].Pos().String();
            EXPECT_EQ(toks[i].Off, c.want[i].off) << c.src << " #" << i;
            EXPECT_EQ(toks[i].End, c.want[i].end) << c.src << " #" << i;
        }
    }
}

// Words, blanks and the plain runs of strings are scanned several bytes at a time: each must
// end at its last byte whatever its length, also where the source ends right after it or a
// character of several bytes stands at the edge of a block.
TEST(Lexer, ScansEndAtEveryLength) {
    // Lengths 1 to 40 place the end of a run at many different distances from a block's edge, so a
    // scan that is off by one at a single length is caught.
    for (size_t n = 1; n <= 40; n++) {
        // The word is n bytes long. The leading w keeps it from being a number, and the filling
        // switches between underscores for odd n and digits for even n, so both sorts of word
        // character are run through.
        const std::string word = "w" + std::string(n - 1, n % 2 ? '_' : '7');
        struct Case {
            std::string src;
            // Empty together with at == 0 means the source must be refused. Empty with another at
            // means the kinds are not compared and just the one token is checked.
            std::vector<int64_t> kinds;
            size_t at;         // the token checked
            Pos pos;           // where it stands
            std::string text;  // its text
        };
        // A signed 32-bit copy of n, since a size_t in the braces of a Pos would be a narrowing
        // conversion and would not compile.
        const auto col = static_cast<int32_t>(n);
        // Columns follow from counting characters. For n letters in quotes followed by x, the
        // quotes stand at 1 and n + 2, so x is at n + 3; an é adds one column, giving n + 4,
        // although it is two bytes. With ${x} before the closing quote and a blank after it, y
        // lands at n + 8. The last row has n plus signs, so token n is the end of file at column n
        // + 1.
        const Case cases[] = {
            {word, {IDENT, EOF_}, 0, {1, 1}, word},
            {word + "+", {IDENT, PLUS, EOF_}, 1, {1, col + 1}, "+"},
            {word + "é", {}, 0, {}, ""},
            {"x" + std::string(n, ' '), {IDENT, EOF_}, 1, {1, col + 2}, ""},
            {"x" + std::string(n, ' ') + "\t y", {IDENT, IDENT, EOF_}, 1, {1, col + 4}, "y"},
            {std::string(n, ' ') + "\n" + std::string(n, '\t') + "y",
             {IDENT, EOF_},
             0,
             {2, col + 1},
             "y"},
            {"\"" + std::string(n, 'a') + "\"x", {STRING, IDENT, EOF_}, 1, {1, col + 3}, "x"},
            {"\"" + std::string(n, 'a') + "é\"x", {STRING, IDENT, EOF_}, 1, {1, col + 4}, "x"},
            {"\"" + std::string(n, 'a') + "$\"x",
             {STRING, IDENT, EOF_},
             0,
             {1, 1},
             std::string(n, 'a') + "$"},
            {"\"" + std::string(n, 'a') + "\\t\"",
             {STRING, EOF_},
             0,
             {1, 1},
             std::string(n, 'a') + "\t"},
            {"\"" + std::string(n, 'a') + "${x}\" y", {STRING, IDENT, EOF_}, 1, {1, col + 8}, "y"},
            {"\"" + std::string(n, 'a') + "${x}b\"", {STRING, EOF_}, 0, {1, 1}, "b"},
            {"\"" + std::string(n, 'a'), {}, 0, {}, ""},
            {"\"" + std::string(n, 'a') + "\nx\"", {}, 0, {}, ""},
            {std::string(n, '1'), {INT, EOF_}, 0, {1, 1}, std::string(n, '1')},
            {std::string(n, '1') + ")", {INT, RPAREN, EOF_}, 1, {1, col + 1}, ")"},
            {std::string(n, '1') + "..2", {INT, DOTDOT, INT, EOF_}, 1, {1, col + 1}, ".."},
            {std::string(n, '1') + ".5", {FLOAT, EOF_}, 0, {1, 1}, std::string(n, '1') + ".5"},
            {std::string(n, '1') + "_", {}, 0, {}, ""},
            {std::string(n, '+'), {}, n, {1, col + 1}, ""},
        };
        for (const Case& c : cases) {
            auto r = Tokenize(c.src);
            // Both conditions are needed: the row of plus signs has no kinds either, but its at is
            // n, which is at least 1, so it goes on to the checks below.
            if (c.kinds.empty() && c.at == 0) {
                EXPECT_FALSE(r.ok()) << c.src;
                continue;
            }
            ASSERT_TRUE(r.ok()) << c.src << ": " << r.error().Message();
            const Tokens& toks = *r;
            if (!c.kinds.empty()) {
                ASSERT_EQ(toks.size(), c.kinds.size()) << c.src;
                for (size_t i = 0; i < toks.size(); i++)
                    EXPECT_EQ(toks[i].Kind, c.kinds[i]) << c.src;
            }
            // For the row without kinds nothing has checked the size yet, so the index is tested
            // before it is used.
            ASSERT_LT(c.at, toks.size()) << c.src;
            EXPECT_EQ(toks[c.at].Pos(), c.pos) << c.src;
            EXPECT_EQ(toks.Text(toks[c.at]), c.text) << c.src;
        }
    }
}

// A list of one token a byte outgrows the room the scanner reserves first, at the top level
// and in a ${...} part, and keeps every token.
TEST(Lexer, DenseTextOutgrowsItsRoom) {
    // One token a byte is the densest text these operators can make, since two plus signs do not
    // join into one token.
    const std::string ops(100000, '+');
    const Tokens top = tokensOf(ops);
    ASSERT_EQ(top.size(), ops.size() + 1);
    // With one byte to a token the index and the offset are equal, so a token lost or doubled when
    // the list grows would shift this one.
    EXPECT_EQ(top[99999].Off, 99999u);
    EXPECT_EQ(top.back().Pos(), (Pos{1, 100001}));
    const Tokens part = tokensOf("\"${" + std::string(1000, '-') + "1}\"");
    ASSERT_EQ(part.PartCount(part[0]), 1u);
    const std::span<const Token> expr = part.PartAt(part[0], 0).Expr;
    // 1000 minus signs, the integer and the closing token that stands for the brace.
    ASSERT_EQ(expr.size(), 1002u);
    // The quote, the dollar sign and the brace fill columns 1 to 3, so the minus sign with index
    // 999 stands at 4 + 999 = 1003.
    EXPECT_EQ(expr[999].Pos(), (Pos{1, 1003}));
    EXPECT_EQ(expr[1000].Kind, INT);
}

// Documentation comments go to the first token below them, trailing comments to the line's
// end-of-line token.
TEST(Lexer, Notes) {
    struct Case {
        std::string_view src;
        std::vector<std::string> notes;  // "text:note" of every token that has a Note
    };
    // Comment lines above a token are trimmed and joined with one blank, and a bare // between
    // them adds nothing; a blank line drops what was gathered so far. A trailing comment needs an
    // end-of-line token to hang on, so it is lost where the source ends without a line break and
    // inside ( or [, where breaks give no token.
    const Case cases[] = {
        {"// Greets a person.\n//   Used by main.\nfn greet(name: str) { // says hello\n}",
         {"fn:Greets a person. Used by main.", "<eol>:says hello"}},
        {"// dropped\n\nx", {}},
        {"// dropped\n   \t\nx", {}},
        {"// one\n//\n// two\nx", {"x:one two"}},
        {"//\n//\nx", {}},
        {"//   spaced out  \t\nx", {"x:spaced out"}},
        {"// a\r\nx", {"x:a"}},
        {"x // end\n", {"<eol>:end"}},
        {"x // lost at the end", {}},
        {"f(a, // lost inside\nb)\n", {}},
        {"[a, // lost too\n]\n", {}},
        {"x //\n", {}},
        // Documentation may stand over any token, also one inside brackets.
        {"f(\n// arg\na)", {"a:arg"}},
        {"// doc\n   x", {"x:doc"}},
        // A comment line after a token of the same line is trailing, not documentation.
        {"x\n// about y\ny // after y\n", {"y:about y", "<eol>:after y"}},
        {"// unused at the end", {}},
        {"// é\u3000\nx", {"x:é"}},
        {"// doc\n\"s\"", {"s:doc"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        const Tokens toks = tokensOf(c.src);
        for (const Token& t : toks) {
            // Tokens without a note are passed over, so an empty expected list claims that no
            // token at the top level has one.
            if (toks.Note(t).empty()) continue;
            // An end-of-line token has no word of its own to show, so it is written as <eol>; this
            // tells a trailing comment from one that documents a token.
            got.push_back((t.Kind == EOL ? std::string("<eol>") : std::string(toks.Text(t))) + ":" +
                          std::string(toks.Note(t)));
        }
        EXPECT_EQ(got, c.notes) << c.src;
    }
}

// Words are told from keywords by their bytes alone, whatever follows them and however near
// the end of the source they stand.
TEST(Lexer, KeywordsAmongWords) {
    struct Case {
        std::string_view word;
        int64_t kind;
    };
    // Beside the keywords stand their near misses: one letter short (retur), one letter long
    // (returns), another case (RETURN), or going on with an underscore or a digit (fn_, pub1). A
    // match by prefix, or one that ignores case, would turn these into keywords.
    const Case cases[] = {
        {"if", IF},          {"else", ELSE},         {"try", TRY},
        {"throw", THROW},    {"skip", SKIP},         {"stop", STOP},
        {"fn", FN},          {"return", RETURN},     {"import", IMPORT},
        {"pub", PUB},        {"lock", LOCK},         {"obj", OBJ},
        {"while", WHILE},    {"trait", TRAIT},       {"defer", DEFER},
        {"assert", ASSERT},  {"match", MATCH},       {"is", IS},
        {"i", IDENT},        {"f", IDENT},           {"els", IDENT},
        {"elsee", IDENT},    {"retur", IDENT},       {"returns", IDENT},
        {"imports", IDENT},  {"asserts", IDENT},     {"matches", IDENT},
        {"whiles", IDENT},   {"isx", IDENT},         {"If", IDENT},
        {"RETURN", IDENT},   {"fn_", IDENT},         {"pub1", IDENT},
        {"obj_name", IDENT}, {"traitobject", IDENT}, {"_", IDENT},
        {"x", IDENT},        {"stopwatch", IDENT},   {"tr", IDENT},
        {"lockstep", IDENT},
    };
    // Followed by nothing, by one byte, by a long line and by a word touching an operator.
    const std::string_view afters[] = {"", "\n", " = 1 + call(argument, other)\n", "(x)"};
    // Each word is tried before each ending, because a scan that reads several bytes at once sees
    // different neighbours each time, or none when the word ends the source.
    for (const Case& c : cases) {
        for (std::string_view after : afters) {
            const std::string src = std::string(c.word) + std::string(after);
            const Tokens toks = tokensOf(src);
            // The endings add different numbers of tokens, so just a lower bound is checked,
            // enough to make the first token's index valid.
            ASSERT_GE(toks.size(), 2u) << src;
            EXPECT_EQ(toks[0].Kind, c.kind) << src;
            EXPECT_EQ(toks.Text(toks[0]), c.word) << src;
        }
    }
}

// A string's value is the source's text between the quotes unless an escape or a part makes it
// another; the bytes before, between and after those go into the value as written.
TEST(Lexer, StringValuesAroundEscapesAndParts) {
    struct Case {
        std::string_view src;
        std::string_view text;                 // Text of the string token
        std::vector<std::string_view> pieces;  // texts of its pieces, "${}" for an expression
        bool own;                              // whether Text points into the source
    };
    const Case cases[] = {
        {"\"plain text that runs on for a while\"",
         "plain text that runs on for a while",
         {},
         true},
        {"\"caf\u00e9 \u00fcber\"", "caf\u00e9 \u00fcber", {}, true},
        {"\"cost $5 and $\"", "cost $5 and $", {}, true},
        {"\"caf\u00e9\\tbar\"", "caf\u00e9\tbar", {}, false},
        {"\"a long plain run first\\n\"", "a long plain run first\n", {}, false},
        {"\"$5\\\"q\\\" $x\"", "$5\"q\" $x", {}, false},
        {"\"\\\\\"", "\\", {}, false},
        {"\"\u00e9${a}\u00fc$ z\"", "\u00fc$ z", {"\u00e9", "${}", "\u00fc$ z"}, false},
        {"\"before the part ${a} after it\"",
         " after it",
         {"before the part ", "${}", " after it"},
         false},
        {"\"${a}\\t$\"", "\t$", {"${}", "\t$"}, false},
        {"\"x${\"in\\ner\"}y\"", "y", {"x", "${}", "y"}, false},
    };
    for (const Case& c : cases) {
        const Tokens toks = tokensOf(c.src);
        ASSERT_EQ(toks.size(), 2u) << c.src;
        const Token& t = toks[0];
        ASSERT_EQ(t.Kind, STRING) << c.src;
        EXPECT_EQ(toks.Text(t), c.text) << c.src;
        // Compares addresses, not contents, since a copied value would have equal characters and
        // hide the difference.
        const bool inSource = toks.Text(t).data() >= c.src.data() &&
                              toks.Text(t).data() < c.src.data() + c.src.size();
        EXPECT_EQ(inSource, c.own) << c.src;
        std::vector<std::string_view> pieces;
        // A piece with tokens is an expression and one without is text. An expression has at least
        // its closing token, so an empty Expr is a sure sign of text.
        for (const Part& p : toks.Parts(t)) pieces.push_back(p.Expr.empty() ? p.Text : "${}");
        EXPECT_EQ(pieces, c.pieces) << c.src;
    }
    // The string inside the part keeps its own value.
    const Tokens toks = tokensOf("\"x${\"in\\ner\"}y\"");
    // Piece 0 is the text x, so the expression is piece 1, and its first token is the inner
    // string. Its escape is resolved apart from the outer value, which is just y.
    EXPECT_EQ(toks.Text(toks.PartAt(toks[0], 1).Expr[0]), "in\ner");
}

TEST(Lexer, TextsAreTheSourcesOwn) {
    // A named string that lives longer than the tokens, because the checks below compare addresses
    // inside it. It ends without a line break, so the last three tokens are the two strings and
    // the end of file.
    const std::string src = "x = 1\nassert x == 1\nassert2 \"plain\" \"esc\\n\"";
    const Tokens toks = tokensOf(src);
    EXPECT_EQ(toks.Source().data(), src.data());
    EXPECT_EQ(toks.Source().size(), src.size());
    for (const Token& t : toks) {
        // assert2 is an identifier and is not picked here. The braces keep this if apart from the
        // if and else inside the gtest macro.
        if (t.Kind == ASSERT) { EXPECT_EQ(src.substr(t.Off, t.End - t.Off), "assert"); }
    }
    // Words and plain strings point into the source; an escaped value is a copy.
    const Token& plain = toks[toks.size() - 3];
    const Token& esc = toks[toks.size() - 2];
    EXPECT_EQ(toks.Text(plain), "plain");
    // Off is the place of the opening quote, so the value starts one byte later.
    EXPECT_EQ(toks.Text(plain).data(), src.data() + plain.Off + 1);
    EXPECT_EQ(toks.Text(esc), "esc\n");
    EXPECT_EQ(toks.Text(toks[0]).data(), src.data());
}

TEST(Lexer, InterpolatedStrings) {
    // \${ writes the characters and starts no part.
    {
        const Tokens t = tokensOf("\"\\${x}\"");
        EXPECT_EQ(t.Text(t[0]), "${x}");
        // The escaped dollar sign makes this an ordinary string, so it must not even report an
        // empty list of pieces as parts.
        EXPECT_FALSE(t.HasParts(t[0]));
    }
    // ${a} alone: one expression piece, empty Text.
    {
        const Tokens t = tokensOf("\"${a}\"");
        ASSERT_EQ(t.PartCount(t[0]), 1u);
        EXPECT_EQ(t.Text(t[0]), "");
        const Part p = t.PartAt(t[0], 0);
        EXPECT_EQ(p.Text, "");
        // An expression piece stands at its dollar sign, column 2 after the opening quote; errors
        // about an empty or unclosed part use the same place.
        EXPECT_EQ(p.Pos, (Pos{1, 2}));
        // The identifier and the closing token. A parser can read the expression up to an
        // end-of-file token as it would a whole source.
        ASSERT_EQ(p.Expr.size(), 2u);
        EXPECT_EQ(p.Expr[0].Kind, IDENT);
        EXPECT_EQ(p.Expr[0].Pos(), (Pos{1, 4}));
        // Offsets inside a part count from the start of the whole source, not of the part: quote,
        // dollar sign and brace are bytes 0 to 2.
        EXPECT_EQ(p.Expr[0].Off, 3u);
        EXPECT_EQ(p.Expr[0].End, 4u);
        // The closing token: end of file over the brace, text "}".
        const Token& close = p.Expr[1];
        EXPECT_EQ(close.Kind, EOF_);
        EXPECT_EQ(t.Text(close), "}");
        EXPECT_EQ(close.Pos(), (Pos{1, 5}));
        // Unlike the end of file of a whole source, whose offsets are 0 and 0, this one covers the
        // real byte of the brace.
        EXPECT_EQ(close.Off, 4u);
        EXPECT_EQ(close.End, 5u);
    }
    // x${a}y: three pieces, Text only what follows the last part.
    {
        const Tokens t = tokensOf("\"x\\t${a}y\\n\"");
        ASSERT_EQ(t.PartCount(t[0]), 3u);
        EXPECT_EQ(t.PartAt(t[0], 0).Text, "x\t");
        // A text piece has no position of its own and keeps the default 0:0, which is no real
        // place since lines and columns start at 1.
        EXPECT_EQ(t.PartAt(t[0], 0).Pos, (Pos{}));
        EXPECT_TRUE(t.PartAt(t[0], 0).Expr.empty());
        // Columns count the source as written: the quote, x, the backslash and t come first, so
        // the dollar sign is at 5 although the value before it has just two characters.
        EXPECT_EQ(t.PartAt(t[0], 1).Pos, (Pos{1, 5}));
        EXPECT_EQ(t.PartAt(t[0], 2).Text, "y\n");
        EXPECT_EQ(t.Text(t[0]), "y\n");
    }
    // Braces of a map literal inside a part are counted; strings nest.
    {
        // The part goes on past the } of the map literal, because the { before it is still open,
        // and past the braces within the inner string. The } after the index is the one that
        // closes it.
        const Tokens t = tokensOf("\"<${ {\"k\": \"${v}!\"}[\"k\"] }>\"");
        ASSERT_EQ(t.size(), 2u);
        ASSERT_EQ(t.PartCount(t[0]), 3u);
        EXPECT_EQ(t.PartAt(t[0], 0).Text, "<");
        EXPECT_EQ(t.PartAt(t[0], 2).Text, ">");
        const std::span<const Token> e = t.PartAt(t[0], 1).Expr;
        std::vector<int64_t> kinds;
        for (const Token& x : e) kinds.push_back(x.Kind);
        // The map's own brace is an RBRACE, while the brace that ends the part comes out as EOF_.
        // That difference is how a reader of the expression knows where to stop.
        EXPECT_EQ(kinds, (std::vector<int64_t>{LBRACE, STRING, COLON, STRING, RBRACE, LBRACKET,
                                               STRING, RBRACKET, EOF_}));
        // Index 3 is the value of the map entry, an interpolated string in its own right. Its
        // pieces are asked of the same list t as those of the outer string.
        const Token& inner = e[3];
        ASSERT_EQ(t.PartCount(inner), 2u);
        EXPECT_EQ(t.Text(t.PartAt(inner, 0).Expr[0]), "v");
        EXPECT_EQ(t.PartAt(inner, 1).Text, "!");
        EXPECT_EQ(t.Text(inner), "!");
    }
    // Two parts back to back leave out the empty text between them.
    {
        const Tokens t = tokensOf("\"${a}${b}\"");
        ASSERT_EQ(t.PartCount(t[0]), 2u);
        // The first part fills columns 2 to 5, so the second begins at 6. Its index is 1 and not
        // 2, as no empty text piece stands between them.
        EXPECT_EQ(t.PartAt(t[0], 1).Pos, (Pos{1, 6}));
    }
    // A documentation comment above a string goes to the string token, not into its parts.
    {
        const Tokens t = tokensOf("// doc\n\"${a}\"");
        EXPECT_EQ(t.Note(t[0]), "doc");
        // The note must not be held back and given to the first token scanned inside the part.
        EXPECT_TRUE(t.Note(t.PartAt(t[0], 0).Expr[0]).empty());
    }
}

// Every lexer error, at its position.
TEST(Lexer, Errors) {
    struct Case {
        // The row with a zero byte gives its length explicitly, because a string_view made from a
        // plain literal would end before that byte.
        std::string_view src;
        // Line, column and message. The place is where the faulty thing starts: the opening quote
        // of a string, the backslash of an escape, the dollar sign of a part, the first digit of a
        // number.
        std::string_view want;
    };
    // Some rows depend on what is read first. 1else fails as 1e because the e is taken for an
    // exponent, and three quotes are an empty string followed by an open one at column 3. A //
    // inside a part swallows the } after it, so the part is unclosed. In the last nested row the
    // string x } is closed, the next } ends the inner part and the quote ends the inner string,
    // which leaves the outer part at 1:2 without its brace.
    const Case cases[] = {
        // Characters that start no token.
        {"x ; y", "1:3: unexpected character ';'"},
        {"#", "1:1: unexpected character '#'"},
        {"@", "1:1: unexpected character '@'"},
        {"~", "1:1: unexpected character '~'"},
        {"$", "1:1: unexpected character '$'"},
        {"${", "1:1: unexpected character '$'"},
        {"`", "1:1: unexpected character '`'"},
        {"'a'", "1:1: unexpected character '\\''"},
        {"\\", "1:1: unexpected character '\\\\'"},
        {"é", "1:1: unexpected character 'é'"},
        {"x = 日", "1:5: unexpected character '日'"},
        {"\xef\xbb\xbfx", "1:1: unexpected character '\\ufeff'"},
        {"\f", "1:1: unexpected character '\\f'"},
        {"\v", "1:1: unexpected character '\\v'"},
        {std::string_view("a\0", 2), "1:2: unexpected character '\\x00'"},
        {"\x1b", "1:1: unexpected character '\\x1b'"},
        {"\x7f", "1:1: unexpected character '\\x7f'"},
        {"\xff", "1:1: unexpected character '�'"},
        {"\xc3", "1:1: unexpected character '�'"},
        {"\xc0\x80", "1:1: unexpected character '�'"},
        {"\u00a0", "1:1: unexpected character '\\u00a0'"},
        {"\u2028", "1:1: unexpected character '\\u2028'"},
        {"x\n\t  é", "2:4: unexpected character 'é'"},
        {"\"é\" é", "1:5: unexpected character 'é'"},
        // Block comments.
        {"/* no */", "1:1: Mivo has no /* */ comments; start each comment line with //"},
        {"x\n  a /*", "2:5: Mivo has no /* */ comments; start each comment line with //"},
        // Numbers.
        {".5", "1:1: a number cannot start with '.' (write 0.5)"},
        {"x.5", "1:2: a number cannot start with '.' (write 0.5)"},
        {"x = .25", "1:5: a number cannot start with '.' (write 0.2)"},
        {"0x", "1:1: hex number needs digits after 0x"},
        {"y = 0X;", "1:5: hex number needs digits after 0x"},
        {"0xg", "1:1: hex number needs digits after 0x"},
        {"1.", "1:1: a float needs digits after the '.' (write 1.0)"},
        {"x = 12.x", "1:5: a float needs digits after the '.' (write 12.0)"},
        {"1.e5", "1:1: a float needs digits after the '.' (write 1.0)"},
        {"1e", "1:1: invalid number \"1e\": the exponent needs digits, e.g. 1.5e3"},
        {"1e+", "1:1: invalid number \"1e+\": the exponent needs digits, e.g. 1.5e3"},
        {"1.5E-x", "1:1: invalid number \"1.5E-\": the exponent needs digits, e.g. 1.5e3"},
        {"1else", "1:1: invalid number \"1e\": the exponent needs digits, e.g. 1.5e3"},
        {"12abc", "1:1: invalid number \"12abc\""},
        {"0x1g", "1:1: invalid number \"0x1g\""},
        {"0x1e5z_9", "1:1: invalid number \"0x1e5z_9\""},
        {"1.5x", "1:1: invalid number \"1.5x\""},
        {"2e3e", "1:1: invalid number \"2e3e\""},
        {"1_000", "1:1: invalid number \"1_000\""},
        {"0b101", "1:1: invalid number \"0b101\""},
        // Strings.
        {"\"abc", "1:1: unterminated string"},
        {"x = \"abc\ny\"", "1:5: unterminated string"},
        {"\"abc\\", "1:1: unterminated string"},
        {"\"\"\"", "1:3: unterminated string"},
        {"x = \"a\\qb\"", "1:7: unknown escape sequence \\q"},
        {"\"é\\é\"", "1:3: unknown escape sequence \\é"},
        {"\"\\\n\"", "1:2: unknown escape sequence \\\n"},
        {"\"\\x41\"", "1:2: unknown escape sequence \\x"},
        {"\"\\'\"", "1:2: unknown escape sequence \\'"},
        // Parts.
        {"\"${}\"", "1:2: empty ${} in a string"},
        {"x = \"a${   }\"", "1:7: empty ${} in a string"},
        {"\"${a\n}\"", "1:2: unterminated ${ in a string (missing })"},
        {"\"ab${a", "1:4: unterminated ${ in a string (missing })"},
        {"\"${a}", "1:1: unterminated string"},
        {"\"${a // c}\"", "1:2: unterminated ${ in a string (missing })"},
        {"\"${ \"b }\"\n", "1:2: unterminated ${ in a string (missing })"},
        {"\"${\"", "1:2: unterminated ${ in a string (missing })"},
        {"\"${\"\\", "1:2: unterminated ${ in a string (missing })"},
        {"\"${ {1: 2} \"", "1:2: unterminated ${ in a string (missing })"},
        // Errors inside a part come out unchanged, at their own positions.
        {"\"${ \"\\q\" }\"", "1:6: unknown escape sequence \\q"},
        {"\"${ # }\"", "1:5: unexpected character '#'"},
        {"\"${ 1. }\"", "1:5: a float needs digits after the '.' (write 1.0)"},
        {"\"${ \"${}\" }\"", "1:6: empty ${} in a string"},
        // The innermost part names the unterminated string; the outer ones pass it on.
        {"\"${ \"${ \"x", "1:6: unterminated ${ in a string (missing })"},
        {"\"${ \"${ \"x }\" }\"", "1:2: unterminated ${ in a string (missing })"},
        // The first error wins.
        {"#\n@", "1:1: unexpected character '#'"},
    };
    for (const Case& c : cases) {
        auto r = Tokenize(c.src);
        // Stops the test when a source is accepted, since there would be no error to ask for its
        // message.
        ASSERT_FALSE(r.ok()) << c.src;
        EXPECT_EQ(r.error().Message(), c.want) << c.src;
        // The message alone is not enough: callers must also be able to get at the lexer's own
        // Error, which holds the position as a value.
        EXPECT_NE(r.error().As<Error>(), nullptr) << c.src;
    }
}

TEST(Lexer, Articles) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // The article is chosen by the first letter, in either case: a, e, i and o take an, but u
    // takes a, as in a user. Names starting with http or html in any mix of cases also take an,
    // while htm and h fall short of that and take a. An empty text and a letter outside ASCII take
    // a.
    const Case cases[] = {
        {"int", "an int"},
        {"error", "an error"},
        {"obj", "an obj"},
        {"Account", "an Account"},
        {"Entry", "an Entry"},
        {"Item", "an Item"},
        {"Order", "an Order"},
        {"str", "a str"},
        {"user", "a user"},
        {"Unit", "a Unit"},
        {"float", "a float"},
        {"", "a "},
        {"http.Request", "an http.Request"},
        {"HTTPClient", "an HTTPClient"},
        {"Html", "an Html"},
        {"hTmLdoc", "an hTmLdoc"},
        {"htm", "a htm"},
        {"h", "a h"},
        {"[int]", "a [int]"},
        {"élan", "a élan"},
    };
    for (const Case& c : cases) EXPECT_EQ(An(c.text), c.want) << c.text;
    // Values other than text can be passed too; the position is first written out as 3:4 and then
    // given its article.
    EXPECT_EQ(An(Pos{3, 4}), "a 3:4");
}

TEST(Lexer, ErrorTexts) {
    // The %q verb puts a single character in single quotes, as the messages about unexpected
    // characters need.
    support::Error err = Errorf(Pos{3, 14}, "unexpected character %q", support::Rune{'#'});
    EXPECT_EQ(err.Message(), "3:14: unexpected character '#'");
    const Error* e = err.As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Pos, (Pos{3, 14}));
    // The stored message is without the position. Message() puts 3:14 in front of it when asked,
    // so the two must not be joined by hand.
    EXPECT_EQ(e->Msg, "unexpected character '#'");

    // A message without arguments still goes through the formatter.
    EXPECT_EQ(Errorf(Pos{1, 1}, "100%% sure").As<Error>()->Msg, "100% sure");

    // The path is put in front of the inner error's text, giving file, line and column in one
    // line.
    support::Error wrapped = support::MakeError<FileError>("lib/util.mivo", err);
    EXPECT_EQ(wrapped.Message(), "lib/util.mivo:3:14: unexpected character '#'");
    const FileError* fe = wrapped.As<FileError>();
    ASSERT_NE(fe, nullptr);
    // The pointers are equal, so wrapping keeps the same inner error and makes no second one; e is
    // still good afterwards.
    EXPECT_EQ(fe->Inner(), e);
    // Looking for an Error goes through the wrapper to the one inside, so code that wants the
    // position need not know whether a file name was added.
    EXPECT_EQ(wrapped.As<Error>(), e);

    EXPECT_EQ((Pos{}).String(), "0:0");
    EXPECT_EQ((Pos{12, 345}).String(), "12:345");
}

// Every field of a token as a line, the pieces of an interpolated string (and theirs) below it.
void describe(const Tokens& all, const Token& t, std::string& out, int depth = 0) {
    // The list is passed along with the token because text, note and pieces are looked up through
    // it. Two blanks are added for each level of nesting.
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + all.String(t) + " @" +
           std::to_string(t.Off) + "-" + std::to_string(t.End) + " [" + std::string(all.Text(t)) +
           "] note[" + std::string(all.Note(t)) + "]\n";
    for (size_t i = 0; i < all.PartCount(t); i++) {
        const Part p = all.PartAt(t, i);
        // The odd indent puts a piece between its string and the tokens of its expression: at
        // depth 0 the string has 0 blanks, the piece 1 and the tokens 2.
        out += std::string(static_cast<size_t>(depth) * 2 + 1, ' ') + "part " + p.Pos.String() +
               " [" + std::string(p.Text) + "]\n";
        // A text piece has no tokens, so the recursion ends there; a string inside an expression
        // goes one level deeper.
        for (const Token& e : p.Expr) describe(all, e, out, depth + 1);
    }
}

TEST(TokenStream, PiecesGiveTheWholeListsTokens) {
    // Whatever the size of a piece, the windows one after another hold exactly the tokens of
    // the whole list, every field, note and piece included, or fail with its error.
    std::string many;
    // Each round has what a cut between pieces could spoil: documentation over several lines, a
    // trailing note, parts nested in parts, an escape between parts and a line break inside a
    // bracket. 200 rounds are enough for several pieces even at the default size.
    for (int i = 0; i < 200; i++) {
        many +=
            "// doc " + std::to_string(i) + "\n//\n// more\nfn f" + std::to_string(i) +
            "(a: int) { // trailing\n    print(\"${a} \\t ${\"in${a}ner\"}\", {1: [2,\n3]})\n}\n\n";
    }
    // The short sources aim at single spots: no tokens at all, a comment block between if and
    // else, brackets held open over lines, and stray braces that leave the nesting unbalanced. The
    // ones built on many put the error far behind the first piece, so good windows come before it.
    const std::string cases[] = {
        "",
        "x",
        "x\n",
        "\n\n// lone\n\nx = 1 // end\ny = 2\n",
        "if x {\n}\n\n// between\nelse {\n}\n",
        "f = fn(x: int): int =>\n    x * 2\nprint(f(1))\n",
        "x = (1 +\n  2)\ny = [a,\n// inside\n b]\nz = {\n  1: 2\n}\n",
        "s = \"a\\\"b\\n\\${c} é\"\nt = \"${x}\" u = \"x${a}y${b}z\"\n",
        "// one\n// two\nobj P {\n    // field\n    x: int\n}\n",
        "x = 1\n}\n}\ny = 2\n{\nz\n",
        many,
        many + "bad = 1.\n",
        many + "s = \"open\n",
        "x = 1\ny = 2\n#\n",
        "x = \"${1\n",
        "\xef\xbb\xbfx\n",
    };
    for (const std::string& src : cases) {
        auto whole = Tokenize(src);
        std::string want;
        if (whole) {
            for (const Token& t : *whole) describe(*whole, t, want);
        } else {
            // For a failing source just the error counts; the tokens before it are not compared.
            want = "error: " + whole.error().Message() + "\n";
        }
        // With a piece of 1 the window is cut at every line end where a cut is allowed. The sizes
        // 2, 3 and 7 move the cuts to other places, and the larger ones leave short sources in one
        // piece.
        for (size_t piece :
             {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, TokenStream::kPiece}) {
            TokenStream stream(src, piece);
            std::string got;
            support::Error err;
            // Next comes before the first look at the window, since a new stream has not read a
            // piece yet. The limit on rounds turns a stream that makes no progress into a failure
            // instead of a hang.
            for (int round = 0; !stream.Done(); round++) {
                ASSERT_LT(round, 100000) << "the stream does not end";
                // Keeps the error for the checks after the loop. What was gathered in got is
                // replaced there.
                if ((err = stream.Next())) break;
                const Tokens& w = stream.Window();
                ASSERT_FALSE(w.empty());
                ASSERT_EQ(w.back().Kind, EOF_);
                // The tokens are written out now, because the next call to Next reuses the window
                // they stand in.
                for (const Token& t : w) {
                    // A mark belongs to the window and not to the source, so it is left out. The
                    // real end of file is written, as the whole list has one too.
                    if (IsMark(t)) break;
                    describe(w, t, got);
                }
            }
            // The text includes the line and column, so a later piece that counted from its own
            // start instead of the source's would differ from the reference.
            if (err) got = "error: " + err.Message() + "\n";
            EXPECT_EQ(got, want) << "piece " << piece << " of\n" << src;
            // Once done the stream stays done, with the same error.
            EXPECT_TRUE(stream.Done());
            // For a source that was read to its end err holds no error, and the comparison then
            // asks that Next report none either.
            EXPECT_EQ(stream.Next().Message(), err.Message());
        }
    }
}

TEST(TokenStream, WindowsStaySmallAndNeverMove) {
    // Many short statements: each window holds about one piece. Asking for more keeps every
    // token where it was, so a reader's references into the window stay good.
    std::string src;
    // Each statement gives 7 tokens with its end of line. A piece of 32 can end only at a line
    // end, so it closes after the fifth statement with 35 tokens.
    for (int i = 0; i < 5000; i++)
        src += "x" + std::to_string(i) + " = f(" + std::to_string(i) + ")\n";
    TokenStream stream(src, 32);
    // An Error counts as true when it holds one, so ASSERT_FALSE here means the piece was read.
    ASSERT_FALSE(stream.Next());
    // The address of the first token is kept for the whole test; both More and Next have to leave
    // it unchanged.
    const Token* first = stream.Window().data();
    size_t windows = 1, largest = 0;
    while (!stream.Done()) {
        // A copy and not a reference, which would follow the window's memory and end up compared
        // with itself.
        const Token firstCopy = stream.Window()[0];
        // The mark is not counted, since More writes over it. At the end of the source More may
        // add no more than the real end of file, and the size is then exactly one above this
        // number.
        const size_t had = stream.Window().size() - 1;
        ASSERT_TRUE(IsMark(stream.Window().back()));
        ASSERT_FALSE(stream.More());
        EXPECT_EQ(stream.Window().data(), first);
        EXPECT_EQ(stream.Window()[0].Off, firstCopy.Off);
        EXPECT_GT(stream.Window().size(), had);
        largest = std::max(largest, stream.Window().size());
        // Plays a reader that lets go of the window once it is large. Sizes go 36, 71, 106, 141,
        // 176 and 211 with the closing token, so Next is called at 211.
        if (stream.Window().size() > 200 && !stream.Done()) {
            ASSERT_FALSE(stream.Next());
            // Starting a new window takes the same memory again, which is what keeps a long source
            // from touching more of it.
            EXPECT_EQ(stream.Window().data(), first);
            windows++;
        }
    }
    // 5000 statements make 35000 tokens, and at 210 to a window that is about 166 windows. The
    // bound leaves room for a change in where pieces end.
    EXPECT_GT(windows, 100u);
    // A window of at most 200 tokens can still grow by one piece of 32, the rest of the statement
    // that piece ends in, and the closing token. The 8 covers the last two.
    EXPECT_LE(largest, 200u + 32u + 8u);
    EXPECT_EQ(stream.Window().back().Kind, EOF_);
    // The last window must end in the source's real end of file, or a reader would ask for more
    // after the stream is done.
    EXPECT_FALSE(IsMark(stream.Window().back()));
}

}  // namespace
}  // namespace mivo::lexer
