// The vector kernels of built programs and the helpers every numeric kernel shares. Numbers are
// widened from float32 to float64 on loading, every operation is done once in float64 in index
// order, and a result is rounded to float32 once on storing, every NaN as 0x7fc00000: the
// interpreter takes the same steps, so both give the same bits. No kernel touches the
// floating-point control state.
#include "codegen/vec.h"

#include <bit>
#include <cstring>
#include <functional>
#include <utility>

#include "codegen/runtime/numeric.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

// Interns the constant by its bit pattern, so repeated uses share one quad while 0.0 and -0.0 get
// separate symbols. General registers stay untouched, which vexp needs while it holds k in rax.
void fconst(runtime& rt, XReg x, double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const std::string sym = support::Format("mivo_f_%x", bits);
    if (!rt.p->Data.Has(sym)) rt.p->Data.Quad(sym, bits);
    rt.p->Text.MovsdLoadRIP(x, sym);
}

// Goes through rax, so a caller can't keep a live value there across a load.
void loadF32(Text& t, XReg x, Reg base, int32_t disp) {
    t.Load32(rax, base, disp);
    t.MovqToX(x, rax);
    t.Cvtss2sd(x, x);
}

// Comparing x with itself sets the parity flag just for a NaN, which skips the conversion. Changes
// rax and x. The labels come from uniq because one routine may store more than once, as vec_rotate
// does. A finite value beyond float32's range, such as 1e39, is stored as infinity.
void storeF32(runtime& rt, Reg base, int32_t disp, XReg x) {
    Text& t = rt.p->Text;
    const std::string nan = rt.uniq(".Lf32nan"), store = rt.uniq(".Lf32store");
    t.Ucomisd(x, x);
    t.Jcc(Cond::P, nan);
    t.Cvtsd2ss(x, x);
    t.MovqFromX(rax, x);
    t.Jmp(store);
    t.Label(nan);
    t.MovImm(rax, 0x7fc00000);
    t.Label(store);
    t.Store32(base, disp, rax);
}

// Takes the count in rcx, leaves the new vec in frame slot d and turns rcx into the byte count for
// buf_reserve. The callers read the address to write to from rdi straight afterwards.
void newVec(runtime& rt, int32_t d) {
    Text& t = rt.p->Text;
    // The count must outlive buf_new; pushing it twice moves the stack by 16 bytes and so keeps
    // its alignment.
    t.Push(rcx);
    t.Push(rcx);
    rt.call("buf_new");
    t.Store(rbp, d, rax);
    t.Pop(rcx);
    t.Pop(rcx);
    // A count whose 4n bytes do not fit a word is more memory than there is; shifting it would
    // wrap into a small vec that the kernel then overruns.
    const std::string fits = rt.uniq(".Lnewvec_fits");
    t.MovAbs(rdx, int64_t(1) << 60);
    // The compare is unsigned, so a negative count fails it too.
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::B, fits);
    rt.ascii("mivo_oom", "runtime error: out of memory\n");
    t.LeaRIP(rsi, "mivo_oom");
    // 29 is the message's length in bytes with its newline; the two must change together.
    t.MovImm(rdx, 29);
    rt.call("panic");
    t.Label(fits);
    t.ShlImm(rcx, 2);
    rt.call("buf_reserve");
}

void halfAt(runtime& rt, XReg x, Reg base, int32_t disp) {
    Text& t = rt.p->Text;
    t.Load16(rax, base, disp);
    rt.call("half");
    t.MovqToX(x, rax);
}

// The product repeats the byte eight times, 0x0f becoming 0x0f0f0f0f0f0f0f0f, and the shuffle
// copies the low half to the high one. Changes rax.
void bytesConst(Text& t, XReg x, uint8_t b) {
    t.MovAbs(rax, int64_t(uint64_t(b) * 0x0101010101010101ull));
    t.MovqToX(x, rax);
    t.Pshufd(x, x, 0x44);
}

