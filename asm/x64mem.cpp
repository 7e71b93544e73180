// The integer encoders on memory: [base + disp], [base + index * scale], [rip + symbol] and
// gs:[address].
#include <initializer_list>
#include <string>

#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::Mem;
using detail::ModRM;
using detail::MovzxMem;
using detail::Rex;
using detail::Rex8;
using support::Format;

namespace {

// REX.W, the opcode and [base + disp] with reg in the ModRM reg field.
Inst wideMem(uint8_t opcode, uint8_t reg, Reg base, int32_t disp) {
    Inst c;
    Rex(c, true, reg, base.n);
    c.Put(opcode);
    Mem(c, reg, base, disp);
    return c;
}

}  // namespace

void Text::Lea(Reg dst, Reg base, int32_t disp) {
    emit(wideMem(0x8D, dst.n, base, disp), Format("lea %s, %s", dst, MemText(base, disp)));
}

namespace {

// REX (W as asked, R, X and B from the registers), then the opcode bytes, then ModRM with a SIB
// byte for [base + index * scale]. [rbp] and [r13] as a base have no form without a
// displacement: mod 01 with a zero byte.
Inst indexed(bool w, std::initializer_list<uint8_t> opcode, uint8_t reg, Reg base, Reg index,
             int scale) {
    const uint8_t ss = scale == 1 ? 0 : scale == 2 ? 1 : scale == 4 ? 2 : 3;
    Inst c;
    const uint8_t rex = uint8_t(0x40 | (w ? 8 : 0) | (detail::hi(reg) << 2) |
                                (detail::hi(index.n) << 1) | detail::hi(base.n));
    if (rex != 0x40) c.Put(rex);
    for (uint8_t b : opcode) c.Put(b);
    const bool disp8 = (base.n & 7) == 5;
    c.Put(ModRM(disp8 ? 1 : 0, reg, 4));
    c.Put(uint8_t(ss * 64 + (index.n & 7) * 8 + (base.n & 7)));
    if (disp8) c.Put(0);
    return c;
}

std::string indexText(Reg base, Reg index, int scale) {
    return Format("[%s + %s*%d]", base, index, scale);
}

}  // namespace

void Text::LeaIndex(Reg dst, Reg base, Reg index, int scale) {
    emit(indexed(true, {0x8D}, dst.n, base, index, scale),
         Format("lea %s, %s", dst, indexText(base, index, scale)));
}

void Text::LoadIndex(Reg dst, Reg base, Reg index, int scale) {
    emit(indexed(true, {0x8B}, dst.n, base, index, scale),
         Format("mov %s, qword ptr %s", dst, indexText(base, index, scale)));
}

void Text::LoadByteIndex(Reg dst, Reg base, Reg index) {
    emit(indexed(false, {0x0F, 0xB6}, dst.n, base, index, 1),
         Format("movzx %s, byte ptr %s", dst.Name32(), indexText(base, index, 1)));
}

void Text::CmpMem(Reg r, Reg base, int32_t disp) {
    emit(wideMem(0x3B, r.n, base, disp), Format("cmp %s, qword ptr %s", r, MemText(base, disp)));
}

// 83 /7 ib when the immediate fits a byte, else 81 /7 id.
void Text::CmpMemImm(Reg base, int32_t disp, int32_t imm) {
    const bool small = imm >= -128 && imm <= 127;
    Inst c = wideMem(small ? 0x83 : 0x81, 7, base, disp);
    if (small) {
        c.Put(uint8_t(int8_t(imm)));
    } else {
        c.Put32(imm);
    }
    emit(c, Format("cmp qword ptr %s, %d", MemText(base, disp), imm));
}

// FF /6: a push is 64 bits wide without REX.W.
void Text::PushMem(Reg base, int32_t disp) {
    Inst c;
    Rex(c, false, 0, base.n);
    c.Put(0xFF);
    Mem(c, 6, base, disp);
    emit(c, Format("push qword ptr %s", MemText(base, disp)));
}

void Text::Load(Reg dst, Reg base, int32_t disp) {
    emit(wideMem(0x8B, dst.n, base, disp),
         Format("mov %s, qword ptr %s", dst, MemText(base, disp)));
}

void Text::Store(Reg base, int32_t disp, Reg src) {
    emit(wideMem(0x89, src.n, base, disp),
         Format("mov qword ptr %s, %s", MemText(base, disp), src));
}

void Text::StoreImm(Reg base, int32_t disp, int32_t imm) {
    Inst c = wideMem(0xC7, 0, base, disp);
    c.Put32(imm);
    emit(c, Format("mov qword ptr %s, %d", MemText(base, disp), imm));
}

