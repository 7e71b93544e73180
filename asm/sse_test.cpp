// The SSE, SSE2 to SSE4 and AES-NI encoders.
#include <gtest/gtest.h>

#include "asm/testing.h"
#include "asm/x64.h"

namespace mivo::assembler {
namespace {

using testing::Case;

// Each row pairs an emitting call with the bytes and the listing line it must give; a row with a
// rel32 field adds its offset and symbol. Registers below and above xmm8 are mixed so that the REX
// byte comes and goes: mulsd xmm3, xmm12 is F2 41 0F 59 DC, where 41 carries the high bit of xmm12
// and DC is mod 3, reg 3, rm 4. In the shifts by an immediate the reg field selects the operation
// instead: D1, E2 and F3 hold 2, 4 and 6 there for psrlw, psraw and psllw.
const Case kSSE[] = {
    {[](Text& t) { t.Addsd(xmm0, xmm1); }, "F2 0F 58 C1", "addsd xmm0, xmm1"},
    {[](Text& t) { t.Mulsd(xmm3, xmm12); }, "F2 41 0F 59 DC", "mulsd xmm3, xmm12"},
    {[](Text& t) { t.Subsd(xmm9, xmm2); }, "F2 44 0F 5C CA", "subsd xmm9, xmm2"},
    {[](Text& t) { t.Divsd(xmm0, xmm7); }, "F2 0F 5E C7", "divsd xmm0, xmm7"},
    {[](Text& t) { t.Sqrtsd(xmm1, xmm1); }, "F2 0F 51 C9", "sqrtsd xmm1, xmm1"},
    {[](Text& t) { t.Cvtsd2ss(xmm0, xmm0); }, "F2 0F 5A C0", "cvtsd2ss xmm0, xmm0"},
    {[](Text& t) { t.Cvtss2sd(xmm2, xmm2); }, "F3 0F 5A D2", "cvtss2sd xmm2, xmm2"},
    // The mandatory prefix comes before the REX byte.
    {[](Text& t) { t.Ucomisd(xmm8, xmm15); }, "66 45 0F 2E C7", "ucomisd xmm8, xmm15"},
    {[](Text& t) { t.Cvtps2pd(xmm9, xmm1); }, "44 0F 5A C9", "cvtps2pd xmm9, xmm1"},
    {[](Text& t) { t.Cvtps2pd(xmm0, xmm1); }, "0F 5A C1", "cvtps2pd xmm0, xmm1"},
    {[](Text& t) { t.Pxor(xmm0, xmm0); }, "66 0F EF C0", "pxor xmm0, xmm0"},
    {[](Text& t) { t.Pxor(xmm8, xmm0); }, "66 44 0F EF C0", "pxor xmm8, xmm0"},
    {[](Text& t) { t.Pxor(xmm0, xmm8); }, "66 41 0F EF C0", "pxor xmm0, xmm8"},
    {[](Text& t) { t.Movdqa(xmm1, xmm2); }, "66 0F 6F CA", "movdqa xmm1, xmm2"},
    {[](Text& t) { t.Por(xmm3, xmm4); }, "66 0F EB DC", "por xmm3, xmm4"},
    {[](Text& t) { t.Pand(xmm5, xmm6); }, "66 0F DB EE", "pand xmm5, xmm6"},
    {[](Text& t) { t.Psubb(xmm0, xmm1); }, "66 0F F8 C1", "psubb xmm0, xmm1"},
    {[](Text& t) { t.Pcmpeqb(xmm10, xmm11); }, "66 45 0F 74 D3", "pcmpeqb xmm10, xmm11"},
    {[](Text& t) { t.Paddd(xmm0, xmm1); }, "66 0F FE C1", "paddd xmm0, xmm1"},
    {[](Text& t) { t.Punpcklbw(xmm0, xmm1); }, "66 0F 60 C1", "punpcklbw xmm0, xmm1"},
    {[](Text& t) { t.Punpckhbw(xmm0, xmm1); }, "66 0F 68 C1", "punpckhbw xmm0, xmm1"},
    {[](Text& t) { t.Pmaddwd(xmm2, xmm3); }, "66 0F F5 D3", "pmaddwd xmm2, xmm3"},
    {[](Text& t) { t.Mulpd(xmm0, xmm1); }, "66 0F 59 C1", "mulpd xmm0, xmm1"},
    {[](Text& t) { t.Addpd(xmm0, xmm1); }, "66 0F 58 C1", "addpd xmm0, xmm1"},
    {[](Text& t) { t.Pshufd(xmm1, xmm2, 78); }, "66 0F 70 CA 4E", "pshufd xmm1, xmm2, 78"},
    {[](Text& t) { t.Pshufd(xmm1, xmm2, 0); }, "66 0F 70 CA 00", "pshufd xmm1, xmm2, 0"},
    {[](Text& t) { t.Pshufb(xmm10, xmm1); }, "66 44 0F 38 00 D1", "pshufb xmm10, xmm1"},
    {[](Text& t) { t.Aesenc(xmm0, xmm1); }, "66 0F 38 DC C1", "aesenc xmm0, xmm1"},
    {[](Text& t) { t.Aesenclast(xmm0, xmm15); }, "66 41 0F 38 DD C7", "aesenclast xmm0, xmm15"},
    {[](Text& t) { t.Pclmulqdq(xmm3, xmm1, 17); }, "66 0F 3A 44 D9 11", "pclmulqdq xmm3, xmm1, 17"},
    {[](Text& t) { t.Aeskeygenassist(xmm2, xmm1, 255); }, "66 0F 3A DF D1 FF",
     "aeskeygenassist xmm2, xmm1, 255"},
    {[](Text& t) { t.Psrlw(xmm1, 8); }, "66 0F 71 D1 08", "psrlw xmm1, 8"},
    {[](Text& t) { t.Psraw(xmm2, 1); }, "66 0F 71 E2 01", "psraw xmm2, 1"},
    {[](Text& t) { t.Psllw(xmm3, 4); }, "66 0F 71 F3 04", "psllw xmm3, 4"},
    {[](Text& t) { t.Psrld(xmm4, 31); }, "66 0F 72 D4 1F", "psrld xmm4, 31"},
    {[](Text& t) { t.Pslld(xmm12, 0); }, "66 41 0F 72 F4 00", "pslld xmm12, 0"},
    {[](Text& t) { t.Psrldq(xmm9, 8); }, "66 41 0F 73 D9 08", "psrldq xmm9, 8"},
    {[](Text& t) { t.Pslldq(xmm0, 4); }, "66 0F 73 F8 04", "pslldq xmm0, 4"},
    // Both movq directions keep the xmm register in the reg field.
    {[](Text& t) { t.MovqToX(xmm0, rax); }, "66 48 0F 6E C0", "movq xmm0, rax"},
    {[](Text& t) { t.MovqToX(xmm9, r10); }, "66 4D 0F 6E CA", "movq xmm9, r10"},
    {[](Text& t) { t.MovqFromX(r9, xmm12); }, "66 4D 0F 7E E1", "movq r9, xmm12"},
    {[](Text& t) { t.MovqFromX(rax, xmm1); }, "66 48 0F 7E C8", "movq rax, xmm1"},
    {[](Text& t) { t.Cvtsi2sd(xmm1, r8); }, "F2 49 0F 2A C8", "cvtsi2sd xmm1, r8"},
    {[](Text& t) { t.Cvttsd2si(rax, xmm9); }, "F2 49 0F 2C C1", "cvttsd2si rax, xmm9"},
    {[](Text& t) { t.Cvttsd2si(r11, xmm0); }, "F2 4C 0F 2C D8", "cvttsd2si r11, xmm0"},
    {[](Text& t) { t.MovdquLoad(xmm8, r12, -16); }, "F3 45 0F 6F 44 24 F0",
     "movdqu xmm8, xmmword ptr [r12 - 16]"},
    {[](Text& t) { t.MovdquLoad(xmm0, rbp, 0); }, "F3 0F 6F 45 00",
     "movdqu xmm0, xmmword ptr [rbp]"},
    {[](Text& t) { t.MovdquStore(rsp, 32, xmm1); }, "F3 0F 7F 4C 24 20",
     "movdqu xmmword ptr [rsp + 32], xmm1"},
    {[](Text& t) { t.MovdquStore(rdi, 256, xmm15); }, "F3 44 0F 7F BF 00 01 00 00",
     "movdqu xmmword ptr [rdi + 256], xmm15"},
    {[](Text& t) { t.MovsdLoad(xmm8, rbp, -104); }, "F2 44 0F 10 45 98",
     "movsd xmm8, qword ptr [rbp - 104]"},
    {[](Text& t) { t.MovsdLoad(xmm2, r12, 0); }, "F2 41 0F 10 14 24",
     "movsd xmm2, qword ptr [r12]"},
    {[](Text& t) { t.MovsdStore(rbp, -1024, xmm15); }, "F2 44 0F 11 BD 00 FC FF FF",
     "movsd qword ptr [rbp - 1024], xmm15"},
    {[](Text& t) { t.MovsdStore(rsp, 8, xmm1); }, "F2 0F 11 4C 24 08",
     "movsd qword ptr [rsp + 8], xmm1"},
    {[](Text& t) { t.MovsdLoadRIP(xmm0, "one"); }, "F2 0F 10 05 00 00 00 00",
     "movsd xmm0, qword ptr [rip + one]", 4, "one"},
    {[](Text& t) { t.MovsdLoadRIP(xmm8, "half"); }, "F2 44 0F 10 05 00 00 00 00",
     "movsd xmm8, qword ptr [rip + half]", 5, "half"},
};

// Needs no outside tool, so it pins the encodings even where GNU as is absent. The memory rows
// hold the special bases: r12 and rsp take an extra SIB byte, so [r12] ends in 14 24, and rbp
// without a displacement still takes a zero byte, 45 00. A displacement of -16 fits one byte, F0,
// while 256 takes four, 00 01 00 00.
TEST(SSE, Encodes) {
    // A fixup is expected only in the two rip rows: at offset 4 for xmm0, after F2 0F 10 05, and
    // at 5 for xmm8, where the REX byte 44 moves the field back by one. The other rows keep
    // fixupAt at -1, which demands that there is none.
    testing::RunCases(kSSE);
}
// Expected bytes typed by hand can share a mistake with the encoder. Assembling the listing lines
// gives an independent answer and also shows that the text names the same instruction as the
// bytes.
TEST(SSE, MatchesGnuAs) {
    // No row sets gasMayDiffer, so the whole table goes through one run of as and has to match
    // byte for byte.
    testing::GasCheck(kSSE);
}

}  // namespace
}  // namespace mivo::assembler
