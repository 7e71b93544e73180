/*
 * Checks the 128-bit power table and the small power arrays against values reached another way. A
 * few entries are compared with literals, then the whole table is proved by multiplying back in
 * exact bigint arithmetic instead of repeating the division. The small powers are compared with
 * repeated multiplication and with std::from_chars.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "floatfmt/floatfmt.h"
#include "floatfmt/internal.h"

namespace mivo::floatfmt {
namespace {

using u128 = unsigned __int128;

TEST(Tables, KnownEntries) {
    struct Case {
        int q;
        uint64_t hi, lo;
    };
    const Case cases[] = {
        {0, 0x8000000000000000, 0},
        {1, 0xA000000000000000, 0},
        {2, 0xC800000000000000, 0},
        {19, 0x8AC7230489E80000, 0},                   // 10^19 in the high word
        {27, 0xCECB8F27F4200F3A, 0},                   // 5^27 * 2^65: still exact
        {-1, 0xCCCCCCCCCCCCCCCC, 0xCCCCCCCCCCCCCCCD},  // rounded up
        {-2, 0xA3D70A3D70A3D70A, 0x3D70A3D70A3D70A4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pow128(c.q).hi, c.hi) << c.q;
        EXPECT_EQ(pow128(c.q).lo, c.lo) << c.q;
    }
}

// Fills both words by hand, because set takes just 64 bits; n counts the words in use, so it
// becomes 2 when the high half is nonzero.
bigint fromEntry(u128 v) {
    bigint b;
    b.set(static_cast<uint64_t>(v));
    if ((v >> 64) != 0) {
        b.w[1] = static_cast<uint64_t>(v >> 64);
        b.n = 2;
    }
    return b;
}

// Every entry lies in [2^127, 2^128) and is the truncated (q >= 0) or rounded-up (q < 0)
// quotient, checked by multiplying back: M 2^k <= 10^q < (M + 1) 2^k for q >= 0, and
// (M - 1) 10^-q < 2^-k <= M 10^-q for q < 0.
TEST(Tables, EveryEntryIsTheRoundedQuotient) {
    for (int q = kPow128MinExp; q < kPow128MinExp + kPow128Count; q++) {
        const Pow128& e = pow128(q);
        ASSERT_NE(e.hi >> 63, 0u) << q;
        u128 m = (static_cast<u128>(e.hi) << 64) | e.lo;
        int k = pow2Of10(q) - 127;
        bigint power;
        power.set(1);
        if (q >= 0) {
            power.pow10(q);
            bigint low = fromEntry(m), high = fromEntry(m);
            high.add(1);
            // The scale 2^k goes on whichever side keeps the shift count nonnegative. For q = 0, k
            // is -127, so power becomes 2^127, equal to low and one less than high.
            if (k >= 0) {
                low.shl(k);
                high.shl(k);
            } else {
                power.shl(-k);
            }
            EXPECT_LE(low.cmp(power), 0) << q;
            EXPECT_LT(power.cmp(high), 0) << q;
        } else {
            // Here k is negative, and both sides are multiplied by 10^-q to stay whole. For q =
            // -1, k = -131: (M - 1) * 10 is 2^131 - 8 and M * 10 is 2^131 + 2, on either side of
            // 2^131.
            power.shl(-k);
            bigint low = fromEntry(m - 1), high = fromEntry(m);
            low.pow10(-q);
            high.pow10(-q);
            EXPECT_LT(low.cmp(power), 0) << q;
            EXPECT_LE(power.cmp(high), 0) << q;
        }
    }
}

TEST(Tables, SmallPowers) {
    uint64_t v = 1;
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(kPow10[k], v);
        // 10^19 still fits in 64 bits; the last multiplication wraps, but that value is never
        // compared.
        v *= 10;
    }
    // 10^22 is the largest power of ten a double holds exactly, so plain equality is right here.
    for (int k = 0; k < 23; k++) {
        std::string text = "1e" + std::to_string(k);
        double want = 0;
        std::from_chars(text.data(), text.data() + text.size(), want);
        EXPECT_EQ(kPow10Float[k], want) << k;
    }
}

}  // namespace
}  // namespace mivo::floatfmt
