// Montgomery multiplication and modular addition and subtraction on big numbers of 30-bit
// limbs, least significant first. Each routine returns a new [int] list of n limbs whose
// storage holds n + 2 words: the two beyond the length are working space.
//
// RSA-CRT secrets and ECDSA nonces pass through these routines, so whether the final
// subtraction (or the adding back of m) happens is decided by a mask and never by a branch on
// the limbs: every loop runs n times whatever the values are.
#include <string>
#include <utility>

#include "codegen/runtime/crypto.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

constexpr int32_t kLimbMask = 0x3FFFFFFF;

// The frame of every routine here: a, b and m (limb addresses), n, inv, the result list, its
// storage t, the outer index i, limb i of b.
constexpr Slot kA = -8, kB = -16, kM = -24, kN = -32, kInv = -40, kResult = -48, kStorage = -56,
               kIndex = -64, kLimb = -72;

void bnNew(runtime& rt) {
    Text& t = rt.p->Text;
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeInt)));
    rt.call("list_new");
    t.Store(rbp, kResult, rax);
    t.Load(rcx, rbp, kN);
    t.AddImm(rcx, 2);
    t.ShlImm(rcx, 3);
    rt.call("alloc");
    t.Store(rbp, kStorage, rax);
    t.Load(rdx, rbp, kResult);
    t.Store(rdx, 0, rax);
    t.Load(rcx, rbp, kN);
    t.Store(rdx, 8, rcx);
    t.AddImm(rcx, 2);
    t.Store(rdx, 16, rcx);
}

void bnEnter(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    t.Label("mivo_" + name);
    enter(*rt.p, 80);
    storeSlots(t, {{kA, rsi}, {kB, rdi}, {kM, rdx}, {kN, rcx}, {kInv, r8}});
    bnNew(rt);
}

// One pass over n limbs: the loop label, the compare of rdx with rcx and the exit.
void loopTop(Text& t, const std::string& top, const std::string& exit) {
    whileBelow(t, top, rdx, rcx, exit);
}

// The start of a pass from limb 0 with no carry (or borrow) yet.
void passStart(Text& t, Reg carry, const std::string& top, const std::string& exit) {
    t.Xor32(carry, carry);
    t.Xor32(rdx, rdx);
    loopTop(t, top, exit);
}

void loopNext(Text& t, const std::string& top, std::initializer_list<Reg> pointers) {
    for (Reg r : pointers) t.AddImm(r, 8);
    t.Inc(rdx);
    t.Jmp(top);
}

// r9 = rax >> 30, the next carry; the low 30 bits of rax go to the limb at [limb] (r11 holds
// the limb mask).
void carryOut(Text& t, Reg limb) {
    t.Mov(r9, rax);
    t.ShrImm(r9, 30);
    t.And(rax, r11);
    t.Store(limb, 0, rax);
}

// rax += the carry in r9, then carryOut.
void carryInto(Text& t, Reg limb) {
    t.Add(rax, r9);
    carryOut(t, limb);
}

// r10 = 1 when the signed difference in reg is negative, else 0.
void borrowOf(Text& t, Reg reg) {
    t.Mov(r10, reg);
    t.SarImm(r10, 63);
    t.Neg(r10);
}

// t holds a value below 2m in n limbs and t[n]: t - m when that is not negative, else t, and
// the return. The first pass finds the borrow of t - m, the second subtracts m AND a mask.
void bnReduce(runtime& rt, const std::string& prefix) {
    Text& t = rt.p->Text;
    loadSlots(t, {{kStorage, r8}, {kM, r9}, {kN, rcx}});
    t.MovImm(r11, kLimbMask);
    passStart(t, r10, prefix + "_cmp", prefix + "_sub");
    t.Load(rax, r8, 0);
    t.Load(rsi, r9, 0);
    t.Sub(rax, rsi);
    t.Sub(rax, r10);
    borrowOf(t, rax);
    loopNext(t, prefix + "_cmp", {r8, r9});
    // Keep t only when t - m borrowed and t[n] is 0: rsi = 0 to keep, all ones to subtract.
    t.Label(prefix + "_sub");
    t.Load(rax, r8, 0);
    t.Mov(rdi, rax);
    t.Neg(rdi);
    t.Or(rax, rdi);
    t.ShrImm(rax, 63);
    t.XorImm(rax, 1);
    t.And(rax, r10);
    t.SubImm(rax, 1);
    t.Mov(rsi, rax);
    loadSlots(t, {{kStorage, r8}, {kM, r9}});
    passStart(t, r10, prefix + "_subl", prefix + "_done");
    t.Load(rax, r9, 0);
    t.And(rax, rsi);
    t.Load(rdi, r8, 0);
    t.Sub(rdi, rax);
    t.Sub(rdi, r10);
    borrowOf(t, rdi);
    t.And(rdi, r11);
    t.Store(r8, 0, rdi);
    loopNext(t, prefix + "_subl", {r8, r9});
    t.Label(prefix + "_done");
    t.Load(rax, rbp, kResult);
    leave(*rt.p);
}

