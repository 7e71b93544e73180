// The shortest float text of built programs: the three bounds of the value's rounding interval
// are scaled by a 128-bit power of ten, shortened nine digits at a time and then one digit at a
// time, and rounded, by the same steps and from the same tables as floatfmt's Format, so that a
// built program prints every float exactly as the interpreter does.
#include "codegen/runtime/floats.h"
#include "floatfmt/floatfmt.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame of mivo_show_float, below rbp.
constexpr int32_t kM = -8, kQ = -16, kLower = -24, kCentral = -32, kUpper = -40;
constexpr int32_t kExactLower = -48, kExactCentral = -56, kExactUpper = -64, kHigh = -72;
constexpr int32_t kBiased = -80, kShift = -88;
// The digit area has 24 bytes below kShift. The text area has 48 bytes below that, and the longest
// text, a sign, 17 digits, a point and an exponent such as e-308, takes 24.
constexpr int32_t kDigits = -112, kTextArea = -160, kFrame = 160;

// The registers of the routine while it computes the digits.
constexpr Reg rLower = r10, rCentral = r11, rUpper = r12, rExp = r13, rRoundUp = r14,
              rTailZero = rbx, rCursor = r15;

// Emits one store per character and then moves the cursor. Only rCursor and the flags change, so a
// number held in rax, such as the exponent, survives the sign written before it.
void putChars(Text& t, std::string_view text) {
    for (size_t i = 0; i < text.size(); i++) t.StoreByteImm(rCursor, int32_t(i), uint8_t(text[i]));
    t.AddImm(rCursor, int32_t(text.size()));
}

// Copies digit rdx of the digit area to the cursor.
void copyDigit(Text& t) {
    // Changes rax and rcx but keeps rdx and r9, which the writing loops use as digit index and
    // digit count.
    t.Lea(rcx, rbp, kDigits);
    t.Add(rcx, rdx);
    t.LoadByte(rax, rcx, 0);
    t.StoreByte(rCursor, 0, al);
    t.Inc(rCursor);
}

// Scales the bound in reg by the power at [rsi] to bits 119 to 182 of the 192-bit product; its
// exactness flag (bits 0 to 118 all zero) goes to the frame. Changes rax, rcx, rdx, rdi, r9.
void scaleBound(Text& t, Reg reg, int32_t flag) {
    // The low half of the power gives rcx and part of r9, and the high half gives the rest of r9
    // and rdx. The carry out of r9 must reach rdx before the shifts. Bit 55 of r9 is bit 119 of
    // the product, hence the shifts by 9 and 55.
    t.Load(rdi, rsi, 0);
    t.Mov(rax, reg);
    t.Mul(rdi);
    t.Mov(rcx, rax);
    t.Mov(r9, rdx);
    t.Load(rdi, rsi, 8);
    t.Mov(rax, reg);
    t.Mul(rdi);
    t.Add(r9, rax);
    t.SetCC(Cond::B, al);
    t.MovzxByte(rax, al);
    t.Add(rdx, rax);
    t.ShlImm(rdx, 9);
    t.Mov(rax, r9);
    t.ShrImm(rax, 55);
    t.Or(rdx, rax);
    t.Mov(reg, rdx);
    t.ShlImm(r9, 9);
    t.Or(r9, rcx);
    t.SetCC(Cond::E, al);
    t.MovzxByte(rax, al);
    t.Store(rbp, flag, rax);
}

// Sets the exactness flag at flag when 5^-q divides the unscaled bound at bound.
void fivesTest(runtime& rt, int32_t bound, int32_t flag) {
    Text& t = rt.p->Text;
    std::string loop = rt.uniq(".Lsf_five"), no = rt.uniq(".Lsf_nofive"),
                yes = rt.uniq(".Lsf_yesfive");
    // Divides the bound by five -q times. One remainder ends the test and leaves the flag as
    // scaleBound stored it, so this can only turn a flag on. rdx is cleared before each division
    // because div takes rdx:rax as its dividend.
    loadSlots(t, {{bound, rax}, {kQ, rdi}});
    t.Neg(rdi);
    t.MovImm(r9, 5);
    whileNonZero(t, loop, rdi, yes);
    t.Xor32(rdx, rdx);
    t.Div(r9);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, no);
    countDown(t, rdi, loop, yes);
    t.StoreImm(rbp, flag, 1);
    t.Label(no);
}

