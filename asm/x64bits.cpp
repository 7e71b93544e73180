// The 32- and 16-bit forms: no W bit, and the listing names registers by their 32-bit names
// while a memory operand's base keeps its 64-bit name.
#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::Mem;
using detail::ModRM;
using detail::MovzxMem;
using detail::Rex;
using support::Format;

// Builds each instruction as bytes in an Inst and passes them to emit together with the matching
// Intel-syntax text, so the two must be changed together. Register arithmetic goes through arith32
// and the shifts and rotates through shift32; the other forms assemble their own bytes or use the
// shared memory helpers. Bswap at the end is the one 64-bit form here.
void Text::arith32(const char* mnemonic, uint8_t opcode, Reg dst, Reg src) {
    Inst c;
    Rex(c, false, src.n, dst.n);
    c.Put(opcode);
    // These opcodes take the source in reg and the destination in rm: add eax, ecx gives 3, 1, 0,
    // which is C8.
    c.Put(ModRM(3, src.n, dst.n));
    emit(c, Format("%s %s, %s", mnemonic, dst.Name32(), src.Name32()));
}

// The digit in the reg field picks the operation. A count of 1 has its own opcode without an
// immediate, so rol ebx, 1 is just D1 C3.
void Text::shift32(const char* mnemonic, uint8_t digit, Reg r, uint8_t count) {
    Inst c;
    Rex(c, false, 0, r.n);
    if (count == 1) {
        c.Put(0xD1);
        c.Put(ModRM(3, digit, r.n));
    } else {
        c.Put(0xC1);
        c.Put(ModRM(3, digit, r.n));
        c.Put(count);
    }
    emit(c, Format("%s %s, %d", mnemonic, r.Name32(), count));
}

void Text::Add32(Reg dst, Reg src) {
    arith32("add", 0x01, dst, src);
}
void Text::And32(Reg dst, Reg src) {
    arith32("and", 0x21, dst, src);
}
void Text::Or32(Reg dst, Reg src) {
    arith32("or", 0x09, dst, src);
}
void Text::Mov32(Reg dst, Reg src) {
    arith32("mov", 0x89, dst, src);
}

void Text::Add32Imm(Reg r, int32_t imm) {
    Inst c;
    // Opcode 83 sign-extends its byte, so 128 would be read as -128 and has to take the four-byte
    // form.
    if (imm >= -128 && imm <= 127) {
        Rex(c, false, 0, r.n);
        c.Put(0x83);
        c.Put(ModRM(3, 0, r.n));
        c.Put(uint8_t(int8_t(imm)));
    } else if (r.n == 0) {
        // eax has a short form without ModRM. The test is on the full number, since r8 shares the
        // low bits 000 but needs REX.
        c.Put(0x05);
        c.Put32(imm);
    } else {
        Rex(c, false, 0, r.n);
        c.Put(0x81);
        c.Put(ModRM(3, 0, r.n));
        c.Put32(imm);
    }
    emit(c, Format("add %s, %d", r.Name32(), imm));
}

void Text::Load32(Reg dst, Reg base, int32_t disp) {
    Inst c;
    Rex(c, false, dst.n, base.n);
    c.Put(0x8B);
    Mem(c, dst.n, base, disp);
    emit(c, Format("mov %s, dword ptr %s", dst.Name32(), MemText(base, disp)));
}

void Text::Load16(Reg dst, Reg base, int32_t disp) {
    emit(MovzxMem(0xB7, dst, base, disp),
         Format("movzx %s, word ptr %s", dst.Name32(), MemText(base, disp)));
}

void Text::Store32(Reg base, int32_t disp, Reg src) {
    Inst c;
    Rex(c, false, src.n, base.n);
    c.Put(0x89);
    Mem(c, src.n, base, disp);
    emit(c, Format("mov dword ptr %s, %s", MemText(base, disp), src.Name32()));
}

void Text::Not32(Reg r) {
    Inst c;
    Rex(c, false, 0, r.n);
    c.Put(0xF7);
    c.Put(ModRM(3, 2, r.n));
    emit(c, Format("not %s", r.Name32()));
}

void Text::Rol32(Reg r, uint8_t count) {
    shift32("rol", 0, r, count);
}
void Text::Ror32(Reg r, uint8_t count) {
    shift32("ror", 1, r, count);
}
void Text::Shr32(Reg r, uint8_t count) {
    shift32("shr", 5, r, count);
}

void Text::Bswap32(Reg r) {
    Inst c;
    Rex(c, false, 0, r.n);
    c.Put(0x0F);
    // The opcode holds only the low three register bits and REX.B carries the fourth: r9 gives 41
    // 0F C9.
    c.Put(uint8_t(0xC8 + (r.n & 7)));
    emit(c, Format("bswap %s", r.Name32()));
}

void Text::Bswap(Reg r) {
    Inst c;
    Rex(c, true, 0, r.n);
    c.Put(0x0F);
    c.Put(uint8_t(0xC8 + (r.n & 7)));
    emit(c, Format("bswap %s", r));
}

}  // namespace mivo::assembler
