// Reading a buffer of a built program: the bounds check shared with skip, the number reader, and
// one routine for each of the ten read kinds. Every check comes before anything is allocated or
// moved, so a failed read leaves the position where it was. The bytes left are counted as
// length - position, which a count near 2^63 cannot overflow.
#include <array>
#include <string>
#include <string_view>

#include "codegen/runtime/buffers.h"
#include "ir/opcodes.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// With the flags of cmp r10, 1: the skip form of error `what` when they say equal, else the
// read form; neither returns.
void skipOrReadError(runtime& rt, const std::string& what) {
    rt.p->Text.Jcc(Cond::NE, ".Lbneed_read_" + what);
    rt.call("buf_err_skip_" + what);
    rt.p->Text.Label(".Lbneed_read_" + what);
    rt.call("buf_err_read_" + what);
}

void bufNeed(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_need",
            "rax = buffer, rcx = how many, r10 = 0 read / 1 skip, r8/r9 = position -> rsi = the "
            "bytes at the position; or raise error 13");
    t.Test(rcx, rcx);
    t.Jcc(Cond::NS, ".Lbneed_count");
    t.CmpImm(r10, 1);
    t.Mov(r10, rcx);
    skipOrReadError(rt, "neg");
    t.Label(".Lbneed_count");
    t.Load(rdx, rax, bufLen);
    t.Load(r11, rax, bufPos);
    t.Sub(rdx, r11);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::LE, ".Lbneed_ok");
    t.CmpImm(r10, 1);
    t.Mov(r10, rcx);
    t.Load(rcx, rax, bufLen);
    skipOrReadError(rt, "end");
    t.Label(".Lbneed_ok");
    t.Load(rsi, rax, bufData);
    t.Add(rsi, r11);
    t.Ret();
}

void bufNumber(runtime& rt) {
    Text& t = rt.p->Text;
    bufHead(t, "buf_number",
            "rax = buffer, rsi = bytes, rcx = how many (1..8) -> rax = them as an unsigned number");
    // One byte reads the same in either order, and eight little-endian ones are a word: the
    // sizes that varints and doubles read.
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::NE, ".Lbnum_several");
    t.LoadByte(rax, rsi, 0);
    t.Ret();
    t.Label(".Lbnum_several");
    t.Load(r8, rax, bufBig);
    t.Xor32(rax, rax);
    t.Xor32(rdx, rdx);
    t.Test(r8, r8);
    t.Jcc(Cond::E, ".Lbnum_little");
    t.Label(".Lbnum_big");
    t.ShlImm(rax, 8);
    t.LoadByte(r9, rsi, 0);
    t.Or(rax, r9);
    t.Inc(rsi);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Lbnum_big");
    t.Ret();
    t.Label(".Lbnum_little");
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::NE, ".Lbnum_little_bytes");
    t.Load(rax, rsi, 0);
    t.Ret();
    t.Label(".Lbnum_little_bytes");
    t.Add(rsi, rcx);
    t.Label(".Lbnum_little_loop");
    t.ShlImm(rax, 8);
    t.LoadByte(r9, rsi, -1);
    t.Or(rax, r9);
    t.Dec(rsi);
    t.Dec(rcx);
    t.Jcc(Cond::NE, ".Lbnum_little_loop");
    t.Ret();
}

// rax = an n-byte number, rcx = n: rax sign-extended from bit 8n - 1.
void extendSign(Text& t) {
    t.Comment("extend the sign of bit 8n - 1");
    t.Neg(rcx);
    t.AddImm(rcx, 8);
    t.ShlImm(rcx, 3);
    t.ShlCL(rax);
    t.SarCL(rax);
}

// rax = the bits of a 32-bit float -> rax = the bits of the same value as a double.
void widenSingle(Text& t) {
    t.MovqToX(xmm0, rax);
    t.Cvtss2sd(xmm0, xmm0);
    t.MovqFromX(rax, xmm0);
}

