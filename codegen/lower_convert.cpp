// convert(...) in built programs: each pair of types that the compiler accepts, by the first
// rule that matches. Texts become values through the value parsers, values become texts
// through their display inside an output capture, and a conversion that fails raises error 11
// through mivo_conv_error with the interpreter's message.
#include <string>

#include "codegen/buffers.h"
#include "codegen/lower.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Matches a list whose element type is byte, the only list type that converts to or from str here.
bool isByteList(ir::Type t) {
    return t.IsList() && t.Elem() == ir::TypeByte;
}

// str, file and folder have the same stack form, a pointer below a length, so converting among
// them emits no code.
bool isText(ir::Type t) {
    return t == ir::TypeStr || t == ir::TypeFile || t == ir::TypeFolder;
}

// Types whose value is one word without a reference, which lets the display routine take it in rax
// and the operand be dropped without a release.
bool shownBasic(ir::Type t) {
    return t == ir::TypeInt || t == ir::TypeByte || t == ir::TypeBool || t == ir::TypeFloat ||
           t == ir::TypeDate || t == ir::TypeTime || t == ir::TypeDatetime;
}

}  // namespace

std::string_view convertTarget(ir::Type t) {
    switch (int64_t(t)) {
        case int64_t(ir::TypeInt):
            return "an int";
        case int64_t(ir::TypeByte):
            return "a byte (0..255)";
        case int64_t(ir::TypeFloat):
            return "a float";
        case int64_t(ir::TypeBool):
            return "a bool";
        case int64_t(ir::TypeDate):
            return "a date";
        case int64_t(ir::TypeTime):
            return "a time";
        case int64_t(ir::TypeDatetime):
            return "a datetime";
        default:
            return "";
    }
}

void convertCode(lowering& l, int64_t i, const ir::Instr& in) {
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    const ir::Type from(in.B), to(in.T);
    const std::string ok = support::Format(".Lconv%d_ok", i),
                      bad = support::Format(".Lconv%d_bad", i);
    // The failure tail: kind 0 a text (reloaded from the stack), 1 an int or 2 a float in rax.
    auto fail = [&](int64_t kind, const std::string& text, std::string_view type) {
        // The symbol joins the message length and the type name, so different messages for one
        // type stay apart: "a bool" gives 6 and "a bool (only 0 and 1 can be)" gives 28.
        std::string sym = support::Format("mivo_conv_to_%d_%s", int64_t(text.size()), type);
        rt.ascii(sym, text);
        if (kind == 0) {
            t.Load(rdx, rsp, 0);
            t.Load(rsi, rsp, 8);
        }
        loadPos(p, l.prog, in.Arg, r8, r9);
        t.MovImm(r10, int32_t(kind));
        t.LeaRIP(r11, sym);
        t.MovImm(rcx, int32_t(text.size()));
        // No jump follows this call, so callers place the ok label right after it and rely on the
        // error never returning.
        rt.call("conv_error");
    };

    if (from == ir::TypeBuffer || to == ir::TypeBuffer) return bufConvert(p, rt, in);
    if (from == to || (isText(from) && isText(to))) return;
    if (isByteList(from) && to == ir::TypeStr) {
        t.Load(rax, rsp, 0);
        rt.call("bytes_str");
        done(p, rt, 1, {0}, {rax, rdx});
        return;
    }
    if (shownBasic(from) && to == ir::TypeStr) {
        // The capture starts before the operand is loaded, because the call may overwrite rax.
        rt.call("cap_begin");
        t.Load(rax, rsp, 0);
        rt.call(rt.show(from));
        rt.call("cap_end");
        done(p, rt, 1, {}, {rax, rdx});
        return;
    }
    if (from == ir::TypeStr && isByteList(to)) {
        t.Load(rdx, rsp, 0);
        t.Load(rax, rsp, 8);
        rt.call("text_bytes");
        done(p, rt, 2, {1}, {rax});
        return;
    }
    if (from == ir::TypeStr) {
        const std::string type = to.String();
        t.Load(rdx, rsp, 0);
        t.Load(rsi, rsp, 8);
        rt.call("parse_value_" + type);
        // The parser reports success as a nonzero rcx and leaves the value in rax. The text stays
        // on the stack until done, since the failure tail still reads it there.
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, ok);
        fail(0, std::string(convertTarget(to)), type);
        t.Label(ok);
        done(p, rt, 2, {1}, {rax});
        return;
    }
    if ((from == ir::TypeInt || from == ir::TypeByte) && to == ir::TypeFloat) {
        t.Pop(rax);
        t.Cvtsi2sd(xmm0, rax);
        t.MovqFromX(rax, xmm0);
        t.Push(rax);
        return;
    }
    if (from == ir::TypeFloat && (to == ir::TypeInt || to == ir::TypeByte)) {
        t.Load(rax, rsp, 0);
        t.MovqToX(xmm0, rax);
        // This is 2^63 as a double, the first value too large for a signed 64-bit word. rax keeps
        // the operand's bits through all the checks because the failure tail needs them.
        t.MovAbs(rcx, int64_t(0x43E0000000000000));
        t.MovqToX(xmm1, rcx);
        t.Ucomisd(xmm0, xmm1);
        // NaN compares as unordered, which also sets the carry flag, so the AE test below would
        // miss it.
        t.Jcc(Cond::P, bad);
        t.Jcc(Cond::AE, bad);
        t.MovAbs(rcx, int64_t(0xC3E0000000000000ull));
        t.MovqToX(xmm1, rcx);
        t.Ucomisd(xmm0, xmm1);
        // The lower limit is -2^63, which itself fits, so only smaller values fail.
        t.Jcc(Cond::B, bad);
        t.Cvttsd2si(rcx, xmm0);
        if (to == ir::TypeByte) {
            // The conversion has already cut off the fraction, so 255.9 passes as 255 and -0.5 as
            // 0. The unsigned test also rejects negatives: -1 looks like a huge number.
            t.CmpImm(rcx, 255);
            t.Jcc(Cond::A, bad);
        }
        t.Store(rsp, 0, rcx);
        t.Jmp(ok);
        t.Label(bad);
        fail(2, std::string(convertTarget(to)), to.String());
        t.Label(ok);
        return;
    }
    if ((from == ir::TypeInt || from == ir::TypeBool) && to == ir::TypeByte) {
        t.Load(rax, rsp, 0);
        t.CmpImm(rax, 255);
        // One unsigned comparison covers both ends: 256 and -1 both fail. A passing word stays in
        // place unchanged.
        t.Jcc(Cond::BE, ok);
        fail(1, std::string(convertTarget(to)), "byte");
        t.Label(ok);
        return;
    }
    if ((from == ir::TypeInt || from == ir::TypeByte) && to == ir::TypeBool) {
        t.Load(rax, rsp, 0);
        t.CmpImm(rax, 1);
        t.Jcc(Cond::BE, ok);
        fail(1, "a bool (only 0 and 1 can be)", "bool");
        t.Label(ok);
        return;
    }
    // The word already holds the same number as an int.
    if ((from == ir::TypeByte || from == ir::TypeBool) && to == ir::TypeInt) return;
    // Pairs that no rule above takes, such as bool to float, end the build here.
    Faultf("codegen: unsupported op CONVERT");
}

}  // namespace mivo::codegen
