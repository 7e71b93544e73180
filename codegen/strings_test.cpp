// The UTF-8 check of built programs on the well-formed and ill-formed sequences, and text
// equality at every length.
#include <gtest/gtest.h>

#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

// Builds the program, which must end with HALT, runs it and expects that output.
void expectOutput(const ir::Program& p, const std::string& want) {
    auto bytes = testing::BuildELF(p);
    ASSERT_FALSE(bytes.error()) << bytes.error().Message();
    testing::Run r = testing::RunELF(bytes.value());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
}

TEST(Strings, Utf8ValidAcceptsWellFormedSequencesOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {std::string("\xC0\x80", 2), false},
        {"\xE0\x80\x80", false},
        {"\xED\xA0\x80", false},  // a surrogate
        {"\xF4\x90\x80\x80", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\x80", false},
        {"\xE2\x82", false},  // ends inside a sequence
        {"a\xE2\x82x", false},
    };
    ir::Program p;
    std::string want;
    for (const Case& c : cases) {
        const int64_t n = int64_t(p.Strings.size());
        p.Strings.push_back(c.bytes);
        p.Code.push_back({ir::PUSH_STR, n});
        p.Code.push_back({ir::UTF8_VALID});
        p.Code.push_back({ir::PRINT_BOOL});
        want += c.valid ? "true\n" : "false\n";
    }
    p.Code.push_back({ir::HALT});
    expectOutput(p, want);
}

// Runs of plain bytes are checked a word at a time: a bad or multi-byte sequence must be
// found at every offset from a word's start, with the text ending at every point after it.
TEST(Strings, Utf8ValidFindsSequencesAtEveryOffsetOfAPlainRun) {
    struct Case {
        std::string seq;
        bool valid;
    } cases[] = {
        {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\x80", false},
        {"\xFF", false},    {"\xE2\x82", false},        {"\xED\xA0\x80", false},
    };
    ir::Program p;
    std::string want;
    for (const Case& c : cases) {
        for (size_t before = 0; before < 18; before++) {
            for (size_t after : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9)}) {
                const std::string s = std::string(before, 'a') + c.seq + std::string(after, 'z');
                p.Code.push_back({ir::PUSH_STR, int64_t(p.Strings.size())});
                p.Strings.push_back(s);
                p.Code.push_back({ir::UTF8_VALID});
                p.Code.push_back({ir::PRINT_BOOL});
                want += c.valid ? "true\n" : "false\n";
            }
        }
    }
    p.Code.push_back({ir::HALT});
    expectOutput(p, want);
}

TEST(Strings, EqualityComparesEveryByteOfEveryLength) {
    // For each length, the text against itself, against copies that differ in the first, a
    // middle and the last byte, and against the text one byte shorter.
    const std::string base = "abcdefghijklmnopqrstu\xC3\xA9";
    ir::Program p;
    std::string want;
    auto compare = [&](const std::string& a, const std::string& b) {
        for (const std::string& s : {a, b}) {
            p.Code.push_back({ir::PUSH_STR, int64_t(p.Strings.size())});
            p.Strings.push_back(s);
        }
        p.Code.push_back({ir::STR_EQ});
        p.Code.push_back({ir::PRINT_BOOL});
        want += a == b ? "true\n" : "false\n";
    };
    for (size_t n = 0; n <= base.size(); n++) {
        const std::string a = base.substr(0, n);
        compare(a, std::string(a));
        for (size_t at : {size_t(0), n / 2, n - 1}) {
            if (n == 0) break;
            std::string b = a;
            b[at] = char(b[at] ^ 1);
            compare(a, b);
        }
        if (n > 0) compare(a, a.substr(0, n - 1));
    }
    p.Code.push_back({ir::HALT});
    expectOutput(p, want);
}

}  // namespace
}  // namespace mivo::codegen
