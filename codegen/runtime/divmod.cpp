// Integer division, remainder and shifts with the results the interpreter gives on every
// input (a zero divisor and a negative count raise; the smallest int divided by -1 does not
// fault; counts above 63 have fixed results), and the fatal stop that nothing can catch.
#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::divmod() {
    Text& t = p->Text;
    routineHead(t, "divmod", "rax / rcx -> rax = quotient, rdx = remainder");
    t.Comment("rsi, rdx = source position, for the error if rcx is zero");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ldm_zero");
    t.CmpImm(rcx, -1);
    t.Jcc(Cond::E, ".Ldm_minus1");
    t.Cqo();
    t.IDiv(rcx);
    t.Ret();
    // idiv faults on the smallest int divided by -1; the negation wraps instead.
    t.Label(".Ldm_minus1");
    t.Neg(rax);
    t.Xor32(rdx, rdx);
    t.Ret();
    t.Label(".Ldm_zero");
    call("div_zero");
}

void runtime::shift(const std::string& name) {
    Text& t = p->Text;
    bool left = name == "shl";
    std::string neg = ".L" + name + "_neg", far = ".L" + name + "_far";
    routineHead(t, name,
                support::Format("rax %s rcx -> rax; rsi, rdx = source position, for the error if "
                                "rcx < 0",
                                left ? "<<" : ">>"));
    t.Test(rcx, rcx);
    t.Jcc(Cond::S, neg);
    t.CmpImm(rcx, 63);
    t.Jcc(Cond::A, far);
    if (left) {
        t.ShlCL(rax);
    } else {
        t.SarCL(rax);
    }
    t.Ret();
    t.Label(far);
    if (left) {
        t.Xor32(rax, rax);
    } else {
        t.SarImm(rax, 63);
    }
    t.Ret();
    t.Label(neg);
    call("shift_error");
}

void runtime::panic() {
    Text& t = p->Text;
    routineHead(t, "panic", "rsi = address, rdx = length of the message -> stderr, exit code 1");
    call("write_err");
    call("exit1");
}

}  // namespace mivo::codegen
