// The forms of the hash block routines.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "asm/testing.h"
#include "asm/x64.h"
#include "tests/need.h"

namespace mivo::assembler {
namespace {

using testing::Case;

// Checks the SSE, BMI2 and AVX forms in two ways: fixed rows of call, bytes and listing text,
// which two tests share, and a sweep over register numbers that assembles the listing with GNU as
// and compares the result. The rows pin the fields that are easy to swap. In vpsrld xmm6, xmm4, 3
// the destination is stored inverted in vvvv, inside C9, while ModRM D4 holds the digit 2 and the
// source xmm4.
const Case kHash[] = {
    {[](Text& t) { t.Add32Mem(r8, rsp, 12); }, "44 03 44 24 0C", "add r8d, dword ptr [rsp + 12]"},
    {[](Text& t) { t.Add32Mem(rax, rbp, -200); }, "03 85 38 FF FF FF",
     "add eax, dword ptr [rbp - 200]"},
    {[](Text& t) { t.Add32Mem(r15, r13, 0); }, "45 03 7D 00", "add r15d, dword ptr [r13]"},
    {[](Text& t) { t.AddMem(r11, rsp, 0); }, "4C 03 1C 24", "add r11, qword ptr [rsp]"},
    {[](Text& t) { t.AddMem(rcx, r12, 1016); }, "49 03 8C 24 F8 03 00 00",
     "add rcx, qword ptr [r12 + 1016]"},
    {[](Text& t) { t.Psrlq(xmm5, 17); }, "66 0F 73 D5 11", "psrlq xmm5, 17"},
    {[](Text& t) { t.Psrlq(xmm11, 2); }, "66 41 0F 73 D3 02", "psrlq xmm11, 2"},
    // The mandatory prefix comes before the REX byte.
    {[](Text& t) { t.Pshuflw(xmm0, xmm0, 177); }, "F2 0F 70 C0 B1", "pshuflw xmm0, xmm0, 177"},
    {[](Text& t) { t.Pshuflw(xmm9, xmm2, 27); }, "F2 44 0F 70 CA 1B", "pshuflw xmm9, xmm2, 27"},
    {[](Text& t) { t.Pshufhw(xmm3, xmm12, 177); }, "F3 41 0F 70 DC B1", "pshufhw xmm3, xmm12, 177"},
    {[](Text& t) { t.MovqLow(xmm4, xmm4); }, "F3 0F 7E E4", "movq xmm4, xmm4"},
    {[](Text& t) { t.MovqLow(xmm1, xmm14); }, "F3 41 0F 7E CE", "movq xmm1, xmm14"},
    {[](Text& t) { t.Rorx32(rax, r12, 6); }, "C4 C3 7B F0 C4 06", "rorx eax, r12d, 6"},
    {[](Text& t) { t.Rorx32(r9, rdi, 25); }, "C4 63 7B F0 CF 19", "rorx r9d, edi, 25"},
    {[](Text& t) { t.Xgetbv(); }, "0F 01 D0", "xgetbv"},
    {[](Text& t) { t.VpalignrX(xmm4, xmm1, xmm0, 4); }, "C4 E3 71 0F E0 04",
     "vpalignr xmm4, xmm1, xmm0, 4"},
    {[](Text& t) { t.VpsrldX(xmm6, xmm4, 3); }, "C5 C9 72 D4 03", "vpsrld xmm6, xmm4, 3"},
    {[](Text& t) { t.VpslldX(xmm5, xmm9, 14); }, "C4 C1 51 72 F1 0E", "vpslld xmm5, xmm9, 14"},
    {[](Text& t) { t.VpsrlqX(xmm10, xmm4, 17); }, "C5 A9 73 D4 11", "vpsrlq xmm10, xmm4, 17"},
    {[](Text& t) { t.VpslldqX(xmm5, xmm5, 8); }, "C5 D1 73 FD 08", "vpslldq xmm5, xmm5, 8"},
    {[](Text& t) { t.VpxorX(xmm6, xmm6, xmm13); }, "C4 C1 49 EF F5", "vpxor xmm6, xmm6, xmm13"},
    {[](Text& t) { t.VmovqLowX(xmm5, xmm5); }, "C5 FA 7E ED", "vmovq xmm5, xmm5"},
    {[](Text& t) { t.VpadddMemX(xmm4, xmm0, rsi, 48); }, "C5 F9 FE 66 30",
     "vpaddd xmm4, xmm0, xmmword ptr [rsi + 48]"},
    {[](Text& t) { t.VpadddMemX(xmm12, xmm3, r10, 0); }, "C4 41 61 FE 22",
     "vpaddd xmm12, xmm3, xmmword ptr [r10]"},
    {[](Text& t) { t.VmovdquStoreX(rsp, 192, xmm4); }, "C5 FA 7F A4 24 C0 00 00 00",
     "vmovdqu xmmword ptr [rsp + 192], xmm4"},
};

TEST(HashForms, Encodes) {
    testing::RunCases(kHash);
}
TEST(HashForms, MatchesGnuAs) {
    testing::GasCheck(kHash);
}

// Every register in every field of these forms, against GNU as. Where as picks another
// encoding of the same instruction (vmovq from a high register has a shorter store form), the
// disassembly of both must agree.
TEST(HashForms, AllRegistersMatchGnuAs) {
    // Comes first because the sweep has no expected bytes of its own and depends on as.
    MIVO_NEED(testing::HaveGas(), "GNU as is not installed");
    std::vector<std::function<void(Text&)>> forms;
    for (uint8_t a = 0; a < 16; a++) {
        for (uint8_t b = 0; b < 16; b++) {
            const Reg ra{a}, rb{b};
            // Tying xc to 15 - b runs the third operand through all sixteen registers without a
            // third loop, and it never equals xb.
            const XReg xa{a}, xb{b}, xc{uint8_t(15 - b)};
            // Captures by value, because the lambdas run after these loop variables are gone.
            forms.push_back([=](Text& t) { t.Rorx32(ra, rb, 13); });
            forms.push_back([=](Text& t) { t.Pshuflw(xa, xb, 177); });
            forms.push_back([=](Text& t) { t.Pshufhw(xa, xb, 27); });
            forms.push_back([=](Text& t) { t.MovqLow(xa, xb); });
            forms.push_back([=](Text& t) { t.VpalignrX(xa, xb, xc, 4); });
            forms.push_back([=](Text& t) { t.VpsrldX(xa, xb, 3); });
            forms.push_back([=](Text& t) { t.VpslldX(xa, xb, 14); });
            forms.push_back([=](Text& t) { t.VpsrlqX(xa, xb, 17); });
            forms.push_back([=](Text& t) { t.VpslldqX(xa, xb, 8); });
            forms.push_back([=](Text& t) { t.VpxorX(xa, xb, xc); });
            forms.push_back([=](Text& t) { t.VmovqLowX(xa, xb); });
            // The displacements differ on purpose: -8 fits a signed byte, 200 needs four bytes,
            // and 0 reaches the special case of rbp and r13 as a base.
            forms.push_back([=](Text& t) { t.Add32Mem(ra, rb, -8); });
            forms.push_back([=](Text& t) { t.AddMem(ra, rb, 200); });
            forms.push_back([=](Text& t) { t.VpadddMemX(xa, xc, rb, 0); });
            forms.push_back([=](Text& t) { t.VmovdquStoreX(rb, 16, xa); });
        }
        // Has a single register operand, so it belongs in the outer loop; the total is 15 * 256 +
        // 16 = 3856 instructions.
        forms.push_back([=](Text& t) { t.Psrlq(XReg{a}, 2); });
    }
    Text all;
    for (const auto& f : forms) f(all);
    // Finish has to succeed before Code is compared, and the assert ends the test if it reports an
    // error.
    ASSERT_FALSE(all.Finish());
    // GNU as defaults to AT&T syntax, while the listing has Intel operand order and bare register
    // names.
    std::string src = ".intel_syntax noprefix\n";
    for (const std::string& l : all.Lines) src += l + "\n";
    testing::Assembled theirs = testing::Assemble(src);
    ASSERT_EQ(theirs.error, "");
    // Equal bytes settle the matter, so the disassembler runs only when the encodings differ.
    if (theirs.text == all.Code) return;
    EXPECT_EQ(testing::Disassemble(all.Code), testing::Disassemble(theirs.text));
}

}  // namespace
}  // namespace mivo::assembler
