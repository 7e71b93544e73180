// Hostile and huge inputs: the lexer ends every one of them with a listing or a positioned
// error, never a crash, a hang or a stack overflow.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lexer/lexer.h"
#include "support/sanitizer.h"
#include "support/utf8.h"

namespace mivo::lexer {
namespace {

using support::kSanitized;

// The position just after the last character, worked out apart from the lexer.
Pos endOf(std::string_view src) {
    Pos p{1, 1};
    for (size_t i = 0; i < src.size();) {
        if (src[i] == '\n') {
            p.Line++;
            p.Col = 1;
            i++;
            continue;
        }
        i += support::DecodeRune(src, i).length;
        p.Col++;
    }
    return p;
}

// What holds for every outcome: an error has a position inside the source; a list ends with
// exactly one end of file just past the last character and its tokens stay inside the source.
void checkOutcome(std::string_view src) {
    auto r = Tokenize(src);
    const Pos end = endOf(src);
    if (!r) {
        const Error* e = r.error().As<Error>();
        ASSERT_NE(e, nullptr) << r.error().Message();
        EXPECT_GE(e->Pos.Line, 1);
        EXPECT_GE(e->Pos.Col, 1);
        EXPECT_LE(e->Pos.Line, end.Line);
        return;
    }
    const Tokens& toks = *r;
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks.back().Kind, EOF_);
    EXPECT_EQ(toks.back().Pos(), end);
    int64_t last = 0;
    for (size_t i = 0; i + 1 < toks.size(); i++) {
        EXPECT_NE(toks[i].Kind, EOF_);
        EXPECT_GE(toks[i].Off, last);
        EXPECT_LE(toks[i].Off, toks[i].End);
        EXPECT_LE(toks[i].End, static_cast<int64_t>(src.size()));
        last = toks[i].End;
    }
}

// A small deterministic generator, so a failure can be replayed.
struct Rng {
    uint64_t state;
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

TEST(Robust, BinaryInput) {
    Rng rng{0x9E3779B97F4A7C15ull};
    // Short random byte strings, and short strings of the bytes that matter most.
    const std::string alphabet = "\"${}\\\n()[]/*.0xe+-9a_ \t\r\x80\xc3\xa9\xff//";
    for (int round = 0; round < 20000; round++) {
        std::string src(rng.next() % 48, '\0');
        const bool raw = round % 2 == 0;
        for (char& c : src) {
            c = raw ? static_cast<char>(rng.next()) : alphabet[rng.next() % alphabet.size()];
        }
        checkOutcome(src);
    }
    // A whole megabyte of noise.
    std::string big(1 << 20, '\0');
    for (char& c : big) c = static_cast<char>(rng.next());
    checkOutcome(big);
}

TEST(Robust, InvalidUtf8) {
    struct Case {
        std::string_view src;
        std::string_view want;  // an error text, or "" for a list
    };
    const Case cases[] = {
        {"x = \"\xff\xfe\xc3\"", ""},
        {"// \xed\xa0\x80 surrogate\nx", ""},
        {"\"\xf4\x90\x80\x80\"", ""},  // above U+10FFFF
        {"x \xed\xa0\x80", "1:3: unexpected character '�'"},
        {"\"\xc3\" \xc3", "1:5: unexpected character '�'"},
        {"\"\\\xff\"", "1:2: unknown escape sequence \\�"},
        {"\"\xe6\x97", "1:1: unterminated string"},
    };
    for (const Case& c : cases) {
        auto r = Tokenize(c.src);
        if (c.want.empty()) {
            EXPECT_TRUE(r.ok()) << c.src << ": " << r.error().Message();
        } else {
            ASSERT_FALSE(r.ok()) << c.src;
            EXPECT_EQ(r.error().Message(), c.want);
        }
        checkOutcome(c.src);
    }
    // Invalid bytes in a string value are kept as they are.
    auto r = Tokenize("\"a\xff\xc3z\"");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Text((*r)[0]), "a\xff\xc3z");
}

TEST(Robust, OnlyDollarsBracesAndQuotes) {
    struct Case {
        std::string src;
        std::string want;  // error text, or the number of tokens
    };
    const Case cases[] = {
        {std::string(100000, '$'), "1:1: unexpected character '$'"},
        {[] {
             std::string s;
             for (int i = 0; i < 50000; i++) s += "${";
             return s;
         }(),
         "1:1: unexpected character '$'"},
        {std::string(100000, '"'), "50001 tokens"},
        {std::string(100001, '"'), "1:100001: unterminated string"},
        {std::string(100000, '{'), "100001 tokens"},
        {std::string(100000, '('), "100001 tokens"},
        {std::string(100000, ')'), "100001 tokens"},
        {"\"" + std::string(100000, '$') + "\"", "2 tokens"},
        {"\"" + std::string(100000, '\\'), "1:1: unterminated string"},
        {"\"${" + std::string(100000, '{'), "1:2: unterminated ${ in a string (missing })"},
        {"\"${" + std::string(100000, '}'), "1:2: empty ${} in a string"},
        {"\"${a" + std::string(100000, '}'), "1:1: unterminated string"},
        {std::string(100000, '\n'), "1 tokens"},
        {std::string(100000, '/'), "1 tokens"},
    };
    for (const Case& c : cases) {
        auto r = Tokenize(c.src);
        const std::string got =
            r.ok() ? std::to_string(r->size()) + " tokens" : r.error().Message();
        EXPECT_EQ(got, c.want) << c.src.substr(0, 20);
    }
}

// "${"${"${ ... nests strings in parts in strings; past the limit the scan stops with a
// positioned error instead of running out of stack.
TEST(Robust, DeepNesting) {
    const auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++) s += "\"${";
        s += "x";
        for (int i = 0; i < depth; i++) s += "}\"";
        return s;
    };
    {
        const std::string src = nested(100);
        auto r = Tokenize(src);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        const Token* t = &(*r)[0];
        int depth = 0;
        while (t->Kind == STRING) {
            ASSERT_EQ(r->PartCount(*t), 1u);
            t = &r->PartAt(*t, 0).Expr[0];
            depth++;
        }
        EXPECT_EQ(depth, 100);
        EXPECT_EQ(r->Text(*t), "x");
        EXPECT_EQ(t->Pos(), (Pos{1, 301}));
    }
    const std::string want =
        "1:302: strings with ${...} nest more than 100 deep; move the inner string into a "
        "variable";
    for (int depth : {101, 100000}) {
        auto r = Tokenize(nested(depth));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), want) << depth;
    }
    // Unclosed, the limit still comes first.
    std::string open;
    for (int i = 0; i < 100000; i++) open += "\"${";
    auto r = Tokenize(open);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want);
    // Deep brackets take no stack at all.
    checkOutcome(std::string(100000, '[') + "\n" + std::string(100000, '}'));
}

