// X25519 key agreement: the Montgomery ladder over the field of 2^255 - 19 with elements of
// four 64-bit limbs, kept below 2^256 and reduced only at the end (2^256 is 38 modulo p).
// Every branch and every address depends only on the loop counters and on whether a point
// was given: scalar bits select through masked swaps, the inversion is a fixed chain of
// squarings and products, carries move through adc, adcx, adox and sbb, and the final
// reduction selects by a mask. The probe of the processor that picks the variant reads only
// cpuid.
//
// Two variants of the ladder differ only in their products: one calls routines of mul and
// adc, the other, for processors with BMI2 and ADX, uses mulx with two carry chains (adcx and
// adox), in line in the ladder's step. The first call finds out which this processor runs and
// keeps it in mivo_x25519_kind (0 not yet known, 1 plain, 2 mulx).
#include <string>

#include "codegen/runtime/crypto.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The field elements of a ladder's frame, 32 bytes each, below the scalar copy and the
// saved registers.
constexpr int32_t kBase = -200;
constexpr int32_t elem(int k) {
    return kBase - 32 * k;
}
constexpr int32_t X1 = elem(0), X2 = elem(1), X3 = elem(2), Z2 = elem(3), Z3 = elem(4),
                  T1 = elem(5), T2 = elem(6), Zinv = elem(7);
constexpr int32_t kFrame = 32 * 8 - kBase;
// kPrev: the scalar bit of the step before, whose swap the next one undoes along with its own.
constexpr int32_t kScalar = -72, kMask = -32, kCounter = -24, kPrev = -136;
// The registers the multiplication takes that the routine gives back as it found them.
constexpr Reg kSaved[] = {rbx, r10, r11, r12, r13, r14, r15};
constexpr int32_t kSaveAt = -80;

// Loads the element at rbp + off into the four registers.
void gfLoad(Text& t, const Reg (&r)[4], Reg base, int32_t off) {
    for (int32_t i = 0; i < 4; i++) t.Load(r[i], base, off + 8 * i);
}
void gfStore(Text& t, Reg base, int32_t off, const Reg (&r)[4]) {
    for (int32_t i = 0; i < 4; i++) t.Store(base, off + 8 * i, r[i]);
}

// c = 38 when CF is set, else 0.
void carry38(Text& t, Reg c) {
    t.Sbb(c, c);
    t.AndImm(c, 38);
}

// dst = x + y or x - y: the carry (borrow) out of the top is worth 38 and goes back in at
// limb 0; the second time it can only touch limb 0, since the first left a small number
// (after an add) or one near 2^256 (after a subtraction).
void gfAddSub(Text& t, int32_t dst, int32_t x, int32_t y, bool add) {
    const Reg a[4] = {r9, r10, r11, rsi};
    gfLoad(t, a, rbp, x);
    for (int32_t i = 0; i < 4; i++) {
        t.Load(rax, rbp, y + 8 * i);
        if (add)
            i == 0 ? t.Add(a[0], rax) : t.Adc(a[i], rax);
        else
            i == 0 ? t.Sub(a[0], rax) : t.Sbb(a[i], rax);
    }
    for (int k = 0; k < 2; k++) {
        carry38(t, rcx);
        if (add)
            t.Add(a[0], rcx);
        else
            t.Sub(a[0], rcx);
        if (k == 0)
            for (int32_t i = 1; i < 4; i++) add ? t.AdcImm(a[i], 0) : t.SbbImm(a[i], 0);
    }
    gfStore(t, rbp, dst, a);
}

void gfCopy(Text& t, int32_t dst, int32_t src) {
    for (int32_t i = 0; i < 4; i++) {
        t.Load(rax, rbp, src + 8 * i);
        t.Store(rbp, dst + 8 * i, rax);
    }
}

// Exchanges the elements when the mask at rbp - 32 is all ones, with the same instructions
// when it is 0.
void gfSwap(Text& t, int32_t p, int32_t q) {
    t.Load(r9, rbp, kMask);
    for (int32_t i = 0; i < 4; i++) {
        loadSlots(t, {{p + 8 * i, rax}, {q + 8 * i, rdx}});
        t.Mov(rcx, rax);
        t.Xor(rcx, rdx);
        t.And(rcx, r9);
        t.Xor(rax, rcx);
        t.Xor(rdx, rcx);
        storeSlots(t, {{p + 8 * i, rax}, {q + 8 * i, rdx}});
    }
}

