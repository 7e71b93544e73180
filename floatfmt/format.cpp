// Shortest float text: the three bounds of a float's rounding interval are scaled by a 128-bit
// power of ten, then shortened nine digits at a time and one digit at a time, rounding the
// central value correctly.
#include <bit>
#include <cstring>

#include "floatfmt/internal.h"

namespace mivo::floatfmt {

using u128 = unsigned __int128;

Scaled mul128(uint64_t x, const Pow128& m) {
    u128 p0 = static_cast<u128>(x) * m.lo;
    u128 p1 = static_cast<u128>(x) * m.hi;
    uint64_t w0 = static_cast<uint64_t>(p0);
    u128 mid = (p0 >> 64) + static_cast<uint64_t>(p1);
    uint64_t w1 = static_cast<uint64_t>(mid);
    uint64_t w2 = static_cast<uint64_t>(p1 >> 64) + static_cast<uint64_t>(mid >> 64);
    constexpr uint64_t low55 = (uint64_t{1} << 55) - 1;
    return {(w1 >> 55) | (w2 << 9), w0 == 0 && (w1 & low55) == 0};
}

bool fives(uint64_t m, int k) {
    for (int i = 0; i < k && m != 0; i++) {
        if (m % 5 != 0) return false;
        m /= 5;
    }
    return true;
}

namespace {

// Writes v in decimal at out, most significant digit first; gives the digit count.
int writeDigits(char* out, uint64_t v) {
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
    return n;
}

// One digit, "." and the other digits when there are any, "e", the sign, and the exponent
// with at least two digits.
size_t exponentForm(char* out, size_t at, const Decimal& d, int n) {
    out[at++] = d.digits[0];
    if (d.len > 1) {
        out[at++] = '.';
        std::memcpy(out + at, d.digits + 1, d.len - 1);
        at += d.len - 1;
    }
    out[at++] = 'e';
    int x = n - 1;
    if (x < 0) {
        out[at++] = '-';
        x = -x;
    } else {
        out[at++] = '+';
    }
    if (x >= 100) out[at++] = static_cast<char>('0' + x / 100);
    out[at++] = static_cast<char>('0' + x / 10 % 10);
    out[at++] = static_cast<char>('0' + x % 10);
    return at;
}

// "0." and -n zeros before all the digits, for a point position n of -3..0.
size_t leadingZeros(char* out, size_t at, const Decimal& d, int n) {
    out[at++] = '0';
    out[at++] = '.';
    for (int i = 0; i < -n; i++) out[at++] = '0';
    std::memcpy(out + at, d.digits, d.len);
    return at + d.len;
}

// The first n digits, padded with zeros up to the point.
size_t integerPart(char* out, size_t at, const Decimal& d, int n) {
    int whole = n < d.len ? n : d.len;
    std::memcpy(out + at, d.digits, whole);
    at += whole;
    for (int i = d.len; i < n; i++) out[at++] = '0';
    return at;
}

Decimal decimalOf(double f) {
    uint64_t bits = std::bit_cast<uint64_t>(f);
    return Shortest(bits & (kHidden - 1), static_cast<int>((bits >> 52) & 0x7FF));
}

}  // namespace

Decimal digitsOf(uint64_t lower, uint64_t central, uint64_t upper, bool c0, bool cup, int exp) {
    constexpr uint64_t kBillion = 1000000000;
    constexpr uint64_t kHalfBillion = 500000000;
    uint64_t lh = lower / kBillion, ll = lower % kBillion;
    uint64_t ch = central / kBillion, cl = central % kBillion;
    uint64_t uh = upper / kBillion, ul = upper % kBillion;
    uint64_t high;
    if (uh != 0 && lh < uh) {
        // A multiple of 10^9 lies in the interval: drop nine digits at once.
        lower = lh + (ll != 0 ? 1 : 0);
        central = ch;
        upper = uh;
        c0 = c0 && cl == 0;
        cup = cl > kHalfBillion || (cl == kHalfBillion && cup);
        exp += 9;
        high = 0;
    } else {
        // The bounds share their high part: shorten only the low nine digits.
        high = ch;
        lower = ll;
        central = cl;
        upper = ul;
    }
    int trimmed = 0;
    uint64_t last = 0;
    while (upper > 0) {
        uint64_t l = (lower + 9) / 10, c = central / 10, cd = central % 10, u = upper / 10;
        if (l > u) break;
        if (l == c + 1) {
            c = c + 1;
            cd = 0;
            cup = false;
        }
        trimmed++;
        c0 = c0 && last == 0;
        last = cd;
        lower = l;
        central = c;
        upper = u;
    }
    if (trimmed > 0) cup = last > 5 || (last == 5 && (!c0 || (central & 1) != 0));
    if (central < upper && cup) central++;
    if (high != 0) central += high * kPow10[9 - trimmed];
    exp += trimmed;
    while (central != 0 && central % 10 == 0) {
        central /= 10;
        exp++;
    }
    Decimal d;
    d.len = writeDigits(d.digits, central);
    d.exp = exp;
    return d;
}

Decimal Shortest(uint64_t fraction, int biasedExponent) {
    uint64_t m;
    int e;
    if (biasedExponent > 0) {
        m = fraction + kHidden;
        e = biasedExponent - 1075;
    } else {
        m = fraction;
        e = -1074;
    }
    // Integers below 2^53 print exactly.
    if (e <= 0 && std::countr_zero(m) >= -e) {
        uint64_t v = m >> -e;
        return digitsOf(v, v, v, true, false, 0);
    }
    // The midpoints to the neighbours; at a power of two the gap below is half the gap above.
    uint64_t lower, central, upper;
    int e2;
    if (m == kHidden && biasedExponent > 1) {
        lower = 4 * m - 1;
        central = 4 * m;
        upper = 4 * m + 2;
        e2 = e - 2;
    } else {
        lower = 2 * m - 1;
        central = 2 * m;
        upper = 2 * m + 1;
        e2 = e - 1;
    }
    if (e2 == 0) return digitsOf(lower, central, upper, true, false, 0);

    int q = ((-e2 * 78913) >> 18) + 1;
    const Pow128& power = pow128(q);
    Scaled sl = mul128(lower, power), sc = mul128(central, power), su = mul128(upper, power);
    int extra = -(e2 + pow2Of10(q) - 8);
    if (q > 55) {
        // The power itself is rounded: nothing is exact.
        sl.exact = sc.exact = su.exact = false;
    } else if (q >= -24 && q <= -1) {
        // x * 2^e2 / 10^-q has a finite fraction exactly when 5^-q divides x.
        if (fives(lower, -q)) sl.exact = true;
        if (fives(central, -q)) sc.exact = true;
        if (fives(upper, -q)) su.exact = true;
    }
    uint64_t mask = (uint64_t{1} << extra) - 1;
    uint64_t half = uint64_t{1} << (extra - 1);
    uint64_t dl = sl.d >> extra, fl = sl.d & mask;
    uint64_t dc = sc.d >> extra, fc = sc.d & mask;
    uint64_t du = su.d >> extra, fu = su.d & mask;

    // An exact midpoint belongs to the interval only when the float's mantissa is even.
    if (su.exact && fu == 0 && (m & 1) != 0) du--;
    bool cup;
    if (sc.exact) {
        cup = fc > half || (fc == half && (dc & 1) != 0);
    } else {
        cup = (fc >> (extra - 1)) == 1;
    }
    if (!(sl.exact && fl == 0 && (m & 1) == 0)) dl++;
    bool c0 = sc.exact && fc == 0;
    return digitsOf(dl, dc, du, c0, cup, -q);
}

size_t layout(char* out, size_t at, const Decimal& d) {
    int n = d.exp + d.len;
    if (n < -3 || n > 16) return exponentForm(out, at, d, n);
    if (n <= 0) return leadingZeros(out, at, d, n);
    at = integerPart(out, at, d, n);
    out[at++] = '.';
    if (d.len > n) {
        std::memcpy(out + at, d.digits + n, d.len - n);
        return at + d.len - n;
    }
    out[at++] = '0';
    return at;
}

size_t FormatTo(double f, char* out) {
    uint64_t bits = std::bit_cast<uint64_t>(f);
    uint64_t fraction = bits & (kHidden - 1);
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0x7FF && fraction != 0) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    size_t at = 0;
    if ((bits >> 63) != 0) out[at++] = '-';
    if (biased == 0x7FF) {
        std::memcpy(out + at, "inf", 3);
        return at + 3;
    }
    if (biased == 0 && fraction == 0) {
        std::memcpy(out + at, "0.0", 3);
        return at + 3;
    }
    return layout(out, at, Shortest(fraction, biased));
}

std::string Format(double f) {
    char buf[kMaxText];
    return std::string(buf, FormatTo(f, buf));
}

void AppendFormat(std::string& out, double f) {
    char buf[kMaxText];
    out.append(buf, FormatTo(f, buf));
}

std::string FormatListing(double f) {
    uint64_t bits = std::bit_cast<uint64_t>(f);
    bool neg = (bits >> 63) != 0;
    if (f != f) return "NaN";
    if (f == 0) return neg ? "-0" : "0";
    if (bits << 1 == kInfBits << 1) return neg ? "-Inf" : "+Inf";
    char out[kMaxText];
    size_t at = 0;
    if (neg) out[at++] = '-';
    Decimal d = decimalOf(f);
    int n = d.exp + d.len;  // the first digit stands for 10^(n - 1)
    if (n < -3 || n > 6) {
        at = exponentForm(out, at, d, n);
    } else if (n <= 0) {
        at = leadingZeros(out, at, d, n);
    } else {
        at = integerPart(out, at, d, n);
        if (d.len > n) {
            out[at++] = '.';
            std::memcpy(out + at, d.digits + n, d.len - n);
            at += d.len - n;
        }
    }
    return std::string(out, at);
}

}  // namespace mivo::floatfmt
