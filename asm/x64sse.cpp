// The SSE, SSE2 to SSE4 and AES-NI encoders on xmm registers.
#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::Mem;
using detail::ModRM;
using detail::Rex;
using support::Format;

// The mandatory prefix always comes first, then the REX byte, then 0F.
void Text::sse(const char* mnemonic, uint8_t prefix, uint8_t opcode, XReg dst, XReg src) {
    // A REX byte counts only when it stands right before the opcode bytes, so a prefix written
    // after it would cancel it. For addsd xmm1, xmm9 the result is F2 41 0F 58 C9: 41 carries the
    // high bit of 9, and C9 holds 1 and the low bits of 9.
    Inst c;
    c.Put(prefix);
    Rex(c, false, dst.n, src.n);
    c.Put(0x0F);
    c.Put(opcode);
    c.Put(ModRM(3, dst.n, src.n));
    emit(c, Format("%s %s, %s", mnemonic, dst, src));
}

// Having no prefix is itself part of the opcode here: 0F 5A alone is cvtps2pd, with F2 it is
// cvtsd2ss and with F3 cvtss2sd.
void Text::ps(const char* mnemonic, uint8_t opcode, XReg dst, XReg src) {
    Inst c;
    Rex(c, false, dst.n, src.n);
    c.Put(0x0F);
    c.Put(opcode);
    c.Put(ModRM(3, dst.n, src.n));
    emit(c, Format("%s %s, %s", mnemonic, dst, src));
}

// escape is 0 for none, else the 38 or 3A byte after 0F; a negative immediate means none.
void Text::sse66(const char* mnemonic, uint8_t escape, uint8_t opcode, XReg dst, XReg src,
                 int imm) {
    Inst c;
    c.Put(0x66);
    Rex(c, false, dst.n, src.n);
    c.Put(0x0F);
    // The test is on the escape and not on the opcode, since 00 is a real opcode: pshufb is 66 0F
    // 38 00.
    if (escape != 0) c.Put(escape);
    c.Put(opcode);
    c.Put(ModRM(3, dst.n, src.n));
    // Zero is a real immediate and must still be written, or the processor would take the next
    // instruction's first byte for it. Callers pass a uint8_t widened to int, so 0xFF arrives as
    // 255 and not as -1.
    if (imm >= 0) {
        c.Put(uint8_t(imm));
        emit(c, Format("%s %s, %s, %d", mnemonic, dst, src, imm));
    } else {
        emit(c, Format("%s %s, %s", mnemonic, dst, src));
    }
}

// The reg field holds an opcode digit instead of a register, so the one operand goes in rm and REX
// gets 0 for reg. For psrldq xmm9, 4 that gives 66 41 0F 73 D9 04, where D9 is mod 3, digit 3, rm
// 1.
void Text::vshift(const char* mnemonic, uint8_t opcode, uint8_t digit, XReg r, uint8_t count) {
    Inst c;
    c.Put(0x66);
    Rex(c, false, 0, r.n);
    c.Put(0x0F);
    c.Put(opcode);
    c.Put(ModRM(3, digit, r.n));
    c.Put(count);
    emit(c, Format("%s %s, %d", mnemonic, r, count));
}

void Text::Addsd(XReg dst, XReg src) {
    sse("addsd", 0xF2, 0x58, dst, src);
}
void Text::Mulsd(XReg dst, XReg src) {
    sse("mulsd", 0xF2, 0x59, dst, src);
}
void Text::Subsd(XReg dst, XReg src) {
    sse("subsd", 0xF2, 0x5C, dst, src);
}
void Text::Divsd(XReg dst, XReg src) {
    sse("divsd", 0xF2, 0x5E, dst, src);
}
void Text::Sqrtsd(XReg dst, XReg src) {
    sse("sqrtsd", 0xF2, 0x51, dst, src);
}
void Text::Cvtsd2ss(XReg dst, XReg src) {
    sse("cvtsd2ss", 0xF2, 0x5A, dst, src);
}
void Text::Cvtss2sd(XReg dst, XReg src) {
    sse("cvtss2sd", 0xF3, 0x5A, dst, src);
}
// Neither operand is written; the result is in ZF, PF and CF, and a NaN on either side sets all
// three, so code that tests for equality must look at PF too.
void Text::Ucomisd(XReg dst, XReg src) {
    sse("ucomisd", 0x66, 0x2E, dst, src);
}
void Text::Cvtps2pd(XReg dst, XReg src) {
    ps("cvtps2pd", 0x5A, dst, src);
}

