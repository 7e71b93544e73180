// The decimal text of an int, written backwards from the end of its room two digits at a
// time, and the short copies of the text routines: a text of 8 or more bytes moves in words,
// its last word written where it ends (over bytes already copied), so nothing is written
// outside the destination nor read outside the source.
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

std::string digitPairs() {
    std::string pairs;
    for (int i = 0; i < 100; i++) {
        pairs += char('0' + i / 10);
        pairs += char('0' + i % 10);
    }
    return pairs;
}

// Writes the two digits of the pair in rcx (0 to 99) before rsi, with the pair table at r9.
void putPair(Text& t) {
    t.Add(rcx, rcx);
    t.Add(rcx, r9);
    t.Load16(rax, rcx, 0);
    t.SubImm(rsi, 2);
    t.StoreByte(rsi, 0, al);
    t.ShrImm(rax, 8);
    t.StoreByte(rsi, 1, al);
}

void itoaBack(runtime& rt) {
    Text& t = rt.p->Text;
    rt.ascii("mivo_pairs", digitPairs());
    routineHead(t, "itoa_back",
                "rax = value, rdi = end of the room -> rsi = start of its decimal text, which");
    t.Comment("ends at rdi; changes rax, rcx, rdx, r8");
    t.Push(r9);
    t.Push(rax);
    t.Mov(rcx, rax);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NS, ".Lib_magnitude");
    // As an unsigned number the negation is the magnitude, even of the smallest int.
    t.Neg(rcx);
    t.Label(".Lib_magnitude");
    t.Mov(rsi, rdi);
    t.LeaRIP(r9, "mivo_pairs");
    t.MovAbs(r8, int64_t(0x28F5C28F5C28F5C3ull));
    t.CmpImm(rcx, 100);
    t.Jcc(Cond::B, ".Lib_last");
    // The quotient by 100 is the high word of (n >> 2) * r8, shifted right by 2.
    t.Label(".Lib_pair");
    t.Mov(rax, rcx);
    t.ShrImm(rax, 2);
    t.Mul(r8);
    t.ShrImm(rdx, 2);
    t.ImulImm(rax, rdx, 100);
    t.Sub(rcx, rax);
    putPair(t);
    t.Mov(rcx, rdx);
    t.CmpImm(rcx, 100);
    t.Jcc(Cond::AE, ".Lib_pair");
    t.Label(".Lib_last");
    t.CmpImm(rcx, 10);
    t.Jcc(Cond::B, ".Lib_one");
    putPair(t);
    t.Jmp(".Lib_sign");
    t.Label(".Lib_one");
    t.AddImm(rcx, '0');
    t.Dec(rsi);
    t.StoreByte(rsi, 0, cl);
    t.Label(".Lib_sign");
    t.Pop(rax);
    t.Test(rax, rax);
    t.Jcc(Cond::NS, ".Lib_done");
    t.Dec(rsi);
    t.StoreByteImm(rsi, 0, '-');
    t.Label(".Lib_done");
    t.Pop(r9);
    t.Ret();
}

void intStr(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "int_str", "rax = value -> rax, rdx = a new counted text of its decimal digits");
    // The digits take rbp - 20 to rbp; their start and length wait below them.
    constexpr Slot kDigitsLength = -40, kDigits = -48;
    enter(*rt.p, 48);
    t.Mov(rdi, rbp);
    rt.call("itoa_back");
    t.Mov(rcx, rdi);
    t.Sub(rcx, rsi);
    storeSlots(t, {{kDigitsLength, rcx}, {kDigits, rsi}});
    strFromSlots(rt, kDigits, kDigitsLength);
}

}  // namespace

void copyBytes(runtime& rt) {
    Text& t = rt.p->Text;
    const std::string words = rt.uniq(".Lcb_words"), small = rt.uniq(".Lcb_small");
    const std::string tiny = rt.uniq(".Lcb_tiny"), bytes = rt.uniq(".Lcb_bytes");
    const std::string rep = rt.uniq(".Lcb_rep"), end = rt.uniq(".Lcb_end");
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::B, small);
    t.CmpImm(rcx, 256);
    t.Jcc(Cond::AE, rep);
    // The source's last word, written last where the destination ends.
    t.Mov(rdx, rsi);
    t.Add(rdx, rcx);
    t.Load(r11, rdx, -8);
    t.Label(words);
    t.Load(rdx, rsi, 0);
    t.Store(rdi, 0, rdx);
    t.AddImm(rsi, 8);
    t.AddImm(rdi, 8);
    t.SubImm(rcx, 8);
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::A, words);
    t.Add(rdi, rcx);
    t.Store(rdi, -8, r11);
    t.Jmp(end);
    t.Label(small);
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::B, tiny);
    t.Load32(r11, rsi, 0);
    t.Mov(rdx, rsi);
    t.Add(rdx, rcx);
    t.Load32(rdx, rdx, -4);
    t.Store32(rdi, 0, r11);
    t.Add(rdi, rcx);
    t.Store32(rdi, -4, rdx);
    t.Jmp(end);
    t.Label(tiny);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, end);
    t.Label(bytes);
    t.LoadByte(r11, rsi, 0);
    t.StoreByte(rdi, 0, r11);
    t.Inc(rsi);
    t.Inc(rdi);
    t.Dec(rcx);
    t.Jcc(Cond::NE, bytes);
    t.Jmp(end);
    t.Label(rep);
    t.RepMovsb();
    t.Label(end);
}

void digitsRoutines(routineFamily& f) {
    f.add("itoa_back", itoaBack);
    f.add("int_str", intStr);
}

}  // namespace mivo::codegen
