// The text routines run for real: each test assembles one program that calls a routine on
// many texts and prints what came back; the memory-check build counts live objects, so every
// result is released and the count must end at 0.
#include "codegen/runtime/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"
#include "ucat/ucat.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

// The register pairs of a routine's texts: the receiver, a second text, a third.
const std::pair<Reg, Reg> kPairs[] = {{rsi, rdx}, {rdi, rcx}, {r8, r9}};

// Loads texts[i] into pair i (literals in the static range).
void texts(Harness& h, const std::vector<std::string>& ts) {
    for (size_t i = ts.size(); i-- > 0;) {
        h.lit(ts[i]);
        if (i == 0) break;
        h.t().Mov(kPairs[i].first, rsi);
        h.t().Mov(kPairs[i].second, rdx);
    }
}

// Prints the text in rax, rdx as "[bytes]" and a line feed, then releases it.
void showText(Harness& h) {
    Text& t = h.t();
    t.Mov(r12, rax);
    t.Mov(r13, rdx);
    h.print("[");
    t.Mov(rsi, r12);
    t.Mov(rdx, r13);
    h.rt.call("out");
    h.print("]\n");
    t.Mov(rax, r12);
    h.rt.call("unref");
}

// Prints the [str] in rax, then releases it.
void showList(Harness& h) {
    Text& t = h.t();
    t.Mov(r12, rax);
    h.rt.call(h.rt.show(ir::ListOf(ir::TypeStr)));
    h.rt.call("newline");
    t.Mov(rax, r12);
    h.rt.call("unref");
}

// Runs the program, which must print want and then have no object left alive.
void expectFreed(Harness& h, const std::string& want) {
    h.printLive();
    EXPECT_PRINTS(h, want + "live 0\n");
}

std::string bracket(const std::string& s) {
    return "[" + s + "]\n";
}

std::string quoted(const std::vector<std::string>& parts) {
    std::string s = "[";
    for (size_t i = 0; i < parts.size(); i++) s += (i ? ", \"" : "\"") + parts[i] + "\"";
    return s + "]\n";
}

// A five-character text in six bytes whose second character takes two bytes.
const std::string kFive = "h\xC3\xA9llo";