// A variant of the ladder: its routine, the multiplication and squaring it calls, the stem of
// its local labels, and whether the ladder's step multiplies in line (the inversion calls).
struct variant {
    std::string name, mul, sqr, label;
    bool inlined = false;
};

void gfMul(Text& t, const variant& v, int32_t dst, int32_t x, int32_t y) {
    t.Lea(r8, rbp, dst);
    t.Lea(rsi, rbp, x);
    if (x == y) {
        t.Call(v.sqr);
        return;
    }
    t.Lea(rdi, rbp, y);
    t.Call(v.mul);
}

// l += 38 c, then the carry out of that once more as 38: a carry there leaves l below 2^11,
// which takes the last 38 without one. Changes c.
void fold38(Text& t, Reg c, const Reg (&l)[4]) {
    t.ImulImm(c, c, 38);
    t.Add(l[0], c);
    for (int32_t i = 1; i < 4; i++) t.AdcImm(l[i], 0);
    carry38(t, c);
    t.Add(l[0], c);
}

// dst = x * 121665, (A + 2) / 4 for the curve's A: five limbs, the fifth below 2^17 and
// folded back as 38 times itself.
void gfMulA24(Text& t, int32_t dst, int32_t x) {
    const Reg l[5] = {r9, r10, r11, rsi, rdi};
    t.MovImm(rcx, 121665);
    for (int32_t i = 0; i < 4; i++) {
        t.Load(rax, rbp, x + 8 * i);
        t.Mul(rcx);
        if (i == 0) {
            t.Mov(l[0], rax);
        } else {
            t.Add(l[i], rax);
            t.AdcImm(rdx, 0);
        }
        t.Mov(l[i + 1], rdx);
    }
    fold38(t, rdi, {l[0], l[1], l[2], l[3]});
    gfStore(t, rbp, dst, {l[0], l[1], l[2], l[3]});
}

// The eight limbs of the product; column k gathers into R[k], R[k + 1] and R[k + 2].
constexpr Reg R[8] = {rbx, r10, r11, r12, r13, r14, r15, r9};

// One column term: R[k..k+2] += rax * rcx.
void macTerm(Text& t, int32_t k) {
    t.Mul(rcx);
    t.Add(R[k], rax);
    t.Adc(R[k + 1], rdx);
    if (k + 2 < 8) t.AdcImm(R[k + 2], 0);
}

// An element in memory: the routines take theirs at registers, the ladder's step in the frame.
struct at {
    Reg base;
    int32_t off;
};

// Stores R[0..3] + 38 c at dst, below 2^256. Changes c.
void foldAndStore(Text& t, Reg c, at dst) {
    fold38(t, c, {R[0], R[1], R[2], R[3]});
    for (int32_t i = 0; i < 4; i++) t.Store(dst.base, dst.off + 8 * i, R[i]);
}

// Stores R[0..3] + 38 * R[4..7] at r8, below 2^256; changes rax, rcx, rdx and rsi.
void reduce(Text& t) {
    // The high half times 38 is five limbs, the fifth below 39.
    t.MovImm(rcx, 38);
    for (int32_t i = 4; i < 8; i++) {
        t.Mov(rax, R[i]);
        t.Mul(rcx);
        if (i > 4) {
            t.Add(rax, rsi);
            t.AdcImm(rdx, 0);
        }
        t.Mov(R[i], rax);
        t.Mov(rsi, rdx);
    }
    t.Add(R[0], R[4]);
    t.Adc(R[1], R[5]);
    t.Adc(R[2], R[6]);
    t.Adc(R[3], R[7]);
    t.AdcImm(rsi, 0);
    foldAndStore(t, rsi, {r8, 0});
}

void f25519Mul(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "f25519_mul",
                "r8 = [rsi] * [rdi], 4-limb numbers below 2^256 mod 2^255 - 19, the result "
                "below 2^256; changes rax, rcx, rdx, rsi, rdi, rbx and r9 to r15");
    for (const Reg r : R) t.Xor32(r, r);
    for (int32_t k = 0; k <= 6; k++) {
        for (int32_t i = 0; i <= 3; i++) {
            const int32_t j = k - i;
            if (j < 0 || j > 3) continue;
            t.Load(rax, rsi, 8 * i);
            t.Load(rcx, rdi, 8 * j);
            macTerm(t, k);
        }
    }
    reduce(t);
    t.Ret();
}

