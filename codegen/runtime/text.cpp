// The text methods of built programs, first part: the dispatcher of the str_ routines, the
// two counting routines, the byte search, the four tests, trim and part. Texts come in
// register pairs (address, byte length); no routine checks or needs UTF-8.
#include "codegen/runtime/text.h"

#include <string_view>
#include <unordered_map>

#include "codegen/errors.h"

namespace mivo::codegen {

using namespace assembler;

void isCont(Text& t, Reg r) {
    if (!(r == r11)) t.Mov(r11, r);
    t.AndImm(r11, 0xC0);
    t.CmpImm(r11, 0x80);
}

void byteAt(Text& t, Reg dst, Reg base, Reg index) {
    if (!(dst == index)) t.Mov(dst, index);
    t.Add(dst, base);
    t.LoadByte(dst, dst, 0);
}

void nextChar(Text& t, const std::string& top, int32_t scan, int32_t len, int32_t start,
              int32_t text, const std::string& more, const std::string& end,
              const std::string& done) {
    t.Label(top);
    loadSlots(t, {{scan, rax}, {len, rcx}});
    t.Cmp(rax, rcx);
    t.Jcc(Cond::AE, done);
    t.Store(rbp, start, rax);
    t.Load(r8, rbp, text);
    charEnd(t, rax, rcx, r8, more, end);
    t.Label(end);
    t.Store(rbp, scan, rax);
}

void strFromSlots(runtime& rt, int32_t bytes, int32_t count) {
    Text& t = rt.p->Text;
    rt.newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    loadSlots(t, {{bytes, rsi}, {count, rcx}});
    copyBytes(rt);
    t.Load(rdx, rbp, count);
    leave(*rt.p);
}

void hexDigits(Text& t, Reg table, Reg v, Reg hi, int32_t at) {
    t.Mov(hi, v);
    t.ShrImm(hi, 4);
    t.Add(hi, table);
    t.LoadByte(hi, hi, 0);
    t.StoreByte(rbp, at, hi);
    t.AndImm(v, 15);
    t.Add(v, table);
    t.LoadByte(v, v, 0);
    t.StoreByte(rbp, at + 1, v);
}

void zeroBytes(Text& t, Reg x, Reg ones, Reg high, Reg out) {
    t.Mov(out, x);
    t.Sub(out, ones);
    t.XorImm(x, -1);
    t.And(out, x);
    if (high == x) {
        t.Mov(x, ones);
        t.ShlImm(x, 7);
    }
    t.And(out, high);
}

namespace {

// pos += the index of the lowest byte flagged in flags (the flags zeroBytes leaves); scratch is
// changed.
void addFirstFlagged(Text& t, Reg pos, Reg flags, Reg scratch) {
    t.Mov(scratch, flags);
    t.Neg(scratch);
    t.And(flags, scratch);
    t.Bsr(flags, flags);
    t.ShrImm(flags, 3);
    t.Add(pos, flags);
}

}  // namespace

void charEnd(Text& t, Reg pos, Reg len, Reg base, const std::string& more, const std::string& end) {
    t.Label(more);
    t.Inc(pos);
    t.Cmp(pos, len);
    t.Jcc(Cond::AE, end);
    byteAt(t, r11, base, pos);
    isCont(t, r11);
    t.Jcc(Cond::E, more);
}

namespace {

constexpr std::string_view kCaptureWords[] = {"mivo_cap_on", "mivo_cap_start", "mivo_cap_pos",
                                              "mivo_cap_limit"};

}  // namespace

void saveCapture(runtime& rt, int32_t at) {
    rt.captureData();
    for (int i = 0; i < 4; i++) {
        rt.p->Text.LoadRIP(rax, kCaptureWords[i]);
        rt.p->Text.Store(rbp, at - 8 * i, rax);
    }
}

void restoreCapture(runtime& rt, int32_t at) {
    for (int i = 0; i < 4; i++) {
        rt.p->Text.Load(rax, rbp, at - 8 * i);
        rt.p->Text.StoreRIP(kCaptureWords[i], rax);
    }
}

void newString(runtime& rt, const std::string& huge) {
    Text& t = rt.p->Text;
    t.MovAbs(rcx, int64_t(1) << 62);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::A, huge);
    t.Mov(rcx, rax);
    rt.newObject(ir::TypeStr);
}