// Adds the products of the 16 signed bytes in a and the 16 int16 at rdi + disp to the four int32
// lanes of xmm0, which the caller must have set. Changes xmm1 to xmm3; a can't be xmm2, which is
// overwritten before a is read again.
void dot16(Text& t, XReg a, int32_t disp) {
    t.Movdqa(xmm2, a);
    // Interleaving a register with itself doubles each byte into a word, and the arithmetic shift
    // leaves it sign-extended: 0xfe becomes 0xfefe, then 0xfffe, which is -2.
    t.Punpcklbw(xmm2, xmm2);
    t.Psraw(xmm2, 8);
    t.Movdqa(xmm1, a);
    t.Punpckhbw(xmm1, xmm1);
    t.Psraw(xmm1, 8);
    t.MovdquLoad(xmm3, rdi, disp);
    t.Pmaddwd(xmm2, xmm3);
    t.MovdquLoad(xmm3, rdi, disp + 16);
    t.Pmaddwd(xmm1, xmm3);
    t.Paddd(xmm0, xmm2);
    t.Paddd(xmm0, xmm1);
}

// Lanes 1, 2, 3, 4 plus their swapped halves give 4, 6, 4, 6; adding swapped neighbours gives 10
// in the lowest lane. The result is a float64 in xmm1.
void hsum(Text& t) {
    t.Pshufd(xmm1, xmm0, 0x4e);
    t.Paddd(xmm0, xmm1);
    t.Pshufd(xmm1, xmm0, 0xb1);
    t.Paddd(xmm0, xmm1);
    t.MovqFromX(rax, xmm0);
    // rax holds two lanes here; the shifts drop the upper one and sign-extend the lower, so a
    // negative sum stays negative.
    t.ShlImm(rax, 32);
    t.SarImm(rax, 32);
    t.Cvtsi2sd(xmm1, rax);
}

// The check lets several kernels ask for these 320 zeroed bytes while the symbol is defined once.
void qjob(runtime& rt) {
    if (rt.p->Data.Has("mivo_qjob")) return;
    const std::vector<uint64_t> zeros(40, 0);
    rt.p->Data.Quads("mivo_qjob", zeros);
}

namespace {

// The loop's state sits in rsi, r12 to r15 and xmm6, because loads and stores go through rax and
// vexp changes rax, rcx, rdx and xmm1 to xmm5.
void vecEach(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "vec_each",
                "rsi = a's numbers, rdi = b's, rcx = how many, rdx = VAdd ... VSilu, r8 = c (float "
                "bits) -> rax = the vec");
    // The frame: a's numbers, b's, how many, the selector, c, the new vec.
    constexpr Slot kA = -8, kB = -16, kCount = -24, kSelector = -32, kC = -40, kVec = -48;
    enter(*rt.p, 48);
    storeSlots(t, {{kA, rsi}, {kB, rdi}, {kCount, rcx}, {kSelector, rdx}, {kC, r8}});
    newVec(rt, kVec);
    t.Mov(r13, rdi);
    loadSlots(t, {{kA, rsi}, {kB, r12}, {kCount, r14}, {kSelector, r15}, {kC, rax}});
    t.MovqToX(xmm6, rax);
    whileNonZero(t, ".Lve_loop", r14, ".Lve_done");
    loadF32(t, xmm0, rsi, 0);
    // Selectors Add to Exp in turn: what each does to xmm0, and the label of the next test.
    const std::pair<const char*, std::function<void()>> ops[] = {
        {".Lve_mul",
         [&] {
             loadF32(t, xmm1, r12, 0);
             t.Addsd(xmm0, xmm1);
         }},
        {".Lve_plus",
         [&] {
             loadF32(t, xmm1, r12, 0);
             t.Mulsd(xmm0, xmm1);
         }},
        {".Lve_scale", [&] { t.Addsd(xmm0, xmm6); }},
        {".Lve_exp", [&] { t.Mulsd(xmm0, xmm6); }},
        {".Lve_silu", [&] { rt.call("vexp"); }},
    };
    // The table must follow the enum's order from Add on without gaps, since the selector just
    // counts up. One that matches no entry falls to the last label, .Lve_silu.
    int32_t selector = int32_t(ir::VecOpSub::Add);
    for (const auto& [next, op] : ops) {
        t.CmpImm(r15, selector++);
        t.Jcc(Cond::NE, next);
        op();
        t.Jmp(".Lve_store");
        t.Label(next);
    }
    t.Comment("x / (1 + e^-x), the sign flipped for zeros and NaN too");
    // x waits in xmm7, which vexp leaves alone. For x = -800, vexp(800) is infinity and the
    // quotient is -0.
    t.Movdqa(xmm7, xmm0);
    t.MovqFromX(rax, xmm0);
    t.Btc(rax, 63);
    t.MovqToX(xmm0, rax);
    rt.call("vexp");
    fconst(rt, xmm1, 1.0);
    t.Addsd(xmm1, xmm0);
    t.Movdqa(xmm0, xmm7);
    t.Divsd(xmm0, xmm1);
    t.Label(".Lve_store");
    storeF32(rt, r13, 0, xmm0);
    t.AddImm(rsi, 4);
    t.AddImm(r12, 4);
    t.AddImm(r13, 4);
    countDown(t, r14, ".Lve_loop", ".Lve_done");
    t.Load(rax, rbp, kVec);
    leave(*rt.p);
}

