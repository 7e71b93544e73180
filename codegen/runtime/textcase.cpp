// upper, lower and category of built programs. The case routines map character by character
// by the simple case mappings, searching a table of every code point that changes; the
// category routine decodes the first character strictly and searches the category runs. The
// tables are written out at build time from package ucat, which the interpreter reads too.
#include <string>
#include <vector>

#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Appends the UTF-8 form of code point m, held in rax, to the 8-byte scratch at rbp + at and
// leaves its length in rdx.
void encode(Text& t, const std::string& l, int32_t at) {
    t.CmpImm(rax, 0x80);
    t.Jcc(Cond::AE, l + "_e2");
    t.StoreByte(rbp, at, al);
    t.MovImm(rdx, 1);
    t.Jmp(l + "_out");
    // The continuation bytes from the last one back, then the lead byte.
    auto tail = [&](int n, int32_t lead) {
        for (int i = n - 1; i >= 1; i--) {
            t.Mov(rcx, rax);
            t.AndImm(rcx, 0x3F);
            t.OrImm(rcx, 0x80);
            t.StoreByte(rbp, at + i, cl);
            t.ShrImm(rax, 6);
        }
        t.OrImm(rax, lead);
        t.StoreByte(rbp, at, al);
        t.MovImm(rdx, n);
        t.Jmp(l + "_out");
    };
    t.Label(l + "_e2");
    t.CmpImm(rax, 0x800);
    t.Jcc(Cond::AE, l + "_e3");
    tail(2, 0xC0);
    t.Label(l + "_e3");
    t.CmpImm(rax, 0x10000);
    t.Jcc(Cond::AE, l + "_e4");
    tail(3, 0xE0);
    t.Label(l + "_e4");
    tail(4, 0xF0);
}

// Whether the ASCII mapping is that of the letters alone: A to Z and a to z swapped one way.
bool swapsLettersOnly(const std::string& bytes, bool lower) {
    for (int c = 0; c < 128; c++) {
        const bool from = lower ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z');
        if (uint8_t(bytes[size_t(c)]) != (from ? c ^ 0x20 : c)) return false;
    }
    return true;
}

// The case of a text of ASCII alone, the text at rsi, its length in rdx: a new string of the
// same length, eight bytes at a time. In a word of ASCII bytes, b + (0x80 - first) has its top
// bit set from the first letter on and b + (0x7F - last) from past the last letter on, so their
// xor marks the letters; the mark shifted to 0x20 swaps the case. A text with any other byte
// goes on at l + "_general". The frame keeps the text at rbp + text, its length at rbp + len;
// rbp + spare is free.
void asciiCase(runtime& rt, bool lower, const std::string& l, int32_t text, int32_t len,
               int32_t spare) {
    Text& t = rt.p->Text;
    const int first = lower ? 'A' : 'a', last = lower ? 'Z' : 'z';
    auto repeat = [](int byte) { return int64_t(uint64_t(uint8_t(byte)) * 0x0101010101010101ull); };
    t.MovAbs(r9, repeat(0x80));
    t.Mov(rcx, rsi);
    t.Add(rcx, rdx);
    t.Label(l + "_scan");
    t.Lea(rax, rsi, 8);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::A, l + "_scan_bytes");
    t.Load(rax, rsi, 0);
    t.Test(rax, r9);
    t.Jcc(Cond::NE, l + "_general");
    t.AddImm(rsi, 8);
    t.Jmp(l + "_scan");
    whileBelow(t, l + "_scan_bytes", rsi, rcx, l + "_ascii");
    t.LoadByte(rax, rsi, 0);
    t.CmpImm(rax, 0x80);
    t.Jcc(Cond::AE, l + "_general");
    t.Inc(rsi);
    t.Jmp(l + "_scan_bytes");

    t.Label(l + "_ascii");
    t.Load(rcx, rbp, len);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, spare, rax);
    t.Load(rsi, rbp, text);
    t.Mov(rdi, rax);
    t.Load(rcx, rbp, len);
    t.MovAbs(r10, repeat(0x80 - first));
    t.MovAbs(r11, repeat(0x7F - last));
    // The swap of one word: r8 = the source word, changed in place; changes rax and rdx.
    auto swap = [&] {
        t.Mov(rdx, r8);
        t.Add(rdx, r10);
        t.Mov(rax, r8);
        t.Add(rax, r11);
        t.Xor(rdx, rax);
        t.And(rdx, r9);
        t.ShrImm(rdx, 2);
        t.Xor(r8, rdx);
    };
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::B, l + "_ascii_short");
    t.Label(l + "_ascii_word");
    t.Load(r8, rsi, 0);
    swap();
    t.Store(rdi, 0, r8);
    t.AddImm(rsi, 8);
    t.AddImm(rdi, 8);
    t.SubImm(rcx, 8);
    t.CmpImm(rcx, 8);
    t.Jcc(Cond::AE, l + "_ascii_word");
    t.Comment("the last bytes: the text's last word again, stored where it ends");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, l + "_ascii_done");
    t.Add(rsi, rcx);
    t.Add(rdi, rcx);
    t.Load(r8, rsi, -8);
    swap();
    t.Store(rdi, -8, r8);
    t.Jmp(l + "_ascii_done");
    whileNonZero(t, l + "_ascii_short", rcx, l + "_ascii_done");
    t.LoadByte(r8, rsi, 0);
    swap();
    t.StoreByte(rdi, 0, r8);
    t.Inc(rsi);
    t.Inc(rdi);
    countDown(t, rcx, l + "_ascii_short", l + "_ascii_done");
    loadSlots(t, {{spare, rax}, {len, rdx}});
    leave(*rt.p);
}

}  // namespace

