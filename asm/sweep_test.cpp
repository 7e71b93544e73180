// Every register in every field, against GNU as: catches REX, ModRM, SIB and VEX bit faults
// that the hand-written tables cannot cover register by register.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "asm/testing.h"
#include "asm/x64.h"
#include "tests/need.h"

namespace mivo::assembler {
namespace {

using Emit = std::function<void(Text&)>;

// Builds nearly 20,000 closures that each emit one instruction. Each must add exactly one item and
// one listing line, because the test pairs forms[i] with Lines[i]; a Label or Comment call in here
// would break that pairing. Each closure also has to give the same bytes alone as in the full
// stream.
std::vector<Emit> sweep() {
    std::vector<Emit> out;
    // mod 00 (or the forced zero byte of rbp and r13), mod 01 and mod 10; the limits of each
    // size are in the tables.
    const int32_t disps[] = {0, -1, 128};
    // The registers are made anew in each round and the closures run long after the loop, so they
    // capture by value; a reference would dangle.
    for (uint8_t a = 0; a < 16; a++) {
        Reg ra{a};
        XReg xa{a};
        YReg ya{a};
        out.push_back([=](Text& t) { t.MovImm(ra, -5); });
        // The value needs more than 32 bits, so a dropped high byte would show.
        out.push_back([=](Text& t) { t.MovAbs(ra, 0x123456789A); });
        out.push_back([=](Text& t) { t.Push(ra); });
        out.push_back([=](Text& t) { t.Pop(ra); });
        // 3 fits a signed byte and takes the short immediate form. The 300 and -70000 below need
        // four bytes, which for rax selects the form without a ModRM byte.
        out.push_back([=](Text& t) { t.AddImm(ra, 3); });
        out.push_back([=](Text& t) { t.SubImm(ra, 300); });
        out.push_back([=](Text& t) { t.AdcImm(ra, 7); });
        out.push_back([=](Text& t) { t.SbbImm(ra, 0); });
        out.push_back([=](Text& t) { t.CmpImm(ra, -70000); });
        out.push_back([=](Text& t) { t.Neg(ra); });
        out.push_back([=](Text& t) { t.IDiv(ra); });
        out.push_back([=](Text& t) { t.Inc(ra); });
        out.push_back([=](Text& t) { t.Dec(ra); });
        // A count of 1 has an opcode of its own without a count byte; the 9 in the next form takes
        // the general one.
        out.push_back([=](Text& t) { t.ShlImm(ra, 1); });
        out.push_back([=](Text& t) { t.SarImm(ra, 9); });
        out.push_back([=](Text& t) { t.ShrCL(ra); });
        out.push_back([=](Text& t) { t.Bts(ra, 40); });
        out.push_back([=](Text& t) { t.CallReg(ra); });
        out.push_back([=](Text& t) { t.JmpReg(ra); });
        // The listing never defines sym, so GNU as leaves the field to the linker. The test clears
        // that field before it compares.
        out.push_back([=](Text& t) { t.LeaRIP(ra, "sym"); });
        out.push_back([=](Text& t) { t.StoreRIP("sym", ra); });
        out.push_back([=](Text& t) { t.LoadGS(ra, 16); });
        out.push_back([=](Text& t) { t.StoreGS(8, ra); });
        out.push_back([=](Text& t) { t.Add32Imm(ra, 77777); });
        out.push_back([=](Text& t) { t.Not32(ra); });
        out.push_back([=](Text& t) { t.Ror32(ra, 1); });
        out.push_back([=](Text& t) { t.Shr32(ra, 31); });
        out.push_back([=](Text& t) { t.Bswap32(ra); });
        out.push_back([=](Text& t) { t.Bswap(ra); });
        // Byte registers: spl to dil need a bare REX, r8b to r15b its B or R bit.
        out.push_back([=](Text& t) { t.SetCC(Cond::L, ra); });
        out.push_back([=](Text& t) { t.MovzxByte(ra, ra); });
        // 15 - a pairs each register with one from the other half, so exactly one of the two
        // extension bits is set: a = 2 gives 13. Swapped register fields therefore can't cancel
        // out. The cast is needed because the subtraction yields an int, which braces refuse to
        // narrow.
        out.push_back([=](Text& t) { t.MovzxByte(Reg{uint8_t(15 - a)}, ra); });
        out.push_back([=](Text& t) { t.And8(ra, Reg{uint8_t(15 - a)}); });
        // The mask wraps the sum back into range: a = 12 gives 17 & 15 = 1.
        out.push_back([=](Text& t) { t.Or8(Reg{uint8_t((a + 5) & 15)}, ra); });
        out.push_back([=](Text& t) { t.Psrldq(xa, 4); });
        out.push_back([=](Text& t) { t.Psraw(xa, 15); });
        out.push_back([=](Text& t) { t.MovsdLoadRIP(xa, "sym"); });
        out.push_back([=](Text& t) { t.Vextracti128(xa, ya, 1); });
        out.push_back([=](Text& t) { t.Vextracti128(XReg{uint8_t(15 - a)}, ya, 0); });
        out.push_back([=](Text& t) { t.Vpermpd(ya, YReg{uint8_t(15 - a)}, 3); });
        out.push_back([=](Text& t) { t.VpsrlwX(xa, XReg{uint8_t(15 - a)}, 3); });
        out.push_back([=](Text& t) { t.VpsllwX(XReg{uint8_t(15 - a)}, xa, 4); });
        // Only al, cl, dl and bl on both sides let And8 and Or8 do without a REX byte. The pairs
        // above always include a register past bl, so this block is what covers the bare form.
        if (a < 4) {
            for (uint8_t b = 0; b < 4; b++) {
                Reg rb{b};
                out.push_back([=](Text& t) { t.And8(ra, rb); });
                out.push_back([=](Text& t) { t.Or8(ra, rb); });
            }
            out.push_back([=](Text& t) { t.SetCC(Cond::LE, ra); });
        }
        // All 256 pairs, so each field meets each register with the other extension bit both clear
        // and set.
        for (uint8_t b = 0; b < 16; b++) {
            Reg rb{b};
            XReg xb{b};
            YReg yb{b};
            out.push_back([=](Text& t) { t.Mov(ra, rb); });
            out.push_back([=](Text& t) { t.Sub(ra, rb); });
            out.push_back([=](Text& t) { t.Sbb(ra, rb); });
            out.push_back([=](Text& t) { t.Adc(ra, rb); });
            out.push_back([=](Text& t) { t.Test(ra, rb); });
            out.push_back([=](Text& t) { t.IMul(ra, rb); });
            out.push_back([=](Text& t) { t.ImulImm(ra, rb, -7); });
            out.push_back([=](Text& t) { t.Bsr(ra, rb); });
            out.push_back([=](Text& t) { t.Xor32(ra, rb); });
            out.push_back([=](Text& t) { t.Mov32(ra, rb); });
            out.push_back([=](Text& t) { t.Add32(ra, rb); });
            // With a source of al to bl, a REX byte is due only when the destination is r8d or
            // higher.
            if (b < 4) out.push_back([=](Text& t) { t.MovzxByte(ra, rb); });
            out.push_back([=](Text& t) { t.Ucomisd(xa, xb); });
            out.push_back([=](Text& t) { t.Cvtps2pd(xa, xb); });
            out.push_back([=](Text& t) { t.Pshufb(xa, xb); });
            out.push_back([=](Text& t) { t.Pclmulqdq(xa, xb, 1); });
            out.push_back([=](Text& t) { t.MovqToX(xa, rb); });
            out.push_back([=](Text& t) { t.MovqFromX(ra, xb); });
            out.push_back([=](Text& t) { t.Cvtsi2sd(xa, rb); });
            out.push_back([=](Text& t) { t.Cvttsd2si(ra, xb); });
            out.push_back([=](Text& t) { t.VmovqToX(xa, rb); });
            out.push_back([=](Text& t) { t.VmovqFromX(ra, xb); });
            // Three-operand forms carry one register in the VEX vvvv field, which is stored
            // inverted. Taking it as 15 - b, or as (a + b) & 15 further down, keeps it from simply
            // repeating another operand: a = 9 and b = 12 give 5.
            out.push_back([=](Text& t) { t.Vcvtsi2sd(xa, xb, Reg{uint8_t(15 - b)}); });
            out.push_back([=](Text& t) { t.Vpmovsxbw(ya, xb); });
            out.push_back([=](Text& t) { t.Vcvtph2ps(xa, xb); });
            out.push_back([=](Text& t) { t.Vmulpd(ya, yb, YReg{uint8_t(15 - a)}); });
            out.push_back([=](Text& t) { t.Vphaddd(ya, YReg{uint8_t(15 - b)}, yb); });
            out.push_back([=](Text& t) { t.VpandX(xa, xb, XReg{uint8_t((a + b) & 15)}); });
            out.push_back([=](Text& t) { t.Vcvtss2sd(xa, xb, XReg{uint8_t(15 - a)}); });
            // Memory operands: every base with every displacement size.
            for (int32_t d : disps) {
                // A base with low bits 100, rsp or r12, needs a SIB byte, and crossing all bases
                // with all displacements catches one that is missing or misplaced. 128 is the
                // first positive value that no longer fits a signed byte.
                out.push_back([=](Text& t) { t.Load(ra, rb, d); });
                out.push_back([=](Text& t) { t.Store(rb, d, ra); });
                out.push_back([=](Text& t) { t.Lea(ra, rb, d); });
                out.push_back([=](Text& t) { t.LoadByte(ra, rb, d); });
                out.push_back([=](Text& t) { t.Load32(ra, rb, d); });
                out.push_back([=](Text& t) { t.Load16(ra, rb, d); });
                out.push_back([=](Text& t) { t.Store32(rb, d, ra); });
                out.push_back([=](Text& t) { t.LockXadd(rb, d, ra); });
                out.push_back([=](Text& t) { t.MovdquLoad(xa, rb, d); });
                out.push_back([=](Text& t) { t.MovdquStore(rb, d, xa); });
                out.push_back([=](Text& t) { t.VpmaddwdMem(ya, YReg{uint8_t(15 - a)}, rb, d); });
                out.push_back([=](Text& t) { t.VmovupdLoad(ya, rb, d); });
                out.push_back([=](Text& t) { t.VpmovsxbdMemX(xa, rb, d); });
                out.push_back([=](Text& t) { t.VmovdquLoadX(xa, rb, d); });
                // These forms name no register but the base, so one round of the outer loop covers
                // them; the other fifteen would only repeat it.
                if (a == 0) {
                    out.push_back([=](Text& t) { t.StoreImm(rb, d, -2); });
                    out.push_back([=](Text& t) { t.StoreByteImm(rb, d, 200); });
                    out.push_back([=](Text& t) { t.CallMem(rb, d); });
                }
                // The stored byte register can demand a REX on its own, as spl to dil do, even
                // when the base is a low register.
                out.push_back([=](Text& t) { t.StoreByte(rb, d, ra); });
            }
        }
    }
    return out;
}

// All forms go into one Text and through a single run of as, since starting the assembler once per
// form would be far too slow. Only when the two byte strings differ are the forms taken one by one
// to name the culprit.
TEST(Sweep, AllRegistersMatchGnuAs) {
    MIVO_NEED(testing::HaveGas(), "GNU as is not installed");
    std::vector<Emit> forms = sweep();
    Text all;
    for (const Emit& e : forms) e(all);
    // These two counts guarantee that index i means the same instruction in forms and in Lines,
    // which the failure message relies on.
    ASSERT_EQ(all.ItemCount(), forms.size());
    ASSERT_EQ(all.Lines.size(), forms.size());
    ASSERT_FALSE(all.Finish());
    std::string src = ".intel_syntax noprefix\n";
    for (const std::string& l : all.Lines) src += l + "\n";
    testing::Assembled a = testing::Assemble(src);
    ASSERT_EQ(a.error, "");
    for (const Fixup& f : all.Fixups) {
        for (int k = 0; k < 4; k++) a.text[size_t(f.Offset + k)] = 0;
    }
    if (a.text == all.Code) return;
    // Find the first instruction that differs, by the sizes of the forms on their own.
    size_t at = 0;
    // There are no jumps among the forms, so the size of a form alone is its size in the stream,
    // and the running sum is its offset. Up to the first mismatch that offset holds for both
    // sides.
    for (size_t i = 0; i < forms.size(); i++) {
        Text one;
        forms[i](one);
        ASSERT_FALSE(one.Finish());
        size_t n = one.Code.size();
        // The code from as may be shorter than ours, so both ends are clamped; a cut-off slice
        // then simply compares unequal.
        Bytes theirs(a.text.begin() + long(std::min(at, a.text.size())),
                     a.text.begin() + long(std::min(at + n, a.text.size())));
        Bytes ours(all.Code.begin() + long(at), all.Code.begin() + long(at + n));
        if (ours != theirs) {
            // FAIL leaves the test here, because after one difference in length all later slices
            // would be shifted and reported in vain.
            FAIL() << all.Lines[i] << ": ours " << testing::HexText(ours) << ", GNU as "
                   << testing::HexText(theirs);
        }
        at += n;
    }
    // Reached when every form matched its slice, which leaves only extra bytes at the end of the
    // code from as.
    FAIL() << "the code lengths differ: ours " << all.Code.size() << ", GNU as " << a.text.size();
}

}  // namespace
}  // namespace mivo::assembler
