// The text methods of built programs that cut a text into a [str] (split at a separator,
// split at blanks, chars) or make one text of several (replace, join). Every piece is a new
// counted copy; replace and join know their result's length before they copy, so it takes
// one object of exactly that size.
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame of the three list routines.
constexpr int32_t kText = -8, kLen = -16, kSep = -24, kSepLen = -32, kList = -40, kStart = -48,
                  kScan = -56, kCount = -64, kIntern = -72, kEntry = -80, kTable = -1104,
                  kFrame = 1104;
// chars and split() of a long text keep the short pieces they made in a table of 64 entries
// (address, length) by a hash of their bytes; a piece equal to one there is that string with
// one more reference, not another copy.
constexpr int32_t kInternFrom = 4096, kInternUpTo = 16;

// Adds a new counted copy of the piece of the text at offset start with len bytes (two
// registers) to the list: appended, or stored as the next element when the list
// has room for all its pieces already.
void addPiece(runtime& rt, Reg start, Reg len, bool hasRoom) {
    Text& t = rt.p->Text;
    const std::string l = rt.uniq(".Lpiece");
    t.Store(rbp, kCount, len);
    t.Load(rsi, rbp, kText);
    t.Add(rsi, start);
    if (hasRoom) {
        t.StoreImm(rbp, kEntry, 0);
        loadJumpIfZero(t, rcx, rbp, kIntern, l + "_new");
        t.Load(rcx, rbp, kCount);
        t.CmpImm(rcx, kInternUpTo);
        t.Jcc(Cond::A, l + "_new");
        t.MovImm(r9, 5381);
        t.Xor32(r8, r8);
        whileBelow(t, l + "_hash", r8, rcx, l + "_hashed");
        byteAt(t, r11, rsi, r8);
        t.Mov(r10, r9);
        t.ShlImm(r9, 5);
        t.Add(r9, r10);
        t.Add(r9, r11);
        countUp(t, r8, l + "_hash", l + "_hashed");
        t.Mov(r10, r9);
        t.ShrImm(r10, 6);
        t.Xor(r9, r10);
        t.AndImm(r9, 63);
        t.ShlImm(r9, 4);
        t.Lea(r10, rbp, kTable);
        t.Add(r10, r9);
        loadJumpIfZero(t, rax, r10, 0, l + "_fresh");
        t.Load(r8, r10, 8);
        t.Cmp(r8, rcx);
        t.Jcc(Cond::NE, l + "_fresh");
        t.Xor32(r8, r8);
        whileBelow(t, l + "_cmp", r8, rcx, l + "_same");
        byteAt(t, r11, rsi, r8);
        byteAt(t, r9, rax, r8);
        t.Cmp(r11, r9);
        t.Jcc(Cond::NE, l + "_fresh");
        countUp(t, r8, l + "_cmp", l + "_same");
        rt.call("ref");
        t.Mov(rdx, rcx);
        t.Jmp(l + "_store");
        t.Label(l + "_fresh");
        t.Store(rbp, kEntry, r10);
        t.Label(l + "_new");
    }
    // The copy as make_str makes it, without its frame and its string move for a few bytes.
    t.Load(rcx, rbp, kCount);
    rt.newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    t.Load(rcx, rbp, kCount);
    copyBytes(rt);
    t.Load(rdx, rbp, kCount);
    if (!hasRoom) {
        t.Mov(r8, rdx);
        t.Mov(rdx, rax);
        t.Load(rax, rbp, kList);
        t.MovImm(rcx, 16);
        rt.call("list_append");
        return;
    }
    loadJumpIfZero(t, r10, rbp, kEntry, l + "_store");
    t.Store(r10, 0, rax);
    t.Store(r10, 8, rdx);
    t.Label(l + "_store");
    t.Load(r8, rbp, kList);
    t.Load(rcx, r8, 8);
    t.ShlImm(rcx, 4);
    t.Load(r9, r8, 0);
    t.Add(rcx, r9);
    t.Store(rcx, 0, rax);
    t.Store(rcx, 8, rdx);
    t.Load(rcx, r8, 8);
    t.Inc(rcx);
    t.Store(r8, 8, rcx);
}

