// The correctly rounded float reading of built programs: one scan keeps the first 19
// significant digits, then the cheapest certain road decides: one exactly rounded product or
// quotient, the Eisel-Lemire 128-bit product, or a walk from a near float decided by exact
// big-integer comparisons with the halfway points. The steps and tables are floatfmt's Parse.
#include <bit>

#include "codegen/runtime/floats.h"
#include "floatfmt/floatfmt.h"
#include "floatfmt/internal.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// As integers, finite non-negative floats all sort below this pattern, so one compare tells
// whether a result overflowed.
constexpr int64_t kInfBits = 0x7FF0000000000000;
constexpr int64_t kFractionMask = (int64_t(1) << 52) - 1;

// The frame of mivo_parse_float, below rbp.
constexpr int32_t kSign = -8, kStart = -16, kM = -24, kNd = -32, kLast = -40, kFrac = -48,
                  kLead = -56, kEnd = -64, kE = -72, kEm = -80, kResult = -88;

// A big-integer record: a length word and up to 72 limbs.
constexpr int32_t kBigBytes = 8 * 73;

// The frame of mivo_float_exact: the digits' side X and the power's side Y of every comparison,
// made once.
constexpr int32_t kxMore = -8, kxBits = -16, kxMant = -24, kxExp2 = -32, kxSteps = -40,
                  kxX = -48 - kBigBytes, kxY = kxX - kBigBytes;

// The frame of mivo_float_cmp.
constexpr int32_t kcE = -8, kcMore = -16, kcK = -24, kcJ = -32, kcX = -40 - kBigBytes,
                  kcY = kcX - kBigBytes;

// The frame of mivo_float_digits.
constexpr int32_t kdText = -8, kdLen = -16, kdTaken = -24, kdChunk = -32, kdBig = -40;

// The frame of mivo_float_scaled.
constexpr int32_t ksMore = -8, ksK = -16, ksJ = -24, ksA = -32 - kBigBytes, ksB = ksA - kBigBytes;

// rax = the byte at [rsi].
void loadByte(Text& t) {
    t.LoadByte(rax, rsi, 0);
}

// xmm0 = xmm0 op 10^index, the power read from mivo_pow10f into xmm1; changes rcx and index.
void tenTo(Text& t, Reg index, void (Text::*op)(XReg, XReg)) {
    // The index is scaled in place to a byte offset, so the caller's exponent is gone afterwards.
    t.LeaRIP(rcx, "mivo_pow10f");
    t.ShlImm(index, 3);
    t.Add(rcx, index);
    t.Load(rcx, rcx, 0);
    t.MovqToX(xmm1, rcx);
    (t.*op)(xmm0, xmm1);
}

// xmm0 times 10^e, or divided by 10^-e when e is negative (|e| at most 22); then rax = the
// bits of the result.
void timesTenTo(Text& t, Reg e, const std::string& divide, const std::string& done) {
    // A negative e divides by 10^-e, because negative powers of ten have no exact binary form,
    // while those up to 10^22 are exact floats. So 125 · 10^-2 is 125 / 100, rounded once.
    t.Test(e, e);
    t.Jcc(Cond::S, divide);
    tenTo(t, e, &Text::Mulsd);
    t.Jmp(done);
    t.Label(divide);
    t.Neg(e);
    tenTo(t, e, &Text::Divsd);
    t.Label(done);
    t.MovqFromX(rax, xmm0);
}

// rsi += 1, rdx -= 1.
void advance(Text& t) {
    // The decrement comes last: its zero flag tells the caller that the text has run out, and
    // parseFloat's digit loop jumps on it directly.
    t.Inc(rsi);
    t.Dec(rdx);
}

}  // namespace

// Both parseFloat and floatNear ask for this table; the check lets only the first request write
// it. The bits are stored as integers because tenTo loads them through rcx.
void runtime::pow10f() {
    if (p->Data.Has("mivo_pow10f")) return;
    std::vector<uint64_t> words;
    for (double d : floatfmt::kPow10Float) words.push_back(std::bit_cast<uint64_t>(d));
    p->Data.Quads("mivo_pow10f", words);
}

// Ties the names that call() uses to the methods that emit the routines. A routine called by a new
// name needs its entry here.
void floatRoutines(routineFamily& f) {
    static const memberRoutine routines[] = {
        {"parse_float", &runtime::parseFloat},   {"float_el", &runtime::floatEL},
        {"float_near", &runtime::floatNear},     {"float_exact", &runtime::floatExact},
        {"float_cmp", &runtime::floatCmp},       {"big_mul", &runtime::bigMul},
        {"float_digits", &runtime::floatDigits}, {"float_scaled", &runtime::floatScaled},
        {"big_add", &runtime::bigAdd},           {"big_pow10", &runtime::bigPow10},
        {"big_shl", &runtime::bigShl},           {"big_cmp", &runtime::bigCmp},
    };
    f.add(routines);
}

