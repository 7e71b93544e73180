// The 32- and 16-bit forms.
#include <gtest/gtest.h>

#include "asm/testing.h"
#include "asm/x64.h"

namespace mivo::assembler {
namespace {

using testing::Case;

// Checks the encoders against a table whose rows each hold a call on a Text, the expected bytes in
// hex and the expected listing line. Both tests below read this one table. Many rows sit on an
// encoding boundary: -128 and 128 fall either side of the signed byte, rax with 1000 takes the
// short form that rcx lacks, rsp as a base needs the extra SIB byte 24, and r13 as a base needs a
// zero displacement byte even at offset 0.
const Case kBits[] = {
    {[](Text& t) { t.Add32(rax, rcx); }, "01 C8", "add eax, ecx"},
    {[](Text& t) { t.Mov32(r8, rax); }, "41 89 C0", "mov r8d, eax"},
    {[](Text& t) { t.Mov32(rax, r15); }, "44 89 F8", "mov eax, r15d"},
    {[](Text& t) { t.And32(r10, r11); }, "45 21 DA", "and r10d, r11d"},
    {[](Text& t) { t.Or32(rsi, rdi); }, "09 FE", "or esi, edi"},
    {[](Text& t) { t.Add32Imm(rax, 1000); }, "05 E8 03 00 00", "add eax, 1000"},
    {[](Text& t) { t.Add32Imm(rax, 1); }, "83 C0 01", "add eax, 1"},
    {[](Text& t) { t.Add32Imm(rcx, 5); }, "83 C1 05", "add ecx, 5"},
    {[](Text& t) { t.Add32Imm(r9, 300); }, "41 81 C1 2C 01 00 00", "add r9d, 300"},
    {[](Text& t) { t.Add32Imm(rcx, -128); }, "83 C1 80", "add ecx, -128"},
    {[](Text& t) { t.Add32Imm(rcx, 128); }, "81 C1 80 00 00 00", "add ecx, 128"},
    {[](Text& t) { t.Add32Imm(r12, -1); }, "41 83 C4 FF", "add r12d, -1"},
    {[](Text& t) { t.Load32(rax, rsi, 4); }, "8B 46 04", "mov eax, dword ptr [rsi + 4]"},
    {[](Text& t) { t.Load32(r11, rsp, 0); }, "44 8B 1C 24", "mov r11d, dword ptr [rsp]"},
    {[](Text& t) { t.Load16(rcx, r8, 0); }, "41 0F B7 08", "movzx ecx, word ptr [r8]"},
    {[](Text& t) { t.Load16(r9, rbp, -2); }, "44 0F B7 4D FE", "movzx r9d, word ptr [rbp - 2]"},
    {[](Text& t) { t.Store32(rsp, 8, r10); }, "44 89 54 24 08", "mov dword ptr [rsp + 8], r10d"},
    {[](Text& t) { t.Store32(r13, 0, rax); }, "41 89 45 00", "mov dword ptr [r13], eax"},
    {[](Text& t) { t.Not32(rdx); }, "F7 D2", "not edx"},
    {[](Text& t) { t.Not32(r14); }, "41 F7 D6", "not r14d"},
    {[](Text& t) { t.Ror32(rax, 7); }, "C1 C8 07", "ror eax, 7"},
    {[](Text& t) { t.Rol32(rbx, 1); }, "D1 C3", "rol ebx, 1"},
    {[](Text& t) { t.Rol32(r8, 13); }, "41 C1 C0 0D", "rol r8d, 13"},
    {[](Text& t) { t.Shr32(rcx, 3); }, "C1 E9 03", "shr ecx, 3"},
    {[](Text& t) { t.Shr32(r15, 1); }, "41 D1 EF", "shr r15d, 1"},
    {[](Text& t) { t.Bswap32(r9); }, "41 0F C9", "bswap r9d"},
    {[](Text& t) { t.Bswap32(rax); }, "0F C8", "bswap eax"},
    {[](Text& t) { t.Bswap(r12); }, "49 0F CC", "bswap r12"},
    {[](Text& t) { t.Bswap(rdx); }, "48 0F CA", "bswap rdx"},
};

// Passes the whole table, so a new row is covered without an edit here.
TEST(Bits32, Encodes) {
    testing::RunCases(kBits);
}
// Runs over the same rows with GNU as as a second reference, since bytes written by hand could
// repeat a mistake made in the encoder.
TEST(Bits32, MatchesGnuAs) {
    testing::GasCheck(kBits);
}

}  // namespace
}  // namespace mivo::assembler