constexpr std::string_view kReadContract =
    "rax = buffer, rcx = count or delimiter, r8/r9 = position -> rax (rdx) = what was read";

// When the bytes left hold rcx (not negative) more: rsi = where they start, and the position
// moves past them; otherwise on to the label. rdx and r11 change.
void takeBytes(Text& t, const std::string& otherwise) {
    t.Load(rdx, rax, bufLen);
    t.Load(r11, rax, bufPos);
    t.Sub(rdx, r11);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::G, otherwise);
    t.Load(rsi, rax, bufData);
    t.Add(rsi, r11);
    t.Add(r11, rcx);
    t.Store(rax, bufPos, r11);
}

// A number of a valid size (one byte for Byte) that the bytes left hold: read straight from
// the bytes, without a frame; anything else goes on to the checks at local_checked and their
// errors.
void numberWithoutFrame(runtime& rt, const std::string& local, ir::BufReadSub kind) {
    using enum ir::BufReadSub;
    Text& t = rt.p->Text;
    const std::string checked = local + "_checked";
    if (kind == Byte) {
        byteIfThere(t, checked);
        t.Ret();
        return;
    }
    if (kind == Float) {
        t.CmpImm(rcx, 8);
        t.Jcc(Cond::E, local + "_fast_size");
        t.CmpImm(rcx, 4);
        t.Jcc(Cond::NE, checked);
        t.Label(local + "_fast_size");
    } else {
        t.Lea(r10, rcx, -1);
        t.CmpImm(r10, 7);
        t.Jcc(Cond::A, checked);
    }
    takeBytes(t, checked);
    if (kind == Uint) {
        rt.need("buf_number");
        t.Jmp("mivo_buf_number");
        return;
    }
    // buf_number leaves r10 alone.
    t.Mov(r10, rcx);
    rt.call("buf_number");
    if (kind == Int) {
        t.Mov(rcx, r10);
        extendSign(t);
    } else {
        t.CmpImm(r10, 4);
        t.Jcc(Cond::NE, local + "_fast_double");
        widenSingle(t);
        t.Label(local + "_fast_double");
    }
    t.Ret();
}

