// The VEX-encoded AVX and AVX2 forms.
#include <gtest/gtest.h>

#include "asm/testing.h"
#include "asm/x64.h"

namespace mivo::assembler {
namespace {

using testing::Case;

// A row holds the call, the expected bytes and the expected listing text. Register numbers above 7
// are placed in different operand positions on purpose: vpand with xmm12 as destination clears the
// inverted R bit (71), vpor with xmm15 as first source clears all of vvvv (81), and both keep the
// two-byte prefix. A high register in the rm position, as in vpaddd with ymm10, moves to C4. The
// memory rows also exercise the special bases: r12 and rsp add the SIB byte 24, and rbp - 64 takes
// a one-byte displacement, C0.
const Case kAVX[] = {
    {[](Text& t) { t.Vmulpd(ymm2, ymm2, ymm1); }, "C5 ED 59 D1", "vmulpd ymm2, ymm2, ymm1"},
    // W set, or map 0F 38 / 0F 3A, or an rm register above 7: the three-byte prefix.
    {[](Text& t) { t.Vpermpd(ymm0, ymm1, 0xD8); }, "C4 E3 FD 01 C1 D8", "vpermpd ymm0, ymm1, 216"},
    {[](Text& t) { t.VpmaddwdMem(ymm0, ymm0, rsi, 32); }, "C5 FD F5 46 20",
     "vpmaddwd ymm0, ymm0, ymmword ptr [rsi + 32]"},
    {[](Text& t) { t.VpmaddwdMem(ymm9, ymm10, r12, 0); }, "C4 41 2D F5 0C 24",
     "vpmaddwd ymm9, ymm10, ymmword ptr [r12]"},
    {[](Text& t) { t.VmovupdLoad(ymm1, r9, 0); }, "C4 C1 7D 10 09",
     "vmovupd ymm1, ymmword ptr [r9]"},
    {[](Text& t) { t.VmovupdLoad(ymm8, rbp, -64); }, "C5 7D 10 45 C0",
     "vmovupd ymm8, ymmword ptr [rbp - 64]"},
    {[](Text& t) { t.VmovqToX(xmm0, rax); }, "C4 E1 F9 6E C0", "vmovq xmm0, rax"},
    {[](Text& t) { t.VmovqToX(xmm8, r9); }, "C4 41 F9 6E C1", "vmovq xmm8, r9"},
    {[](Text& t) { t.VmovqFromX(rax, xmm0); }, "C4 E1 F9 7E C0", "vmovq rax, xmm0"},
    {[](Text& t) { t.VmovqFromX(r11, xmm2); }, "C4 C1 F9 7E D3", "vmovq r11, xmm2"},
    {[](Text& t) { t.Vcvtsi2sd(xmm0, xmm0, rax); }, "C4 E1 FB 2A C0", "vcvtsi2sd xmm0, xmm0, rax"},
    {[](Text& t) { t.Vcvtsi2sd(xmm1, xmm9, r8); }, "C4 C1 B3 2A C8", "vcvtsi2sd xmm1, xmm9, r8"},
    {[](Text& t) { t.VpsrlwX(xmm1, xmm2, 8); }, "C5 F1 71 D2 08", "vpsrlw xmm1, xmm2, 8"},
    {[](Text& t) { t.VpsllwX(xmm3, xmm4, 1); }, "C5 E1 71 F4 01", "vpsllw xmm3, xmm4, 1"},
    {[](Text& t) { t.Vextracti128(xmm1, ymm0, 1); }, "C4 E3 7D 39 C1 01",
     "vextracti128 xmm1, ymm0, 1"},
    {[](Text& t) { t.Vextractf128(xmm9, ymm2, 1); }, "C4 C3 7D 19 D1 01",
     "vextractf128 xmm9, ymm2, 1"},
    {[](Text& t) { t.VpmovsxbwMem(ymm1, rdi, 16); }, "C4 E2 7D 20 4F 10",
     "vpmovsxbw ymm1, xmmword ptr [rdi + 16]"},
    {[](Text& t) { t.VpmovsxbdMemX(xmm1, rsi, 0); }, "C4 E2 79 21 0E",
     "vpmovsxbd xmm1, dword ptr [rsi]"},
    {[](Text& t) { t.Vpmovsxbw(ymm0, xmm1); }, "C4 E2 7D 20 C1", "vpmovsxbw ymm0, xmm1"},
    {[](Text& t) { t.Vcvtdq2pd(ymm0, xmm1); }, "C5 FE E6 C1", "vcvtdq2pd ymm0, xmm1"},
    {[](Text& t) { t.Vcvtps2pd(ymm2, xmm3); }, "C5 FC 5A D3", "vcvtps2pd ymm2, xmm3"},
    {[](Text& t) { t.VpshufdX(xmm0, xmm1, 27); }, "C5 F9 70 C1 1B", "vpshufd xmm0, xmm1, 27"},
    {[](Text& t) { t.VmovdquLoadX(xmm0, rsp, 8); }, "C5 FA 6F 44 24 08",
     "vmovdqu xmm0, xmmword ptr [rsp + 8]"},
    {[](Text& t) { t.VmovapdX(xmm1, xmm2); }, "C5 F9 28 CA", "vmovapd xmm1, xmm2"},
    {[](Text& t) { t.VmovapdX(xmm8, xmm0); }, "C5 79 28 C0", "vmovapd xmm8, xmm0"},
    // GNU as encodes this move as the store form 29 to get the two-byte prefix (C5 79 29 C0);
    // both mean the same instruction, so the outside check compares disassembly here.
    {[](Text& t) { t.VmovapdX(xmm0, xmm8); }, "C4 C1 79 28 C0", "vmovapd xmm0, xmm8", -1, "", true},
    {[](Text& t) { t.Vcvtph2ps(xmm0, xmm1); }, "C4 E2 79 13 C1", "vcvtph2ps xmm0, xmm1"},
    {[](Text& t) { t.Vsubpd(ymm0, ymm1, ymm2); }, "C5 F5 5C C2", "vsubpd ymm0, ymm1, ymm2"},
    {[](Text& t) { t.Vpaddd(ymm8, ymm9, ymm10); }, "C4 41 35 FE C2", "vpaddd ymm8, ymm9, ymm10"},
    {[](Text& t) { t.Vpxor(ymm0, ymm0, ymm0); }, "C5 FD EF C0", "vpxor ymm0, ymm0, ymm0"},
    {[](Text& t) { t.Vunpcklpd(ymm1, ymm2, ymm3); }, "C5 ED 14 CB", "vunpcklpd ymm1, ymm2, ymm3"},
    {[](Text& t) { t.Vunpckhpd(ymm1, ymm2, ymm3); }, "C5 ED 15 CB", "vunpckhpd ymm1, ymm2, ymm3"},
    {[](Text& t) { t.Vphaddd(ymm0, ymm1, ymm2); }, "C4 E2 75 02 C2", "vphaddd ymm0, ymm1, ymm2"},
    {[](Text& t) { t.VpadddX(xmm0, xmm1, xmm2); }, "C5 F1 FE C2", "vpaddd xmm0, xmm1, xmm2"},
    {[](Text& t) { t.VpandX(xmm12, xmm1, xmm2); }, "C5 71 DB E2", "vpand xmm12, xmm1, xmm2"},
    {[](Text& t) { t.VporX(xmm0, xmm15, xmm2); }, "C5 81 EB C2", "vpor xmm0, xmm15, xmm2"},
    {[](Text& t) { t.VpsubbX(xmm0, xmm1, xmm2); }, "C5 F1 F8 C2", "vpsubb xmm0, xmm1, xmm2"},
    {[](Text& t) { t.VpcmpeqbX(xmm0, xmm1, xmm2); }, "C5 F1 74 C2", "vpcmpeqb xmm0, xmm1, xmm2"},
    {[](Text& t) { t.VpunpcklbwX(xmm0, xmm1, xmm2); }, "C5 F1 60 C2",
     "vpunpcklbw xmm0, xmm1, xmm2"},
    {[](Text& t) { t.VpunpckhbwX(xmm0, xmm1, xmm2); }, "C5 F1 68 C2",
     "vpunpckhbw xmm0, xmm1, xmm2"},
    {[](Text& t) { t.VunpckhpdX(xmm0, xmm1, xmm2); }, "C5 F1 15 C2", "vunpckhpd xmm0, xmm1, xmm2"},
    {[](Text& t) { t.Vaddsd(xmm0, xmm1, xmm2); }, "C5 F3 58 C2", "vaddsd xmm0, xmm1, xmm2"},
    {[](Text& t) { t.Vmulsd(xmm0, xmm1, xmm2); }, "C5 F3 59 C2", "vmulsd xmm0, xmm1, xmm2"},
    {[](Text& t) { t.Vcvtss2sd(xmm0, xmm0, xmm1); }, "C5 FA 5A C1", "vcvtss2sd xmm0, xmm0, xmm1"},
    {[](Text& t) { t.Vzeroupper(); }, "C5 F8 77", "vzeroupper"},
};

// Compares against the bytes and text written in the table, so it needs no outside tool. When a
// form is added to the encoder, a row here covers both this test and the next one. Rows with an
// immediate should keep the two notations in step: hex in the byte column, decimal in the text, as
// in 1B and 27 for vpshufd.
TEST(AVX, Encodes) {
    testing::RunCases(kAVX);
}
// Checks the same table against an independent assembler, which catches a row whose expected bytes
// repeat a mistake in the encoder. Two encodings of one instruction can both be valid, so a new
// form for which GNU as prefers another encoding needs the trailing true that the vmovapd xmm0,
// xmm8 row carries.
TEST(AVX, MatchesGnuAs) {
    testing::GasCheck(kAVX);
}

}  // namespace
}  // namespace mivo::assembler
