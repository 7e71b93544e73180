// The list object: a counted object of three words (the element array from mivo_alloc or 0,
// the length, the capacity). This file has the two routines that every domain building a
// result list uses: an empty list and appending an element. A bool element is one byte.
#include "codegen/registry.h"
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::listNew() {
    Text& t = p->Text;
    routineHead(t, "list_new",
                "rdx = its release routine -> rax = a new empty list (data, len and cap all 0)");
    t.MovImm(rcx, 24);
    call("rc_new");
    t.Ret();
}

void runtime::listAppend() {
    Text& t = p->Text;
    routineHead(t, "list_append",
                "rax = list, rcx = element size (1, 8 or 16), rdx (and r8) = the element");
    // Room left: store the element without a frame.
    t.Load(r9, rax, 8);
    t.Load(r10, rax, 16);
    t.Cmp(r9, r10);
    t.Jcc(Cond::AE, ".Lla_full");
    t.Load(r10, rax, 0);
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::NE, ".Lla_fast_other");
    t.ShlImm(r9, 3);
    t.Add(r10, r9);
    t.Store(r10, 0, rdx);
    t.Label(".Lla_fast_len");
    t.Load(r9, rax, 8);
    t.Inc(r9);
    t.Store(rax, 8, r9);
    t.Ret();
    t.Label(".Lla_fast_other");
    t.CmpImm(rcx, 16);
    t.Jcc(Cond::NE, ".Lla_fast_byte");
    t.ShlImm(r9, 4);
    t.Add(r10, r9);
    t.Store(r10, 0, rdx);
    t.Store(r10, 8, r8);
    t.Jmp(".Lla_fast_len");
    t.Label(".Lla_fast_byte");
    t.Add(r10, r9);
    t.StoreByte(r10, 0, rdx);
    t.Jmp(".Lla_fast_len");
    t.Label(".Lla_full");
    t.Comment(
        "full: allocate more room (16 times for small lists of bytes, half again for short "
        "lists of words, else twice), copy the elements over and store as above");
    // The frame: the list, the element size, the element (two words), the new capacity, and
    // the new array's size in bytes until the array itself takes its place.
    constexpr Slot kList = -8, kElemSize = -16, kElement = -24, kElementHigh = -32, kNewCap = -40,
                   kArray = -48;
    enter(*p, 48);
    storeSlots(t, {{kList, rax}, {kElemSize, rcx}, {kElement, rdx}, {kElementHigh, r8}});
    t.Mov(rcx, r10);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lla_double");
    t.MovImm(r9, 4);
    t.Jmp(".Lla_alloc");
    t.Label(".Lla_double");
    t.Mov(r9, rcx);
    // Small lists of one-byte elements grow sixteenfold: fewer copies of a growing list of
    // flags or bytes, and still at most 16 bytes an element, as a list of words under doubling.
    // From 64 KiB on they double, so a big list of bytes has at most as much room as it fills.
    t.Load(r10, rbp, kElemSize);
    t.CmpImm(r10, 1);
    t.Jcc(Cond::NE, ".Lla_words");
    t.CmpImm(r9, 65536);
    t.Jcc(Cond::AE, ".Lla_twice");
    t.ShlImm(r9, 3);
    t.Jmp(".Lla_twice");
    // Short lists of words grow by half, rounded up (4, 6, 9, 14...): programs keep many short
    // lists, rows of a table say, and room for eight that five fill would leave a third of such
    // a list's memory unused. The few copies more stay within a short list.
    t.Label(".Lla_words");
    t.CmpImm(r9, 64);
    t.Jcc(Cond::AE, ".Lla_twice");
    t.Lea(r10, r9, 1);
    t.ShrImm(r10, 1);
    t.Add(r9, r10);
    t.Jmp(".Lla_alloc");
    t.Label(".Lla_twice");
    t.Add(r9, r9);
    t.Label(".Lla_alloc");
    t.Store(rbp, kNewCap, r9);
    t.Mov(rcx, r9);
    t.Load(r10, rbp, kElemSize);
    t.IMul(rcx, r10);
    // An array with a chunk of its own grows with its chunk, which the system moves by its
    // pages: no copy, and only the new room is fresh memory. Smaller ones, and a chunk the
    // system cannot grow, take a new block.
    t.Load(r10, rbp, kList);
    loadJumpIfZero(t, rax, r10, 0, ".Lla_new");
    t.Load(r11, rax, -8);
    t.CmpImm(r11, kOwnClass);
    t.Jcc(Cond::B, ".Lla_new");
    t.Store(rbp, kArray, rcx);
    call("grow_block");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lla_copy");
    t.Store(rbp, kArray, rax);
    t.Jmp(".Lla_set");
    t.Label(".Lla_copy");
    t.Load(rcx, rbp, kArray);
    t.Label(".Lla_new");
    call("alloc");
    t.Store(rbp, kArray, rax);
    t.Mov(rdi, rax);
    t.Load(r10, rbp, kList);
    t.Load(rsi, r10, 0);
    t.Load(rcx, r10, 8);
    t.Load(r9, rbp, kElemSize);
    t.IMul(rcx, r9);
    copyBytes(*this);
    t.Load(rax, r10, 0);
    call("free");
    t.Label(".Lla_set");
    loadSlots(t, {{kList, rax}, {kArray, r10}});
    t.Store(rax, 0, r10);
    t.Load(r10, rbp, kNewCap);
    t.Store(rax, 16, r10);
    loadSlots(t, {{kElemSize, rcx}, {kElement, rdx}, {kElementHigh, r8}});
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Jmp("mivo_list_append");
}

}  // namespace mivo::codegen