void bufRead(runtime& rt, const std::string& name, ir::BufReadSub kind) {
    using enum ir::BufReadSub;
    Text& t = rt.p->Text;
    // The frame: the buffer, the count of bytes read, the position (r8 and r9).
    constexpr Slot kBuffer = -8, kCount = -16, kPos = -24;
    const std::string local = ".L" + name;
    bufHead(t, name, kReadContract);
    if (kind == Byte || kind == Uint || kind == Int || kind == Float) {
        numberWithoutFrame(rt, local, kind);
        t.Label(local + "_checked");
    }
    if (kind == Bytes || kind == Str) {
        // A count that the bytes left hold: the new value straight from the bytes, without
        // a frame; any other count takes the checks below and their errors.
        t.Test(rcx, rcx);
        t.Jcc(Cond::S, local + "_checked");
        takeBytes(t, local + "_checked");
        if (kind == Str) {
            rt.need("buf_str");
            t.Jmp("mivo_buf_str");
        } else {
            rt.need("text_bytes");
            t.Mov(rax, rsi);
            t.Mov(rdx, rcx);
            t.Jmp("mivo_text_bytes");
        }
        t.Label(local + "_checked");
    }
    enter(*rt.p, 32);
    storeSlots(t, {{kBuffer, rax}, {kPos, r8}, {kPos - 8, r9}});
    if (kind == UntilBytes || kind == UntilStr) {
        // The delimiter is a byte; a word outside 0..255 matches nothing.
        t.Load(rsi, rax, bufData);
        t.Load(rdx, rax, bufLen);
        t.Load(r11, rax, bufPos);
        whileBelow(t, local + "_scan", r11, rdx, local + "_missing");
        loadByteAt(t, r10, r10, rsi, r11);
        t.Cmp(r10, rcx);
        t.Jcc(Cond::E, local + "_found");
        countUp(t, r11, local + "_scan", local + "_missing");
        t.Mov(r10, rcx);
        t.Load(r11, rax, bufPos);
        t.Mov(rcx, rdx);
        rt.call("buf_err_delimiter");
        t.Label(local + "_found");
        t.Load(r10, rax, bufPos);
        t.Mov(rcx, r11);
        t.Sub(rcx, r10);
        t.Add(rsi, r10);
        t.Inc(r11);
        t.Store(rax, bufPos, r11);
        if (kind == UntilStr) {
            rt.call("buf_str");
        } else {
            t.Mov(rax, rsi);
            t.Mov(rdx, rcx);
            rt.call("text_bytes");
        }
        leave(*rt.p);
        return;
    }
    if (kind == Uint || kind == Int) {
        t.Lea(r10, rcx, -1);
        t.CmpImm(r10, 7);
        t.Jcc(Cond::BE, local + "_size");
        t.Mov(r10, rcx);
        rt.call("buf_err_int_size");
        t.Label(local + "_size");
    } else if (kind == Float) {
        jumpIfAny(t, rcx, {8, 4}, Cond::E, local + "_size");
        t.Mov(r10, rcx);
        rt.call("buf_err_float");
        t.Label(local + "_size");
    }
    if (kind == Byte) {
        t.MovImm(rcx, 1);
    } else if (kind == RestBytes || kind == RestStr) {
        t.Load(rcx, rax, bufLen);
        t.Load(r10, rax, bufPos);
        t.Sub(rcx, r10);
    }
    t.Store(rbp, kCount, rcx);
    t.Xor32(r10, r10);
    rt.call("buf_need");
    loadSlots(t, {{kBuffer, rax}, {kCount, rcx}});
    t.Load(rdx, rax, bufPos);
    t.Add(rdx, rcx);
    t.Store(rax, bufPos, rdx);
    switch (kind) {
        case Byte:
            t.LoadByte(rax, rsi, 0);
            break;
        case Bytes:
        case RestBytes:
            t.Mov(rax, rsi);
            t.Mov(rdx, rcx);
            rt.call("text_bytes");
            break;
        case Str:
        case RestStr:
            rt.call("buf_str");
            break;
        default:
            rt.call("buf_number");
            if (kind == Int) {
                t.Load(rcx, rbp, kCount);
                extendSign(t);
            } else if (kind == Float) {
                t.Load(rcx, rbp, kCount);
                t.CmpImm(rcx, 4);
                t.Jcc(Cond::NE, local + "_done");
                widenSingle(t);
                t.Label(local + "_done");
            }
    }
    leave(*rt.p);
}

}  // namespace

void byteIfThere(Text& t, const std::string& otherwise) {
    t.Load(r11, rax, bufPos);
    t.CmpMem(r11, rax, bufLen);
    t.Jcc(Cond::GE, otherwise);
    t.Load(rsi, rax, bufData);
    t.Lea(rdx, r11, 1);
    t.Store(rax, bufPos, rdx);
    t.LoadByteIndex(rax, rsi, r11);
}

void bufReadRoutines(routineFamily& f) {
    f.add("buf_need", bufNeed);
    f.add("buf_number", bufNumber);
    for (size_t k = 0; k < ir::kBufReadNames.size(); k++) {
        f.add(bufReadName(int64_t(k)),
              [k](runtime& rt, const std::string& name) { bufRead(rt, name, ir::BufReadSub(k)); });
    }
}

std::string bufReadName(int64_t kind) {
    if (kind < 0 || size_t(kind) >= ir::kBufReadNames.size()) {
        Faultf("codegen: buffer read kind %d out of range", kind);
    }
    return "buf_read_" + std::string(ir::kBufReadNames[size_t(kind)]);
}

}  // namespace mivo::codegen