// The curves' fields and orders (P-256 and P-384: 9 and 13 limbs) also take a path through
// 64-bit words: CIOS on words gives the same a b R^-1 mod m with a third of the products, R
// being 2^(64 w) times 2^rest, whose last step takes rest bits at a time, and the final
// subtraction is made on the words. The words of a, b and m and the sum t live below the frame.
struct WordMont {
    int n;     // limbs
    int w;     // 64-bit words below 2^(30 n): floor(30 n / 64)
    int rest;  // 30 n - 64 w, the bits of the last reduction step

    explicit WordMont(int limbs) : n(limbs), w(30 * limbs / 64), rest(30 * limbs % 64) {}
    std::string label(const std::string& what) const {
        return ".Lmont_w" + std::to_string(n) + "_" + what;
    }
    // [rsp + ...] of word k of a, b, m and t (t has w + 2 words).
    int32_t a(int k) const { return 8 * k; }
    int32_t b(int k) const { return 8 * (w + k); }
    int32_t m(int k) const { return 8 * (2 * w + k); }
    int32_t t(int k) const { return 8 * (3 * w + k); }
    int32_t area() const { return (8 * (4 * w + 2) + 15) & ~15; }
};

constexpr int kWordMontLimbs[] = {9, 13};

// Goes on when the limbs are below 2^30, a and b below m, and m below 2^(64 w); else to the
// limb loop. For the library's operands this always goes on, so the jump tells nothing of them.
void wordMontCheck(Text& t, const WordMont& c) {
    loadSlots(t, {{kA, rsi}, {kB, rdi}, {kM, rdx}});
    // r8: the limbs of a and b ORed; r10 and r11: the borrows of a - m and b - m.
    t.Xor32(r8, r8);
    t.Xor32(r10, r10);
    t.Xor32(r11, r11);
    for (int i = 0; i < c.n; i++) {
        t.Load(rcx, rdx, 8 * i);
        for (auto [x, borrow] : {std::pair{rsi, r10}, {rdi, r11}}) {
            t.Load(rax, x, 8 * i);
            t.Or(r8, rax);
            t.Sub(rax, rcx);
            t.Sub(rax, borrow);
            t.Mov(borrow, rax);
            t.ShrImm(borrow, 63);
        }
    }
    t.ShrImm(r8, 30);
    t.Load(rax, rdx, 8 * (c.n - 1));
    t.ShrImm(rax, uint8_t(64 * c.w - 30 * (c.n - 1)));
    t.Or(r8, rax);
    t.And(r10, r11);
    t.XorImm(r10, 1);
    t.Or(r8, r10);
    t.Test(r8, r8);
    t.Jcc(Cond::NE, ".Lmont_limbs");
}

// The n limbs at [from] as w words from [rsp + at] on; bits from 2^(64 w) on are 0 by the
// check.
void packWords(Text& t, const WordMont& c, Reg from, int32_t at) {
    for (int k = 0; k < c.w; k++) {
        bool first = true;
        for (int i = 0; i < c.n; i++) {
            const int lo = 30 * i, word = 64 * k;
            if (lo + 30 <= word || lo >= word + 64) continue;
            t.Load(rax, from, 8 * i);
            if (lo > word) t.ShlImm(rax, uint8_t(lo - word));
            if (lo < word) t.ShrImm(rax, uint8_t(word - lo));
            if (first) {
                t.Mov(rcx, rax);
            } else {
                t.Or(rcx, rax);
            }
            first = false;
        }
        t.Store(rsp, at + 8 * k, rcx);
    }
}

// t[k] + x × r10 + r9 into t[k] (or t[to]), the high word into r9.
void mulAdd(Text& t, int32_t x, int32_t tk, int32_t to) {
    t.Load(rax, rsp, x);
    t.Mul(r10);
    t.Add(rax, r9);
    t.AdcImm(rdx, 0);
    t.Load(rcx, rsp, tk);
    t.Add(rax, rcx);
    t.AdcImm(rdx, 0);
    t.Store(rsp, to, rax);
    t.Mov(r9, rdx);
}

