// The row kernels of quantized matrices and the matrix-vector products of built programs. A
// row's value is formed in float64 in block order: each block's sum of integer products is
// exact, its float64 term is formed in a fixed grouping and added to the accumulator one at a
// time, so the rows equal the interpreter's to the bit whatever the thread or the kernel form.
#include "codegen/runtime/numeric.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

void half(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "half", "rax = 16 bits -> rax = the float64's bits; changes rcx, rdx, r11");
    t.AndImm(rax, 0xffff);
    // A half has 1 sign bit, 5 exponent bits and 10 fraction bits. r11 keeps the sign, already
    // moved to bit 63, so that each path except the NaN one can simply or it in at the end.
    t.Mov(r11, rax);
    t.ShrImm(r11, 15);
    t.ShlImm(r11, 63);
    t.Mov(rcx, rax);
    t.ShrImm(rcx, 10);
    t.AndImm(rcx, 31);
    t.Mov(rdx, rax);
    t.AndImm(rdx, 1023);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lhalf_normal");
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lhalf_sub");
    t.Mov(rax, r11);
    t.Ret();
    t.Label(".Lhalf_sub");
    t.Comment("m 2^-24 as a normal float64: the exponent from m's highest bit");
    t.Bsr(rcx, rdx);
    // With k the highest set bit of m, the value is 2^(k-24) times a fraction, so the biased
    // exponent is k - 24 + 1023 = k + 999. For m = 1 that is 999, which is 2^-24; for m = 512, k
    // is 9 and the exponent 1008, which is 2^-15.
    t.Lea(rax, rcx, 999);
    t.ShlImm(rax, 52);
    t.Neg(rcx);
    t.AddImm(rcx, 52);
    t.ShlCL(rdx);
    // The shift by 52 - k has brought m's leading one to bit 52. A normal float64 implies that
    // bit, so it is cleared here; left in, it would spill into the exponent field.
    t.Btc(rdx, 52);
    t.Or(rax, rdx);
    t.Or(rax, r11);
    t.Ret();
    t.Label(".Lhalf_normal");
    t.CmpImm(rcx, 31);
    t.Jcc(Cond::NE, ".Lhalf_finite");
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lhalf_nan");
    t.MovAbs(rax, 0x7ff0000000000000);
    t.Or(rax, r11);
    t.Ret();
    t.Label(".Lhalf_nan");
    // Every NaN becomes this one quiet NaN: the sign and the payload of the half are dropped.
    t.MovAbs(rax, 0x7ff8000000000001);
    t.Ret();
    t.Label(".Lhalf_finite");
    // Rebiasing from 15 to 1023 adds 1008, and the fraction moves up by 52 - 10 = 42 bits. 0x3c00
    // has exponent 15 and fraction 0, so it gives exponent 1023, which is 1.0.
    t.AddImm(rcx, 1008);
    t.ShlImm(rcx, 52);
    t.ShlImm(rdx, 42);
    t.Mov(rax, rcx);
    t.Or(rax, rdx);
    t.Or(rax, r11);
    t.Ret();
}

