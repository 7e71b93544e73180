// The float routines of built programs against floatfmt, their oracle: the printer and the
// parser over a million inputs of every family, each inner step against its floatfmt
// counterpart, the big integers on their edge cases, and the embedded tables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"
#include "floatfmt/floatfmt.h"
#include "floatfmt/internal.h"
#include "floatfmt/random_testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using floatfmt::testing::Rand;
using namespace testing;

// Sanitized builds run 20 times fewer random inputs.
constexpr int kCount = floatfmt::testing::kSanitized ? 50000 : 1000000;

// Where a loop body leaves its result words: out(k) is word k of what each step writes.
int32_t out(int k) {
    // out(0) is rbp - 64 and out(3) is rbp - 40; a fifth word would land on rbp - 32 and the slots
    // of loopOver above it.
    return -64 + 8 * k;
}

// Emits a loop over the records of words (stride words each) that runs body with r15 = the
// record, writes the body's outWords result words (out(0), out(1), ...) into a capture, and
// writes the whole capture at the end. The records, and the blob of texts after them
// (rbp - 24 holds its address), come through standard input, so big runs stay out of the
// assembler's data listing. Gives that input. The routines called may change every register.
std::string loopOver(Harness& h, const std::vector<uint64_t>& words, int stride, int outWords,
                     const std::function<void(Text&)>& body, const std::string& blob = "") {
    Text& t = h.t();
    // The words go in as raw memory, in the byte order in which the built program loads them back,
    // with the blob right behind.
    std::string input(8 * words.size(), '\0');
    std::memcpy(input.data(), words.data(), input.size());
    input += blob;
    t.SubImm(rsp, 64);
    t.MovAbs(rcx, int64_t(input.size()) + 8);
    h.rt.call("alloc");
    t.Store(rbp, -8, rax);
    t.Store(rbp, -32, rax);
    t.Comment("read the whole input: rbp - 32 is where the next bytes go");
    t.Label(".Ltest_read");
    // rdx = start + size - cursor, the bytes still to come. One read may bring fewer than asked,
    // as a pipe does, so the loop goes on until nothing is left or read gives zero or less.
    t.Load(rsi, rbp, -32);
    t.Load(rdx, rbp, -8);
    t.MovAbs(rax, int64_t(input.size()));
    t.Add(rdx, rax);
    t.Sub(rdx, rsi);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Ltest_read_done");
    h.rt.call("read");
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Ltest_read_done");
    t.Load(rsi, rbp, -32);
    t.Add(rsi, rax);
    t.Store(rbp, -32, rsi);
    t.Jmp(".Ltest_read");
    t.Label(".Ltest_read_done");
    // rbp - 8 still holds the start of the buffer here; the blob's address must be taken before
    // the loop below begins to move that slot on.
    t.Load(rax, rbp, -8);
    t.AddImm(rax, int32_t(8 * words.size()));
    t.Store(rbp, -24, rax);
    h.rt.call("cap_begin");
    // The count of records still to run. It is tested before the body, so no records means no
    // round.
    t.MovAbs(rax, int64_t(words.size() / size_t(stride)));
    t.Store(rbp, -16, rax);
    t.Label(".Ltest_loop");
    t.Load(rax, rbp, -16);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Ltest_end");
    // r15 is loaded afresh each round because the routines called by the body may change it.
    t.Load(r15, rbp, -8);
    // body runs once, while the code is emitted; the repetition happens in the built program. That
    // is why a body can use fixed label names.
    body(t);
    // With outWords = 0 this adds no bytes, which suits a body that prints its own text.
    t.Lea(rsi, rbp, out(0));
    t.MovImm(rdx, 8 * outWords);
    h.rt.call("out");
    t.Load(rax, rbp, -8);
    t.AddImm(rax, 8 * stride);
    t.Store(rbp, -8, rax);
    t.Load(rax, rbp, -16);
    t.Dec(rax);
    t.Store(rbp, -16, rax);
    t.Jmp(".Ltest_loop");
    t.Label(".Ltest_end");
    h.rt.call("cap_end");
    t.Mov(rsi, rax);
    h.rt.call("write");
    return input;
}

// The result words of step i, each stride words long.
uint64_t resultWord(const std::string& out, size_t i, int words, int k) {
    uint64_t v;
    // Copied rather than read through a pointer, as the bytes of a string need not be aligned for
    // a 64-bit read. With 3 words per step, word 1 of step 2 is word 7, at byte 56. The caller
    // must have checked the size of the output.
    std::memcpy(&v, out.data() + 8 * (i * size_t(words) + size_t(k)), 8);
    return v;
}