TEST(TextCount, LengthAndOffsets) {
    struct Case {
        std::string text;
        int64_t len;
    } lens[] = {
        {"", 0},      {kFive, 5},    {"\x80\x80", 1},          {"\xFF\xFE", 2},
        {"a\x80", 1}, {"日本語", 3}, {"\xF0\x9F\x98\x80!", 2},
    };
    struct Off {
        std::string text;
        int64_t k, want;
    } offs[] = {
        {"", 0, 0},    {kFive, 0, 0}, {kFive, 1, 1},  {kFive, 2, 3},
        {kFive, 5, 6}, {kFive, 9, 6}, {kFive, -1, 6}, {"\x80x", 1, 1},
    };
    Harness h;
    Text& t = h.t();
    std::string want;
    for (const Case& c : lens) {
        texts(h, {c.text});
        h.rt.call("str_len");
        // rsi and rdx come back unchanged: write the text they still hold.
        t.Push(rax);
        h.rt.call("out");
        h.print(" ");
        t.Pop(rax);
        h.printInt();
        want += c.text + " " + std::to_string(c.len) + "\n";
    }
    for (const Off& c : offs) {
        texts(h, {c.text});
        t.MovAbs(r8, c.k);
        h.rt.call("char_off");
        t.Mov(r12, r8);
        h.printInt();
        t.Mov(rax, r12);
        h.printInt();
        want += std::to_string(c.want) + "\n" + std::to_string(c.k) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

// The characters of the model: byte 0 and every later byte that is no continuation byte.
int64_t charCount(const std::string& s) {
    int64_t n = s.empty() ? 0 : 1;
    for (size_t i = 1; i < s.size(); i++) n += (uint8_t(s[i]) & 0xC0) != 0x80;
    return n;
}

TEST(TextCount, LengthOfLongTextsByWords) {
    // Every start and length of a mix of one- to four-byte characters: continuation bytes at
    // byte 0, across word edges and in the last partial word.
    const std::string mix =
        "ab\xC3\xA9\xE6\x97\xA5" "c\xF0\x9F\x98\x80" "defgh\x80\x80ij\xC3\xA9klmn\xE6\x97\xA5";
    Harness h;
    Text& t = h.t();
    std::string want;
    for (size_t from = 0; from < 6; from++) {
        for (size_t n = 0; from + n <= mix.size(); n++) {
            const std::string text = mix.substr(from, n);
            texts(h, {text});
            t.MovImm(r8, 8);
            t.MovImm(r9, 9);
            t.MovImm(r10, 10);
            h.rt.call("str_len");
            // The count less r8, r9 and r10, which the routine keeps, and the length in rdx.
            t.Sub(rax, r8);
            t.Sub(rax, r9);
            t.Sub(rax, r10);
            t.Add(rax, rdx);
            h.printInt();
            want += std::to_string(charCount(text) - 27 + int64_t(n)) + "\n";
        }
    }
    EXPECT_PRINTS(h, want);
}

// The leftmost occurrence, as std::string finds it.
int64_t findIn(const std::string& s, const std::string& what) {
    size_t at = s.find(what);
    return at == std::string::npos ? -1 : int64_t(at);
}

// Every pair's search in one built program, against the plain search's answers.
void expectFinds(const std::vector<std::pair<std::string, std::string>>& cases) {
    Harness h;
    std::string want;
    for (const auto& [s, what] : cases) {
        texts(h, {s, what});
        h.rt.call("str_find");
        h.printInt();
        want += std::to_string(findIn(s, what)) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

TEST(TextSearch, FindAndTests) {
    struct Case {
        std::string s, t;
        int64_t find, contains, starts, ends, index;
    } cases[] = {
        {"", "", 0, 1, 1, 1, 0},
        {"abc", "", 0, 1, 1, 1, 0},
        {"ab", "abc", -1, 0, 0, 0, -1},
        {"aaab", "ab", 2, 1, 0, 1, 2},
        {"ab", "b", 1, 1, 0, 1, 1},
        {"abc", "abc", 0, 1, 1, 1, 0},
        {"x\xC3\xA9z", "z", 3, 1, 0, 1, 2},
        {"\xC3\xA9t\xC3\xA9", "\xC3", 0, 1, 1, 0, 0},
        {"hello", "lo", 3, 1, 0, 1, 3},
        {"hello", "hex", -1, 0, 0, 0, -1},
        {"abcabd", "abd", 3, 1, 0, 1, 3},
    };
    Harness h;
    Text& t = h.t();
    std::string want;
    for (const Case& c : cases) {
        texts(h, {c.s, c.t});
        h.rt.call("str_find");
        // The four kept registers: the search again on them must agree.
        t.Push(rax);
        h.rt.call("str_find");
        t.Pop(r12);
        t.Sub(rax, r12);
        h.printInt();
        t.Mov(rax, r12);
        h.printInt();
        for (const char* test : {"str_contains", "str_starts", "str_ends", "str_index"}) {
            texts(h, {c.s, c.t});
            h.rt.call(test);
            h.printInt();
        }
        for (int64_t v : {int64_t(0), c.find, c.contains, c.starts, c.ends, c.index})
            want += std::to_string(v) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

TEST(TextSearch, LongPartialMatchesGiveTheLeftmostOccurrence) {
    // Texts of mostly one byte with patterns that match far before they fail, so the search
    // goes over to its failure table; the answers are those of a plain search.
    std::mt19937 rng(15);
    std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(300, 'a') + "b", std::string(100, 'a') + "b"},
        {std::string(300, 'a'), std::string(100, 'a') + "b"},
        {std::string(200, 'a') + "b" + std::string(200, 'a') + "ab", std::string(150, 'a') + "ab"},
    };
    for (int n = 0; n < 60; n++) {
        auto mostlyA = [&](size_t len) {
            std::string s(len, 'a');
            for (size_t i = 0; i < len / 40 + 1; i++) s[rng() % len] = "bc"[rng() % 2];
            return s;
        };
        std::string s = mostlyA(200 + rng() % 400), what = mostlyA(20 + rng() % 80);
        if (n % 3 == 0) {
            size_t at = rng() % (s.size() - what.size());
            s.replace(at, what.size(), what);
        }
        cases.push_back({s, what});
    }
    expectFinds(cases);
}

TEST(TextSearch, EightAtATimeMissesNoCandidate) {
    // The first byte at every place of texts a little longer and shorter than a few words,
    // among bytes one bit away from it (a borrow or the top bit), zeros and 0xFF, with
    // candidates that fail after their first byte; answers as a plain search gives them.
    std::mt19937 rng(41);
    std::vector<std::pair<std::string, std::string>> cases;
    const std::vector<std::string> needles = {"q", "\x80", "qr", "\xFF\x01",
                                              std::string("q\0q", 3)};
    for (const std::string& what : needles) {
        const char first = what[0];
        const std::string near = {char(first ^ 1), char(first ^ 0x80), '\0', '\xFF',
                                  char(first - 1)};
        for (size_t len = 0; len <= 27; len++) {
            std::string s;
            for (size_t i = 0; i < len; i++) s += near[rng() % near.size()];
            cases.push_back({s, what});
            for (size_t at = 0; at + what.size() <= len; at++) {
                std::string placed = s;
                placed.replace(at, what.size(), what);
                cases.push_back({placed, what});
                // Only the first byte: a candidate that fails unless the needle is one byte.
                std::string lone = s;
                lone[at] = first;
                cases.push_back({lone + std::string(9, near[1]) + what, what});
            }
        }
    }
    expectFinds(cases);
}

TEST(TextSearch, TimeGrowsWithTheLengthsNotTheirProduct) {
    // A plain search would compare about 10^11 bytes here.
    const std::string s(1 << 20, 'a'), what = std::string(100000, 'a') + "b";
    Harness h;
    texts(h, {s, what});
    h.rt.call("str_find");
    h.printInt();
    texts(h, {s + what, what});
    h.rt.call("str_index");
    h.printInt();
    EXPECT_PRINTS(h, "-1\n" + std::to_string(s.size()) + "\n");
}

// A stand-in for the error routines: it prints the code, the message and the position it
// was given and exits with status 3.
void stubErrors(Harness& h) {
    runtime& rt = h.rt;
    rt.generated("make_error", [&rt] {
        Text& t = rt.p->Text;
        t.Label("mivo_make_error");
        t.Push(r9);
        t.Push(r8);
        t.Push(rdx);
        t.Push(rsi);
        t.Mov(rax, rdi);
        rt.call("show_int");
        rt.write("t_sep", " ");
        t.Pop(rsi);
        t.Pop(rdx);
        rt.call("out");
        rt.write("t_at", " @");
        t.Pop(rsi);
        t.Pop(rdx);
        rt.call("out");
        t.MovImm(rax, 231);
        t.MovImm(rdi, 3);
        t.Syscall();
    });
    rt.generated("raise", [&rt] { rt.p->Text.Label("mivo_raise"); });
}

TEST(TextParts, TrimAndPart) {
    struct Trim {
        std::string in, want;
    } trims[] = {
        {"", ""},
        {" \t\r\n ", ""},
        {"  a b  ", "a b"},
        {"\x0B"
         "a\x0C",
         "\x0B"
         "a\x0C"},
        {"\n\xC3\xA9\r", "\xC3\xA9"},
        {"plain", "plain"},
    };
    struct Part {
        int64_t start, end;
        std::string want;
    } parts[] = {
        {1, 3, "\xC3\xA9l"}, {2, 2, ""}, {5, 5, ""}, {0, 5, kFive}, {4, 5, "o"},
    };
    // The same text cut by bytes.
    const Part cuts[] = {
        {1, 3, "\xC3\xA9"}, {0, 1, "h"}, {3, 6, "llo"}, {6, 6, ""}, {0, 6, kFive},
    };
    Harness h(true);
    stubErrors(h);
    std::string want;
    for (const Trim& c : trims) {
        texts(h, {c.in});
        h.rt.call("str_trim");
        showText(h);
        want += bracket(c.want);
    }
    for (const Part& c : parts) {
        texts(h, {kFive});
        h.t().MovAbs(r8, c.start);
        h.t().MovAbs(r9, c.end);
        h.rt.call("str_part");
        showText(h);
        want += bracket(c.want);
    }
    for (const Part& c : cuts) {
        texts(h, {kFive});
        h.t().MovAbs(r8, c.start);
        h.t().MovAbs(r9, c.end);
        h.rt.call("str_cut");
        showText(h);
        want += bracket(c.want);
    }
    expectFreed(h, want);
}

TEST(TextParts, PartOutOfRange) {
    struct Case {
        std::string text;
        int64_t start, end;
        std::string message;
        std::string routine = "str_part";
    } cases[] = {
        {"abcde", 2, 9, "part(2, 9) is out of range (length 5)"},
        {"abcde", -1, 2, "part(-1, 2) is out of range (length 5)"},
        {"abcde", 3, 2, "part(3, 2) is out of range (length 5)"},
        {kFive, 0, 6, "part(0, 6) is out of range (length 5)"},
        {"", INT64_MIN, 0, "part(-9223372036854775808, 0) is out of range (length 0)"},
        // A cut counts bytes.
        {kFive, 0, 7, "part(0, 7) is out of range (length 6)", "str_cut"},
        {kFive, 4, 3, "part(4, 3) is out of range (length 6)", "str_cut"},
        {"", INT64_MIN, 0, "part(-9223372036854775808, 0) is out of range (length 0)", "str_cut"},
    };
    for (const Case& c : cases) {
        Harness h;
        stubErrors(h);
        texts(h, {c.text});
        h.t().MovAbs(r8, c.start);
        h.t().MovAbs(r9, c.end);
        h.p.Data.Ascii("t_pos", "main.mivo:3:7");
        h.t().LeaRIP(r10, "t_pos");
        h.t().MovImm(r11, 13);
        h.rt.call(c.routine);
        h.print("never\n");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "2 " + c.message + " @main.mivo:3:7") << c.message;
        EXPECT_EQ(r.status, 3);
    }
}

TEST(TextSplit, SplitCharsAndFields) {
    struct Case {
        std::string routine, text, sep;
        std::vector<std::string> want;
    } cases[] = {
        {"str_split", "a,,b", ",", {"a", "", "b"}},
        {"str_split", ",a,", ",", {"", "a", ""}},
        {"str_split", ",", ",", {"", ""}},
        {"str_split", "", ",", {""}},
        {"str_split", "abc", "abcd", {"abc"}},
        {"str_split", "aaa", "aa", {"", "a"}},
        {"str_split", "a, b, c", ", ", {"a", "b", "c"}},
        {"str_split", "t\xC3\xB6\xC3\xB6", "", {"t", "\xC3\xB6", "\xC3\xB6"}},
        {"str_split", "a  b", " ", {"a", "", "b"}},
        {"str_chars", "", "", {}},
        {"str_chars",
         "t\xC3\xB6\xC3\xB6"
         "d",
         "",
         {"t", "\xC3\xB6", "\xC3\xB6", "d"}},
        {"str_chars",
         "\x80\x81"
         "a",
         "",
         {"\x80\x81", "a"}},
        {"str_chars",
         "\xC3"
         "a\xC3\xA9\x80",
         "",
         {"\xC3", "a", "\xC3\xA9\x80"}},
        {"str_fields", "a  b", "", {"a", "b"}},
        {"str_fields", " \t one\r\n\ttwo  three \n", "", {"one", "two", "three"}},
        {"str_fields", "", "", {}},
        {"str_fields", " \t\r\n", "", {}},
        {"str_fields",
         "a\x0B"
         "b\x0C"
         "c\xC2\xA0"
         "d",
         "",
         {"a\x0B"
          "b\x0C"
          "c\xC2\xA0"
          "d"}},
        {"str_fields", "x", "", {"x"}},
    };
    Harness h(true);
    std::string want;
    for (const Case& c : cases) {
        texts(h, {c.text, c.sep});
        h.rt.call(c.routine);
        showList(h);
        want += quoted(c.want);
    }
    expectFreed(h, want);
}

TEST(TextSplit, LongTextsShareEqualShortPieces) {
    // Long enough that split() and chars keep the pieces they made: 200 different words (more
    // than the table holds, so entries are replaced and hashes collide), some too long to be
    // kept, and characters of several lengths. Every piece must still be right, and every
    // reference released.
    std::mt19937 rng(7);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 200; i++) {
        std::string w;
        for (size_t n = 1 + rng() % (i % 10 == 0 ? 30 : 9); w.size() < n;)
            w += "abcdefgh\xC3\xA9"[rng() % 10];
        vocabulary.push_back(w);
    }
    std::string text;
    std::vector<std::string> words, chars;
    while (text.size() < 9000) {
        const std::string& w = vocabulary[rng() % vocabulary.size()];
        text += w;
        text += " \t\n"[rng() % 3];
        words.push_back(w);
    }
    for (size_t i = 0; i < text.size(); i++) {
        if (i == 0 || (text[i] & 0xC0) != 0x80) chars.emplace_back();
        chars.back() += text[i];
    }
    Harness h(true);
    texts(h, {text});
    h.rt.call("str_fields");
    showList(h);
    texts(h, {text});
    h.rt.call("str_chars");
    showList(h);
    expectFreed(h, quoted(words) + quoted(chars));
}

TEST(TextSplit, ReplaceAndJoin) {
    struct Replace {
        std::string text, old, rep, want;
    } replaces[] = {
        {"aaa", "a", "bb", "bbbbbb"},
        {"aaa", "aa", "b", "ba"},
        {"a", "a", "aa", "aa"},
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
        {"a-b-c", "-", "", "abc"},
        {"", "a", "b", ""},
        {"x\xC3\xA9x", "\xC3\xA9", "e", "xex"},
        // Occurrences at both ends, and eight and nine of them: the first pass keeps the
        // offsets of eight, the copy finds the ninth again.
        {"--a--", "--", "+", "+a+"},
        {"a.a.a.a.a.a.a.a.", ".", "::", "a::a::a::a::a::a::a::a::"},
        {"a.a.a.a.a.a.a.a.a.", ".", "", "aaaaaaaaa"},
        {"abab", "abab", "", ""},
        // Pieces long enough for the block move between short ones.
        {std::string(300, 'p') + "|" + std::string(7, 'q'), "|", std::string(260, 'r'),
         std::string(300, 'p') + std::string(260, 'r') + std::string(7, 'q')},
        {std::string(100, 'a'), "a", "xyz",
         [] {
             std::string s;
             for (int i = 0; i < 100; i++) s += "xyz";
             return s;
         }()},
    };
    struct Join {
        std::vector<std::string> parts;
        std::string sep, want;
    } joins[] = {
        {{}, ",", ""},
        {{"one"}, ",", "one"},
        {{"", ""}, ",", ","},
        {{"a", "b", "c"}, "", "abc"},
        {{"a", "b", "c"}, ", ", "a, b, c"},
    };
    Harness h(true);
    Text& t = h.t();
    std::string want;
    for (const Replace& c : replaces) {
        texts(h, {c.text, c.old, c.rep});
        h.rt.call("str_replace");
        showText(h);
        want += bracket(c.want);
    }
    for (const Join& c : joins) {
        // The list, built from copies so that releasing it releases counted texts.
        t.LeaRIP(rdx, h.rt.release(ir::ListOf(ir::TypeStr)));
        h.rt.call("list_new");
        t.Mov(r14, rax);
        for (const std::string& part : c.parts) {
            texts(h, {part});
            h.rt.call("make_str");
            h.appendStr(r14);
        }
        texts(h, {c.sep});
        t.Mov(rdi, rsi);
        t.Mov(rcx, rdx);
        t.Mov(rax, r14);
        h.rt.call("str_join");
        t.Push(rax);
        t.Push(rdx);
        t.Mov(rax, r14);
        h.rt.call("unref");
        t.Pop(rdx);
        t.Pop(rax);
        showText(h);
        want += bracket(c.want);
    }
    expectFreed(h, want);
}

TEST(TextCopy, EveryLengthLandsExactlyAndLeavesTheRestAlone) {
    // The source bytes are never 0, the destination block is zeroed: the printed window shows
    // eight guard bytes on each side of the copy, and the offset where rdi was left.
    std::string source;
    for (int i = 0; i < 320; i++) source += char(1 + i % 251);
    Harness h;
    Text& t = h.t();
    std::string want;
    for (int n = 0; n <= 300; n++) {
        for (int d : {0, 3}) {
            for (int s : {0, 5}) {
                t.MovImm(rcx, 640);
                h.rt.call("alloc");
                t.Mov(r14, rax);
                h.lit(source);
                t.AddImm(rsi, s);
                t.Lea(rdi, r14, 8 + d);
                t.MovImm(rcx, n);
                copyBytes(h.rt);
                t.Mov(r15, rdi);
                t.Mov(rsi, r14);
                t.MovImm(rdx, 8 + d + n + 8);
                h.rt.call("out");
                t.Mov(rax, r15);
                t.Sub(rax, r14);
                h.printInt();
                t.Mov(rax, r14);
                h.rt.call("free");
                want += std::string(8 + d, '\0') + source.substr(s, n) + std::string(8, '\0') +
                        std::to_string(8 + d + n) + "\n";
            }
        }
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    ASSERT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(r.out == want);
}

TEST(TextSplit, BuildingByCaptureKeepsAnOpenCapture) {
    // A capture is open around each routine that builds its result by capture; what was
    // written before and after lands in the outer string, the result stays apart.
    Harness h(true);
    Text& t = h.t();
    h.rt.call("cap_begin");
    h.print("<");
    texts(h, {"a.b", ".", "--"});
    h.rt.call("str_replace");
    t.Mov(r14, rax);
    t.Mov(r15, rdx);
    h.print(std::string(60, '='));
    h.rt.call("cap_end");
    t.Mov(rbx, rax);
    showText(h);
    t.Mov(rax, r14);
    t.Mov(rdx, r15);
    showText(h);
    h.printLive();
    EXPECT_PRINTS(h, "[<" + std::string(60, '=') + "]\n[a--b]\nlive 0\n");
}

// Calls str_pad: the fill in rdi, r8, the text in rsi, rdx, the width in rcx, the side in r9.
void pad(Harness& h, const std::string& text, int64_t width, const std::string& fill, int side) {
    h.lit(fill);
    h.t().Mov(rdi, rsi);
    h.t().Mov(r8, rdx);
    h.lit(text);
    h.t().MovAbs(rcx, width);
    h.t().MovImm(r9, side);
    h.rt.call("str_pad");
}

TEST(TextPad, LeftAndRight) {
    struct Case {
        std::string text;
        int64_t width;
        std::string fill;
        int side;
        std::string want;
    } cases[] = {
        {"ab", 5, " ", 0, "   ab"},
        {"ab", 5, "xy", 1, "abxyx"},
        {"ab", 5, "xy", 0, "xyxab"},
        {"ab", 2, "x", 0, "ab"},
        {"abc", 2, "x", 1, "abc"},
        {"ab", 0, "x", 0, "ab"},
        {"ab", -7, "x", 1, "ab"},
        {"ab", 9, "", 0, "ab"},
        {"", 3, "-", 1, "---"},
        {"\xC3\xA9", 3, "\xC3\xB6", 1, "\xC3\xA9\xC3\xB6\xC3\xB6"},
        {"a", 4, "\xC3\xA9x", 0,
         "\xC3\xA9x\xC3\xA9"
         "a"},
        {"a", 3, "\x80\x81z", 1, "a\x80\x81z"},
        {"\x80", 2, "-", 0, "-\x80"},
    };
    Harness h(true);
    std::string want;
    for (const Case& c : cases) {
        pad(h, c.text, c.width, c.fill, c.side);
        showText(h);
        want += bracket(c.want);
    }
    expectFreed(h, want);
}

TEST(TextPad, HugeWidthsStopWithOutOfMemory) {
    struct Case {
        int64_t width;
        std::string fill;
    } cases[] = {
        {INT64_MAX, "ab"},          // the room wraps in 64 bits
        {INT64_MAX, "a"},           // adding the text's length wraps
        {int64_t(1) << 61, "abc"},  // fits, but wraps once the header is added
        {int64_t(1) << 40, "a"},    // fits, but no memory is that large
    };
    for (const Case& c : cases) {
        Harness h;
        h.print("start\n");
        pad(h, "xy", c.width, c.fill, 1);
        h.print("never\n");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "start\n") << c.width;
        EXPECT_EQ(r.err, "runtime error: out of memory\n") << c.width;
        EXPECT_EQ(r.status, 1) << c.width;
    }
}

// The UTF-8 form of a code point.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | c >> 6);
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | c >> 12);
        s += char(0x80 | (c >> 6 & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | c >> 18);
        s += char(0x80 | (c >> 12 & 0x3F));
        s += char(0x80 | (c >> 6 & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

TEST(TextCase, UpperAndLower) {
    struct Case {
        std::string in, upper, lower;
    } cases[] = {
        {"", "", ""},
        {"Hello, World 42!", "HELLO, WORLD 42!", "hello, world 42!"},
        {utf8(0xDF), utf8(0xDF), utf8(0xDF)},
        {utf8(0x1E9E), utf8(0x1E9E), utf8(0xDF)},
        {utf8(0x130), utf8(0x130), "i"},
        {utf8(0x131) + utf8(0x17F), "IS", utf8(0x131) + utf8(0x17F)},
        {utf8(0x23A), utf8(0x23A), utf8(0x2C65)},
        {utf8(0x19B), utf8(0xA7DC), utf8(0x19B)},
        {utf8(0x1C5), utf8(0x1C4), utf8(0x1C6)},
        {utf8(0x1F80), utf8(0x1F88), utf8(0x1F80)},
        {utf8(0xB5), utf8(0x39C), utf8(0xB5)},
        {utf8(0x10400) + utf8(0x10428), utf8(0x10400) + utf8(0x10400),
         utf8(0x10428) + utf8(0x10428)},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        // Malformed characters pass unchanged between mapped ones.
        {"a\x80"
         "b",
         "a\x80"
         "B",
         "a\x80"
         "b"},
        {"x\xFFy", "X\xFFY", "x\xFFy"},
        {"Q\xC3", "Q\xC3", "q\xC3"},
        {"\xC0\xAF"
         "A",
         "\xC0\xAF"
         "A",
         "\xC0\xAF"
         "a"},
        {"\xED\xA0\x80"
         "z",
         "\xED\xA0\x80"
         "Z",
         "\xED\xA0\x80"
         "z"},
        {"\xF4\x90\x80\x80"
         "z",
         "\xF4\x90\x80\x80"
         "Z",
         "\xF4\x90\x80\x80"
         "z"},
        {"\xC3\xA9\x80"
         "e",
         "\xC3\xA9\x80"
         "E",
         "\xC3\xA9\x80"
         "e"},
        {std::string(30, 'a') + utf8(0x23A) + std::string(30, 'B'),
         std::string(30, 'A') + utf8(0x23A) + std::string(30, 'B'),
         std::string(30, 'a') + utf8(0x2C65) + std::string(30, 'b')},
    };
    Harness h(true);
    std::string want;
    for (const Case& c : cases) {
        for (const char* routine : {"str_upper", "str_lower"}) {
            texts(h, {c.in});
            h.rt.call(routine);
            showText(h);
        }
        want += bracket(c.upper) + bracket(c.lower);
    }
    expectFreed(h, want);
}

TEST(TextCase, CategoryOfTheFirstCharacter) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"", ""},
        {"A", "Lu"},
        {"abc", "Ll"},
        {"1", "Nd"},
        {" ", "Zs"},
        {"\t", "Cc"},
        {utf8(0xAD), "Cf"},
        {"_", "Pc"},
        {"-", "Pd"},
        {"(", "Ps"},
        {")", "Pe"},
        {utf8(0xAB), "Pi"},
        {utf8(0xBB), "Pf"},
        {utf8(0x20AC), "Sc"},
        {utf8(0x1C5), "Lt"},
        {utf8(0x300), "Mn"},
        {utf8(0xA0), "Zs"},
        {utf8(0x2028), "Zl"},
        {utf8(0x2029), "Zp"},
        {utf8(0xE000), "Co"},
        {utf8(0x1F600), "So"},
        {utf8(0x378), "Cn"},
        {utf8(0xFFFE), "Cn"},
        {utf8(0xFFFF), "Cn"},
        {utf8(0x10FFFF), "Cn"},
        {utf8(0x10FFFD), "Co"},
        {"a\x80", "Ll"},
        {"\x80", "So"},
        {"\xC0\xAF", "So"},
        {"\xC3", "So"},
        {"\xC3\x28", "So"},
        {"\xED\xA0\x80", "So"},
        {"\xF4\x90\x80\x80", "So"},
        {"\xF5\x80\x80\x80", "So"},
        {"\xFF", "So"},
        {"\xE0\x9F\xBF", "So"},
        {"\xF0\x8F\xBF\xBF", "So"},
        {"\xEF\xBF\xBD", "So"},
        {utf8(0x10000), "Lo"},
    };
    Harness h;
    Text& t = h.t();
    std::string want;
    for (const Case& c : cases) {
        texts(h, {c.text});
        t.Mov(rdi, rsi);
        t.MovImm(r11, 77);
        h.rt.call("str_category");
        // rsi, rdi and r11 are kept.
        t.Sub(rdi, rsi);
        t.Add(rdi, r11);
        t.Mov(r14, rdi);
        showText(h);
        t.Mov(rax, r14);
        h.printInt();
        want += bracket(c.want) + "77\n";
    }
    EXPECT_PRINTS(h, want);
}

TEST(TextCase, CategoryAgreesWithTheInterpretersTable) {
    // Every run's first and last code point, and U+FFFD for malformed starts.
    std::vector<std::string> probes;
    std::string want;
    const auto runs = ucat::Table();
    for (size_t i = 0; i < runs.size(); i += 7) {
        const int64_t first = int64_t(runs[i] >> 8);
        const int64_t last = i + 1 < runs.size() ? int64_t(runs[i + 1] >> 8) - 1 : 0x10FFFF;
        for (int64_t c : {first, last}) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            probes.push_back(utf8(uint32_t(c)));
        }
    }
    Harness h;
    for (const std::string& p : probes) {
        texts(h, {p});
        h.rt.call("str_category");
        h.t().Mov(rsi, rax);
        h.rt.call("out");
        want += std::string(ucat::First(p));
    }
    EXPECT_PRINTS(h, want);
}

