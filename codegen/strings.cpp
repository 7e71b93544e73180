// mivo_str_eq, mivo_str_less and mivo_utf8_valid: no frame, no calls; equality compares words.
#include "codegen/strings.h"

#include <vector>

namespace mivo::codegen {

using namespace assembler;

namespace {

// Emits three routines that answer 1 or 0 in rax. Equality and order advance rsi and rdi through
// both texts, so a caller cannot count on either pointer afterwards, while the UTF-8 check keeps
// rsi as its base and counts an offset in rcx. That check looks up each first byte in a 256-entry
// table, placed in the program's data when its code is emitted. The registration at the end ties
// each name to its emitter.
void strEq(Text& t) {
    routineHead(t, "str_eq", "rsi, rcx = string a; rdi, rdx = string b; rax = 1 if equal");
    // Unequal lengths settle the answer before any byte is read. Past this point rdx is free, so
    // the loads below may overwrite it, and rcx alone counts.
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::NE, ".Lse_false");
    // Eight bytes at a time and the last word where it ends; four and the last four; or bytes.
    // The words of width at rsi + at and rdi + at differ: false.
    auto differ = [&](bool wide, int32_t at) {
        if (wide) {
            t.Load(rax, rsi, at);
            t.Load(rdx, rdi, at);
        } else {
            t.Load32(rax, rsi, at);
            t.Load32(rdx, rdi, at);
        }
        t.Cmp(rax, rdx);
        t.Jcc(Cond::NE, ".Lse_false");
    };
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::B, ".Lse_short");
    t.Label(".Lse_words");
    differ(true, 0);
    t.AddImm(rsi, 8);
    t.AddImm(rdi, 8);
    t.SubImm(rcx, 8);
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::A, ".Lse_words");
    // Here rcx is 0 to 8 and rsi + rcx is the end of the text, so the word at -8 overlaps bytes
    // already compared instead of reading past the end. A length of 20 compares bytes 0-7, 8-15
    // and then 12-19.
    t.Add(rsi, rcx);
    t.Add(rdi, rcx);
    differ(true, -8);
    t.Jmp(".Lse_true");
    t.Label(".Lse_short");
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::B, ".Lse_loop");
    // Lengths 4 to 7 take two overlapping loads: for 6, bytes 0-3 and 2-5.
    differ(false, 0);
    t.Add(rsi, rcx);
    t.Add(rdi, rcx);
    differ(false, -4);
    t.Jmp(".Lse_true");
    t.Label(".Lse_loop");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lse_true");
    t.LoadByte(rax, rsi, 0);
    t.LoadByte(rdx, rdi, 0);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::NE, ".Lse_false");
    t.Inc(rsi);
    t.Inc(rdi);
    t.Dec(rcx);
    t.Jmp(".Lse_loop");
    yesNoAnswers(t, ".Lse_true", ".Lse_false", [&] { t.Ret(); });
}

void strLess(Text& t) {
    routineHead(t, "str_less", "rsi, rcx = string a; rdi, rdx = string b; rax = 1 if a < b");
    // r8 counts down the shorter length, leaving rcx and rdx whole for the tie-break at the end.
    t.Mov(r8, rcx);
    t.Cmp(r8, rdx);
    t.Jcc(Cond::BE, ".Lless_loop");
    t.Mov(r8, rdx);
    t.Label(".Lless_loop");
    t.Test(r8, r8);
    t.Jcc(Cond::E, ".Lless_end");
    t.LoadByte(rax, rsi, 0);
    t.LoadByte(r9, rdi, 0);
    t.Cmp(rax, r9);
    // Both jumps use the flags of one compare and are unsigned, so a byte of 0x80 or more sorts
    // after ASCII.
    t.Jcc(Cond::B, ".Lless_less");
    t.Jcc(Cond::A, ".Lless_not");
    t.Inc(rsi);
    t.Inc(rdi);
    t.Dec(r8);
    t.Jmp(".Lless_loop");
    t.Label(".Lless_end");
    t.Comment("one text is a prefix of the other: the shorter sorts first");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::B, ".Lless_less");
    t.Label(".Lless_not");
    t.Xor32(rax, rax);
    t.Ret();
    t.Label(".Lless_less");
    t.MovImm(rax, 1);
    t.Ret();
}