// Scans the mantissa into registers, saves them in the frame, reads the exponent, then tries the
// roads in order of cost. Text that isn't a number and numbers too large both return rcx = 0;
// numbers too small become a zero that keeps its sign.
void runtime::parseFloat() {
    Text& t = p->Text;
    pow10f();
    routineHead(t, "parse_float",
                "rsi, rdx = text -> rax = the float's bits, rcx = 1; or rcx = 0 if it isn't one");
    enter(*p, 112);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpf_bad");
    t.StoreImm(rbp, kSign, 0);
    loadByte(t);
    t.CmpImm(rax, '-');
    t.Jcc(Cond::NE, ".Lpf_plus");
    t.StoreImm(rbp, kSign, 1);
    advance(t);
    t.Jmp(".Lpf_signed");
    t.Label(".Lpf_plus");
    t.CmpImm(rax, '+');
    t.Jcc(Cond::NE, ".Lpf_signed");
    advance(t);
    t.Label(".Lpf_signed");
    t.Store(rbp, kStart, rsi);
    t.Comment(
        "r8 = m, r9 = nd, r10 = last, r11 = 1 after the '.', r12 = 1 once a digit was seen, "
        "r13 = frac, r14 = lead");
    for (Reg r : {r8, r9, r10, r11, r12, r13, r14}) t.Xor32(r, r);
    // rcx stays 10 through both scans: the exponent loop multiplies by it too.
    t.MovImm(rcx, 10);
    whileNonZero(t, ".Lpf_mantissa", rdx, ".Lpf_mantissa_end");
    loadByte(t);
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Lpf_digit");
    t.Test(r11, r11);
    t.Jcc(Cond::NE, ".Lpf_bad");
    t.MovImm(r11, 1);
    t.Jmp(".Lpf_next");
    t.Label(".Lpf_digit");
    t.SubImm(rax, '0');
    t.CmpImm(rax, 9);
    t.Jcc(Cond::A, ".Lpf_mantissa_end");
    t.MovImm(r12, 1);
    // nd | digit is 0 only for a zero before the first significant digit. Such a zero is not
    // counted in nd, and counts in lead only after the point: "0.0125" gives lead = 1, nd = 3,
    // frac = 3.
    t.Mov(rdi, r9);
    t.Or(rdi, rax);
    t.Jcc(Cond::NE, ".Lpf_significant");
    t.Add(r14, r11);
    t.Jmp(".Lpf_next");
    t.Label(".Lpf_significant");
    t.Inc(r9);
    t.Add(r13, r11);
    // 19 digits stay below 10^19, which fits an unsigned 64-bit word; a twentieth could overflow
    // m. Later digits still count in nd, frac and last.
    t.CmpImm(r9, 19);
    t.Jcc(Cond::A, ".Lpf_uncounted");
    t.IMul(r8, rcx);
    t.Add(r8, rax);
    t.Label(".Lpf_uncounted");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lpf_significant_next");
    // last is the position of the last digit that isn't 0, so "1.5000" has nd = 5 but last = 2.
    // Trailing zeros past the 19th digit therefore cost no precision.
    t.Mov(r10, r9);
    // Once digits count, a loop of their own: only a point or the end breaks it.
    t.Label(".Lpf_significant_next");
    advance(t);
    t.Jcc(Cond::E, ".Lpf_mantissa_end");
    loadByte(t);
    t.SubImm(rax, '0');
    // Bytes below '0' wrapped to huge values in the subtraction, so one unsigned compare rejects
    // both sides of the digit range.
    t.CmpImm(rax, 9);
    t.Jcc(Cond::BE, ".Lpf_significant");
    t.CmpImm(rax, '.' - '0');
    t.Jcc(Cond::NE, ".Lpf_mantissa_end");
    t.Test(r11, r11);
    t.Jcc(Cond::NE, ".Lpf_bad");
    t.MovImm(r11, 1);
    advance(t);
    t.Jcc(Cond::E, ".Lpf_mantissa_end");
    loadByte(t);
    t.SubImm(rax, '0');
    t.CmpImm(rax, 9);
    t.Jcc(Cond::BE, ".Lpf_significant");
    t.Jmp(".Lpf_mantissa_end");
    t.Label(".Lpf_next");
    advance(t);
    t.Jmp(".Lpf_mantissa");

    t.Label(".Lpf_mantissa_end");

    // A sign or a point alone is no number: at least one digit must have been seen, even if it was
    // 0.
    t.Test(r12, r12);

    t.Jcc(Cond::E, ".Lpf_bad");
    // The slots outlive the calls below, which change these registers. kStart and kEnd bound the
    // mantissa text, without sign and exponent, for the exact road to read again.
    storeSlots(t, {{kM, r8}, {kNd, r9}, {kLast, r10}, {kFrac, r13}, {kLead, r14}, {kEnd, rsi}});
    t.Comment("rdi = x, the written exponent; it stops growing where no text can offset it");
    t.Xor32(rdi, rdi);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpf_exponent_done");
    loadByte(t);
    // Setting this bit turns 'E' into 'e', so one compare accepts both; anything else left after
    // the mantissa makes the text invalid.
    t.OrImm(rax, 0x20);
    t.CmpImm(rax, 'e');
    t.Jcc(Cond::NE, ".Lpf_bad");
    advance(t);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpf_bad");
    t.Xor32(r12, r12);
    loadByte(t);
    optionalSign(t, rax, r12, ".Lpf_exp_plus", ".Lpf_exp_sign", ".Lpf_exp_digits");
    advance(t);
    // "1e+" ends here: a sign needs a digit after it.
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpf_bad");
    t.Label(".Lpf_exp_digits");
    t.MovAbs(r11, floatfmt::kExponentLimit);
    whileNonZero(t, ".Lpf_exp_next", rdx, ".Lpf_exp_end");
    loadByte(t);
    t.SubImm(rax, '0');
    t.CmpImm(rax, 9);
    t.Jcc(Cond::A, ".Lpf_bad");
    // Past the limit the digits are still checked but no longer added, so a very long exponent
    // can't overflow rdi and a stray character in it is still rejected.
    t.Cmp(rdi, r11);
    t.Jcc(Cond::GE, ".Lpf_exp_saturated");
    t.IMul(rdi, rcx);
    t.Add(rdi, rax);
    t.Label(".Lpf_exp_saturated");
    advance(t);
    t.Jmp(".Lpf_exp_next");
    t.Label(".Lpf_exp_end");
    t.Test(r12, r12);
    t.Jcc(Cond::E, ".Lpf_exponent_done");
    t.Neg(rdi);
    t.Label(".Lpf_exponent_done");
    // No digit other than 0 was seen, so the value is 0 whatever the exponent. This must precede
    // the range test, which would reject "0e999" as too large.
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lpf_zero");

    t.Comment("e = x - frac - lead; too large, or nearer to 0");
    t.Mov(rax, rdi);
    t.Sub(rax, r13);
    t.Sub(rax, r14);
    t.Store(rbp, kE, rax);
    // The value lies in [10^(nd+e-1), 10^(nd+e)). A sum above 309 means at least 10^309, beyond
    // the largest float; one below -324 means less than 10^-325, under half the smallest one.
    // "1e308" gives 309 and goes on; "1e-326" gives -325 and becomes 0.
    t.Lea(rcx, r9, 0);
    t.Add(rcx, rax);
    t.CmpImm(rcx, 309);
    t.Jcc(Cond::G, ".Lpf_bad");
    t.CmpImm(rcx, -324);
    t.Jcc(Cond::L, ".Lpf_zero");
    // Digits beyond the 19th aren't in m, so em makes up for their places: 21 digits with e = 0
    // give em = 2.
    t.Lea(rcx, r9, -19);
    t.Test(rcx, rcx);
    t.Jcc(Cond::LE, ".Lpf_em");
    t.Add(rax, rcx);
    t.Label(".Lpf_em");
    t.Store(rbp, kEm, rax);

    t.Comment("m below 2^53 and |em| <= 22: m times or divided by 10^em, exactly once rounded");
    // A non-zero digit after the 19th means that m isn't the whole value, so one rounding of m
    // could miss the right float.
    t.CmpImm(r10, 19);
    t.Jcc(Cond::A, ".Lpf_el");
    t.MovAbs(rcx, int64_t(1) << 53);
    t.Cmp(r8, rcx);
    t.Jcc(Cond::AE, ".Lpf_el");
    t.CmpImm(rax, 22);
    t.Jcc(Cond::G, ".Lpf_el");
    t.CmpImm(rax, -22);
    t.Jcc(Cond::L, ".Lpf_el");
    t.Cvtsi2sd(xmm0, r8);
    timesTenTo(t, rax, ".Lpf_divide", ".Lpf_fast_done");
    t.Jmp(".Lpf_signed_result");

    t.Label(".Lpf_el");
    t.Mov(rax, r8);
    t.Load(rcx, rbp, kEm);
    call("float_el");
    // Stored before the test on purpose: when float_el can't tell it returns 0, and .Lpf_exact
    // takes a 0 here as having no float to start from.
    t.Store(rbp, kResult, rax);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpf_exact");
    t.Load(rcx, rbp, kLast);
    t.CmpImm(rcx, 19);
    t.Jcc(Cond::BE, ".Lpf_signed_result");
    t.Comment("digits were dropped: m + 1 bounds them");
    // The true value lies between m and m + 1 times 10^em. Rounding keeps order, so if both ends
    // give the same float, everything between them does too. If they differ, the first result is
    // still a good start for the exact road.
    t.Load(rax, rbp, kM);
    t.Inc(rax);
    t.Load(rcx, rbp, kEm);
    call("float_el");
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpf_exact");
    t.Load(rcx, rbp, kResult);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::E, ".Lpf_signed_result");

    t.Label(".Lpf_exact");
    loadJumpIfNonZero(t, r9, rbp, kResult, ".Lpf_near");
    loadSlots(t, {{kM, rax}, {kEm, rcx}});
    call("float_near");
    t.Mov(r9, rax);
    t.Label(".Lpf_near");
    t.Comment(
        "the first 800 digits, times 10^(e + nd - min(nd, 800)); more: a digit after them "
        "isn't 0");
    loadSlots(t, {{kStart, rsi}, {kEnd, rdx}});
    t.Sub(rdx, rsi);
    t.Load(rcx, rbp, kNd);
    // float_digits keeps at most 800 digits, so the exponent grows by the number left out: nd =
    // 1000 and e = -500 become 800 digits and -300.
    t.Lea(rax, rcx, -800);
    t.Test(rax, rax);
    t.Jcc(Cond::G, ".Lpf_long");
    t.Xor32(rax, rax);
    t.Label(".Lpf_long");
    t.Load(rcx, rbp, kE);
    t.Add(rcx, rax);
    t.Load(rax, rbp, kLast);
    t.Xor32(r8, r8);
    // Halfway points between floats have fewer than 800 significant digits, so what follows the
    // 800th can only break a tie; one flag stands for all of it.
    t.CmpImm(rax, 800);
    t.SetCC(Cond::G, al);
    t.MovzxByte(r8, al);
    call("float_exact");
    // The walk can end at infinity for numbers the range test let through, such as "1.8e308", and
    // those are rejected too.
    t.MovAbs(rcx, kInfBits);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::E, ".Lpf_bad");
    t.Jmp(".Lpf_signed_result");

    t.Label(".Lpf_zero");
    t.Xor32(rax, rax);
    t.Label(".Lpf_signed_result");
    // Every road yields a non-negative float, so the sign only has to be put into bit 63; "-0"
    // gives a zero with that bit set.
    t.Load(rcx, rbp, kSign);
    t.ShlImm(rcx, 63);
    t.Or(rax, rcx);
    t.MovImm(rcx, 1);
    leave(*p);
    t.Label(".Lpf_bad");
    t.Xor32(rcx, rcx);
    leave(*p);
}