void outOfMemory(runtime& rt) {
    rt.ascii("mivo_oom", "runtime error: out of memory\n");
    rt.p->Text.LeaRIP(rsi, "mivo_oom");
    rt.p->Text.MovImm(rdx, 29);
    rt.call("panic");
}

void textRoutines(routineFamily& f) {
    static const memberRoutine routines[] = {
        {"str_len", &runtime::strLen},   {"char_off", &runtime::charOff},
        {"str_find", &runtime::strFind}, {"str_trim", &runtime::strTrim},
        {"str_part", &runtime::strPart}, {"str_replace", &runtime::strReplace},
        {"str_join", &runtime::strJoin}, {"str_category", &runtime::strCategory},
        {"str_pad", &runtime::strPad},   {"str_cut", &runtime::strCut},
    };
    f.add(routines);
    digitsRoutines(f);
    for (std::string_view n : {"str_contains", "str_starts", "str_ends", "str_index"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.strTest(name); });
    for (std::string_view n : {"str_split", "str_chars", "str_fields"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.strSplit(name); });
    for (std::string_view n : {"str_upper", "str_lower"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.strCase(name); });
}

void blankTest(runtime& rt, Reg r, std::string_view yes) {
    Text& t = rt.p->Text;
    // Every byte above the space is no blank: one comparison for the bytes of words.
    const std::string no = rt.uniq(".Lblank_no");
    t.CmpImm(r, 0x20);
    t.Jcc(Cond::E, yes);
    t.Jcc(Cond::A, no);
    for (int32_t b : {0x09, 0x0A, 0x0D}) {
        t.CmpImm(r, b);
        t.Jcc(Cond::E, yes);
    }
    t.Label(no);
}

namespace {

// Subtracts from rax the number of continuation bytes in the word in r11: the bytes whose top
// bit is set and whose next bit is clear, with r9 = 0x80 in every byte and r10 = 0x01 in
// every byte. A word of ASCII alone costs one test. Changes r8.
void lessContinuations(Text& t, const std::string& ascii) {
    t.Test(r11, r9);
    t.Jcc(Cond::E, ascii);
    t.Mov(r8, r11);
    t.Add(r8, r8);
    t.XorImm(r8, -1);
    t.And(r8, r11);
    t.And(r8, r9);
    t.ShrImm(r8, 7);
    t.IMul(r8, r10);
    t.ShrImm(r8, 56);
    t.Sub(rax, r8);
    t.Label(ascii);
}

}  // namespace

