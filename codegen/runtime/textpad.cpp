// lpad and rpad of built programs: one routine that puts characters of the fill, repeated
// and cut between two of its characters, in front of or behind a text until it is wide
// enough. One allocation of exactly the bytes of the result, computed with overflow checks.
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

// The size is worked out from the fill first and the bytes are written afterwards. Both steps must
// agree on where a character begins, or the copy would not match the allocation.
void runtime::strPad() {
    Text& t = p->Text;
    constexpr int32_t text = -8, len = -16, width = -24, fill = -32, fillLen = -40, side = -48,
                      obj = -56, add = -64, room = -72;
    routineHead(
        t, "str_pad",
        "rsi, rdx = text, rcx = width, rdi, r8 = fill, r9 = 0 at the start / 1 at the end -> "
        "rax, rdx = a new string");
    enter(*p, 80);
    storeSlots(t, {{text, rsi}, {len, rdx}, {width, rcx}, {fill, rdi}, {fillLen, r8}, {side, r9}});
    call("str_len");
    // Compared before the subtraction: a width near the smallest int would wrap it.
    t.Load(rcx, rbp, width);
    t.Cmp(rcx, rax);
    t.Jcc(Cond::LE, ".Lsp_same");
    t.Sub(rcx, rax);
    t.Store(rbp, add, rcx);
    // An empty fill falls through to the plain copy, so the text comes back unpadded and the count
    // below has at least one byte to read.
    loadJumpIfNonZero(t, r8, rbp, fillLen, ".Lsp_pad");
    t.Label(".Lsp_same");
    loadSlots(t, {{text, rsi}, {len, rdx}});
    call("make_str");
    leave(*p);

    t.Label(".Lsp_pad");
    t.Comment("room: whole fills and the bytes of the characters that begin the last one");
    loadSlots(t, {{fill, r8}, {fillLen, r9}});
    t.Xor32(r10, r10);
    t.Xor32(rcx, rcx);
    t.Label(".Lsp_count");
    byteAt(t, rdx, r8, r10);
    // Byte 0 counts as a start whatever it holds, so rcx ends at 1 or more and the division cannot
    // be by zero.
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lsp_counted");
    isCont(t, rdx);
    t.Jcc(Cond::E, ".Lsp_counted_byte");
    t.Label(".Lsp_counted");
    t.Inc(rcx);
    t.Label(".Lsp_counted_byte");
    t.Inc(r10);
    t.Cmp(r10, r9);
    t.Jcc(Cond::B, ".Lsp_count");
    t.Comment("rcx = the fill's characters: rax = whole fills, rdx = characters more");
    t.Load(rax, rbp, add);
    // Div takes rdx:rax as its dividend. Five characters from a fill of a two-byte and a one-byte
    // character: 5 / 2 gives 2 whole fills, 6 bytes, and 1 character more, which ends at offset 2,
    // so 8 bytes.
    t.Xor32(rdx, rdx);
    t.Div(rcx);
    t.Mov(rcx, rdx);
    t.Mul(r9);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lsp_huge");
    t.Store(rbp, room, rax);
    t.Comment("r10 = where the fill's character number rcx begins");
    t.Xor32(r10, r10);
    // No check against fillLen is needed: the remainder is below the character count, so a start
    // byte stops the scan inside the fill.
    whileNonZero(t, ".Lsp_part", rcx, ".Lsp_parted");
    t.Inc(r10);
    t.Label(".Lsp_part_byte");
    byteAt(t, rdx, r8, r10);
    isCont(t, rdx);
    t.Jcc(Cond::NE, ".Lsp_part_start");
    countUp(t, r10, ".Lsp_part_byte", ".Lsp_part_start");
    countDown(t, rcx, ".Lsp_part", ".Lsp_parted");
    t.Load(rax, rbp, room);
    t.Add(rax, r10);
    t.Jcc(Cond::B, ".Lsp_huge");
    t.Load(rcx, rbp, len);
    t.Add(rax, rcx);
    t.Jcc(Cond::B, ".Lsp_huge");
    newString(*this, ".Lsp_huge");
    t.Store(rbp, obj, rax);
    t.Mov(rdi, rax);
    loadJumpIfZero(t, r9, rbp, side, ".Lsp_fill");
    loadSlots(t, {{text, rsi}, {len, rcx}});
    copyBytes(*this);
    t.Label(".Lsp_fill");
    loadSlots(t, {{fill, r8}, {fillLen, r9}, {add, rcx}});
    t.Xor32(r10, r10);
    t.Xor32(rax, rax);
    t.Label(".Lsp_loop");
    t.Cmp(r10, r9);
    t.Jcc(Cond::B, ".Lsp_at");
    t.Xor32(r10, r10);
    t.Label(".Lsp_at");
    byteAt(t, rdx, r8, r10);
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lsp_start");
    isCont(t, rdx);
    t.Jcc(Cond::E, ".Lsp_byte");
    t.Label(".Lsp_start");
    // Tested only at a character's start, so the last character's continuation bytes are still
    // written.
    t.Cmp(rax, rcx);
    t.Jcc(Cond::E, ".Lsp_filled");
    t.Inc(rax);
    t.Label(".Lsp_byte");
    t.StoreByte(rdi, 0, dl);
    t.Inc(rdi);
    countUp(t, r10, ".Lsp_loop", ".Lsp_filled");
    // With side 0 the text has not been copied yet and goes behind the fill.
    loadJumpIfNonZero(t, r9, rbp, side, ".Lsp_done");
    loadSlots(t, {{text, rsi}, {len, rcx}});
    copyBytes(*this);
    t.Label(".Lsp_done");
    t.Load(rax, rbp, obj);
    // rdi stands just past the last byte written, which gives the length.
    t.Mov(rdx, rdi);
    t.Sub(rdx, rax);
    leave(*p);
    t.Label(".Lsp_huge");
    outOfMemory(*this);
}

}  // namespace mivo::codegen
