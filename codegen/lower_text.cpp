// The lowering of STR, the eighteen text operations: the operand words, still on the
// machine stack, are loaded into the registers of the operation's routine, the routine is
// called, the text operands (and the list of join) are released and the result is pushed.
// Beside them the text primitives the library modules are written with: FIND, MASK and
// UTF8_VALID.
#include <array>
#include <string>
#include <string_view>

#include "codegen/lower.h"
#include "codegen/routine.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

using ir::StrSub;

namespace {

// One operation: its routine, its operand words from the top of the stack and the register
// each is loaded into, the words released afterwards, and whether it gives a text.
struct textOp {
    std::string_view routine;
    std::vector<Reg> words;
    std::vector<int64_t> drop;
    bool text;
};

const textOp& textOpOf(int64_t b) {
    static const std::array<textOp, ir::kStrSubCount> ops = [] {
        const textOp one{"", {rdx, rsi}, {1}, true};
        const textOp two{"", {rcx, rdi, rdx, rsi}, {1, 3}, false};
        const textOp pad{"str_pad", {r8, rdi, rcx, rdx, rsi}, {1, 4}, true};
        std::array<textOp, ir::kStrSubCount> table;
        auto set = [&](StrSub sub, textOp op) { table[size_t(sub)] = std::move(op); };
        auto named = [&](StrSub sub, textOp op, std::string_view routine, bool text) {
            op.routine = routine;
            op.text = text;
            set(sub, std::move(op));
        };
        named(StrSub::Upper, one, "str_upper", true);
        named(StrSub::Lower, one, "str_lower", true);
        named(StrSub::Trim, one, "str_trim", true);
        named(StrSub::Contains, two, "str_contains", false);
        named(StrSub::Starts, two, "str_starts", false);
        named(StrSub::Ends, two, "str_ends", false);
        named(StrSub::Index, two, "str_index", false);
        named(StrSub::Split, two, "str_split", false);
        named(StrSub::Fields, one, "str_fields", false);
        named(StrSub::Chars, one, "str_chars", false);
        set(StrSub::Replace, {"str_replace", {r9, r8, rcx, rdi, rdx, rsi}, {1, 3, 5}, true});
        set(StrSub::Part, {"str_part", {r9, r8, rdx, rsi}, {3}, true});
        set(StrSub::Join, {"str_join", {rcx, rdi, rax}, {1, 2}, true});
        named(StrSub::Len, one, "str_len", false);
        set(StrSub::Lpad, pad);
        set(StrSub::Rpad, pad);
        named(StrSub::Category, one, "str_category", true);
        set(StrSub::Cut, {"str_cut", {r9, r8, rdx, rsi}, {3}, true});
        return table;
    }();
    if (b < 0 || b >= int64_t(ops.size())) Faultf("codegen: STR of text operation %d", b);
    return ops[size_t(b)];
}

}  // namespace

std::pair<int64_t, std::vector<bool>> strStackEffect(int64_t b) {
    const textOp& op = textOpOf(b);
    // split, fields and chars give a list; the other results that are no text are scalars.
    const StrSub sub = StrSub(b);
    const bool list = sub == StrSub::Split || sub == StrSub::Fields || sub == StrSub::Chars;
    std::vector<bool> pushes = op.text ? std::vector<bool>{true, false} : std::vector<bool>{list};
    return {int64_t(op.words.size()), pushes};
}

void strMethodCode(Program& p, runtime& rt, const ir::Instr& in,
                   const std::function<void()>& position) {
    const textOp& op = textOpOf(in.B);
    Text& t = p.Text;
    for (size_t i = 0; i < op.words.size(); i++) t.Load(op.words[i], rsp, int32_t(8 * i));
    const StrSub sub = StrSub(in.B);
    if (sub == StrSub::Part || sub == StrSub::Cut) position();
    if (sub == StrSub::Lpad || sub == StrSub::Rpad) t.MovImm(r9, sub == StrSub::Lpad ? 0 : 1);
    rt.call(op.routine);
    std::vector<Reg> results = {rax};
    if (op.text) results.push_back(rdx);
    done(p, rt, int64_t(op.words.size()), op.drop, results);
}

bool lowerText(lowering& l, const ir::Instr& in) {
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    switch (in.Op) {
        case ir::STR:
            strMethodCode(p, rt, in, [&] { loadPos(p, l.prog, in.Arg, r10, r11); });
            return true;
        case ir::UTF8_VALID:
            word(t, rsi, 1);
            word(t, rdx, 0);
            rt.call(ir::Utf8Sub(in.B) == ir::Utf8Sub::Crc32 ? "crc32" : "utf8_valid");
            done(p, rt, 2, {1}, {rax});
            return true;
        case ir::FIND: {
            const std::string none = rt.uniq(".Lfind_none");
            const std::string found = rt.uniq(".Lfind_found");
            word(t, r8, 0);
            word(t, rcx, 1);
            word(t, rdi, 2);
            word(t, rdx, 3);
            word(t, rsi, 4);
            t.MovImm(rax, -1);
            t.Test(r8, r8);
            t.Jcc(Cond::S, none);
            t.Cmp(r8, rdx);
            t.Jcc(Cond::A, none);
            t.Add(rsi, r8);
            t.Sub(rdx, r8);
            rt.call("str_find");
            word(t, r8, 0);
            t.Test(rax, rax);
            t.Jcc(Cond::S, none);
            t.Add(rax, r8);
            t.Jmp(found);
            t.Label(none);
            t.Label(found);
            done(p, rt, 5, {2, 4}, {rax});
            return true;
        }
        case ir::MASK: {
            // The key repeats over the data; an empty key leaves the data as they are.
            word(t, rsi, 3);
            word(t, rdx, 2);
            rt.call("make_str");
            t.Mov(r8, rax);
            t.Mov(r9, rdx);
            word(t, r10, 1);
            word(t, rsi, 0);
            t.Xor32(rcx, rcx);
            t.Xor32(rdi, rdi);
            const std::string loop = rt.uniq(".Lmask");
            const std::string end = rt.uniq(".Lmask_end");
            const std::string wrapped = rt.uniq(".Lmask_key");
            t.Test(rsi, rsi);
            t.Jcc(Cond::E, end);
            t.Label(loop);
            t.Cmp(rcx, r9);
            t.Jcc(Cond::AE, end);
            loadByteAt(t, rax, rax, rdi, r10);
            loadByteAt(t, rdx, r11, r8, rcx);
            t.Xor(rdx, rax);
            t.StoreByte(r11, 0, dl);
            t.Inc(rcx);
            t.Inc(rdi);
            t.Cmp(rdi, rsi);
            t.Jcc(Cond::B, wrapped);
            t.Xor32(rdi, rdi);
            t.Label(wrapped);
            t.Jmp(loop);
            t.Label(end);
            t.Mov(rax, r8);
            t.Mov(rdx, r9);
            done(p, rt, 4, {1, 3}, {rax, rdx});
            return true;
        }
        default:
            return false;
    }
}

}  // namespace mivo::codegen