// rax = the fraction bits of a scaled bound (under the mask in rdi), the bound its integer
// part (shifted right by cl).
void splitBound(Text& t, Reg bound) {
    t.Mov(rax, bound);
    t.And(rax, rdi);
    t.ShrCL(bound);
}

}  // namespace

void divTen(Text& t, Reg src) {
    // The quotient is the product shifted right by 67 bits, 64 by taking rdx and 3 more by the
    // shift. The remainder is src less ten times it: for 1234, rax = 123, rcx = 615 and then 1230,
    // and rdx = 4.
    t.Mov(rax, src);
    t.MovAbs(rcx, int64_t(0xCCCCCCCCCCCCCCCDull));
    t.Mul(rcx);
    t.ShrImm(rdx, 3);
    t.Mov(rax, rdx);
    scaledIndex(t, rcx, rax, 2, rax);
    t.Add(rcx, rcx);
    t.Mov(rdx, src);
    t.Sub(rdx, rcx);
}

void divBillion(Text& t, Reg src) {
    // Halving first loses nothing, as 10^9 is even: src / 10^9 equals (src / 2) / (5 * 10^8). The
    // multiplier is 2^92 / (5 * 10^8) rounded up, so the shift is 64 + 28 bits.
    t.Mov(rax, src);
    t.ShrImm(rax, 1);
    t.MovAbs(rcx, int64_t(0x89705F4136B4A598ull));
    t.Mul(rcx);
    t.ShrImm(rdx, 28);
    t.Mov(rax, rdx);
    t.MovImm(rdx, 1000000000);
    t.IMul(rdx, rax);
    t.Neg(rdx);
    t.Add(rdx, src);
}

void loadPow10(Text& t, Reg dst, Reg index, Reg scratch) {
    t.LeaRIP(scratch, "mivo_pow10");
    // The index is scaled to bytes and then restored, so the digit count loop can pass its own
    // counter. The load comes last because dst may be the index register.
    t.ShlImm(index, 3);
    t.Add(scratch, index);
    t.ShrImm(index, 3);
    t.Load(dst, scratch, 0);
}

void pow128Table(runtime& rt) {
    if (rt.p->Data.Has("mivo_pow128")) return;
    const auto& table = floatfmt::Pow128Table();
    std::vector<uint64_t> words;
    words.reserve(2 * table.size());
    // The low word comes first: scaleBound reads it at offset 0 and the high word at offset 8, and
    // showFloat steps 16 bytes per entry.
    for (const floatfmt::Pow128& e : table) {
        words.push_back(e.lo);
        words.push_back(e.hi);
    }
    rt.p->Data.Quads("mivo_pow128", words);
}