// Each block of 32 numbers is scaled so that its largest magnitude becomes 127. The scale
// (float64) and the sum of the quantized numbers (float64) go out as a 16-byte pair per block; the
// K-format and 32-number kernels read them through r8.
void qquant(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(
        t, "qquant",
        "rsi = x's numbers, rcx = how many (32 a block), rdi = the scratch: 16-bit numbers, "
        "then each block's scale and sum");
    scaledIndex(t, r8, rcx, 1, rdi);
    // The pairs begin 16 bytes past the last 16-bit number. The numbers are written with 32-bit
    // stores, so the last one spills two bytes past its place; the gap keeps that off the first
    // scale. qrange computes the same address for r8, so both must change together.
    t.AddImm(r8, 16);
    t.Mov(r9, rcx);
    // Only whole blocks are counted: numbers after the last multiple of 32 would be left out.
    t.ShrImm(r9, 5);
    t.Pxor(xmm3, xmm3);
    fconst(rt, xmm4, 127.0);
    fconst(rt, xmm5, 0.5);
    fconst(rt, xmm6, 1.0);
    whileNonZero(t, ".Lqq_block", r9, ".Lqq_done");
    t.Comment("the largest magnitude; a NaN never takes its place");
    t.Pxor(xmm0, xmm0);
    for (int j = 0; j < 32; j++) {
        const std::string skip = support::Format(".Lqq_m%d", j);
        t.Load32(rax, rsi, 4 * j);
        t.AndImm(rax, 0x7fffffff);
        t.MovqToX(xmm1, rax);
        t.Cvtss2sd(xmm1, xmm1);
        t.Ucomisd(xmm1, xmm0);
        // An unordered compare sets the carry flag too, so BE also skips a NaN.
        t.Jcc(Cond::BE, skip);
        t.Movdqa(xmm0, xmm1);
        t.Label(skip);
    }
    t.Divsd(xmm0, xmm4);
    // The scale is rounded to float32 and widened again, and both the stored scale and the inverse
    // below come from this rounded value.
    t.Cvtsd2ss(xmm0, xmm0);
    t.Cvtss2sd(xmm0, xmm0);
    t.MovqFromX(rax, xmm0);
    t.Store(r8, 0, rax);
    t.Ucomisd(xmm0, xmm3);
    t.Jcc(Cond::P, ".Lqq_inv");
    t.Jcc(Cond::NE, ".Lqq_inv");
    // A block of zeros, or one so small that its scale rounds to zero, gets the inverse 0 instead
    // of a division by zero, so that its finite numbers all become 0.
    t.Pxor(xmm2, xmm2);
    t.Jmp(".Lqq_nums");
    t.Label(".Lqq_inv");
    t.Movdqa(xmm2, xmm6);
    t.Divsd(xmm2, xmm0);
    t.Label(".Lqq_nums");
    t.Xor32(r10, r10);
    t.MovImm(r11, 32);
    t.Label(".Lqq_num");
    loadF32(t, xmm1, rsi, 0);
    t.Mulsd(xmm1, xmm2);
    t.Comment("halves away from zero: the 0.5 added in float64, then truncated");
    t.Ucomisd(xmm1, xmm3);
    t.Jcc(Cond::P, ".Lqq_pos");
    t.Jcc(Cond::B, ".Lqq_neg");
    t.Label(".Lqq_pos");
    t.Addsd(xmm1, xmm5);
    t.Cvttsd2si(rax, xmm1);
    t.Jmp(".Lqq_clamp");
    t.Label(".Lqq_neg");
    // Negative numbers are rounded by magnitude: the sign bit is flipped, 0.5 added, and the
    // truncated result negated. So 2.5 gives 3 and -2.5 gives -3.
    t.MovqFromX(rax, xmm1);
    t.Btc(rax, 63);
    t.MovqToX(xmm1, rax);
    t.Addsd(xmm1, xmm5);
    t.Cvttsd2si(rax, xmm1);
    t.Neg(rax);
    t.Label(".Lqq_clamp");
    // The quotient can pass 127 when the scale was rounded down. A largest magnitude of 190 steps
    // of the smallest float32 gives 190 / 127 = 1.496, which rounds to one step, and the quotient
    // is then 190.
    t.CmpImm(rax, 127);
    t.Jcc(Cond::LE, ".Lqq_low");
    t.MovImm(rax, 127);
    t.Label(".Lqq_low");
    t.CmpImm(rax, -127);
    t.Jcc(Cond::GE, ".Lqq_put");
    t.MovImm(rax, -127);
    t.Label(".Lqq_put");
    t.Add(r10, rax);
    // This writes four bytes for a two-byte number; the upper two are overwritten by the next
    // number, or fall into the gap after the last one.
    t.Store32(rdi, 0, rax);
    t.AddImm(rdi, 2);
    t.AddImm(rsi, 4);
    t.Dec(r11);
    t.Jcc(Cond::NE, ".Lqq_num");
    // The block's sum is at most 32 * 127 = 4064 in magnitude, so the conversion is exact.
    t.Cvtsi2sd(xmm0, r10);
    t.MovqFromX(rax, xmm0);
    t.Store(r8, 8, rax);
    t.AddImm(r8, 16);
    countDown(t, r9, ".Lqq_block", ".Lqq_done");
    t.Ret();
}

// qdot_f32, qdot_f16 and qdot_bf16: the row's numbers loaded three ways.
void qdotFloat(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name,
                "rsi = the row, rdi = x's numbers, rcx = how many -> xmm0 = their product");
    // The count moves to r9 because half, which converts the float16 numbers, changes rcx.
    t.Mov(r9, rcx);
    t.Pxor(xmm6, xmm6);
    whileNonZero(t, L + "_loop", r9, L + "_done");
    if (name == "qdot_f32") {
        loadF32(t, xmm1, rsi, 0);
        t.AddImm(rsi, 4);
    } else if (name == "qdot_f16") {
        halfAt(rt, xmm1, rsi, 0);
        t.AddImm(rsi, 2);
    } else {
        // A bf16 number is the upper half of a float32, so shifting it up by 16 bits gives the
        // float32 with a zero lower half.
        t.Load16(rax, rsi, 0);
        t.ShlImm(rax, 16);
        t.MovqToX(xmm1, rax);
        t.Cvtss2sd(xmm1, xmm1);
        t.AddImm(rsi, 2);
    }
    loadF32(t, xmm2, rdi, 0);
    // The product of two float32s fits a float64 exactly, so only the addition rounds, and the
    // order of the additions settles the result. An empty row gives 0.
    t.Mulsd(xmm1, xmm2);
    t.Addsd(xmm6, xmm1);
    t.AddImm(rdi, 4);
    countDown(t, r9, L + "_loop", L + "_done");
    t.Movdqa(xmm0, xmm6);
    t.Ret();
}