// Normalises m, multiplies it by a 128-bit power of ten, keeps 54 bits and rounds them to 53. It
// has no frame and changes rbx and r8 to r14, so callers must keep their values in memory. m = 0
// is excluded because Bsr has no defined result for it.
void runtime::floatEL() {
    Text& t = p->Text;
    pow128Table(*this);
    routineHead(
        t, "float_el",
        "rax = m (not 0), rcx = e -> rax = the bits of the float nearest m · 10^e, rdx = 1; or "
        "rax = 0, rdx = 0 if it can't tell");
    // The table covers 10^-348 to 10^347, 16 bytes each; the index below adds 348, so 10^0 is at
    // byte 5568.
    t.CmpImm(rcx, -348);
    t.Jcc(Cond::L, ".Lel_cant");
    t.CmpImm(rcx, 347);
    t.Jcc(Cond::G, ".Lel_cant");
    t.Mov(r8, rax);
    t.Mov(r11, rcx);
    t.Bsr(r9, r8);
    t.MovImm(r10, 63);
    t.Sub(r10, r9);
    t.Mov(rcx, r10);
    t.ShlCL(r8);
    t.Comment("exp2 = (217706 · e >> 16) + 64 + 1023 - clz");
    t.Mov(r12, r11);
    // 217706 / 65536 approximates log2(10), and the arithmetic shift rounds down for negative e
    // too. For 125 · 10^-2: -435412 >> 16 = -7, clz = 57, so exp2 = -7 + 1087 - 57 = 1023, the
    // biased exponent of 1.25.
    t.MovImm(rax, 217706);
    t.IMul(r12, rax);
    t.SarImm(r12, 16);
    t.AddImm(r12, 1087);
    t.Sub(r12, r10);
    t.LeaRIP(rbx, "mivo_pow128");
    t.Mov(rax, r11);
    t.AddImm(rax, 348);
    t.ShlImm(rax, 4);
    t.Add(rbx, rax);
    // The high word of the power is at offset 8, the low word at 0; the low one is used only if
    // the first product leaves doubt.
    t.Load(r9, rbx, 8);
    t.Mov(rax, r8);
    t.Mul(r9);
    t.Mov(r13, rdx);
    t.Mov(r14, rax);
    t.Comment("the truncated product may be one short in its low bits: add in the low word");
    // The low 9 bits are dropped in either case below. Only if they are all ones, and adding m to
    // the low word carries, could the ignored part reach the bits that are kept.
    t.Mov(rax, r13);
    t.AndImm(rax, 511);
    t.CmpImm(rax, 511);
    t.Jcc(Cond::NE, ".Lel_shift");
    t.Mov(rax, r14);
    t.Add(rax, r8);
    t.Jcc(Cond::AE, ".Lel_shift");
    t.Load(r9, rbx, 0);
    t.Mov(rax, r8);
    t.Mul(r9);
    t.Mov(rcx, rax);
    t.Mov(r9, r14);
    t.Add(r9, rdx);
    t.SetCC(Cond::B, al);
    t.MovzxByte(rax, al);
    t.Mov(r10, r13);
    t.Add(r10, rax);
    t.Mov(rax, r10);
    t.AndImm(rax, 511);
    // Even with the low word in, the power itself is truncated. If a carry could still run through
    // all these ones, the result is left undecided.
    t.CmpImm(rax, 511);
    t.Jcc(Cond::NE, ".Lel_merged");
    t.CmpImm(r9, -1);
    t.Jcc(Cond::NE, ".Lel_merged");
    t.Mov(rax, rcx);
    t.Add(rax, r8);
    t.Jcc(Cond::B, ".Lel_cant");
    t.Label(".Lel_merged");
    t.Mov(r13, r10);
    t.Mov(r14, r9);
    t.Label(".Lel_shift");
    t.Comment("54 bits: mant = xHi >> (msb + 9); exp2 falls by one when the top bit is 0");
    // The top product bit is 0 or 1, so a shift by 9 or 10 leaves exactly 54 bits: 53 for the
    // float and one to round by.
    t.Mov(r9, r13);
    t.ShrImm(r9, 63);
    t.Lea(rcx, r9, 9);
    t.Mov(rax, r13);
    t.ShrCL(rax);
    t.Test(r9, r9);
    t.Jcc(Cond::NE, ".Lel_halfway");
    t.Dec(r12);
    t.Label(".Lel_halfway");
    // With nothing but zeros below the kept bits and those ending in 01, the product looks like a
    // tie above an even mantissa. The truncated power can't confirm that, so the exact road
    // decides. An ending of 11 rounds up either way.
    t.Test(r14, r14);
    t.Jcc(Cond::NE, ".Lel_round");
    t.Mov(rcx, r13);
    t.AndImm(rcx, 511);
    t.Jcc(Cond::NE, ".Lel_round");
    t.Mov(rcx, rax);
    t.AndImm(rcx, 3);
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::E, ".Lel_cant");
    t.Label(".Lel_round");
    t.Mov(rcx, rax);
    t.AndImm(rcx, 1);
    t.Add(rax, rcx);
    t.ShrImm(rax, 1);
    // Rounding up a mantissa of all ones reaches 2^53, one bit too many; halving it and raising
    // the exponent gives the same value.
    t.Mov(rcx, rax);
    t.ShrImm(rcx, 53);
    t.Jcc(Cond::E, ".Lel_range");
    t.ShrImm(rax, 1);
    t.Inc(r12);
    t.Label(".Lel_range");
    // One unsigned compare accepts exponents 1 to 2046. Zero and below wrap to huge values, so
    // subnormals are refused along with overflow.
    t.Lea(rcx, r12, -1);
    t.CmpImm(rcx, 2046);
    t.Jcc(Cond::AE, ".Lel_cant");
    t.ShlImm(r12, 52);
    // Drops the leading bit 52, which a normal float implies and which would otherwise disturb the
    // exponent field.
    t.MovAbs(rcx, kFractionMask);
    t.And(rax, rcx);
    t.Or(rax, r12);
    t.MovImm(rdx, 1);
    t.Ret();
    t.Label(".Lel_cant");
    t.Xor32(rax, rax);
    t.Xor32(rdx, rdx);
    t.Ret();
}