// Leaves in rax the number of words of the text, the runs of bytes that are not blank; r8
// walks the text up to r10. A byte above the space goes on with one comparison.
void countWords(runtime& rt, const std::string& l) {
    Text& t = rt.p->Text;
    loadSlots(t, {{kText, r8}, {kLen, r10}});
    t.Add(r10, r8);
    t.Xor32(rax, rax);
    whileBelow(t, l + "_gap", r8, r10, l + "_counted");
    t.LoadByte(r11, r8, 0);
    t.Inc(r8);
    blankTest(rt, r11, l + "_gap");
    t.Inc(rax);
    whileBelow(t, l + "_in", r8, r10, l + "_counted");
    t.LoadByte(r11, r8, 0);
    t.Inc(r8);
    t.CmpImm(r11, 0x20);
    t.Jcc(Cond::A, l + "_in");
    blankTest(rt, r11, l + "_gap");
    t.Jmp(l + "_in");
    t.Label(l + "_counted");
}

}  // namespace

void runtime::strSplit(const std::string& name) {
    Text& t = p->Text;
    const std::string l = ".L" + name;
    routineHead(t, name,
                "rsi, rdx = text (rdi, rcx = what to split at) -> rax = the parts, a [str]");
    enter(*p, kFrame);
    storeSlots(t, {{kText, rsi}, {kLen, rdx}, {kSep, rdi}, {kSepLen, rcx}});
    t.StoreImm(rbp, kIntern, 0);
    if (name != "str_split") {
        t.CmpImm(rdx, kInternFrom);
        t.Jcc(Cond::B, l + "_short");
        t.Lea(rdi, rbp, kTable);
        t.MovImm(rcx, kEntry - kTable);
        t.Xor32(rax, rax);
        t.RepStosb();
        t.StoreImm(rbp, kIntern, 1);
        t.Label(l + "_short");
    }
    if (name == "str_split") {
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, l + "_list");
        call("str_chars");
        leave(*p);
        t.Label(l + "_list");
    }
    // chars and split() know their number of pieces beforehand: the list gets its room at
    // once and no piece moves it.
    if (name == "str_chars") {
        call("str_len");
        t.Store(rbp, kCount, rax);
    } else if (name == "str_fields") {
        countWords(*this, l);
        t.Store(rbp, kCount, rax);
    }
    t.LeaRIP(rdx, release(ir::ListOf(ir::TypeStr)));
    call("list_new");
    t.Store(rbp, kList, rax);
    t.StoreImm(rbp, kStart, 0);
    t.StoreImm(rbp, kScan, 0);
    if (name != "str_split") {
        loadJumpIfZero(t, rcx, rbp, kCount, l + "_room");
        t.ShlImm(rcx, 4);
        call("alloc");
        t.Load(r8, rbp, kList);
        t.Store(r8, 0, rax);
        t.Load(rcx, rbp, kCount);
        t.Store(r8, 16, rcx);
        t.Label(l + "_room");
    }

    if (name == "str_split") {
        t.Label(l + "_loop");
        loadSlots(t, {{kStart, rcx}, {kText, rsi}});
        t.Add(rsi, rcx);
        t.Load(rdx, rbp, kLen);
        t.Sub(rdx, rcx);
        loadSlots(t, {{kSep, rdi}, {kSepLen, rcx}});
        call("str_find");
        t.Test(rax, rax);
        t.Jcc(Cond::S, l + "_last");
        t.Store(rbp, kScan, rax);
        t.Load(rcx, rbp, kStart);
        addPiece(*this, rcx, rax, false);
        loadSlots(t, {{kStart, rax}, {kScan, rcx}});
        t.Add(rax, rcx);
        t.Load(rcx, rbp, kSepLen);
        t.Add(rax, rcx);
        t.Store(rbp, kStart, rax);
        t.Jmp(l + "_loop");
        t.Label(l + "_last");
        loadSlots(t, {{kStart, rcx}, {kLen, rdx}});
        t.Sub(rdx, rcx);
        addPiece(*this, rcx, rdx, false);
    } else if (name == "str_chars") {
        nextChar(t, l + "_char", kScan, kLen, kStart, kText, l + "_more", l + "_end", l + "_done");
        t.Load(rcx, rbp, kStart);
        t.Sub(rax, rcx);
        addPiece(*this, rcx, rax, true);
        t.Jmp(l + "_char");
    } else {
        t.Label(l + "_skip");
        loadSlots(t, {{kScan, rax}, {kLen, rcx}, {kText, r8}});
        whileBelow(t, l + "_blank", rax, rcx, l + "_done");
        byteAt(t, r11, r8, rax);
        t.Inc(rax);
        blankTest(*this, r11, l + "_blank");
        t.Dec(rax);
        t.Store(rbp, kStart, rax);
        // rdx walks the word up to rdi, the end of the text.
        t.Mov(rdx, r8);
        t.Add(rdx, rax);
        t.Mov(rdi, r8);
        t.Add(rdi, rcx);
        t.Label(l + "_word");
        t.Inc(rdx);
        t.Cmp(rdx, rdi);
        t.Jcc(Cond::AE, l + "_end");
        t.LoadByte(r11, rdx, 0);
        t.CmpImm(r11, 0x20);
        t.Jcc(Cond::A, l + "_word");
        blankTest(*this, r11, l + "_end");
        t.Jmp(l + "_word");
        t.Label(l + "_end");
        t.Mov(rax, rdx);
        t.Sub(rax, r8);
        t.Store(rbp, kScan, rax);
        t.Load(rcx, rbp, kStart);
        t.Sub(rax, rcx);
        addPiece(*this, rcx, rax, true);
        t.Jmp(l + "_skip");
    }
    t.Label(l + "_done");
    t.Load(rax, rbp, kList);
    leave(*p);
}