TEST(TextRoutines, ListingShowsLabelsAndContracts) {
    Harness h;
    const std::pair<const char*, const char*> routines[] = {
        {"str_len", "rsi, rdx = text -> rax = its number of characters (keeps rsi, rdx)"},
        {"char_off",
         "rsi, rdx = text, r8 = k -> rax = byte offset of character k (keeps rsi, rdx, r8)"},
        {"str_find",
         "rsi, rdx = text, rdi, rcx = what to find -> rax = its byte offset, or -1 (keeps rsi, "
         "rdx, rdi, rcx)"},
        {"str_contains", "rsi, rdx = text, rdi, rcx = the other text -> rax"},
        {"str_index", "rsi, rdx = text, rdi, rcx = the other text -> rax"},
        {"str_trim",
         "rsi, rdx = text -> rax, rdx = a new string without spaces, tabs, \\n and \\r at its "
         "ends"},
        {"str_part",
         "rsi, rdx = text, r8 = start, r9 = end, r10/r11 = position -> rax, rdx = a new string"},
        {"str_cut",
         "rsi, rdx = text, r8 = first byte, r9 = end byte, r10/r11 = position -> rax, rdx = a "
         "new string of those bytes"},
        {"str_fields", "rsi, rdx = text (rdi, rcx = what to split at) -> rax = the parts, a [str]"},
        {"str_replace", "rsi, rdx = text, rdi, rcx = old, r8, r9 = new -> rax, rdx = a new string"},
        {"str_join", "rax = a [str], rdi, rcx = what goes between -> rax, rdx = a new string"},
        {"str_upper",
         "rsi, rdx = text -> rax, rdx = a new string, every letter mapped (Unicode simple case "
         "mapping)"},
        {"str_category",
         "rsi, rdx = text -> rax, rdx = the category of its first character (a constant text)"},
        {"str_pad",
         "rsi, rdx = text, rcx = width, rdi, r8 = fill, r9 = 0 at the start / 1 at the end -> "
         "rax, rdx = a new string"},
    };
    for (const auto& [name, contract] : routines) h.rt.call(name);
    ASSERT_FALSE(h.Finish());
    const std::string listing = h.p.Listing();
    for (const auto& [name, contract] : routines) {
        EXPECT_NE(listing.find(std::string("mivo_") + name + ":\n    # " + contract + "\n"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(Routines().find("str_nothing"), nullptr);
}

}  // namespace
}  // namespace mivo::codegen