void qdotF32x4(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qdot_f32x4",
                "rsi = the first row, rdx = a row's bytes, rdi = x's numbers, rcx = how many -> "
                "xmm0-xmm3 = the 4 products");
    // The four row pointers lie one row apart and advance together. r12 is overwritten, so a
    // caller can't keep a value in it across this call.
    t.Mov(r10, rsi);
    t.Add(r10, rdx);
    t.Mov(r11, r10);
    t.Add(r11, rdx);
    t.Mov(r12, r11);
    t.Add(r12, rdx);
    for (XReg x : {xmm0, xmm1, xmm2, xmm3}) t.Pxor(x, x);
    whileNonZero(t, ".Lqdot_f32x4_loop", rcx, ".Lqdot_f32x4_done");
    loadF32(t, xmm4, rdi, 0);
    const Reg rows[] = {rsi, r10, r11, r12};
    const XReg sums[] = {xmm0, xmm1, xmm2, xmm3};
    // Each row has its own sum and takes its products in column order, just as qdotFloat does;
    // mixing the rows or regrouping the additions would change the last bits.
    for (int k = 0; k < 4; k++) {
        loadF32(t, xmm5, rows[k], 0);
        t.Mulsd(xmm5, xmm4);
        t.Addsd(sums[k], xmm5);
        t.AddImm(rows[k], 4);
    }
    t.AddImm(rdi, 4);
    countDown(t, rcx, ".Lqdot_f32x4_loop", ".Lqdot_f32x4_done");
    t.Ret();
}

constexpr std::string_view kBlockContract =
    "rsi = the row, rdi = x's 16-bit numbers, r8 = its blocks' scales and sums, rcx = how many -> "
    "xmm0 = the product";

// xmm3 = the float64 at [r8 + disp]; changes r10.
void xword(Text& t, XReg x, int32_t disp) {
    // Going through r10 leaves rax and rcx alone: in qdotQ4K rcx still holds the sub-block's
    // minimum at this point.
    t.Load(r10, r8, disp);
    t.MovqToX(x, r10);
}

// xmm2 = the integer scale in rax times d (xmm14), times x's block scale at [r8 + disp] (left
// in xmm3), times the sub-block's sum xmm1: the term of a K-format sub-block; changes r10.
void scaledSum(Text& t, int32_t disp) {
    // The factors are multiplied strictly from left to right, ((scale d) xs) sum, since another
    // grouping can round differently. xmm3 keeps xs for the minimum's term in qdotQ4K.
    t.Cvtsi2sd(xmm2, rax);
    t.Mulsd(xmm2, xmm14);
    xword(t, xmm3, disp);
    t.Mulsd(xmm2, xmm3);
    t.Mulsd(xmm2, xmm1);
}

