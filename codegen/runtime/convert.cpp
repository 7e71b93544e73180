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
    enter(*p, 64);
    storeSlots(t, {{-24, r8}, {-32, r9}, {-40, r11}, {-48, rcx}, {-56, r10}});
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lce_text");
    t.Comment("a number: its text, as print shows it");
    t.Push(rax);
    call("cap_begin");
    t.Pop(rax);
    t.Load(rcx, rbp, -56);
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
    storeSlots(t, {{-8, rsi}, {-16, rdx}});
    t.Lea(rcx, rdx, 64);
    newObject(ir::TypeStr);
    t.Store(rbp, -64, rax);
    t.Mov(rdi, rax);
    putConst("mivo_ce_start", "cannot convert ");
    auto quote = [&] {
        t.Load(rcx, rbp, -56);
        t.Test(rcx, rcx);
        std::string past = uniq(".Lce_noquote");
        t.Jcc(Cond::NE, past);
        putConst("mivo_quote", "\"");
        t.Label(past);
    };
    quote();
    copyFromSlots(t, -8, -16);
    quote();
    loadJumpIfZero(t, rcx, rbp, -56, ".Lce_to");
    t.Push(rdi);
    t.Load(rax, rbp, -8);
    call("unref");
    t.Pop(rdi);
    t.Label(".Lce_to");
    putConst("mivo_ce_to", " to ");
    copyFromSlots(t, -40, -48);
    raiseBuilt(*this, -64, -24, 11);
}

void runtime::bytesStr() {
    Text& t = p->Text;
    routineHead(t, "bytes_str", "rax = a [byte] -> rax, rdx = a new string of those bytes");
    enter(*p, 16);
    t.Store(rbp, -8, rax);
    t.Load(rcx, rax, 8);
    newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    t.Load(rdx, rbp, -8);
    t.Load(rsi, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.Store(rbp, -16, rcx);
    t.RepMovsb();
    t.Load(rdx, rbp, -16);
    leave(*p);
}

void runtime::textBytes() {
    Text& t = p->Text;
    routineHead(t, "text_bytes", "rax, rdx = a text -> rax = a new [byte] of its bytes");
    enter(*p, 32);
    storeSlots(t, {{-8, rax}, {-16, rdx}});
    t.LeaRIP(rdx, release(ir::ListOf(ir::TypeByte)));
    call("list_new");
    t.Store(rbp, -24, rax);
    loadJumpIfZero(t, rcx, rbp, -16, ".Ltb_done");
    call("alloc");
    t.Load(rdx, rbp, -24);
    t.Store(rdx, 0, rax);
    t.Load(rcx, rbp, -16);
    t.Store(rdx, 8, rcx);
    t.Store(rdx, 16, rcx);
    t.Load(rsi, rbp, -8);
    t.Mov(rdi, rax);
    t.RepMovsb();
    t.Label(".Ltb_done");
    t.Load(rax, rbp, -24);
    leave(*p);
}

}  // namespace mivo::codegen
