/*
 * Appends the recurring instruction sequences of runtime routines to an assembler text: frames,
 * loops, table searches, checked calls and answers. The order of the C++ calls is the order of the
 * emitted instructions. Many loops come as a head, which defines the label top and jumps to done,
 * and a foot, which jumps back and defines done, so both need the same two names. Calls of other
 * routines go through the runtime, which also queues the callee. The sequences work in registers
 * the caller picks or in fixed ones, so the order of their moves decides which registers may
 * coincide.
 */
#include "codegen/routine.h"

#include <iterator>
#include <utility>

#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;

void routineHead(Text& t, std::string_view name, std::string_view contract) {
    t.Label("mivo_" + std::string(name));
    t.Comment(contract);
}

void enter(Program& p, int32_t n) {
    p.Text.Push(rbp);
    p.Text.Mov(rbp, rsp);
    p.Text.SubImm(rsp, n);
}

void leave(Program& p) {
    p.Text.Mov(rsp, rbp);
    p.Text.Pop(rbp);
    p.Text.Ret();
}

savingFrame::savingFrame(std::initializer_list<Reg> regs, int32_t bytes)
    : saved(regs), size(bytes) {}

// With a size of 32 the subtraction is 128: xmm0 lies at rsp + 32 and xmm5 at rsp + 112. The
// alignment lowers rsp by an amount that is not recorded, which is why leave finds the saved
// registers from rbp.
void savingFrame::enter(Text& t) const {
    t.Push(rbp);
    t.Mov(rbp, rsp);
    for (Reg r : saved) t.Push(r);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, size + 96);
    for (int i = 0; i < 6; i++) t.MovdquStore(rsp, size + 16 * i, XReg{uint8_t(i)});
}

void savingFrame::leave(Text& t) const {
    for (int i = 0; i < 6; i++) t.MovdquLoad(XReg{uint8_t(i)}, rsp, size + 16 * i);
    // Two saved registers put rsp at rbp - 16, where the last one was pushed. The xmm registers
    // are loaded before this, while rsp still marks their place.
    t.Lea(rsp, rbp, -8 * int32_t(saved.size()));
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) t.Pop(*it);
    t.Pop(rbp);
    t.Ret();
}

// stem reads the member name, not the moved-from argument; this relies on name being declared
// before stem.
Frame::Frame(runtime& r, std::string routine, Reg frameBase)
    : rt(r), t(r.p->Text), name(std::move(routine)), base(frameBase), stem(".L" + name) {}

void Frame::head(std::string_view contract) const {
    routineHead(t, name, contract);
}

std::string Frame::label(std::string_view what) const {
    return stem + "_" + std::string(what);
}

void Frame::load(Reg r, Slot s) const {
    t.Load(r, base, s);
}

void Frame::store(Slot s, Reg r) const {
    t.Store(base, s, r);
}

void Frame::storeImm(Slot s, int32_t value) const {
    t.StoreImm(base, s, value);
}

void Frame::lea(Reg r, Slot s) const {
    t.Lea(r, base, s);
}

void Frame::call(std::string_view routine) const {
    rt.call(routine);
}

void Frame::unref(Slot s) const {
    load(rax, s);
    rt.call("unref");
}

void Frame::free(Slot s) const {
    load(rax, s);
    rt.call("free");
}

// rax is pushed twice so that rsp moves by 16 and keeps its alignment; both pops read the same
// value. A slot at rsp + 40 is found at rsp + 56 meanwhile.
void Frame::freeKeeping(Slot s) const {
    t.Push(rax);
    t.Push(rax);
    // Two pushes move rsp, not rbp.
    load(rax, base == rsp ? s + 16 : s);
    rt.call("free");
    t.Pop(rax);
    t.Pop(rax);
}

// Zero counts as success. A result of -5 without fromErrno arrives at to as 5; with it, os_kind
// has to leave the kind negative, since the negation comes after.
void Frame::failIfNegative(const std::string& to, const std::string& on, bool fromErrno) const {
    t.Test(rax, rax);
    t.Jcc(Cond::GE, on);
    if (fromErrno) rt.call("os_kind");
    t.Neg(rax);
    t.Jmp(to);
    t.Label(on);
}

// ---- Idioms of emitted routines

void storeSlots(Text& t, std::initializer_list<SlotReg> pairs) {
    for (const SlotReg& p : pairs) t.Store(rbp, p.slot, p.reg);
}

void loadSlots(Text& t, std::initializer_list<SlotReg> pairs) {
    for (const SlotReg& p : pairs) t.Load(p.reg, rbp, p.slot);
}

void incSlot(Text& t, Slot s, Reg scratch) {
    t.Load(scratch, rbp, s);
    t.Inc(scratch);
    t.Store(rbp, s, scratch);
}

void decSlot(Text& t, Slot s, Reg scratch) {
    t.Load(scratch, rbp, s);
    t.Dec(scratch);
    t.Store(rbp, s, scratch);
}

