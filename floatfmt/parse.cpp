// Correctly rounded reading of decimal text: one float operation when the digits and the power
// are exact floats, else the Eisel-Lemire 128-bit product, and where that cannot be sure an
// exact big-number comparison against the midpoints around a close guess.
#include <algorithm>
#include <bit>
#include <cmath>

#include "floatfmt/internal.h"

namespace mivo::floatfmt {

using u128 = unsigned __int128;

namespace {

// The most significant digits the exact comparison reads; any nonzero digit past them only
// nudges the value up, which is enough to settle a tie.
constexpr int64_t kMaxExactDigits = 800;

double withSign(uint64_t bits, bool neg) {
    return std::bit_cast<double>(bits | (neg ? uint64_t{1} << 63 : 0));
}

}  // namespace

Lemire eiselLemire(uint64_t m, int q) {
    if (q < kPow128MinExp || q > kPow128MinExp + kPow128Count - 1) return {0, false};
    const Pow128& power = pow128(q);
    int s = std::countl_zero(m);
    m <<= s;
    u128 x = static_cast<u128>(m) * power.hi;
    uint64_t xh = static_cast<uint64_t>(x >> 64), xl = static_cast<uint64_t>(x);
    if ((xh & 0x1FF) == 0x1FF && xl + m < xl) {
        // The truncated product may be one short in its low bits: add in the low word.
        u128 y = static_cast<u128>(m) * power.lo;
        uint64_t yh = static_cast<uint64_t>(y >> 64), yl = static_cast<uint64_t>(y);
        uint64_t ml = xl + yh;
        uint64_t mh = xh + (ml < xl ? 1 : 0);
        if ((mh & 0x1FF) == 0x1FF && ml == ~uint64_t{0} && yl + m < yl) return {0, false};
        xh = mh;
        xl = ml;
    }
    uint64_t t = xh >> 63;
    uint64_t r = xh >> (t + 9);
    int e = pow2Of10(q) + 63 - s + static_cast<int>(t);
    // A tie this product cannot tell from a value just above or below it.
    if (xl == 0 && (xh & 0x1FF) == 0 && (r & 3) == 1) return {0, false};
    r += r & 1;
    if (r >= uint64_t{1} << 54) {
        r >>= 2;
        e++;
    } else {
        r >>= 1;
    }
    int biased = e + 1023;
    if (biased < 1 || biased > 2046) return {0, false};
    return {(static_cast<uint64_t>(biased) << 52) | (r & (kHidden - 1)), true};
}

uint64_t near(uint64_t m, int l) {
    double x = static_cast<double>(m);
    for (; l > 22; l -= 22) x *= 1e22;
    for (; l < -22; l += 22) x /= 1e22;
    x = l >= 0 ? x * kPow10Float[l] : x / kPow10Float[-l];
    if (!std::isfinite(x)) return kMaxFiniteBits;
    return std::bit_cast<uint64_t>(x);
}

int compare(std::string_view mantissa, int p, bool cut, uint64_t m, int e) {
    bigint d;
    d.set(0);
    uint64_t chunk = 0;
    int inChunk = 0;
    int64_t taken = 0;
    for (char c : mantissa) {
        if (c == '.' || (taken == 0 && c == '0')) continue;
        if (taken == kMaxExactDigits) break;
        chunk = chunk * 10 + static_cast<uint64_t>(c - '0');
        taken++;
        if (++inChunk == 19) {
            d.mul(kPow10[19]);
            d.add(chunk);
            chunk = 0;
            inChunk = 0;
        }
    }
    if (inChunk != 0) {
        d.mul(kPow10[inChunk]);
        d.add(chunk);
    }
    bigint b;
    b.set(m);
    if (p > 0) {
        d.pow10(p);
    } else {
        b.pow10(-p);
    }
    if (e > 0) {
        b.shl(e);
    } else {
        d.shl(-e);
    }
    int c = d.cmp(b);
    if (c == 0 && cut) return 1;
    return c;
}

uint64_t exact(std::string_view mantissa, int p, bool cut, uint64_t n) {
    for (int round = 0; round < 100; round++) {
        int biased = static_cast<int>(n >> 52);
        uint64_t fraction = n & (kHidden - 1);
        uint64_t m = biased > 0 ? fraction + kHidden : fraction;
        int e = biased > 0 ? biased - 1075 : -1074;
        bool odd = (m & 1) != 0;

        int c = compare(mantissa, p, cut, 2 * m + 1, e - 1);
        if (c > 0 || (c == 0 && odd)) {
            if (++n == kInfBits) return n;
            continue;
        }
        if (n == 0) return 0;
        uint64_t lm = 2 * m - 1;
        int le = e - 1;
        if (m == kHidden && biased >= 2) {
            // Below a power of two the neighbour is half as far.
            lm = (uint64_t{1} << 54) - 1;
            le = e - 2;
        }
        c = compare(mantissa, p, cut, lm, le);
        if (c < 0 || (c == 0 && odd)) {
            n--;
            continue;
        }
        return n;
    }
    return n;
}

ParseResult Parse(std::string_view text) {
    const ParseResult fail{0, false};
    size_t i = 0, size = text.size();
    bool neg = false;
    if (i < size && (text[i] == '-' || text[i] == '+')) {
        neg = text[i] == '-';
        i++;
    }
    // Where the significant digits begin: the exact comparison reads from there, so a long run
    // of leading zeros is passed over once, not on every comparison.
    size_t significantStart = i;
    bool point = false, digit = false;
    // z: insignificant zeros after the point; j: significant digits, f of them after the
    // point; b: index (from 1) of the last nonzero significant digit; m: the first 19.
    int64_t z = 0, j = 0, fracDigits = 0, b = 0;
    uint64_t m = 0;
    for (; i < size; i++) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = true;
            if (j == 0 && c == '0') {
                if (point) z++;
                continue;
            }
            if (j == 0) significantStart = i;
            j++;
            if (point) fracDigits++;
            if (j <= 19) m = m * 10 + static_cast<uint64_t>(c - '0');
            if (c != '0') b = j;
        } else if (c == '.') {
            if (point) return fail;
            point = true;
        } else {
            break;
        }
    }
    if (!digit) return fail;
    const size_t mantissaEnd = i;

    int64_t v = 0;
    if (i < size) {
        if (text[i] != 'e' && text[i] != 'E') return fail;
        i++;
        bool negExp = false;
        if (i < size && (text[i] == '+' || text[i] == '-')) {
            negExp = text[i] == '-';
            i++;
        }
        if (i == size) return fail;
        for (; i < size; i++) {
            char c = text[i];
            if (c < '0' || c > '9') return fail;
            // A huge exponent saturates far beyond anything the digits before it can offset:
            // those are bounded by the text's length, far below kExponentLimit.
            if (v < kExponentLimit) v = v * 10 + (c - '0');
        }
        if (negExp) v = -v;
    }

    if (b == 0) return {withSign(0, neg), true};
    int64_t l = v - fracDigits - z;
    int64_t f = j + l;  // the value is 0.DIGITS x 10^f
    if (f - 1 > 308) return fail;
    if (f < -324) return {withSign(0, neg), true};
    if (j > 19) l = f - 19;

    if (b <= 19 && m < (uint64_t{1} << 53) && l >= -22 && l <= 22) {
        // Both operands are exact floats, so one rounding gives the nearest float.
        double x = static_cast<double>(m);
        x = l >= 0 ? x * kPow10Float[l] : x / kPow10Float[-l];
        return {neg ? -x : x, true};
    }

    Lemire g = eiselLemire(m, static_cast<int>(l));
    if (g.ok && b > 19) {
        // m stands for the first 19 digits only: the result holds if m + 1 rounds alike.
        Lemire g2 = eiselLemire(m + 1, static_cast<int>(l));
        g.ok = g2.ok && g2.bits == g.bits;
    }
    if (g.ok) return {withSign(g.bits, neg), true};

    uint64_t guess = g.bits != 0 ? g.bits : near(m, static_cast<int>(l));
    std::string_view mantissa = text.substr(significantStart, mantissaEnd - significantStart);
    int p = static_cast<int>(f - std::min(j, kMaxExactDigits));
    uint64_t r = exact(mantissa, p, b > kMaxExactDigits, guess);
    if (r == kInfBits) return fail;
    return {withSign(r, neg), true};
}

}  // namespace mivo::floatfmt
