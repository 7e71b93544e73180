// Big non-negative integers for the exact decision of the float parser: a record of a length
// word and up to 72 limbs of 64 bits, least significant first, living in the caller's frame.
// The routines change only the record they are given and keep every register outside their
// contracts.
#include "codegen/runtime/floats.h"
#include "floatfmt/floatfmt.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::bigMul() {
    Text& t = p->Text;
    routineHead(t, "big_mul", "rdi = a big integer, rsi = m: a = a · m");
    // rcx walks the limbs up to r8, the end of the used ones; r10 carries.
    t.Load(r8, rdi, 0);
    t.ShlImm(r8, 3);
    t.Add(r8, rdi);
    t.AddImm(r8, 8);
    t.Lea(rcx, rdi, 8);
    t.Xor32(r10, r10);
    t.Cmp(rcx, r8);
    t.Jcc(Cond::AE, ".Lbm_carry");
    // The carry goes in with adc: a branch on it would be mispredicted often.
    t.Label(".Lbm_limb");
    t.Load(rax, rcx, 0);
    t.Mul(rsi);
    t.Add(rax, r10);
    t.AdcImm(rdx, 0);
    t.Store(rcx, 0, rax);
    t.Mov(r10, rdx);
    t.AddImm(rcx, 8);
    t.Cmp(rcx, r8);
    t.Jcc(Cond::B, ".Lbm_limb");
    t.Label(".Lbm_carry");
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lbm_done");
    t.Store(rcx, 0, r10);
    t.Load(r8, rdi, 0);
    t.Inc(r8);
    t.Store(rdi, 0, r8);
    t.Label(".Lbm_done");
    t.Ret();
}

void runtime::bigAdd() {
    Text& t = p->Text;
    routineHead(t, "big_add", "rdi = a big integer, rsi = d: a = a + d");
    // r9 = the length, rcx walks the limbs, r10 = the end of the used ones.
    t.Load(r9, rdi, 0);
    scaledIndex(t, r10, r9, 3, rdi);
    t.AddImm(r10, 8);
    t.Lea(rcx, rdi, 8);
    whileNonZero(t, ".Lba_limb", rsi, ".Lba_done");
    t.Cmp(rcx, r10);
    t.Jcc(Cond::NE, ".Lba_add");
    t.StoreImm(rcx, 0, 0);
    t.AddImm(r10, 8);
    t.Inc(r9);
    t.Label(".Lba_add");
    t.Load(rax, rcx, 0);
    t.Add(rax, rsi);
    t.Store(rcx, 0, rax);
    t.SetCC(Cond::B, dl);
    t.MovzxByte(rsi, dl);
    stepUp(t, rcx, 8, ".Lba_limb", ".Lba_done");
    t.Store(rdi, 0, r9);
    t.Ret();
}

void runtime::bigPow10() {
    Text& t = p->Text;
    if (!p->Data.Has("mivo_pow10u")) {
        std::vector<uint64_t> tens(floatfmt::kPow10.begin(), floatfmt::kPow10.end());
        p->Data.Quads("mivo_pow10u", tens);
    }
    routineHead(t, "big_pow10", "rdi = a big integer, rsi = p >= 0: a = a · 10^p");
    t.Mov(r11, rsi);
    t.Label(".Lbp_nineteen");
    t.CmpImm(r11, 19);
    t.Jcc(Cond::L, ".Lbp_rest");
    t.MovAbs(rsi, int64_t(10000000000000000000ull));
    call("big_mul");
    t.SubImm(r11, 19);
    t.Jmp(".Lbp_nineteen");
    t.Label(".Lbp_rest");
    t.Test(r11, r11);
    t.Jcc(Cond::E, ".Lbp_done");
    t.LeaRIP(rax, "mivo_pow10u");
    t.ShlImm(r11, 3);
    t.Add(rax, r11);
    t.Load(rsi, rax, 0);
    call("big_mul");
    t.Label(".Lbp_done");
    t.Ret();
}