// Texts as (offset, length) records into one blob; load sets rsi, rdx = the record's text.
struct texts {
    std::string blob;
    std::vector<uint64_t> records;
    // The offset is taken before the text is appended: "ab" then "cde" gives (0, 2) and (2, 3).
    // Offsets are used because the buffer's address is known only when the built program runs.
    void add(const std::string& s) {
        records.push_back(blob.size());
        records.push_back(s.size());
        blob += s;
    }
    // Needs the offset and length as the first two words of the record at r15, and the blob's
    // address that loopOver keeps at rbp - 24. Overwrites rax.
    static void load(Text& t) {
        t.Load(rsi, rbp, -24);
        t.Load(rax, r15, 0);
        t.Add(rsi, rax);
        t.Load(rdx, r15, 8);
    }
};

// The parser's answer for each text: the bits, or ~0 when it refuses.
std::vector<uint64_t> builtParse(const std::vector<std::string>& inputs) {
    Harness h;
    texts in;
    for (const auto& s : inputs) in.add(s);
    std::string input = loopOver(
        h, in.records, 2, 1,
        [&](Text& t) {
            texts::load(t);
            h.rt.call("parse_float");
            // rcx = 0 is a refusal, and rax then becomes ~0. Those bits are a NaN, which no
            // decimal text gives, so the mark can't be mistaken for a value.
            t.Test(rcx, rcx);
            t.Jcc(Cond::NE, ".Ltest_parsed");
            t.MovImm(rax, -1);
            t.Label(".Ltest_parsed");
            t.Store(rbp, out(0), rax);
        },
        in.blob);
    Ran r = h.Run({.input = input});
    EXPECT_TRUE(r.error.empty()) << r.error;
    std::vector<uint64_t> got;
    // A short or long output would shift every later answer, so nothing is decoded from it. The
    // empty result then fails the callers' size check.
    if (r.out.size() != 8 * inputs.size()) {
        ADD_FAILURE() << "the parser wrote " << r.out.size() << " bytes: " << r.err;
        return got;
    }
    for (size_t i = 0; i < inputs.size(); i++) got.push_back(resultWord(r.out, i, 1, 0));
    return got;
}

// Uses the same mark for a refusal as builtParse, so one comparison covers both the value and the
// acceptance.
uint64_t oracleParse(const std::string& s) {
    floatfmt::ParseResult r = floatfmt::Parse(s);
    return r.ok ? std::bit_cast<uint64_t>(r.value) : ~uint64_t{0};
}

// ---- The printer

TEST(FloatShow, MatchesFormatOnAMillionFloats) {
    Rand r{11};
    std::vector<uint64_t> bits;
    for (int i = 0; i < kCount; i++) bits.push_back(floatfmt::testing::randomFloatBits(r));
    // The special values and the edges of the layout, whatever the random draw gave.
    for (uint64_t b : {0x7FF8000000000000ull, 0xFFF0000000000001ull, 0x7FF0000000000000ull,
                       0xFFF0000000000000ull, 0ull, 0x8000000000000000ull, 1ull,
                       0x7FEFFFFFFFFFFFFFull, 0x0010000000000000ull}) {
        bits.push_back(b);
    }
    Harness h;
    // The body prints a line per float instead of leaving result words, hence outWords = 0.
    std::string input = loopOver(h, bits, 1, 0, [&](Text& t) {
        t.Load(rax, r15, 0);
        h.rt.call("show_float");
        h.rt.call("newline");
    });
    Ran ran = h.Run({.input = input});
    ASSERT_RAN(ran);
    std::string want;
    for (uint64_t b : bits) want += floatfmt::Format(std::bit_cast<double>(b)) + "\n";
    if (ran.out == want) return;
    // Walks to the first difference. Each float prints one line, so the newlines passed before it
    // give the index of the float in bits.
    size_t line = 0, at = 0;
    while (at < want.size() && at < ran.out.size() && want[at] == ran.out[at]) {
        if (want[at] == '\n') line++;
        at++;
    }
    FAIL() << "bits 0x" << std::hex << bits[line] << std::dec << ": want "
           << floatfmt::Format(std::bit_cast<double>(bits[line])) << ", got "
           << ran.out.substr(at - std::min(at, size_t(30)), 60);
}