// A generated file of about 100 MB must tokenize whole. Like most
// huge sources it is mostly generated commentary and text, with code between: every token
// takes a 144-byte Token of fresh memory, which a cold process pays for in page faults, so a
// file as dense as hand-written code would measure the machine's memory and not the lexer
// (bench/lexer_bench measures that case).
TEST(Robust, HundredMegabytes) {
    std::string block;
    for (int i = 0; i < 24; i++) {
        block +=
            "// The catalogue entries below were generated by the build and are kept in the "
            "source so that\n";
    }
    block += "//\n// old: total = total + weight(item) * scale\n\n";
    for (int i = 0; i < 8; i++) {
        block +=
            "// Returns the label of an entry, padded for the report table, with the unit "
            "of its weight.\n";
    }
    block +=
        "fn label(id: int, weight: float) {\n"
        "    text = \"entry ${id}: ";
    for (int i = 0; i < 12; i++) {
        block += "a long description of the entry that the report prints in full, ";
    }
    block +=
        "weighing ${weight * 1.5e3} g\" // the whole line\n"
        "    return text\n"
        "}\n"
        "\n";
    const size_t target = 100u << 20;
    std::string src;
    src.reserve(target + block.size());
    while (src.size() < target) src += block;

    // Speed is measured by bench/lexer_bench; a timing here would fail on a loaded machine.
    constexpr bool timed = false;
    double best = 0;
    for (int run = 0; run < (timed ? 3 : 1) && best < 100.0; run++) {
        const auto start = std::chrono::steady_clock::now();
        auto r = Tokenize(src);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(src.size()) / 1e6 / seconds);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        if (run > 0) continue;

        const Tokens& toks = *r;
        const size_t blocks = src.size() / block.size();
        const int64_t linesPerBlock = std::count(block.begin(), block.end(), '\n');
        EXPECT_EQ(toks.size() % blocks, 1u);  // the same tokens per block, and the end of file
        EXPECT_EQ(toks.back().Pos(), (Pos{static_cast<int32_t>(blocks * linesPerBlock + 1), 1}));
        EXPECT_EQ(toks[toks.size() - 2].Kind, EOL);
        EXPECT_EQ(toks[0].Kind, FN);
        EXPECT_EQ(toks.Note(toks[0]).size(), 8u * 88 + 7);
        EXPECT_EQ(toks[0].Pos(), (Pos{36, 1}));
    }
    RecordProperty("MBPerSecond", static_cast<int>(best));
}

}  // namespace
}  // namespace mivo::lexer