// Gives only a starting point: each step by a power of ten may round, and floatExact corrects the
// result afterwards.
void runtime::floatNear() {
    Text& t = p->Text;
    pow10f();
    routineHead(
        t, "float_near",
        "rax = m, rcx = e -> rax = the bits of a float near m · 10^e (at most the largest)");
    t.Mov(r10, rcx);
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lfn_wide");
    t.Cvtsi2sd(xmm0, rax);
    t.Jmp(".Lfn_scale");
    t.Label(".Lfn_wide");
    // Half of m with the dropped bit kept as a sticky bit rounds exactly as m itself would.
    t.Mov(rcx, rax);
    t.AndImm(rcx, 1);
    t.ShrImm(rax, 1);
    t.Or(rax, rcx);
    t.Cvtsi2sd(xmm0, rax);
    t.Addsd(xmm0, xmm0);
    t.Label(".Lfn_scale");
    // Holds the bits of 10^22, matching the steps of 22 in the exponent: e = 50 goes to 28, then
    // 6, and the last factor is 10^6. A negative e divides in the same way until it is at least
    // -22.
    t.MovAbs(rcx, 0x4480F0CF064DD592);
    t.Label(".Lfn_up");
    t.CmpImm(r10, 22);
    t.Jcc(Cond::LE, ".Lfn_down");
    t.MovqToX(xmm1, rcx);
    t.Mulsd(xmm0, xmm1);
    stepDown(t, r10, 22, ".Lfn_up", ".Lfn_down");
    t.CmpImm(r10, -22);
    t.Jcc(Cond::GE, ".Lfn_last");
    t.MovqToX(xmm1, rcx);
    t.Divsd(xmm0, xmm1);
    stepUp(t, r10, 22, ".Lfn_down", ".Lfn_last");
    timesTenTo(t, r10, ".Lfn_divide", ".Lfn_done");
    // Infinity has no mantissa to walk from, so the start is held at the largest finite float.
    t.MovAbs(rcx, kInfBits);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::B, ".Lfn_ret");
    t.MovAbs(rax, 0x7FEFFFFFFFFFFFFF);
    t.Label(".Lfn_ret");
    t.Ret();
}