void runtime::bigShl() {
    Text& t = p->Text;
    routineHead(t, "big_shl", "rdi = a big integer, rsi = s >= 0: a = a · 2^s");
    // r8 = the length, r9 = whole limbs, rsi = the bits beyond them.
    loadJumpIfZero(t, r8, rdi, 0, ".Lbs_done");
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, ".Lbs_done");
    t.Mov(r9, rsi);
    t.ShrImm(r9, 6);
    t.AndImm(rsi, 63);
    t.Jcc(Cond::E, ".Lbs_whole");
    t.Comment("by bits: a new top limb, each limb from it and the one below");
    scaledIndex(t, rax, r8, 3, rdi);
    t.StoreImm(rax, 8, 0);
    t.Inc(r8);
    t.Mov(r10, rax);  // the new top limb, at index n - 1
    t.AddImm(r10, 8);
    t.Lea(r11, rdi, 8);
    t.Label(".Lbs_bits");
    t.Cmp(r10, r11);
    t.Jcc(Cond::BE, ".Lbs_low");
    t.Mov(rcx, rsi);
    t.Load(rax, r10, 0);
    t.ShlCL(rax);
    t.Load(rdx, r10, -8);
    t.MovImm(rcx, 64);
    t.Sub(rcx, rsi);
    t.ShrCL(rdx);
    t.Or(rax, rdx);
    t.Store(r10, 0, rax);
    stepDown(t, r10, 8, ".Lbs_bits", ".Lbs_low");
    t.Mov(rcx, rsi);
    t.Load(rax, r11, 0);
    t.ShlCL(rax);
    t.Store(r11, 0, rax);
    loadWordAt(t, rax, rax, rdi, r8);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lbs_whole");
    t.Dec(r8);
    t.Label(".Lbs_whole");
    t.Test(r9, r9);
    t.Jcc(Cond::E, ".Lbs_store");
    t.Comment("by whole limbs: move them up, zeros below");
    t.Mov(r11, r9);
    t.ShlImm(r11, 3);
    scaledIndex(t, r10, r8, 3, rdi);
    t.Lea(rdx, rdi, 8);
    t.Label(".Lbs_move");
    t.Cmp(r10, rdx);
    t.Jcc(Cond::B, ".Lbs_zeros");
    t.Load(rax, r10, 0);
    t.Mov(rcx, r10);
    t.Add(rcx, r11);
    t.Store(rcx, 0, rax);
    stepDown(t, r10, 8, ".Lbs_move", ".Lbs_zeros");
    t.Mov(rcx, r9);
    t.Label(".Lbs_zero");
    t.StoreImm(rdx, 0, 0);
    t.AddImm(rdx, 8);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Lbs_zero");
    t.Add(r8, r9);
    t.Label(".Lbs_store");
    t.Store(rdi, 0, r8);
    t.Label(".Lbs_done");
    t.Ret();
}

void runtime::bigCmp() {
    Text& t = p->Text;
    routineHead(t, "big_cmp", "rdi = a, rsi = b (big integers) -> rax = -1, 0 or 1");
    t.Load(r8, rdi, 0);
    t.Load(r9, rsi, 0);
    t.Cmp(r8, r9);
    t.Jcc(Cond::B, ".Lbc_less");
    t.Jcc(Cond::A, ".Lbc_greater");
    t.Mov(r10, r8);
    t.ShlImm(r10, 3);
    t.Mov(r11, r10);
    t.Add(r10, rdi);
    t.Add(r11, rsi);
    whileNonZero(t, ".Lbc_limb", r8, ".Lbc_equal");
    t.Load(rax, r10, 0);
    t.Load(rdx, r11, 0);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::B, ".Lbc_less");
    t.Jcc(Cond::A, ".Lbc_greater");
    t.SubImm(r10, 8);
    t.SubImm(r11, 8);
    countDown(t, r8, ".Lbc_limb", ".Lbc_equal");
    t.Xor32(rax, rax);
    t.Ret();
    t.Label(".Lbc_less");
    t.MovImm(rax, -1);
    t.Ret();
    t.Label(".Lbc_greater");
    t.MovImm(rax, 1);
    t.Ret();
}

}  // namespace mivo::codegen
