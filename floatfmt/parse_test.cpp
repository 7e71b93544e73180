#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "floatfmt/floatfmt.h"
#include "floatfmt/internal.h"

namespace mivo::floatfmt {
namespace {

uint64_t bitsOf(double f) {
    return std::bit_cast<uint64_t>(f);
}
double fromBits(uint64_t b) {
    return std::bit_cast<double>(b);
}

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();

// The exact decimal digits of a long double (which holds every midpoint between two floats),
// in scientific form with `digits` digits after the point.
std::string exactText(long double v, int digits = 800) {
    static char buf[1200];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
    return std::string(buf, r.ptr);
}

// The midpoint between the largest finite float and 2^1024, written as an integer.
std::string overflowMidpoint() {
    static char buf[400];
    long double mid = std::ldexp(static_cast<long double>((uint64_t{1} << 54) - 1), 970);
    auto r = std::to_chars(buf, buf + sizeof buf, mid, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
}

// Just above and just below an exact scientific text whose last nonzero digit is not 0 or 9:
// a 1 appended to its digits, or its last digit lowered and 9s appended.
std::string above(const std::string& sci) {
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    while (mant.back() == '0') mant.pop_back();
    return mant + "1" + sci.substr(e);
}
std::string below(const std::string& sci) {
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    while (mant.back() == '0') mant.pop_back();
    mant.back() = static_cast<char>(mant.back() - 1);
    return mant + "999" + sci.substr(e);
}

// The same integer text less one (its last digit is not 0).
std::string lessOne(std::string s) {
    s.back() = static_cast<char>(s.back() - 1);
    return s;
}

struct Case {
    std::string in;
    bool ok;
    double want;  // compared bit for bit
};

TEST(Parse, AcceptsAndRefuses) {
    const std::string mid = overflowMidpoint();
    const Case cases[] = {
        // Forms of a number.
        {"0", true, 0.0},
        {"-0", true, -0.0},
        {"+0", true, 0.0},
        {"-0.000", true, -0.0},
        {"0e0", true, 0.0},
        {"0e999999999", true, 0.0},
        {"1", true, 1.0},
        {"1.", true, 1.0},
        {".5", true, 0.5},
        {"+5", true, 5.0},
        {"-2.5", true, -2.5},
        {"0001.50", true, 1.5},
        {"1E5", true, 1e5},
        {"1e+0005", true, 1e5},
        {"12.5e-1", true, 1.25},
        {"0.000001e6", true, 1.0},
        {"100000000000000000000000", true, 1e23},
        {"123456789012345678901234567890", true, 1.2345678901234568e29},
        {"3.14159265358979323846264338327950288", true, 3.141592653589793},
        // Not numbers.
        {"", false, 0},
        {"-", false, 0},
        {"+", false, 0},
        {".", false, 0},
        {"-.", false, 0},
        {"e5", false, 0},
        {".e5", false, 0},
        {"1e", false, 0},
        {"1e+", false, 0},
        {"1e-", false, 0},
        {"1.2.3", false, 0},
        {"1..", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1_000", false, 0},
        {"--1", false, 0},
        {"+-1", false, 0},
        {"1e5x", false, 0},
        {"1e5.0", false, 0},
        {"1e+-5", false, 0},
        {"0x10", false, 0},
        {"inf", false, 0},
        {"-inf", false, 0},
        {"nan", false, 0},
        {"NaN", false, 0},
        {"1,5", false, 0},
        // Too large: the point beyond 309 places, or rounding to infinity.
        {"1e309", false, 0},
        {"1e400", false, 0},
        {"-1e400", false, 0},
        {"10e308", false, 0},
        {"0.1e310", false, 0},
        {"1e99999999999999999999", false, 0},
        {"1.7976931348623159e308", false, 0},
        {mid, false, 0},
        {mid + ".0", false, 0},
        {lessOne(mid), true, kMax},
        {mid.substr(0, 17) + "e292", true, kMax},
        {"1.7976931348623157e308", true, kMax},
        {"-1.7976931348623157e308", true, -kMax},
        {"0.001e311", true, 1e308},
        // Too small gives a zero of the text's sign.
        {"1e-400", true, 0.0},
        {"-1e-400", true, -0.0},
        {"1e-99999999999999999999", true, 0.0},
        {"0.0000001e-320", true, 0.0},
        {"2e-324", true, 0.0},
        // Subnormals and the edge of the normal range.
        {"5e-324", true, kMinSub},
        {"4.9406564584124654e-324", true, kMinSub},
        {"3e-324", true, kMinSub},
        {"-3e-324", true, -kMinSub},
        {"1e-323", true, 2 * kMinSub},
        {"2.225073858507201e-308", true, fromBits(0x000FFFFFFFFFFFFF)},
        {"2.2250738585072011e-308", true, fromBits(0x000FFFFFFFFFFFFF)},
        {"2.2250738585072012e-308", true, std::numeric_limits<double>::min()},
        {"2.2250738585072014e-308", true, std::numeric_limits<double>::min()},
        // Ties go to the even mantissa.
        {"9007199254740993", true, 9007199254740992.0},
        {"9007199254740995", true, 9007199254740996.0},
        {"9007199254740993.0000000000000000000000000001", true, 9007199254740994.0},
        {"9007199254740992.9999999999999999999999999999", true, 9007199254740992.0},
        {"900719925474099300000000000000000000000e-23", true, 9007199254740992.0},
        {exactText(std::ldexp(1.0L, -1075)), true, 0.0},
        {"-" + exactText(std::ldexp(1.0L, -1075)), true, -0.0},
        {above(exactText(std::ldexp(1.0L, -1075))), true, kMinSub},
        {below(exactText(std::ldexp(1.0L, -1075))), true, 0.0},
        {exactText(std::ldexp(3.0L, -1075)), true, 2 * kMinSub},
        {below(exactText(std::ldexp(3.0L, -1075))), true, kMinSub},
        {exactText(std::ldexp(5.0L, -1075)), true, 2 * kMinSub},
        {above(exactText(std::ldexp(5.0L, -1075))), true, 3 * kMinSub},
        {exactText(std::ldexp(7.0L, -1075)), true, 4 * kMinSub},
        {exactText(std::ldexp(static_cast<long double>((uint64_t{1} << 53) + 1), -1075)), true,
         fromBits(uint64_t{1} << 52)},
        {below(exactText(std::ldexp(static_cast<long double>((uint64_t{1} << 53) - 1), -1075))),
         true, fromBits((uint64_t{1} << 52) - 1)},
        // Digits beyond the 19th decide a case that m and m + 1 round apart.
        {"1.00000000000000011102230246251565404236316680908203125", true, 1.0},
        {"1.00000000000000011102230246251565404236316680908203126", true, 1.0000000000000002},
        {"1.00000000000000011102230246251565404236316680908203124", true, 1.0},
        {"1.000000000000000111022302462515654042363166809082031250000000001", true,
         1.0000000000000002},
        // Past 800 digits only whether any cut digit is nonzero still counts.
        {"1.00000000000000011102230246251565404236316680908203125" + std::string(800, '0'), true,
         1.0},
        {"1.00000000000000011102230246251565404236316680908203125" + std::string(800, '0') + "1",
         true, 1.0000000000000002},
        {std::string(1000, '0') + "1.5", true, 1.5},
        {std::string(1000000, '0') + "9007199254740993.0000000000000000000000001", true,
         9007199254740994.0},
        {"0." + std::string(1000, '0') + "15e1001", true, 1.5},
        {std::string(900, '9') + "e-900", true, 1.0},
        {"1" + std::string(308, '0'), true, 1e308},
        {"1" + std::string(309, '0'), false, 0},
        {"0." + std::string(330, '0') + "1e330", true, 0.1},
        // An exponent of seven digits and more keeps growing: the zeros it makes up for are
        // as many as the text can hold.
        {"0." + std::string(1999999, '0') + "1e2000000", true, 1.0},
        {"0." + std::string(1999999, '0') + "15e+0002000001", true, 15.0},
        {std::string(1234567, '0') + "." + std::string(1234567, '0') + "25e1234567", true, 0.25},
        {"1" + std::string(2000000, '0') + "e-2000000", true, 1.0},
        {"1" + std::string(2000000, '0') + "e-1999691", false, 0},
        {"0." + std::string(1999999, '0') + "1e99999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        ParseResult r = Parse(c.in);
        std::string shown = c.in.size() > 80 ? c.in.substr(0, 80) + "..." : c.in;
        EXPECT_EQ(r.ok, c.ok) << shown;
        EXPECT_EQ(bitsOf(r.value), bitsOf(c.ok ? c.want : 0.0)) << shown;
    }
}

// The exponent form of the midpoint text above, written with a long tail.
TEST(Parse, TextsNearTheOverflowMidpoint) {
    std::string sci = exactText(std::ldexp(static_cast<long double>((uint64_t{1} << 54) - 1), 970));
    // The exact tie rounds to 2^1024, so it is refused; anything below it, however close, is
    // the largest finite float.
    EXPECT_FALSE(Parse(sci).ok);
    EXPECT_FALSE(Parse(above(sci)).ok);
    ParseResult r = Parse(below(sci));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(bitsOf(r.value), bitsOf(kMax));
    r = Parse("-" + below(sci));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(bitsOf(r.value), bitsOf(-kMax));
}

TEST(Parse, EiselLemire) {
    struct LemireCase {
        uint64_t m;
        int q;
        bool ok;
        uint64_t bits;
    };
    const LemireCase cases[] = {
        {1, 0, true, bitsOf(1.0)},
        {1, 22, true, bitsOf(1e22)},
        {1, 23, false, 0},  // 10^23 = 5^23 * 2^23, and 5^23 has 54 bits: a tie
        {17976931348623157ull, 292, true, bitsOf(kMax)},
        {1, -300, true, bitsOf(1e-300)},
        {9007199254740993ull, 0, false, 0},  // an exact tie
        {1, 309, false, 0},                  // overflow
        {1, -320, false, 0},                 // subnormal
        {1, 348, false, 0},                  // outside the table
        {1, -349, false, 0},
    };
    for (const LemireCase& c : cases) {
        Lemire r = eiselLemire(c.m, c.q);
        EXPECT_EQ(r.ok, c.ok) << c.m << "e" << c.q;
        EXPECT_EQ(r.bits, c.bits) << c.m << "e" << c.q;
    }
}

TEST(Parse, ExactCorrectsAFarGuess) {
    struct ExactCase {
        std::string mantissa;
        int p;
        bool cut;
        uint64_t guess;
        uint64_t want;
    };
    const ExactCase cases[] = {
        {"9007199254740993", 0, false, bitsOf(9007199254740990.0), bitsOf(9007199254740992.0)},
        {"9007199254740993", 0, false, bitsOf(9007199254741000.0), bitsOf(9007199254740992.0)},
        {"9007199254740993", 0, true, bitsOf(9007199254740992.0), bitsOf(9007199254740994.0)},
        {"25", -1, false, bitsOf(2.5), bitsOf(2.5)},
        {"0.0025", -1, false, bitsOf(2.5),
         bitsOf(2.5)},  // the point and leading zeros are no digits
        {"2", 308, false, kMaxFiniteBits, kInfBits},
        {"5", -325, false, bitsOf(kMinSub), 0},
        {"25", -325, false, 0, bitsOf(kMinSub)},
    };
    for (const ExactCase& c : cases) {
        EXPECT_EQ(exact(c.mantissa, c.p, c.cut, c.guess), c.want) << c.mantissa << "e" << c.p;
    }
}

TEST(Parse, CompareAndBigint) {
    struct CompareCase {
        std::string mantissa;
        int p;
        bool cut;
        uint64_t m;
        int e;
        int want;
    };
    const CompareCase cases[] = {
        {"5", 0, false, 5, 0, 0},         {"5", 0, true, 5, 0, 1},
        {"5", 0, false, 3, 1, -1},        {"0.5", 1, false, 1, -1, 1},
        {"00.0012", 0, false, 3, 2, 0},   {"1", -1, false, 1, -4, 1},
        {"1", 400, false, 1, 1328, 1},    {"1", 400, false, 1, 1329, -1},
        {"1", -400, false, 1, -1328, -1}, {"1", -400, false, 1, -1329, 1},
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(compare(c.mantissa, c.p, c.cut, c.m, c.e), c.want)
            << c.mantissa << "e" << c.p << " vs " << c.m << "*2^" << c.e;
    }

    bigint a;
    a.set(0);
    a.shl(100);
    EXPECT_EQ(a.n, 0);  // zero stays zero
    a.add(0);
    EXPECT_EQ(a.n, 0);
    a.set(~uint64_t{0});
    a.add(1);  // the carry grows a word
    ASSERT_EQ(a.n, 2);
    EXPECT_EQ(a.w[0], 0u);
    EXPECT_EQ(a.w[1], 1u);
    a.shl(63);  // 2^127: stays two words
    ASSERT_EQ(a.n, 2);
    EXPECT_EQ(a.w[1], uint64_t{1} << 63);
    a.shl(1);  // 2^128
    ASSERT_EQ(a.n, 3);
    EXPECT_EQ(a.w[2], 1u);
    bigint b;
    b.set(1);
    b.shl(128);
    EXPECT_EQ(a.cmp(b), 0);
    b.add(1);
    EXPECT_EQ(a.cmp(b), -1);
    EXPECT_EQ(b.cmp(a), 1);
    // 10^40 = 10^19 * 10^19 * 100.
    bigint c;
    c.set(1);
    c.pow10(40);
    bigint d;
    d.set(100);
    d.mul(kPow10[19]);
    d.mul(kPow10[19]);
    EXPECT_EQ(c.cmp(d), 0);
    ASSERT_EQ(c.n, 3);
}

}  // namespace
}  // namespace mivo::floatfmt