// X = the digits times 10^e when e > 0, Y = 10^-e when e < 0, each else left as it is: the two
// sides that every comparison of the digits with a float scales alike; rsi, rdx = digits,
// rcx = e, rdi = X, r8 = Y; changes the registers of the big-integer routines.
void floatSides(Text& t, runtime& rt, int32_t x, int32_t y, int32_t e) {
    // A length of 0 is the integer 0, which float_digits expects; Y starts as one limb holding 1.
    // "1.25" ends as X = 125 and Y = 100, so the value is X / Y with no fraction to store.
    t.StoreImm(rbp, x, 0);
    t.Lea(rdi, rbp, x);
    rt.call("float_digits");
    t.StoreImm(rbp, y, 1);
    t.StoreImm(rbp, y + 8, 1);
    // Read from the frame, since float_digits has changed the registers. The caller must fill this
    // slot first.
    t.Load(rsi, rbp, e);
    t.Lea(rdi, rbp, x);
    // This code is emitted in more than one routine, so its label has to be unique.
    const std::string scaled = rt.uniq(".Lsides_x");
    t.Test(rsi, rsi);
    t.Jcc(Cond::G, scaled);
    t.Neg(rsi);
    t.Lea(rdi, rbp, y);
    t.Label(scaled);
    rt.call("big_pow10");
}

