// The forms that the hash block routines use: adds from memory, the SSE2 shuffles and shifts
// of the SHA-256 schedule, and the BMI2 and AVX forms of its faster variant.
#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::Mem;
using detail::ModRM;
using detail::Rex;
using support::Format;

namespace {

// REX, the opcode and [base + disp] with reg in the ModRM reg field.
Inst memForm(bool wide, uint8_t opcode, uint8_t reg, Reg base, int32_t disp) {
    Inst c;
    Rex(c, wide, reg, base.n);
    c.Put(opcode);
    Mem(c, reg, base, disp);
    return c;
}

// The word shuffles 0F 70 by their mandatory prefix, with the order byte.
Inst shuffleForm(uint8_t prefix, XReg dst, XReg src, uint8_t order) {
    Inst c;
    c.Put(prefix);
    Rex(c, false, dst.n, src.n);
    c.Put(0x0F);
    c.Put(0x70);
    c.Put(ModRM(3, dst.n, src.n));
    c.Put(order);
    return c;
}

}  // namespace

void Text::Add32Mem(Reg dst, Reg base, int32_t disp) {
    emit(memForm(false, 0x03, dst.n, base, disp),
         Format("add %s, dword ptr %s", dst.Name32(), MemText(base, disp)));
}

void Text::AddMem(Reg dst, Reg base, int32_t disp) {
    emit(memForm(true, 0x03, dst.n, base, disp),
         Format("add %s, qword ptr %s", dst, MemText(base, disp)));
}

void Text::Psrlq(XReg r, uint8_t count) {
    vshift("psrlq", 0x73, 2, r, count);
}

void Text::Pshuflw(XReg dst, XReg src, uint8_t order) {
    emit(shuffleForm(0xF2, dst, src, order), Format("pshuflw %s, %s, %d", dst, src, order));
}

void Text::Pshufhw(XReg dst, XReg src, uint8_t order) {
    emit(shuffleForm(0xF3, dst, src, order), Format("pshufhw %s, %s, %d", dst, src, order));
}

void Text::MovqLow(XReg dst, XReg src) {
    sse("movq", 0xF3, 0x7E, dst, src);
}

namespace {
constexpr int k66 = 1, kF3 = 2, kF2 = 3;
constexpr int k0F = 1, k0F3A = 3;

std::string ops(XReg a, XReg b) {
    return a.String() + ", " + b.String();
}
std::string ops(XReg a, XReg b, XReg c) {
    return a.String() + ", " + b.String() + ", " + c.String();
}
}  // namespace

void Text::Rorx32(Reg dst, Reg src, uint8_t count) {
    vrr("rorx", k0F3A, kF2, 0, 0, 0xF0, dst.n, 0, src.n, count,
        Format("%s, %s", dst.Name32(), src.Name32()));
}

void Text::Xgetbv() {
    Inst c;
    c.Put(0x0F);
    c.Put(0x01);
    c.Put(0xD0);
    emit(c, "xgetbv");
}

void Text::VpalignrX(XReg dst, XReg high, XReg low, uint8_t bytes) {
    vrr("vpalignr", k0F3A, k66, 0, 0, 0x0F, dst.n, high.n, low.n, bytes, ops(dst, high, low));
}

// The immediate shifts take an opcode extension in reg and the destination in vvvv.
void Text::VpsrldX(XReg dst, XReg src, uint8_t count) {
    vrr("vpsrld", k0F, k66, 0, 0, 0x72, 2, dst.n, src.n, count, ops(dst, src));
}
void Text::VpslldX(XReg dst, XReg src, uint8_t count) {
    vrr("vpslld", k0F, k66, 0, 0, 0x72, 6, dst.n, src.n, count, ops(dst, src));
}
void Text::VpsrlqX(XReg dst, XReg src, uint8_t count) {
    vrr("vpsrlq", k0F, k66, 0, 0, 0x73, 2, dst.n, src.n, count, ops(dst, src));
}
void Text::VpslldqX(XReg dst, XReg src, uint8_t bytes) {
    vrr("vpslldq", k0F, k66, 0, 0, 0x73, 7, dst.n, src.n, bytes, ops(dst, src));
}

void Text::VpxorX(XReg dst, XReg src1, XReg src2) {
    vrr("vpxor", k0F, k66, 0, 0, 0xEF, dst.n, src1.n, src2.n, -1, ops(dst, src1, src2));
}

void Text::VmovqLowX(XReg dst, XReg src) {
    vrr("vmovq", k0F, kF3, 0, 0, 0x7E, dst.n, 0, src.n, -1, ops(dst, src));
}

void Text::VpadddMemX(XReg dst, XReg src1, Reg base, int32_t disp) {
    vrm("vpaddd", k0F, k66, 0, 0, 0xFE, dst.n, src1.n, base, disp, -1,
        Format("%s, %s, xmmword ptr %s", dst, src1, MemText(base, disp)));
}

void Text::VmovdquStoreX(Reg base, int32_t disp, XReg src) {
    vrm("vmovdqu", k0F, kF3, 0, 0, 0x7F, src.n, 0, base, disp, -1,
        Format("xmmword ptr %s, %s", MemText(base, disp), src));
}

}  // namespace mivo::assembler