// Three separate loops without a frame. An empty vec sums to 0 and gives index -1, but VMax needs
// at least one number, because it loads the first before looking at rcx.
void vecFold(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "vec_fold",
                "rsi = the numbers, rcx = how many, rdx = VSum, VMax or VIndex, r8 = x (VIndex) -> "
                "rax = the float bits, or the index");
    t.CmpImm(rdx, int32_t(ir::VecOpSub::Sum));
    t.Jcc(Cond::NE, ".Lvf_max");
    t.Pxor(xmm0, xmm0);
    whileNonZero(t, ".Lvf_sum", rcx, ".Lvf_sumdone");
    loadF32(t, xmm1, rsi, 0);
    t.Addsd(xmm0, xmm1);
    t.AddImm(rsi, 4);
    countDown(t, rcx, ".Lvf_sum", ".Lvf_sumdone");
    t.Ucomisd(xmm0, xmm0);
    t.Jcc(Cond::NP, ".Lvf_float");
    t.MovAbs(rax, 0x7ff8000000000001);
    t.Ret();
    t.Label(".Lvf_max");
    t.CmpImm(rdx, int32_t(ir::VecOpSub::Max));
    t.Jcc(Cond::NE, ".Lvf_index");
    t.Comment("the first of equal numbers stays, and a NaN never takes the place of a number");
    loadF32(t, xmm0, rsi, 0);
    t.Label(".Lvf_mloop");
    t.AddImm(rsi, 4);
    t.Dec(rcx);
    t.Jcc(Cond::E, ".Lvf_float");
    loadF32(t, xmm1, rsi, 0);
    // An unordered compare also sets the carry and zero flags, so the jump passes over a NaN: 3,
    // NaN, 5 gives 5. A NaN in first place stays, since no number compares above it.
    t.Ucomisd(xmm1, xmm0);
    t.Jcc(Cond::BE, ".Lvf_mloop");
    t.Movdqa(xmm0, xmm1);
    t.Jmp(".Lvf_mloop");
    t.Label(".Lvf_float");
    t.MovqFromX(rax, xmm0);
    t.Ret();
    t.Label(".Lvf_index");
    // x is compared in float64 with the widened number, so x = 0.1 doesn't match a stored float32
    // 0.1, which widens to about 0.1000000015.
    t.MovqToX(xmm2, r8);
    t.Xor32(rdx, rdx);
    t.Label(".Lvf_iloop");
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::E, ".Lvf_none");
    loadF32(t, xmm1, rsi, 0);
    t.Ucomisd(xmm1, xmm2);
    // An unordered compare sets the zero flag as well, so the second jump alone would take a NaN
    // for a match.
    t.Jcc(Cond::P, ".Lvf_inext");
    t.Jcc(Cond::NE, ".Lvf_inext");
    t.Mov(rax, rdx);
    t.Ret();
    t.Label(".Lvf_inext");
    t.AddImm(rsi, 4);
    countUp(t, rdx, ".Lvf_iloop", ".Lvf_none");
    t.MovImm(rax, -1);
    t.Ret();
}