// Moves one float at a time towards the digits until they lie between the halfway points on both
// sides. X and Y are built once and can be reused because float_scaled works on copies.
void runtime::floatExact() {
    Text& t = p->Text;
    routineHead(
        t, "float_exact",
        "rsi, rdx = digits, rcx = e, r8 = more, r9 = the bits of a float near -> rax = the bits "
        "of the nearest (infinity: too large)");
    enter(*p, -kxY);
    storeSlots(t, {{kxMore, r8}, {kxBits, r9}});
    // Bounds the walk: when the count falls below zero, the current float is returned.
    t.StoreImm(rbp, kxSteps, 100);
    t.Store(rbp, kxMant, rcx);  // e, until the sides are made
    floatSides(t, *this, kxX, kxY, kxMant);
    // Emits one comparison. The callbacks must leave k in r9 and j in r10 and keep r8; they may
    // use rax, and rdi and rsi are set after them.
    auto compare = [&](const std::function<void()>& k, const std::function<void()>& j) {
        t.Load(r8, rbp, kxMore);
        k();
        j();
        t.Lea(rdi, rbp, kxX);
        t.Lea(rsi, rbp, kxY);
        call("float_scaled");
    };
    t.Label(".Lfx_step");
    decSlot(t, kxSteps, rax);
    t.Jcc(Cond::S, ".Lfx_done");
    t.Load(rax, rbp, kxBits);
    t.Mov(rcx, rax);
    t.ShrImm(rcx, 52);
    t.MovAbs(rdx, kFractionMask);
    t.And(rax, rdx);
    // An exponent field of 0 means zero or a subnormal, with no implied bit and the fixed scale
    // 2^-1074. Otherwise bit 52 is added and the scale is field - 1075: 1.0 has field 1023, giving
    // 2^52 · 2^-52.
    t.MovImm(rdx, -1074);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lfx_split");
    t.Bts(rax, 52);
    t.Lea(rdx, rcx, -1075);
    t.Label(".Lfx_split");
    storeSlots(t, {{kxMant, rax}, {kxExp2, rdx}});
    t.Comment("the halfway point up: (2·mant + 1) · 2^(exp2 - 1)");
    compare(
        [&] {
            t.Load(r9, rbp, kxMant);
            t.Add(r9, r9);
            t.Inc(r9);
        },
        [&] {
            t.Load(r10, rbp, kxExp2);
            t.Dec(r10);
        });
    t.CmpImm(rax, 1);
    t.Jcc(Cond::E, ".Lfx_up");
    t.Load(rcx, rbp, kxMant);
    // 0 is a tie, which goes to the even mantissa: an odd one moves up, an even one stays and goes
    // on to the lower check.
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfx_below");
    t.Bt(rcx, 0);
    t.Jcc(Cond::B, ".Lfx_up");
    t.Label(".Lfx_below");
    // Zero has no float below it, so there is no lower halfway point to test.
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lfx_done");
    t.Comment("the halfway point down; just above a power of two the float below is nearer");
    compare(
        [&] {
            loadSlots(t, {{kxMant, r9}, {kxExp2, r10}});
            t.Dec(r10);
            // Below a power of two the spacing halves, so the halfway point is (2^54 - 1) ·
            // 2^(exp2 - 2); for 1.0 that is 1 - 2^-54. An exponent field of 1 is the exception:
            // the subnormals below it have the same spacing.
            t.MovAbs(rax, int64_t(1) << 52);
            t.Cmp(r9, rax);
            t.Jcc(Cond::NE, ".Lfx_plain");
            t.Load(rax, rbp, kxBits);
            t.ShrImm(rax, 52);
            t.CmpImm(rax, 1);
            t.Jcc(Cond::LE, ".Lfx_plain");
            t.MovAbs(r9, (int64_t(1) << 54) - 1);
            t.Dec(r10);
            t.Jmp(".Lfx_down_set");
            t.Label(".Lfx_plain");
            t.Add(r9, r9);
            t.Dec(r9);
            t.Label(".Lfx_down_set");
        },
        [] {});
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, ".Lfx_down");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfx_done");
    // On a tie an even mantissa stays; an odd one gives way to the even float below.
    t.Load(rcx, rbp, kxMant);
    t.Bt(rcx, 0);
    t.Jcc(Cond::AE, ".Lfx_done");
    t.Label(".Lfx_down");
    // Neighbouring floats have neighbouring bit patterns, so a step of one also crosses powers of
    // two and the border to the subnormals correctly.
    decSlot(t, kxBits, rax);
    t.Jmp(".Lfx_step");
    t.Label(".Lfx_up");
    incSlot(t, kxBits, rax);
    t.MovAbs(rcx, kInfBits);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::NE, ".Lfx_step");
    t.Label(".Lfx_done");
    t.Load(rax, rbp, kxBits);
    leave(*p);
}