// The formats of 32 numbers a block: Q8_0, Q4_0 and Q5_0. A block adds (d xs) isum.
void qdotQ80(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const std::string L = ".L" + name;
    // The bytes of a block: a 2-byte half scale, then 32 bytes for q8, 16 bytes of nibbles for q4,
    // or 4 bytes of fifth bits and 16 bytes of nibbles for q5.
    const int32_t B = name == "qdot_q8" ? 34 : name == "qdot_q4" ? 18 : 22;
    routineHead(t, name, kBlockContract);
    blocksStart(t, 5, false);
    q80Constants(t, name, false);
    whileNonZero(t, L + "_loop", r9, L + "_done");
    halfAt(rt, xmm14, rsi, 0);
    t.Pxor(xmm0, xmm0);
    if (name == "qdot_q8") {
        t.MovdquLoad(xmm4, rsi, 2);
        dot16(t, xmm4, 0);
        t.MovdquLoad(xmm4, rsi, 18);
        dot16(t, xmm4, 32);
    } else {
        t.MovdquLoad(xmm4, rsi, name == "qdot_q4" ? 2 : 6);
        // The low nibbles are numbers 0-15 and the high nibbles 16-31. The shift works on 16-bit
        // lanes and drags bits in from the neighbouring byte, which the mask then removes.
        t.Movdqa(xmm5, xmm4);
        t.Pand(xmm4, xmm7);
        t.Psrlw(xmm5, 4);
        t.Pand(xmm5, xmm7);
        if (name == "qdot_q5") {
            t.Comment("the fifth bits: bit k of qh into lane k of the numbers 0-15 and 16-31");
            // Three unpacks repeat each of the four bytes eight times, bytes 0 and 1 in xmm10,
            // bytes 2 and 3 in xmm11. Masking lane k with bit k mod 8 and comparing turns a set
            // bit into 0xff, which is cut down to 0x10. Bit 9, for example, is bit 1 of byte 1 and
            // ends in lane 9.
            t.Load32(rax, rsi, 2);
            t.MovqToX(xmm10, rax);
            t.Punpcklbw(xmm10, xmm10);
            t.Punpcklbw(xmm10, xmm10);
            t.Movdqa(xmm11, xmm10);
            t.Punpcklbw(xmm10, xmm10);
            t.Punpckhbw(xmm11, xmm11);
            for (auto [bits, nums] : {std::pair{xmm10, xmm4}, std::pair{xmm11, xmm5}}) {
                t.Pand(bits, xmm12);
                t.Pcmpeqb(bits, xmm12);
                t.Pand(bits, xmm13);
                t.Por(nums, bits);
            }
        }
        // The stored numbers are unsigned; taking off 8 for q4 or 16 for q5 gives -8 to 7 or -16
        // to 15. q80Constants has put the right offset in xmm8.
        t.Psubb(xmm4, xmm8);
        t.Psubb(xmm5, xmm8);
        dot16(t, xmm4, 0);
        dot16(t, xmm5, 32);
    }
    hsum(t);
    t.Movdqa(xmm2, xmm14);
    xword(t, xmm3, 0);
    t.Mulsd(xmm2, xmm3);
    t.Mulsd(xmm2, xmm1);
    t.Addsd(xmm6, xmm2);
    nextBlock(t, L, B, 64, 16, false);
}

// Q4_K: 8 sub-blocks of 32 unsigned nibbles, each with a 6-bit scale and minimum.
void qdotQ4K(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qdot_q4k", kBlockContract);
    blocksStart(t, 8, false);
    whileNonZero(t, ".Lqdot_q4k_loop", r9, ".Lqdot_q4k_done");
    halfAt(rt, xmm14, rsi, 0);
    halfAt(rt, xmm15, rsi, 2);
    for (int i = 0; i < 8; i++) {
        t.Pxor(xmm0, xmm0);
        for (int k = 0; k < 2; k++) {
            // Two neighbouring sub-blocks share 32 bytes, the even one in the low nibbles and the
            // odd one in the high. For i = 5 and k = 1 the bytes start at 16 + 64 + 16 = 96, and
            // x's numbers at byte 352, which is number 176.
            t.MovdquLoad(xmm4, rsi, 16 + (i / 2) * 32 + 16 * k);
            if (i % 2) t.Psrlw(xmm4, 4);
            t.Pand(xmm4, xmm7);
            dot16(t, xmm4, 64 * i + 32 * k);
        }
        hsum(t);
        scaleMin(t, i);
        t.Comment(support::Format("sub-block %d: ((d sc) xs) isum - ((dmin m) xs) bsum", i));
        scaledSum(t, 16 * i);
        // The minimum is the same for all 32 numbers of the sub-block, so it multiplies just the
        // sum of x's numbers, which qquant stored beside the scale.
        t.Cvtsi2sd(xmm4, rcx);
        t.Mulsd(xmm4, xmm15);
        t.Mulsd(xmm4, xmm3);
        xword(t, xmm5, 16 * i + 8);
        t.Mulsd(xmm4, xmm5);
        // The minimum's term is taken off first and the accumulator gets one addition per
        // sub-block; two separate additions to xmm6 could round differently.
        t.Subsd(xmm2, xmm4);
        t.Addsd(xmm6, xmm2);
    }
    nextBlock(t, ".Lqdot_q4k", 144, 512, 128, false);
}