// Turns each pair (x, y) into (x cos - y sin, x sin + y cos), using the same cosines and sines for
// every piece. The length must be a multiple of 2 * r8, and r8 not 0, because the outer loop takes
// off a whole piece at a time and ends at exactly zero.
void vecRotate(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "vec_rotate",
                "rsi = a's numbers, rdi = the cosines, rdx = the sines, rcx = a's length, r8 = the "
                "cosines' (half a piece), r9 = neox -> rax = the vec");
    // The frame: a's numbers, the cosines, the sines, a's length, the cosines' count (half a
    // piece), neox, the new vec.
    constexpr Slot kA = -8, kCosines = -16, kSines = -24, kCount = -32, kHalf = -40, kNeox = -48,
                   kVec = -56;
    enter(*rt.p, 64);
    storeSlots(
        t, {{kA, rsi}, {kCosines, rdi}, {kSines, rdx}, {kCount, rcx}, {kHalf, r8}, {kNeox, r9}});
    newVec(rt, kVec);
    t.Mov(r13, rdi);
    loadSlots(t, {{kA, r12}, {kCount, r14}, {kHalf, r15}});
    whileNonZero(t, ".Lvr_piece", r14, ".Lvr_done");
    t.Xor32(r10, r10);
    t.Label(".Lvr_pair");
    t.Cmp(r10, r15);
    t.Jcc(Cond::E, ".Lvr_next");
    t.Comment("r8, r9 = the byte offsets of the pair in the piece");
    // With half = 2, the plain layout pairs number 0 with 1 and 2 with 3; neox pairs 0 with 2 and
    // 1 with 3.
    loadJumpIfNonZero(t, rax, rbp, kNeox, ".Lvr_neox");
    t.Mov(r8, r10);
    t.ShlImm(r8, 3);
    t.Lea(r9, r8, 4);
    t.Jmp(".Lvr_have");
    t.Label(".Lvr_neox");
    t.Mov(r8, r10);
    t.ShlImm(r8, 2);
    scaledIndex(t, r9, r15, 2, r8);
    t.Label(".Lvr_have");
    t.Mov(rsi, r12);
    t.Add(rsi, r8);
    loadF32(t, xmm0, rsi, 0);
    t.Mov(rsi, r12);
    t.Add(rsi, r9);
    loadF32(t, xmm1, rsi, 0);
    t.Mov(r11, r10);
    t.ShlImm(r11, 2);
    t.Load(rdi, rbp, kCosines);
    t.Add(rdi, r11);
    loadF32(t, xmm2, rdi, 0);
    t.Load(rdx, rbp, kSines);
    t.Add(rdx, r11);
    loadF32(t, xmm3, rdx, 0);
    t.Movdqa(xmm4, xmm0);
    t.Mulsd(xmm4, xmm2);
    t.Movdqa(xmm5, xmm1);
    t.Mulsd(xmm5, xmm3);
    t.Subsd(xmm4, xmm5);
    t.Mulsd(xmm0, xmm3);
    t.Mulsd(xmm1, xmm2);
    t.Addsd(xmm0, xmm1);
    t.Mov(rdi, r13);
    t.Add(rdi, r8);
    storeF32(rt, rdi, 0, xmm4);
    t.Mov(rdi, r13);
    t.Add(rdi, r9);
    storeF32(rt, rdi, 0, xmm0);
    countUp(t, r10, ".Lvr_pair", ".Lvr_next");
    // A piece is 2 * half numbers of 4 bytes, so both pointers move by 8 * half bytes and the
    // count drops by half twice.
    t.Mov(rax, r15);
    t.ShlImm(rax, 3);
    t.Add(r12, rax);
    t.Add(r13, rax);
    t.Sub(r14, r15);
    t.Sub(r14, r15);
    t.Jmp(".Lvr_piece");
    t.Label(".Lvr_done");
    t.Load(rax, rbp, kVec);
    leave(*rt.p);
}

