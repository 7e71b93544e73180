// The lowering of STR, the eighteen text operations: the operand words, still on the
// machine stack, are loaded into the registers of the operation's routine, the routine is
// called, the text operands (and the list of join) are released and the result is pushed.
#include <array>
#include <string_view>

#include "codegen/lower.h"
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
    if (in.Op != ir::STR) return false;
    strMethodCode(l.p, l.rt, in, [&] { loadPos(l.p, l.prog, in.Arg, r10, r11); });
    return true;
}

}  // namespace mivo::codegen