// Q6_K: 16 groups of 16 six-bit numbers, each group with a signed byte scale.
void qdotQ6K(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qdot_q6k", kBlockContract);
    blocksStart(t, 8, false);
    bytesConst(t, xmm8, 0x20);
    bytesConst(t, xmm9, 0x03);
    whileNonZero(t, ".Lqdot_q6k_loop", r9, ".Lqdot_q6k_done");
    halfAt(rt, xmm14, rsi, 208);
    for (int i = 0; i < 16; i++) {
        // n picks the half of 128 numbers, part the run of 32 in it, and half the 16 bytes in that
        // run. For i = 13 they are 1, 2 and 16: the low four bits are the high nibbles at byte 80,
        // the top two bits are at byte 176, shifted down by 4.
        const int part = (i >> 1) & 3, half = (i & 1) * 16, n = i / 8;
        t.Pxor(xmm0, xmm0);
        t.MovdquLoad(xmm4, rsi, n * 64 + (part & 1) * 32 + half);
        if (part >= 2) t.Psrlw(xmm4, 4);
        t.Pand(xmm4, xmm7);
        t.MovdquLoad(xmm5, rsi, 128 + n * 32 + half);
        if (part > 0) t.Psrlw(xmm5, uint8_t(2 * part));
        t.Pand(xmm5, xmm9);
        t.Psllw(xmm5, 4);
        t.Por(xmm4, xmm5);
        // Joined, the six bits run from 0 to 63; taking off 32 gives -32 to 31.
        t.Psubb(xmm4, xmm8);
        dot16(t, xmm4, 32 * i);
        hsum(t);
        t.LoadByte(rax, rsi, 192 + i);
        // Shifting up and back arithmetically extends the sign of the byte: 0xf0 becomes -16.
        t.ShlImm(rax, 56);
        t.SarImm(rax, 56);
        // x was quantized in blocks of 32 but a group has 16 numbers, so two groups in a row use
        // the same scale of x.
        scaledSum(t, 16 * (i / 2));
        t.Addsd(xmm6, xmm2);
    }
    nextBlock(t, ".Lqdot_q6k", 210, 512, 128, false);
}

// The frame of qmul and of qrange: the matrix (in qrange, the row at hand), its ggml type, its
// rows (in qrange, the rows left), its cols, x's numbers, the vec (qmul only), where the results
// go (in qrange, the next one), the scratch of x quantized (or 0), a row's bytes, the kernel.
constexpr Slot kRow = -8, kType = -16, kRows = -24, kCols = -32, kX = -40, kVec = -48, kOut = -56,
               kQuant = -64, kRowBytes = -72, kKernel = -80;

// The format is looked up at run time by comparing the type with each entry of kFormats. The
// matching branch settles the row size, the kernel and the form of x, then all meet at the job,
// which qrange or qpar works through.
void qmul(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qmul",
                "rsi = the matrix's bytes, rdx = its ggml type, rcx = rows, r8 = cols, rdi = x's "
                "numbers -> rax = the vec");
    enter(*rt.p, 80);
    storeSlots(t, {{kRow, rsi}, {kType, rdx}, {kRows, rcx}, {kCols, r8}, {kX, rdi}});
    // Zero means that x is used as float32s; qrange tests this to choose which numbers its kernel
    // gets.
    t.StoreImm(rbp, kQuant, 0);
    // newVec takes the length in rcx, which still holds the rows from the entry, and leaves the
    // address of the numbers in rdi.
    newVec(rt, kVec);
    t.Store(rbp, kOut, rdi);
    int i = 0;
    for (const qformat& f : kFormats) {
        const std::string next = support::Format(".Lqmul_not%d", i++);
        const std::string kernel = f.kernel;
        t.Load(rdx, rbp, kType);
        t.CmpImm(rdx, int32_t(f.type));
        t.Jcc(Cond::NE, next);
        t.Load(rax, rbp, kCols);
        // The row's bytes are its blocks times the bytes of a block. With 512 cols and blocks of
        // 256 numbers in 144 bytes, that is 2 * 144 = 288.
        if (f.values > 1) t.SarImm(rax, f.values == 32 ? 5 : 8);
        t.MovImm(rcx, int32_t(f.bytes));
        t.IMul(rax, rcx);
        t.Store(rbp, kRowBytes, rax);
        if (f.avx) {
            // The processor is asked when the program runs, so both kernel forms must be emitted.
            // The address load between the call and the jump changes no flags, and rcx holds the
            // plain kernel unless the AVX one replaces it.
            rt.call("qavx");
            t.LeaRIP(rcx, "mivo_" + kernel);
            t.Test(rax, rax);
            t.Jcc(Cond::E, next + "_sse");
            t.LeaRIP(rcx, "mivo_" + kernel + "_avx");
            rt.need(kernel + "_avx");
            t.Label(next + "_sse");
        } else {
            t.LeaRIP(rcx, "mivo_" + kernel);
        }
        rt.need(kernel);
        t.Store(rbp, kKernel, rcx);
        if (f.values > 1) {
            t.Comment("x as 16-bit numbers in blocks of 32, each block's scale and sum after them");
            t.Load(rcx, rbp, kCols);
            t.Mov(rax, rcx);
            t.ShrImm(rax, 5);
            t.ShlImm(rax, 4);
            // Room for 2 (cols + 16) + 16 (cols / 32) bytes: 256 cols get 544 + 128 = 672, of
            // which the numbers, the gap and the pairs take 656.
            t.Lea(rcx, rcx, 16);
            t.Add(rcx, rcx);
            t.Add(rcx, rax);
            rt.call("alloc");
            t.Store(rbp, kQuant, rax);
            t.Mov(rdi, rax);
            loadSlots(t, {{kX, rsi}, {kCols, rcx}});
            rt.call("qquant");
        }
        t.Jmp(".Lqmul_job");
        t.Label(next);
    }
    t.Comment("no other type reaches here: the library module refuses it; the vec stays zero");
    t.Jmp(".Lqmul_free");
    t.Label(".Lqmul_job");
    qjob(rt);
    t.LeaRIP(r11, "mivo_qjob");
    const std::pair<int32_t, int32_t> copies[] = {
        {kRow, jMatrix}, {kRowBytes, jRowBytes}, {kCols, jCols}, {kQuant, jQuant}, {kX, jX},
        {kOut, jOut},    {kKernel, jKernel},     {kType, jType}, {kRows, jRows}};
    for (auto [from, to] : copies) {
        t.Load(rax, rbp, from);
        t.Store(r11, to, rax);
    }
    // The number of weights decides: below kParallelWeights this thread does rows 0 to rows - 1
    // itself with qrange, from there on qpar takes the job.
    loadSlots(t, {{kRows, rax}, {kCols, rcx}});
    t.IMul(rax, rcx);
    t.CmpImm(rax, int32_t(kParallelWeights));
    t.Jcc(Cond::GE, ".Lqmul_par");
    t.Xor32(rdi, rdi);
    t.Load(rsi, rbp, kRows);
    rt.call("qrange");
    t.Jmp(".Lqmul_free");
    t.Label(".Lqmul_par");
    rt.call("qpar");
    t.Label(".Lqmul_free");
    // The quantized x is shared by all rows through the job, so it may be freed only once the
    // products are done.
    t.Load(rax, rbp, kQuant);
    rt.call("free");
    t.Load(rax, rbp, kVec);
    leave(*rt.p);
}

