/*
 * Computes modular products, sums and differences on vectors of 30-bit limbs and moves such
 * numbers in and out of interpreter lists. BigOp ties the parts together: it copies the operand
 * lists into vectors with Limbs, runs one step and wraps the result with LimbList. The modulus
 * sets the width of the result. The product and the sum end in reduce, which takes off at most one
 * m, so both operands must start below m.
 */
#include "vm/bignum.h"

#include "ir/opcodes.h"

namespace mivo::vm {

namespace {

// Two limbs multiply to less than 2^60, so an int64_t has room for a product plus a limb and a
// carry.
constexpr int64_t kLow = (int64_t(1) << 30) - 1;

int64_t limb(std::span<const int64_t> a, size_t k) {
    return k < a.size() ? a[k] : 0;
}

// All ones when x is not zero, else zero, without a comparison the compiler could branch on.
uint64_t maskNonZero(uint64_t x) {
    // For x = 5 the negation sets bit 63, the shift gives 1 and 0 - 1 is all ones; for x = 0 both
    // terms are 0.
    return uint64_t(0) - ((x | (uint64_t(0) - x)) >> 63);
}

// t holds n + 1 limbs (t[n] the carry): m is subtracted once unless t[n] is 0 and t is below
// m, chosen by a mask. The result is t's first n limbs.
void reduce(std::vector<int64_t>& t, std::span<const int64_t> m) {
    const size_t n = m.size();
    std::vector<int64_t> d(n);
    int64_t borrow = 0;
    for (size_t k = 0; k < n; k++) {
        // x is negative exactly when this limb borrows: 2 - 5 = -3 is stored as 2^30 - 3 with
        // borrow 1.
        const int64_t x = t[k] - m[k] - borrow;
        d[k] = x & kLow;
        borrow = (x >> 63) & 1;
    }
    // Subtract when the carry limb is set or the subtraction didn't borrow.
    const uint64_t take = maskNonZero(static_cast<uint64_t>(t[n])) |
                          (uint64_t(0) - static_cast<uint64_t>(borrow ^ 1));
    for (size_t k = 0; k < n; k++) {
        t[k] = static_cast<int64_t>((static_cast<uint64_t>(t[k]) & ~take) |
                                    (static_cast<uint64_t>(d[k]) & take));
    }
    t.resize(n);
}

}  // namespace

std::vector<int64_t> Limbs(const Value& list) {
    std::vector<int64_t> out;
    if (list.p == nullptr) return out;
    const List* l = reinterpret_cast<const List*>(list.p);
    out.resize(l->size());
    if (l->small) {
        for (size_t k = 0; k < out.size(); k++) out[k] = l->raw[k];
    } else {
        for (size_t k = 0; k < out.size(); k++) out[k] = l->vs[k].i;
    }
    return out;
}

Value LimbList(std::span<const int64_t> limbs) {
    auto* l = new List;
    l->small = false;
    l->vs.reserve(limbs.size());
    for (int64_t x : limbs) l->vs.emplace_back(x);
    return Value::Adopt(&l->h);
}

std::vector<int64_t> BigMont(std::span<const int64_t> a, std::span<const int64_t> b,
                             std::span<const int64_t> m, int64_t inv) {
    const size_t n = m.size();
    std::vector<int64_t> t(n + 2, 0);
    if (n == 0) return {};
    // Each round adds a * b[i], then a multiple of m that makes the lowest limb zero, and moves
    // down one limb; n rounds divide by R = 2^(30n).
    for (size_t i = 0; i < n; i++) {
        const int64_t bi = limb(b, i);
        int64_t c = 0;
        for (size_t j = 0; j < n; j++) {
            c = c + t[j] + limb(a, j) * bi;
            t[j] = c & kLow;
            c >>= 30;
        }
        int64_t s = c + t[n];
        t[n] = s & kLow;
        t[n + 1] = s >> 30;
        // With m = 7, inv = 153391689 and t[0] = 15, f is 153391687; 15 + 7f is exactly 2^30, so
        // the limb is zero and a carry of 1 remains.
        const int64_t f = (t[0] * inv) & kLow;
        c = (t[0] + f * m[0]) >> 30;
        for (size_t j = 1; j < n; j++) {
            c = c + f * m[j] + t[j];
            t[j - 1] = c & kLow;
            c >>= 30;
        }
        s = c + t[n];
        t[n - 1] = s & kLow;
        t[n] = (s >> 30) + t[n + 1];
        t[n + 1] = 0;
    }
    t.resize(n + 1);
    reduce(t, m);
    return t;
}

std::vector<int64_t> BigAddm(std::span<const int64_t> a, std::span<const int64_t> b,
                             std::span<const int64_t> m) {
    const size_t n = m.size();
    std::vector<int64_t> t(n + 1, 0);
    int64_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c = c + limb(a, i) + limb(b, i);
        t[i] = c & kLow;
        c >>= 30;
    }
    t[n] = c;
    reduce(t, m);
    return t;
}

std::vector<int64_t> BigSubm(std::span<const int64_t> a, std::span<const int64_t> b,
                             std::span<const int64_t> m) {
    const size_t n = m.size();
    std::vector<int64_t> t(n, 0);
    int64_t borrow = 0;
    for (size_t i = 0; i < n; i++) {
        const int64_t x = limb(a, i) - limb(b, i) - borrow;
        t[i] = x & kLow;
        borrow = (x >> 63) & 1;
    }
    // m AND the borrow's mask is added back: nothing when a was not below b.
    const int64_t mask = -borrow;
    // For 3 - 5 mod 7 the limb holds 2^30 - 2; adding 7 gives 5 and a carry, which is dropped
    // because it cancels the borrow.
    int64_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c = c + t[i] + (m[i] & mask);
        t[i] = c & kLow;
        c >>= 30;
    }
    return t;
}

// Must agree with BigOp, which reads args[3] for BIG_MONT alone.
int64_t BigOperands(int64_t op) {
    return op == ir::BIG_MONT ? 4 : 3;
}

Value BigOp(int64_t op, const Value* args) {
    const std::vector<int64_t> a = Limbs(args[0]);
    const std::vector<int64_t> b = Limbs(args[1]);
    const std::vector<int64_t> m = Limbs(args[2]);
    std::vector<int64_t> r;
    if (op == ir::BIG_MONT) {
        r = BigMont(a, b, m, args[3].i);
    } else if (op == ir::BIG_ADDM) {
        r = BigAddm(a, b, m);
    } else {
        r = BigSubm(a, b, m);
    }
    return LimbList(r);
}

}  // namespace mivo::vm
