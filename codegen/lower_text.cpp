// The lowering of STR, the eighteen text operations: the operand words, still on the
// machine stack, are loaded into the registers of the operation's routine, the routine is
// called, the text operands (and the list of join) are released and the result is pushed.
#include <array>
#include <string_view>

#include "codegen/lower.h"

namespace mivo::codegen {

using namespace assembler;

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
    static const std::array<textOp, 18> ops = [] {
        const textOp one{"", {rdx, rsi}, {1}, true};
        const textOp two{"", {rcx, rdi, rdx, rsi}, {1, 3}, false};
        const textOp pad{"str_pad", {r8, rdi, rcx, rdx, rsi}, {1, 4}, true};
        auto named = [](textOp op, std::string_view routine, bool text) {
            op.routine = routine;
            op.text = text;
            return op;
        };
        return std::array<textOp, 18>{
            named(one, "str_upper", true),
            named(one, "str_lower", true),
            named(one, "str_trim", true),
            named(two, "str_contains", false),
            named(two, "str_starts", false),
            named(two, "str_ends", false),
            named(two, "str_index", false),
            named(two, "str_split", false),
            named(one, "str_fields", false),
            named(one, "str_chars", false),
            textOp{"str_replace", {r9, r8, rcx, rdi, rdx, rsi}, {1, 3, 5}, true},
            textOp{"str_part", {r9, r8, rdx, rsi}, {3}, true},
            textOp{"str_join", {rcx, rdi, rax}, {1, 2}, true},
            named(one, "str_len", false),
            pad,
            pad,
            named(one, "str_category", true),
            textOp{"str_cut", {r9, r8, rdx, rsi}, {3}, true},
        };
    }();
    if (b < 0 || b >= int64_t(ops.size())) Faultf("codegen: STR of text operation %d", b);
    return ops[size_t(b)];
}

}  // namespace

std::pair<int64_t, std::vector<bool>> strStackEffect(int64_t b) {
    const textOp& op = textOpOf(b);
    // split, fields and chars give a list; the other results that are no text are scalars.
    const bool list = b == 7 || b == 8 || b == 9;
    std::vector<bool> pushes = op.text ? std::vector<bool>{true, false} : std::vector<bool>{list};
    return {int64_t(op.words.size()), pushes};
}

void strMethodCode(Program& p, runtime& rt, const ir::Instr& in,
                   const std::function<void()>& position) {
    const textOp& op = textOpOf(in.B);
    Text& t = p.Text;
    for (size_t i = 0; i < op.words.size(); i++) t.Load(op.words[i], rsp, int32_t(8 * i));
    if (in.B == 11 || in.B == 17) position();
    if (in.B == 14 || in.B == 15) t.MovImm(r9, in.B == 14 ? 0 : 1);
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
