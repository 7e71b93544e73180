// Format and Parse against the C++ standard library's shortest printing and correctly rounded
// reading, over a million random inputs each.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "floatfmt/floatfmt.h"
#include "floatfmt/random_testing.h"

namespace mivo::floatfmt {
namespace {

using testing::exactText;
using testing::Rand;
using testing::randomDecimal;
using testing::randomFloatBits;

// Sanitized builds run a tenth of the inputs.
constexpr int kCount = floatfmt::testing::kSanitized ? 100000 : 1000000;

TEST(Differential, ShortestDigitsMatchTheStandardLibrary) {
    Rand r{1};
    int checked = 0;
    for (int i = 0; i < kCount; i++) {
        uint64_t bits = randomFloatBits(r);
        double x = std::bit_cast<double>(bits);
        // Shortest accepts only finite nonzero floats, so the others are skipped and left out of
        // the count.
        if (!std::isfinite(x) || x == 0) continue;
        checked++;
        // The library's shortest scientific text: d.ddde[+-]X.
        char want[64];
        char* end =
            std::to_chars(want, want + sizeof want, std::abs(x), std::chars_format::scientific).ptr;
        *end = 0;
        // Turns the library's text into an integer and exponent as Decimal holds them. For
        // "1.25e+02" the digits become "125" and the exponent 2 - 2 = 0. A single digit has no
        // point to erase.
        char* e = static_cast<char*>(std::memchr(want, 'e', end - want));
        std::string digits(want, e);
        if (digits.size() > 1) digits.erase(1, 1);
        int exp = std::atoi(e + 1) - static_cast<int>(digits.size() - 1);

        Decimal d =
            Shortest(bits & ((uint64_t{1} << 52) - 1), static_cast<int>((bits >> 52) & 0x7FF));
        if (d.Digits() != digits || d.exp != exp) {
            ADD_FAILURE() << "bits 0x" << std::hex << bits << std::dec << ": got " << d.Digits()
                          << "e" << d.exp << ", want " << digits << "e" << exp;
            break;
        }
        // The display text reads back to the same bits, through both readers.
        char text[kMaxText];
        // The text is read back by the library as well as by Parse, so an error shared by FormatTo
        // and Parse cannot cancel itself out.
        size_t n = FormatTo(x, text);
        double back = 0;
        auto res = std::from_chars(text, text + n, back);
        ParseResult own = Parse(std::string_view(text, n));
        if (res.ptr != text + n || std::bit_cast<uint64_t>(back) != bits || !own.ok ||
            std::bit_cast<uint64_t>(own.value) != bits) {
            ADD_FAILURE() << "bits 0x" << std::hex << bits << std::dec << ": text "
                          << std::string(text, n) << " does not read back";
            break;
        }
    }
    // Fails if skipped inputs left too little tested: of a million, more than 900000 must have
    // been checked.
    EXPECT_GT(checked, kCount * 9 / 10);
}

TEST(Differential, ParseMatchesTheStandardLibrary) {
    Rand r{2};
    for (int i = 0; i < kCount; i++) {
        std::string s = randomDecimal(r);
        std::string_view lib = s;
        // The library's from_chars refuses a leading plus, which Parse accepts.
        if (!lib.empty() && lib[0] == '+') lib.remove_prefix(1);
        double want = 0;
        auto res = std::from_chars(lib.data(), lib.data() + lib.size(), want);
        // The library must read the whole text, or its value would be no yardstick for Parse.
        ASSERT_EQ(res.ptr, lib.data() + lib.size()) << s;
        ParseResult got = Parse(s);
        if (res.ec == std::errc::result_out_of_range) {
            // Below the smallest float the answer is a signed zero, above the largest a refusal.
            long double wide = 0;
            // The error code is the same for too small and too large, and from_chars leaves the
            // value untouched, so a second reading as long double tells which side it was.
            // "-1e-400" must give a negative zero, while "1e400" must be refused.
            std::from_chars(lib.data(), lib.data() + lib.size(), wide);
            bool tiny = std::abs(wide) < 1;
            bool okay = tiny ? got.ok && got.value == 0 && std::signbit(got.value) == (s[0] == '-')
                             : !got.ok;
            if (!okay) {
                ADD_FAILURE() << s << ": out of range, got ok=" << got.ok << " " << got.value;
                break;
            }
            continue;
        }
        // Compares bits because == would treat 0.0 and -0.0 as equal.
        if (!got.ok || std::bit_cast<uint64_t>(got.value) != std::bit_cast<uint64_t>(want)) {
            ADD_FAILURE() << s << ": got ok=" << got.ok << " 0x" << std::hex
                          << std::bit_cast<uint64_t>(got.value) << ", want 0x"
                          << std::bit_cast<uint64_t>(want);
            break;
        }
    }
}

}  // namespace
}  // namespace mivo::floatfmt