// The language's exp, step by step as the interpreter computes it: a reduction by k ln 2 split
// in two parts, a fixed polynomial in r^2, and the scaling by 2^k through the exponent bits.
void vexp(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "vexp", "xmm0 = x -> xmm0 = e^x; changes rax, rcx, rdx, xmm1-xmm5");
    t.Ucomisd(xmm0, xmm0);
    t.Jcc(Cond::P, ".Lvexp_ret");
    fconst(rt, xmm1, 709.782712893384);
    t.Ucomisd(xmm0, xmm1);
    t.Jcc(Cond::A, ".Lvexp_inf");
    fconst(rt, xmm1, -745.1332191019411);
    t.Ucomisd(xmm1, xmm0);
    t.Jcc(Cond::A, ".Lvexp_zero");
    // The bounds are 2^-28 and -2^-28; strictly between them the result is 1 + x, without the
    // reduction.
    fconst(rt, xmm1, 3.725290298461914e-9);
    t.Ucomisd(xmm0, xmm1);
    t.Jcc(Cond::AE, ".Lvexp_big");
    fconst(rt, xmm1, -3.725290298461914e-9);
    t.Ucomisd(xmm1, xmm0);
    t.Jcc(Cond::AE, ".Lvexp_big");
    fconst(rt, xmm1, 1.0);
    t.Addsd(xmm1, xmm0);
    t.Movdqa(xmm0, xmm1);
    t.Ret();
    t.Label(".Lvexp_big");
    // k is x / ln 2 rounded to the nearest integer by moving half away from zero and truncating: x
    // = 1 gives 1.94, so k = 1, and x = -1 gives -1.94, so k = -1.
    fconst(rt, xmm1, 1.4426950408889634);
    t.Mulsd(xmm1, xmm0);
    fconst(rt, xmm2, 0.5);
    t.Pxor(xmm3, xmm3);
    t.Ucomisd(xmm0, xmm3);
    t.Jcc(Cond::B, ".Lvexp_neg");
    t.Addsd(xmm1, xmm2);
    t.Jmp(".Lvexp_k");
    t.Label(".Lvexp_neg");
    t.Subsd(xmm1, xmm2);
    t.Label(".Lvexp_k");
    // k stays in rax until the scaling, so nothing in between may use that register.
    t.Cvttsd2si(rax, xmm1);
    t.Pxor(xmm2, xmm2);
    t.Cvtsi2sd(xmm2, rax);
    t.Comment("hi = x - ln2hi k, lo = k ln2lo, r = hi - lo, t = r r");
    // The high part of ln 2 ends in zero bits, which makes its product with k exact; lo is kept
    // apart and enters the result later, saving bits that a single rounded k ln 2 would lose.
    fconst(rt, xmm3, 0.6931471803691238);
    t.Mulsd(xmm3, xmm2);
    t.Movdqa(xmm1, xmm0);
    t.Subsd(xmm1, xmm3);
    fconst(rt, xmm3, 1.9082149292705877e-10);
    t.Mulsd(xmm2, xmm3);
    t.Movdqa(xmm3, xmm1);
    t.Subsd(xmm3, xmm2);
    t.Movdqa(xmm4, xmm3);
    t.Mulsd(xmm4, xmm3);
    fconst(rt, xmm5, 4.1381367970572385e-08);
    t.Mulsd(xmm5, xmm4);
    // Horner's scheme from the highest coefficient down: with t in xmm4, each round makes xmm5 =
    // (c + xmm5) t. Regrouping could change the last bits.
    for (double c : {-1.6533902205465252e-06, 6.613756321437934e-05, -0.0027777777777015593,
                     0.16666666666666666}) {
        fconst(rt, xmm0, c);
        t.Addsd(xmm0, xmm5);
        t.Mulsd(xmm0, xmm4);
        t.Movdqa(xmm5, xmm0);
    }
    t.Comment("c = r - p; y = 1 - ((lo - r c / (2 - c)) - hi)");
    t.Movdqa(xmm0, xmm3);
    t.Subsd(xmm0, xmm5);
    t.Movdqa(xmm4, xmm3);
    t.Mulsd(xmm4, xmm0);
    fconst(rt, xmm5, 2.0);
    t.Subsd(xmm5, xmm0);
    t.Divsd(xmm4, xmm5);
    t.Subsd(xmm2, xmm4);
    t.Subsd(xmm2, xmm1);
    fconst(rt, xmm0, 1.0);
    t.Subsd(xmm0, xmm2);
    t.Comment("y times 2^k through the exponent bits");
    // For x = 1, y is about 1.359 with exponent 0; adding k = 1 gives exponent 1 and the result
    // 2.718. The sum is range-checked before it goes back into the exponent field.
    t.MovqFromX(rdx, xmm0);
    t.Mov(rcx, rdx);
    t.ShrImm(rcx, 52);
    t.AndImm(rcx, 2047);
    t.SubImm(rcx, 1023);
    t.Add(rcx, rax);
    t.CmpImm(rcx, -1075);
    t.Jcc(Cond::L, ".Lvexp_zero");
    t.CmpImm(rcx, 1023);
    t.Jcc(Cond::G, ".Lvexp_inf");
    t.MovAbs(rax, int64_t(0x800fffffffffffffull));
    t.And(rdx, rax);
    t.CmpImm(rcx, -1022);
    t.Jcc(Cond::GE, ".Lvexp_normal");
    // An exponent below -1022 doesn't fit the field of a normal number. 1076 is 1023 + 53, so the
    // number is built 2^53 times too large and the product with 2^-53 rounds it once into a
    // subnormal. The lowest exponent let through, -1075, gives field 1.
    t.AddImm(rcx, 1076);
    t.ShlImm(rcx, 52);
    t.Or(rdx, rcx);
    t.MovqToX(xmm0, rdx);
    fconst(rt, xmm1, 1.1102230246251565e-16);
    t.Mulsd(xmm0, xmm1);
    t.Ret();
    t.Label(".Lvexp_normal");
    t.AddImm(rcx, 1023);
    t.ShlImm(rcx, 52);
    t.Or(rdx, rcx);
    t.MovqToX(xmm0, rdx);
    t.Label(".Lvexp_ret");
    t.Ret();
    t.Label(".Lvexp_inf");
    t.MovAbs(rax, 0x7ff0000000000000);
    t.MovqToX(xmm0, rax);
    t.Ret();
    t.Label(".Lvexp_zero");
    t.Pxor(xmm0, xmm0);
    t.Ret();
}