// Pins the switch between plain and exponent form: 0.0001 and 1e15 are plain, 0.00001 and 1e16 are
// not. At 2^50 neighbouring floats are 0.25 apart, so one decimal is enough to tell them apart;
// .25 is as far from .2 as from .3 and .75 as far from .7 as from .8, and the even digit is
// wanted. The sign stays on zero and infinity but not on NaN.
TEST(FloatShow, TheLayoutsOfTheDisplay) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {1.0, "1.0"},
        {100.0, "100.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {12345678.9, "12345678.9"},
        {0.0001, "0.0001"},
        {0.000123, "0.000123"},
        {0.00001, "1e-05"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1e23, "1e+23"},
        {-2.5e-7, "-2.5e-07"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.5e-323, "1.5e-323"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {9007199254740991.0, "9007199254740991.0"},
        {1125899906842624.25, "1125899906842624.2"},
        {1125899906842624.75, "1125899906842624.8"},
        {-0.0, "-0.0"},
        {-INFINITY, "-inf"},
        {-NAN, "nan"},
    };
    Harness h;
    std::string want;
    for (const Case& c : cases) {
        // The value travels as its bits in rax, so -0.0 and the NaN arrive as they are.
        h.t().MovAbs(rax, std::bit_cast<int64_t>(c.value));
        h.rt.call("show_float");
        h.rt.call("newline");
        want += std::string(c.want) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

// ---- The parser

TEST(FloatParse, MatchesParseOnAMillionTexts) {
    Rand r{12};
    std::vector<std::string> inputs;
    for (int i = 0; i < kCount; i++) inputs.push_back(floatfmt::testing::randomDecimal(r));
    // The printer's own texts read back to their bits.
    for (int i = 0; i < kCount / 10; i++) {
        inputs.push_back(
            floatfmt::Format(std::bit_cast<double>(floatfmt::testing::randomFloatBits(r))));
    }
    std::vector<uint64_t> got = builtParse(inputs);
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        // Both sides are bits, so -0 and 0 count as different; all ones in the message stands for
        // a refusal.
        if (got[i] != oracleParse(inputs[i])) {
            FAIL() << inputs[i] << ": got 0x" << std::hex << got[i] << ", want 0x"
                   << oracleParse(inputs[i]);
        }
    }
}

TEST(FloatParse, AcceptsRefusesAndRounds) {
    // This is 1 + 2^-53, exactly halfway between 1 and the next float. The tie goes to the even
    // neighbour, 1.0. Followed by 800 zeros it is still a tie, but a final 1 after them must tip
    // it up to 0x3FF0000000000001, so digits far out can't be dropped.
    const std::string half = "1.00000000000000011102230246251565404236316680908203125";
    // Underflow is accepted and gives a zero with the text's sign, while overflow is refused. Half
    // the smallest subnormal is about 2.47e-324, so 2.5e-324 gives 1 and 2e-324 gives 0.
    // 9007199254740993 is 2^53 + 1, a tie that goes to 2^53.
    struct Case {
        std::string in;
        uint64_t want;  // ~0: refused
    } cases[] = {
        {"0", 0},
        {"000", 0},
        {"0.000", 0},
        {".0", 0},
        {"0e999999999", 0},
        {"-0", 0x8000000000000000},
        {"-0.0", 0x8000000000000000},
        {"-0e-7", 0x8000000000000000},
        {"5.", 0x4014000000000000},
        {".5", 0x3FE0000000000000},
        {"-.5", 0xBFE0000000000000},
        {"+7", 0x401C000000000000},
        {"1E5", 0x40F86A0000000000},
        {"0.1", 0x3FB999999999999A},
        {"9007199254740993", 0x4340000000000000},
        {"1e23", 0x44B52D02C7E14AF6},
        {"1.00000000000000000001", 0x3FF0000000000000},
        {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
        {"1.7976931348623158e308", 0x7FEFFFFFFFFFFFFF},
        {"2.2250738585072014e-308", 0x0010000000000000},
        {"4.9e-324", 1},
        {"2.5e-324", 1},
        {"2e-324", 0},
        {"-2e-324", 0x8000000000000000},
        {"1e-400", 0},
        {"1e0000000000000000000002", 0x4059000000000000},
        {"1e-1000000", 0},
        {half, 0x3FF0000000000000},
        {half + std::string(800, '0'), 0x3FF0000000000000},
        {half + std::string(800, '0') + "1", 0x3FF0000000000001},
        // A long exponent keeps growing past every count of zeros a text can hold.
        {"0." + std::string(1999999, '0') + "1e2000000", 0x3FF0000000000000},
        {"1" + std::string(2000000, '0') + "e-2000000", 0x3FF0000000000000},
        {"0." + std::string(1999999, '0') + "1e99999999999999999999999", ~0ull},
        {"1.8e308", ~0ull},
        {"1e309", ~0ull},
        {"1e1000000", ~0ull},
        {"", ~0ull},
        {"+", ~0ull},
        {"-", ~0ull},
        {".", ~0ull},
        {"-.", ~0ull},
        {"e5", ~0ull},
        {" 1.5", ~0ull},
        {"1.5 ", ~0ull},
        {"1.5.", ~0ull},
        {"1.2.3", ~0ull},
        {"+-1", ~0ull},
        {"1e", ~0ull},
        {"1e-", ~0ull},
        {"1e+", ~0ull},
        {"1e5x", ~0ull},
        {"1x", ~0ull},
        {"0x10", ~0ull},
        {"0x", ~0ull},
        {"1_000", ~0ull},
        {"inf", ~0ull},
        {"nan", ~0ull},
        {"Infinity", ~0ull},
    };
    std::vector<std::string> inputs;
    for (const Case& c : cases) inputs.push_back(c.in);
    std::vector<uint64_t> got = builtParse(inputs);
    ASSERT_EQ(got.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); i++) {
        // Some inputs are two million characters long, so messages show the first 60.
        std::string shown = inputs[i].size() > 60 ? inputs[i].substr(0, 60) + "..." : inputs[i];
        EXPECT_EQ(got[i], cases[i].want) << shown;
        // The oracle is held to the same table, so an error shared by both parsers shows up too.
        EXPECT_EQ(oracleParse(inputs[i]), cases[i].want) << "floatfmt: " << shown;
    }
}

// ---- Inner steps against floatfmt's

TEST(FloatSteps, EiselLemireAndTheNearEstimateMatchFloatfmt) {
    Rand r{13};
    std::vector<uint64_t> words;
    for (int i = 0; i < 20000; i++) {
        // The random shift spreads the mantissas over all bit lengths; unshifted, nearly all would
        // fill the top bits. Zero is replaced by 1.
        uint64_t m = r.next() >> r.between(0, 63);
        if (m == 0) m = 1;
        words.push_back(m);
        // The exponent is stored as a two's complement word. The range runs a little past -349 and
        // 348, which the edge cases below also try.
        words.push_back(uint64_t(int64_t(r.between(-352, 352))));
    }
    // The edge cases: 2^64 - 1 rounds into the exponent; the largest float and one past it; the
    // smallest normal and a subnormal; exact ties; the ends of the table.
    const std::vector<std::pair<uint64_t, int64_t>> edges = {
        {1, 0},
        {1, -1},
        {~0ull, 0},
        {17976931348623157, 292},
        {17976931348623159, 292},
        {22250738585072014, -324},
        {1, -308},
        {9007199254740993, 0},
        {1, 23},
        {3, -1},
        {5, -349},
        {5, 348},
        {~0ull, -348},
        {1, 347},
        {~0ull, 400},
        {1, -400},
    };
    // The edges go in last, so that they can be found again by counting back from the end.
    for (auto [m, e] : edges) {
        words.push_back(m);
        words.push_back(uint64_t(e));
    }
    Harness h;
    // Each record gives three words: the bits and the success flag of float_el, then the estimate
    // of float_near. The inputs are loaded again between the two calls, since the first may have
    // changed the registers.
    std::string input = loopOver(h, words, 2, 3, [&](Text& t) {
        t.Load(rax, r15, 0);
        t.Load(rcx, r15, 8);
        h.rt.call("float_el");
        t.Store(rbp, out(0), rax);
        t.Store(rbp, out(1), rdx);
        t.Load(rax, r15, 0);
        t.Load(rcx, r15, 8);
        h.rt.call("float_near");
        t.Store(rbp, out(2), rax);
    });
    Ran ran = h.Run({.input = input});
    ASSERT_RAN(ran);
    // Two input words make a record and each record gives three words of 8 bytes.
    ASSERT_EQ(ran.out.size(), 3 * 8 * words.size() / 2);
    for (size_t i = 0; i < words.size() / 2; i++) {
        uint64_t m = words[2 * i];
        int e = int(int64_t(words[2 * i + 1]));
        floatfmt::Lemire want = floatfmt::eiselLemire(m, e);
        ASSERT_EQ(resultWord(ran.out, i, 3, 0), want.bits) << m << "e" << e;
        ASSERT_EQ(resultWord(ran.out, i, 3, 1), want.ok ? 1u : 0u) << m << "e" << e;
        if (e >= -400 && e <= 400) {
            ASSERT_EQ(resultWord(ran.out, i, 3, 2), floatfmt::near(m, e)) << m << "e" << e;
        }
    }
    // The answers the edge cases stand for, spelled out.
    size_t base = words.size() / 2 - edges.size();
    auto el = [&](size_t k) { return resultWord(ran.out, base + k, 3, 0); };
    auto near = [&](size_t k) { return resultWord(ran.out, base + k, 3, 2); };
    // The bits for edges 0 to 5. 2^64 - 1 doesn't fit in 53 bits and rounds up to 2^64,
    // 0x43F0000000000000; 17976931348623159e292 is past the largest float and gives 0.
    const uint64_t wantEl[] = {
        0x3FF0000000000000u, 0x3FB999999999999Au, 0x43F0000000000000u, 0x7FEFFFFFFFFFFFFFu, 0u,
        0x0010000000000000u};
    for (size_t k = 0; k < std::size(wantEl); k++) EXPECT_EQ(el(k), wantEl[k]) << k;
    // These edges must give zero bits. Edges 7 and 8 are exact ties: 2^53 + 1, and 10^23, whose
    // odd part 5^23 needs 54 bits.
    for (size_t k : {6, 7, 8, 10, 11, 12, 13}) EXPECT_EQ(el(k), 0u) << k;
    // Unlike float_el, the estimate is a usable float even out of range: (2^64 - 1)e400 is held at
    // the largest float and 1e-400 at zero.
    EXPECT_EQ(near(2), 0x43F0000000000000u);
    EXPECT_EQ(near(14), 0x7FEFFFFFFFFFFFFFu);
    EXPECT_EQ(near(15), 0u);
    EXPECT_EQ(near(9), std::bit_cast<uint64_t>(0.3));
}

// A digit text for the exact decision: digits with a point somewhere and leading zeros.
struct digitCase {
    // May hold a point and leading zeros, which the routines pass over; a sign or an exponent must
    // not be in it.
    std::string digits;
    // The power of ten of the last digit that is read, with the digits taken as a whole number:
    // "1.5" with e = -1 is 15e-1.
    int64_t e;
    // Whether a digit other than zero follows the 800 significant ones that are read.
    bool more;
    // The bits of the float from which the walk starts.
    uint64_t near;
};

TEST(FloatSteps, ExactDecisionAndComparisonMatchFloatfmt) {
    Rand r{14};
    std::vector<digitCase> cases;
    // Midpoint texts from the random decimals, read by floatfmt's own scan.
    while (cases.size() < 3000) {
        std::string s = floatfmt::testing::randomDecimal(r);
        // The exact decision works on magnitudes, so the sign is dropped.
        if (s[0] == '-') s.erase(0, 1);
        size_t e = s.find_first_of("eE");
        std::string mant = s.substr(0, e);
        int64_t x = e == std::string::npos ? 0 : std::stoll(s.substr(e + 1));
        // nd counts digits from the first nonzero one, frac those of them after the point, lead
        // the zeros between the point and the first of them, and last is the place of the last
        // nonzero digit. "0.0250e3" gives nd = 3, frac = 3, lead = 1, last = 2 and ex = 3 - 3 - 1
        // = -1, so it is 250e-1 = 25.
        int64_t nd = 0, frac = 0, lead = 0, last = 0;
        bool point = false;
        for (char c : mant) {
            if (c == '.') {
                point = true;
            } else if (nd == 0 && c == '0') {
                lead += point;
            } else {
                nd++;
                frac += point;
                if (c != '0') last = nd;
            }
        }
        // A text of zeros has no significant digit to decide on.
        if (last == 0) continue;
        int64_t ex = x - frac - lead;
        // The value lies below 10^(nd + ex) and at or above a tenth of it. What is dropped is at
        // least 1e309 or under 1e-325, outside what floats can round to.
        if (nd + ex > 309 || nd + ex < -324) continue;
        // Moves the exponent to the last digit read: 850 digits with ex = -900 give p = -900 + 850
        // - 800 = -850.
        int64_t p = ex + nd - std::min<int64_t>(nd, 800);
        floatfmt::ParseResult guess = floatfmt::Parse(s);
        // A refusal here is an overflow, so the walk starts from the largest float.
        uint64_t near = guess.ok ? std::bit_cast<uint64_t>(guess.value) : 0x7FEFFFFFFFFFFFFF;
        // Start a few floats away, up or down, to make the walk move.
        int64_t off = r.between(-3, 3);
        // Neighbouring positive floats have neighbouring bits, so adding off moves that many
        // floats. The move is skipped if it would go below zero or reach infinity.
        if (int64_t(near) + off >= 0 && near + uint64_t(off) < 0x7FF0000000000000) near += off;
        cases.push_back({mant, p, last > 800, near});
    }
    // The edge cases of the walk: around half the smallest subnormal, at a tie with an even
    // neighbour, beside the largest float, ten moves up from zero, below a power of two.
    std::string tiny = floatfmt::testing::exactText(std::ldexp(1.0L, -1075), 800);
    // Turns the exact text of 2^-1075, half the smallest subnormal, into bare digits: the
    // exponent, the point at index 1 and the trailing zeros go. 2^-1075 is too small for a double,
    // hence the long double.
    tiny = tiny.substr(0, tiny.find('e'));
    tiny.erase(1, 1);
    while (tiny.back() == '0') tiny.pop_back();
    // The first digit stands for 10^-324, so the last of n digits stands for 10^(-324 - (n - 1)) =
    // 10^(-323 - n).
    const int64_t tinyE = -323 - int64_t(tiny.size());
    // The first two lie just above and just below half the smallest subnormal and want 1 and 0.
    // The exact half then ties to the even 0, and with more set it goes up to 1.
    cases.push_back({"24703282292062328", -340, false, 0});
    cases.push_back({"24703282292062327", -340, false, 0});
    cases.push_back({tiny, tinyE, false, 0});
    cases.push_back({tiny, tinyE, true, 0});
    cases.push_back({"9007199254740993", 0, false, 0x4340000000000000});
    cases.push_back({"9007199254740993", 0, true, 0x4340000000000000});
    cases.push_back({"17976931348623158", 292, false, 0x7FEFFFFFFFFFFFFF});
    cases.push_back({"17976931348623159", 292, false, 0x7FEFFFFFFFFFFFFF});
    // 5e-323 is ten times the smallest subnormal after rounding, so the walk from 0 has to make
    // ten moves.
    cases.push_back({"5", -323, false, 0});
    // The midpoint below 1.0 is 1 - 2^-54, about 0.999999999999999944. The text ending in 92 lies
    // under it and goes down one float; the one ending in 99 stays at 1.0.
    cases.push_back({"0.99999999999999992", -17, false, 0x3FF0000000000000});
    cases.push_back({"0.99999999999999999", -17, false, 0x3FF0000000000000});

    texts in;
    std::vector<uint64_t> records;
    for (const digitCase& c : cases) {
        in.add(c.digits);
        // in.add has just pushed the offset and length; they are copied to the front of a
        // five-word record, where texts::load looks for them. e, more and near follow at 16, 24
        // and 32.
        records.push_back(in.records[in.records.size() - 2]);
        records.push_back(in.records.back());
        records.push_back(uint64_t(c.e));
        records.push_back(c.more);
        records.push_back(c.near);
    }
    Harness h;
    std::string input = loopOver(
        h, records, 5, 2,
        [&](Text& t) {
            texts::load(t);
            t.Load(rcx, r15, 16);
            t.Load(r8, r15, 24);
            t.Load(r9, r15, 32);
            h.rt.call("float_exact");
            t.Store(rbp, out(0), rax);
            // The comparison with the halfway point above the near float.
            t.Load(r15, rbp, -8);
            texts::load(t);
            t.Load(rcx, r15, 16);
            t.Load(r8, r15, 24);
            // Splits near into m * 2^e2 using only rax, r9 and r10, since rsi, rdx, rcx and r8
            // already hold arguments. The two shifts by 12 clear the sign and exponent bits.
            t.Load(rax, r15, 32);
            t.Mov(r10, rax);
            t.ShrImm(r10, 52);
            t.ShlImm(rax, 12);
            t.ShrImm(rax, 12);
            // A subnormal has exponent -1074 and no hidden bit; a normal float gets bit 52 set and
            // its biased exponent less 1075.
            t.MovImm(r9, -1074);
            t.Test(r10, r10);
            t.Jcc(Cond::E, ".Ltest_sub");
            t.Bts(rax, 52);
            t.Lea(r9, r10, -1075);
            t.Label(".Ltest_sub");
            // The halfway point is (2m + 1) * 2^(e2 - 1). For 1.0, m = 2^52 and e2 = -52, which
            // gives (2^53 + 1) * 2^-53 = 1 + 2^-53.
            t.Lea(r10, r9, -1);
            t.Lea(r9, rax, 0);
            t.Add(r9, rax);
            t.Inc(r9);
            h.rt.call("float_cmp");
            t.Store(rbp, out(1), rax);
        },
        in.blob);
    Ran ran = h.Run({.input = input});
    ASSERT_RAN(ran);
    ASSERT_EQ(ran.out.size(), 16 * cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const digitCase& c = cases[i];
        uint64_t want = floatfmt::exact(c.digits, int(c.e), c.more, c.near);
        ASSERT_EQ(resultWord(ran.out, i, 2, 0), want) << c.digits << "e" << c.e;
        // The same split of near as in the emitted code, so both comparisons get the same halfway
        // point.
        int biased = int(c.near >> 52);
        uint64_t m = (c.near & ((1ull << 52) - 1)) | (biased ? 1ull << 52 : 0);
        int e2 = biased ? biased - 1075 : -1074;
        int cmp = floatfmt::compare(c.digits, int(c.e), c.more, 2 * m + 1, e2 - 1);
        ASSERT_EQ(int64_t(resultWord(ran.out, i, 2, 1)), cmp) << c.digits << "e" << c.e;
    }
    // 11 is the number of edge cases pushed after the random ones; it and wantExact must change
    // along with them.
    size_t base = cases.size() - 11;
    auto exact = [&](size_t k) { return resultWord(ran.out, base + k, 2, 0); };
    const uint64_t wantExact[] = {1u,
                                  0u,
                                  0u,
                                  1u,
                                  0x4340000000000000u,
                                  0x4340000000000001u,
                                  0x7FEFFFFFFFFFFFFFu,
                                  0x7FF0000000000000u,
                                  10u,
                                  0x3FEFFFFFFFFFFFFFu,
                                  0x3FF0000000000000u};
    for (size_t k = 0; k < std::size(wantExact); k++) EXPECT_EQ(exact(k), wantExact[k]) << k;
}

// The wanted number is the sign of digits * 10^e against k * 2^j. 15e-1 equals 3 * 2^-1, so the
// first three cases give 0, the same digits with more set give 1, and 14e-1 gives -1.
TEST(FloatSteps, ComparisonPassesOverPointsAndLeadingZeros) {
    struct Case {
        std::string digits;
        int64_t e;
        bool more;
        uint64_t k;
        int64_t j;
        int64_t want;
    } cases[] = {
        {"0001.5", -1, false, 3, -1, 0},
        {"1.5", -1, false, 3, -1, 0},
        {"15", -1, false, 3, -1, 0},
        {"15", -1, true, 3, -1, 1},
        {"0.0003", 0, false, 0, 0, 1},
        {"14", -1, false, 3, -1, -1},
        // Only the first 800 significant digits are read; the rest counts through more.
        {std::string(800, '1') + "9", -800, false, 0, 0, 1},
    };
    Harness h;
    std::string want;
    for (const Case& c : cases) {
        h.lit(c.digits);
        h.t().MovAbs(rcx, c.e);
        h.t().MovImm(r8, c.more);
        h.t().MovAbs(r9, int64_t(c.k));
        h.t().MovAbs(r10, c.j);
        h.rt.call("float_cmp");
        h.printInt();
        want += std::to_string(c.want) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

// ---- Big integers

// A record of up to 8 limbs in the frame at rbp - 592 (room for 72); rdi = its address.
void setBig(Text& t, const std::vector<uint64_t>& limbs) {
    // The record is a length word followed by the limbs, lowest first, so {0, 1} is 2^64. Zero has
    // length 0 and no limbs.
    t.Lea(rdi, rbp, -592);
    t.MovImm(rax, int32_t(limbs.size()));
    t.Store(rdi, 0, rax);
    for (size_t i = 0; i < limbs.size(); i++) {
        t.MovAbs(rax, int64_t(limbs[i]));
        t.Store(rdi, int32_t(8 + 8 * i), rax);
    }
}

// Prints the record's length and limbs as "n: l0 l1 ...", through show_int.
void printBig(Harness& h) {
    Text& t = h.t();
    // The address is taken again before each use, as the printing calls may change rdi.
    t.Lea(rdi, rbp, -592);
    t.Load(rax, rdi, 0);
    h.rt.call("show_int");
    h.print(":");
    // The length is known only when the program runs, so code for four limbs is emitted and each
    // is skipped if the record is shorter. A fifth limb would show only in the length.
    for (int i = 0; i < 4; i++) {
        // The labels must be unique because this code is emitted again for every case.
        std::string skip = h.rt.uniq(".Ltest_big");
        t.Lea(rdi, rbp, -592);
        t.Load(rax, rdi, 0);
        t.CmpImm(rax, i);
        t.Jcc(Cond::LE, skip);
        h.print(" ");
        t.Lea(rdi, rbp, -592);
        t.Load(rax, rdi, 8 + 8 * i);
        h.rt.call("show_int");
        t.Label(skip);
    }
    h.rt.call("newline");
}

// Limbs print as signed numbers. (2^64 - 1)^2 is 2^128 - 2^65 + 1, so its limbs are 1 and 2^64 -
// 2, shown as "1 -2"; 10^20 is 5 * 2^64 + 7766279631452241920. Results carry no zero limb on top:
// {3, 4} shifted by 128 has four limbs, not five.
TEST(BigIntegers, EdgeCasesOfEachOperation) {
    struct Case {
        std::vector<uint64_t> a;
        const char* op;
        uint64_t arg;
        const char* want;
    } cases[] = {
        {{}, "big_mul", 77, "0:"},
        {{5, 6}, "big_mul", 1, "2: 5 6"},
        {{~0ull}, "big_mul", ~0ull, "2: 1 -2"},
        {{}, "big_add", 0, "0:"},
        {{9}, "big_add", 0, "1: 9"},
        {{}, "big_add", 5, "1: 5"},
        {{~0ull, ~0ull}, "big_add", 1, "3: 0 0 1"},
        {{7}, "big_pow10", 0, "1: 7"},
        {{1}, "big_pow10", 19, "1: -8446744073709551616"},
        {{1}, "big_pow10", 20, "2: 7766279631452241920 5"},
        {{1}, "big_pow10", 38, "2: 687399551400673280 5421010862427522170"},
        {{}, "big_shl", 100, "0:"},
        {{3, 4}, "big_shl", 128, "4: 0 0 3 4"},
        {{1ull << 63}, "big_shl", 1, "2: 0 1"},
        {{1}, "big_shl", 63, "1: -9223372036854775808"},
        {{1, 1ull << 63}, "big_shl", 65, "4: 0 2 0 1"},
    };
    Harness h;
    // Makes room for the record that setBig writes at rbp - 592.
    h.t().SubImm(rsp, 600);
    std::string want;
    for (const Case& c : cases) {
        setBig(h.t(), c.a);
        // rsi is the factor, the addend, the power of ten or the shift count, depending on the
        // operation.
        h.t().MovAbs(rsi, int64_t(c.arg));
        h.rt.call(c.op);
        printBig(h);
        want += std::string(c.want) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

// A longer number is taken as the greater, which holds only while the top limb isn't zero. Limbs
// compare unsigned: 2^63 on top beats 1, though as a signed number it would be negative.
TEST(BigIntegers, ComparisonByLengthThenFromTheTop) {
    struct Case {
        std::vector<uint64_t> a, b;
        int64_t want;
    } cases[] = {
        {{}, {}, 0},           {{1, 2}, {~0ull}, 1},
        {{~0ull}, {1, 2}, -1}, {{5, 1ull << 63}, {6, 1}, 1},
        {{5, 9}, {6, 9}, -1},  {{7, 9}, {7, 9}, 0},
    };
    Harness h;
    Text& t = h.t();
    t.SubImm(rsp, 1200);
    std::string want;
    for (const Case& c : cases) {
        setBig(t, c.a);
        // The second record lies 592 bytes below the first, so both fit in the 1200 bytes
        // reserved.
        t.Lea(rsi, rbp, -1184);
        t.MovImm(rax, int32_t(c.b.size()));
        t.Store(rsi, 0, rax);
        for (size_t i = 0; i < c.b.size(); i++) {
            t.MovAbs(rax, int64_t(c.b[i]));
            t.Store(rsi, int32_t(8 + 8 * i), rax);
        }
        h.rt.call("big_cmp");
        h.printInt();
        want += std::to_string(c.want) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

// ---- The embedded tables

TEST(FloatTables, AreFloatfmtsOwn) {
    Harness h;
    // Asking for the routines brings their tables into the data. Nothing is run here: the tables
    // are read straight from the data bytes.
    h.rt.need("show_float");
    h.rt.need("parse_float");
    h.rt.need("big_pow10");
    ASSERT_FALSE(h.Finish());
    const auto& data = h.p.Data;
    // A symbol that isn't there is reported and read as n zeros, so the comparisons that follow
    // fail instead of reading at a wrong place.
    auto words = [&](const char* sym, size_t n) {
        std::vector<uint64_t> w(n);
        auto it = data.Syms.find(sym);
        EXPECT_NE(it, data.Syms.end()) << sym;
        if (it == data.Syms.end()) return w;
        std::memcpy(w.data(), data.Bytes.data() + it->second, 8 * n);
        return w;
    };
    std::vector<uint64_t> pow128 = words("mivo_pow128", 2 * floatfmt::kPow128Count);
    // Entry i takes two words, the low half first, at 2i and 2i + 1.
    for (int i = 0; i < floatfmt::kPow128Count; i++) {
        ASSERT_EQ(pow128[2 * size_t(i)], floatfmt::Pow128Table()[size_t(i)].lo) << i;
        ASSERT_EQ(pow128[2 * size_t(i) + 1], floatfmt::Pow128Table()[size_t(i)].hi) << i;
    }
    std::vector<uint64_t> tens(floatfmt::kPow10.begin(), floatfmt::kPow10.end());
    EXPECT_EQ(words("mivo_pow10", 20), tens);
    EXPECT_EQ(words("mivo_pow10u", 20), tens);
    std::vector<uint64_t> floats;
    // Compared as bits, so a float that differs in its last place is caught.
    for (double d : floatfmt::kPow10Float) floats.push_back(std::bit_cast<uint64_t>(d));
    EXPECT_EQ(words("mivo_pow10f", 23), floats);
}

}  // namespace
}  // namespace mivo::codegen