void whileNonZero(Text& t, const std::string& top, Reg counter, const std::string& done) {
    t.Label(top);
    t.Test(counter, counter);
    t.Jcc(Cond::E, done);
}

void countDown(Text& t, Reg counter, const std::string& top, const std::string& done) {
    t.Dec(counter);
    t.Jmp(top);
    t.Label(done);
}

void whileBelow(Text& t, const std::string& top, Reg at, Reg end, const std::string& done) {
    t.Label(top);
    t.Cmp(at, end);
    t.Jcc(Cond::AE, done);
}

// scratch must differ from index, which the first move would overwrite; dst may be scratch, as in
// cstrLength.
void loadByteAt(Text& t, Reg dst, Reg scratch, Reg base, Reg index) {
    t.Mov(scratch, base);
    t.Add(scratch, index);
    t.LoadByte(dst, scratch, 0);
}

void jumpIfAny(Text& t, Reg r, std::initializer_list<int32_t> values, Cond c,
               const std::string& to) {
    for (int32_t k : values) {
        t.CmpImm(r, k);
        t.Jcc(c, to);
    }
}

// On a match at points to the entry and count still includes it: a hit on the second of three
// entries with step 16 leaves at 16 bytes further on and count at 2. The caller defines found and
// none.
void findWord(Text& t, const std::string& top, Reg count, Reg at, int32_t step, Reg key,
              Reg scratch, const std::string& found, const std::string& none) {
    whileNonZero(t, top, count, none);
    t.Load(scratch, at, 0);
    t.Cmp(scratch, key);
    t.Jcc(Cond::E, found);
    t.AddImm(at, step);
    t.Dec(count);
    t.Jmp(top);
}

void cpuidLeaf1(Text& t) {
    t.Push(rbx);
    t.MovImm(rax, 1);
    t.Xor32(rcx, rcx);
    t.Cpuid();
    t.Pop(rbx);
}

// The first cpuid already overwrites rbx, so the caller has to save it even for the path to none.
void cpuidLeaf7(Text& t, const std::string& none) {
    t.Xor32(rax, rax);
    t.Cpuid();
    t.CmpImm(rax, 7);  // the highest leaf
    t.Jcc(Cond::L, none);
    t.MovImm(rax, 7);
    t.Xor32(rcx, rcx);
    t.Cpuid();
}

// neg is written for '-' alone, so the caller sets it beforehand for the other cases; the caller
// also defines rest.
void optionalSign(Text& t, Reg c, Reg neg, const std::string& plus, const std::string& sign,
                  const std::string& rest) {
    t.CmpImm(c, '-');
    t.Jcc(Cond::NE, plus);
    t.MovImm(neg, 1);
    t.Jmp(sign);
    t.Label(plus);
    t.CmpImm(c, '+');
    t.Jcc(Cond::NE, rest);
    t.Label(sign);
}

void copyFromSlots(Text& t, Slot text, Slot len) {
    loadSlots(t, {{text, rsi}, {len, rcx}});
    t.RepMovsb();
}

// The length is taken from rdi before rdi receives the kind: a message at 1000 written up to 1012
// gives 12 in rdx.
void raiseBuilt(runtime& rt, Slot msg, Slot pos, int32_t kind) {
    Text& t = rt.p->Text;
    t.Load(rsi, rbp, msg);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    loadSlots(t, {{pos, r8}, {pos - 8, r9}});
    t.MovImm(rdi, kind);
    rt.call("make_error");
    rt.call("raise");
}

void loadWordAt(Text& t, Reg dst, Reg scratch, Reg base, Reg index) {
    t.Mov(scratch, index);
    t.ShlImm(scratch, 3);
    t.Add(scratch, base);
    t.Load(dst, scratch, 0);
}

// Object, index and count are loaded afresh on each pass, so the body may change these registers
// and a changed count is seen.
void whileIndexBelow(Text& t, const std::string& top, Slot obj, Slot index, int32_t count,
                     const std::string& done) {
    t.Label(top);
    loadSlots(t, {{obj, rax}, {index, rcx}});
    t.Load(rdx, rax, count);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, done);
}

void nextIndex(Text& t, Slot index, const std::string& top, const std::string& done) {
    incSlot(t, index, rcx);
    t.Jmp(top);
    t.Label(done);
}

void freePushedObject(runtime& rt) {
    rt.p->Text.Pop(rax);
    rt.call("rc_free");
    rt.p->Text.Ret();
}

void countUp(Text& t, Reg counter, const std::string& top, const std::string& done) {
    t.Inc(counter);
    t.Jmp(top);
    t.Label(done);
}

void stepUp(Text& t, Reg r, int32_t step, const std::string& top, const std::string& done) {
    t.AddImm(r, step);
    t.Jmp(top);
    t.Label(done);
}