void Text::Movdqa(XReg dst, XReg src) {
    sse66("movdqa", 0, 0x6F, dst, src, -1);
}
void Text::Pxor(XReg dst, XReg src) {
    sse66("pxor", 0, 0xEF, dst, src, -1);
}
void Text::Por(XReg dst, XReg src) {
    sse66("por", 0, 0xEB, dst, src, -1);
}
void Text::Pand(XReg dst, XReg src) {
    sse66("pand", 0, 0xDB, dst, src, -1);
}
void Text::Psubb(XReg dst, XReg src) {
    sse66("psubb", 0, 0xF8, dst, src, -1);
}
void Text::Pcmpeqb(XReg dst, XReg src) {
    sse66("pcmpeqb", 0, 0x74, dst, src, -1);
}
void Text::Paddd(XReg dst, XReg src) {
    sse66("paddd", 0, 0xFE, dst, src, -1);
}
// The low eight bytes of both registers are interleaved, dst first, so a zeroed src widens
// unsigned bytes to words.
void Text::Punpcklbw(XReg dst, XReg src) {
    sse66("punpcklbw", 0, 0x60, dst, src, -1);
}
void Text::Punpckhbw(XReg dst, XReg src) {
    sse66("punpckhbw", 0, 0x68, dst, src, -1);
}
void Text::Pmaddwd(XReg dst, XReg src) {
    sse66("pmaddwd", 0, 0xF5, dst, src, -1);
}
void Text::Mulpd(XReg dst, XReg src) {
    sse66("mulpd", 0, 0x59, dst, src, -1);
}
void Text::Addpd(XReg dst, XReg src) {
    sse66("addpd", 0, 0x58, dst, src, -1);
}
// Each two bits of order pick the source lane for one destination lane, lowest first: 0x1B
// reverses the four lanes.
void Text::Pshufd(XReg dst, XReg src, uint8_t order) {
    sse66("pshufd", 0, 0x70, dst, src, order);
}
// A src byte with its top bit set puts zero in that place; otherwise its low four bits index dst.
void Text::Pshufb(XReg dst, XReg src) {
    sse66("pshufb", 0x38, 0x00, dst, src, -1);
}
void Text::Aesenc(XReg dst, XReg src) {
    sse66("aesenc", 0x38, 0xDC, dst, src, -1);
}
void Text::Aesenclast(XReg dst, XReg src) {
    sse66("aesenclast", 0x38, 0xDD, dst, src, -1);
}
// Bit 0 of selector picks the half of dst and bit 4 the half of src, so 0x11 multiplies the two
// high halves.
void Text::Pclmulqdq(XReg dst, XReg src, uint8_t selector) {
    sse66("pclmulqdq", 0x3A, 0x44, dst, src, selector);
}
void Text::Aeskeygenassist(XReg dst, XReg src, uint8_t rcon) {
    sse66("aeskeygenassist", 0x3A, 0xDF, dst, src, rcon);
}

// In this group digit 2 shifts right with zeros, 4 shifts right with the sign and 6 shifts left;
// the opcode sets the lane width.
void Text::Psrlw(XReg r, uint8_t count) {
    vshift("psrlw", 0x71, 2, r, count);
}
void Text::Psraw(XReg r, uint8_t count) {
    vshift("psraw", 0x71, 4, r, count);
}
void Text::Psllw(XReg r, uint8_t count) {
    vshift("psllw", 0x71, 6, r, count);
}
void Text::Psrld(XReg r, uint8_t count) {
    vshift("psrld", 0x72, 2, r, count);
}
void Text::Pslld(XReg r, uint8_t count) {
    vshift("pslld", 0x72, 6, r, count);
}
// The count is in bytes here, not bits, and anything above 15 clears the register.
void Text::Psrldq(XReg r, uint8_t count) {
    vshift("psrldq", 0x73, 3, r, count);
}
void Text::Pslldq(XReg r, uint8_t count) {
    vshift("pslldq", 0x73, 7, r, count);
}

