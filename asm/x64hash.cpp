// The forms that the hash block routines use: adds from memory and the SSE2 shuffles and
// shifts of the SHA-256 schedule.
#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::Mem;
using detail::ModRM;
using detail::Rex;
using support::Format;

void Text::Add32Mem(Reg dst, Reg base, int32_t disp) {
    Inst c;
    Rex(c, false, dst.n, base.n);
    c.Put(0x03);
    Mem(c, dst.n, base, disp);
    emit(c, Format("add %s, dword ptr %s", dst.Name32(), MemText(base, disp)));
}

void Text::AddMem(Reg dst, Reg base, int32_t disp) {
    Inst c;
    Rex(c, true, dst.n, base.n);
    c.Put(0x03);
    Mem(c, dst.n, base, disp);
    emit(c, Format("add %s, qword ptr %s", dst, MemText(base, disp)));
}

void Text::Psrlq(XReg r, uint8_t count) {
    vshift("psrlq", 0x73, 2, r, count);
}

void Text::Pshuflw(XReg dst, XReg src, uint8_t order) {
    Inst c;
    c.Put(0xF2);
    Rex(c, false, dst.n, src.n);
    c.Put(0x0F);
    c.Put(0x70);
    c.Put(ModRM(3, dst.n, src.n));
    c.Put(order);
    emit(c, Format("pshuflw %s, %s, %d", dst, src, order));
}

void Text::Pshufhw(XReg dst, XReg src, uint8_t order) {
    Inst c;
    c.Put(0xF3);
    Rex(c, false, dst.n, src.n);
    c.Put(0x0F);
    c.Put(0x70);
    c.Put(ModRM(3, dst.n, src.n));
    c.Put(order);
    emit(c, Format("pshufhw %s, %s, %d", dst, src, order));
}

void Text::MovqLow(XReg dst, XReg src) {
    sse("movq", 0xF3, 0x7E, dst, src);
}

}  // namespace mivo::assembler