void qrange(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qrange", "rdi = the first row, rsi = the row after the last, of mivo_qjob");
    enter(*rt.p, 80);
    // The range excludes rsi. Rows 4 to 10, for instance, leave 6 to do: for float32 one group of
    // four and then two single rows.
    t.Mov(rax, rsi);
    t.Sub(rax, rdi);
    t.Store(rbp, kRows, rax);
    qjob(rt);
    t.LeaRIP(r11, "mivo_qjob");
    const std::pair<int32_t, int32_t> copies[] = {{jRowBytes, kRowBytes}, {jCols, kCols},
                                                  {jQuant, kQuant},       {jX, kX},
                                                  {jKernel, kKernel},     {jType, kType}};
    for (auto [from, to] : copies) {
        t.Load(rax, r11, from);
        t.Store(rbp, to, rax);
    }
    // The row pointer and the result pointer both start at the first row of the range, row 3 at 3
    // row sizes and 12 bytes in. Ranges that don't overlap therefore write separate results.
    t.Mov(rax, rdi);
    t.Load(rcx, rbp, kRowBytes);
    t.IMul(rax, rcx);
    t.AddMem(rax, r11, jMatrix);
    t.Store(rbp, kRow, rax);
    t.Lea(rax, rdi, 0);
    t.ShlImm(rax, 2);
    t.AddMem(rax, r11, jOut);
    t.Store(rbp, kOut, rax);
    t.Label(".Lqrange_loop");
    loadJumpIfZero(t, rcx, rbp, kRows, ".Lqrange_done");
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::L, ".Lqrange_one");
    loadJumpIfNonZero(t, rax, rbp, kType, ".Lqrange_one");
    t.Comment("float32 rows four at a time: each row's bits are those of the one-row kernel");
    loadSlots(t, {{kRow, rsi}, {kRowBytes, rdx}, {kX, rdi}, {kCols, rcx}});
    rt.call("qdot_f32x4");
    // Everything the loop needs is kept in the frame and loaded again after each kernel call,
    // since the kernels change many registers.
    t.Load(r10, rbp, kOut);
    storeF32(rt, r10, 0, xmm0);
    storeF32(rt, r10, 4, xmm1);
    storeF32(rt, r10, 8, xmm2);
    storeF32(rt, r10, 12, xmm3);
    t.AddImm(r10, 16);
    t.Store(rbp, kOut, r10);
    t.Load(rax, rbp, kRowBytes);
    t.ShlImm(rax, 2);
    t.AddMem(rax, rbp, kRow);
    t.Store(rbp, kRow, rax);
    t.Load(rcx, rbp, kRows);
    t.SubImm(rcx, 4);
    t.Store(rbp, kRows, rcx);
    t.Jmp(".Lqrange_loop");
    t.Label(".Lqrange_one");
    loadSlots(t, {{kRow, rsi}, {kCols, rcx}, {kQuant, rdi}});
    t.Test(rdi, rdi);
    t.Jcc(Cond::NE, ".Lqrange_quant");
    t.Load(rdi, rbp, kX);
    t.Label(".Lqrange_quant");
    // r8 = rdi + 2 cols + 16, where qquant put the scales and sums. With float kernels rdi is x
    // itself and r8 means nothing, but they don't read it.
    t.Lea(r8, rcx, 8);
    t.Add(r8, r8);
    t.Add(r8, rdi);
    t.CallMem(rbp, kKernel);
    t.Load(r10, rbp, kOut);
    storeF32(rt, r10, 0, xmm0);
    t.AddImm(r10, 4);
    t.Store(rbp, kOut, r10);
    t.Load(rax, rbp, kRowBytes);
    t.AddMem(rax, rbp, kRow);
    t.Store(rbp, kRow, rax);
    decSlot(t, kRows, rcx);
    t.Jmp(".Lqrange_loop");
    t.Label(".Lqrange_done");
    leave(*rt.p);
}