// By a sequence's first byte: the continuation bytes that follow (255: none may begin here),
// and the lowest and highest first continuation byte (bits 8-15 and 16-23).
std::vector<uint64_t> utf8Table() {
    auto entry = [](uint64_t follow, uint64_t lo, uint64_t hi) {
        return follow | lo << 8 | hi << 16;
    };
    std::vector<uint64_t> table(256);
    for (unsigned b = 0; b < 256; b++) {
        // Bytes 0x80-0xC1 and 0xF5-0xFF match no case below and keep 255. 0xED must be tested
        // before the range 0xE1-0xEF that contains it, or surrogates would pass. The entry of 0xE0
        // packs to 0xBFA002.
        uint64_t e = entry(255, 0x80, 0xBF);
        if (b < 0x80)
            e = entry(0, 0x80, 0xBF);
        else if (b >= 0xC2 && b <= 0xDF)
            e = entry(1, 0x80, 0xBF);
        else if (b == 0xE0)
            e = entry(2, 0xA0, 0xBF);
        else if (b == 0xED)
            e = entry(2, 0x80, 0x9F);
        else if (b >= 0xE1 && b <= 0xEF)
            e = entry(2, 0x80, 0xBF);
        else if (b == 0xF0)
            e = entry(3, 0x90, 0xBF);
        else if (b >= 0xF1 && b <= 0xF3)
            e = entry(3, 0x80, 0xBF);
        else if (b == 0xF4)
            e = entry(3, 0x80, 0x8F);
        table[b] = e;
    }
    return table;
}

void utf8Valid(runtime& rt) {
    Text& t = rt.p->Text;
    if (!rt.p->Data.Has("mivo_utf8_table")) rt.p->Data.Quads("mivo_utf8_table", utf8Table());
    routineHead(t, "utf8_valid", "rsi, rdx = text -> rax = 1 if it is well-formed UTF-8");
    t.Xor32(rcx, rcx);
    // Eight bytes at a time while none has its top bit set: pages are mostly ASCII.
    t.Label(".Lutf8_char");
    t.Mov(r8, rcx);
    t.AddImm(r8, 8);
    t.Cmp(r8, rdx);
    t.Jcc(Cond::A, ".Lutf8_byte");
    t.Mov(rax, rsi);
    t.Add(rax, rcx);
    t.Load(rax, rax, 0);
    t.MovAbs(r9, int64_t(0x8080808080808080ULL));
    t.Test(rax, r9);
    t.Jcc(Cond::NE, ".Lutf8_byte");
    t.Mov(rcx, r8);
    t.Jmp(".Lutf8_char");
    t.Label(".Lutf8_byte");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Lutf8_ok");
    loadByteAt(t, rax, r8, rsi, rcx);
    t.LeaRIP(r9, "mivo_utf8_table");
    t.ShlImm(rax, 3);
    t.Add(rax, r9);
    t.Load(rax, rax, 0);
    t.Mov(r10, rax);
    t.AndImm(r10, 255);
    t.Test(r10, r10);
    t.Jcc(Cond::NE, ".Lutf8_multi");
    t.Inc(rcx);
    t.Jmp(".Lutf8_char");
    t.Label(".Lutf8_multi");
    t.CmpImm(r10, 255);
    t.Jcc(Cond::E, ".Lutf8_bad");
    // The sequence's last byte must lie inside the text before any continuation byte is loaded: E2
    // 82 alone gives 0 + 2 against a length of 2 and is refused.
    t.Mov(r11, rcx);
    t.Add(r11, r10);
    t.Cmp(r11, rdx);
    t.Jcc(Cond::AE, ".Lutf8_bad");
    t.LoadByte(r11, r8, 1);
    t.ShrImm(rax, 8);
    t.MovzxByte(r9, al);
    t.Cmp(r11, r9);
    t.Jcc(Cond::B, ".Lutf8_bad");
    t.ShrImm(rax, 8);
    t.MovzxByte(r9, al);
    t.Cmp(r11, r9);
    t.Jcc(Cond::A, ".Lutf8_bad");
    // r8 moves past the first two bytes and r10 counts those left, none for a two-byte sequence.
    // They need only lie in 0x80-0xBF.
    t.AddImm(r8, 2);
    t.Dec(r10);
    t.Label(".Lutf8_cont");
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lutf8_next");
    t.LoadByte(r11, r8, 0);
    t.CmpImm(r11, 0x80);
    t.Jcc(Cond::B, ".Lutf8_bad");
    t.CmpImm(r11, 0xBF);
    t.Jcc(Cond::A, ".Lutf8_bad");
    t.Inc(r8);
    t.Dec(r10);
    t.Jmp(".Lutf8_cont");
    t.Label(".Lutf8_next");
    t.Mov(rcx, r8);
    t.Sub(rcx, rsi);
    t.Jmp(".Lutf8_char");
    yesNoAnswers(t, ".Lutf8_ok", ".Lutf8_bad", [&] { t.Ret(); });
}

}  // namespace

void stringRoutines(routineFamily& f) {
    f.add("str_eq", [](runtime& rt) { strEq(rt.p->Text); });
    f.add("str_less", [](runtime& rt) { strLess(rt.p->Text); });
    f.add("utf8_valid", utf8Valid);
}

}  // namespace mivo::codegen
