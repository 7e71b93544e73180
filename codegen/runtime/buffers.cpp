// The buffer object of built programs and the routines that make, grow, fill, convert, show and
// release it. Words: +0 data, +8 length, +16 capacity, +24 read position, +32 big-endian flag,
// +40 mapping base (0 for a plain block from mivo_alloc), +48 the text whose bytes it reads in
// place (0 for none). Writes append at the end and never move the position; a mapped buffer
// and one that reads a text are full, so the first write moves the bytes to a plain block and
// gives the mapping back or lets the text go.
#include "codegen/buffers.h"

#include <string>
#include <string_view>

#include "codegen/runtime/buffers.h"
#include "codegen/runtime/text.h"
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

void bufNew(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_new", "-> rax = a new empty buffer");
    t.MovImm(rcx, 56);
    rt.newObject(ir::TypeBuffer);
    t.Ret();
}

// A buffer of a text reads the text's own bytes, holding a reference to it, until something is
// written: reading a large text through a buffer then costs neither a copy nor its memory.
void bufOfText(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_text",
            "rsi = a text's address, rcx = its length -> rax = a new buffer of its bytes");
    t.Push(rsi);
    t.Push(rcx);
    rt.call("buf_new");
    t.Pop(rcx);
    t.Pop(rsi);
    t.Store(rax, bufData, rsi);
    t.Store(rax, bufLen, rcx);
    t.Store(rax, bufCap, rcx);
    t.Store(rax, bufText, rsi);
    t.Push(rax);
    t.Mov(rax, rsi);
    rt.call("ref");
    t.Pop(rax);
    t.Ret();
}

void relBuffer(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "rel_buffer", "rax = a buffer: free (or unmap) its bytes, then it");
    t.Push(rax);
    loadJumpIfNonZero(t, rcx, rax, bufText, ".Lrelbuf_text");
    loadJumpIfNonZero(t, rcx, rax, bufBase, ".Lrelbuf_mapped");
    t.Load(rax, rax, bufData);
    rt.call("free");
    t.Jmp(".Lrelbuf_done");
    t.Label(".Lrelbuf_text");
    t.Mov(rax, rcx);
    rt.call("unref");
    t.Jmp(".Lrelbuf_done");
    t.Label(".Lrelbuf_mapped");
    t.Mov(rdi, rcx);
    t.Load(rsi, rax, bufData);
    t.Load(rdx, rax, bufCap);
    t.Add(rsi, rdx);
    t.Sub(rsi, rdi);
    rt.call("os_unmap");
    t.Label(".Lrelbuf_done");
    freePushedObject(rt);
}