void runtime::strLen() {
    Text& t = p->Text;
    routineHead(t, "str_len", "rsi, rdx = text -> rax = its number of characters (keeps rsi, rdx)");
    t.Xor32(rax, rax);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lslen_done");
    t.CmpImm(rdx, 8);
    t.Jcc(Cond::AE, ".Lslen_words");
    t.Comment("byte 0 starts a character whatever it is");
    t.MovImm(rax, 1);
    t.MovImm(rcx, 1);
    whileBelow(t, ".Lslen_loop", rcx, rdx, ".Lslen_done");
    byteAt(t, r11, rsi, rcx);
    isCont(t, r11);
    t.Jcc(Cond::E, ".Lslen_next");
    t.Inc(rax);
    t.Label(".Lslen_next");
    countUp(t, rcx, ".Lslen_loop", ".Lslen_done");
    t.Ret();
    // Eight bytes at a time: every byte but the continuation bytes after byte 0.
    t.Label(".Lslen_words");
    pushAll(t, {r8, r9, r10});
    t.Mov(rax, rdx);
    t.LoadByte(r11, rsi, 0);
    isCont(t, r11);
    t.Jcc(Cond::NE, ".Lslen_first");
    t.Inc(rax);
    t.Label(".Lslen_first");
    t.MovAbs(r9, int64_t(0x8080808080808080ull));
    t.MovAbs(r10, int64_t(0x0101010101010101ull));
    t.Xor32(rcx, rcx);
    t.Label(".Lslen_word");
    t.Mov(r11, rsi);
    t.Add(r11, rcx);
    t.Load(r11, r11, 0);
    lessContinuations(t, ".Lslen_ascii");
    t.AddImm(rcx, 8);
    t.Lea(r11, rcx, 8);
    t.Cmp(r11, rdx);
    t.Jcc(Cond::BE, ".Lslen_word");
    t.Comment("the last bytes: the text's last word, less the bytes counted already");
    t.Mov(r8, rdx);
    t.Sub(r8, rcx);
    t.Jcc(Cond::E, ".Lslen_end");
    t.Mov(r11, rsi);
    t.Add(r11, rdx);
    t.Load(r11, r11, -8);
    t.MovImm(rcx, 8);
    t.Sub(rcx, r8);
    t.ShlImm(rcx, 3);
    t.ShrCL(r11);
    lessContinuations(t, ".Lslen_tail");
    t.Label(".Lslen_end");
    popAll(t, {r8, r9, r10});
    t.Ret();
}

void runtime::charOff() {
    Text& t = p->Text;
    routineHead(t, "char_off",
                "rsi, rdx = text, r8 = k -> rax = byte offset of character k (keeps rsi, rdx, r8)");
    t.Xor32(rax, rax);
    t.Xor32(rcx, rcx);
    whileBelow(t, ".Lcoff_loop", rax, rdx, ".Lcoff_done");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lcoff_start");
    byteAt(t, r11, rsi, rax);
    isCont(t, r11);
    t.Jcc(Cond::E, ".Lcoff_next");
    t.Label(".Lcoff_start");
    t.Cmp(rcx, r8);
    t.Jcc(Cond::E, ".Lcoff_done");
    t.Inc(rcx);
    t.Label(".Lcoff_next");
    countUp(t, rax, ".Lcoff_loop", ".Lcoff_done");
    t.Ret();
}

