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
    routineHead(t, "out", "rsi = address, rdx = length: to stdout, or into the string being built");
    t.LoadRIP(rax, "mivo_cap_on");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lout_capture");
    call("write");
    t.Ret();
    t.Label(".Lout_capture");
    // The frame: the text and its length, the size of the grown string, how much of it is
    // built.
    constexpr Slot kText = -8, kLength = -16, kRoom = -24, kBuilt = -32;
    enter(*p, 32);
    storeSlots(t, {{kText, rsi}, {kLength, rdx}});
    t.LoadRIP(rax, "mivo_cap_pos");
    t.Add(rax, rdx);
    t.LoadRIP(rcx, "mivo_cap_limit");
    t.Cmp(rax, rcx);
    t.Jcc(Cond::BE, ".Lout_copy");
    t.Comment("full: room for twice the size plus the new text");
    t.LoadRIP(rax, "mivo_cap_start");
    t.Sub(rcx, rax);
    t.ShlImm(rcx, 1);
    t.Add(rcx, rdx);
    t.Store(rbp, kRoom, rcx);
    t.Mov(rdx, rcx);
    t.LoadRIP(rcx, "mivo_cap_pos");
    t.Sub(rcx, rax);
    t.Store(rbp, kBuilt, rcx);
    call("str_grow");
    t.StoreRIP("mivo_cap_start", rax);
    t.Load(rdi, rbp, kBuilt);
    t.Add(rdi, rax);
    t.StoreRIP("mivo_cap_pos", rdi);
    t.Load(rcx, rbp, kRoom);
    t.Add(rcx, rax);
    t.StoreRIP("mivo_cap_limit", rcx);
    t.Label(".Lout_copy");
    t.LoadRIP(rdi, "mivo_cap_pos");
    loadSlots(t, {{kText, rsi}, {kLength, rcx}});
    copyBytes(*this);
    t.StoreRIP("mivo_cap_pos", rdi);
    leave(*p);
}

namespace {

// The system's texts for the error numbers a write of the output can end with.
struct errnoText {
    int32_t number;
    const char* symbol;
    const char* text;
};
constexpr errnoText kWriteErrors[] = {
    {1, "mivo_errno_perm", "Operation not permitted"},
    {5, "mivo_errno_io", "Input/output error"},
    {9, "mivo_errno_badf", "Bad file descriptor"},
    {11, "mivo_errno_again", "Resource temporarily unavailable"},
    {13, "mivo_errno_acces", "Permission denied"},
    {22, "mivo_errno_inval", "Invalid argument"},
    {27, "mivo_errno_fbig", "File too large"},
    {28, "mivo_errno_nospc", "No space left on device"},
    {32, "mivo_errno_pipe", "Broken pipe"},
    {122, "mivo_errno_dquot", "Disk quota exceeded"},
};

}  // namespace

void runtime::writeCheck() {
    Text& t = p->Text;
    for (int fd : {1, 2}) {
        if (!p->Data.Has(writeFailedWord(fd))) p->Data.Quad(writeFailedWord(fd), 0);
    }
    routineHead(t, "write_check",
                "at the end of the program: a failed write ends it with status 1");
    t.LoadRIP(rax, writeFailedWord(1));
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lwc_failed");
    t.LoadRIP(rax, writeFailedWord(2));
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lwc_failed");
    t.Ret();
    t.Label(".Lwc_failed");
    // The frame: the error number, and its digits from kDigits up.
    constexpr Slot kErrno = -8, kDigits = -40;
    enter(*p, 48);
    t.Store(rbp, kErrno, rax);
    writeErr("mivo_msg_write_failed", "mivo: writing the output: ");
    t.Load(rax, rbp, kErrno);
    for (const errnoText& e : kWriteErrors) {
        const std::string next = uniq(".Lwc_next");
        t.CmpImm(rax, e.number);
        t.Jcc(Cond::NE, next);
        writeErr(e.symbol, e.text);
        t.Jmp(".Lwc_end");
        t.Label(next);
    }
    // An error number without a text of its own, as the system shows one.
    writeErr("mivo_errno_unknown", "Unknown error ");
    t.Load(rax, rbp, kErrno);
    t.Lea(rdi, rbp, kDigits);
    call("itoa");
    t.Lea(rsi, rbp, kDigits);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    call("write_err");
    t.Label(".Lwc_end");
    writeErr("mivo_nl", "\n");
    call("exit1");
}

void runtime::capBegin() {
    Text& t = p->Text;
    captureData();
    routineHead(t, "cap_begin", "start building a string: mivo_out appends to it");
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
    routineHead(t, "cap_end", "-> rax, rdx = the string built since mivo_cap_begin");
    t.Xor32(rax, rax);
    t.StoreRIP("mivo_cap_on", rax);
    t.LoadRIP(rax, "mivo_cap_start");
    t.LoadRIP(rdx, "mivo_cap_pos");
    t.Sub(rdx, rax);
    t.Ret();
}

void runtime::concat() {
    Text& t = p->Text;
    routineHead(t, "concat",
                "rcx = number of strings on the stack, at least 1 -> rax, rdx = them joined");
    // The frame: the joined length, the joined string.
    constexpr Slot kLength = -16, kJoined = -24;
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
    t.Store(rbp, kLength, rax);
    t.Mov(rcx, rax);
    newObject(ir::TypeStr);
    t.Store(rbp, kJoined, rax);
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
    loadSlots(t, {{kJoined, rax}, {kLength, rdx}});
    leave(*p);
}

}  // namespace mivo::codegen