void wordMont(runtime& rt, const WordMont& c) {
    Text& t = rt.p->Text;
    t.Label(c.label("start"));
    wordMontCheck(t, c);
    t.SubImm(rsp, c.area());
    packWords(t, c, rsi, c.a(0));
    packWords(t, c, rdi, c.b(0));
    loadSlots(t, {{kM, rdx}});
    packWords(t, c, rdx, c.m(0));
    // r8 = -1/m mod 2^64: Newton's step y (2 - m y) from -inv, right modulo 2^30, twice.
    t.Load(r8, rbp, kInv);
    t.Neg(r8);
    for (int step = 0; step < 2; step++) {
        t.Load(rax, rsp, c.m(0));
        t.IMul(rax, r8);
        t.MovImm(rcx, 2);
        t.Sub(rcx, rax);
        t.IMul(r8, rcx);
    }
    t.Neg(r8);
    for (int k = 0; k < c.w + 2; k++) t.StoreImm(rsp, c.t(k), 0);
    for (int i = 0; i < c.w; i++) {
        // t += a × b[i]
        t.Load(r10, rsp, c.b(i));
        t.Xor32(r9, r9);
        for (int j = 0; j < c.w; j++) mulAdd(t, c.a(j), c.t(j), c.t(j));
        t.Xor32(rcx, rcx);
        t.Load(rax, rsp, c.t(c.w));
        t.Add(rax, r9);
        t.AdcImm(rcx, 0);
        t.Store(rsp, c.t(c.w), rax);
        t.Store(rsp, c.t(c.w + 1), rcx);
        // t = (t + u m) / 2^64 with u = t[0] × -1/m, whose low word is 0
        t.Load(r10, rsp, c.t(0));
        t.IMul(r10, r8);
        t.Load(rax, rsp, c.m(0));
        t.Mul(r10);
        t.Load(rcx, rsp, c.t(0));
        t.Add(rax, rcx);
        t.AdcImm(rdx, 0);
        t.Mov(r9, rdx);
        for (int j = 1; j < c.w; j++) mulAdd(t, c.m(j), c.t(j), c.t(j - 1));
        t.Xor32(rcx, rcx);
        t.Load(rax, rsp, c.t(c.w));
        t.Add(rax, r9);
        t.AdcImm(rcx, 0);
        t.Store(rsp, c.t(c.w - 1), rax);
        t.Load(rax, rsp, c.t(c.w + 1));
        t.Add(rax, rcx);
        t.Store(rsp, c.t(c.w), rax);
        t.StoreImm(rsp, c.t(c.w + 1), 0);
    }
    // The last rest bits: t = (t + u m) / 2^rest, u below 2^rest; the sum fits w + 1 words.
    t.Load(r10, rsp, c.t(0));
    t.IMul(r10, r8);
    t.AndImm(r10, (1 << c.rest) - 1);
    t.Xor32(r9, r9);
    for (int j = 0; j < c.w; j++) mulAdd(t, c.m(j), c.t(j), c.t(j));
    t.Load(rax, rsp, c.t(c.w));
    t.Add(rax, r9);
    t.Store(rsp, c.t(c.w), rax);
    for (int k = 0; k <= c.w; k++) {
        t.Load(rax, rsp, c.t(k));
        t.ShrImm(rax, uint8_t(c.rest));
        if (k < c.w) {
            t.Load(rcx, rsp, c.t(k + 1));
            t.ShlImm(rcx, uint8_t(64 - c.rest));
            t.Or(rax, rcx);
        }
        t.Store(rsp, c.t(k), rax);
    }
    // t - m when that does not borrow, else t (below 2m, so that is below m), by a mask; the
    // difference goes where a and b were.
    for (int k = 0; k <= c.w; k++) {
        t.Load(rax, rsp, c.t(k));
        if (k < c.w) t.Load(rcx, rsp, c.m(k));
        if (k == 0) {
            t.Sub(rax, rcx);
        } else if (k < c.w) {
            t.Sbb(rax, rcx);
        } else {
            t.SbbImm(rax, 0);
        }
        t.Store(rsp, c.a(k), rax);
    }
    t.Sbb(r8, r8);
    for (int k = 0; k <= c.w; k++) {
        t.Load(rax, rsp, c.a(k));
        t.Load(rcx, rsp, c.t(k));
        t.Xor(rcx, rax);
        t.And(rcx, r8);
        t.Xor(rax, rcx);
        t.Store(rsp, c.t(k), rax);
    }
    // The result, below m and so below 2^(64 w), back into limbs; t[n] stays 0.
    t.Load(rdi, rbp, kStorage);
    t.MovImm(r11, kLimbMask);
    for (int i = 0; i < c.n; i++) {
        const int k = 30 * i / 64, s = 30 * i % 64;
        t.Load(rax, rsp, c.t(k));
        if (s) t.ShrImm(rax, uint8_t(s));
        if (s > 34) {
            t.Load(rcx, rsp, c.t(k + 1));
            t.ShlImm(rcx, uint8_t(64 - s));
            t.Or(rax, rcx);
        }
        t.And(rax, r11);
        t.Store(rdi, 8 * i, rax);
    }
    t.Load(rax, rbp, kResult);
    leave(*rt.p);
}

}  // namespace