// The sum runs in float64 in index order, one addition at a time; only the widening and the
// products, which are exact, go two lanes at a time.
void vecDot(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "vec_dot", "rsi, rdi = the numbers, rcx = how many -> xmm0 = their dot product");
    t.Pxor(xmm0, xmm0);
    t.Label(".Lvd_four");
    // Seven numbers take one round of four and three single ones.
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::L, ".Lvd_one");
    t.MovdquLoad(xmm1, rsi, 0);
    t.MovdquLoad(xmm2, rdi, 0);
    t.Cvtps2pd(xmm3, xmm1);
    t.Cvtps2pd(xmm4, xmm2);
    t.Mulpd(xmm3, xmm4);
    t.Pshufd(xmm1, xmm1, 0xee);
    t.Pshufd(xmm2, xmm2, 0xee);
    t.Cvtps2pd(xmm1, xmm1);
    t.Cvtps2pd(xmm2, xmm2);
    t.Mulpd(xmm1, xmm2);
    // The products are added in the order 0, 1, 2, 3; adding two lanes at once would group the sum
    // differently and could change its bits.
    t.Addsd(xmm0, xmm3);
    t.Pshufd(xmm3, xmm3, 0xee);
    t.Addsd(xmm0, xmm3);
    t.Addsd(xmm0, xmm1);
    t.Pshufd(xmm1, xmm1, 0xee);
    t.Addsd(xmm0, xmm1);
    t.AddImm(rsi, 16);
    t.AddImm(rdi, 16);
    t.SubImm(rcx, 4);
    t.Jmp(".Lvd_four");
    whileNonZero(t, ".Lvd_one", rcx, ".Lvd_done");
    loadF32(t, xmm1, rsi, 0);
    loadF32(t, xmm2, rdi, 0);
    t.Mulsd(xmm1, xmm2);
    t.Addsd(xmm0, xmm1);
    t.AddImm(rsi, 4);
    t.AddImm(rdi, 4);
    countDown(t, rcx, ".Lvd_one", ".Lvd_done");
    t.Ret();
}

// The dot product of the two vecs of the frame's slots a and b into xmm0.
void dotOf(runtime& rt, Slot a, Slot b) {
    // A vec's first word is the address of its numbers, its second their length in bytes. Just a's
    // length is read, so vecMath compares the lengths before passing two vecs. The same slot twice
    // gives the squared norm.
    Text& t = rt.p->Text;
    t.Load(rax, rbp, b);
    t.Load(rdi, rax, 0);
    t.Load(rax, rbp, a);
    t.Load(rsi, rax, 0);
    t.Load(rcx, rax, 8);
    t.ShrImm(rcx, 2);
    rt.call("vec_dot");
}

