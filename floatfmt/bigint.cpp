// Big numbers for the exact comparison of Parse and for building the 128-bit power table.
#include "floatfmt/internal.h"

namespace mivo::floatfmt {

using u128 = unsigned __int128;

// Limbs run from lowest to highest. The product plus carry always fits 128 bits, and w needs room
// for one more limb.
void bigint::mul(uint64_t k) {
    uint64_t carry = 0;
    for (int i = 0; i < n; i++) {
        u128 p = static_cast<u128>(w[i]) * k + carry;
        w[i] = static_cast<uint64_t>(p);
        carry = static_cast<uint64_t>(p >> 64);
    }
    if (carry != 0) w[n++] = carry;
}

void bigint::add(uint64_t k) {
    uint64_t carry = k;
    for (int i = 0; i < n && carry != 0; i++) {
        w[i] += carry;
        // Unsigned addition wrapped exactly when the sum is smaller than what was added.
        carry = w[i] < carry ? 1 : 0;
    }
    if (carry != 0) w[n++] = carry;
}

void bigint::pow10(int k) {
    // 10^19 is the largest power of ten in 64 bits, so 10^40 takes factors 19, 19 and 2.
    for (; k >= 19; k -= 19) mul(kPow10[19]);
    if (k >= 1) mul(kPow10[k]);
}

void bigint::shl(int k) {
    if (n == 0 || k == 0) return;
    int bits = k % 64;
    int words = k / 64;
    // Shifting a limb by 64 is undefined, so whole-limb shifts skip this part.
    if (bits != 0) {
        w[n] = 0;
        for (int i = n; i > 0; i--) w[i] = (w[i] << bits) | (w[i - 1] >> (64 - bits));
        w[0] <<= bits;
        if (w[n] != 0) n++;
    }
    if (words != 0) {
        // Moves from the top down so no limb is overwritten before it is copied.
        for (int i = n - 1; i >= 0; i--) w[i + words] = w[i];
        for (int i = 0; i < words; i++) w[i] = 0;
        n += words;
    }
}

int bigint::cmp(const bigint& o) const {
    // Valid only while top limbs are nonzero.
    if (n != o.n) return n < o.n ? -1 : 1;
    for (int i = n - 1; i >= 0; i--) {
        if (w[i] != o.w[i]) return w[i] < o.w[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace mivo::floatfmt
