// The routines behind convert(...) in built programs: the failed conversion (error 11, its
// message naming the value and what it should have become), a [byte] list made into a text and
// a text made into a [byte] list.
#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::convError() {
    Text& t = p->Text;
    routineHead(t, "conv_error",
                "r10 = 0: rsi, rdx = a string; 1: rax = an int; 2: rax = a float's bits;");
    t.Comment("r8/r9 = position, r11/rcx = what it should become: raise error 11");
    // The frame: the value's text, the position, the name of what it should become (each a
    // text of two words), the kind of value (r10) and the message.
    constexpr Slot kValueText = -8, kValueLength = -16, kPosition = -24, kPositionLength = -32,
                   kTarget = -40, kTargetLength = -48, kValueKind = -56, kMessage = -64;
    enter(*p, 64);
    storeSlots(t, {{kPosition, r8},
                   {kPositionLength, r9},
                   {kTarget, r11},
                   {kTargetLength, rcx},
                   {kValueKind, r10}});
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lce_text");
    t.Comment("a number: its text, as print shows it");
    t.Push(rax);
    call("cap_begin");
    t.Pop(rax);
    t.Load(rcx, rbp, kValueKind);
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::NE, ".Lce_float");
    call("show_int");
    t.Jmp(".Lce_shown");
    t.Label(".Lce_float");
    call("show_float");
    t.Label(".Lce_shown");
    call("cap_end");
    t.Mov(rsi, rax);
    t.Label(".Lce_text");
    storeSlots(t, {{kValueText, rsi}, {kValueLength, rdx}});
    t.Lea(rcx, rdx, 64);
    newObject(ir::TypeStr);
    t.Store(rbp, kMessage, rax);
    t.Mov(rdi, rax);
    putConst("mivo_ce_start", "cannot convert ");
    auto quote = [&] {
        t.Load(rcx, rbp, kValueKind);
        t.Test(rcx, rcx);
        std::string past = uniq(".Lce_noquote");
        t.Jcc(Cond::NE, past);
        putConst("mivo_quote", "\"");
        t.Label(past);
    };
    quote();
    copyFromSlots(t, kValueText, kValueLength);
    quote();
    loadJumpIfZero(t, rcx, rbp, kValueKind, ".Lce_to");
    t.Push(rdi);
    t.Load(rax, rbp, kValueText);
    call("unref");
    t.Pop(rdi);
    t.Label(".Lce_to");
    putConst("mivo_ce_to", " to ");
    copyFromSlots(t, kTarget, kTargetLength);
    raiseBuilt(*this, kMessage, kPosition, 11);
}

void runtime::bytesStr() {
    Text& t = p->Text;
    routineHead(t, "bytes_str", "rax = a [byte] -> rax, rdx = a new string of those bytes");
    // The frame: the list, then its length, which is the new string's.
    constexpr Slot kList = -8, kLength = -16;
    enter(*p, 16);
    t.Store(rbp, kList, rax);
    t.Load(rcx, rax, 8);
    newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    t.Load(rdx, rbp, kList);
    t.Load(rsi, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.Store(rbp, kLength, rcx);
    t.RepMovsb();
    t.Load(rdx, rbp, kLength);
    leave(*p);
}

void runtime::textBytes() {
    Text& t = p->Text;
    routineHead(t, "text_bytes", "rax, rdx = a text -> rax = a new [byte] of its bytes");
    // The frame: the text, its length and the new list.
    constexpr Slot kText = -8, kLength = -16, kList = -24;
    enter(*p, 32);
    storeSlots(t, {{kText, rax}, {kLength, rdx}});
    t.LeaRIP(rdx, release(ir::ListOf(ir::TypeByte)));
    call("list_new");
    t.Store(rbp, kList, rax);
    loadJumpIfZero(t, rcx, rbp, kLength, ".Ltb_done");
    call("alloc");
    t.Load(rdx, rbp, kList);
    t.Store(rdx, 0, rax);
    t.Load(rcx, rbp, kLength);
    t.Store(rdx, 8, rcx);
    t.Store(rdx, 16, rcx);
    t.Load(rsi, rbp, kText);
    t.Mov(rdi, rax);
    t.RepMovsb();
    t.Label(".Ltb_done");
    t.Load(rax, rbp, kList);
    leave(*p);
}

}  // namespace mivo::codegen
