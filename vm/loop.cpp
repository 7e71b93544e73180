// The interpreter loop: one dispatch per instruction over the compact code, the operand stack
// top kept in a local, and calls, returns and unwinding done by moving indexes, never by
// recursing on the C++ stack.
#include <charconv>
#include <cmath>
#include <limits>

#include "floatfmt/floatfmt.h"
#include "support/format.h"
#include "vm/machine.h"
#include "vm/vm.h"

namespace mivo::vm {

namespace {

double asFloat(int64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

support::Error notBuilt(const ir::Program& p, int64_t at) {
    return support::NewError(
        support::Format("vm: op %s is not built yet", ir::String(p.Code[at].Op)));
}

}  // namespace

support::Error Loop::Top() {
    pc_ = 0;
    base_ = -1;
    depthBase_ = 0;
    return execute();
}

bool Loop::raise(Value err, support::Error* end) {
    if (handlers_.empty()) {
        // Everything printed comes out before the error line.
        (void)run_.output.Flush();
        *end = support::MakeError<RuntimeError>(Describe(*reinterpret_cast<const ErrV*>(err.p)));
        return false;
    }
    const Handler h = handlers_.back();
    handlers_.pop_back();
    stack_.CutTo(h.depth);
    if (static_cast<int64_t>(frames_.size()) > h.frames) {
        const Frame& f = frames_[h.frames];
        for (int64_t k = f.calleeBase; k < slotTop_; k++) slotStack_[k] = Value();
        slotTop_ = f.calleeBase;
        base_ = f.callerBase;
        frames_.resize(h.frames);
    }
    pending_ = std::move(err);
    pc_ = h.catchAt;
    return true;
}

bool Loop::raiseCode(int64_t code, std::string msg, int64_t pos, support::Error* end) {
    ErrV* e = new ErrV(code, MakeStr(msg), run_.strings[pos]);
    return raise(Value::Adopt(&e->h), end);
}

bool Loop::call(int64_t n, int64_t pos, Value env, support::Error* end) {
    if (depthBase_ + static_cast<int64_t>(frames_.size()) >= kMaxDepth) {
        return raiseCode(
            10, support::Format("too many nested calls (more than %d)", kMaxDepth - depthBase_),
            pos, end);
    }
    const ir::Func& f = run_.program.Funcs[n];
    if (f.Fast) {
        *end = support::NewError(
            support::Format("vm: the native version of %s is not built yet", f.Name));
        return false;
    }
    frames_.push_back(Frame{pc_, base_, slotTop_});
    const int64_t need = slotTop_ + f.Slots;
    if (need > static_cast<int64_t>(slotStack_.size())) {
        size_t grown = slotStack_.empty() ? 1024 : slotStack_.size();
        while (static_cast<int64_t>(grown) < need) grown *= 2;
        slotStack_.resize(grown);
    }
    base_ = slotTop_;
    slotTop_ = need;
    Value* s = slotStack_.data() + base_;
    for (size_t j = f.ParamSlots.size(); j-- > 0;) {
        --stack_.top_;
        s[f.ParamSlots[j]] = std::move(*stack_.top_);
    }
    if (f.Env) s[f.EnvSlot] = std::move(env);
    pc_ = f.Entry + 1;
    return true;
}

void Loop::ret() {
    const Frame f = frames_.back();
    frames_.pop_back();
    for (int64_t k = f.calleeBase; k < slotTop_; k++) slotStack_[k] = Value();
    slotTop_ = f.calleeBase;
    base_ = f.callerBase;
    pc_ = f.ret;
}

support::Error Loop::execute() {
    const Code* const code = run_.code.data();
    const ir::Program& program = run_.program;
    Output& out = run_.output;
    const Code* ip = code + pc_;
    Value* sp = stack_.top_;
    Value* limit = stack_.limit();
    Value* slots = this->slots();
    support::Error end;

    // The loop's registers go back to the members before anything that looks at them, and
    // come back after anything that may have moved them (a raise, a call, a grown array).
#define SAVE()            \
    do {                  \
        stack_.top_ = sp; \
        pc_ = ip - code;  \
    } while (0)
#define RESTORE()               \
    do {                        \
        sp = stack_.top_;       \
        limit = stack_.limit(); \
        ip = code + pc_;        \
        slots = this->slots();  \
    } while (0)
#define ROOM()                      \
    do {                            \
        if (sp == limit) {          \
            stack_.top_ = sp;       \
            stack_.Grow();          \
            sp = stack_.top_;       \
            limit = stack_.limit(); \
        }                           \
    } while (0)
#define PUSH_I(x)    \
    do {             \
        ROOM();      \
        sp->i = (x); \
        ++sp;        \
    } while (0)
#define PUSH_V(v)  \
    do {           \
        ROOM();    \
        *sp = (v); \
        ++sp;      \
    } while (0)
    // Raises error `code` at position text `pos`: continue at the handler, or end the loop.
#define RAISE_CODE(code_, msg, pos)                              \
    do {                                                         \
        SAVE();                                                  \
        if (!raiseCode((code_), (msg), (pos), &end)) return end; \
        RESTORE();                                               \
    } while (0)
#define RAISE(err)                           \
    do {                                     \
        SAVE();                              \
        if (!raise((err), &end)) return end; \
        RESTORE();                           \
    } while (0)
#define INT_BINARY(expr)            \
    do {                            \
        const int64_t b = sp[-1].i; \
        const int64_t a = sp[-2].i; \
        sp[-2].i = (expr);          \
        --sp;                       \
    } while (0)
#define FLOAT_BINARY(expr)                  \
    do {                                    \
        const double b = asFloat(sp[-1].i); \
        const double a = asFloat(sp[-2].i); \
        sp[-2].i = FloatBits(expr);         \
        --sp;                               \
    } while (0)
#define FLOAT_COMPARE(expr)                 \
    do {                                    \
        const double b = asFloat(sp[-1].i); \
        const double a = asFloat(sp[-2].i); \
        sp[-2].i = (expr) ? 1 : 0;          \
        --sp;                               \
    } while (0)
    // Display can meet a kind of value whose support is not built yet; that ends the run.
#define DISPLAY_FAULT()                                   \
    do {                                                  \
        if (!run_.display.Fault.empty()) {                \
            SAVE();                                       \
            return support::NewError(run_.display.Fault); \
        }                                                 \
    } while (0)

    for (;;) {
        const Code& in = *ip++;
        switch (in.op) {
            case ir::PUSH_INT:
            case ir::PUSH_FLOAT:
                PUSH_I(in.a);
                break;
            case ir::PUSH_STR:
                PUSH_V(run_.strings[in.a]);
                break;
            case ir::ADD:
                INT_BINARY(wrapAdd(a, b));
                break;
            case ir::SUB:
                INT_BINARY(wrapSub(a, b));
                break;
            case ir::MUL:
                INT_BINARY(wrapMul(a, b));
                break;
            case ir::DIV:
            case ir::MOD: {
                const int64_t b = sp[-1].i;
                const int64_t a = sp[-2].i;
                if (b == 0) {
                    sp -= 2;
                    RAISE_CODE(1, "division by zero", in.a);
                    break;
                }
                // -1 is its own case: the smallest integer divided by it overflows.
                int64_t r;
                if (in.op == ir::DIV)
                    r = b == -1 ? wrapSub(0, a) : a / b;
                else
                    r = b == -1 ? 0 : a % b;
                sp[-2].i = r;
                --sp;
                break;
            }
            case ir::NEG:
                sp[-1].i = wrapSub(0, sp[-1].i);
                break;
            case ir::TO_BYTE:
                sp[-1].i &= 0xFF;
                break;
            case ir::AND:
                INT_BINARY(a & b);
                break;
            case ir::OR:
                INT_BINARY(a | b);
                break;
            case ir::XOR:
                INT_BINARY(a ^ b);
                break;
            case ir::SHL:
            case ir::SHR: {
                const int64_t b = sp[-1].i;
                const int64_t a = sp[-2].i;
                if (b < 0) {
                    sp -= 2;
                    RAISE_CODE(1, support::Format("cannot shift by %d", b), in.a);
                    break;
                }
                int64_t r;
                if (in.op == ir::SHL)
                    r = b >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(a) << b);
                else
                    r = a >> (b >= 64 ? 63 : b);
                sp[-2].i = r;
                --sp;
                break;
            }
            case ir::EQ:
                INT_BINARY(a == b);
                break;
            case ir::NE:
                INT_BINARY(a != b);
                break;
            case ir::LT:
                INT_BINARY(a < b);
                break;
            case ir::LE:
                INT_BINARY(a <= b);
                break;
            case ir::GT:
                INT_BINARY(a > b);
                break;
            case ir::GE:
                INT_BINARY(a >= b);
                break;
            case OP_EQ_REF:
            case OP_NE_REF: {
                const bool same = sp[-1].p == sp[-2].p;
                sp[-1] = Value();
                sp[-2] = Value(static_cast<int64_t>(same == (in.op == OP_EQ_REF)));
                --sp;
                break;
            }
            case ir::STR_EQ: {
                const Heap* b = sp[-1].p;
                const Heap* a = sp[-2].p;
                const bool eq = a == b || (a && b && sp[-1].s() == sp[-2].s());
                sp[-1] = Value();
                sp[-2] = Value(static_cast<int64_t>(eq));
                --sp;
                break;
            }
            case ir::FADD:
                FLOAT_BINARY(a + b);
                break;
            case ir::FSUB:
                FLOAT_BINARY(a - b);
                break;
            case ir::FMUL:
                FLOAT_BINARY(a * b);
                break;
            case ir::FDIV:
                FLOAT_BINARY(a / b);
                break;
            case ir::FNEG:
                sp[-1].i ^= std::numeric_limits<int64_t>::min();
                break;
            case ir::FEQ:
                FLOAT_COMPARE(a == b);
                break;
            case ir::FNE:
                FLOAT_COMPARE(a != b);
                break;
            case ir::FLT:
                FLOAT_COMPARE(a < b);
                break;
            case ir::FLE:
                FLOAT_COMPARE(a <= b);
                break;
            case ir::FGT:
                FLOAT_COMPARE(a > b);
                break;
            case ir::FGE:
                FLOAT_COMPARE(a >= b);
                break;
            case ir::NOT:
                sp[-1].i ^= 1;
                break;
            case ir::JUMP:
                ip = code + in.a;
                break;
            case ir::JUMP_IF_FALSE:
                --sp;
                if (sp->i == 0) ip = code + in.a;
                break;
            case ir::LOAD_INT:
            case ir::LOAD_STR:
                PUSH_V(slots[in.a]);
                break;
            case ir::STORE_INT:
            case ir::STORE_STR:
                --sp;
                slots[in.a] = std::move(*sp);
                break;
            case ir::LOAD_GLOBAL:
                PUSH_V(run_.globals[in.a]);
                break;
            case ir::FLAG:
                PUSH_V(run_.flags[in.a]);
                break;
            case ir::DROP:
                --sp;
                *sp = Value();
                break;
            case ir::DROP_VAR:
            case ir::FUNC:
            case ir::NO_AESNI:
            case ir::RETYPE:
                break;
            case ir::DUP:
                PUSH_V(sp[-1]);
                break;
            case ir::PUSH_FUNC:
                PUSH_V(run_.funcs[in.a]);
                break;

            case ir::PRINT_INT: {
                char buf[24];
                const auto r = std::to_chars(buf, buf + sizeof buf, sp[-1].i);
                *r.ptr = '\n';
                out.Write(buf, static_cast<size_t>(r.ptr - buf) + 1);
                --sp;
                break;
            }
            case ir::PRINT_STR:
                out.Write(sp[-1].s());
                sp[-1] = Value();
                --sp;
                if (in.a == 0)
                    out.Put('\n');
                else
                    (void)out.Flush();
                break;
            case ir::PRINT_BOOL:
                --sp;
                if (sp->i != 0)
                    out.Write("true\n", 5);
                else
                    out.Write("false\n", 6);
                break;
            case ir::PRINT_FLOAT: {
                char buf[floatfmt::kMaxText + 1];
                const size_t n = floatfmt::FormatTo(asFloat(sp[-1].i), buf);
                buf[n] = '\n';
                out.Write(buf, n + 1);
                --sp;
                break;
            }
            case ir::PRINT_VALUE:
                run_.display.Show(out, sp[-1], in.a, false);
                DISPLAY_FAULT();
                out.Put('\n');
                sp[-1] = Value();
                --sp;
                break;
            case ir::TO_STR: {
                Value s = run_.display.ToStr(sp[-1], in.b);
                DISPLAY_FAULT();
                sp[-1] = std::move(s);
                break;
            }
            case ir::CONCAT: {
                const int64_t n = in.a;
                if (n == 0) {
                    PUSH_I(0);
                    break;
                }
                Value* first = sp - n;
                size_t total = 0;
                Value* only = nullptr;  // the one non-empty text, while there is one
                int64_t nonEmpty = 0;
                for (Value* v = first; v < sp; v++) {
                    if (v->p) {
                        total += static_cast<size_t>(reinterpret_cast<const Str*>(v->p)->len);
                        only = v;
                        nonEmpty++;
                    }
                }
                Value joined;
                if (nonEmpty == 1) {
                    joined = std::move(*only);
                } else if (nonEmpty > 1) {
                    Str* s = AllocStr(total);
                    char* w = s->data();
                    for (Value* v = first; v < sp; v++) {
                        if (!v->p) continue;
                        const std::string_view t = v->s();
                        std::memcpy(w, t.data(), t.size());
                        w += t.size();
                    }
                    joined = Value::Adopt(&s->h);
                }
                while (sp > first) {
                    --sp;
                    *sp = Value();
                }
                *sp++ = std::move(joined);
                break;
            }
            case ir::PROMPT: {
                --sp;
                Value shown = std::move(*sp);
                out.Write(shown.s());
                (void)out.Flush();
                std::string line;
                if (!run_.input.ReadLine(line)) {
                    RAISE_CODE(7, "end of input", in.a);
                    break;
                }
                if (!line.empty() && line.back() == '\n') line.pop_back();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                ReadResult r = ReadAs(line, in.b);
                if (!r.ok) {
                    RAISE_CODE(6,
                               support::Format("invalid input \"%s\": %s", line, Expectation(in.b)),
                               in.a);
                    break;
                }
                PUSH_V(std::move(r.value));
                break;
            }
            case ir::CONVERT: {
                --sp;
                Value a = std::move(*sp);
                const int64_t at = ip - code - 1;
                Converted c = run_.display.Convert(a, in.b, program.Code[at].T);
                if (!c.fault.empty()) {
                    SAVE();
                    return support::NewError(c.fault);
                }
                if (!c.msg.empty()) {
                    RAISE_CODE(11, std::move(c.msg), in.a);
                    break;
                }
                *sp++ = std::move(c.value);
                break;
            }

            case ir::PUSH_NIL:
                PUSH_I(0);
                break;
            case ir::IS_NIL: {
                const bool nil = sp[-1].p == nullptr;
                sp[-1] = Value(static_cast<int64_t>(nil));
                break;
            }
            case ir::MAKE_ERROR: {
                const int64_t c = sp[-2].i;
                if (c < 100) {
                    sp[-1] = Value();
                    sp -= 2;
                    RAISE_CODE(5,
                               support::Format("error code %d is reserved for Mivo's own "
                                               "errors (use 100 or more)",
                                               c),
                               in.a);
                    break;
                }
                ErrV* e = new ErrV(c, std::move(sp[-1]), run_.strings[in.a]);
                --sp;
                *(sp - 1) = Value::Adopt(&e->h);
                break;
            }
            case ir::THROW: {
                --sp;
                Value err = std::move(*sp);
                if (!err.p) {
                    RAISE_CODE(4, "cannot throw nil", in.a);
                    break;
                }
                if (in.b == 0) reinterpret_cast<ErrV*>(err.p)->pos = run_.strings[in.a];
                RAISE(std::move(err));
                break;
            }
            case ir::ERR_CODE:
            case ir::ERR_MESSAGE: {
                --sp;
                Value err = std::move(*sp);
                const bool wantCode = in.op == ir::ERR_CODE;
                if (!err.p) {
                    RAISE_CODE(
                        4,
                        std::string("cannot read .") + (wantCode ? "code" : "message") + " of nil",
                        in.a);
                    break;
                }
                const ErrV* e = reinterpret_cast<const ErrV*>(err.p);
                if (wantCode)
                    *sp = Value(e->code);
                else
                    *sp = e->msg;
                ++sp;
                break;
            }
            case ir::TRY_BEGIN:
                handlers_.push_back(
                    Handler{in.a, sp - stack_.base(), static_cast<int64_t>(frames_.size())});
                break;
            case ir::TRY_END:
                if (!handlers_.empty()) handlers_.pop_back();
                break;
            case ir::CATCH:
                PUSH_V(std::move(pending_));
                break;
            case ir::FAIL: {
                --sp;
                ErrV* e = new ErrV(in.b, std::move(*sp), run_.strings[in.a]);
                RAISE(Value::Adopt(&e->h));
                break;
            }

            case ir::CALL:
                SAVE();
                if (!call(in.a, in.b, Value(), &end)) return end;
                RESTORE();
                break;
            case ir::RET:
                if (frames_.empty()) {
                    SAVE();
                    return support::NewError(support::Format(
                        "vm: malformed program: RET with no open call at %d", ip - code - 1));
                }
                SAVE();
                ret();
                if (pc_ < 0) return {};  // a coroutine's function has returned
                RESTORE();
                break;

            case ir::HALT:
            case OP_END:
                SAVE();
                return out.Flush();
            case OP_UNKNOWN: {
                SAVE();
                const int64_t at = ip - code - 1;
                return support::NewError(support::Format("vm: unknown opcode %v at %d",
                                                         ir::String(program.Code[at].Op), at));
            }
            default:
                SAVE();
                return notBuilt(program, ip - code - 1);
        }
    }
#undef SAVE
#undef RESTORE
#undef ROOM
#undef PUSH_I
#undef PUSH_V
#undef RAISE_CODE
#undef RAISE
#undef INT_BINARY
#undef FLOAT_BINARY
#undef FLOAT_COMPARE
#undef DISPLAY_FAULT
}

}  // namespace mivo::vm
