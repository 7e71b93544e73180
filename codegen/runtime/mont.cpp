// Montgomery multiplication and modular addition and subtraction on big numbers of 30-bit
// limbs, least significant first. Each routine returns a new [int] list of n limbs whose
// storage holds n + 2 words: the two beyond the length are working space.
//
// RSA-CRT secrets and ECDSA nonces pass through these routines, so whether the final
// subtraction (or the adding back of m) happens is decided by a mask and never by a branch on
// the limbs: every loop runs n times whatever the values are.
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

}  // namespace

// One pass over the limbs for each limb b[i] of b: t = (t + a b[i] + u m) / 2^30, u chosen so
// that the low limb of the sum is 0, the sum's limb j going straight to t[j - 1]. Each sum is
// below 2^62 (two products below 2^60, a limb and a carry), and t stays below 2m.
void bigMont(runtime& rt) {
    Text& t = rt.p->Text;
    bnEnter(rt, "bn_mont");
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
