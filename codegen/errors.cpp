// The error object, making and raising errors, the raisers of the core language's errors and
// the display of an error value.
#include "codegen/errors.h"

#include <vector>

#include "codegen/frames.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;
using support::Format;

namespace {

constexpr int64_t kDepthLimit = 10000;
constexpr int64_t kCoroutineDepth = 2000;

// The frame holds the five words from -8 downwards and the object holds them from 0 upwards, so
// slot -8 - 8i becomes field 8i: code 0, message 8 and 16, position 24 and 32. raise, throw and
// show_error use these offsets directly, so the order cannot change here alone.
void makeError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "make_error",
                "rdi = code, rsi/rdx = message, r8/r9 = position -> rax = a new error");
    // The frame: the code, the message (two words), the position (two words), in the order of
    // the error's fields.
    constexpr Slot kFields = -8;
    enter(*rt.p, 48);
    const Reg kept[] = {rdi, rsi, rdx, r8, r9};
    for (int i = 0; i < 5; i++) t.Store(rbp, kFields - 8 * i, kept[i]);
    t.MovImm(rcx, 40);
    t.LeaRIP(rdx, rt.release(ir::TypeError));
    rt.call("rc_new");
    // The message's reference passes into the error.
    for (int i = 0; i < 5; i++) {
        t.Load(rcx, rbp, kFields - 8 * i);
        t.Store(rax, 8 * i, rcx);
    }
    leave(*rt.p);
}

// With a handler, control moves to the address in the try record and does not come back to the
// caller. That record holds the outer record at 0, rsp at 8, rbp at 16, the address to go on at
// 24, the call depth at 32 and the first slot number to release at 40.
void raise(runtime& rt) {
    Text& t = rt.p->Text;
    handlerData(rt);
    routineHead(t, "raise", "rax = error: continue at the innermost try, or report it and exit");
    t.LoadRIP(rcx, "mivo_handler");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lra_uncaught");
    // unwind has to run while rsp is still below the abandoned frames, since it reads their
    // operand stacks. It gives back the error in rax and the record in rcx.
    rt.call("unwind");
    // The record leaves the chain before the jump, so an error raised in the catch code goes to
    // the next outer try.
    t.Load(rdx, rcx, 0);
    t.StoreRIP("mivo_handler", rdx);
    if (rt.p->Data.Has("mivo_depth")) {
        t.Load(rdx, rcx, 32);
        t.StoreRIP("mivo_depth", rdx);
    }
    // From here nothing is pushed or called: rcx still points at the record while rsp and rbp
    // change, and rax carries the error into the catch code.
    t.Load(rsp, rcx, 8);
    t.Load(rbp, rcx, 16);
    t.Load(rdx, rcx, 24);
    t.JmpReg(rdx);

    t.Label(".Lra_uncaught");
    // rbx survives the writes and the decimal conversion.
    t.Mov(rbx, rax);
    t.Load(rsi, rbx, 24);
    t.Load(rdx, rbx, 32);
    rt.call("write_err");
    t.Load(rax, rbx, 0);
    // Codes below 100 belong to the language, for user_error refuses them. Error 2 prints as
    // "runtime error: " and its message, error 120 as "error 120: " and its message.
    t.CmpImm(rax, 100);
    t.Jcc(Cond::GE, ".Lra_user");
    rt.writeErr("mivo_rt_error", ": runtime error: ");
    t.Jmp(".Lra_message");
    t.Label(".Lra_user");
    rt.writeErr("mivo_err_word", ": error ");
    t.SubImm(rsp, 32);
    t.Mov(rdi, rsp);
    t.Load(rax, rbx, 0);
    rt.call("itoa");
    t.Mov(rsi, rsp);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    rt.call("write_err");
    t.AddImm(rsp, 32);
    rt.writeErr("mivo_colon", ": ");
    t.Label(".Lra_message");
    t.Load(rsi, rbx, 8);
    t.Load(rdx, rbx, 16);
    rt.call("write_err");
    rt.writeErr("mivo_nl", "\n");
    rt.call("exit1");
}

