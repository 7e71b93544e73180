// The lowering of the buffer instructions and of the conversions to and from buffers. Operands
// lie on the machine stack, the last on top; `done` releases the buffer (and a written str,
// list or buffer) after the routine has run.
#include "codegen/buffers.h"

#include "codegen/runtime/buffers.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The read kinds that take no operand besides the buffer: a byte, the rest as bytes or text.
bool readsAlone(int64_t kind) {
    // Both the lowering and bufStackEffect take their operand counts from this answer, which keeps
    // the two in step.
    return ir::ReadsAlone(ir::BufReadSub(kind));
}

// The read kinds that give a str (two words).
bool readsText(int64_t kind) {
    using enum ir::BufReadSub;
    const ir::BufReadSub r = ir::BufReadSub(kind);
    return r == Str || r == RestStr || r == UntilStr;
}

// Whether a read kind gives a counted value.
bool readsCounted(int64_t kind) {
    using enum ir::BufReadSub;
    const ir::BufReadSub r = ir::BufReadSub(kind);
    // Phrased as exclusions: a read kind added later counts as a reference unless it is listed
    // here.
    return r != Byte && r != Uint && r != Int && r != Float;
}

// in.B is the type of the written value. In each case the number given to done is the count of
// operand words, and the list after it names the slots that hold references, slot 0 being the top.
void writeCode(Program& p, runtime& rt, const ir::Instr& in,
               const std::function<void()>& position) {
    Text& t = p.Text;
    switch (in.B) {
        case int64_t(ir::TypeInt):
            t.Load(rcx, rsp, 0);
            t.Load(rdx, rsp, 8);
            t.Load(rax, rsp, 16);
            // Loaded last, right before the call, because it fills r8 and r9 for the routine's
            // error message.
            position();
            rt.call("buf_write_int");
            done(p, rt, 3, {2}, {});
            return;
        case int64_t(ir::TypeByte):
        case int64_t(ir::TypeFloat):
            t.Load(rdx, rsp, 0);
            t.Load(rax, rsp, 8);
            // One routine stores both kinds; rcx tells it how many bytes, 1 or 8.
            t.MovImm(rcx, in.B == int64_t(ir::TypeByte) ? 1 : 8);
            rt.call("buf_put_num");
            done(p, rt, 2, {1}, {});
            return;
        case int64_t(ir::TypeStr):
            t.Load(rcx, rsp, 0);
            t.Load(rsi, rsp, 8);
            t.Load(rax, rsp, 16);
            rt.call("buf_put");
            // A str is two words, its length on top of its reference, so slot 1 is the text and
            // slot 2 the buffer.
            done(p, rt, 3, {1, 2}, {});
            return;
        case int64_t(ir::TypeBuffer):
            t.Load(rdx, rsp, 0);
            t.Load(rax, rsp, 8);
            rt.call("buf_put_buf");
            done(p, rt, 2, {0, 1}, {});
            return;
        default:  // a [byte]
            t.Load(rdx, rsp, 0);
            t.Load(rax, rsp, 8);
            rt.call("buf_put_list");
            done(p, rt, 2, {0, 1}, {});
            return;
    }
}

void subCode(Program& p, runtime& rt, const ir::Instr& in, const std::function<void()>& position) {
    Text& t = p.Text;
    using enum ir::BufSub;
    const ir::BufSub sub = ir::BufSub(in.B);
    if (sub == Skip) {
        // checked like a read, then the position moves
        t.Load(rcx, rsp, 0);
        t.Load(rax, rsp, 8);
        position();
        t.MovImm(r10, 1);
        rt.call("buf_need");
        // Loaded again from the stack, since the call may have changed the registers. The position
        // moves only once the check has passed: at 4, a skip of 3 leaves it at 7.
        t.Load(rcx, rsp, 0);
        t.Load(rax, rsp, 8);
        t.Load(rdx, rax, bufPos);
        t.Add(rdx, rcx);
        t.Store(rax, bufPos, rdx);
        done(p, rt, 2, {1}, {});
        return;
    }
    t.Load(rax, rsp, 0);
    switch (sub) {
        case Reset:
            t.StoreImm(rax, bufPos, 0);
            break;
        case Position:
            t.Load(rcx, rax, bufPos);
            break;
        case Remaining:
            t.Load(rcx, rax, bufLen);
            t.Load(rdx, rax, bufPos);
            // With 10 bytes held and the position at 4, this gives 6.
            t.Sub(rcx, rdx);
            break;
        case Len:
            t.Load(rcx, rax, bufLen);
            break;
        case Big:
            // Only the flag changes; bytes already in the buffer stay as they are.
            t.StoreImm(rax, bufBig, 1);
            break;
        case Little:
            t.StoreImm(rax, bufBig, 0);
            break;
        default:
            Faultf("codegen: unknown buffer operation %d", in.B);
    }
    // These three leave a plain number, the rest leave nothing; bufStackEffect must say the same.
    const bool gives = sub == Position || sub == Remaining || sub == Len;
    done(p, rt, 1, {0}, gives ? std::vector<Reg>{rcx} : std::vector<Reg>{});
}

