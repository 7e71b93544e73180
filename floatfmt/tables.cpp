// The 128-bit power table, computed from exact big integers when the program starts.
#include <bit>

#include "floatfmt/internal.h"

namespace mivo::floatfmt {
namespace {

using u128 = unsigned __int128;

using Table = std::array<Pow128, kPow128Count>;

// 64 bits of x starting at bit pos (bits past the top read as zero).
uint64_t bitsAt(const bigint& x, int pos) {
    int word = pos / 64;
    int off = pos % 64;
    auto at = [&](int i) { return i < x.n ? x.w[i] : 0; };
    uint64_t v = at(word) >> off;
    if (off != 0) v |= at(word + 1) << (64 - off);
    return v;
}

// floor(2^e / v) for a nonzero v when the quotient is below 2^128: long division with 64-bit
// digits, each quotient digit estimated from the top words and corrected.
u128 quotientOfPow2(int e, const bigint& v) {
    const int nv = v.n;
    const int shift = std::countl_zero(v.w[nv - 1]);
    uint64_t vn[bigint::kWords];  // v shifted so its top bit is set
    for (int i = nv - 1; i > 0; i--) {
        vn[i] = (v.w[i] << shift) | (shift != 0 ? v.w[i - 1] >> (64 - shift) : 0);
    }
    vn[0] = v.w[0] << shift;
    const int m = e / 64 + 1;  // words of 2^e
    uint64_t un[bigint::kWords + 1] = {};
    un[(e + shift) / 64] = uint64_t{1} << ((e + shift) % 64);
    uint64_t q[bigint::kWords + 1] = {};
    for (int j = m - nv; j >= 0; j--) {
        u128 num = (static_cast<u128>(un[j + nv]) << 64) | un[j + nv - 1];
        u128 qhat = num / vn[nv - 1];
        u128 rhat = num - qhat * vn[nv - 1];
        while ((qhat >> 64) != 0 ||
               (nv > 1 && qhat * vn[nv - 2] > ((rhat << 64) | un[j + nv - 2]))) {
            qhat--;
            rhat += vn[nv - 1];
            if ((rhat >> 64) != 0) break;
        }
        // un[j .. j + nv] -= qhat * vn
        uint64_t carry = 0, borrow = 0;
        for (int i = 0; i <= nv; i++) {
            uint64_t low = carry;
            if (i < nv) {
                u128 p = qhat * vn[i] + carry;
                low = static_cast<uint64_t>(p);
                carry = static_cast<uint64_t>(p >> 64);
            }
            uint64_t u = un[i + j];
            uint64_t t = u - low - borrow;
            borrow = (u < low || (u == low && borrow != 0)) ? 1 : 0;
            un[i + j] = t;
        }
        if (borrow != 0) {
            // qhat was one too large: add v back.
            qhat--;
            uint64_t c = 0;
            for (int i = 0; i <= nv; i++) {
                u128 sum = static_cast<u128>(un[i + j]) + (i < nv ? vn[i] : 0) + c;
                un[i + j] = static_cast<uint64_t>(sum);
                c = static_cast<uint64_t>(sum >> 64);
            }
        }
        q[j] = static_cast<uint64_t>(qhat);
    }
    return (static_cast<u128>(q[1]) << 64) | q[0];
}

Table build() {
    Table t{};
    // q >= 0: floor(10^q / 2^k), k = s(q) - 127; for k <= 0 that is the exact 10^q * 2^-k.
    bigint p;
    p.set(1);
    for (int q = 0; q < kPow128Count + kPow128MinExp; q++) {
        if (q > 0) p.mul(10);
        int k = pow2Of10(q) - 127;
        Pow128& e = t[q - kPow128MinExp];
        if (k <= 0) {
            bigint s = p;
            s.shl(-k);
            e = {bitsAt(s, 0), bitsAt(s, 64)};
        } else {
            e = {bitsAt(p, k), bitsAt(p, k + 64)};
        }
    }
    // q < 0: ceil(2^K / 10^n) with n = -q and K = 127 - s(q), that is ceil(2^(K-n) / 5^n);
    // 5^n never divides a power of two, so the quotient always rounds up by one.
    bigint five;
    five.set(1);
    for (int q = -1; q >= kPow128MinExp; q--) {
        five.mul(5);
        int K = 127 - pow2Of10(q);
        u128 m = quotientOfPow2(K + q, five) + 1;
        t[q - kPow128MinExp] = {static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64)};
    }
    return t;
}

}  // namespace

const std::array<Pow128, kPow128Count>& Pow128Table() {
    static const Table table = build();
    return table;
}

namespace {
// Build the table during start-up so that no later caller pays for it and no thread waits.
[[maybe_unused]] const bool builtAtStart = (Pow128Table(), true);
}  // namespace

}  // namespace mivo::floatfmt