// The frame of a composing raiser: its two inputs (a number and a second one, or a text), the
// position (two words), and the message being written.
constexpr Slot kFirstInput = -8, kSecondInput = -16, kRaisePos = -24, kComposedMessage = -40;

// Keeps the inputs in the frame of a composing raiser.
void composeStart(runtime& rt, Reg first, Reg second, Reg posAddr, Reg posLen) {
    Text& t = rt.p->Text;
    enter(*rt.p, 48);
    t.Store(rbp, kFirstInput, first);
    t.Store(rbp, kSecondInput, second);
    t.Store(rbp, kRaisePos, posAddr);
    t.Store(rbp, kRaisePos - 8, posLen);
}

// Expects the buffer's size in rcx and leaves rdi at its start. The pieces that follow are written
// at rdi without a check of the room, so each caller must pass a size that covers its longest
// message.
void composeBuffer(runtime& rt) {
    Text& t = rt.p->Text;
    t.LeaRIP(rdx, rt.release(ir::TypeStr));
    rt.call("rc_new");
    t.Store(rbp, kComposedMessage, rax);
    t.Mov(rdi, rax);
}

// Writes the number kept at rbp + at in decimal at rdi.
void putNumber(runtime& rt, Slot at) {
    rt.p->Text.Load(rax, rbp, at);
    rt.call("itoa");
}

// Whether the program has coroutines is known while the routine is written, the current one only
// when it runs, hence two messages. The tests use rax and rcx alone, because raiseConst still
// needs the position in rsi/rdx.
void tooDeep(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "too_deep", "rsi/rdx = position: raise error 10");
    if (rt.co) {
        // A coroutine other than the main one starts deeper, so it has fewer levels.
        t.LoadRIP(rax, "mivo_co_cur");
        t.Test(rax, rax);
        t.Jcc(Cond::E, ".Ltd_main");
        t.LeaRIP(rcx, "mivo_co_main");
        t.Cmp(rax, rcx);
        t.Jcc(Cond::E, ".Ltd_main");
        raiseConst(rt, 10, "mivo_msg_deep_co",
                   Format("too many nested calls (more than %d)", kCoroutineDepth));
        t.Label(".Ltd_main");
    }
    raiseConst(rt, 10, "mivo_msg_deep",
               Format("too many nested calls (more than %d)", kDepthLimit));
}

void shiftError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "shift_error", "rsi/rdx = position; rcx = the count: raise error 1");
    composeStart(rt, rcx, rcx, rsi, rdx);
    // The fixed text has 16 characters and a number at most 20 with its sign, so 36 of the 48
    // bytes can be used.
    t.MovImm(rcx, 48);
    composeBuffer(rt);
    rt.putConst("mivo_se_text", "cannot shift by ");
    putNumber(rt, kFirstInput);
    raiseNew(rt, 1, kComposedMessage, kRaisePos);
}

void indexError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "index_error", "rsi/rdx = position; rax = index; rcx = length: raise error 2");
    composeStart(rt, rax, rcx, rsi, rdx);
    t.MovImm(rcx, 80);
    composeBuffer(rt);
    rt.putConst("mivo_ie_index", "index ");
    putNumber(rt, kFirstInput);
    rt.putConst("mivo_ie_mid", " out of range (length ");
    putNumber(rt, kSecondInput);
    rt.putConst("mivo_ie_end", ")");
    raiseNew(rt, 2, kComposedMessage, kRaisePos);
}

// A code of 100 or more gives a new error that is returned, not raised. A lower one, negative ones
// included, raises error 5 and does not return.
void userError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "user_error",
                "rdi = code, rsi/rdx = message, r8/r9 = position -> rax = a new error");
    t.CmpImm(rdi, 100);
    t.Jcc(Cond::L, ".Lue_reserved");
    rt.call("make_error");
    t.Ret();
    t.Label(".Lue_reserved");
    // The position is stored before unref, which may change any register. The message is still in
    // rsi after this.
    composeStart(rt, rdi, rdi, r8, r9);
    // Nothing refers to the refused message any more.
    t.Mov(rax, rsi);
    rt.call("unref");
    t.MovImm(rcx, 96);
    composeBuffer(rt);
    rt.putConst("mivo_ue_start", "error code ");
    putNumber(rt, kFirstInput);
    rt.putConst("mivo_ue_end", " is reserved for Mivo's own errors (use 100 or more)");
    raiseNew(rt, 5, kComposedMessage, kRaisePos);
}