// One pass over the limbs for each limb b[i] of b: t = (t + a b[i] + u m) / 2^30, u chosen so
// that the low limb of the sum is 0, the sum's limb j going straight to t[j - 1]. Each sum is
// below 2^62 (two products below 2^60, a limb and a carry), and t stays below 2m.
void bigMont(runtime& rt) {
    Text& t = rt.p->Text;
    bnEnter(rt, "bn_mont");
    t.Load(rax, rbp, kN);
    for (int n : kWordMontLimbs) {
        t.CmpImm(rax, n);
        t.Jcc(Cond::E, WordMont(n).label("start"));
    }
    t.Label(".Lmont_limbs");
    t.StoreImm(rbp, kIndex, 0);
    t.Label(".Lmont_i");
    loadSlots(t, {{kIndex, rax}, {kN, rcx}});
    t.Cmp(rax, rcx);
    t.Jcc(Cond::AE, ".Lmont_end");
    t.Load(rdx, rbp, kB);
    t.LoadIndex(r10, rdx, rax, 8);
    loadSlots(t, {{kA, rsi}, {kStorage, rdi}, {kM, rdx}, {kInv, r8}});
    t.MovImm(r11, kLimbMask);
    // r8 = u, r9 = the carry out of limb 0
    t.Load(rax, rsi, 0);
    t.IMul(rax, r10);
    t.AddMem(rax, rdi, 0);
    t.IMul(r8, rax);
    t.And(r8, r11);
    t.Load(r9, rdx, 0);
    t.IMul(r9, r8);
    t.Add(rax, r9);
    t.Mov(r9, rax);
    t.ShrImm(r9, 30);
    t.Dec(rcx);
    t.Jcc(Cond::E, ".Lmont_jend");
    t.Label(".Lmont_j");
    t.Load(rax, rdx, 8);
    t.IMul(rax, r8);
    t.AddMem(rax, rdi, 8);
    t.Add(rax, r9);
    t.Load(r9, rsi, 8);
    t.IMul(r9, r10);
    t.Add(rax, r9);
    carryOut(t, rdi);
    for (Reg r : {rsi, rdx, rdi}) t.AddImm(r, 8);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Lmont_j");
    t.Label(".Lmont_jend");
    // rdi is at t[n - 1]: the carry joins t[n], whose low 30 bits go one place down.
    t.Load(rax, rdi, 8);
    carryInto(t, rdi);
    t.Store(rdi, 8, r9);
    incSlot(t, kIndex, rax);
    t.Jmp(".Lmont_i");
    t.Label(".Lmont_end");
    bnReduce(rt, ".Lmont");
    for (int n : kWordMontLimbs) wordMont(rt, WordMont(n));
}

void bigAddSub(runtime& rt, bool add) {
    Text& t = rt.p->Text;
    const std::string L = add ? ".Laddm" : ".Lsubm";
    bnEnter(rt, add ? "bn_addm" : "bn_subm");
    loadSlots(t, {{kA, rsi}, {kB, rdi}, {kStorage, r8}, {kN, rcx}});
    t.MovImm(r11, kLimbMask);
    passStart(t, r9, L + "_l", L + "_lend");
    t.Load(rax, rsi, 0);
    if (add) {
        t.AddMem(rax, rdi, 0);
        carryInto(t, r8);
    } else {
        t.Load(r10, rdi, 0);
        t.Sub(rax, r10);
        t.Sub(rax, r9);
        t.Mov(r9, rax);
        t.SarImm(r9, 63);
        t.Neg(r9);
        t.And(rax, r11);
        t.Store(r8, 0, rax);
    }
    loopNext(t, L + "_l", {rsi, rdi, r8});
    t.Label(L + "_lend");
    t.Store(r8, 0, r9);
    if (add) return bnReduce(rt, L);
    // A borrow out means a - b went below 0: m AND the borrow's mask is added back.
    t.Mov(r10, r9);
    t.Neg(r10);
    loadSlots(t, {{kM, rsi}, {kStorage, r8}});
    passStart(t, r9, ".Lsubm_m", ".Lsubm_done");
    t.Load(rax, rsi, 0);
    t.And(rax, r10);
    t.AddMem(rax, r8, 0);
    carryInto(t, r8);
    loopNext(t, ".Lsubm_m", {rsi, r8});
    t.Label(".Lsubm_done");
    t.StoreImm(r8, 0, 0);
    t.Load(rax, rbp, kResult);
    leave(*rt.p);
}

}  // namespace mivo::codegen