void vecMath(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "vec_math",
                "rax = a vec, rcx = another (or 0 for norm), rdx = VDot, VCosine or VNorm, r8/r9 = "
                "position -> rax = the float");
    // The frame: a, b, the sub-operation, and a's norm (for the cosine, then the denominator).
    constexpr Slot kA = -8, kB = -16, kOperation = -24, kNorm = -32;
    enter(*rt.p, 48);
    storeSlots(t, {{kA, rax}, {kB, rcx}, {kOperation, rdx}});
    // Norm must branch off before the length check, because rcx is 0 there and can't be read
    // through.
    t.CmpImm(rdx, int32_t(ir::VecMathSub::Norm));
    t.Jcc(Cond::E, ".Lvm_norm");
    t.Load(r10, rax, 8);
    t.Load(r11, rcx, 8);
    t.Cmp(r10, r11);
    t.Jcc(Cond::E, ".Lvm_same");
    t.ShrImm(r10, 2);
    t.ShrImm(r11, 2);
    rt.call("vec_err_len");
    t.Label(".Lvm_same");
    t.CmpImm(rdx, int32_t(ir::VecMathSub::Dot));
    t.Jcc(Cond::NE, ".Lvm_cos");
    dotOf(rt, kA, kB);
    t.MovqFromX(rax, xmm0);
    leave(*rt.p);
    t.Label(".Lvm_norm");
    dotOf(rt, kA, kA);
    t.Sqrtsd(xmm0, xmm0);
    t.MovqFromX(rax, xmm0);
    leave(*rt.p);
    t.Label(".Lvm_cos");
    dotOf(rt, kA, kA);
    t.Sqrtsd(xmm0, xmm0);
    t.MovqFromX(rax, xmm0);
    // The norm goes to the frame because the next vec_dot overwrites xmm0 and xmm1.
    t.Store(rbp, kNorm, rax);
    dotOf(rt, kB, kB);
    t.Sqrtsd(xmm0, xmm0);
    t.Load(rax, rbp, kNorm);
    t.MovqToX(xmm1, rax);
    t.Mulsd(xmm1, xmm0);
    t.MovqFromX(rax, xmm1);
    t.Store(rbp, kNorm, rax);
    t.Pxor(xmm2, xmm2);
    t.Ucomisd(xmm1, xmm2);
    // A denominator of 0 returns 0 instead of dividing, while a NaN one goes on to the division
    // and gives NaN. The parity test comes first because unordered also looks equal.
    t.Jcc(Cond::P, ".Lvm_div");
    t.Jcc(Cond::NE, ".Lvm_div");
    t.Xor32(rax, rax);
    leave(*rt.p);
    t.Label(".Lvm_div");
    // For (3, 4) and (4, 3) the norms are 5 and 5, the denominator 25 and the dot product 24,
    // giving 0.96.
    dotOf(rt, kA, kB);
    t.Load(rax, rbp, kNorm);
    t.MovqToX(xmm1, rax);
    t.Divsd(xmm0, xmm1);
    t.MovqFromX(rax, xmm0);
    leave(*rt.p);
}

void showVec(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "show_vec", "rax = a vec; writes vec(its length)");
    // The frame: the vec.
    constexpr Slot kVec = -8;
    enter(*rt.p, 16);
    t.Store(rbp, kVec, rax);
    rt.write("mivo_vec_open", "vec(");
    t.Load(rax, rbp, kVec);
    // The length is in bytes, so 12 shows as vec(3).
    t.Load(rax, rax, 8);
    t.ShrImm(rax, 2);
    rt.call("show_int");
    rt.write("mivo_buf_close", ")");
    leave(*rt.p);
}

}  // namespace

// The names must match those given to rt.call, as dotOf does with vec_dot.
void vecRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"vec_dot", vecDot},
        {"vec_math", vecMath},
        {"show_vec", showVec},
    };
    f.add(routines);
}

void vecKernels(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"vec_each", vecEach},
        {"vec_fold", vecFold},
        {"vec_rotate", vecRotate},
        {"vexp", vexp},
    };
    f.add(routines);
}

}  // namespace mivo::codegen
