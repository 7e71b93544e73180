// The one output path of built programs: mivo_out writes at once (nothing is buffered, so no
// exit path has anything to flush) or, while a capture is on, appends to a string being built.
// mivo_concat joins the texts of an interpolation.
#include "codegen/registry.h"
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

void runtime::captureData() {
    for (const char* word : {"mivo_cap_on", "mivo_cap_start", "mivo_cap_pos", "mivo_cap_limit"}) {
        if (!p->Data.Has(word)) p->Data.Quad(word, 0);
    }
}

void runtime::out() {
    Text& t = p->Text;
    captureData();
    t.Label("mivo_out");
    t.Comment("rsi = address, rdx = length: to stdout, or into the string being built");
    t.LoadRIP(rax, "mivo_cap_on");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lout_capture");
    call("write");
    t.Ret();
    t.Label(".Lout_capture");
    enter(*p, 32);
    t.Store(rbp, -8, rsi);
    t.Store(rbp, -16, rdx);
    t.LoadRIP(rax, "mivo_cap_pos");
    t.Add(rax, rdx);
    t.LoadRIP(rcx, "mivo_cap_limit");
    t.Cmp(rax, rcx);
    t.Jcc(Cond::BE, ".Lout_copy");
    t.Comment("full: a new buffer of twice the size plus the new text, and copy");
    t.LoadRIP(rax, "mivo_cap_start");
    t.Sub(rcx, rax);
    t.ShlImm(rcx, 1);
    t.Add(rcx, rdx);
    t.Store(rbp, -24, rcx);
    newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    t.LoadRIP(rsi, "mivo_cap_start");
    t.LoadRIP(rcx, "mivo_cap_pos");
    t.Sub(rcx, rsi);
    t.RepMovsb();
    t.Push(rax);
    t.Push(rdi);
    t.LoadRIP(rax, "mivo_cap_start");
    call("rc_free");
    t.Pop(rdi);
    t.Pop(rax);
    t.StoreRIP("mivo_cap_start", rax);
    t.StoreRIP("mivo_cap_pos", rdi);
    t.Load(rcx, rbp, -24);
    t.Add(rcx, rax);
    t.StoreRIP("mivo_cap_limit", rcx);
    t.Label(".Lout_copy");
    t.LoadRIP(rdi, "mivo_cap_pos");
    t.Load(rsi, rbp, -8);
    t.Load(rcx, rbp, -16);
    t.RepMovsb();
    t.StoreRIP("mivo_cap_pos", rdi);
    leave(*p);
}

void runtime::capBegin() {
    Text& t = p->Text;
    captureData();
    t.Label("mivo_cap_begin");
    t.Comment("start building a string: mivo_out appends to it");
    t.MovImm(rcx, 48);
    newObject(ir::TypeStr);
    t.StoreRIP("mivo_cap_start", rax);
    t.StoreRIP("mivo_cap_pos", rax);
    t.Lea(rcx, rax, 48);
    t.StoreRIP("mivo_cap_limit", rcx);
    t.MovImm(rcx, 1);
    t.StoreRIP("mivo_cap_on", rcx);
    t.Ret();
}

void runtime::capEnd() {
    Text& t = p->Text;
    captureData();
    t.Label("mivo_cap_end");
    t.Comment("-> rax, rdx = the string built since mivo_cap_begin");
    t.Xor32(rax, rax);
    t.StoreRIP("mivo_cap_on", rax);
    t.LoadRIP(rax, "mivo_cap_start");
    t.LoadRIP(rdx, "mivo_cap_pos");
    t.Sub(rdx, rax);
    t.Ret();
}

void runtime::concat() {
    Text& t = p->Text;
    t.Label("mivo_concat");
    t.Comment("rcx = number of strings on the stack, at least 1 -> rax, rdx = them joined");
    enter(*p, 32);
    // The string pushed k-th from the top has its length at rbp + 16 + 16k and its address
    // eight bytes above; r8 walks them, and stays across the allocation.
    t.Lea(r8, rbp, 16);
    t.Mov(r9, rcx);
    t.Xor32(rax, rax);
    t.Label(".Lcc_sum");
    t.AddMem(rax, r8, 0);
    t.AddImm(r8, 16);
    t.Dec(r9);
    t.Jcc(Cond::NE, ".Lcc_sum");
    t.Store(rbp, -16, rax);
    t.Mov(rcx, rax);
    newObject(ir::TypeStr);
    t.Store(rbp, -24, rax);
    t.Mov(rdi, rax);
    t.Lea(r9, rbp, 16);
    t.Comment("the deepest string first");
    t.Label(".Lcc_copy");
    t.SubImm(r8, 16);
    t.Load(rsi, r8, 8);
    t.Load(rcx, r8, 0);
    copyBytes(*this);
    t.Cmp(r8, r9);
    t.Jcc(Cond::A, ".Lcc_copy");
    t.Load(rax, rbp, -24);
    t.Load(rdx, rbp, -16);
    leave(*p);
}

}  // namespace mivo::codegen