// A plain search from left to right that counts the bytes it compares after a candidate's
// first one; when that work passes the text's length it goes on from the current candidate
// by the failure table of the pattern, so outside input can't make the time grow with the
// product of the two lengths. Both halves find the leftmost occurrence.
void runtime::strFind() {
    Text& t = p->Text;
    routineHead(
        t, "str_find",
        "rsi, rdx = text, rdi, rcx = what to find -> rax = its byte offset, or -1 (keeps rsi, "
        "rdx, rdi, rcx)");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::A, ".Lsf_none");
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lsf_some");
    t.Xor32(rax, rax);
    t.Ret();
    t.Label(".Lsf_some");
    pushAll(t, {rbx, r12, r13});
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::E, ".Lsf1_start");
    t.Mov(r8, rdx);
    t.Sub(r8, rcx);
    t.Xor32(r9, r9);
    t.Lea(r10, rdx, 64);
    t.LoadByte(rax, rdi, 0);
    t.MovAbs(r12, 0x0101010101010101);
    t.Mov(r13, rax);
    t.IMul(r13, r12);
    t.Label(".Lsf_scan");
    // The comparison of a candidate changes r12: the byte pattern is set again here.
    t.MovAbs(r12, 0x0101010101010101);
    t.Comment("eight candidates at a time while they all fit: a word with no byte equal to the");
    t.Comment("first one has no zero byte after the xor");
    t.Lea(r11, r9, 7);
    t.Cmp(r11, r8);
    t.Jcc(Cond::A, ".Lsf_bytes");
    t.Mov(rbx, rsi);
    t.Add(rbx, r9);
    t.Load(rbx, rbx, 0);
    t.Xor(rbx, r13);
    zeroBytes(t, rbx, r12, rbx, r11);
    t.Jcc(Cond::NE, ".Lsf_word");
    stepUp(t, r9, 8, ".Lsf_scan", ".Lsf_word");
    t.Comment("the lowest flag is the first equal byte (a borrow only flags bytes above one)");
    addFirstFlagged(t, r9, r11, rbx);
    t.Jmp(".Lsf_first");
    t.Label(".Lsf_bytes");
    t.Cmp(r9, r8);
    t.Jcc(Cond::A, ".Lsf_fail");
    byteAt(t, r11, rsi, r9);
    t.Cmp(r11, rax);
    t.Jcc(Cond::E, ".Lsf_first");
    countUp(t, r9, ".Lsf_bytes", ".Lsf_first");
    t.MovImm(r11, 1);
    whileBelow(t, ".Lsf_cmp", r11, rcx, ".Lsf_found");
    t.Mov(rbx, rsi);
    t.Add(rbx, r9);
    t.Add(rbx, r11);
    t.LoadByte(rbx, rbx, 0);
    byteAt(t, r12, rdi, r11);
    t.Cmp(rbx, r12);
    t.Jcc(Cond::NE, ".Lsf_next");
    t.Inc(r11);
    t.Dec(r10);
    t.Jcc(Cond::S, ".Lsf_table");
    t.Jmp(".Lsf_cmp");
    t.Label(".Lsf_next");
    countUp(t, r9, ".Lsf_scan", ".Lsf_found");
    t.Mov(rax, r9);
    popAll(t, {rbx, r12, r13});
    t.Ret();
    t.Label(".Lsf_fail");
    popAll(t, {rbx, r12, r13});
    t.Label(".Lsf_none");
    t.MovImm(rax, -1);
    t.Ret();

    // One byte to find, the search of separators and line ends: a word at a time by a moving
    // address, with no candidate to compare further.
    t.Label(".Lsf1_start");
    t.LoadByte(rax, rdi, 0);
    t.MovAbs(r10, 0x0101010101010101);
    t.Mov(r8, rax);
    t.IMul(r8, r10);
    t.Mov(rbx, r10);
    t.ShlImm(rbx, 7);
    t.Mov(r9, rsi);
    t.Mov(r12, rsi);
    t.Add(r12, rdx);
    t.Label(".Lsf1_word");
    t.Lea(r11, r9, 8);
    t.Cmp(r11, r12);
    t.Jcc(Cond::A, ".Lsf1_bytes");
    t.Load(r11, r9, 0);
    t.Xor(r11, r8);
    zeroBytes(t, r11, r10, rbx, r13);
    t.Jcc(Cond::NE, ".Lsf1_hit");
    stepUp(t, r9, 8, ".Lsf1_word", ".Lsf1_hit");
    addFirstFlagged(t, r9, r13, r11);
    t.Label(".Lsf1_at");
    t.Mov(rax, r9);
    t.Sub(rax, rsi);
    popAll(t, {rbx, r12, r13});
    t.Ret();
    whileBelow(t, ".Lsf1_bytes", r9, r12, ".Lsf_fail");
    t.LoadByte(r11, r9, 0);
    t.Cmp(r11, rax);
    t.Jcc(Cond::E, ".Lsf1_at");
    t.Inc(r9);
    t.Jmp(".Lsf1_bytes");

    // Entry i of the table: the length of the longest proper prefix of the pattern's first
    // i + 1 bytes that is also their suffix.
    auto entryBefore = [&](Reg k) {
        scaledIndex(t, r12, k, 3, rbx);
        t.Load(k, r12, -8);
    };
    t.Label(".Lsf_table");
    t.Comment("much partial matching: go on with the pattern's failure table from here");
    t.Push(rcx);
    t.Push(rdx);
    t.ShlImm(rcx, 3);
    call("alloc");
    t.Pop(rdx);
    t.Pop(rcx);
    t.Mov(rbx, rax);
    t.Xor32(r10, r10);
    t.MovImm(r11, 1);
    // One step of both walks: the byte in rax against pattern byte k (r10); on a difference k
    // falls back through the table until the byte matches or k is 0. A match raises k.
    auto step = [&](const std::string& l, const std::string& none) {
        t.Label(l + "back");
        byteAt(t, r12, rdi, r10);
        t.Cmp(rax, r12);
        t.Jcc(Cond::E, l + "grow");
        t.Test(r10, r10);
        t.Jcc(Cond::E, none);
        entryBefore(r10);
        t.Jmp(l + "back");
        t.Label(l + "grow");
        t.Inc(r10);
    };
    whileBelow(t, ".Lsf_tloop", r11, rcx, ".Lsf_kmp");
    byteAt(t, rax, rdi, r11);
    step(".Lsf_t", ".Lsf_tset");
    t.Label(".Lsf_tset");
    scaledIndex(t, r12, r11, 3, rbx);
    t.Store(r12, 0, r10);
    t.Inc(r11);
    t.Jmp(".Lsf_tloop");

    t.Label(".Lsf_kmp");
    t.Xor32(r10, r10);
    whileBelow(t, ".Lsf_kscan", r9, rdx, ".Lsf_knone");
    byteAt(t, rax, rsi, r9);
    step(".Lsf_k", ".Lsf_knext");
    t.Cmp(r10, rcx);
    t.Jcc(Cond::E, ".Lsf_kfound");
    t.Label(".Lsf_knext");
    countUp(t, r9, ".Lsf_kscan", ".Lsf_kfound");
    t.Mov(r13, r9);
    t.Sub(r13, rcx);
    t.Inc(r13);
    t.Jmp(".Lsf_kend");
    t.Label(".Lsf_knone");
    t.MovImm(r13, -1);
    t.Label(".Lsf_kend");
    t.Push(rcx);
    t.Mov(rax, rbx);
    call("free");
    t.Pop(rcx);
    t.Mov(rax, r13);
    popAll(t, {rbx, r12, r13});
    t.Ret();
}