// An error made earlier gets its position overwritten here, so a report names the place of the
// latest throw and not the place where the error was made.
void throwError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "throw", "rax = error, rsi/rdx = position");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lth_nil");
    t.Store(rax, 24, rsi);
    t.Store(rax, 32, rdx);
    rt.call("raise");
    t.Label(".Lth_nil");
    raiseConst(rt, 4, "mivo_msg_throw_nil", "cannot throw nil");
}

void nilField(runtime& rt, const std::string& name, std::string_view field) {
    routineHead(rt.p->Text, name, "rsi/rdx = position: raise error 4");
    raiseConst(rt, 4, "mivo_msg_" + name, Format("cannot read .%s of nil", field));
}

void showError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "show_error", "rax = error or 0; writes `error CODE: message` or nil");
    // The frame: the error; the code's digits in its 48 bytes.
    constexpr Slot kError = -8, kDigits = -48;
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lsh_error");
    rt.write("mivo_nil", "nil");
    t.Ret();
    t.Label(".Lsh_error");
    enter(*rt.p, 48);
    t.Store(rbp, kError, rax);
    rt.write("mivo_error_word", "error ");
    t.Lea(rdi, rbp, kDigits);
    t.Load(rax, rbp, kError);
    t.Load(rax, rax, 0);
    rt.call("itoa");
    t.Lea(rsi, rbp, kDigits);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    rt.call("out");
    rt.write("mivo_colon", ": ");
    t.Load(rax, rbp, kError);
    t.Load(rsi, rax, 8);
    t.Load(rdx, rax, 16);
    rt.call("out");
    leave(*rt.p);
}

// key_error_<form>_<word>: form str, bool or any other (a number); word key or elem.
void keyError(runtime& rt, const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The end of the name closes the last part: key_error_str_key gives key, error, str, key, so
    // part 2 is the form and part 3 the word.
    for (size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || name[i] == '_') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    const std::string form = parts.size() > 2 ? parts[2] : "";
    const std::string word = parts.size() > 3 ? parts[3] : "";
    Text& t = rt.p->Text;
    routineHead(t, name, "rsi/rdx = position; r8 (r9) = the key: raise error 3");
    composeStart(rt, r8, r9, rsi, rdx);
    t.MovImm(rcx, 64);
    // 64 bytes cover the fixed text with a number or a bool; a string key adds its own length,
    // still in r9.
    if (form == "str") t.Add(rcx, r9);
    composeBuffer(rt);
    if (word == "key") {
        rt.putConst("mivo_ke_key", "key ");
    } else {
        rt.putConst("mivo_ke_elem", "element ");
    }
    if (form == "str") {
        rt.putConst("mivo_quote", "\"");
        t.Load(rsi, rbp, kFirstInput);
        t.Load(rcx, rbp, kSecondInput);
        t.RepMovsb();
        rt.putConst("mivo_quote", "\"");
    } else if (form == "bool") {
        const std::string no = ".L" + name + "_false", end = ".L" + name + "_done";
        t.Load(rax, rbp, kFirstInput);
        t.Test(rax, rax);
        t.Jcc(Cond::E, no);
        rt.putConst("mivo_true", "true");
        t.Jmp(end);
        t.Label(no);
        rt.putConst("mivo_false", "false");
        t.Label(end);
    } else {
        putNumber(rt, kFirstInput);
    }
    rt.putConst("mivo_ke_end", " not found");
    raiseNew(rt, 3, kComposedMessage, kRaisePos);
}

void unwind(runtime& rt);
void isObject(runtime& rt);

}  // namespace

// The frame is not left, because raise either resets rsp and rbp from the try record or ends the
// program. The buffer's reference passes into the error.
void raiseNew(runtime& rt, int64_t code, int32_t m, int32_t p) {
    Text& t = rt.p->Text;
    t.Load(rsi, rbp, m);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    t.Load(r8, rbp, p);
    t.Load(r9, rbp, p - 8);
    t.MovImm(rdi, int32_t(code));
    rt.call("make_error");
    rt.call("raise");
}