void stepDown(Text& t, Reg r, int32_t step, const std::string& top, const std::string& done) {
    t.SubImm(r, step);
    t.Jmp(top);
    t.Label(done);
}

void scaledIndex(Text& t, Reg dst, Reg index, uint8_t shift, Reg base) {
    t.Mov(dst, index);
    t.ShlImm(dst, shift);
    t.Add(dst, base);
}

void loadJumpIfZero(Text& t, Reg r, Reg base, int32_t disp, const std::string& to) {
    t.Load(r, base, disp);
    t.Test(r, r);
    t.Jcc(Cond::E, to);
}

void loadJumpIfNonZero(Text& t, Reg r, Reg base, int32_t disp, const std::string& to) {
    t.Load(r, base, disp);
    t.Test(r, r);
    t.Jcc(Cond::NE, to);
}

void pushAll(Text& t, std::initializer_list<Reg> regs) {
    for (Reg r : regs) t.Push(r);
}

void popAll(Text& t, std::initializer_list<Reg> regs) {
    for (auto it = std::rbegin(regs); it != std::rend(regs); ++it) t.Pop(*it);
}

void jumpOnValue(Text& t, Reg r, std::initializer_list<JumpCase> cases) {
    for (const JumpCase& c : cases) {
        t.CmpImm(r, c.value);
        t.Jcc(Cond::E, c.to);
    }
}

// test clears the overflow flag, so jl and js branch alike here; zero falls through.
void callOrFail(runtime& rt, std::string_view routine, const std::string& failed, Cond negative) {
    rt.call(routine);
    rt.p->Text.Test(rax, rax);
    rt.p->Text.Jcc(negative, failed);
}

// Clearing the lowest set bit takes one pass per bit: 12 becomes 8, then 0, which adds 2 to
// whatever count held before.
void countBits(Text& t, Reg bits, Reg count, Reg scratch, const std::string& loop,
               const std::string& done) {
    t.Label(loop);
    t.Test(bits, bits);
    t.Jcc(Cond::E, done);
    t.Lea(scratch, bits, -1);
    t.And(bits, scratch);
    t.Inc(count);
    t.Jmp(loop);
    t.Label(done);
}

// The length moves to r8 before rdx takes the address, and the address leaves rax before the list
// is loaded there. base must therefore be neither r8 nor rdx.
void appendText(runtime& rt, Reg base, Slot list) {
    Text& t = rt.p->Text;
    t.Mov(r8, rdx);
    t.Mov(rdx, rax);
    t.Load(rax, base, list);
    t.MovImm(rcx, 16);
    rt.call("list_append");
}

// exit runs once per table entry and once more for the rest, so it must emit code that can be
// repeated and that does not fall through into the next test. A number 5 that is not in the table
// answers -(kSystemKind + 5).
void kindAnswers(Text& t, std::span<const support::ErrorKind> table, const std::string& next,
                 const std::function<void()>& exit) {
    for (const auto& [err, kind] : table) {
        const std::string skip = next + std::to_string(err);
        t.CmpImm(rax, err);
        t.Jcc(Cond::NE, skip);
        t.MovImm(rax, -kind);
        exit();
        t.Label(skip);
    }
    t.AddImm(rax, support::kSystemKind);
    t.Neg(rax);
    exit();
}

void cstrLength(Text& t, Reg at, Reg n, const std::string& loop, const std::string& done) {
    t.Xor32(n, n);
    t.Label(loop);
    loadByteAt(t, rax, rax, at, n);
    t.Test(rax, rax);
    t.Jcc(Cond::E, done);
    t.Inc(n);
    t.Jmp(loop);
    t.Label(done);
}

void clampWait(Text& t, Reg ms, Reg scratch, int32_t most, const std::string& done) {
    t.Test(ms, ms);
    t.Jcc(Cond::S, done);
    t.MovImm(scratch, most);
    t.Cmp(ms, scratch);
    t.Jcc(Cond::LE, done);
    t.Mov(ms, scratch);
    t.Label(done);
}

// An item takes 16 bytes, so index 2 becomes offset 32; a caller that needs the index again keeps
// a copy. On the jump to done it is still unscaled.
void strListItem(Text& t, Reg list, Reg index, Reg count, Reg item, const std::string& done,
                 Cond past) {
    t.Load(count, list, 8);
    t.Cmp(index, count);
    t.Jcc(past, done);
    t.Load(item, list, 0);
    t.ShlImm(index, 4);
    t.Add(item, index);
}

// The first exit must leave the routine, or control would run on into the no answer and rax would
// become 0.
void yesNoAnswers(Text& t, const std::string& yes, const std::string& no,
                  const std::function<void()>& exit) {
    t.Label(yes);
    t.MovImm(rax, 1);
    exit();
    t.Label(no);
    t.Xor32(rax, rax);
    exit();
}

}  // namespace mivo::codegen
