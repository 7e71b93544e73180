#pragma once
// Building steps shared by the encoder files; not part of the package's surface.
#include <cstdint>

#include "asm/x64.h"

namespace mivo::assembler {

// The bytes of one instruction while an encoder builds it (an x86 instruction has at most 15).
struct Inst {
    uint8_t b[16];
    uint8_t len = 0;
    void Put(uint8_t v) { b[len++] = v; }
    void Put32(int32_t v) {
        for (int i = 0; i < 4; i++) Put(uint8_t(uint32_t(v) >> (8 * i)));
    }
};

}  // namespace mivo::assembler

namespace mivo::assembler::detail {

inline constexpr uint8_t hi(uint8_t reg) {
    return (reg >> 3) & 1;
}

// The REX prefix 0x40 + 8W + 4R + 2X + B. Written always with W, otherwise only when R or B
// is set. No form uses an index register, so X stays clear.
inline void Rex(Inst& c, bool w, uint8_t regField, uint8_t rmField) {
    uint8_t v = 0x40 | (w ? 8 : 0) | (hi(regField) << 2) | hi(rmField);
    if (v != 0x40) c.Put(v);
}

// The REX prefix of a form with byte operands: as Rex without W, and also the bare 0x40 when a
// byte operand is register 4 to 7, which without a REX would name ah, ch, dh or bh instead of
// spl, bpl, sil or dil.
inline void Rex8(Inst& c, uint8_t regField, bool regIsByte, uint8_t rmField, bool rmIsByte) {
    const bool low =
        (regIsByte && regField >= 4 && regField < 8) || (rmIsByte && rmField >= 4 && rmField < 8);
    uint8_t v = 0x40 | (hi(regField) << 2) | hi(rmField);
    if (v != 0x40 || low) c.Put(v);
}

inline constexpr uint8_t ModRM(uint8_t mod, uint8_t reg, uint8_t rm) {
    return uint8_t(mod * 64 + (reg & 7) * 8 + (rm & 7));
}

// ModRM, SIB and displacement of [base + disp] with reg in the ModRM reg field.
// [rbp] and [r13] need mod 01 with a zero byte; rsp and r12 need the SIB byte 24.
inline void Mem(Inst& c, uint8_t reg, Reg base, int32_t disp) {
    uint8_t low = base.n & 7;
    uint8_t mod;
    if (disp == 0 && low != 5) {
        mod = 0;
    } else if (disp >= -128 && disp <= 127) {
        mod = 1;
    } else {
        mod = 2;
    }
    c.Put(ModRM(mod, reg, low));
    if (low == 4) c.Put(0x24);
    if (mod == 1) c.Put(uint8_t(int8_t(disp)));
    if (mod == 2) c.Put32(disp);
}

// movzx dst, [base + disp] into the 32-bit register: 0F B6 reads a byte, 0F B7 a word.
inline Inst MovzxMem(uint8_t opcode, Reg dst, Reg base, int32_t disp) {
    Inst c;
    Rex(c, false, dst.n, base.n);
    c.Put(0x0F);
    c.Put(opcode);
    Mem(c, dst.n, base, disp);
    return c;
}

}  // namespace mivo::assembler::detail