void raiseConst(runtime& rt, int64_t code, std::string_view name, std::string_view text) {
    Text& t = rt.p->Text;
    rt.ascii(name, text);
    // The position must move to r8/r9 before rsi and rdx are loaded with the message.
    t.Mov(r8, rsi);
    t.Mov(r9, rdx);
    t.MovImm(rdi, int32_t(code));
    t.LeaRIP(rsi, name);
    t.MovImm(rdx, int32_t(text.size()));
    rt.call("make_error");
    rt.call("raise");
}

void errorRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"make_error", makeError},   {"raise", raise},
        {"throw", throwError},       {"too_deep", tooDeep},
        {"shift_error", shiftError}, {"index_error", indexError},
        {"user_error", userError},   {"show_error", showError},
        {"unwind", unwind},          {"is_object", isObject},
    };
    f.add(routines);
    f.prefix("key_error_", keyError);
    f.add("div_zero", [](runtime& rt) {
        routineHead(rt.p->Text, "div_zero", "rsi/rdx = position: raise error 1");
        raiseConst(rt, 1, "mivo_msg_div", "division by zero");
    });
    f.add("nil_code", [](runtime& rt, const std::string& name) { nilField(rt, name, "code"); });
    f.add("nil_message",
          [](runtime& rt, const std::string& name) { nilField(rt, name, "message"); });
}

namespace {

// The six working cells of the unwinder: mivo_unref may run release routines that change
// any register, so every step reloads what it needs from here.
constexpr const char* kCells[] = {"mivo_uw_error", "mivo_uw_handler", "mivo_uw_frame", "mivo_uw_at",
                                  "mivo_uw_left",  "mivo_uw_end",     "mivo_uw_low"};

// rax = the address of the site record of the frame record in r8.
void siteRecord(Text& t) {
    // A frame record holds the outer record at 0, the site number at 8, rbp at 16, rsp at the site
    // at 24 and the operand stack's start at 32. mivo_sites begins with one word per site, the
    // distance of its record in words: site 2 has its word at byte 16, and a value of 50 there
    // leads to byte 400.
    t.Load(rax, r8, 8);
    t.LeaRIP(rdx, "mivo_sites");
    t.ShlImm(rax, 3);
    t.Add(rax, rdx);
    t.Load(rax, rax, 0);
    t.ShlImm(rax, 3);
    t.Add(rax, rdx);
}

// Takes the next item of the site record: when mivo_uw_left is 0, jumps to done; otherwise
// counts it down, loads rax (and rdx for a pair) from mivo_uw_at and advances that by size.
void nextItem(Text& t, std::string_view done, int32_t size) {
    // Count and place go back to their cells before the caller releases the item, as a release may
    // change any register.
    t.LoadRIP(rcx, "mivo_uw_left");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, done);
    t.Dec(rcx);
    t.StoreRIP("mivo_uw_left", rcx);
    t.LoadRIP(rsi, "mivo_uw_at");
    t.Load(rax, rsi, 0);
    if (size == 16) t.Load(rdx, rsi, 8);
    t.AddImm(rsi, size);
    t.StoreRIP("mivo_uw_at", rsi);
}

// Compares the rbp of the frame record in r8 with the try record's (the flags: equal or not).
void sameFrame(Text& t) {
    // Callers also use what this leaves behind: the try record in r9 and the frame's rbp in r10.
    t.LoadRIP(r9, "mivo_uw_handler");
    t.Load(r10, r8, 16);
    t.Load(r11, r9, 16);
    t.Cmp(r10, r11);
}