// The square: each cross product once, doubled, then the squares of the limbs on the diagonal,
// the carry between them kept in rdi (adding -1 to it gives it back as CF).
void f25519Sqr(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "f25519_sqr",
                "r8 = [rsi]^2 as mivo_f25519_mul computes it; changes the same registers");
    for (const Reg r : R) t.Xor32(r, r);
    for (int32_t k = 1; k <= 5; k++) {
        for (int32_t i = 0; 2 * i < k; i++) {
            const int32_t j = k - i;
            if (j > 3) continue;
            t.Load(rax, rsi, 8 * i);
            t.Load(rcx, rsi, 8 * j);
            macTerm(t, k);
        }
    }
    t.Add(R[1], R[1]);
    for (int32_t i = 2; i < 8; i++) t.Adc(R[i], R[i]);
    for (int32_t i = 0; i < 4; i++) {
        t.Load(rax, rsi, 8 * i);
        t.Mul(rax);
        if (i == 0) {
            t.Add(R[0], rax);
        } else {
            t.AddImm(rdi, -1);
            t.Adc(R[2 * i], rax);
        }
        t.Adc(R[2 * i + 1], rdx);
        if (i < 3) {
            t.MovImm(rdi, 0);
            t.AdcImm(rdi, 0);
        }
    }
    reduce(t);
    t.Ret();
}

// The same products through mulx, whose flags stay untouched, so that each row of partial
// products adds its low halves in the CF chain (adcx) and its high halves in the OF chain
// (adox) side by side. Each row starts both chains at zero by xor of rcx with itself, which
// also keeps it from waiting on the flags of the row before; rcx stays 0 for the carries at
// the chains' ends.
constexpr Reg kZero = rcx;

// R[k .. k + 4] += rdx * y: R[k .. k + 3] hold a sum so far and R[k + 4] is new; until the
// last product it carries the high halves.
void mulxRow(Text& t, int32_t k, at y) {
    t.Xor32(kZero, kZero);
    for (int32_t j = 0; j < 4; j++) {
        t.MulxMem(R[k + 4], rax, y.base, y.off + 8 * j);
        t.Adcx(R[k + j], rax);
        if (j < 3) t.Adox(R[k + j + 1], R[k + 4]);
    }
    t.Adox(R[k + 4], kZero);
    t.Adcx(R[k + 4], kZero);
}

// Stores R[0..3] + 38 * R[4..7] at dst as reduce does; changes rax, rcx and rdx.
void reduceMulx(Text& t, at dst) {
    t.MovImm(rdx, 38);
    t.Xor32(kZero, kZero);
    for (int32_t j = 0; j < 4; j++) {
        t.Mulx(R[4 + j], rax, R[4 + j]);
        t.Adcx(R[j], rax);
        if (j < 3) t.Adox(R[j + 1], R[4 + j]);
    }
    t.Adox(R[7], kZero);
    t.Adcx(R[7], kZero);
    foldAndStore(t, R[7], dst);
}

// dst = x * y; changes rax, rcx, rdx, rbx and r9 to r15.
void mulAdx(Text& t, at dst, at x, at y) {
    // The first row adds into nothing: one chain.
    t.Load(rdx, x.base, x.off);
    t.MulxMem(R[1], R[0], y.base, y.off);
    for (int32_t j = 1; j < 4; j++) {
        t.MulxMem(R[j + 1], rax, y.base, y.off + 8 * j);
        j == 1 ? t.Add(R[j], rax) : t.Adc(R[j], rax);
    }
    t.AdcImm(R[4], 0);
    for (int32_t i = 1; i < 4; i++) {
        t.Load(rdx, x.base, x.off + 8 * i);
        mulxRow(t, i, y);
    }
    reduceMulx(t, dst);
}

