// Which interpolation pieces hold no reference: a forward walk from each literal text and
// each int's TO_STR over the operations that can lie between a piece and its join.
#include "codegen/pieces.h"

#include <algorithm>

#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The join that takes the text made by instruction from, and the stack word of the text's
// address at the join (0 = the top), or -1 when the text may go elsewhere or program code
// may run before the join.
std::pair<int64_t, int64_t> joinOf(const ir::Program& prog, const std::vector<bool>& target,
                                   int64_t from) {
    // Words above the text's two.
    int64_t above = 0;
    for (size_t k = size_t(from) + 1; k < prog.Code.size(); k++) {
        if (target[k]) return {-1, -1};
        const ir::Instr& in = prog.Code[k];
        switch (in.Op) {
            case ir::PUSH_STR:
            case ir::LOAD_STR:
                above += 2;
                break;
            case ir::PUSH_INT:
                above += 1;
                break;
            case ir::LOAD_INT:
                if (in.T.Counted()) return {-1, -1};
                above += 1;
                break;
            case ir::ADD:
            case ir::SUB:
            case ir::MUL:
            case ir::DIV:
            case ir::MOD:
            case ir::AND:
            case ir::OR:
            case ir::XOR:
                if (above < 2) return {-1, -1};
                above -= 1;
                break;
            case ir::NEG:
            case ir::NOT:
                if (above < 1) return {-1, -1};
                break;
            case ir::TO_STR:
                if (in.B != int64_t(ir::TypeInt) || above < 1) return {-1, -1};
                above += 1;
                break;
            case ir::CONCAT:
                if (in.Arg < 2) return {-1, -1};
                if (2 * in.Arg >= above + 2) return {int64_t(k), above + 1};
                above -= 2 * in.Arg - 2;
                break;
            default:
                return {-1, -1};
        }
    }
    return {-1, -1};
}

}  // namespace

textPieces findPieces(const ir::Program& prog) {
    std::vector<bool> target(prog.Code.size() + 1, false);
    for (const ir::Instr& in : prog.Code) {
        if ((in.Op == ir::JUMP || in.Op == ir::JUMP_IF_FALSE || in.Op == ir::TRY_BEGIN) &&
            in.Arg >= 0 && size_t(in.Arg) <= prog.Code.size()) {
            target[size_t(in.Arg)] = true;
        }
    }
    textPieces pieces;
    for (size_t i = 0; i < prog.Code.size(); i++) {
        const ir::Instr& in = prog.Code[i];
        const bool digits = in.Op == ir::TO_STR && in.B == int64_t(ir::TypeInt);
        if (in.Op != ir::PUSH_STR && !digits) continue;
        const auto [join, word] = joinOf(prog, target, int64_t(i));
        if (join < 0) continue;
        if (digits) pieces.digits.insert(int64_t(i));
        pieces.uncounted[join].push_back(word);
    }
    return pieces;
}

std::string digitsSym(int64_t i) {
    return support::Format("mivo_digits%d", i);
}

void intTextCode(lowering& l, int64_t i) {
    Text& t = l.p.Text;
    t.Pop(rax);
    if (l.pieces && l.pieces->digits.count(i)) {
        const std::string room = digitsSym(i);
        if (!l.p.Data.Has(room)) l.p.Data.Ascii(room, std::string(kDigitsRoom, '\0'));
        t.LeaRIP(rdi, room);
        t.AddImm(rdi, kDigitsRoom);
        l.rt.call("itoa_back");
        t.Push(rsi);
        t.Sub(rdi, rsi);
        t.Push(rdi);
        return;
    }
    l.rt.call("int_str");
    t.Push(rax);
    t.Push(rdx);
}

void concatCode(lowering& l, int64_t i, const ir::Instr& in) {
    if (in.Arg <= 1) return;
    const std::vector<int64_t>* uncounted = nullptr;
    if (l.pieces) {
        if (auto it = l.pieces->uncounted.find(i); it != l.pieces->uncounted.end()) {
            uncounted = &it->second;
        }
    }
    // Every other piece is released by its address word.
    std::vector<int64_t> drop;
    for (int64_t k = 0; k < in.Arg; k++) {
        const int64_t w = 2 * k + 1;
        if (uncounted && std::find(uncounted->begin(), uncounted->end(), w) != uncounted->end())
            continue;
        drop.push_back(w);
    }
    l.p.Text.MovImm(rcx, int32_t(in.Arg));
    l.rt.call("concat");
    done(l.p, l.rt, 2 * in.Arg, drop, {rax, rdx});
}

}  // namespace mivo::codegen
