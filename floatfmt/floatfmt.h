#pragma once
// Float text shared by the compiler, the interpreter and the code generator: the shortest
// decimal text that reads back as the same 64-bit float, and the correctly rounded reading of
// decimal text. Built programs carry a machine-code copy of both that must agree bit for bit,
// so every step here is exact and the power tables are part of the surface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::floatfmt {

// The longest text Format writes: the negated largest finite float, "-1.7976931348623157e+308".
inline constexpr size_t kMaxText = 24;

// The language's own float display: "nan", "inf", "-inf", "0.0", "-0.0"; otherwise the
// shortest digits laid out plainly with a point (at least one digit after it) while the point
// position n of 0.DIGITS x 10^n lies within -3..16, else in exponent form ("1e+16", "1e-05").
std::string Format(double f);

// Format into out (room for kMaxText bytes); gives the number of bytes written. No allocation.
size_t FormatTo(double f, char* out);

// Appends Format(f) to out.
void AppendFormat(std::string& out, double f);

// The float form of the syntax-tree and IR listings: the same shortest digits, in exponent
// form ("1e+06", "1.234567e+06", "1e-05") when the decimal exponent of the first digit is below
// -4 or at least 6, plainly otherwise with a point only before digits ("2", "0.5", "100000");
// "0" and "-0" for the zeros and "NaN", "+Inf", "-Inf" for the special values.
std::string FormatListing(double f);

// Shortest decimal digits of a finite nonzero float: value = digits (as an integer) x 10^exp.
// 1 to 20 ASCII digits, no leading and no trailing zero.
struct Decimal {
    char digits[20];
    int len = 0;
    int exp = 0;

    std::string_view Digits() const { return {digits, static_cast<size_t>(len)}; }
};

// Shortest of the 52 fraction bits and the 11-bit biased exponent of a finite nonzero float.
Decimal Shortest(uint64_t fraction, int biasedExponent);

// The result of Parse: ok is false when the text is not a number or is too large for a
// finite float; value is then 0.
struct ParseResult {
    double value = 0;
    bool ok = false;
};

// Reads the whole text as a decimal float, correctly rounded, ties to even: an optional sign,
// digits with at most one point (at least one digit), then optionally "e" or "E", an optional
// sign and digits. Nothing is trimmed. A value below the smallest float gives a zero of the
// text's sign; a value beyond the largest finite float is refused.
ParseResult Parse(std::string_view text);

// Power tables. Built programs embed them unchanged, which is what keeps their digits and
// bits equal to this package's.

// 10^k for k = 0..19.
inline constexpr std::array<uint64_t, 20> kPow10 = [] {
    std::array<uint64_t, 20> t{};
    t[0] = 1;
    for (size_t k = 1; k < t.size(); k++) t[k] = t[k - 1] * 10;
    return t;
}();

// 10^k for k = 0..22, every entry exact.
inline constexpr std::array<double, 23> kPow10Float = [] {
    std::array<double, 23> t{};
    t[0] = 1.0;
    for (size_t k = 1; k < t.size(); k++) t[k] = t[k - 1] * 10.0;
    return t;
}();

// One entry of the 128-bit power table: M(q), 10^q scaled into [2^127, 2^128).
struct Pow128 {
    uint64_t lo;
    uint64_t hi;
};

// The 128-bit table holds q = kPow128MinExp .. kPow128MinExp + 695 at index q - kPow128MinExp.
inline constexpr int kPow128MinExp = -348;
inline constexpr int kPow128Count = 696;

// M(q) = 10^q / 2^(s(q) - 127) with s(q) = floor(q * 217706 / 65536): truncated for q >= 0,
// rounded up for q < 0. Built from exact big integers once at start-up.
const std::array<Pow128, kPow128Count>& Pow128Table();

}  // namespace mivo::floatfmt
