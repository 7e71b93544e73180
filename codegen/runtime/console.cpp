// Console input of built programs: the prompt, the line reader over one 4096-byte buffer that
// serves as many lines as one read brings, and the typed prompts that raise error 6 with the
// line quoted when it does not convert.
#include "codegen/errors.h"
#include "codegen/registry.h"
#include "codegen/runtime/text.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

constexpr int32_t kReadSize = 4096;

}  // namespace

std::string_view expectationText(std::string_view type) {
    if (type == "int") return "expected an int";
    if (type == "byte") return "expected a byte (0..255)";
    if (type == "float") return "expected a float";
    return "expected true or false";
}

void consoleRoutines(routineFamily& f) {
    static const memberRoutine routines[] = {
        {"prompt", &runtime::prompt},
        {"read_line", &runtime::readLine},
        {"input_error", &runtime::inputError},
    };
    f.add(routines);
    for (std::string_view n : {"input_int", "input_byte", "input_bool", "input_float"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.input(name); });
}

void runtime::inputData() {
    for (const char* word : {"mivo_in_buf", "mivo_in_pos", "mivo_in_len", "mivo_in_eof"}) {
        if (!p->Data.Has(word)) p->Data.Quad(word, 0);
    }
}

void runtime::prompt() {
    Text& t = p->Text;
    routineHead(t, "prompt",
                "rsi/rdx = text to show, r8/r9 = position -> rsi, rdx = the line read");
    // The frame: the position (two words).
    constexpr Slot kPos = -8;
    enter(*p, 16);
    storeSlots(t, {{kPos, r8}, {kPos - 8, r9}});
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpr_read");
    // Straight to the system, never into a text capture.
    call("write");
    t.Label(".Lpr_read");
    call("read_line");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lpr_eof");
    leave(*p);
    t.Label(".Lpr_eof");
    loadSlots(t, {{kPos, rsi}, {kPos - 8, rdx}});
    raiseConst(*this, 7, "mivo_msg_eof", "end of input");
}

void runtime::readLine() {
    Text& t = p->Text;
    inputData();
    // Frame: the line object, its length, its capacity, whether this call took a byte.
    constexpr Slot line = -8, len = -16, cap = -24, took = -32;
    routineHead(t, "read_line",
                "-> rax = 0 and rsi, rdx = the line; or rax = 1 when the input has ended");
    t.Comment("changes rcx, rdi, r8 to r11 too");
    enter(*p, 32);
    t.LoadRIP(rax, "mivo_in_buf");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lrl_start");
    t.MovImm(rcx, kReadSize);
    call("alloc");
    t.StoreRIP("mivo_in_buf", rax);
    t.Label(".Lrl_start");
    t.MovImm(rcx, 64);
    newObject(ir::TypeStr);
    t.Store(rbp, line, rax);
    t.StoreImm(rbp, len, 0);
    t.StoreImm(rbp, cap, 64);
    t.StoreImm(rbp, took, 0);

    t.Label(".Lrl_loop");
    t.LoadRIP(rcx, "mivo_in_pos");
    t.LoadRIP(rdx, "mivo_in_len");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Lrl_filled");
    t.Label(".Lrl_take");
    t.StoreImm(rbp, took, 1);
    // The buffered bytes rsi to r8 up to the first line feed, or all of them, go to the line
    // at once: rdi finds the line feed eight bytes at a time, by the zero byte of the word
    // xor the line feeds.
    t.LoadRIP(rsi, "mivo_in_buf");
    t.Mov(r8, rsi);
    t.Add(r8, rdx);
    t.Add(rsi, rcx);
    t.Mov(rdi, rsi);
    t.MovAbs(r9, int64_t(0x0A0A0A0A0A0A0A0Aull));
    t.MovAbs(r10, int64_t(0x0101010101010101ull));
    t.Label(".Lrl_words");
    t.Lea(rax, rdi, 8);
    t.Cmp(rax, r8);
    t.Jcc(Cond::A, ".Lrl_bytes");
    t.Load(rax, rdi, 0);
    t.Xor(rax, r9);
    zeroBytes(t, rax, r10, rax, rcx);
    t.Jcc(Cond::NE, ".Lrl_bytes");
    t.AddImm(rdi, 8);
    t.Jmp(".Lrl_words");
    whileBelow(t, ".Lrl_bytes", rdi, r8, ".Lrl_piece");
    t.LoadByte(rax, rdi, 0);
    t.CmpImm(rax, '\n');
    t.Jcc(Cond::E, ".Lrl_piece");
    countUp(t, rdi, ".Lrl_bytes", ".Lrl_piece");
    // The buffer is read up to rdi, and past the line feed when rdi found one.
    t.Mov(rcx, rdi);
    t.Cmp(rdi, r8);
    t.Jcc(Cond::AE, ".Lrl_used");
    t.Inc(rcx);
    t.Label(".Lrl_used");
    t.LoadRIP(rax, "mivo_in_buf");
    t.Sub(rcx, rax);
    t.StoreRIP("mivo_in_pos", rcx);
    t.Push(rdi);
    t.Push(r8);
    t.Sub(rdi, rsi);
    loadSlots(t, {{cap, rcx}, {len, rax}});
    t.Add(rax, rdi);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::BE, ".Lrl_room");
    t.Comment("the line is full: twice the room until the piece fits");
    t.Label(".Lrl_double");
    t.Add(rcx, rcx);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::A, ".Lrl_double");
    t.Store(rbp, cap, rcx);
    t.Push(rsi);
    t.Push(rdi);
    t.Mov(rdx, rcx);
    loadSlots(t, {{line, rax}, {len, rcx}});
    call("str_grow");
    t.Store(rbp, line, rax);
    t.Pop(rdi);
    t.Pop(rsi);
    t.Label(".Lrl_room");
    t.Mov(rcx, rdi);
    loadSlots(t, {{line, rdi}, {len, rax}});
    t.Add(rdi, rax);
    t.Add(rax, rcx);
    t.Store(rbp, len, rax);
    t.RepMovsb();
    t.Pop(r8);
    t.Pop(rdi);
    t.Cmp(rdi, r8);
    t.Jcc(Cond::B, ".Lrl_done");
    t.Jmp(".Lrl_loop");

    t.Label(".Lrl_filled");
    t.Comment("the buffer is used up: read more");
    t.LoadRIP(rax, "mivo_in_eof");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lrl_end");
    t.LoadRIP(rsi, "mivo_in_buf");
    t.MovImm(rdx, kReadSize);
    call("read");
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Lrl_eof");
    t.StoreRIP("mivo_in_len", rax);
    t.Mov(rdx, rax);
    t.Xor32(rcx, rcx);
    t.StoreRIP("mivo_in_pos", rcx);
    t.Jmp(".Lrl_take");
    t.Label(".Lrl_eof");
    t.MovImm(rax, 1);
    t.StoreRIP("mivo_in_eof", rax);

    t.Label(".Lrl_end");
    loadJumpIfNonZero(t, rax, rbp, took, ".Lrl_done");
    t.Load(rax, rbp, line);
    call("rc_free");
    t.MovImm(rax, 1);
    leave(*p);

    t.Label(".Lrl_done");
    loadSlots(t, {{line, rsi}, {len, rdx}});
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lrl_ok");
    t.Mov(rcx, rsi);
    t.Add(rcx, rdx);
    t.LoadByte(rax, rcx, -1);
    t.CmpImm(rax, '\r');
    t.Jcc(Cond::NE, ".Lrl_ok");
    t.Dec(rdx);
    t.Label(".Lrl_ok");
    t.Xor32(rax, rax);
    leave(*p);
}

