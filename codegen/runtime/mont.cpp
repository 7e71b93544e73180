// Montgomery multiplication and modular addition and subtraction on big numbers of 30-bit
// limbs, least significant first. Each routine returns a new [int] list of n limbs whose
// storage holds n + 2 words: the two beyond the length are working space.
//
// RSA-CRT secrets and ECDSA nonces pass through these routines, so whether the final
// subtraction (or the adding back of m) happens is decided by a mask and never by a branch on
// the limbs: every loop runs n times whatever the values are.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// The registers of the word steps, in the order they are taken; from rbx (kFirstKept) on the
// routine keeps them.
constexpr Reg kPool[] = {rcx, rsi, rdi, r8, r9, r10, r11, rbx, r12, r13, r14};
constexpr int kFirstKept = 7;

// The curves' fields and orders (P-256 and P-384: 9 and 13 limbs) also take a path through
// 64-bit words: CIOS on words gives the same a b R^-1 mod m with a third of the products, R
// being 2^(64 w) times 2^rest. The sum t lives in registers, the words of a, b and m and
// -1/m mod 2^64 below the frame. The word steps leave t below 2m; a masked subtraction brings
// it below m first, so that the last step of rest bits, (t + u m) / 2^rest with u below
// 2^rest, stays below m and needs none.
struct WordMont {
    int n;     // limbs
    int w;     // 64-bit words below 2^(30 n): floor(30 n / 64)
    int rest;  // 30 n - 64 w, the bits of the last reduction step
    // t[0] to t[w + 1], then the multiplier of a pass (b[i] or u). A pass carries from word
    // to word in the word of t that is free then.
    std::vector<Reg> t;
    Reg mul;
    // The registers taken from the pool that the routine must keep: saved below the frame.
    std::vector<Reg> kept;

    explicit WordMont(int limbs) : n(limbs), w(30 * limbs / 64), rest(30 * limbs % 64) {
        t.assign(kPool, kPool + w + 2);
        mul = kPool[w + 2];
        for (int k = kFirstKept; k < w + 3 + extra(); k++) kept.push_back(kPool[k]);
    }
    // The pool's registers beyond t and mul that the final addition needs.
    int extra() const { return std::max(0, w - 4); }
    // Where the words of m AND a mask wait for the final addition: the four free then, and
    // the extra ones.
    std::vector<Reg> masked() const {
        std::vector<Reg> r = {rax, rdx, t[w], t[w + 1]};
        r.insert(r.end(), kPool + w + 3, kPool + w + 3 + extra());
        return r;
    }
    std::string label(const std::string& what) const {
        return ".Lmont_w" + std::to_string(n) + "_" + what;
    }
    // [rsp + ...] of word k of a, b and m, of -1/m and of the kept registers.
    int32_t a(int k) const { return 8 * k; }
    int32_t b(int k) const { return 8 * (w + k); }
    int32_t m(int k) const { return 8 * (2 * w + k); }
    int32_t inv() const { return 8 * 3 * w; }
    int32_t keep(int k) const { return 8 * (3 * w + 1 + k); }
    int32_t area() const { return (keep(int(kept.size())) + 15) & ~15; }
};

constexpr int kWordMontLimbs[] = {9, 13};

// The registers that a, b and m are packed in, word by word.
constexpr Reg kPacked[] = {rcx, rdx, rdi, r9, r10, r11};

// The n limbs at [rsi] as w words in kPacked, stored from [rsp + at] on. Every limb is ORed
// into r8, and so are the top limb's bits from 2^(64 w) on, moved up to 2^30: r8 stays below
// 2^30 when the limbs are below 2^30 and the number below 2^(64 w).
void packWords(Text& t, const WordMont& c, int32_t at) {
    for (int i = 0; i < c.n; i++) {
        const int k = 30 * i / 64, s = 30 * i % 64;
        const Reg word = kPacked[k];
        if (s == 0) {
            t.Load(word, rsi, 8 * i);
            t.Or(r8, word);
            continue;
        }
        t.Load(rax, rsi, 8 * i);
        t.Or(r8, rax);
        if (i == c.n - 1) {
            t.ShlImm(rax, uint8_t(c.rest));
            t.Or(r8, rax);
            t.ShlImm(rax, uint8_t(s - c.rest));
        } else {
            if (s + 30 > 64) {
                t.Mov(kPacked[k + 1], rax);
                t.ShrImm(kPacked[k + 1], uint8_t(64 - s));
            }
            t.ShlImm(rax, uint8_t(s));
        }
        t.Or(word, rax);
    }
    for (int k = 0; k < c.w; k++) t.Store(rsp, at + 8 * k, kPacked[k]);
}

// r8 gets all ones unless the words in kPacked are below m, by the borrow of their
// difference.
void belowM(Text& t, const WordMont& c) {
    t.CmpMem(kPacked[0], rsp, c.m(0));
    for (int k = 1; k < c.w; k++) {
        t.Load(rax, rsp, c.m(k));
        t.Sbb(kPacked[k], rax);
    }
    t.Sbb(rax, rax);
    t.XorImm(rax, -1);
    t.Or(r8, rax);
}

// What a pass of t + x × mul does with the carry out of word w - 1.
enum class Top {
    Carry,     // into t[w], its carry out into t[w + 1]
    AddCarry,  // into t[w], its carry out added to t[w + 1]
    Word,      // is t[w]
};