// Splits the bits into m and e, answers nan, inf and zero at once, and turns other values into
// integers rLower, rCentral and rUpper with a decimal exponent in rExp. Digits are dropped while a
// shorter number still lies between the bounds, then rCentral is rounded and written. For 0.1 the
// scaled bounds become 99999999999999999 and 100000000000000012 with rExp = -18, and the digit
// left is 1 with rExp = -1.
void runtime::showFloat() {
    Text& t = p->Text;
    routineHead(t, "show_float", "rax = float bits; writes it like floatfmt.Format");
    enter(*p, kFrame);
    t.Lea(rCursor, rbp, kTextArea);
    t.Mov(rcx, rax);
    t.ShrImm(rcx, 52);
    t.AndImm(rcx, 0x7FF);
    t.Mov(rdx, rax);
    t.ShlImm(rdx, 12);
    t.ShrImm(rdx, 12);
    t.CmpImm(rcx, 0x7FF);
    t.Jcc(Cond::NE, ".Lsf_number");
    // An all-ones exponent with fraction bits is nan. It is settled before the sign test, so nan
    // is written without a sign, while inf and zero pass that test and can get one.
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lsf_number");
    putChars(t, "nan");
    t.Jmp(".Lsf_out");
    t.Label(".Lsf_number");
    t.Test(rax, rax);
    t.Jcc(Cond::NS, ".Lsf_positive");
    putChars(t, "-");
    t.Label(".Lsf_positive");
    t.CmpImm(rcx, 0x7FF);
    t.Jcc(Cond::NE, ".Lsf_finite");
    putChars(t, "inf");
    t.Jmp(".Lsf_out");
    t.Label(".Lsf_finite");
    t.Store(rbp, kBiased, rcx);
    t.Mov(r8, rdx);
    // Subnormals have no implicit bit and use exponent -1074, the same as biased exponent 1, for
    // which 1 - 1075 = -1074.
    t.MovImm(r9, -1074);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lsf_normal");
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lsf_split");
    putChars(t, "0.0");
    t.Jmp(".Lsf_out");
    t.Label(".Lsf_normal");
    t.Bts(r8, 52);
    t.Lea(r9, rcx, -1075);
    t.Label(".Lsf_split");
    t.Comment("r8 = m, r9 = e: the value is m * 2^e");
    t.Store(rbp, kM, r8);

    t.Comment("whole numbers below 2^53 keep every digit");
    t.CmpImm(r9, 0);
    t.Jcc(Cond::G, ".Lsf_interval");
    t.CmpImm(r9, -52);
    t.Jcc(Cond::L, ".Lsf_interval");
    // The value is whole when shifting m right by -e and back restores it. For 6.0, m = 6 * 2^50
    // and e = -50, so all three bounds become 6 and no digit but trailing zeros can be dropped.
    t.Mov(rcx, r9);
    t.Neg(rcx);
    t.Mov(rax, r8);
    t.ShrCL(rax);
    t.Mov(rdx, rax);
    t.ShlCL(rdx);
    t.Cmp(rdx, r8);
    t.Jcc(Cond::NE, ".Lsf_interval");
    t.Mov(rLower, rax);
    t.Mov(rCentral, rax);
    t.Mov(rUpper, rax);
    t.Jmp(".Lsf_unscaled");

    t.Label(".Lsf_interval");
    t.Comment("the bounds; at a power of two the gap below is half the gap above");
    t.MovAbs(rax, int64_t(1) << 52);
    t.Cmp(r8, rax);
    t.Jcc(Cond::NE, ".Lsf_plain");
    // With biased exponent 1 the neighbours below are subnormals with the same spacing, so the gap
    // is not halved there. Elsewhere the midpoints m - 1/4 and m + 1/2 become 4m - 1 and 4m + 2
    // once e is lowered by 2.
    t.Load(rax, rbp, kBiased);
    t.CmpImm(rax, 1);
    t.Jcc(Cond::LE, ".Lsf_plain");
    t.Mov(rCentral, r8);
    t.ShlImm(rCentral, 2);
    t.Lea(rLower, rCentral, -1);
    t.Lea(rUpper, rCentral, 2);
    t.SubImm(r9, 2);
    t.Jmp(".Lsf_e2");
    t.Label(".Lsf_plain");
    t.Lea(rCentral, r8, 0);
    t.Add(rCentral, r8);
    t.Lea(rLower, rCentral, -1);
    t.Lea(rUpper, rCentral, 1);
    t.Dec(r9);
    t.Label(".Lsf_e2");
    t.Test(r9, r9);
    t.Jcc(Cond::NE, ".Lsf_scale");
    // The bounds are exact integers here and need no test for even m. When m is odd they are 2m -
    // 1 and 2m + 1, which are odd, so no multiple of ten can equal them.
    t.Label(".Lsf_unscaled");
    t.Xor32(rExp, rExp);
    t.MovImm(rTailZero, 1);
    t.Xor32(rRoundUp, rRoundUp);
    t.Jmp(".Lsf_nine");

    t.Label(".Lsf_scale");
    storeSlots(t, {{kLower, rLower}, {kCentral, rCentral}, {kUpper, rUpper}});
    t.Comment("q = (-e2 * 78913 >> 18) + 1: 10^q is the least power of ten above 2^-e2");
    // For 0.1, e2 = -57 gives 57 * 78913 >> 18 = 17 and q = 18, then 18 * 217706 >> 16 = 59 and s
    // = -(-57 + 59 - 8) = 6. Both are stored before scaling because scaleBound overwrites rax and
    // r9.
    t.Mov(rax, r9);
    t.Neg(rax);
    t.MovImm(rcx, 78913);
    t.IMul(rax, rcx);
    t.SarImm(rax, 18);
    t.Inc(rax);
    t.Store(rbp, kQ, rax);
    t.Comment("s = -(e2 + (q * 217706 >> 16) - 8): the scaled bounds stand for bound * 2^-s");
    t.Mov(rdx, rax);
    t.MovImm(rcx, 217706);
    t.IMul(rdx, rcx);
    t.SarImm(rdx, 16);
    t.Add(rdx, r9);
    t.SubImm(rdx, 8);
    t.Neg(rdx);
    t.Store(rbp, kShift, rdx);
    t.LeaRIP(rsi, "mivo_pow128");
    // Entry 348 belongs to q = 0. rsi holds the entry's address through all three scaleBound
    // calls, which leave it alone.
    t.AddImm(rax, 348);
    t.ShlImm(rax, 4);
    t.Add(rsi, rax);
    scaleBound(t, rLower, kExactLower);
    scaleBound(t, rCentral, kExactCentral);
    scaleBound(t, rUpper, kExactUpper);
    t.Load(rax, rbp, kQ);
    t.CmpImm(rax, 55);
    t.Jcc(Cond::LE, ".Lsf_fives");
    t.Comment("beyond 10^55 the power itself is rounded: nothing is exact");
    for (int32_t flag : {kExactLower, kExactCentral, kExactUpper}) t.StoreImm(rbp, flag, 0);
    t.Jmp(".Lsf_parts");
    t.Label(".Lsf_fives");
    t.CmpImm(rax, -1);
    t.Jcc(Cond::G, ".Lsf_parts");
    // No bound exceeds 2^54 + 2, which is less than 5^24, so a larger power of five could not
    // divide one and the test is skipped.
    t.CmpImm(rax, -24);
    t.Jcc(Cond::L, ".Lsf_parts");
    t.Comment("bound * 2^e2 / 10^-q has a finite fraction exactly when 5^-q divides the bound");
    fivesTest(*this, kLower, kExactLower);
    fivesTest(*this, kCentral, kExactCentral);
    fivesTest(*this, kUpper, kExactUpper);

    t.Label(".Lsf_parts");
    t.Comment("integer parts and fractions of the scaled bounds; rdi = mask, rsi = half");
    // With s = 6 the mask is 63 and the half is 32.
    t.Load(rcx, rbp, kShift);
    t.MovImm(rdi, 1);
    t.ShlCL(rdi);
    t.Dec(rdi);
    t.Mov(rsi, rdi);
    t.ShrImm(rsi, 1);
    t.Inc(rsi);
    t.Load(r8, rbp, kM);
    // Upper: an exact midpoint belongs to the interval only when m is even.
    splitBound(t, rUpper);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lsf_lower");
    loadJumpIfZero(t, rax, rbp, kExactUpper, ".Lsf_lower");
    t.Bt(r8, 0);
    t.Jcc(Cond::AE, ".Lsf_lower");
    t.Dec(rUpper);
    t.Label(".Lsf_lower");
    // rLower becomes the least integer inside the interval. A zero fraction without the exactness
    // flag means dropped bits put the bound just above that integer, so it moves up too. An exact
    // midpoint stays only when m is even.
    splitBound(t, rLower);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lsf_lower_up");
    loadJumpIfZero(t, rax, rbp, kExactLower, ".Lsf_lower_up");
    t.Bt(r8, 0);
    t.Jcc(Cond::AE, ".Lsf_central");
    t.Label(".Lsf_lower_up");
    t.Inc(rLower);
    t.Label(".Lsf_central");
    splitBound(t, rCentral);
    loadJumpIfZero(t, rdx, rbp, kExactCentral, ".Lsf_inexact");
    // With an exact product a fraction equal to half is a true tie and goes to the even neighbour.
    // Without the flag, dropped bits put such a fraction above half, so it rounds up.
    t.Xor32(rTailZero, rTailZero);
    t.Test(rax, rax);
    t.SetCC(Cond::E, bl);
    t.Xor32(rRoundUp, rRoundUp);
    t.Cmp(rax, rsi);
    t.Jcc(Cond::B, ".Lsf_x");
    t.Jcc(Cond::A, ".Lsf_roundup");
    t.Bt(rCentral, 0);
    t.Jcc(Cond::AE, ".Lsf_x");
    t.Label(".Lsf_roundup");
    t.MovImm(rRoundUp, 1);
    t.Jmp(".Lsf_x");
    t.Label(".Lsf_inexact");
    t.Xor32(rTailZero, rTailZero);
    t.Xor32(rRoundUp, rRoundUp);
    t.Cmp(rax, rsi);
    t.Jcc(Cond::B, ".Lsf_x");
    t.MovImm(rRoundUp, 1);
    t.Label(".Lsf_x");
    // The scaled integers stand for the value times 10^q, so the decimal exponent starts at -q.
    t.Load(rExp, rbp, kQ);
    t.Neg(rExp);

    t.Label(".Lsf_nine");
    t.Comment("nine digits at once when a multiple of 10^9 lies between the bounds");
    divBillion(t, rUpper);
    t.Mov(rsi, rax);
    t.Mov(rdi, rdx);
    divBillion(t, rLower);
    t.Mov(r9, rax);
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, ".Lsf_keep");
    t.Cmp(r9, rsi);
    t.Jcc(Cond::AE, ".Lsf_keep");
    t.Mov(rUpper, rsi);
    t.Mov(rLower, r9);
    // A remainder moves rLower up to the next multiple, keeping it inside the interval. It cannot
    // pass rUpper, since the quotient of the lower bound was found to be the smaller one.
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lsf_drop_c");
    t.Inc(rLower);
    t.Label(".Lsf_drop_c");
    divBillion(t, rCentral);
    t.Mov(rCentral, rax);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lsf_drop_z");
    t.Xor32(rTailZero, rTailZero);
    t.Label(".Lsf_drop_z");
    t.CmpImm(rdx, 500000000);
    t.Jcc(Cond::E, ".Lsf_dropped");
    t.SetCC(Cond::A, al);
    t.MovzxByte(rRoundUp, al);
    t.Label(".Lsf_dropped");
    t.AddImm(rExp, 9);
    t.StoreImm(rbp, kHigh, 0);
    t.Jmp(".Lsf_one");
    t.Label(".Lsf_keep");
    t.Comment("the bounds share their high part: set it aside and shorten the low nine digits");
    // rdx still holds the remainder of rLower and must be taken before the division of rCentral
    // replaces it.
    t.Mov(rLower, rdx);
    t.Mov(rUpper, rdi);
    divBillion(t, rCentral);
    t.Store(rbp, kHigh, rax);
    t.Mov(rCentral, rdx);

    t.Label(".Lsf_one");
    t.Comment("one digit at a time: rsi = digits removed, rdi = the last one");
    t.Xor32(rsi, rsi);
    t.Xor32(rdi, rdi);
    whileNonZero(t, ".Lsf_digit", rUpper, ".Lsf_round");
    divTen(t, rUpper);
    t.Mov(r9, rax);
    // Adding 9 rounds the lower bound up. Once that quotient exceeds rUpper / 10, no multiple of
    // ten lies in the interval: 12 and 18 give 2 against 1, so the loop stops.
    t.Lea(r8, rLower, 9);
    divTen(t, r8);
    t.Cmp(rax, r9);
    t.Jcc(Cond::A, ".Lsf_round");
    t.Mov(r8, rax);
    divTen(t, rCentral);
    // Plain division can take rCentral below the new lower bound. With bounds 16 and 23 and centre
    // 17, the lower bound becomes 2 but 17 / 10 is 1, so 2 is taken with digit 0 and no rounding
    // is left over.
    t.Lea(rcx, rax, 1);
    t.Cmp(r8, rcx);
    t.Jcc(Cond::NE, ".Lsf_taken");
    t.Cmp(rax, r9);
    t.Jcc(Cond::AE, ".Lsf_taken");
    t.Mov(rax, rcx);
    t.Xor32(rdx, rdx);
    t.Xor32(rRoundUp, rRoundUp);
    t.Label(".Lsf_taken");
    t.Inc(rsi);
    // The digit removed before this one now lies behind the last, so a nonzero one ends rTailZero.
    // It has to be tested before rdi takes the new digit.
    t.Test(rdi, rdi);
    t.Jcc(Cond::E, ".Lsf_zero_digit");
    t.Xor32(rTailZero, rTailZero);
    t.Label(".Lsf_zero_digit");
    t.Mov(rdi, rdx);
    t.Mov(rLower, r8);
    t.Mov(rCentral, rax);
    t.Mov(rUpper, r9);
    t.Jmp(".Lsf_digit");

    t.Label(".Lsf_round");

    // If this loop removed no digit, the rounding decision made earlier stands. Otherwise the last
    // digit decides: above five goes up, and five goes up if anything nonzero lies behind it or
    // rCentral is odd.
    t.Test(rsi, rsi);

    t.Jcc(Cond::E, ".Lsf_round_up");
    t.Xor32(rRoundUp, rRoundUp);
    t.CmpImm(rdi, 5);
    t.Jcc(Cond::B, ".Lsf_round_up");
    t.Jcc(Cond::A, ".Lsf_up");
    t.Test(rTailZero, rTailZero);
    t.Jcc(Cond::E, ".Lsf_up");
    t.Bt(rCentral, 0);
    t.Jcc(Cond::AE, ".Lsf_round_up");
    t.Label(".Lsf_up");
    t.MovImm(rRoundUp, 1);
    t.Label(".Lsf_round_up");
    // Rounding up is allowed only while rCentral is below rUpper, so the result cannot leave the
    // interval.
    t.Cmp(rCentral, rUpper);
    t.Jcc(Cond::AE, ".Lsf_join");
    t.Test(rRoundUp, rRoundUp);
    t.Jcc(Cond::E, ".Lsf_join");
    t.Inc(rCentral);

    t.Label(".Lsf_join");
    loadJumpIfZero(t, rax, rbp, kHigh, ".Lsf_joined");
    // The low part had nine digits and lost rsi of them, so the high part is scaled by 10^(9 -
    // rsi). With high part 1234 and two digits removed, 1234 * 10^7 is added.
    t.MovImm(rcx, 9);
    t.Sub(rcx, rsi);
    loadPow10(t, rdx, rcx, rdi);
    t.IMul(rax, rdx);
    t.Add(rCentral, rax);
    t.Label(".Lsf_joined");
    t.Add(rExp, rsi);
    t.Label(".Lsf_strip");
    // Trailing zeros move into the exponent. rCentral must not be zero, which would divide to zero
    // without a remainder forever; the value zero has already been written as 0.0.
    divTen(t, rCentral);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lsf_count");
    t.Mov(rCentral, rax);
    t.Inc(rExp);
    t.Jmp(".Lsf_strip");

    t.Label(".Lsf_count");
    t.Comment("r9 = n, the digit count; the digits go to the digit area, the first first");
    t.MovImm(r9, 1);
    t.Label(".Lsf_count_next");
    // 10^19 is the largest power of ten that fits in 64 bits, so 20 digits is the limit and no
    // power is looked up for it. For 1234 the count stops at 4, as 1234 < 10^4.
    t.CmpImm(r9, 20);
    t.Jcc(Cond::E, ".Lsf_write");
    loadPow10(t, rax, r9, rcx);
    t.Cmp(rCentral, rax);
    t.Jcc(Cond::B, ".Lsf_write");
    countUp(t, r9, ".Lsf_count_next", ".Lsf_write");
    // Digits come out of the division last first, so they are stored backwards from the end of the
    // area. At least one exists, so the test can follow the store.
    t.Lea(r8, rbp, kDigits);
    t.Add(r8, r9);
    t.Label(".Lsf_write_next");
    t.Dec(r8);
    divTen(t, rCentral);
    t.AddImm(rdx, '0');
    t.StoreByte(r8, 0, dl);
    t.Mov(rCentral, rax);
    t.Lea(rcx, rbp, kDigits);
    t.Cmp(r8, rcx);
    t.Jcc(Cond::A, ".Lsf_write_next");
    t.Add(rExp, r9);

    t.Comment("r13 = p: the value is 0.DIGITS * 10^p");
    // Plain notation covers 0.0001, with p = -3, up to values below 10^16; 10^16 itself has p = 17
    // and becomes 1e+16.
    t.CmpImm(rExp, -3);
    t.Jcc(Cond::L, ".Lsf_exponent");
    t.CmpImm(rExp, 16);
    t.Jcc(Cond::G, ".Lsf_exponent");
    t.Test(rExp, rExp);
    t.Jcc(Cond::G, ".Lsf_whole");
    putChars(t, "0.");
    // -p zeros follow the point: 0.001 has the digit 1 and p = -2, so two zeros are written.
    t.Mov(rcx, rExp);
    t.Neg(rcx);
    whileNonZero(t, ".Lsf_zeros", rcx, ".Lsf_all");
    t.StoreByteImm(rCursor, 0, '0');
    t.Inc(rCursor);
    countDown(t, rcx, ".Lsf_zeros", ".Lsf_all");
    t.Xor32(rdx, rdx);
    t.Jmp(".Lsf_rest");

    t.Label(".Lsf_whole");
    // The first p digits form the whole part, padded with zeros when there are fewer: 15 with p =
    // 4 gives 1500.0. For 125 with p = 2, rdx is 2 after the point and the remaining loop goes on
    // with the 5.
    t.Xor32(rdx, rdx);
    whileBelow(t, ".Lsf_whole_next", rdx, rExp, ".Lsf_point");
    t.Cmp(rdx, r9);
    t.Jcc(Cond::AE, ".Lsf_pad");
    copyDigit(t);
    t.Jmp(".Lsf_whole_step");
    t.Label(".Lsf_pad");
    t.StoreByteImm(rCursor, 0, '0');
    t.Inc(rCursor);
    t.Label(".Lsf_whole_step");
    countUp(t, rdx, ".Lsf_whole_next", ".Lsf_point");
    putChars(t, ".");
    t.Cmp(rExp, r9);
    t.Jcc(Cond::L, ".Lsf_rest");
    putChars(t, "0");
    t.Jmp(".Lsf_out");

    t.Label(".Lsf_exponent");
    t.Xor32(rdx, rdx);
    copyDigit(t);
    t.CmpImm(r9, 1);
    t.Jcc(Cond::BE, ".Lsf_e");
    putChars(t, ".");
    t.MovImm(rdx, 1);
    whileBelow(t, ".Lsf_frac", rdx, r9, ".Lsf_e");
    copyDigit(t);
    countUp(t, rdx, ".Lsf_frac", ".Lsf_e");
    putChars(t, "e");
    // One digit stands before the point, so the written exponent is p - 1. It gets at least two
    // digits, as in 1e-05, and a third from 100 on: 324 gives 3 here and 24 below.
    t.Lea(rax, rExp, -1);
    t.Test(rax, rax);
    t.Jcc(Cond::NS, ".Lsf_eplus");
    t.Neg(rax);
    putChars(t, "-");
    t.Jmp(".Lsf_edigits");
    t.Label(".Lsf_eplus");
    putChars(t, "+");
    t.Label(".Lsf_edigits");
    t.MovImm(rcx, 100);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::B, ".Lsf_etwo");
    t.Xor32(rdx, rdx);
    t.Div(rcx);
    t.AddImm(rax, '0');
    t.StoreByte(rCursor, 0, al);
    t.Inc(rCursor);
    t.Mov(rax, rdx);
    t.Label(".Lsf_etwo");
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, 10);
    t.Div(rcx);
    t.AddImm(rax, '0');
    t.StoreByte(rCursor, 0, al);
    t.AddImm(rdx, '0');
    t.StoreByte(rCursor, 1, dl);
    t.AddImm(rCursor, 2);
    t.Jmp(".Lsf_out");

    // Reached only by jumps, with rdx at the first digit still to be written.
    whileBelow(t, ".Lsf_rest", rdx, r9, ".Lsf_out");
    copyDigit(t);
    t.Inc(rdx);
    t.Jmp(".Lsf_rest");

    t.Label(".Lsf_out");
    // The whole text goes out in one call, with its start in rsi and its length in rdx.
    t.Lea(rsi, rbp, kTextArea);
    t.Mov(rdx, rCursor);
    t.Sub(rdx, rsi);
    call("out");
    leave(*p);
    pow128Table(*this);
    std::vector<uint64_t> tens(floatfmt::kPow10.begin(), floatfmt::kPow10.end());
    p->Data.Quads("mivo_pow10", tens);
}

}  // namespace mivo::codegen
