// The list routines beyond making and appending: the checked element address, removal, the
// copy a walk runs over, and the part of a list as a new list. Bulk moves use rep movsb.
#include "codegen/errors.h"
#include "codegen/registry.h"
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::listAddr() {
    Text& t = p->Text;
    routineHead(t, "list_addr",
                "rax = list, rcx = index, r8 = element size, rsi/rdx = source position");
    t.Comment("-> rax = address of the element (keeps r9, r10)");
    t.Load(r11, rax, 8);
    // Unsigned: a negative index is out of range too.
    t.Cmp(rcx, r11);
    t.Jcc(Cond::AE, ".Lad_bad");
    t.IMul(rcx, r8);
    t.Load(rax, rax, 0);
    t.Add(rax, rcx);
    t.Ret();
    t.Label(".Lad_bad");
    t.Mov(rax, rcx);
    t.Mov(rcx, r11);
    call("index_error");
}

void runtime::listRemove() {
    Text& t = p->Text;
    routineHead(t, "list_remove",
                "rax = list, rcx = index, r8 = element size, rsi/rdx = source position");
    t.Mov(r9, rax);
    t.Mov(r10, rcx);
    call("list_addr");
    // The elements after it move down by one. Taking the last one, as a stack does, moves
    // nothing, and a rep movsb costs its start-up even for no bytes.
    t.Load(rcx, r9, 8);
    t.Sub(rcx, r10);
    t.Dec(rcx);
    t.Jcc(Cond::E, ".Lrm_moved");
    t.Mov(rdi, rax);
    t.Lea(rsi, rax, 0);
    t.Add(rsi, r8);
    t.IMul(rcx, r8);
    t.RepMovsb();
    t.Label(".Lrm_moved");
    t.Load(rcx, r9, 8);
    t.Dec(rcx);
    t.Store(r9, 8, rcx);
    t.Ret();
}

void runtime::listCopy() {
    Text& t = p->Text;
    routineHead(t, "list_copy",
                "rax = list, rcx = element size (1, 8 or 16), rdx = release routine, r8 = 1 if "
                "elements are counted");
    t.Comment("-> rax = a copy of the list, holding its own references to the elements");
    // The frame: the list, the element size, whether elements are counted, the copy.
    constexpr Slot kList = -8, kElemSize = -16, kCounted = -24, kCopy = -32;
    enter(*p, 32);
    storeSlots(t, {{kList, rax}, {kElemSize, rcx}, {kCounted, r8}});
    t.MovImm(rcx, 24);
    call("rc_new");
    t.Store(rbp, kCopy, rax);
    t.Load(rax, rbp, kList);
    t.Load(rcx, rax, 8);
    t.Load(rdx, rbp, kElemSize);
    t.IMul(rcx, rdx);
    call("alloc");
    t.Load(rdx, rbp, kCopy);
    t.Store(rdx, 0, rax);
    t.Load(rsi, rbp, kList);
    t.Load(rcx, rsi, 8);
    t.Store(rdx, 8, rcx);
    t.Store(rdx, 16, rcx);
    t.Load(rsi, rsi, 0);
    t.Mov(rdi, rax);
    t.Load(r9, rbp, kElemSize);
    t.IMul(rcx, r9);
    t.RepMovsb();
    loadJumpIfZero(t, r8, rbp, kCounted, ".Llc_done");
    // r9 = the stride, r10 walks the elements, rcx counts them down; mivo_ref changes r11.
    t.Load(rdx, rbp, kCopy);
    t.Load(r10, rdx, 0);
    t.Load(rcx, rdx, 8);
    whileNonZero(t, ".Llc_ref", rcx, ".Llc_done");
    t.Load(rax, r10, 0);
    call("ref");
    t.Add(r10, r9);
    countDown(t, rcx, ".Llc_ref", ".Llc_done");
    loadSlots(t, {{kCounted, r8}, {kCopy, rax}});
    leave(*p);
}

void runtime::listPart() {
    Text& t = p->Text;
    routineHead(t, "list_part",
                "rax = list, r8 = start, r9 = end, rcx = element size, rdx = the list's release "
                "routine, rdi = 1 if elements are counted, r10/r11 = position -> rax = a new list");
    // The frame: the list, the start, the end, the position (two words), the element size,
    // whether elements are counted, the new list, the message of a bad range.
    constexpr Slot kList = -8, kStart = -16, kEnd = -24, kPos = -32, kElemSize = -48,
                   kCounted = -56, kPart = -64, kMessage = -72;
    enter(*p, 80);
    storeSlots(t, {{kList, rax},
                   {kStart, r8},
                   {kEnd, r9},
                   {kPos, r10},
                   {kPos - 8, r11},
                   {kElemSize, rcx},
                   {kCounted, rdi}});
    t.Test(r8, r8);
    t.Jcc(Cond::L, ".Llp_bad");
    t.Cmp(r9, r8);
    t.Jcc(Cond::L, ".Llp_bad");
    t.Load(rcx, rax, 8);
    t.Cmp(r9, rcx);
    t.Jcc(Cond::G, ".Llp_bad");
    call("list_new");
    t.Store(rbp, kPart, rax);
    loadSlots(t, {{kEnd, rcx}, {kStart, rdx}});
    t.Sub(rcx, rdx);
    t.Store(rax, 8, rcx);
    t.Store(rax, 16, rcx);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Llp_done");
    t.Load(rdx, rbp, kElemSize);
    t.IMul(rcx, rdx);
    call("alloc");
    t.Load(rdx, rbp, kPart);
    t.Store(rdx, 0, rax);
    t.Mov(rdi, rax);
    loadSlots(t, {{kElemSize, rcx}, {kStart, rsi}});
    t.IMul(rsi, rcx);
    t.Load(rax, rbp, kList);
    t.Load(rax, rax, 0);
    t.Add(rsi, rax);
    t.Load(rax, rdx, 8);
    t.IMul(rcx, rax);
    t.RepMovsb();
    loadJumpIfZero(t, rax, rbp, kCounted, ".Llp_done");
    t.Comment("each element is the new list's too: a reference each (a str's is its first word)");
    t.Load(rdx, rbp, kPart);
    t.Load(rsi, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.Load(rdi, rbp, kElemSize);
    whileNonZero(t, ".Llp_ref", rcx, ".Llp_done");
    t.Load(rax, rsi, 0);
    call("ref");
    t.Add(rsi, rdi);
    countDown(t, rcx, ".Llp_ref", ".Llp_done");
    loadSlots(t, {{kStart, r8}, {kEnd, r9}, {kPos, r10}, {kPart, rax}});
    leave(*p);
    t.Label(".Llp_bad");
    partRangeError(*this, kMessage, kStart, kEnd, kPos, [&] {
        t.Load(rax, rbp, kList);
        t.Load(rax, rax, 8);
    });
}

}  // namespace mivo::codegen
