// The wide multiplication forms of BMI2 and ADX: mulx, which leaves the flags alone, and the
// additions that carry through CF only (adcx) or OF only (adox), so two chains of additions
// can run interleaved.
#include "asm/internal.h"
#include "asm/x64.h"
#include "support/format.h"

namespace mivo::assembler {

using detail::ModRM;
using detail::Rex;
using support::Format;

namespace {

constexpr int kF2 = 3;
constexpr int k0F38 = 2;

// The legacy-prefixed 0F 38 F6 form with W: adcx under 66, adox under F3.
Inst carryForm(uint8_t prefix, Reg dst, Reg src) {
    Inst c;
    c.Put(prefix);
    Rex(c, true, dst.n, src.n);
    c.Put(0x0F);
    c.Put(0x38);
    c.Put(0xF6);
    c.Put(ModRM(3, dst.n, src.n));
    return c;
}

}  // namespace

void Text::Mulx(Reg hi, Reg lo, Reg src) {
    vrr("mulx", k0F38, kF2, 1, 0, 0xF6, hi.n, lo.n, src.n, -1, Format("%s, %s, %s", hi, lo, src));
}

void Text::MulxMem(Reg hi, Reg lo, Reg base, int32_t disp) {
    vrm("mulx", k0F38, kF2, 1, 0, 0xF6, hi.n, lo.n, base, disp, -1,
        Format("%s, %s, qword ptr %s", hi, lo, MemText(base, disp)));
}

void Text::Adcx(Reg dst, Reg src) {
    emit(carryForm(0x66, dst, src), Format("adcx %s, %s", dst, src));
}

void Text::Adox(Reg dst, Reg src) {
    emit(carryForm(0xF3, dst, src), Format("adox %s, %s", dst, src));
}

}  // namespace mivo::assembler