// The result is the sum over rows of w's number times the row. The matrix is walked row by row in
// memory order, with one float64 sum per column that is rounded to float32 at the very end.
void qtmul(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qtmul",
                "rsi = the matrix's float32s, rcx = rows, rdx = cols, rdi = w's numbers -> rax = "
                "the vec");
    // The frame: the matrix, rows, cols, w's numbers, the vec, its numbers, the float64 sums.
    constexpr Slot kMatrix = -8, kRows = -16, kCols = -24, kW = -32, kVec = -40, kNumbers = -48,
                   kSums = -56;
    enter(*rt.p, 64);
    storeSlots(t, {{kMatrix, rsi}, {kRows, rcx}, {kCols, rdx}, {kW, rdi}});
    // newVec wants the length in rcx, and here the result has one number per column, not per row.
    t.Mov(rcx, rdx);
    newVec(rt, kVec);
    t.Store(rbp, kNumbers, rdi);
    t.Load(rcx, rbp, kCols);
    t.ShlImm(rcx, 3);
    t.AddImm(rcx, 16);
    // The first row already adds to these sums and nothing here clears them, so the loop depends
    // on alloc giving zeroed memory. The extra 16 bytes keep the request above zero when there are
    // no cols.
    rt.call("alloc");
    t.Store(rbp, kSums, rax);
    // r12 runs on from one row to the next without being reset, so the rows must lie back to back.
    loadSlots(t, {{kMatrix, r12}, {kW, r13}, {kRows, r14}});
    whileNonZero(t, ".Lqtmul_row", r14, ".Lqtmul_store");
    loadF32(t, xmm7, r13, 0);
    // w's number goes into both lanes, so one multiplication serves two columns; the single column
    // below uses the low lane.
    t.Pshufd(xmm7, xmm7, 0x44);
    loadSlots(t, {{kSums, r8}, {kCols, r9}});
    t.Label(".Lqtmul_pair");
    t.CmpImm(r9, 2);
    t.Jcc(Cond::L, ".Lqtmul_single");
    // Eight bytes are two float32s, widened to two float64s. With 5 cols this runs twice and the
    // last column is done alone, each column still adding in row order.
    t.Load(rax, r12, 0);
    t.MovqToX(xmm0, rax);
    t.Cvtps2pd(xmm0, xmm0);
    t.Mulpd(xmm0, xmm7);
    t.MovdquLoad(xmm1, r8, 0);
    t.Addpd(xmm1, xmm0);
    t.MovdquStore(r8, 0, xmm1);
    t.AddImm(r12, 8);
    t.AddImm(r8, 16);
    t.SubImm(r9, 2);
    t.Jmp(".Lqtmul_pair");
    t.Label(".Lqtmul_single");
    t.Test(r9, r9);
    t.Jcc(Cond::E, ".Lqtmul_next");
    loadF32(t, xmm0, r12, 0);
    t.Mulsd(xmm0, xmm7);
    t.Load(rax, r8, 0);
    t.MovqToX(xmm1, rax);
    t.Addsd(xmm1, xmm0);
    t.MovqFromX(rax, xmm1);
    t.Store(r8, 0, rax);
    t.AddImm(r12, 4);
    t.Label(".Lqtmul_next");
    t.AddImm(r13, 4);
    countDown(t, r14, ".Lqtmul_row", ".Lqtmul_store");
    loadSlots(t, {{kSums, r8}, {kCols, r9}, {kNumbers, r10}});
    whileNonZero(t, ".Lqtmul_out", r9, ".Lqtmul_free");
    t.Load(rax, r8, 0);
    t.MovqToX(xmm0, rax);
    storeF32(rt, r10, 0, xmm0);
    t.AddImm(r8, 8);
    t.AddImm(r10, 4);
    countDown(t, r9, ".Lqtmul_out", ".Lqtmul_free");
    t.Load(rax, rbp, kSums);
    rt.call("free");
    t.Load(rax, rbp, kVec);
    leave(*rt.p);
}

}  // namespace