// Compares the digits times 10^e with k · 2^j, building both sides for this one question. With
// digits 125, e = -2, k = 5 and j = -2, X = 125 · 4 and Y = 100 · 5 are equal, so the answer is 0
// unless more is set.
void runtime::floatCmp() {
    Text& t = p->Text;
    routineHead(t, "float_cmp",
                "rsi, rdx = digits, rcx = e, r8 = more, r9 = k, r10 = j -> rax = -1, 0 or 1");
    enter(*p, -kcY);
    storeSlots(t, {{kcE, rcx}, {kcMore, r8}, {kcK, r9}, {kcJ, r10}});
    floatSides(t, *this, kcX, kcY, kcE);
    loadSlots(t, {{kcMore, r8}, {kcK, r9}, {kcJ, r10}});
    t.Lea(rdi, rbp, kcX);
    t.Lea(rsi, rbp, kcY);
    call("float_scaled");
    leave(*p);
}

// Gathers digits in a machine word and flushes it into the big integer, which costs one
// multiplication per chunk instead of one per digit. It expects only digits and a point, as
// parseFloat's scan delimits them.
void runtime::floatDigits() {
    Text& t = p->Text;
    need("big_pow10");  // its table of powers of ten
    routineHead(t, "float_digits",
                "rsi, rdx = digits, rdi = a big integer (0) -> it holds the first 800 significant "
                "digits, point and leading zeros passed over");
    enter(*p, 48);
    storeSlots(t, {{kdText, rsi}, {kdLen, rdx}, {kdBig, rdi}});
    t.StoreImm(rbp, kdTaken, 0);
    t.Comment("up to 19 digits at a time gather in the chunk word, r11 = how many");
    t.Xor32(r11, r11);
    t.StoreImm(rbp, kdChunk, 0);
    // big = big * 10^r11 + the chunk; the big-integer routines keep r11.
    auto flush = [&] {
        t.Load(rdi, rbp, kdBig);
        t.LeaRIP(rax, "mivo_pow10u");
        t.ShlImm(r11, 3);
        t.Add(rax, r11);
        t.Load(rsi, rax, 0);
        call("big_mul");
        t.Load(rsi, rbp, kdChunk);
        call("big_add");
        t.StoreImm(rbp, kdChunk, 0);
        t.Xor32(r11, r11);
    };
    t.Label(".Lfd_digit");
    loadJumpIfZero(t, rdx, rbp, kdLen, ".Lfd_last_chunk");
    t.Load(rax, rbp, kdTaken);
    t.CmpImm(rax, 800);
    t.Jcc(Cond::AE, ".Lfd_last_chunk");
    t.Load(rsi, rbp, kdText);
    t.LoadByte(rcx, rsi, 0);
    t.Inc(rsi);
    // The position is saved before the byte is judged, so the jumps that skip it go on with the
    // next one, and the calls in flush can't lose it.
    t.Store(rbp, kdText, rsi);
    t.Dec(rdx);
    t.Store(rbp, kdLen, rdx);
    t.SubImm(rcx, '0');
    // The point is below '0', so the subtraction borrows and the byte is passed over uncounted.
    t.Jcc(Cond::B, ".Lfd_digit");
    // Leading zeros are skipped by the same rule as in parseFloat; both must count alike, or the
    // exponent correction for long inputs would be wrong.
    t.Mov(rdx, rcx);
    t.Or(rdx, rax);
    t.Jcc(Cond::E, ".Lfd_digit");
    t.Inc(rax);
    t.Store(rbp, kdTaken, rax);
    t.Load(rax, rbp, kdChunk);
    t.MovImm(rdx, 10);
    t.IMul(rax, rdx);
    t.Add(rax, rcx);
    t.Store(rbp, kdChunk, rax);
    t.Inc(r11);
    t.CmpImm(r11, 19);
    t.Jcc(Cond::B, ".Lfd_digit");
    flush();
    t.Jmp(".Lfd_digit");
    t.Label(".Lfd_last_chunk");
    // Nothing is pending if the digits ended on a full chunk, for instance after exactly 38 of
    // them.
    t.Test(r11, r11);
    t.Jcc(Cond::E, ".Lfd_done");
    flush();
    t.Label(".Lfd_done");
    leave(*p);
}