// t[0..w-1] + x × mul, x the words from [rsp + x] on, the product of a word in rdx:rax and
// the carry between words in `carry`. With dropLow the low word of the sum is 0 and dropped:
// only its carry goes on, and t[0] is free for the carry.
void mulPass(Text& t, const WordMont& c, int32_t x, Reg carry, bool dropLow, Top top) {
    const std::vector<Reg>& T = c.t;
    for (int j = 0; j < c.w; j++) {
        t.Load(rax, rsp, x + 8 * j);
        t.Mul(c.mul);
        if (j == 0 && dropLow) {
            t.Add(rax, T[0]);
        } else {
            if (j > 0) {
                t.Add(rax, carry);
                t.AdcImm(rdx, 0);
            }
            t.Add(T[j], rax);
        }
        t.AdcImm(rdx, 0);
        if (j < c.w - 1) {
            t.Mov(carry, rdx);
        } else if (top == Top::Word) {
            t.Mov(T[c.w], rdx);
        } else {
            t.Add(T[c.w], rdx);
            if (top == Top::Carry) t.MovImm(T[c.w + 1], 0);
            t.AdcImm(T[c.w + 1], 0);
        }
    }
}

// t = a × b[0]: the first pass of the word steps, on a t that is still 0.
void firstPass(Text& t, const WordMont& c) {
    const std::vector<Reg>& T = c.t;
    for (int j = 0; j < c.w; j++) {
        t.Load(rax, rsp, c.a(j));
        t.Mul(c.mul);
        if (j == 0) {
            t.Mov(T[0], rax);
        } else {
            t.Add(T[j], rax);
            t.AdcImm(rdx, 0);
        }
        t.Mov(T[j + 1], rdx);
    }
    t.MovImm(T[c.w + 1], 0);
}

// mul = t[0] × -1/m mod 2^64.
void multiplier(Text& t, const WordMont& c) {
    t.Load(c.mul, rsp, c.inv());
    t.IMul(c.mul, c.t[0]);
}

void wordMont(runtime& rt, WordMont c) {
    Text& t = rt.p->Text;
    t.Label(c.label("start"));
    t.SubImm(rsp, c.area());
    t.Xor32(r8, r8);
    for (auto [slot, at] : {std::pair{kM, c.m(0)}, {kA, c.a(0)}, {kB, c.b(0)}}) {
        t.Load(rsi, rbp, slot);
        packWords(t, c, at);
        if (slot != kM) belowM(t, c);
    }
    // On when every limb is below 2^30, m below 2^(64 w), and a and b below m; else the limb
    // loop. For the library's operands this always goes on, so the jump tells nothing of them.
    t.ShrImm(r8, 30);
    t.Jcc(Cond::NE, ".Lmont_limbs");
    // -1/m mod 2^64 from -1/m mod 2^30: Newton's step z (2 + m z) doubles the bits, twice.
    t.Load(rcx, rbp, kInv);
    for (int step = 0; step < 2; step++) {
        t.Load(rax, rsp, c.m(0));
        t.IMul(rax, rcx);
        t.AddImm(rax, 2);
        t.IMul(rcx, rax);
    }
    t.Store(rsp, c.inv(), rcx);
    for (size_t k = 0; k < c.kept.size(); k++) t.Store(rsp, c.keep(int(k)), c.kept[k]);
    for (int i = 0; i < c.w; i++) {
        // t += a × b[i], then t = (t + u m) / 2^64 with u = t[0] × -1/m: the words of t move one
        // register down, and the register of t[0] becomes t[w + 1].
        t.Load(c.mul, rsp, c.b(i));
        if (i == 0) {
            firstPass(t, c);
        } else {
            mulPass(t, c, c.a(0), c.t[c.w + 1], false, Top::Carry);
        }
        multiplier(t, c);
        mulPass(t, c, c.m(0), c.t[0], true, Top::AddCarry);
        std::rotate(c.t.begin(), c.t.begin() + 1, c.t.end());
    }
    // t - m, and m added back under the mask of the borrow: t below 2m becomes t mod m.
    for (int k = 0; k < c.w; k++) {
        t.Load(rax, rsp, c.m(k));
        if (k == 0) {
            t.Sub(c.t[k], rax);
        } else {
            t.Sbb(c.t[k], rax);
        }
    }
    t.SbbImm(c.t[c.w], 0);
    t.Sbb(c.mul, c.mul);
    // The AND would break the carry chain: the masked words first.
    const std::vector<Reg> masked = c.masked();
    for (int k = 0; k < c.w; k++) {
        t.Load(masked[k], rsp, c.m(k));
        t.And(masked[k], c.mul);
    }
    for (int k = 0; k < c.w; k++) {
        if (k == 0) {
            t.Add(c.t[k], masked[k]);
        } else {
            t.Adc(c.t[k], masked[k]);
        }
    }
    // The last rest bits: t + u m with u below 2^rest fills w + 1 words, the low rest bits 0.
    multiplier(t, c);
    t.AndImm(c.mul, (1 << c.rest) - 1);
    mulPass(t, c, c.m(0), c.t[c.w + 1], false, Top::Word);
    // The limbs of the result from bit rest of t on; t[n] stays 0. Below m, the top limb needs
    // no mask.
    const Reg out = c.mul;
    t.Load(out, rbp, kStorage);
    for (int i = 0; i < c.n; i++) {
        const int k = (c.rest + 30 * i) / 64, s = (c.rest + 30 * i) % 64;
        if (s + 30 > 64) {
            t.ShrImm(c.t[k], uint8_t(s));
            t.Mov(rax, c.t[k + 1]);
            t.ShlImm(rax, uint8_t(64 - s));
            t.Or(rax, c.t[k]);
        } else {
            t.Mov(rax, c.t[k]);
            if (s) t.ShrImm(rax, uint8_t(s));
        }
        if (i < c.n - 1 && s + 30 != 64) t.AndImm(rax, kLimbMask);
        t.Store(out, 8 * i, rax);
    }
    for (size_t k = 0; k < c.kept.size(); k++) t.Load(c.kept[k], rsp, c.keep(int(k)));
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