// Works from the innermost frame record outwards. For each frame it releases the slots listed by
// the site record, then the words of the operand stack. It stops after the try's own frame, where
// what was live before the try began is left alone. A half-built string and the kept references go
// last.
void unwind(runtime& rt) {
    Text& t = rt.p->Text;
    for (const char* cell : kCells) {
        if (!rt.p->Data.Has(cell)) rt.p->Data.Quad(cell, 0);
    }
    keepData(rt);
    rt.captureData();
    routineHead(
        t, "unwind",
        "rax = the error, rcx = the handler: release the values of the frames up to the handler's");
    t.StoreRIP("mivo_uw_error", rax);
    t.StoreRIP("mivo_uw_handler", rcx);
    t.LoadRIP(r8, "mivo_frame");

    t.Label(".Luw_frame");
    t.StoreRIP("mivo_uw_frame", r8);
    siteRecord(t);
    t.Load(rcx, rax, 0);
    t.StoreRIP("mivo_uw_left", rcx);
    // A site record starts with the number of slot pairs and the number of words its instruction
    // uses up. The pairs follow at 16, each an offset from rbp and a slot number.
    t.Lea(rcx, rax, 16);
    t.StoreRIP("mivo_uw_at", rcx);

    t.Label(".Luw_value");
    nextItem(t, ".Luw_stack", 16);
    t.LoadRIP(r8, "mivo_uw_frame");
    sameFrame(t);
    t.Jcc(Cond::NE, ".Luw_release");
    t.Comment("a slot live before the try began stays live for the catch code");
    t.Load(r11, r9, 40);
    // With 3 in the try record, slots 0 to 2 of the try's frame are passed over and slots from 3
    // on are released.
    t.Cmp(rdx, r11);
    t.Jcc(Cond::L, ".Luw_value");
    t.Label(".Luw_release");
    t.Add(rax, r10);
    t.Mov(rcx, rax);
    t.Load(rax, rcx, 0);
    // The slot is cleared before unref, so the dropped reference cannot be met there again.
    t.StoreImm(rcx, 0, 0);
    rt.call("unref");
    t.Jmp(".Luw_value");

    t.Label(".Luw_stack");
    t.Comment(
        "the operand stack: from rsp at the site (leaving what the instruction uses up) to its "
        "start, or the try's rsp");
    t.LoadRIP(r8, "mivo_uw_frame");
    siteRecord(t);
    // If the instruction uses up 2 words, the range starts 16 bytes above the rsp of the site.
    t.Load(rcx, rax, 8);
    t.ShlImm(rcx, 3);
    t.Load(rsi, r8, 24);
    t.Add(rsi, rcx);
    t.StoreRIP("mivo_uw_low", rsi);
    t.StoreRIP("mivo_uw_at", rsi);
    t.Load(rdi, r8, 32);
    sameFrame(t);
    t.Jcc(Cond::NE, ".Luw_end");
    // In the try's own frame the range ends at the rsp saved by the try, so operands that were
    // there before it stay.
    t.Load(rdi, r9, 8);
    t.Label(".Luw_end");
    t.StoreRIP("mivo_uw_end", rdi);
    t.Comment("the words that hold references follow the slot pairs; -1: test every word");
    // With 2 slot pairs the count of held words is at 16 + 32 = 48 and their list starts at 56.
    t.Load(rcx, rax, 0);
    t.ShlImm(rcx, 4);
    t.Add(rax, rcx);
    t.Load(rcx, rax, 16);
    t.CmpImm(rcx, -1);
    t.Jcc(Cond::E, ".Luw_word");
    t.StoreRIP("mivo_uw_left", rcx);
    t.AddImm(rax, 24);
    t.StoreRIP("mivo_uw_at", rax);

    t.Label(".Luw_held");
    nextItem(t, ".Luw_next", 8);
    t.Comment("word k lies at the operand stack's start - 8k - 8, if the frame still has it");
    t.LoadRIP(r8, "mivo_uw_frame");
    t.Load(rdx, r8, 32);
    t.ShlImm(rax, 3);
    t.AddImm(rax, 8);
    t.Sub(rdx, rax);
    t.LoadRIP(rcx, "mivo_uw_low");
    // Addresses compare unsigned. Below the low end lie words the instruction has used up; from
    // the end on lie words the try keeps.
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::B, ".Luw_held");
    t.LoadRIP(rcx, "mivo_uw_end");
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::AE, ".Luw_held");
    t.Load(rax, rdx, 0);
    rt.call("unref");
    t.Jmp(".Luw_held");

    t.Label(".Luw_word");
    t.LoadRIP(rsi, "mivo_uw_at");
    t.LoadRIP(rdi, "mivo_uw_end");
    t.Cmp(rsi, rdi);
    t.Jcc(Cond::AE, ".Luw_next");
    t.Load(rax, rsi, 0);
    t.AddImm(rsi, 8);
    t.StoreRIP("mivo_uw_at", rsi);
    rt.call("is_object");
    t.Jcc(Cond::NE, ".Luw_word");
    rt.call("unref");
    t.Jmp(".Luw_word");

    t.Label(".Luw_next");
    t.LoadRIP(r8, "mivo_uw_frame");
    sameFrame(t);
    // The try's frame is the last one handled; a link of 0 ends the walk as well.
    t.Jcc(Cond::E, ".Luw_done");
    t.Load(r8, r8, 0);
    t.Test(r8, r8);
    t.Jcc(Cond::NE, ".Luw_frame");

    t.Label(".Luw_done");
    t.StoreRIP("mivo_frame", r8);
    t.LoadRIP(rax, "mivo_cap_on");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Luw_kept");
    t.Comment("a string was being built: drop it");
    t.Xor32(rcx, rcx);
    t.StoreRIP("mivo_cap_on", rcx);
    t.LoadRIP(rax, "mivo_cap_start");
    rt.call("rc_free");

    t.Label(".Luw_kept");
    // mivo_keep heads a chain of nodes, with the next node at 0 and the address of a cell holding
    // a reference at 8. The head moves on and the cell is cleared before unref, and the loop runs
    // until the chain is empty.
    t.LoadRIP(rax, "mivo_keep");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Luw_end_kept");
    t.Load(rcx, rax, 0);
    t.StoreRIP("mivo_keep", rcx);
    t.Load(rcx, rax, 8);
    t.Load(rax, rcx, 0);
    t.StoreImm(rcx, 0, 0);
    rt.call("unref");
    t.Jmp(".Luw_kept");

    t.Label(".Luw_end_kept");
    t.LoadRIP(rax, "mivo_uw_error");
    t.LoadRIP(rcx, "mivo_uw_handler");
    t.Ret();
}