// Copies the big integer at src to the record at rbp + to; changes rax, rcx and rdx.
static void copyBig(Text& t, Reg src, int32_t to, const std::string& loop) {
    // Only the used limbs are copied, from the top down. Limb n lies at byte 8 · n because the
    // length word comes first; a length of 0 copies that word alone.
    t.Load(rcx, src, 0);
    t.Store(rbp, to, rcx);
    whileNonZero(t, loop, rcx, loop + "_done");
    t.Mov(rdx, rcx);
    t.ShlImm(rdx, 3);
    t.Mov(rax, rdx);
    t.Add(rax, src);
    t.Load(rax, rax, 0);
    t.Add(rdx, rbp);
    t.Store(rdx, to, rax);
    countDown(t, rcx, loop, loop + "_done");
}

void runtime::floatScaled() {
    Text& t = p->Text;
    routineHead(t, "float_scaled",
                "rdi = X, rsi = Y (big integers), r8 = more, r9 = k, r10 = j -> rax = the sign of "
                "X - k · Y · 2^j, 1 for a tie with more");
    enter(*p, -ksB);
    // Both inputs are copied before scaling, so the caller's X and Y remain usable for further
    // comparisons.
    storeSlots(t, {{ksMore, r8}, {ksK, r9}, {ksJ, r10}});
    copyBig(t, rdi, ksA, ".Lfs_copy_x");
    copyBig(t, rsi, ksB, ".Lfs_copy_y");
    t.Lea(rdi, rbp, ksB);
    loadJumpIfNonZero(t, rsi, rbp, ksK, ".Lfs_times");
    // Multiplying by 0 would leave zero limbs under an unchanged length, and big_cmp compares
    // lengths first, so zero is written as length 0.
    t.StoreImm(rbp, ksB, 0);
    t.Jmp(".Lfs_shift");
    t.Label(".Lfs_times");
    call("big_mul");
    t.Label(".Lfs_shift");
    // A positive j scales the float's side, a negative one the digits' side.
    t.Load(rsi, rbp, ksJ);
    t.Lea(rdi, rbp, ksB);
    t.Test(rsi, rsi);
    t.Jcc(Cond::G, ".Lfs_shl");
    // Multiplying X by 2^-j instead of dividing Y keeps both sides whole and the sign of the
    // difference unchanged.
    t.Neg(rsi);
    t.Lea(rdi, rbp, ksA);
    t.Label(".Lfs_shl");
    call("big_shl");
    t.Lea(rdi, rbp, ksA);
    t.Lea(rsi, rbp, ksB);
    call("big_cmp");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfs_done");
    // Equal limbs with more set mean that the full digits exceed the kept ones, so the digits'
    // side is the greater.
    loadJumpIfZero(t, rcx, rbp, ksMore, ".Lfs_done");
    t.MovImm(rax, 1);
    t.Label(".Lfs_done");
    leave(*p);
}

}  // namespace mivo::codegen