void runtime::input(const std::string& name) {
    Text& t = p->Text;
    const std::string type = name.substr(std::string_view("input_").size());
    const std::string want = "mivo_want_" + type;
    const std::string_view text = expectationText(type);
    ascii(want, text);
    routineHead(t, name, "rsi, rdx = line, r8/r9 = position -> rax = the " + type);
    // The frame: the line and its length, the position (two words).
    constexpr Slot kLine = -8, kLineLength = -16, kPos = -24;
    enter(*p, 32);
    storeSlots(t, {{kLine, rsi}, {kLineLength, rdx}, {kPos, r8}, {kPos - 8, r9}});
    call("parse_value_" + type);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".L" + name + "_bad");
    leave(*p);
    t.Label(".L" + name + "_bad");
    loadSlots(t, {{kLine, rsi}, {kLineLength, rdx}, {kPos, r8}, {kPos - 8, r9}});
    t.LeaRIP(rax, want);
    t.MovImm(rcx, int32_t(text.size()));
    call("input_error");
}

void runtime::inputError() {
    Text& t = p->Text;
    constexpr std::string_view start = "invalid input \"", mid = "\": ";
    routineHead(t, "input_error",
                "rsi, rdx = line, r8/r9 = position, rax/rcx = what was expected: raise error 6");
    // The frame: the line and its length, the position (two words), the expectation and its
    // length, the message object. The six registers of the contract fill the first six words.
    constexpr Slot kLine = -8, kLineLength = -16, kPos = -24, kExpected = -40,
                   kExpectedLength = -48, kMessage = -56;
    enter(*p, 64);
    const Reg kept[] = {rsi, rdx, r8, r9, rax, rcx};
    for (int i = 0; i < 6; i++) t.Store(rbp, kLine - 8 * i, kept[i]);
    t.Mov(rcx, rdx);
    t.AddImm(rcx, 64);
    newObject(ir::TypeStr);
    t.Store(rbp, kMessage, rax);
    t.Mov(rdi, rax);
    putConst("mivo_ii_start", start);
    copyFromSlots(t, kLine, kLineLength);
    putConst("mivo_ii_mid", mid);
    copyFromSlots(t, kExpected, kExpectedLength);
    raiseBuilt(*this, kMessage, kPos, 6);
}

}  // namespace mivo::codegen