void runtime::strCase(const std::string& name) {
    Text& t = p->Text;
    const bool lower = name == "str_lower";
    const std::string table = lower ? "mivo_lower_table" : "mivo_upper_table";
    const std::string ascii = lower ? "mivo_lower_ascii" : "mivo_upper_ascii";
    const std::vector<uint64_t> entries = caseTable(!lower);
    if (!p->Data.Has(table)) p->Data.Quads(table, entries);
    // The ASCII characters straight from the table: the mapped byte, or 0x80 when one maps
    // outside ASCII and must take the search.
    std::string bytes(128, '\0');
    for (int c = 0; c < 128; c++) bytes[size_t(c)] = char(c);
    for (uint64_t e : entries) {
        const uint64_t c = e >> 32, m = e & 0xFFFFFFFF;
        if (c < 128) bytes[size_t(c)] = char(m < 128 ? m : 0x80);
    }
    if (!p->Data.Has(ascii)) p->Data.Ascii(ascii, bytes);
    constexpr int32_t text = -8, len = -16, start = -24, scan = -32, scratch = -40, kept = -48,
                      saved = -56;
    const std::string l = ".L" + name;
    routineHead(
        t, name,
        "rsi, rdx = text -> rax, rdx = a new string, every letter mapped (Unicode simple case "
        "mapping)");
    enter(*p, 96);
    storeSlots(t, {{text, rsi}, {len, rdx}});
    t.StoreImm(rbp, scan, 0);
    t.StoreImm(rbp, kept, 0);
    if (swapsLettersOnly(bytes, lower)) asciiCase(*this, lower, l, text, len, start);
    t.Label(l + "_general");
    saveCapture(*this, saved);
    call("cap_begin");
    // Characters that don't change are written in runs: from kept up to the next change.
    auto flush = [&](int32_t upTo) {
        loadSlots(t, {{text, rsi}, {kept, rcx}});
        t.Add(rsi, rcx);
        t.Load(rdx, rbp, upTo);
        t.Sub(rdx, rcx);
        t.Test(rdx, rdx);
        const std::string skip = uniq(l + "_none");
        t.Jcc(Cond::E, skip);
        call("out");
        t.Label(skip);
    };
    // The low six bits of byte i of the character, or'ed into rax after a shift.
    auto more = [&](int i) {
        t.ShlImm(rax, 6);
        t.LoadByte(rcx, r8, i);
        t.AndImm(rcx, 0x3F);
        t.Or(rax, rcx);
    };

    nextChar(t, l + "_char", scan, len, start, text, l + "_more", l + "_decode", l + "_done");
    t.Load(r9, rbp, start);
    t.Mov(r10, rax);
    t.Sub(r10, r9);
    t.Add(r8, r9);
    t.LoadByte(rdx, r8, 0);
    t.CmpImm(rdx, 0x80);
    t.Jcc(Cond::AE, l + "_two");
    t.CmpImm(r10, 1);
    t.Jcc(Cond::NE, l + "_keep");
    t.LeaRIP(r11, ascii);
    t.Add(r11, rdx);
    t.LoadByte(r11, r11, 0);
    t.Cmp(r11, rdx);
    t.Jcc(Cond::E, l + "_keep");
    t.Mov(rax, rdx);
    t.CmpImm(r11, 0x80);
    t.Jcc(Cond::E, l + "_map");
    t.Mov(rax, r11);
    t.Jmp(l + "_emit");
    struct form {
        std::string label, next;
        int32_t mask, lead, n, bits, low;
        int64_t high;
    };
    const form forms[] = {
        {l + "_two", l + "_three", 0xE0, 0xC0, 2, 0x1F, 0x80, 0x7FF},
        {l + "_three", l + "_four", 0xF0, 0xE0, 3, 0x0F, 0x800, 0xFFFF},
        {l + "_four", l + "_keep", 0xF8, 0xF0, 4, 0x07, 0x10000, 0x10FFFF},
    };
    for (const form& f : forms) {
        t.Label(f.label);
        t.Mov(r11, rdx);
        t.AndImm(r11, f.mask);
        t.CmpImm(r11, f.lead);
        t.Jcc(Cond::NE, f.next);
        t.CmpImm(r10, f.n);
        t.Jcc(Cond::NE, l + "_keep");
        t.Mov(rax, rdx);
        t.AndImm(rax, f.bits);
        for (int i = 1; i < f.n; i++) more(i);
        t.CmpImm(rax, f.low);
        t.Jcc(Cond::B, l + "_keep");
        t.CmpImm(rax, int32_t(f.high));
        t.Jcc(Cond::A, l + "_keep");
        t.Jmp(l + "_map");
    }

    t.Label(l + "_map");
    t.LeaRIP(rdx, table);
    t.Xor32(r10, r10);
    t.MovImm(r11, int32_t(entries.size()));
    whileBelow(t, l + "_search", r10, r11, l + "_keep");
    t.Lea(rcx, r10, 0);
    t.Add(rcx, r11);
    t.ShrImm(rcx, 1);
    loadWordAt(t, r9, r8, rdx, rcx);
    t.ShrImm(r9, 32);
    t.Cmp(r9, rax);
    t.Jcc(Cond::E, l + "_found");
    t.Jcc(Cond::A, l + "_lower");
    t.Lea(r10, rcx, 1);
    t.Jmp(l + "_search");
    t.Label(l + "_lower");
    t.Mov(r11, rcx);
    t.Jmp(l + "_search");
    t.Label(l + "_found");
    t.Load(rax, r8, 0);
    t.Mov32(rax, rax);
    t.Label(l + "_emit");
    t.Store(rbp, scratch, rax);
    flush(start);
    t.Load(rax, rbp, scratch);
    encode(t, l, scratch);
    t.Label(l + "_out");
    t.Lea(rsi, rbp, scratch);
    call("out");
    t.Load(rax, rbp, scan);
    t.Store(rbp, kept, rax);
    t.Jmp(l + "_char");
    t.Label(l + "_keep");
    t.Jmp(l + "_char");

    t.Label(l + "_done");
    flush(len);
    call("cap_end");
    t.Mov(rcx, rax);
    restoreCapture(*this, saved);
    t.Mov(rax, rcx);
    leave(*p);
}

