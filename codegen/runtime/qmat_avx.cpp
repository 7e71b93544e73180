// The AVX2 forms of the row kernels and the run-time test that chooses them. They take four
// blocks (or four F16 numbers) a step; the integer sums of a block are exact, the float64
// products keep the SSE2 kernels' grouping lane by lane, and the four terms go into the
// accumulator one after another in block order, never as a tree, so both forms give the same
// bits. No FMA: a fused multiply-add would skip a rounding.
#include "codegen/runtime/numeric.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

void vbytesConst(Text& t, XReg x, uint8_t b) {
    t.MovAbs(rax, int64_t(uint64_t(b) * 0x0101010101010101ull));
    t.VmovqToX(x, rax);
    t.VpshufdX(x, x, 0x44);
}

namespace {

// xmm1 = the exact sum of ymm0's eight 32-bit lanes, as a float64; changes rax.
void vhsum(Text& t) {
    t.Vextracti128(xmm1, ymm0, 1);
    t.VpadddX(xmm0, xmm0, xmm1);
    t.VpshufdX(xmm1, xmm0, 0x4e);
    t.VpadddX(xmm0, xmm0, xmm1);
    t.VpshufdX(xmm1, xmm0, 0xb1);
    t.VpadddX(xmm0, xmm0, xmm1);
    t.VmovqFromX(rax, xmm0);
    t.ShlImm(rax, 32);
    t.SarImm(rax, 32);
    t.Vcvtsi2sd(xmm1, xmm1, rax);
}

// ymm1 lane i = the exact sum of ymm_i's eight lanes, i = 0 to 3, as float64s.
void fourSums(Text& t) {
    t.Vphaddd(ymm0, ymm0, ymm1);
    t.Vphaddd(ymm2, ymm2, ymm3);
    t.Vphaddd(ymm0, ymm0, ymm2);
    t.Vextracti128(xmm1, ymm0, 1);
    t.VpadddX(xmm0, xmm0, xmm1);
    t.Vcvtdq2pd(ymm1, xmm0);
}

// xmm6 += the four lanes of a, lane 0 first, each addition rounded on its own.
void addInOrder(Text& t, YReg a) {
    const XReg x{a.n};
    t.Vaddsd(xmm6, xmm6, x);
    t.VunpckhpdX(xmm3, x, x);
    t.Vaddsd(xmm6, xmm6, xmm3);
    t.Vextractf128(x, a, 1);
    t.Vaddsd(xmm6, xmm6, x);
    t.VunpckhpdX(xmm3, x, x);
    t.Vaddsd(xmm6, xmm6, xmm3);
}

// The four half-precision numbers in rax as the four float64 lanes of a, the lowest first.
void halvesToLanes(Text& t, YReg a) {
    const XReg x{a.n};
    t.VmovqToX(x, rax);
    t.Vcvtph2ps(x, x);
    t.Vcvtps2pd(a, x);
}

// The half-precision number at [base + disp] in the four float64 lanes of a; changes rax, rcx.
void halfFour(Text& t, YReg a, Reg base, int32_t disp) {
    t.Load16(rax, base, disp);
    t.MovAbs(rcx, 0x0001000100010001);
    t.IMul(rax, rcx);
    halvesToLanes(t, a);
}

// x = the half-precision number at [base + disp] as a float64; changes rax.
void halfOne(Text& t, XReg x, Reg base, int32_t disp) {
    t.Load16(rax, base, disp);
    t.VmovqToX(x, rax);
    t.Vcvtph2ps(x, x);
    t.Vcvtss2sd(x, x, x);
}

constexpr std::string_view kBlockContract =
    "rsi = the row, rdi = x's 16-bit numbers, r8 = its blocks' scales and sums, rcx = how many -> "
    "xmm0 = the product";

// The 32 products of block i of a Q8_0, Q4_0 or Q5_0 row with x as eight partial sums in ymm_i.
void blockProducts(Text& t, const std::string& kind, int32_t B, int i) {
    const int32_t c = B * i;
    if (kind == "qdot_q8") {
        t.VpmovsxbwMem(ymm4, rsi, c + 2);
        t.VpmovsxbwMem(ymm5, rsi, c + 18);
    } else {
        t.VmovdquLoadX(xmm4, rsi, c + (kind == "qdot_q4" ? 2 : 6));
        t.VpsrlwX(xmm5, xmm4, 4);
        t.VpandX(xmm4, xmm4, xmm7);
        t.VpandX(xmm5, xmm5, xmm7);
        if (kind == "qdot_q5") {
            t.Load32(rax, rsi, c + 2);
            t.VmovqToX(xmm10, rax);
            t.VpunpcklbwX(xmm10, xmm10, xmm10);
            t.VpunpcklbwX(xmm10, xmm10, xmm10);
            t.VpunpckhbwX(xmm11, xmm10, xmm10);
            t.VpunpcklbwX(xmm10, xmm10, xmm10);
            for (auto [bits, nums] : {std::pair{xmm10, xmm4}, std::pair{xmm11, xmm5}}) {
                t.VpandX(bits, bits, xmm12);
                t.VpcmpeqbX(bits, bits, xmm12);
                t.VpandX(bits, bits, xmm13);
                t.VporX(nums, nums, bits);
            }
        }
        t.VpsubbX(xmm4, xmm4, xmm8);
        t.VpsubbX(xmm5, xmm5, xmm8);
        t.Vpmovsxbw(ymm4, xmm4);
        t.Vpmovsxbw(ymm5, xmm5);
    }
    t.VpmaddwdMem(ymm4, ymm4, rdi, 64 * i);
    t.VpmaddwdMem(ymm5, ymm5, rdi, 64 * i + 32);
    t.Vpaddd(YReg{uint8_t(i)}, ymm4, ymm5);
}

void qdotQ80Avx(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const std::string kind = name.substr(0, name.size() - 4);
    const std::string L = ".L" + name;
    const int32_t B = kind == "qdot_q8" ? 34 : kind == "qdot_q4" ? 18 : 22;
    routineHead(t, name, kBlockContract);
    blocksStart(t, 5, true);
    q80Constants(t, kind, true);
    t.Label(L + "_four");
    t.CmpImm(r9, 4);
    t.Jcc(Cond::L, L + "_one");
    for (int i = 0; i < 4; i++) blockProducts(t, kind, B, i);
    fourSums(t);
    t.Comment("the four blocks' scales, then (d xd) S lane by lane");
    t.Load16(rax, rsi, 0);
    for (int i = 1; i < 4; i++) {
        t.Load16(rcx, rsi, B * i);
        t.ShlImm(rcx, uint8_t(16 * i));
        t.Or(rax, rcx);
    }
    halvesToLanes(t, ymm2);
    t.VmovupdLoad(ymm3, r8, 0);
    t.VmovupdLoad(ymm4, r8, 32);
    t.Vunpcklpd(ymm3, ymm3, ymm4);
    t.Vpermpd(ymm3, ymm3, 0xd8);
    t.Vmulpd(ymm2, ymm2, ymm3);
    t.Vmulpd(ymm2, ymm2, ymm1);
    addInOrder(t, ymm2);
    t.AddImm(rsi, 4 * B);
    t.AddImm(rdi, 256);
    t.AddImm(r8, 64);
    t.SubImm(r9, 4);
    t.Jmp(L + "_four");
    whileNonZero(t, L + "_one", r9, L + "_done");
    blockProducts(t, kind, B, 0);
    vhsum(t);
    halfOne(t, xmm2, rsi, 0);
    t.Load(rax, r8, 0);
    t.VmovqToX(xmm3, rax);
    t.Vmulsd(xmm2, xmm2, xmm3);
    t.Vmulsd(xmm2, xmm2, xmm1);
    t.Vaddsd(xmm6, xmm6, xmm2);
    t.AddImm(rsi, B);
    t.AddImm(rdi, 64);
    t.AddImm(r8, 16);
    countDown(t, r9, L + "_one", L + "_done");
    t.VmovapdX(xmm0, xmm6);
    t.Vzeroupper();
    t.Ret();
}

// Stack: the four sub-blocks' scales at rsp and their minimums at rsp + 16, as 32-bit numbers.
void qdotQ4KAvx(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qdot_q4k_avx", kBlockContract);
    t.SubImm(rsp, 88);
    blocksStart(t, 8, true);
    whileNonZero(t, ".Lqdot_q4k_avx_loop", r9, ".Lqdot_q4k_avx_done");
    halfFour(t, ymm10, rsi, 0);
    halfFour(t, ymm11, rsi, 2);
    for (int h = 0; h < 2; h++) {
        for (int j = 0; j < 4; j++) {
            const int f = 4 * h + j;
            for (int k = 0; k < 2; k++) {
                t.VmovdquLoadX(xmm4, rsi, 16 + (f / 2) * 32 + 16 * k);
                if (f % 2) t.VpsrlwX(xmm4, xmm4, 4);
                t.VpandX(xmm4, xmm4, xmm7);
                t.Vpmovsxbw(ymm4, xmm4);
                t.VpmaddwdMem(k == 0 ? ymm5 : ymm4, ymm4, rdi, 64 * f + 32 * k);
            }
            t.Vpaddd(YReg{uint8_t(j)}, ymm4, ymm5);
            scaleMin(t, f);
            t.Store32(rsp, 4 * j, rax);
            t.Store32(rsp, 16 + 4 * j, rcx);
        }
        fourSums(t);
        t.Comment("((d sc) xd) S - ((dmin m) xd) msum, lane by lane");
        t.VmovdquLoadX(xmm2, rsp, 0);
        t.Vcvtdq2pd(ymm2, xmm2);
        t.Vmulpd(ymm2, ymm10, ymm2);
        t.VmovdquLoadX(xmm4, rsp, 16);
        t.Vcvtdq2pd(ymm4, xmm4);
        t.Vmulpd(ymm4, ymm11, ymm4);
        t.VmovupdLoad(ymm0, r8, 64 * h);
        t.VmovupdLoad(ymm3, r8, 64 * h + 32);
        t.Vunpcklpd(ymm5, ymm0, ymm3);
        t.Vpermpd(ymm5, ymm5, 0xd8);
        t.Vunpckhpd(ymm0, ymm0, ymm3);
        t.Vpermpd(ymm0, ymm0, 0xd8);
        t.Vmulpd(ymm2, ymm2, ymm5);
        t.Vmulpd(ymm2, ymm2, ymm1);
        t.Vmulpd(ymm4, ymm4, ymm5);
        t.Vmulpd(ymm4, ymm4, ymm0);
        t.Vsubpd(ymm2, ymm2, ymm4);
        addInOrder(t, ymm2);
    }
    nextBlock(t, ".Lqdot_q4k_avx", 144, 512, 128, true);
}

void qdotQ6KAvx(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qdot_q6k_avx", kBlockContract);
    t.SubImm(rsp, 88);
    blocksStart(t, 8, true);
    vbytesConst(t, xmm8, 32);
    vbytesConst(t, xmm9, 3);
    whileNonZero(t, ".Lqdot_q6k_avx_loop", r9, ".Lqdot_q6k_avx_done");
    halfFour(t, ymm10, rsi, 208);
    for (int q = 0; q < 4; q++) {
        for (int j = 0; j < 4; j++) {
            const int f = 4 * q + j, g = f % 8;
            t.VmovdquLoadX(xmm4, rsi, 64 * (f / 8) + 32 * ((g / 2) % 2) + 16 * (f % 2));
            if (g >= 4) t.VpsrlwX(xmm4, xmm4, 4);
            t.VpandX(xmm4, xmm4, xmm7);
            t.VmovdquLoadX(xmm5, rsi, 128 + 32 * (f / 8) + 16 * (f % 2));
            if (g / 2 != 0) t.VpsrlwX(xmm5, xmm5, uint8_t(2 * (g / 2)));
            t.VpandX(xmm5, xmm5, xmm9);
            t.VpsllwX(xmm5, xmm5, 4);
            t.VporX(xmm4, xmm4, xmm5);
            t.VpsubbX(xmm4, xmm4, xmm8);
            t.Vpmovsxbw(ymm4, xmm4);
            t.VpmaddwdMem(YReg{uint8_t(j)}, ymm4, rdi, 32 * f);
        }
        fourSums(t);
        t.Comment("((d sc) xd) S, two groups to each block of x");
        t.VpmovsxbdMemX(xmm3, rsi, 192 + 4 * q);
        t.Vcvtdq2pd(ymm3, xmm3);
        t.Vmulpd(ymm2, ymm10, ymm3);
        t.VmovupdLoad(ymm5, r8, 32 * q);
        t.Vpermpd(ymm5, ymm5, 0xa0);
        t.Vmulpd(ymm2, ymm2, ymm5);
        t.Vmulpd(ymm2, ymm2, ymm1);
        addInOrder(t, ymm2);
    }
    nextBlock(t, ".Lqdot_q6k_avx", 210, 512, 128, true);
}

void qdotF16Avx(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "qdot_f16_avx",
                "rsi = the row, rdi = x's numbers, rcx = how many -> xmm0 = their product");
    t.Mov(r9, rcx);
    t.Vpxor(ymm6, ymm6, ymm6);
    t.Label(".Lqdot_f16_avx_four");
    t.CmpImm(r9, 4);
    t.Jcc(Cond::L, ".Lqdot_f16_avx_one");
    t.Load(rax, rsi, 0);
    halvesToLanes(t, ymm1);
    t.VmovdquLoadX(xmm2, rdi, 0);
    t.Vcvtps2pd(ymm2, xmm2);
    t.Vmulpd(ymm1, ymm1, ymm2);
    addInOrder(t, ymm1);
    t.AddImm(rsi, 8);
    t.AddImm(rdi, 16);
    t.SubImm(r9, 4);
    t.Jmp(".Lqdot_f16_avx_four");
    whileNonZero(t, ".Lqdot_f16_avx_one", r9, ".Lqdot_f16_avx_done");
    halfOne(t, xmm1, rsi, 0);
    t.Load32(rax, rdi, 0);
    t.VmovqToX(xmm2, rax);
    t.Vcvtss2sd(xmm2, xmm2, xmm2);
    t.Vmulsd(xmm1, xmm1, xmm2);
    t.Vaddsd(xmm6, xmm6, xmm1);
    t.AddImm(rsi, 2);
    t.AddImm(rdi, 4);
    countDown(t, r9, ".Lqdot_f16_avx_one", ".Lqdot_f16_avx_done");
    t.VmovapdX(xmm0, xmm6);
    t.Vzeroupper();
    t.Ret();
}

