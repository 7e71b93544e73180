// Reading a text as a value of a basic type, shared by conversions, flags and console input:
// spaces and tabs at both ends are cut, then the text must be a whole decimal int (in range,
// never wrapping), a byte 0..255, a float or exactly true or false. The parsers never raise.
#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::trim() {
    Text& t = p->Text;
    routineHead(t, "trim", "rsi, rdx = text -> rsi, rdx = without spaces and tabs at both ends");
    // Leaves the byte in rax and falls through when it is a blank or a tab, else jumps to fail.
    auto blankOrTab = [&](const std::string& fail) {
        std::string yes = fail + "_yes";
        t.CmpImm(rax, ' ');
        t.Jcc(Cond::E, yes);
        t.CmpImm(rax, '\t');
        t.Jcc(Cond::NE, fail);
        t.Label(yes);
    };
    whileNonZero(t, ".Ltr_front", rdx, ".Ltr_done");
    t.LoadByte(rax, rsi, 0);
    blankOrTab(".Ltr_back");
    t.Inc(rsi);
    countDown(t, rdx, ".Ltr_front", ".Ltr_back");
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Ltr_done");
    t.Mov(rcx, rsi);
    t.Add(rcx, rdx);
    t.LoadByte(rax, rcx, -1);
    blankOrTab(".Ltr_done");
    countDown(t, rdx, ".Ltr_back", ".Ltr_done");
    t.Ret();
}

void runtime::parseInt() {
    Text& t = p->Text;
    routineHead(t, "parse_int",
                "rsi, rdx = text -> rax = the int, rcx = 1; or rcx = 0 if it isn't one");
    // r11 = 1 for a minus sign, r10 = the magnitude so far.
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpi_bad");
    t.Xor32(r11, r11);
    t.LoadByte(rax, rsi, 0);
    optionalSign(t, rax, r11, ".Lpi_plus", ".Lpi_sign", ".Lpi_digits");
    t.Inc(rsi);
    t.Dec(rdx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpi_bad");
    t.Label(".Lpi_digits");
    t.Xor32(r10, r10);
    whileNonZero(t, ".Lpi_loop", rdx, ".Lpi_end");
    t.LoadByte(rax, rsi, 0);
    t.SubImm(rax, '0');
    t.CmpImm(rax, 9);
    t.Jcc(Cond::A, ".Lpi_bad");
    t.MovAbs(rcx, 922337203685477580);
    t.Cmp(r10, rcx);
    t.Jcc(Cond::A, ".Lpi_bad");
    t.MovImm(rcx, 10);
    t.IMul(r10, rcx);
    t.Add(r10, rax);
    t.Inc(rsi);
    countDown(t, rdx, ".Lpi_loop", ".Lpi_end");
    t.MovAbs(rcx, INT64_MIN);
    t.Test(r11, r11);
    t.Jcc(Cond::NE, ".Lpi_neg");
    t.Cmp(r10, rcx);
    t.Jcc(Cond::AE, ".Lpi_bad");
    t.Mov(rax, r10);
    t.MovImm(rcx, 1);
    t.Ret();
    t.Label(".Lpi_neg");
    t.Cmp(r10, rcx);
    t.Jcc(Cond::A, ".Lpi_bad");
    t.Mov(rax, r10);
    t.Neg(rax);
    t.MovImm(rcx, 1);
    t.Ret();
    t.Label(".Lpi_bad");
    t.Xor32(rcx, rcx);
    t.Ret();
}

void runtime::parseValue(const std::string& name) {
    Text& t = p->Text;
    const std::string type = name.substr(std::string_view("parse_value_").size());
    const std::string local = ".L" + name;
    routineHead(t, name,
                "rsi, rdx = text -> rax = the " + type + ", rcx = 1; or rcx = 0 if it isn't one");
    // The frame: the trimmed text and its length, where a bool is looked for.
    constexpr Slot kText = -8, kLength = -16;
    enter(*p, 16);
    call("trim");
    if (type == "int") {
        call("parse_int");
    } else if (type == "byte") {
        call("parse_int");
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, local + "_done");
        t.CmpImm(rax, 255);
        t.Jcc(Cond::BE, local + "_done");
        t.Xor32(rcx, rcx);
    } else if (type == "float") {
        call("parse_float");
    } else {
        ascii("mivo_true", "true");
        ascii("mivo_false", "false");
        storeSlots(t, {{kText, rsi}, {kLength, rdx}});
        auto compare = [&](std::string_view symbol, int32_t len, const std::string& equal) {
            loadSlots(t, {{kText, rsi}, {kLength, rcx}});
            t.LeaRIP(rdi, symbol);
            t.MovImm(rdx, len);
            call("str_eq");
            t.Test(rax, rax);
            t.Jcc(Cond::NE, equal);
        };
        compare("mivo_true", 4, local + "_true");
        compare("mivo_false", 5, local + "_false");
        t.Xor32(rcx, rcx);
        t.Jmp(local + "_done");
        t.Label(local + "_true");
        t.MovImm(rax, 1);
        t.MovImm(rcx, 1);
        t.Jmp(local + "_done");
        t.Label(local + "_false");
        t.Xor32(rax, rax);
        t.MovImm(rcx, 1);
    }
    t.Label(local + "_done");
    leave(*p);
}

}  // namespace mivo::codegen