void runtime::strTest(const std::string& name) {
    Text& t = p->Text;
    const std::string no = ".L" + name + "_no";
    routineHead(t, name, "rsi, rdx = text, rdi, rcx = the other text -> rax");
    if (name == "str_contains" || name == "str_index") {
        call("str_find");
        t.Test(rax, rax);
        t.Jcc(Cond::S, no);
        if (name == "str_contains") {
            t.MovImm(rax, 1);
        } else {
            t.Mov(rdx, rax);
            call("str_len");
        }
        t.Ret();
        t.Label(no);
        if (name == "str_contains") t.Xor32(rax, rax);
        t.Ret();
        return;
    }
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::A, no);
    if (name == "str_ends") {
        t.Add(rsi, rdx);
        t.Sub(rsi, rcx);
    }
    t.Mov(rdx, rcx);
    call("str_eq");
    t.Ret();
    t.Label(no);
    t.Xor32(rax, rax);
    t.Ret();
}

void runtime::strTrim() {
    Text& t = p->Text;
    routineHead(
        t, "str_trim",
        "rsi, rdx = text -> rax, rdx = a new string without spaces, tabs, \\n and \\r at its ends");
    whileNonZero(t, ".Ltrim_front", rdx, ".Ltrim_copy");
    t.LoadByte(rax, rsi, 0);
    blankTest(*this, rax, ".Ltrim_drop");
    t.Jmp(".Ltrim_back");
    t.Label(".Ltrim_drop");
    t.Inc(rsi);
    countDown(t, rdx, ".Ltrim_front", ".Ltrim_back");
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Ltrim_copy");
    t.Mov(rax, rsi);
    t.Add(rax, rdx);
    t.LoadByte(rax, rax, -1);
    blankTest(*this, rax, ".Ltrim_cut");
    t.Jmp(".Ltrim_copy");
    t.Label(".Ltrim_cut");
    countDown(t, rdx, ".Ltrim_back", ".Ltrim_copy");
    call("make_str");
    t.Ret();
}