void bufReserve(runtime& rt) {
    Text& t = rt.p->Text;
    // The frame: the buffer, the count of bytes to add, the new capacity, the old data, the old
    // capacity.
    constexpr Slot kBuffer = -8, kCount = -16, kNewCap = -24, kOldData = -32, kOldCap = -40;
    bufHead(t, "buf_reserve",
            "rax = buffer, rcx = how many bytes to add -> rdi = where to write them (len grows by "
            "rcx)");
    // Room that is there takes no frame; the registers come out as below.
    t.Load(rdi, rax, bufLen);
    t.Mov(rdx, rdi);
    t.Add(rdx, rcx);
    t.CmpMem(rdx, rax, bufCap);
    t.Jcc(Cond::A, ".Lbres_grow");
    t.Store(rax, bufLen, rdx);
    t.Load(r11, rax, bufData);
    t.Add(rdi, r11);
    t.Ret();
    t.Label(".Lbres_grow");
    enter(*rt.p, 48);
    storeSlots(t, {{kBuffer, rax}, {kCount, rcx}});
    t.Load(r10, rax, bufCap);
    t.Comment("twice the capacity, at least 16, at least the need");
    t.Mov(r11, r10);
    t.Add(r11, r11);
    t.CmpImm(r11, 16);
    t.Jcc(Cond::AE, ".Lbres_16");
    t.MovImm(r11, 16);
    t.Label(".Lbres_16");
    t.Cmp(r11, rdx);
    t.Jcc(Cond::AE, ".Lbres_need");
    t.Mov(r11, rdx);
    t.Label(".Lbres_need");
    t.Store(rbp, kNewCap, r11);
    // A plain block with a chunk of its own grows with its chunk, the system moving its pages;
    // any other, a mapping's or a text's bytes, and a chunk the system cannot grow, are copied
    // to a new block.
    t.Load(rdx, rbp, kBuffer);
    t.Load(rax, rdx, bufText);
    t.Load(rcx, rdx, bufBase);
    t.Or(rax, rcx);
    t.Jcc(Cond::NE, ".Lbres_new");
    loadJumpIfZero(t, rax, rdx, bufData, ".Lbres_new");
    t.Mov(rcx, r11);
    rt.call("grow_block");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lbres_new");
    t.Load(rdx, rbp, kBuffer);
    t.Store(rdx, bufData, rax);
    t.Load(r11, rbp, kNewCap);
    t.Store(rdx, bufCap, r11);
    t.Jmp(".Lbres_fits");
    t.Label(".Lbres_new");
    t.Load(rcx, rbp, kNewCap);
    rt.call("alloc");
    t.Mov(rdi, rax);
    t.Load(rdx, rbp, kBuffer);
    t.Load(rsi, rdx, bufData);
    t.Store(rbp, kOldData, rsi);
    t.Load(r10, rdx, bufCap);
    t.Store(rbp, kOldCap, r10);
    t.Load(rcx, rdx, bufLen);
    t.Store(rdx, bufData, rdi);
    t.Load(r11, rbp, kNewCap);
    t.Store(rdx, bufCap, r11);
    // A new buffer's first write has nothing to move, and rep movsb is slow to start.
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lbres_moved");
    t.RepMovsb();
    t.Label(".Lbres_moved");
    t.Load(rdx, rbp, kBuffer);
    loadJumpIfNonZero(t, rax, rdx, bufText, ".Lbres_text");
    loadJumpIfNonZero(t, rcx, rdx, bufBase, ".Lbres_unmap");
    t.Load(rax, rbp, kOldData);
    rt.call("free");
    t.Jmp(".Lbres_fits");
    t.Label(".Lbres_unmap");
    t.StoreImm(rdx, bufBase, 0);
    t.Mov(rdi, rcx);
    loadSlots(t, {{kOldData, rsi}, {kOldCap, r10}});
    t.Add(rsi, r10);
    t.Sub(rsi, rdi);
    rt.call("os_unmap");
    t.Jmp(".Lbres_fits");
    t.Label(".Lbres_text");
    t.StoreImm(rdx, bufText, 0);
    rt.call("unref");
    t.Label(".Lbres_fits");
    loadSlots(t, {{kBuffer, rax}, {kCount, rcx}});
    t.Load(rdi, rax, bufData);
    t.Load(rdx, rax, bufLen);
    t.Add(rdi, rdx);
    t.Add(rdx, rcx);
    t.Store(rax, bufLen, rdx);
    leave(*rt.p);
}

void bufPut(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_put", "rax = buffer, rsi = bytes, rcx = how many: add them");
    // The frame: the bytes to add.
    constexpr Slot kBytes = -8;
    enter(*rt.p, 16);
    t.Store(rbp, kBytes, rsi);
    rt.call("buf_reserve");
    t.Load(rsi, rbp, kBytes);
    copyBytes(rt);
    leave(*rt.p);
}

// Adds the bytes of the object in rdx, whose length and data address stand at lenAt and
// dataAt. The data address is read after the reserve: a buffer written into itself has just
// moved.
void bufPutFrom(runtime& rt, std::string_view name, std::string_view contract, int32_t lenAt,
                int32_t dataAt) {
    Text& t = rt.p->Text;
    bufHead(t, name, contract);
    // The frame: the object whose bytes are added.
    constexpr Slot kSource = -8;
    enter(*rt.p, 16);
    t.Store(rbp, kSource, rdx);
    t.Load(rcx, rdx, lenAt);
    rt.call("buf_reserve");
    t.Load(rdx, rbp, kSource);
    t.Load(rsi, rdx, dataAt);
    copyBytes(rt);
    leave(*rt.p);
}

void bufPutList(runtime& rt) {
    bufPutFrom(rt, "buf_put_list", "rax = buffer, rdx = a [byte]: add its bytes", 8, 0);
}

void bufPutBuf(runtime& rt) {
    bufPutFrom(rt, "buf_put_buf", "rax = buffer, rdx = another (or the same) buffer: add its bytes",
               bufLen, bufData);
}

// The number and the byte order as it was before the reserve wait on the stack; buf_reserve
// keeps rcx.
void bufPutNum(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_put_num", "rax = buffer, rdx = number, rcx = how many bytes (1..8): add them");
    t.Push(rdx);
    t.PushMem(rax, bufBig);
    rt.call("buf_reserve");
    t.Pop(r10);
    t.Pop(rdx);
    t.Test(r10, r10);
    t.Jcc(Cond::NE, ".Lbpn_big");
    t.Label(".Lbpn_little");
    t.StoreByte(rdi, 0, dl);
    t.ShrImm(rdx, 8);
    t.Inc(rdi);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Lbpn_little");
    t.Ret();
    t.Label(".Lbpn_big");
    t.Add(rdi, rcx);
    t.Label(".Lbpn_big_loop");
    t.Dec(rdi);
    t.StoreByte(rdi, 0, dl);
    t.ShrImm(rdx, 8);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Lbpn_big_loop");
    t.Ret();
}

