// The VEX-encoded AVX and AVX2 forms. Every form goes through one prefix builder and vemit.
#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::Mem;
using detail::ModRM;
using support::Format;

namespace {

// map: 1 for 0F, 2 for 0F 38, 3 for 0F 3A; pp: 0 none, 1 66, 2 F3, 3 F2. R, B and vvvv are
// stored inverted; X is always 1 since no form has an index register. The two-byte form
// exists only for map 0F with W 0 and no extended rm register.
void vexPrefix(Inst& c, int map, int pp, int w, int l, uint8_t reg, uint8_t vvvv, uint8_t rm) {
    // Only bit 3 of a register number matters here, since ModRM keeps the low three. A register
    // from 0 to 7 therefore gives a stored bit of 1.
    int rBar = reg < 8 ? 1 : 0;
    int bBar = rm < 8 ? 1 : 0;
    // An unused operand is passed as 0 and becomes 1111, the value the encoding demands for no
    // operand; ymm10 becomes 0101.
    int vBar = ~vvvv & 15;
    // The short prefix has no room for B, W or a map number. For vmulpd ymm2, ymm2, ymm1 the
    // inverted vvvv is 13, so its second byte is 0x80 + 0x68 + 4 + 1 = ED.
    if (map == 1 && w == 0 && bBar == 1) {
        c.Put(0xC5);
        c.Put(uint8_t(0x80 * rBar + 8 * vBar + 4 * l + pp));
    } else {
        c.Put(0xC4);
        // The 0x40 is the inverted X bit. For vpermpd ymm0, ymm1 this gives 0x80 + 0x40 + 0x20 + 3
        // = E3, and the next byte is 0x80 + 0x78 + 4 + 1 = FD.
        c.Put(uint8_t(0x80 * rBar + 0x40 + 0x20 * bBar + map));
        c.Put(uint8_t(0x80 * w + 8 * vBar + 4 * l + pp));
    }
}

std::string xmem(Reg base, int32_t disp) {
    return "xmmword ptr " + MemText(base, disp);
}
std::string ymem(Reg base, int32_t disp) {
    return "ymmword ptr " + MemText(base, disp);
}

// Operand texts joined by ", ", in Intel order (destination first).
std::string ops(const std::string& a, const std::string& b) {
    return a + ", " + b;
}
std::string ops(const std::string& a, const std::string& b, const std::string& c) {
    return a + ", " + b + ", " + c;
}

}  // namespace

// Works on a copy of the instruction because an immediate must be its last byte, after any
// displacement. The same value goes into the listing in decimal, so 0xD8 shows as 216.
void Text::vemit(const char* mnemonic, const Inst& code, int imm, const std::string& operands) {
    Inst c = code;
    std::string line = mnemonic;
    line += ' ';
    line += operands;
    // A negative imm means none. Zero is a real immediate and must still be written.
    if (imm >= 0) {
        c.Put(uint8_t(imm));
        line += Format(", %d", imm);
    }
    emit(c, std::move(line));
}

// Takes full register numbers: vexPrefix uses their high bits and ModRM their low three. The
// operand text comes from the caller because reg is not the destination in every form.
void Text::vrr(const char* mnemonic, int map, int pp, int w, int l, uint8_t opcode, uint8_t reg,
               uint8_t vvvv, uint8_t rm, int imm, std::string operands) {
    Inst c;
    vexPrefix(c, map, pp, w, l, reg, vvvv, rm);
    c.Put(opcode);
    c.Put(ModRM(3, reg, rm));
    vemit(mnemonic, c, imm, operands);
}

// The base register plays the part of rm, so r8 to r15 as base force the three-byte prefix. With
// ymm9, ymm10 and [r12], the prefix is C4 41 2D, and Mem then adds the SIB byte r12 needs.
void Text::vrm(const char* mnemonic, int map, int pp, int w, int l, uint8_t opcode, uint8_t reg,
               uint8_t vvvv, Reg base, int32_t disp, int imm, std::string operands) {
    Inst c;
    vexPrefix(c, map, pp, w, l, reg, vvvv, base.n);
    c.Put(opcode);
    Mem(c, reg, base, disp);
    vemit(mnemonic, c, imm, operands);
}

// src1 travels in vvvv and src2 in rm. A src2 above 7 thus costs a third prefix byte, while a high
// dst or src1 does not.
void Text::vy3(const char* mnemonic, int map, int pp, uint8_t opcode, YReg dst, YReg src1,
               YReg src2) {
    vrr(mnemonic, map, pp, 0, 1, opcode, dst.n, src1.n, src2.n, -1,
        ops(dst.String(), src1.String(), src2.String()));
}