// dst = x^2 as mulAdx computes it: the cross products once, low halves in the CF chain and
// the one product that overlaps them (a1 a2) in the OF chain; then the doubling in the OF
// chain beside the squares of the diagonal in the CF chain. Changes rdi too.
void sqrAdx(Text& t, at dst, at x) {
    const auto limb = [&](int32_t i) { return x.off + 8 * i; };
    const Reg a = x.base;
    t.Xor32(kZero, kZero);
    t.Load(rdx, a, limb(0));
    t.MulxMem(R[2], R[1], a, limb(1));
    t.MulxMem(R[3], rax, a, limb(2));
    t.Adcx(R[2], rax);
    t.MulxMem(R[4], rax, a, limb(3));
    t.Adcx(R[3], rax);
    t.Load(rdx, a, limb(1));
    t.MulxMem(R[5], rax, a, limb(3));
    t.Adcx(R[4], rax);
    t.MulxMem(rdi, rax, a, limb(2));
    t.Adox(R[3], rax);
    t.Adox(R[4], rdi);
    t.Load(rdx, a, limb(2));
    t.MulxMem(R[6], rax, a, limb(3));
    t.Adcx(R[5], rax);
    t.Adcx(R[6], kZero);
    t.Adox(R[5], kZero);
    t.Adox(R[6], kZero);

    t.Xor32(R[7], R[7]);
    for (int32_t i = 0; i < 4; i++) {
        t.Load(rdx, a, limb(i));
        t.Mulx(rdi, i == 0 ? R[0] : rax, rdx);
        if (i > 0) {
            t.Adox(R[2 * i], R[2 * i]);
            t.Adcx(R[2 * i], rax);
        }
        t.Adox(R[2 * i + 1], R[2 * i + 1]);
        t.Adcx(R[2 * i + 1], rdi);
    }
    reduceMulx(t, dst);
}

void f25519MulAdx(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "f25519_mul_adx",
                "mivo_f25519_mul through mulx, adcx and adox; changes the same registers");
    mulAdx(t, {r8, 0}, {rsi, 0}, {rdi, 0});
    t.Ret();
}

void f25519SqrAdx(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "f25519_sqr_adx",
                "mivo_f25519_sqr through mulx, adcx and adox; changes the same registers");
    sqrAdx(t, {r8, 0}, {rsi, 0});
    t.Ret();
}

// dst = x * y in the ladder's step.
void stepMul(Text& t, const variant& v, int32_t dst, int32_t x, int32_t y) {
    if (!v.inlined)
        gfMul(t, v, dst, x, y);
    else if (x == y)
        sqrAdx(t, {rbp, dst}, {rbp, x});
    else
        mulAdx(t, {rbp, dst}, {rbp, x}, {rbp, y});
}

// The counter at rbp + kCounter goes down by one; the loop goes on at top while it has not
// gone below zero.
void loopOnCounter(Text& t, const std::string& top) {
    t.Load(rax, rbp, kCounter);
    t.SubImm(rax, 1);
    t.Store(rbp, kCounter, rax);
    t.Jcc(Cond::NS, top);
}

const char* const kContract =
    "rsi = the scalar's 32 bytes, rdi = the point's (0: the base point) -> rax = a new 32-byte "
    "str";

