// The wide multiplication forms.
#include <gtest/gtest.h>

#include "asm/testing.h"
#include "asm/x64.h"
#include "tests/need.h"

namespace mivo::assembler {
namespace {

using testing::Case;

// The bytes are fixed by hand-checkable fields. In "C4 E2 FB F6 CB" the low-half register sits
// inverted in the third byte: FB holds 1111, which is 0, rax, while B3 in the next row holds 0110,
// which is 9, r9. The r13 row keeps a zero displacement byte, because mod 0 with those base bits
// means rip-relative, and the rsp row needs the extra SIB byte 24.
const Case kMul[] = {
    {[](Text& t) { t.Mulx(rcx, rax, rbx); }, "C4 E2 FB F6 CB", "mulx rcx, rax, rbx"},
    {[](Text& t) { t.Mulx(r15, r9, r12); }, "C4 42 B3 F6 FC", "mulx r15, r9, r12"},
    {[](Text& t) { t.Mulx(rax, r13, rdx); }, "C4 E2 93 F6 C2", "mulx rax, r13, rdx"},
    {[](Text& t) { t.MulxMem(r10, rbx, rsi, 8); }, "C4 62 E3 F6 56 08",
     "mulx r10, rbx, qword ptr [rsi + 8]"},
    {[](Text& t) { t.MulxMem(rdi, r11, r13, 0); }, "C4 C2 A3 F6 7D 00",
     "mulx rdi, r11, qword ptr [r13]"},
    {[](Text& t) { t.MulxMem(rax, rcx, rsp, -16); }, "C4 E2 F3 F6 44 24 F0",
     "mulx rax, rcx, qword ptr [rsp - 16]"},
    {[](Text& t) { t.Adcx(rax, rbx); }, "66 48 0F 38 F6 C3", "adcx rax, rbx"},
    {[](Text& t) { t.Adcx(r12, r9); }, "66 4D 0F 38 F6 E1", "adcx r12, r9"},
    {[](Text& t) { t.Adcx(rsi, r15); }, "66 49 0F 38 F6 F7", "adcx rsi, r15"},
    {[](Text& t) { t.Adox(rcx, rdx); }, "F3 48 0F 38 F6 CA", "adox rcx, rdx"},
    {[](Text& t) { t.Adox(r11, rax); }, "F3 4C 0F 38 F6 D8", "adox r11, rax"},
    {[](Text& t) { t.Adox(rbx, r14); }, "F3 49 0F 38 F6 DE", "adox rbx, r14"},
};

TEST(MulForms, Encodes) {
    testing::RunCases(kMul);
}
TEST(MulForms, MatchesGnuAs) {
    testing::GasCheck(kMul);
}

// Every register in every field, against GNU as.
TEST(MulForms, AllRegistersMatchGnuAs) {
    MIVO_NEED(testing::HaveGas(), "GNU as is not installed");
    Text all;
    for (uint8_t a = 0; a < 16; a++) {
        for (uint8_t b = 0; b < 16; b++) {
            // As b runs from 0 to 15, rc runs from 15 down to 0, so the third field also takes
            // every register, and it never equals rb.
            const Reg ra{a}, rb{b}, rc{uint8_t(15 - b)};
            // With one register as both destinations mulx keeps just the high half, so equal pairs
            // are left out.
            if (ra != rb) all.Mulx(ra, rb, rc);
            if (ra != rb) all.MulxMem(ra, rb, rc, -8);
            all.Adcx(ra, rb);
            all.Adox(ra, rb);
        }
    }
    ASSERT_FALSE(all.Finish());
    // The listing names registers without a percent sign and puts the destination first, which GNU
    // as reads only in this mode.
    std::string src = ".intel_syntax noprefix\n";
    for (const std::string& l : all.Lines) src += l + "\n";
    testing::Assembled theirs = testing::Assemble(src);
    ASSERT_EQ(theirs.error, "");
    EXPECT_EQ(testing::HexText(all.Code), testing::HexText(theirs.text));
}

}  // namespace
}  // namespace mivo::assembler