// The processor must have AVX, F16C and AVX2 and the system must save the YMM state; then
// MIVO_NOAVX can still keep the program to SSE2. The answer is kept in mivo_avx (0 not yet
// known, 1 yes, 2 no).
void qavx(runtime& rt) {
    Text& t = rt.p->Text;
    if (!rt.p->Data.Has("mivo_avx")) rt.p->Data.Quad("mivo_avx", 0);
    routineHead(t, "qavx", "-> rax = 1 if the AVX2 kernels are used");
    t.LoadRIP(rax, "mivo_avx");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lqavx_known");
    t.Push(rbx);
    t.Xor32(rax, rax);
    t.Cpuid();
    t.CmpImm(rax, 7);
    t.Jcc(Cond::L, ".Lqavx_no");
    t.MovImm(rax, 1);
    t.Cpuid();
    t.AndImm(rcx, 0x38000000);
    t.CmpImm(rcx, 0x38000000);
    t.Jcc(Cond::NE, ".Lqavx_no");
    t.Xor32(rcx, rcx);
    t.Xgetbv();
    t.AndImm(rax, 6);
    t.CmpImm(rax, 6);
    t.Jcc(Cond::NE, ".Lqavx_no");
    t.MovImm(rax, 7);
    t.Xor32(rcx, rcx);
    t.Cpuid();
    t.Bt(rbx, 5);
    t.Jcc(Cond::AE, ".Lqavx_no");
    t.Pop(rbx);
    rt.call("os_noavx");
    t.MovImm(rcx, 1);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lqavx_store");
    t.MovImm(rcx, 2);
    t.Jmp(".Lqavx_store");
    t.Label(".Lqavx_no");
    t.Pop(rbx);
    t.MovImm(rcx, 2);
    t.Label(".Lqavx_store");
    t.StoreRIP("mivo_avx", rcx);
    t.Label(".Lqavx_known");
    t.LoadRIP(rcx, "mivo_avx");
    t.CmpImm(rcx, 1);
    t.MovImm(rax, 0);
    t.Jcc(Cond::NE, ".Lqavx_done");
    t.MovImm(rax, 1);
    t.Label(".Lqavx_done");
    t.Ret();
}

}  // namespace

void avxKernels(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"qavx", qavx},
        {"qdot_q4k_avx", qdotQ4KAvx},
        {"qdot_q6k_avx", qdotQ6KAvx},
        {"qdot_f16_avx", qdotF16Avx},
    };
    f.add(routines);
    for (std::string_view n : {"qdot_q8_avx", "qdot_q4_avx", "qdot_q5_avx"}) f.add(n, qdotQ80Avx);
}

}  // namespace mivo::codegen
