#pragma once
// The steps behind Format and Parse, shared by the package's files and its tests.
#include <cstdint>
#include <string_view>

#include "floatfmt/floatfmt.h"

namespace mivo::floatfmt {

inline constexpr uint64_t kInfBits = 0x7FF0000000000000;
inline constexpr uint64_t kMaxFiniteBits = 0x7FEFFFFFFFFFFFFF;
inline constexpr uint64_t kHidden = uint64_t{1} << 52;

// The written exponent stops growing once it reaches this (it then stays below ten times it).
// Leading zeros and digits after the point lower the exponent by at most the text's length,
// which no text in memory brings near 10^17, and the sums stay far from overflow. The built
// programs' parser saturates at the same bound.
inline constexpr int64_t kExponentLimit = 100000000000000000;

// floor(q * log2 10) for the range of the 128-bit table (an arithmetic shift).
constexpr int pow2Of10(int q) {
    return (q * 217706) >> 16;
}

// M(q) of the 128-bit table; q must lie within it.
inline const Pow128& pow128(int q) {
    return Pow128Table()[q - kPow128MinExp];
}

// (x * M) >> 119 as 64 bits, and whether the 119 dropped bits were all zero.
struct Scaled {
    uint64_t d;
    bool exact;
};
Scaled mul128(uint64_t x, const Pow128& m);

// Whether 5^k divides m; 0 is divisible by every power.
bool fives(uint64_t m, int k);

// Picks the shortest digits within [lower, upper] (scaled integers), rounding central with the
// hints c0 (central had no fraction) and cup (its fraction rounds up).
Decimal digitsOf(uint64_t lower, uint64_t central, uint64_t upper, bool c0, bool cup, int exp);

// Writes the display layout of d after the prefix already in out[0, prefixLen); gives the
// total length.
size_t layout(char* out, size_t prefixLen, const Decimal& d);

// A non-negative big number for the exact comparison and for building the power table:
// words least significant first, count of words in use (the top one nonzero; zero has 0).
// 72 words hold every value that Parse's ranges allow.
struct bigint {
    static constexpr int kWords = 72;
    uint64_t w[kWords];
    int n = 0;

    void set(uint64_t v) {
        n = v != 0 ? 1 : 0;
        w[0] = v;
    }
    void mul(uint64_t k);
    void add(uint64_t k);
    void pow10(int k);
    void shl(int k);
    int cmp(const bigint& o) const;
};

// The fast correctly rounded reading of m * 10^q; ok is false when it cannot be sure (and bits
// is then 0).
struct Lemire {
    uint64_t bits;
    bool ok;
};
Lemire eiselLemire(uint64_t m, int q);

// The bits of a close approximation of m * 10^l by plain float arithmetic.
uint64_t near(uint64_t m, int l);

// Corrects the guess (bits of a non-negative float) to the correctly rounded value of the
// mantissa text times 10^p, or gives the bits of +infinity.
uint64_t exact(std::string_view mantissa, int p, bool cut, uint64_t guess);

// The sign of (decimal of the mantissa text * 10^p) - m * 2^e; cut digits count as above.
int compare(std::string_view mantissa, int p, bool cut, uint64_t m, int e);

}  // namespace mivo::floatfmt