void ladder(runtime& rt, const variant& v) {
    Text& t = rt.p->Text;
    routineHead(t, v.name, kContract);
    // At the top of the frame: the addresses of the scalar's and the point's bytes (0: the base
    // point), and the new str.
    constexpr Slot kScalarAt = -8, kPointAt = -16, kResult = -40;
    enter(*rt.p, kFrame);
    for (size_t i = 0; i < std::size(kSaved); i++)
        t.Store(rbp, kSaveAt - 8 * int32_t(i), kSaved[i]);
    storeSlots(t, {{kScalarAt, rsi}, {kPointAt, rdi}});
    t.MovImm(rcx, 32);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kResult, rax);
    t.Load(rsi, rbp, kScalarAt);
    t.Lea(rdi, rbp, kScalar);
    t.MovImm(rcx, 32);
    t.RepMovsb();
    t.LoadByte(rax, rbp, kScalar + 31);
    t.AndImm(rax, 127);
    t.OrImm(rax, 64);
    t.StoreByte(rbp, kScalar + 31, al);
    t.LoadByte(rax, rbp, kScalar);
    t.AndImm(rax, 248);
    t.StoreByte(rbp, kScalar, al);
    loadJumpIfNonZero(t, rdi, rbp, kPointAt, v.label + "_point");
    for (int32_t i = 0; i < 4; i++) t.StoreImm(rbp, X1 + 8 * i, i == 0 ? 9 : 0);
    t.Jmp(v.label + "_start");
    t.Label(v.label + "_point");
    // The point's top bit is ignored; a value from p up is reduced by the arithmetic.
    for (int32_t i = 0; i < 4; i++) {
        t.Load(rax, rdi, 8 * i);
        if (i == 3) {
            t.ShlImm(rax, 1);
            t.ShrImm(rax, 1);
        }
        t.Store(rbp, X1 + 8 * i, rax);
    }
    t.Label(v.label + "_start");
    for (int32_t i = 0; i < 4; i++) {
        for (int32_t e : {X2, Z2, Z3}) t.StoreImm(rbp, e + 8 * i, 0);
        t.Load(rax, rbp, X1 + 8 * i);
        t.Store(rbp, X3 + 8 * i, rax);
    }
    t.StoreImm(rbp, X2, 1);
    t.StoreImm(rbp, Z3, 1);
    t.StoreImm(rbp, kCounter, 254);
    t.StoreImm(rbp, kPrev, 0);

    t.Label(v.label + "_bit");
    t.Load(rcx, rbp, kCounter);
    t.Mov(rax, rcx);
    t.ShrImm(rax, 3);
    t.Lea(rdx, rbp, kScalar);
    t.Add(rdx, rax);
    t.LoadByte(rax, rdx, 0);
    t.AndImm(rcx, 7);
    t.ShrCL(rax);
    t.AndImm(rax, 1);
    // One swap between two steps: by the xor of their bits, which undoes the one step's
    // exchange and makes the other's; the last step's is undone after the loop.
    t.Load(rdx, rbp, kPrev);
    t.Store(rbp, kPrev, rax);
    t.Xor(rax, rdx);
    t.Neg(rax);
    t.Store(rbp, kMask, rax);
    gfSwap(t, X2, X3);
    gfSwap(t, Z2, Z3);
    gfAddSub(t, T1, X2, Z2, true);
    gfAddSub(t, X2, X2, Z2, false);
    gfAddSub(t, Z2, X3, Z3, true);
    gfAddSub(t, X3, X3, Z3, false);
    stepMul(t, v, Z3, T1, T1);
    stepMul(t, v, T2, X2, X2);
    stepMul(t, v, X2, Z2, X2);
    stepMul(t, v, Z2, X3, T1);
    gfAddSub(t, T1, X2, Z2, true);
    gfAddSub(t, X2, X2, Z2, false);
    stepMul(t, v, X3, X2, X2);
    gfAddSub(t, Z2, Z3, T2, false);
    gfMulA24(t, X2, Z2);
    gfAddSub(t, X2, X2, Z3, true);
    stepMul(t, v, Z2, Z2, X2);
    stepMul(t, v, X2, Z3, T2);
    stepMul(t, v, Z3, X3, X1);
    stepMul(t, v, X3, T1, T1);
    loopOnCounter(t, v.label + "_bit");
    t.Load(rax, rbp, kPrev);
    t.Neg(rax);
    t.Store(rbp, kMask, rax);
    gfSwap(t, X2, X3);
    gfSwap(t, Z2, Z3);

    // z2^(p - 2) by the usual chain for 2^255 - 21 (254 squarings, 11 products), through the
    // elements the ladder no longer needs; each zN is z2^(2^N - 1).
    const int32_t z = Z2, z2 = X1, z9 = X3, z11 = Z3, z5 = T1, z10 = T2, z20 = X1, z50 = T1,
                  z100 = X3, acc = Zinv;
    int loops = 0;
    // dst = src^(2^n); runs of more than three squarings loop on the counter at rbp - 24.
    auto squares = [&](int32_t dst, int32_t src, int n) {
        gfMul(t, v, dst, src, src);
        if (n <= 3) {
            for (int i = 1; i < n; i++) gfMul(t, v, dst, dst, dst);
            return;
        }
        const std::string label = v.label + "_sq" + std::to_string(loops++);
        t.StoreImm(rbp, kCounter, n - 2);
        t.Label(label);
        gfMul(t, v, dst, dst, dst);
        loopOnCounter(t, label);
    };
    // The chain's steps in order: dst = src^(2^n) where n > 0, else dst = src by.
    struct step {
        int32_t dst, src, by;
        int n;
    };
    const step chain[] = {
        {z2, z, 0, 1},       {acc, z2, 0, 2},     {z9, acc, z, 0},   {z11, z9, z2, 0},
        {acc, z11, 0, 1},    {z5, acc, z9, 0},    {acc, z5, 0, 5},   {z10, acc, z5, 0},
        {acc, z10, 0, 10},   {z20, acc, z10, 0},  {acc, z20, 0, 20}, {acc, acc, z20, 0},
        {acc, acc, 0, 10},   {z50, acc, z10, 0},  {acc, z50, 0, 50}, {z100, acc, z50, 0},
        {acc, z100, 0, 100}, {acc, acc, z100, 0}, {acc, acc, 0, 50}, {acc, acc, z50, 0},
        {acc, acc, 0, 5},    {acc, acc, z11, 0}};
    for (const step& s : chain) {
        if (s.n > 0)
            squares(s.dst, s.src, s.n);
        else
            gfMul(t, v, s.dst, s.src, s.by);
    }
    gfMul(t, v, X2, X2, Zinv);
    gfCopy(t, Zinv, X2);

    // Below 2^256 to below p: bit 255 folds in as 19, twice, which leaves x below 2^255;
    // then x + 19 reaches 2^255 exactly when x >= p, and a mask takes it without the bit.
    const Reg x[4] = {r9, r10, r11, rsi}, y[4] = {rbx, r12, r13, r14};
    gfLoad(t, x, rbp, Zinv);
    for (int k = 0; k < 2; k++) {
        t.Mov(rcx, x[3]);
        t.ShrImm(rcx, 63);
        t.ImulImm(rcx, rcx, 19);
        t.ShlImm(x[3], 1);
        t.ShrImm(x[3], 1);
        t.Add(x[0], rcx);
        for (int32_t i = 1; i < 4; i++) t.AdcImm(x[i], 0);
    }
    for (int32_t i = 0; i < 4; i++) t.Mov(y[i], x[i]);
    t.AddImm(y[0], 19);
    for (int32_t i = 1; i < 4; i++) t.AdcImm(y[i], 0);
    t.Mov(rdx, y[3]);
    t.ShrImm(rdx, 63);
    t.Neg(rdx);
    t.ShlImm(y[3], 1);
    t.ShrImm(y[3], 1);
    t.Load(r8, rbp, kResult);
    for (int32_t i = 0; i < 4; i++) {
        t.Xor(y[i], x[i]);
        t.And(y[i], rdx);
        t.Xor(x[i], y[i]);
        t.Store(r8, 8 * i, x[i]);
    }
    for (size_t i = 0; i < std::size(kSaved); i++) t.Load(kSaved[i], rbp, kSaveAt - 8 * int32_t(i));
    t.Load(rax, rbp, kResult);
    leave(*rt.p);
}

}  // namespace