// Lets the word scan tell references from plain numbers. The address tests come first: the header
// is read once the word is known to be a multiple of 8 inside a chunk.
void isObject(runtime& rt) {
    Text& t = rt.p->Text;
    rt.chunkData();
    routineHead(t, "is_object",
                "rax = a word: zero flag set if it is a live counted object (keeps rax)");
    t.Mov(rcx, rax);
    t.AndImm(rcx, 7);
    t.Jcc(Cond::NE, ".Lio_no");
    t.LeaRIP(rsi, "mivo_chunks");
    t.LoadRIP(rcx, "mivo_chunk_n");
    t.Label(".Lio_chunk");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lio_no");
    t.Load(rdx, rsi, 0);
    // An object has 24 bytes of header before it, so in a chunk that starts at 4096 the lowest
    // address accepted is 4120.
    t.AddImm(rdx, 24);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::B, ".Lio_skip");
    t.Load(rdx, rsi, 8);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::B, ".Lio_in");
    t.Label(".Lio_skip");
    t.AddImm(rsi, 16);
    t.Dec(rcx);
    t.Jmp(".Lio_chunk");
    t.Label(".Lio_in");
    // The header must look like a live object's: a count above 0 at -8, a release routine at -16
    // that lies within the program's code, and a word below 176, compared unsigned, at -24.
    t.Load(rdx, rax, -8);
    t.Test(rdx, rdx);
    t.Jcc(Cond::LE, ".Lio_no");
    t.Load(rdx, rax, -16);
    t.LeaRIP(rcx, "_start");
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::B, ".Lio_no");
    t.LeaRIP(rcx, "mivo_text_end");
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::AE, ".Lio_no");
    t.Load(rdx, rax, -24);
    t.CmpImm(rdx, 176);
    t.Jcc(Cond::AE, ".Lio_no");
    t.Xor32(rdx, rdx);
    t.Ret();
    t.Label(".Lio_no");
    t.Comment("rsp is never 0: the zero flag ends clear");
    t.Or(rsp, rsp);
    t.Ret();
}

}  // namespace

}  // namespace mivo::codegen