// Files and folders are converted just like a str, as two words.
bool isText(ir::Type t) {
    return t == ir::TypeStr || t == ir::TypeFile || t == ir::TypeFolder;
}

}  // namespace

bool bufOp(ir::Op op) {
    return ir::InFamily(op, ir::Family::Buffers);
}

// Anything that is not BUF_NEW, BUF_WRITE or BUF_READ is lowered as BUF, so callers should ask
// bufOp first.
void bufCode(Program& p, runtime& rt, const ir::Instr& in, const std::function<void()>& position) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::BUF_NEW:
            rt.call("buf_new");
            t.Push(rax);
            return;
        case ir::BUF_WRITE:
            writeCode(p, rt, in, position);
            return;
        case ir::BUF_READ: {
            const std::string name = bufReadName(in.B);
            const int64_t operands = readsAlone(in.B) ? 1 : 2;
            if (operands == 1) {
                t.Load(rax, rsp, 0);
            } else {
                t.Load(rcx, rsp, 0);
                t.Load(rax, rsp, 8);
            }
            // A byte that the buffer holds, the read of every key and most numbers of protobuf
            // data, is read in place; every other read, and every error, in the routine.
            const auto taken = ir::BufReadSub(in.B);
            const bool oneByte = taken == ir::BufReadSub::Byte || taken == ir::BufReadSub::Uint;
            // Each read needs labels of its own, as a program may contain many.
            const std::string call = oneByte ? rt.uniq(".Lbread_call") : "";
            const std::string read = oneByte ? rt.uniq(".Lbread_done") : "";
            if (oneByte) {
                // A Uint read has its width in rcx, and only width 1 can be done in place. A Byte
                // read has no such operand.
                if (taken == ir::BufReadSub::Uint) {
                    t.CmpImm(rcx, 1);
                    t.Jcc(Cond::NE, call);
                }
                byteIfThere(t, call);
                t.Jmp(read);
                t.Label(call);
            }
            // Only the path through the routine needs the position. It also relies on rax and rcx
            // as loaded above, so the in-place attempt must leave them intact when it jumps here.
            position();
            rt.call(name);
            // Both paths meet with the result in rax, and from here on the operands are dropped in
            // the same way.
            if (oneByte) t.Label(read);
            done(p, rt, operands, {operands - 1},
                 readsText(in.B) ? std::vector<Reg>{rax, rdx} : std::vector<Reg>{rax});
            return;
        }
        default:
            subCode(p, rt, in, position);
            return;
    }
}

void bufConvert(Program& p, runtime& rt, const ir::Instr& in) {
    Text& t = p.Text;
    const ir::Type from(in.B), to(in.T);
    // Buffer to buffer emits nothing: the operand and its reference stay where they are.
    if (from == to) return;
    if (to == ir::TypeBuffer) {
        if (isText(from)) {
            t.Load(rcx, rsp, 0);
            t.Load(rsi, rsp, 8);
            rt.call("buf_text");
            done(p, rt, 2, {1}, {rax});
        } else {
            rt.call("buf_new");
            t.Load(rdx, rsp, 0);
            // The list is loaded before this push, while it is still on top. The push keeps the
            // new buffer across the call, and the pop puts the list back in slot 0, where done
            // releases it.
            t.Push(rax);
            rt.call("buf_put_list");
            t.Pop(rax);
            done(p, rt, 1, {0}, {rax});
        }
        return;
    }
    t.Load(rax, rsp, 0);
    if (isText(to)) {
        t.Load(rsi, rax, bufData);
        t.Load(rcx, rax, bufLen);
        rt.call("buf_str");
        done(p, rt, 1, {0}, {rax, rdx});
    } else {
        // The length comes first, because the next load overwrites the buffer's address in rax.
        t.Load(rdx, rax, bufLen);
        t.Load(rax, rax, bufData);
        rt.call("text_bytes");
        done(p, rt, 1, {0}, {rax});
    }
}

// Must match what the lowering above pops and pushes, word for word. A str write, for example,
// takes 3 words and leaves none.
std::optional<bufEffect> bufStackEffect(const ir::Instr& in) {
    switch (in.Op) {
        case ir::BUF_WRITE:
            return bufEffect{in.B == int64_t(ir::TypeInt) || in.B == int64_t(ir::TypeStr) ? 3 : 2,
                             {}};
        case ir::BUF_READ: {
            // Checked before the number is used as a read kind; one out of range has no known
            // effect.
            if (in.B < 0 || in.B >= ir::kBufReadSubCount) return std::nullopt;
            const int64_t pops = readsAlone(in.B) ? 1 : 2;
            // The reference is pushed first and the length after it, which puts the length on top.
            if (readsText(in.B)) return bufEffect{pops, {true, false}};
            return bufEffect{pops, {readsCounted(in.B)}};
        }
        case ir::BUF:
            switch (ir::BufSub(in.B)) {
                case ir::BufSub::Skip:
                    return bufEffect{2, {}};
                case ir::BufSub::Position:
                case ir::BufSub::Remaining:
                case ir::BufSub::Len:
                    return bufEffect{1, {false}};
                default:
                    return bufEffect{1, {}};
            }
        default:
            return std::nullopt;
    }
}

}  // namespace mivo::codegen
