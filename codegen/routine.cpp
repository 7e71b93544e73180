#include "codegen/routine.h"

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
    t.Lea(rsp, rbp, -8 * int32_t(saved.size()));
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) t.Pop(*it);
    t.Pop(rbp);
    t.Ret();
}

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

void Frame::freeKeeping(Slot s) const {
    t.Push(rax);
    t.Push(rax);
    // Two pushes move rsp, not rbp.
    load(rax, base == rsp ? s + 16 : s);
    rt.call("free");
    t.Pop(rax);
    t.Pop(rax);
}

void Frame::failIfNegative(const std::string& to, const std::string& on, bool fromErrno) const {
    t.Test(rax, rax);
    t.Jcc(Cond::GE, on);
    if (fromErrno) rt.call("os_kind");
    t.Neg(rax);
    t.Jmp(to);
    t.Label(on);
}

void loadByteAt(Text& t, Reg dst, Reg scratch, Reg base, Reg index) {
    t.Mov(scratch, base);
    t.Add(scratch, index);
    t.LoadByte(dst, scratch, 0);
}

void callOrFail(runtime& rt, std::string_view routine, const std::string& failed, Cond negative) {
    rt.call(routine);
    rt.p->Text.Test(rax, rax);
    rt.p->Text.Jcc(negative, failed);
}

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

void appendText(runtime& rt, Reg base, Slot list) {
    Text& t = rt.p->Text;
    t.Mov(r8, rdx);
    t.Mov(rdx, rax);
    t.Load(rax, base, list);
    t.MovImm(rcx, 16);
    rt.call("list_append");
}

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

void strListItem(Text& t, Reg list, Reg index, Reg count, Reg item, const std::string& done,
                 Cond past) {
    t.Load(count, list, 8);
    t.Cmp(index, count);
    t.Jcc(past, done);
    t.Load(item, list, 0);
    t.ShlImm(index, 4);
    t.Add(item, index);
}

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
