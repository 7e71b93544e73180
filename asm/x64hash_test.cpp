// The forms of the hash block routines.
#include <gtest/gtest.h>

#include "asm/testing.h"
#include "asm/x64.h"

namespace mivo::assembler {
namespace {

using testing::Case;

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
};

TEST(HashForms, Encodes) {
    testing::RunCases(kHash);
}
TEST(HashForms, MatchesGnuAs) {
    testing::GasCheck(kHash);
}

}  // namespace
}  // namespace mivo::assembler
