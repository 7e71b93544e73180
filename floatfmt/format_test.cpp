/*
 * Checks float-to-text conversion from both ends: whole conversions through the public functions,
 * then each inner step on hand-made input. The first table sends every float through the display
 * and listing forms, so sign, special values, digit choice and layout are tested together. The
 * later tests enter part way, giving layout ready-made digits, digitsOf ready-made bounds, and
 * fives and mul128 plain integers. When the first table fails, these narrower tests help show
 * which step went wrong. The cases are independent of one another and share only constants.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "floatfmt/floatfmt.h"
#include "floatfmt/internal.h"

namespace mivo::floatfmt {
namespace {

// Builds values that are easier to name by their bits, such as NaNs with a chosen payload or the
// largest subnormal.
double fromBits(uint64_t b) {
    return std::bit_cast<double>(b);
}

constexpr double kMax = std::numeric_limits<double>::max();
// For a floating type min() is the smallest positive normal value, 2^-1022, not the most negative
// one. Its mantissa is kHidden, but its biased exponent is 1, so Shortest treats the gaps on both
// sides as equal, unlike at higher powers of two.
constexpr double kMinNormal = std::numeric_limits<double>::min();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Both texts are kept per input because the two forms switch to an exponent at different sizes:
// the display above 16 digits before the point, the listing above 6. So 1234567.0, with 7, is
// plain in one and 1.234567e+06 in the other.
struct FormatCase {
    double in;
    const char* display;  // Format
    const char* listing;  // FormatListing
};

const FormatCase kFormatCases[] = {
    // Special values.
    {std::numeric_limits<double>::quiet_NaN(), "nan", "NaN"},
    {-std::numeric_limits<double>::quiet_NaN(), "nan", "NaN"},
    {fromBits(0x7FF0000000000001), "nan", "NaN"},
    {fromBits(0xFFF8000000000123), "nan", "NaN"},
    {kInf, "inf", "+Inf"},
    {-kInf, "-inf", "-Inf"},
    {0.0, "0.0", "0"},
    {-0.0, "-0.0", "-0"},
    // Whole numbers: the display keeps ".0", the listing drops the point.
    {1.0, "1.0", "1"},
    {2.0, "2.0", "2"},
    {-1.0, "-1.0", "-1"},
    {100.0, "100.0", "100"},
    {100000.0, "100000.0", "100000"},
    {1000000.0, "1000000.0", "1e+06"},
    {1234567.0, "1234567.0", "1.234567e+06"},
    {123456.7, "123456.7", "123456.7"},
    {1e15, "1000000000000000.0", "1e+15"},
    {1e16, "1e+16", "1e+16"},
    {9007199254740992.0, "9007199254740992.0", "9.007199254740992e+15"},
    {9007199254740994.0, "9007199254740994.0", "9.007199254740994e+15"},
    {1234567890123456.7, "1234567890123456.8", "1.2345678901234568e+15"},
    {12345678901234567.0, "1.2345678901234568e+16", "1.2345678901234568e+16"},
    {1e21, "1e+21", "1e+21"},
    {1e22, "1e+22", "1e+22"},
    {1e23, "1e+23", "1e+23"},
    {1.5e300, "1.5e+300", "1.5e+300"},
    {-1.5e300, "-1.5e+300", "-1.5e+300"},
    {1e100, "1e+100", "1e+100"},
    {kMax, "1.7976931348623157e+308", "1.7976931348623157e+308"},
    {-kMax, "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
    // Fractions around the switch to exponent form.
    {0.1, "0.1", "0.1"},
    {0.5, "0.5", "0.5"},
    {2.5, "2.5", "2.5"},
    {-2.5, "-2.5", "-2.5"},
    {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
    {2.0 / 3.0, "0.6666666666666666", "0.6666666666666666"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
    {0.001, "0.001", "0.001"},
    {0.0001, "0.0001", "0.0001"},
    {0.00012, "0.00012", "0.00012"},
    {0.00001, "1e-05", "1e-05"},
    {0.000012, "1.2e-05", "1.2e-05"},
    {1e-7, "1e-07", "1e-07"},
    {-1e-7, "-1e-07", "-1e-07"},
    {1e-10, "1e-10", "1e-10"},
    {1e-100, "1e-100", "1e-100"},
    // Subnormals and the edge of the normal range.
    {kMinNormal, "2.2250738585072014e-308", "2.2250738585072014e-308"},
    {fromBits(0x000FFFFFFFFFFFFF), "2.225073858507201e-308", "2.225073858507201e-308"},
    {kMinSub, "5e-324", "5e-324"},
    {-kMinSub, "-5e-324", "-5e-324"},
    {2 * kMinSub, "1e-323", "1e-323"},
    {3 * kMinSub, "1.5e-323", "1.5e-323"},
    // Powers of two, where the gap below is half the gap above.
    {std::ldexp(1.0, 54), "1.8014398509481984e+16", "1.8014398509481984e+16"},
    {std::ldexp(1.0, 60), "1.152921504606847e+18", "1.152921504606847e+18"},
    {std::ldexp(1.0, 64), "1.8446744073709552e+19", "1.8446744073709552e+19"},
    {std::ldexp(1.0, -1), "0.5", "0.5"},
    {std::ldexp(1.0, -1022), "2.2250738585072014e-308", "2.2250738585072014e-308"},
    {std::ldexp(1.0, 1023), "8.98846567431158e+307", "8.98846567431158e+307"},
    // Well-known hard cases for shortest printing.
    {5e-324 * 3, "1.5e-323", "1.5e-323"},
    {1.7976931348623155e308, "1.7976931348623155e+308", "1.7976931348623155e+308"},
    {9.007199254740991e15, "9007199254740991.0", "9.007199254740991e+15"},
    {2.9802322387695312e-8, "2.9802322387695312e-08", "2.9802322387695312e-08"},
    {123e-20, "1.23e-18", "1.23e-18"},
    {1.1e-5, "1.1e-05", "1.1e-05"},
};

TEST(Format, DisplayAndListingForms) {
    for (const FormatCase& c : kFormatCases) {
        // The bit pattern, printed as a decimal integer, identifies the failing row even for NaNs
        // and the two zeros, which a printed float could blur.
        SCOPED_TRACE(std::to_string(std::bit_cast<uint64_t>(c.in)));
        EXPECT_EQ(Format(c.in), c.display);
        EXPECT_EQ(FormatListing(c.in), c.listing);
        char buf[kMaxText];
        size_t n = FormatTo(c.in, buf);
        // FormatTo writes no terminating zero, so the text must be built from the returned count.
        EXPECT_EQ(std::string(buf, n), c.display);
        // Starting from a non-empty string shows that AppendFormat keeps what is already there.
        std::string appended = "x=";
        AppendFormat(appended, c.in);
        EXPECT_EQ(appended, std::string("x=") + c.display);
    }
}

// The point position n of 0.DIGITS x 10^n decides the layout: plain for -3..16.
TEST(Format, LayoutAtEveryPointPosition) {
    struct Case {
        const char* digits;
        int exp;
        const char* want;
    };
    // n is exp plus the digit count. For "123" with exp 2 it is 5, so two zeros pad the digits and
    // ".0" follows; with exp -1 it is 2, and the point falls after "12".
    const Case cases[] = {
        {"1", -5, "1e-05"},     // n = -4
        {"12", -5, "0.00012"},  // n = -3
        {"5", -4, "0.0005"},    // n = -3
        {"5", -1, "0.5"},       // n = 0
        {"123", -1, "12.3"},
        {"123", 0, "123.0"},
        {"123", 2, "12300.0"},
        {"1", 15, "1000000000000000.0"},  // n = 16
        {"1", 16, "1e+16"},               // n = 17
        {"12345678901234567", -1, "1234567890123456.7"},
        {"12345678901234567", 0, "1.2345678901234567e+16"},
        {"17976931348623157", 292, "1.7976931348623157e+308"},
        {"5", -324, "5e-324"},
        {"25", -100, "2.5e-99"},
        {"25", -101, "2.5e-100"},
        {"1", 99, "1e+99"},
        {"1", 100, "1e+100"},
    };
    for (const Case& c : cases) {
        Decimal d;
        d.len = static_cast<int>(std::string_view(c.digits).size());
        std::copy(c.digits, c.digits + d.len, d.digits);
        d.exp = c.exp;
        // The sign stands in for a prefix the caller has already written. layout must start at
        // index 1, leave index 0 alone and count the prefix in the total it returns.
        char out[kMaxText + 8] = {'-'};
        size_t n = layout(out, 1, d);
        EXPECT_EQ(std::string(out, n), std::string("-") + c.want) << c.digits << "e" << c.exp;
    }
}

TEST(Shortest, DigitsAndExponent) {
    struct Case {
        double in;
        const char* digits;
        int exp;
    };
    // The digits carry no trailing zeros; those move into exp, so 100.0 gives "1" and 2. For 2^63,
    // which is 9223372036854775808, sixteen digits and exp 3 are enough to single out the float.
    const Case cases[] = {
        {1.0, "1", 0},
        {100.0, "1", 2},
        {0.1, "1", -1},
        {123.456, "123456", -3},
        {kMax, "17976931348623157", 292},
        {kMinSub, "5", -324},
        {kMinNormal, "22250738585072014", -324},
        {9007199254740992.0, "9007199254740992", 0},
        {std::ldexp(1.0, 63), "9223372036854776", 3},
    };
    for (const Case& c : cases) {
        uint64_t bits = std::bit_cast<uint64_t>(c.in);
        // The exponent is not masked, so inputs here must be non-negative: a set sign bit would
        // land in biasedExponent.
        Decimal d = Shortest(bits & ((uint64_t{1} << 52) - 1), static_cast<int>(bits >> 52));
        EXPECT_EQ(d.Digits(), c.digits) << c.in;
        EXPECT_EQ(d.exp, c.exp) << c.in;
    }
}

TEST(Shortest, DigitsOfRoundsTheCentralValue) {
    struct Case {
        uint64_t lower, central, upper;
        bool c0, cup;
        int exp;
        const char* digits;
        int wantExp;
    };
    // For [100, 250] around 150, the first pass leaves 10, 15, 25 and the second 1, 1, 2 with 5 as
    // the last digit cut. The tie rounds the odd 1 up to 2, which upper still allows. With an
    // upper bound of 199 it ends as 1, so the same tie stays at 1. Lower may exceed central, as in
    // the last row, because Shortest rounds the lower bound up but cuts the central value down.
    const Case cases[] = {
        // Exact integers only lose their trailing zeros.
        {1200, 1200, 1200, true, false, 0, "12", 2},
        // [100, 250] allows one digit: 150 is an exact tie and 1 is odd, so it rounds up.
        {100, 150, 250, true, false, 0, "2", 2},
        {100, 140, 250, true, false, 0, "1", 2},
        // Rounding up never leaves the interval.
        {100, 150, 199, true, false, 0, "1", 2},
        // A tie with an even digit stays; with nonzero digits cut below it, it rounds up.
        {200, 250, 350, true, false, 0, "2", 2},
        {200, 250, 350, false, false, 0, "3", 2},
        // Nine digits dropped at once, then more.
        {123456789000000000, 123456789500000000, 123456790000000000, true, false, -5, "12345679",
         5},
        // Central just below the interval's first allowed value moves up to it.
        {1005, 1004, 1010, false, false, 0, "101", 1},
    };
    for (const Case& c : cases) {
        Decimal d = digitsOf(c.lower, c.central, c.upper, c.c0, c.cup, c.exp);
        EXPECT_EQ(d.Digits(), c.digits) << c.lower << " " << c.central << " " << c.upper;
        EXPECT_EQ(d.exp, c.wantExp) << c.lower << " " << c.central << " " << c.upper;
    }
}

TEST(Shortest, Helpers) {
    struct FivesCase {
        uint64_t m;
        int k;
        bool want;
    };
    // fives divides step by step, so 25 with k = 3 reaches 1 and fails there. 5^24 + 5 passes the
    // first division and fails the second, which a check of one factor alone would miss.
    const FivesCase fivesCases[] = {
        {0, 24, true},
        {1, 0, true},
        {25, 2, true},
        {25, 3, false},
        {10, 1, true},
        {7, 1, false},
        {5 * 5 * 5 * 3, 3, true},
        {59604644775390625ull, 24, true},  // 5^24
        {59604644775390625ull * 2, 24, true},
        {59604644775390625ull + 5, 24, false},
    };
    for (const FivesCase& c : fivesCases) EXPECT_EQ(fives(c.m, c.k), c.want) << c.m << " " << c.k;

    // (x * 2^127) >> 119 = x << 8, exact; one bit in the low word breaks exactness.
    Scaled s = mul128(3, Pow128{0, uint64_t{1} << 63});
    // The high product is 3 * 2^63, which spans two words: the middle word gives 256 and the top
    // word 512, together 768.
    EXPECT_EQ(s.d, 3u << 8);
    EXPECT_TRUE(s.exact);
    s = mul128(3, Pow128{1, uint64_t{1} << 63});
    EXPECT_EQ(s.d, 3u << 8);
    // The low product is now 3, far below the bits kept, so d is unchanged and only the flag tells
    // the two results apart.
    EXPECT_FALSE(s.exact);
    // (2^55 - 1)(2^128 - 1) = (2^64 - 2^9) 2^119 - (2^55 - 1): the top word and the borrow
    // both reach the result.
    s = mul128((uint64_t{1} << 55) - 1, Pow128{~uint64_t{0}, ~uint64_t{0}});
    // A multiplier below 2^55 keeps the shifted product within 64 bits for any table entry.
    // Shortest stays under that, its largest being 4 * kHidden + 2 = 2^54 + 2.
    EXPECT_EQ(s.d, 0xFFFFFFFFFFFFFDFFull);
    EXPECT_FALSE(s.exact);
}

}  // namespace
}  // namespace mivo::floatfmt