// The scalar sd and ss forms also pass through here, with L left at 0.
void Text::vx3(const char* mnemonic, int map, int pp, uint8_t opcode, XReg dst, XReg src1,
               XReg src2) {
    vrr(mnemonic, map, pp, 0, 0, opcode, dst.n, src1.n, src2.n, -1,
        ops(dst.String(), src1.String(), src2.String()));
}

// Implied prefixes and maps, named for the tables below.
namespace {
constexpr int kNone = 0, k66 = 1, kF3 = 2, kF2 = 3;
constexpr int k0F = 1, k0F38 = 2, k0F3A = 3;
}  // namespace

void Text::VpmaddwdMem(YReg dst, YReg src1, Reg base, int32_t disp) {
    vrm("vpmaddwd", k0F, k66, 0, 1, 0xF5, dst.n, src1.n, base, disp, -1,
        ops(dst.String(), src1.String(), ymem(base, disp)));
}

// L is 1 for the 32-byte result, yet the instruction reads just 16 bytes, hence the xmmword text.
void Text::VpmovsxbwMem(YReg dst, Reg base, int32_t disp) {
    vrm("vpmovsxbw", k0F38, k66, 0, 1, 0x20, dst.n, 0, base, disp, -1,
        ops(dst.String(), xmem(base, disp)));
}

// Four bytes widen to four dwords, so the memory operand is a dword although the destination is an
// xmm register.
void Text::VpmovsxbdMemX(XReg dst, Reg base, int32_t disp) {
    vrm("vpmovsxbd", k0F38, k66, 0, 0, 0x21, dst.n, 0, base, disp, -1,
        ops(dst.String(), "dword ptr " + MemText(base, disp)));
}

void Text::Vpmovsxbw(YReg dst, XReg src) {
    vrr("vpmovsxbw", k0F38, k66, 0, 1, 0x20, dst.n, 0, src.n, -1, ops(dst.String(), src.String()));
}

// The extract forms write to the rm operand, so src goes in the reg field and dst in rm. The text
// keeps the destination first.
void Text::Vextracti128(XReg dst, YReg src, uint8_t imm) {
    vrr("vextracti128", k0F3A, k66, 0, 1, 0x39, src.n, 0, dst.n, imm,
        ops(dst.String(), src.String()));
}

void Text::Vextractf128(XReg dst, YReg src, uint8_t imm) {
    vrr("vextractf128", k0F3A, k66, 0, 1, 0x19, src.n, 0, dst.n, imm,
        ops(dst.String(), src.String()));
}

// W is 1, which rules out the two-byte prefix. The immediate holds two bits per destination
// element, lowest first: 0xD8 picks elements 0, 2, 1, 3.
void Text::Vpermpd(YReg dst, YReg src, uint8_t imm) {
    vrr("vpermpd", k0F3A, k66, 1, 1, 0x01, dst.n, 0, src.n, imm, ops(dst.String(), src.String()));
}

void Text::VmovupdLoad(YReg dst, Reg base, int32_t disp) {
    vrm("vmovupd", k0F, k66, 0, 1, 0x10, dst.n, 0, base, disp, -1,
        ops(dst.String(), ymem(base, disp)));
}

void Text::Vcvtdq2pd(YReg dst, XReg src) {
    vrr("vcvtdq2pd", k0F, kF3, 0, 1, 0xE6, dst.n, 0, src.n, -1, ops(dst.String(), src.String()));
}

void Text::Vcvtps2pd(YReg dst, XReg src) {
    vrr("vcvtps2pd", k0F, kNone, 0, 1, 0x5A, dst.n, 0, src.n, -1, ops(dst.String(), src.String()));
}

void Text::VpshufdX(XReg dst, XReg src, uint8_t imm) {
    vrr("vpshufd", k0F, k66, 0, 0, 0x70, dst.n, 0, src.n, imm, ops(dst.String(), src.String()));
}

// The immediate shifts take an opcode extension in reg and the destination in vvvv.
void Text::VpsrlwX(XReg dst, XReg src, uint8_t imm) {
    // vpsrlw and vpsllw share opcode 71; the 2 here and the 6 there tell them apart. For xmm1,
    // xmm2 the ModRM byte is 192 + 16 + 2 = D2.
    vrr("vpsrlw", k0F, k66, 0, 0, 0x71, 2, dst.n, src.n, imm, ops(dst.String(), src.String()));
}

void Text::VpsllwX(XReg dst, XReg src, uint8_t imm) {
    vrr("vpsllw", k0F, k66, 0, 0, 0x71, 6, dst.n, src.n, imm, ops(dst.String(), src.String()));
}

void Text::VmovdquLoadX(XReg dst, Reg base, int32_t disp) {
    vrm("vmovdqu", k0F, kF3, 0, 0, 0x6F, dst.n, 0, base, disp, -1,
        ops(dst.String(), xmem(base, disp)));
}