namespace {

// To bad unless 0 <= r8 <= r9 <= length.
void partRangeTest(Text& t, Reg length, const std::string& bad) {
    t.Test(r8, r8);
    t.Jcc(Cond::S, bad);
    t.Cmp(r9, r8);
    t.Jcc(Cond::L, bad);
    t.Cmp(r9, length);
    t.Jcc(Cond::G, bad);
}

}  // namespace

void runtime::strPart() {
    Text& t = p->Text;
    routineHead(
        t, "str_part",
        "rsi, rdx = text, r8 = start, r9 = end, r10/r11 = position -> rax, rdx = a new string");
    // The frame: the text (two words), the start, the end, the position (two words), the
    // length in characters, and the first byte's offset, whose slot a bad range's message
    // takes instead.
    constexpr Slot kText = -8, kTextLength = -16, kStart = -24, kEnd = -32, kPos = -40,
                   kChars = -56, kFirstByte = -64, kMessage = -64;
    enter(*p, 64);
    storeSlots(
        t,
        {{kText, rsi}, {kTextLength, rdx}, {kStart, r8}, {kEnd, r9}, {kPos, r10}, {kPos - 8, r11}});
    call("str_len");
    t.Store(rbp, kChars, rax);
    loadSlots(t, {{kStart, r8}, {kEnd, r9}});
    partRangeTest(t, rax, ".Lspart_bad");
    call("char_off");
    t.Store(rbp, kFirstByte, rax);
    t.Load(r8, rbp, kEnd);
    call("char_off");
    t.Load(rcx, rbp, kFirstByte);
    t.Mov(rdx, rax);
    t.Sub(rdx, rcx);
    t.Add(rsi, rcx);
    call("make_str");
    leave(*p);
    t.Label(".Lspart_bad");
    partRangeError(*this, kMessage, kStart, kEnd, kPos, [&] { t.Load(rax, rbp, kChars); });
}

void runtime::strCut() {
    Text& t = p->Text;
    routineHead(
        t, "str_cut",
        "rsi, rdx = text, r8 = first byte, r9 = end byte, r10/r11 = position -> rax, rdx = a "
        "new string of those bytes");
    partRangeTest(t, rdx, ".Lscut_bad");
    t.Add(rsi, r8);
    t.Mov(rdx, r9);
    t.Sub(rdx, r8);
    need("make_str");
    t.Jmp("mivo_make_str");
    t.Label(".Lscut_bad");
    // The frame: as str_part's, where the length is in bytes.
    constexpr Slot kTextLength = -16, kStart = -24, kEnd = -32, kPos = -40, kMessage = -64;
    enter(*p, 64);
    storeSlots(t, {{kTextLength, rdx}, {kStart, r8}, {kEnd, r9}, {kPos, r10}, {kPos - 8, r11}});
    partRangeError(*this, kMessage, kStart, kEnd, kPos, [&] { t.Load(rax, rbp, kTextLength); });
}

void partRangeError(runtime& rt, int32_t msg, int32_t start, int32_t end, int32_t pos,
                    const std::function<void()>& loadLength) {
    Text& t = rt.p->Text;
    t.MovImm(rcx, 96);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, msg, rax);
    t.Mov(rdi, rax);
    rt.putConst("mivo_sp_1", "part(");
    t.Load(rax, rbp, start);
    rt.call("itoa");
    rt.putConst("mivo_sp_2", ", ");
    t.Load(rax, rbp, end);
    rt.call("itoa");
    rt.putConst("mivo_sp_3", ") is out of range (length ");
    loadLength();
    rt.call("itoa");
    rt.putConst("mivo_sp_4", ")");
    raiseNew(rt, 2, msg, pos);
}

}  // namespace mivo::codegen