void bufWriteInt(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_write_int",
            "rax = buffer, rdx = int, rcx = size, r8/r9 = position: add it, or raise error 13");
    t.Lea(r10, rcx, -1);
    t.CmpImm(r10, 7);
    t.Jcc(Cond::BE, ".Lbwi_size");
    t.Mov(r10, rcx);
    rt.call("buf_err_int_size");
    t.Label(".Lbwi_size");
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::E, ".Lbwi_put");
    t.Comment("it fits if -2^(8n-1) <= x < 2^(8n)");
    t.Mov(r10, rcx);
    t.ShlImm(rcx, 3);
    t.MovImm(r11, 1);
    t.ShlCL(r11);
    t.Cmp(rdx, r11);
    t.Jcc(Cond::GE, ".Lbwi_bad");
    t.Dec(rcx);
    t.MovImm(r11, 1);
    t.ShlCL(r11);
    t.Neg(r11);
    t.Cmp(rdx, r11);
    t.Jcc(Cond::L, ".Lbwi_bad");
    t.Mov(rcx, r10);
    t.Label(".Lbwi_put");
    rt.call("buf_put_num");
    t.Ret();
    t.Label(".Lbwi_bad");
    t.Mov(r11, r10);
    t.Mov(r10, rdx);
    rt.call("buf_err_fit");
}

void bufStr(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_str", "rsi = bytes, rcx = how many -> rax, rdx = a new string of them");
    // The frame: the bytes and their count.
    constexpr Slot kBytes = -8, kCount = -16;
    enter(*rt.p, 16);
    storeSlots(t, {{kBytes, rsi}, {kCount, rcx}});
    strFromSlots(rt, kBytes, kCount);
}

void showBuffer(runtime& rt) {
    Text& t = rt.p->Text;
    // The frame: the buffer, the index, and the three bytes written for each byte of it: a
    // space, then its two hex digits.
    constexpr Slot kBuffer = -8, kIndex = -16, kOut = -24;
    bufHead(t, "show_buffer", "rax = buffer; writes buffer(..) with its bytes in hex");
    rt.ascii("mivo_hex", "0123456789abcdef");
    enter(*rt.p, 32);
    t.Store(rbp, kBuffer, rax);
    t.StoreImm(rbp, kIndex, 0);
    rt.write("mivo_buf_open", "buffer(");
    whileIndexBelow(t, ".Lsbuf_loop", kBuffer, kIndex, bufLen, ".Lsbuf_done");
    t.Load(rsi, rax, bufData);
    t.Add(rsi, rcx);
    t.LoadByte(rdx, rsi, 0);
    t.LeaRIP(r10, "mivo_hex");
    hexDigits(t, r10, rdx, rax, kOut + 1);
    t.StoreByteImm(rbp, kOut, ' ');
    t.Lea(rsi, rbp, kOut);
    t.MovImm(rdx, 3);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lsbuf_out");
    t.Inc(rsi);
    t.Dec(rdx);
    t.Label(".Lsbuf_out");
    rt.call("out");
    nextIndex(t, kIndex, ".Lsbuf_loop", ".Lsbuf_done");
    rt.write("mivo_buf_close", ")");
    leave(*rt.p);
}

// Gives a file mapping back; the result is not looked at.
void osUnmap(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "os_unmap", "rdi = address, rsi = length: give the mapping back");
    if (rt.os->Name() == "windows") {
        savingFrame f({rsi, rdi, r8, r9, r10}, 32);
        f.enter(t);
        t.Mov(rcx, rdi);
        callSystem(*rt.p, win::kernel32, "UnmapViewOfFile");
        f.leave(t);
        return;
    }
    t.MovImm(rax, 11);
    t.Syscall();
    t.Ret();
}

}  // namespace

void bufHead(Text& t, std::string_view name, std::string_view contract) {
    routineHead(t, name, contract);
}

void bufObjectRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"buf_new", bufNew},        {"rel_buffer", relBuffer},   {"buf_reserve", bufReserve},
        {"buf_text", bufOfText},    {"buf_put", bufPut},         {"buf_put_list", bufPutList},
        {"buf_put_buf", bufPutBuf}, {"buf_put_num", bufPutNum},  {"buf_write_int", bufWriteInt},
        {"buf_str", bufStr},        {"show_buffer", showBuffer}, {"os_unmap", osUnmap},
    };
    f.add(routines);
}

}  // namespace mivo::codegen
