// Which operand words hold references, instruction by instruction: the IR's types followed
// through the stack effect of every operation that the generator lowers. An unwinding releases
// exactly these words of an abandoned frame, so no int is ever taken for an object.
#include <optional>

#include "codegen/buffers.h"
#include "codegen/frames.h"
#include "codegen/lower.h"
#include "codegen/maps.h"
#include "ir/library.h"
#include "ir/subops.h"

namespace mivo::codegen {

namespace {

// What an instruction does to the operand stack: the words it takes, and for each word it
// leaves (deepest first) whether it holds a reference. Nothing for an operation whose effect
// is not known here.
struct effect {
    int64_t pops = 0;
    std::vector<bool> pushes;
};

std::vector<bool> wordsOf(ir::Type t) {
    if (t == ir::NoValue) return {};
    if (t.Words() == 2) return {t.Counted(), false};
    return {t.Counted()};
}

int64_t sizeOf(const std::vector<ir::Type>& types) {
    int64_t w = 0;
    for (ir::Type t : types) w += t.Words();
    return w;
}

// The effect the op table gives every instruction of the op.
effect fixedEffect(const ir::StackEffect& s) {
    effect e{s.pops, {}};
    for (char w : s.pushes) e.pushes.push_back(w == 'r');
    return e;
}

std::optional<effect> effectOf(const ir::Program& prog, const ir::Instr& in) {
    using E = effect;
    if (in.Op >= ir::kOpCount) return std::nullopt;
    const ir::StackEffect& fixed = ir::kOps[in.Op].effect;
    if (fixed.kind == ir::Effect::Fixed) return fixedEffect(fixed);
    if (fixed.kind == ir::Effect::Unknown) return std::nullopt;
    const int64_t e = in.B == 2 ? 2 : 1;
    switch (in.Op) {
        // The copy's word is the one under it: operandRefs copies it.
        case ir::DUP:
            return E{0, {true}};
        case ir::DROP:
            return E{in.Arg, {}};
        case ir::VEC_MATH:
            return E{ir::VecMathSub(in.B) == ir::VecMathSub::Norm ? 1 : 2, {false}};
        // The word stays, reference or not.
        case ir::RETYPE:
        // Nothing follows a return in its frame.
        case ir::RET:
            return E{0, {}};
        case ir::LOAD_INT:
            return E{0, {in.T.Counted()}};
        case ir::LOAD_STR:
            return E{0, {in.T.Counted(), false}};
        case ir::LOAD_GLOBAL:
            if (in.B == 2) return E{0, {in.T.Counted(), false}};
            return E{0, {in.T.Counted()}};
        case ir::TO_STR:
            return E{ir::Type(in.B).Words(), {true, false}};
        case ir::CONCAT:
            if (in.Arg <= 1) return E{0, {}};
            return E{2 * in.Arg, {true, false}};
        case ir::PROMPT:
            return E{2, wordsOf(in.B == ir::TypeStr ? ir::TypeStr : ir::Type(in.B))};
        case ir::SYSTEM_ROOTS:
            return E{ir::RootsSub(in.B) == ir::RootsSub::Chain ? 1 : 0, {true}};
        case ir::SPAWN:
            return E{sizeOf(in.T.Sig().Params) + 1, {}};
        // Lists; the list of LIST_PUSH stays on the stack.
        case ir::LIST_PUSH:
            return E{e, {}};
        case ir::LIST_APPEND:
            return E{e + 1, {}};
        case ir::LIST_GET:
            if (!in.T.IsList()) return std::nullopt;
            return E{2, wordsOf(in.T.Elem())};
        case ir::LIST_SET:
            return E{e + 2, {}};
        case ir::WALK_GET: {
            const ir::Type h(in.B);
            if (h.IsList()) return E{2, wordsOf(h.Elem())};
            if (!h.Hashed()) return std::nullopt;
            std::vector<bool> words = wordsOf(h.Key());
            if (h.IsMap()) {
                for (bool b : wordsOf(h.Elem())) words.push_back(b);
            }
            return E{2, words};
        }
        // Maps and sets, B the collection type.
        case ir::MAP_PUSH:
        case ir::MAP_SET:
        case ir::MAP_GET:
        case ir::MAP_HAS:
        case ir::MAP_REMOVE: {
            const ir::Type h(in.B);
            if (!h.Hashed()) return std::nullopt;
            const layout lo = layoutOf(h);
            switch (in.Op) {
                case ir::MAP_PUSH:
                    return E{lo.kw() + lo.vw, {}};
                case ir::MAP_SET:
                    return E{lo.kw() + lo.vw + 1, {}};
                case ir::MAP_GET:
                    return E{lo.kw() + 1, wordsOf(h.Elem())};
                case ir::MAP_HAS:
                    return E{lo.kw() + 1, {false}};
                default:
                    return E{lo.kw() + 1, {}};
            }
        }
        // Objects: the object of OBJ_INIT stays on the stack.
        case ir::OBJ_INIT:
        case ir::SET_FIELD:
        case ir::GET_FIELD: {
            const ir::Type t(in.Arg);
            if (!t.IsObj() || in.B < 0 || size_t(in.B) >= t.Obj()->Fields.size()) {
                return std::nullopt;
            }
            const ir::Type f = t.Obj()->Fields[size_t(in.B)].Type;
            if (in.Op == ir::OBJ_INIT) return E{f.Words(), {}};
            if (in.Op == ir::SET_FIELD) return E{f.Words() + 1, {}};
            return E{1, wordsOf(f)};
        }
        case ir::CALL: {
            if (in.Arg < 0 || size_t(in.Arg) >= prog.Funcs.size()) return std::nullopt;
            const ir::Func& f = prog.Funcs[size_t(in.Arg)];
            return E{f.ArgWords(), wordsOf(f.Result)};
        }
        case ir::CALL_VALUE:
            return E{sizeOf(in.T.Sig().Params) + 1, wordsOf(in.T.Sig().Result)};
        // crypto and the byte encodings
        case ir::HASH:
            return E{ir::HashKeySub(in.B) == ir::HashKeySub::Hmac ? 4 : 2, wordsOf(ir::TypeStr)};
        case ir::CONVERT:
            return E{ir::Type(in.B).Words(), wordsOf(in.T)};
        case ir::STR: {
            const auto [pops, pushes] = strStackEffect(in.B);
            return E{pops, pushes};
        }
        case ir::CALL_TRAIT: {
            const ir::Trait* trait = in.T.Trait();
            if (!trait || in.Arg < 0 || size_t(in.Arg) >= trait->Methods.size()) {
                return std::nullopt;
            }
            const ir::TraitMethod& m = trait->Methods[size_t(in.Arg)];
            return E{1 + sizeOf(m.Params), wordsOf(m.Result)};
        }
        // The random module: its operands by sub-operation, and what it leaves.
        case ir::RNG:
            switch (ir::RngSub(in.B)) {
                case ir::RngSub::Seed:
                    return E{1, {}};
                case ir::RngSub::Int:
                case ir::RngSub::Float:
                    return E{2, {false}};
                case ir::RngSub::Float0:
                case ir::RngSub::Bool0:
                    return E{0, {false}};
                case ir::RngSub::Bool:
                    return E{1, {false}};
                case ir::RngSub::Pick:
                    if (!in.T.IsList()) return std::nullopt;
                    return E{1, wordsOf(in.T.Elem())};
                case ir::RngSub::PickStr:
                    return E{2, {true, false}};
                case ir::RngSub::Shuffle:
                    return E{1, {}};
                case ir::RngSub::Sample:
                    return E{2, {true}};
                default:
                    return std::nullopt;
            }
        // Whole files: the path (and the data) in, the contents, flag or size out.
        case ir::FILE_READ:
            return E{2, wordsOf(ir::Type(in.B))};
        case ir::FILE_WRITE:
            return E{ir::Type(in.B) == ir::TypeStr ? 4 : 3, {}};
        // File handles: the handle and its operands in; the bytes read, a size or a flag out.
        case ir::HANDLE_IO:
            switch (ir::HandleSub(in.B)) {
                case ir::HandleSub::Write:
                    return E{4, {}};
                case ir::HandleSub::Read:
                    return E{3, {true, false}};
                default:  // map
                    return E{3, {true}};
            }
        case ir::HANDLE:
            switch (ir::HandleSub(in.B)) {
                case ir::HandleSub::Size:
                    return E{1, {false}};
                case ir::HandleSub::Cut:
                    return E{2, {}};
                case ir::HandleSub::Share:
                case ir::HandleSub::Own:
                    return E{3, {false}};
                case ir::HandleSub::Release:
                    return E{3, {}};
                default:  // sync, close
                    return E{1, {}};
            }
        default: {
            // buffers
            if (const auto b = bufStackEffect(in)) return E{b->pops, b->pushes};
            // The instruction of an internal primitive takes its arguments and leaves its result.
            const auto p = ir::PrimitiveEffectOf(in.Op, in.B);
            if (!p) return std::nullopt;
            return E{p->pops, p->pushes};
        }
    }
}

// The instructions after which nothing falls through to the next one.
bool endsFlow(ir::Op op) {
    return op == ir::JUMP || op == ir::RET || op == ir::HALT || op == ir::THROW || op == ir::FAIL;
}

}  // namespace

std::vector<stackRefs> operandRefs(const ir::Program& prog) {
    const size_t n = prog.Code.size();
    std::vector<stackRefs> out(n);
    // The stack at each jump target, from the first jump seen that leads there.
    std::vector<std::optional<std::vector<bool>>> atTarget(n + 1);
    std::optional<std::vector<bool>> stack = std::vector<bool>{};
    // Once an operation's effect is unknown, the rest of its function is too.
    bool lost = false;
    for (size_t i = 0; i < n; i++) {
        const ir::Instr& in = prog.Code[i];
        if (in.Op == ir::FUNC) {
            stack = std::vector<bool>{};
            lost = false;
        } else if (!stack && atTarget[i]) {
            stack = atTarget[i];
        }
        if (!stack || lost) {
            out[i].exact = false;
            stack.reset();
            continue;
        }
        out[i].counted = *stack;
        const auto eff = effectOf(prog, in);
        if (!eff || eff->pops > int64_t(stack->size())) {
            out[i].exact = false;
            lost = true;
            continue;
        }
        if (in.Op == ir::PROMPT && in.B != ir::TypeStr) {
            // The answer's text lies above the prompt's words while it is converted.
            out[i].counted.push_back(true);
        }
        if (in.Op == ir::DUP) {
            // The copy holds a reference of its own, as the word under it does.
            if (stack->empty()) {
                out[i].exact = false;
                lost = true;
                continue;
            }
            stack->push_back(stack->back());
            continue;
        }
        stack->resize(stack->size() - size_t(eff->pops));
        if (in.Op == ir::JUMP || in.Op == ir::JUMP_IF_FALSE || in.Op == ir::TRY_BEGIN) {
            if (in.Arg >= 0 && size_t(in.Arg) <= n && !atTarget[size_t(in.Arg)]) {
                atTarget[size_t(in.Arg)] = *stack;
            }
        }
        stack->insert(stack->end(), eff->pushes.begin(), eff->pushes.end());
        if (endsFlow(in.Op)) stack.reset();
    }
    return out;
}

}  // namespace mivo::codegen