void runtime::strCategory() {
    Text& t = p->Text;
    const std::vector<uint64_t>& runs = categoryRuns();
    if (!p->Data.Has("mivo_ucat_table")) p->Data.Quads("mivo_ucat_table", runs);
    ascii("mivo_ucat_names", categoryNames());
    routineHead(
        t, "str_category",
        "rsi, rdx = text -> rax, rdx = the category of its first character (a constant text)");
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lscat_some");
    t.LeaRIP(rax, "mivo_ucat_names");
    t.Ret();
    t.Label(".Lscat_some");
    t.LoadByte(rax, rsi, 0);
    t.CmpImm(rax, 0x80);
    t.Jcc(Cond::B, ".Lscat_found");
    t.CmpImm(rax, 0xC2);
    t.Jcc(Cond::B, ".Lscat_bad");
    t.CmpImm(rax, 0xE0);
    t.Jcc(Cond::AE, ".Lscat_three");
    t.AndImm(rax, 0x1F);
    t.Jmp(".Lscat_rest1");

    // Byte i must exist and lie from lo to hi; then its low six bits join the code point.
    auto byteIn = [&](int i, int32_t lo, int32_t hi) {
        t.CmpImm(rdx, i + 1);
        t.Jcc(Cond::L, ".Lscat_bad");
        t.LoadByte(rcx, rsi, i);
        t.CmpImm(rcx, lo);
        t.Jcc(Cond::B, ".Lscat_bad");
        t.CmpImm(rcx, hi);
        t.Jcc(Cond::A, ".Lscat_bad");
        t.ShlImm(rax, 6);
        t.AndImm(rcx, 0x3F);
        t.Or(rax, rcx);
    };
    // A lead byte of n bytes in r8: rax keeps its low bits. The two leads of `narrow` each
    // take their own range for byte 1 (at their label), every other lead 0x80 to 0xBF; the
    // bytes after byte 1 take 0x80 to 0xBF.
    struct narrowed {
        int32_t lead, lo, hi;
        std::string label;
    };
    auto leadOf = [&](int n, int32_t bits, const narrowed(&narrow)[2], const std::string& rest) {
        t.Mov(r8, rax);
        t.AndImm(rax, bits);
        for (const narrowed& w : narrow) {
            t.CmpImm(r8, w.lead);
            t.Jcc(Cond::E, w.label);
        }
        byteIn(1, 0x80, 0xBF);
        t.Jmp(rest);
        t.Label(narrow[0].label);
        byteIn(1, narrow[0].lo, narrow[0].hi);
        t.Jmp(rest);
        t.Label(narrow[1].label);
        byteIn(1, narrow[1].lo, narrow[1].hi);
        t.Label(rest);
        for (int i = 2; i < n; i++) byteIn(i, 0x80, 0xBF);
        t.Jmp(".Lscat_found");
    };
    t.Label(".Lscat_three");
    t.CmpImm(rax, 0xF0);
    t.Jcc(Cond::AE, ".Lscat_four");
    leadOf(3, 0x0F, {{0xE0, 0xA0, 0xBF, ".Lscat_3lo"}, {0xED, 0x80, 0x9F, ".Lscat_3ed"}},
           ".Lscat_3rest");

    t.Label(".Lscat_four");
    t.CmpImm(rax, 0xF4);
    t.Jcc(Cond::A, ".Lscat_bad");
    leadOf(4, 0x07, {{0xF0, 0x90, 0xBF, ".Lscat_4f0"}, {0xF4, 0x80, 0x8F, ".Lscat_4f4"}},
           ".Lscat_4rest");

    t.Label(".Lscat_rest1");
    byteIn(1, 0x80, 0xBF);
    t.Jmp(".Lscat_found");
    t.Label(".Lscat_bad");
    t.MovImm(rax, 0xFFFD);

    t.Label(".Lscat_found");
    t.LeaRIP(r10, "mivo_ucat_table");
    t.Xor32(r8, r8);
    t.MovImm(r9, int32_t(runs.size() - 1));
    t.Label(".Lscat_search");
    t.Cmp(r8, r9);
    t.Jcc(Cond::GE, ".Lscat_at");
    t.Lea(rcx, r8, 1);
    t.Add(rcx, r9);
    t.ShrImm(rcx, 1);
    loadWordAt(t, rdx, rdx, r10, rcx);
    t.ShrImm(rdx, 8);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::A, ".Lscat_lower");
    t.Mov(r8, rcx);
    t.Jmp(".Lscat_search");
    t.Label(".Lscat_lower");
    t.Lea(r9, rcx, -1);
    t.Jmp(".Lscat_search");
    t.Label(".Lscat_at");
    t.ShlImm(r8, 3);
    t.Add(r8, r10);
    t.LoadByte(rax, r8, 0);
    t.Add(rax, rax);
    t.LeaRIP(rcx, "mivo_ucat_names");
    t.Add(rax, rcx);
    t.MovImm(rdx, 2);
    t.Ret();
}

}  // namespace mivo::codegen