// Picks the variant once per run: mulx needs BMI2 and adcx and adox ADX (leaf 7, EBX bits 8
// and 19). cpuid changes only rax, rbx, rcx and rdx.
void x25519(runtime& rt) {
    const variant plain{"x25519_plain", "mivo_f25519_mul", "mivo_f25519_sqr", ".Lxw"};
    const variant adx{"x25519_adx", "mivo_f25519_mul_adx", "mivo_f25519_sqr_adx", ".Lxa", true};
    Program& p = *rt.p;
    Text& t = p.Text;
    if (!p.Data.Has("mivo_x25519_kind")) p.Data.Quad("mivo_x25519_kind", 0);
    routineHead(t, "x25519", kContract);
    t.LoadRIP(rax, "mivo_x25519_kind");
    jumpOnValue(t, rax, {{2, "mivo_" + adx.name}, {1, "mivo_" + plain.name}});
    t.Push(rbx);
    t.MovImm(r8, 1);
    cpuidLeaf7(t, ".Lx25519_kind");
    t.AndImm(rbx, 0x80100);
    t.CmpImm(rbx, 0x80100);
    t.Jcc(Cond::NE, ".Lx25519_kind");
    t.MovImm(r8, 2);
    t.Label(".Lx25519_kind");
    t.Pop(rbx);
    t.StoreRIP("mivo_x25519_kind", r8);
    t.Jmp("mivo_x25519");
    f25519Mul(rt);
    f25519Sqr(rt);
    ladder(rt, plain);
    f25519MulAdx(rt);
    f25519SqrAdx(rt);
    ladder(rt, adx);
}

}  // namespace mivo::codegen