void Text::LoadByte(Reg dst, Reg base, int32_t disp) {
    emit(MovzxMem(0xB6, dst, base, disp),
         Format("movzx %s, byte ptr %s", dst.Name32(), MemText(base, disp)));
}

void Text::StoreByte(Reg base, int32_t disp, Reg src8) {
    Inst c;
    Rex8(c, src8.n, true, base.n, false);
    c.Put(0x88);
    Mem(c, src8.n, base, disp);
    emit(c, Format("mov byte ptr %s, %s", MemText(base, disp), src8.Name8()));
}

void Text::StoreByteImm(Reg base, int32_t disp, uint8_t imm) {
    Inst c;
    Rex(c, false, 0, base.n);
    c.Put(0xC6);
    Mem(c, 0, base, disp);
    c.Put(imm);
    emit(c, Format("mov byte ptr %s, %d", MemText(base, disp), imm));
}

void Text::LockXadd(Reg base, int32_t disp, Reg src) {
    Inst c;
    c.Put(0xF0);  // the lock prefix comes before the REX byte
    Rex(c, true, src.n, base.n);
    c.Put(0x0F);
    c.Put(0xC1);
    Mem(c, src.n, base, disp);
    emit(c, Format("lock xadd qword ptr %s, %s", MemText(base, disp), src));
}

// REX.W, the opcode and ModRM mod 00 rm 101; rel32 then adds the field at offset 3.
void Text::ripForm(const char* format, uint8_t opcode, Reg r, std::string_view sym, bool symFirst) {
    Inst c;
    Rex(c, true, r.n, 0);
    c.Put(opcode);
    c.Put(ModRM(0, r.n, 5));
    emit(c, symFirst ? Format(format, sym, r) : Format(format, r, sym));
    rel32(sym);
}

void Text::LeaRIP(Reg dst, std::string_view sym) {
    ripForm("lea %s, [rip + %s]", 0x8D, dst, sym, false);
}

void Text::LoadRIP(Reg dst, std::string_view sym) {
    ripForm("mov %s, qword ptr [rip + %s]", 0x8B, dst, sym, false);
}

void Text::StoreRIP(std::string_view sym, Reg src) {
    ripForm("mov qword ptr [rip + %s], %s", 0x89, src, sym, true);
}

namespace {

// REX.W, the opcode and ModRM mod 00 rm 101 with the digit in the reg field.
Inst ripDigit(uint8_t opcode, uint8_t digit) {
    Inst c;
    Rex(c, true, 0, 0);
    c.Put(opcode);
    c.Put(ModRM(0, digit, 5));
    return c;
}

}  // namespace

void Text::IncRIP(std::string_view sym) {
    emit(ripDigit(0xFF, 0), Format("inc qword ptr [rip + %s]", sym));
    rel32(sym);
}

void Text::DecRIP(std::string_view sym) {
    emit(ripDigit(0xFF, 1), Format("dec qword ptr [rip + %s]", sym));
    rel32(sym);
}

// 83 /7 ib or 81 /7 id; the distance is taken from the end of the immediate.
void Text::CmpRIPImm(std::string_view sym, int32_t imm) {
    const bool small = imm >= -128 && imm <= 127;
    emit(ripDigit(small ? 0x83 : 0x81, 7), Format("cmp qword ptr [rip + %s], %d", sym, imm));
    const uint32_t n = small ? 1 : 4;
    rel32(sym, 4 + n);
    Item& it = items_.back();
    for (uint32_t k = 0; k < n; k++) code_.push_back(uint8_t(uint32_t(imm) >> (8 * k)));
    it.codeLen = uint16_t(it.codeLen + n);
}

void Text::IncMem(Reg base, int32_t disp) {
    emit(wideMem(0xFF, 0, base, disp), Format("inc qword ptr %s", MemText(base, disp)));
}

void Text::DecMem(Reg base, int32_t disp) {
    emit(wideMem(0xFF, 1, base, disp), Format("dec qword ptr %s", MemText(base, disp)));
}

namespace {

// 65, REX.W, the opcode, ModRM mod 00 rm 100 and SIB 25: an absolute address in gs.
Inst gsForm(uint8_t opcode, Reg r, int32_t addr) {
    Inst c;
    c.Put(0x65);
    Rex(c, true, r.n, 0);
    c.Put(opcode);
    c.Put(ModRM(0, r.n, 4));
    c.Put(0x25);
    c.Put32(addr);
    return c;
}

}  // namespace

void Text::LoadGS(Reg dst, int32_t addr) {
    emit(gsForm(0x8B, dst, addr), Format("mov %s, qword ptr gs:[%d]", dst, addr));
}

void Text::StoreGS(int32_t addr, Reg src) {
    emit(gsForm(0x89, src, addr), Format("mov qword ptr gs:[%d], %s", addr, src));
}

}  // namespace mivo::assembler