// Reads the 6-bit scale of sub-block f (0 to 7) into rax and its 6-bit minimum into rcx; rdx is
// changed when f is 4 or more. The first four sit whole in the low bits of bytes 4-7 and 8-11, and
// the spare top two bits of those bytes complete the last four.
void scaleMin(Text& t, int f) {
    if (f < 4) {
        t.LoadByte(rax, rsi, 4 + f);
        t.AndImm(rax, 63);
        t.LoadByte(rcx, rsi, 8 + f);
        t.AndImm(rcx, 63);
        return;
    }
    // For f = 5 with byte 13 = 0xa7, byte 5 = 0xc1 and byte 9 = 0x40, the scale is 7 + 3 * 16 = 55
    // and the minimum 10 + 1 * 16 = 26.
    t.LoadByte(rax, rsi, 8 + f);
    t.AndImm(rax, 15);
    t.LoadByte(rdx, rsi, f);
    t.ShrImm(rdx, 6);
    t.ShlImm(rdx, 4);
    t.Or(rax, rdx);
    t.LoadByte(rcx, rsi, 8 + f);
    t.ShrImm(rcx, 4);
    t.LoadByte(rdx, rsi, 4 + f);
    t.ShrImm(rdx, 6);
    t.ShlImm(rdx, 4);
    t.Or(rcx, rdx);
}

// Sets up what the block loops rely on: r9 = the blocks left (shift 5 for 32 numbers, 8 for 256),
// a zero accumulator in register 6 and the nibble mask in register 7. A kernel must leave these
// alone inside its loop.
void blocksStart(Text& t, uint8_t shift, bool avx) {
    t.Mov(r9, rcx);
    t.ShrImm(r9, shift);
    if (avx) {
        t.Vpxor(ymm6, ymm6, ymm6);
        vbytesConst(t, xmm7, 15);
    } else {
        t.Pxor(xmm6, xmm6);
        bytesConst(t, xmm7, 0x0f);
    }
}

void q80Constants(Text& t, const std::string& kind, bool avx) {
    auto splat = [&](XReg x, uint8_t b) {
        if (avx)
            vbytesConst(t, x, b);
        else
            bytesConst(t, x, b);
    };
    if (kind == "qdot_q4") splat(xmm8, 0x08);
    if (kind != "qdot_q5") return;
    splat(xmm8, 0x10);
    // Byte k of this word has just bit k set, and the shuffle copies it to the upper eight bytes,
    // so each lane tests its own bit of the repeated byte.
    t.MovAbs(rax, int64_t(0x8040201008040201ull));
    if (avx) {
        t.VmovqToX(xmm12, rax);
        t.VpshufdX(xmm12, xmm12, 0x44);
    } else {
        t.MovqToX(xmm12, rax);
        t.Pshufd(xmm12, xmm12, 0x44);
    }
    splat(xmm13, 0x10);
}

// Steps the row, x's numbers and the scale pairs by one block in bytes, then loops or returns the
// accumulator. The steps must agree: 256 numbers of x are 512 bytes and 8 pairs of 16 bytes.
void nextBlock(Text& t, const std::string& L, int32_t row, int32_t x, int32_t scales, bool avx) {
    t.AddImm(rsi, row);
    t.AddImm(rdi, x);
    t.AddImm(r8, scales);
    countDown(t, r9, L + "_loop", L + "_done");
    if (!avx) {
        t.Movdqa(xmm0, xmm6);
        t.Ret();
        return;
    }
    // The AVX2 forms with blocks of 256 keep 88 bytes of stack.
    t.VmovapdX(xmm0, xmm6);
    // Clearing the upper halves avoids slow switches to the SSE code that runs next; the result is
    // in the low half of register 0 and survives.
    t.Vzeroupper();
    // A kernel that ends here must have lowered rsp by exactly 88, or the return would take a
    // wrong address.
    t.AddImm(rsp, 88);
    t.Ret();
}

void qmatKernels(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"qdot_q4k", qdotQ4K}, {"qdot_q6k", qdotQ6K}, {"qmul", qmul},     {"qrange", qrange},
        {"qtmul", qtmul},      {"half", half},        {"qquant", qquant}, {"qdot_f32x4", qdotF32x4},
    };
    f.add(routines);
    // The shared emitters choose their code by comparing the name, with the last format as the
    // fallback, so a name added here needs its own branch there.
    for (std::string_view n : {"qdot_f32", "qdot_f16", "qdot_bf16"}) f.add(n, qdotFloat);
    for (std::string_view n : {"qdot_q8", "qdot_q4", "qdot_q5"}) f.add(n, qdotQ80);
}

}  // namespace mivo::codegen