namespace {

// prefix, REX.W, 0F, opcode, ModRM mod 3 with the given reg and rm fields.
Inst wide(uint8_t prefix, uint8_t opcode, uint8_t reg, uint8_t rm) {
    Inst c;
    c.Put(prefix);
    // W makes the general register 64 bits wide; without it 66 0F 6E would be movd and move only
    // 32 bits.
    Rex(c, true, reg, rm);
    c.Put(0x0F);
    c.Put(opcode);
    c.Put(ModRM(3, reg, rm));
    return c;
}

// prefix, REX, 0F, opcode, then the memory operand [base + disp] with the given reg field.
Inst memory(uint8_t prefix, uint8_t opcode, uint8_t reg, Reg base, int32_t disp) {
    Inst c;
    c.Put(prefix);
    Rex(c, false, reg, base.n);
    c.Put(0x0F);
    c.Put(opcode);
    Mem(c, reg, base, disp);
    return c;
}

}  // namespace

// Both movq directions keep the xmm register in the reg field.
void Text::MovqToX(XReg dst, Reg src) {
    emit(wide(0x66, 0x6E, dst.n, src.n), Format("movq %s, %s", dst, src));
}

void Text::MovqFromX(Reg dst, XReg src) {
    // The operands are passed swapped because 7E writes from reg to rm: movq rax, xmm1 is 66 48 0F
    // 7E C8.
    emit(wide(0x66, 0x7E, src.n, dst.n), Format("movq %s, %s", dst, src));
}

void Text::Cvtsi2sd(XReg dst, Reg src) {
    emit(wide(0xF2, 0x2A, dst.n, src.n), Format("cvtsi2sd %s, %s", dst, src));
}

void Text::Cvttsd2si(Reg dst, XReg src) {
    // Opcode 2C truncates toward zero, where 2D would round by the current mode. NaN and values
    // out of range give 0x8000000000000000.
    emit(wide(0xF2, 0x2C, dst.n, src.n), Format("cvttsd2si %s, %s", dst, src));
}

void Text::MovdquLoad(XReg dst, Reg base, int32_t disp) {
    // F3 selects the unaligned move; the same opcode under 66 is movdqa, which faults on an
    // address that is not a multiple of 16.
    emit(memory(0xF3, 0x6F, dst.n, base, disp),
         Format("movdqu %s, xmmword ptr %s", dst, MemText(base, disp)));
}

void Text::MovdquStore(Reg base, int32_t disp, XReg src) {
    emit(memory(0xF3, 0x7F, src.n, base, disp),
         Format("movdqu xmmword ptr %s, %s", MemText(base, disp), src));
}

void Text::MovsdLoad(XReg dst, Reg base, int32_t disp) {
    // The load clears the upper half of dst, unlike a movsd between two xmm registers.
    emit(memory(0xF2, 0x10, dst.n, base, disp),
         Format("movsd %s, qword ptr %s", dst, MemText(base, disp)));
}

void Text::MovsdStore(Reg base, int32_t disp, XReg src) {
    emit(memory(0xF2, 0x11, src.n, base, disp),
         Format("movsd qword ptr %s, %s", MemText(base, disp), src));
}

void Text::MovsdLoadRIP(XReg dst, std::string_view sym) {
    Inst c;
    c.Put(0xF2);
    Rex(c, false, dst.n, 0);
    c.Put(0x0F);
    c.Put(0x10);
    // Mod 0 with rm 5 means rip plus a 32-bit displacement, so there is no base register and REX
    // gets 0 for it.
    c.Put(ModRM(0, dst.n, 5));
    emit(c, Format("movsd %s, qword ptr [rip + %s]", dst, sym));
    // The instruction emitted so far ends at its ModRM byte, and the displacement must come
    // directly after it, so nothing may be emitted between these two calls.
    rel32(sym);
}

}  // namespace mivo::assembler