// Two passes over the text: the first finds the occurrences (the first few offsets kept in the
// frame) and so the result's length, the second copies into one object of exactly that size.
void runtime::strReplace() {
    Text& t = p->Text;
    constexpr int kKept = 8;
    constexpr int32_t text = -8, len = -16, old = -24, oldLen = -32, rep = -40, repLen = -48,
                      q = -56, count = -64, obj = -72, total = -80, dst = -88, done = -96,
                      kept = -96 - 8 * kKept;
    routineHead(t, "str_replace",
                "rsi, rdx = text, rdi, rcx = old, r8, r9 = new -> rax, rdx = a new string");
    enter(*p, 96 + 8 * kKept);
    storeSlots(t, {{text, rsi}, {len, rdx}, {old, rdi}, {oldLen, rcx}, {rep, r8}, {repLen, r9}});
    t.StoreImm(rbp, count, 0);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lsr_count");
    call("make_str");
    leave(*p);
    t.Comment("count them: rsi, rdx walk the text, which str_find keeps, as it keeps rdi, rcx");
    t.Label(".Lsr_count");
    call("str_find");
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lsr_counted");
    t.Load(r8, rbp, count);
    t.CmpImm(r8, kKept);
    t.Jcc(Cond::AE, ".Lsr_more");
    t.Lea(r9, rsi, 0);
    t.Add(r9, rax);
    t.Load(r10, rbp, text);
    t.Sub(r9, r10);
    t.ShlImm(r8, 3);
    t.Lea(r10, rbp, kept);
    t.Add(r10, r8);
    t.Store(r10, 0, r9);
    t.Load(r8, rbp, count);
    t.Label(".Lsr_more");
    t.Inc(r8);
    t.Store(rbp, count, r8);
    t.Add(rax, rcx);
    t.Add(rsi, rax);
    t.Sub(rdx, rax);
    t.Jmp(".Lsr_count");

    t.Label(".Lsr_counted");
    loadJumpIfNonZero(t, rax, rbp, count, ".Lsr_size");
    loadSlots(t, {{text, rsi}, {len, rdx}});
    call("make_str");
    leave(*p);
    t.Label(".Lsr_size");
    t.Comment("the length: the text's, less the old parts, plus the new ones");
    t.Load(rcx, rbp, repLen);
    t.Mul(rcx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lsr_huge");
    loadSlots(t, {{count, rcx}, {oldLen, rdx}});
    t.IMul(rcx, rdx);
    t.Load(rdx, rbp, len);
    t.Sub(rdx, rcx);
    t.Add(rax, rdx);
    t.Jcc(Cond::B, ".Lsr_huge");
    t.Store(rbp, total, rax);
    newString(*this, ".Lsr_huge");
    storeSlots(t, {{obj, rax}, {dst, rax}});
    t.StoreImm(rbp, q, 0);
    t.StoreImm(rbp, done, 0);

    // rsi = the text from offset q on, into = the offset in upTo less q.
    auto fromQ = [&](Reg upTo, Reg into) {
        loadSlots(t, {{q, rcx}, {text, rsi}});
        t.Add(rsi, rcx);
        t.Neg(rcx);
        t.Add(rcx, upTo);
        if (into != rcx) t.Mov(into, rcx);
    };
    t.Label(".Lsr_copy");
    loadSlots(t, {{done, r8}, {count, r9}});
    t.Cmp(r8, r9);
    t.Jcc(Cond::AE, ".Lsr_tail");
    t.CmpImm(r8, kKept);
    t.Jcc(Cond::AE, ".Lsr_seek");
    t.ShlImm(r8, 3);
    t.Lea(r9, rbp, kept);
    t.Add(r9, r8);
    t.Load(rax, r9, 0);
    t.Jmp(".Lsr_piece");
    t.Label(".Lsr_seek");
    t.Comment("past the kept offsets: the next occurrence, which the count has seen");
    t.Load(rdx, rbp, len);
    fromQ(rdx, rdx);
    loadSlots(t, {{old, rdi}, {oldLen, rcx}});
    call("str_find");
    t.Load(rcx, rbp, q);
    t.Add(rax, rcx);
    t.Label(".Lsr_piece");
    t.Comment("the bytes up to the occurrence, then the new text");
    t.Mov(r8, rax);
    fromQ(r8, rcx);
    t.Load(rdi, rbp, dst);
    copyBytes(*this);
    loadSlots(t, {{rep, rsi}, {repLen, rcx}});
    copyBytes(*this);
    t.Store(rbp, dst, rdi);
    t.Load(rcx, rbp, oldLen);
    t.Add(r8, rcx);
    t.Store(rbp, q, r8);
    incSlot(t, done, r8);
    t.Jmp(".Lsr_copy");

    t.Label(".Lsr_tail");
    t.Load(rdx, rbp, len);
    fromQ(rdx, rcx);
    t.Load(rdi, rbp, dst);
    copyBytes(*this);
    loadSlots(t, {{obj, rax}, {total, rdx}});
    leave(*p);
    t.Label(".Lsr_huge");
    outOfMemory(*this);
}

// The result's length is known before anything is copied: one object of exactly that size.
void runtime::strJoin() {
    Text& t = p->Text;
    constexpr int32_t list = -8, sep = -16, sepLen = -24, total = -32, obj = -40;
    routineHead(t, "str_join",
                "rax = a [str], rdi, rcx = what goes between -> rax, rdx = a new string");
    enter(*p, 48);
    storeSlots(t, {{list, rax}, {sep, rdi}, {sepLen, rcx}});
    t.Load(r8, rax, 0);
    t.Load(r9, rax, 8);
    t.Xor32(rax, rax);
    t.Test(r9, r9);
    t.Jcc(Cond::E, ".Lsj_sized");
    t.Comment("the separators: one fewer than the elements");
    t.Lea(rax, r9, -1);
    t.Mul(rcx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lsj_huge");
    t.Label(".Lsj_sum");
    t.Load(rcx, r8, 8);
    t.Add(rax, rcx);
    t.Jcc(Cond::B, ".Lsj_huge");
    t.AddImm(r8, 16);
    t.Dec(r9);
    t.Jcc(Cond::NE, ".Lsj_sum");
    t.Label(".Lsj_sized");
    t.Store(rbp, total, rax);
    newString(*this, ".Lsj_huge");
    t.Store(rbp, obj, rax);
    t.Mov(rdi, rax);
    t.Load(r8, rbp, list);
    t.Load(r9, r8, 8);
    t.Load(r8, r8, 0);
    t.Xor32(r10, r10);
    whileBelow(t, ".Lsj_loop", r10, r9, ".Lsj_done");
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lsj_part");
    loadSlots(t, {{sep, rsi}, {sepLen, rcx}});
    copyBytes(*this);
    t.Label(".Lsj_part");
    t.Load(rsi, r8, 0);
    t.Load(rcx, r8, 8);
    copyBytes(*this);
    t.AddImm(r8, 16);
    countUp(t, r10, ".Lsj_loop", ".Lsj_done");
    loadSlots(t, {{obj, rax}, {total, rdx}});
    leave(*p);
    t.Label(".Lsj_huge");
    outOfMemory(*this);
}

}  // namespace mivo::codegen