// This is the load form, so a src above 7 needs the longer prefix while a high dst does not.
void Text::VmovapdX(XReg dst, XReg src) {
    vrr("vmovapd", k0F, k66, 0, 0, 0x28, dst.n, 0, src.n, -1, ops(dst.String(), src.String()));
}

void Text::VmovqToX(XReg dst, Reg src) {
    vrr("vmovq", k0F, k66, 1, 0, 0x6E, dst.n, 0, src.n, -1, ops(dst.String(), src.String()));
}

void Text::VmovqFromX(Reg dst, XReg src) {
    // Opcode 7E stores from reg to rm, so the operands swap places compared with VmovqToX. W 1
    // selects the 64-bit move.
    vrr("vmovq", k0F, k66, 1, 0, 0x7E, src.n, 0, dst.n, -1, ops(dst.String(), src.String()));
}

void Text::Vcvtsi2sd(XReg dst, XReg src1, Reg src) {
    // W 1 makes the source a 64-bit integer. The upper half of dst is copied from src1.
    vrr("vcvtsi2sd", k0F, kF2, 1, 0, 0x2A, dst.n, src1.n, src.n, -1,
        ops(dst.String(), src1.String(), src.String()));
}

void Text::Vcvtph2ps(XReg dst, XReg src) {
    vrr("vcvtph2ps", k0F38, k66, 0, 0, 0x13, dst.n, 0, src.n, -1, ops(dst.String(), src.String()));
}

void Text::Vmulpd(YReg d, YReg a, YReg b) {
    vy3("vmulpd", k0F, k66, 0x59, d, a, b);
}
void Text::Vsubpd(YReg d, YReg a, YReg b) {
    vy3("vsubpd", k0F, k66, 0x5C, d, a, b);
}
void Text::Vpaddd(YReg d, YReg a, YReg b) {
    vy3("vpaddd", k0F, k66, 0xFE, d, a, b);
}
void Text::Vpxor(YReg d, YReg a, YReg b) {
    vy3("vpxor", k0F, k66, 0xEF, d, a, b);
}
void Text::Vunpcklpd(YReg d, YReg a, YReg b) {
    vy3("vunpcklpd", k0F, k66, 0x14, d, a, b);
}
void Text::Vunpckhpd(YReg d, YReg a, YReg b) {
    vy3("vunpckhpd", k0F, k66, 0x15, d, a, b);
}
void Text::Vphaddd(YReg d, YReg a, YReg b) {
    vy3("vphaddd", k0F38, k66, 0x02, d, a, b);
}
void Text::VpadddX(XReg d, XReg a, XReg b) {
    vx3("vpaddd", k0F, k66, 0xFE, d, a, b);
}
void Text::VpandX(XReg d, XReg a, XReg b) {
    vx3("vpand", k0F, k66, 0xDB, d, a, b);
}
void Text::VporX(XReg d, XReg a, XReg b) {
    vx3("vpor", k0F, k66, 0xEB, d, a, b);
}
void Text::VpsubbX(XReg d, XReg a, XReg b) {
    vx3("vpsubb", k0F, k66, 0xF8, d, a, b);
}
void Text::VpcmpeqbX(XReg d, XReg a, XReg b) {
    vx3("vpcmpeqb", k0F, k66, 0x74, d, a, b);
}
void Text::VpunpcklbwX(XReg d, XReg a, XReg b) {
    vx3("vpunpcklbw", k0F, k66, 0x60, d, a, b);
}
void Text::VpunpckhbwX(XReg d, XReg a, XReg b) {
    vx3("vpunpckhbw", k0F, k66, 0x68, d, a, b);
}
void Text::VunpckhpdX(XReg d, XReg a, XReg b) {
    vx3("vunpckhpd", k0F, k66, 0x15, d, a, b);
}
void Text::Vaddsd(XReg d, XReg a, XReg b) {
    vx3("vaddsd", k0F, kF2, 0x58, d, a, b);
}
void Text::Vmulsd(XReg d, XReg a, XReg b) {
    vx3("vmulsd", k0F, kF2, 0x59, d, a, b);
}
void Text::Vcvtss2sd(XReg d, XReg a, XReg b) {
    vx3("vcvtss2sd", k0F, kF3, 0x5A, d, a, b);
}

// There is no ModRM byte, so vrr and vrm do not fit. F8 is what vexPrefix yields for all-zero
// arguments with map 0F: 0x80 + 8 * 15.
void Text::Vzeroupper() {
    Inst c;
    c.Put(0xC5);
    c.Put(0xF8);
    c.Put(0x77);
    emit(c, "vzeroupper");
}

}  // namespace mivo::assembler
