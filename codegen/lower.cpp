// The generic lowering of the IR operations: the core ones here (constants, integer and float
// arithmetic, comparisons, jumps, slots and globals, printing, interpolation and console input,
// errors and try), every other family's in its own file.
#include "codegen/lower.h"

#include <string>

#include "codegen/buffers.h"
#include "codegen/coroutines.h"
#include "codegen/crypto.h"
#include "codegen/files.h"
#include "codegen/folders.h"
#include "codegen/frames.h"
#include "codegen/handles.h"
#include "codegen/json.h"
#include "codegen/net.h"
#include "codegen/random.h"
#include "codegen/vec.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

// Puts the address of string n in a and its length in bytes in b. An index outside the table stops
// code generation before the table is read.
void loadPos(Program& p, const ir::Program& prog, int64_t n, Reg a, Reg b) {
    if (n < 0 || size_t(n) >= prog.Strings.size()) Faultf("codegen: string %d out of range", n);
    p.Text.LeaRIP(a, strSym(n));
    p.Text.MovImm(b, int32_t(prog.Strings[size_t(n)].size()));
}

// The signed condition for an integer comparison. GE is the default branch, so any other operation
// passed here would quietly compare as GE too.
Cond compareCond(ir::Op op) {
    switch (op) {
        case ir::EQ:
            return Cond::E;
        case ir::NE:
            return Cond::NE;
        case ir::LT:
            return Cond::L;
        case ir::LE:
            return Cond::LE;
        case ir::GT:
            return Cond::G;
        default:
            return Cond::GE;
    }
}

// Reads the n-th word from the top of the stack without popping it; word 0 is the top. A two-word
// text has its length at 0 and its address at 1. Each push moves every number up by one.
void word(Text& t, Reg r, int64_t n) {
    t.Load(r, rsp, int32_t(8 * n));
}

namespace {

[[noreturn]] void unsupported(ir::Op op) {
    Faultf("codegen: unsupported op %s", ir::String(op));
}

// Pops the right operand into xmm1 and the left into xmm0.
void floatOp(Program& p) {
    // Floats travel on the stack as their raw 64 bits, so they pass through general registers on
    // the way to the xmm ones. The right operand was pushed last and comes off first.
    p.Text.Pop(rcx);
    p.Text.Pop(rax);
    p.Text.MovqToX(xmm0, rax);
    p.Text.MovqToX(xmm1, rcx);
}

// Pushes 1 when the comparison of xmm0 with xmm1 holds, else 0; NaN makes all but "!=" false.
void floatCompare(Program& p, ir::Op op) {
    // Ucomisd sets the carry flag both for "below" and for NaN, so only A and AE are false on NaN.
    // Less-than is therefore made by swapping the operands: 1 < 2 is tested as 2 above 1.
    Text& t = p.Text;
    switch (op) {
        case ir::FLT:
            t.Ucomisd(xmm1, xmm0);
            t.SetCC(Cond::A, al);
            break;
        case ir::FLE:
            t.Ucomisd(xmm1, xmm0);
            t.SetCC(Cond::AE, al);
            break;
        case ir::FGT:
            t.Ucomisd(xmm0, xmm1);
            t.SetCC(Cond::A, al);
            break;
        case ir::FGE:
            t.Ucomisd(xmm0, xmm1);
            t.SetCC(Cond::AE, al);
            break;
        case ir::FEQ:
            // NaN sets the zero flag as if the operands were equal, but also the parity flag.
            // Equality needs E and NP together; the default branch below takes the exact opposite,
            // NE or P.
            t.Ucomisd(xmm0, xmm1);
            t.SetCC(Cond::E, al);
            t.SetCC(Cond::NP, cl);
            t.And8(al, cl);
            break;
        default:  // FNE
            t.Ucomisd(xmm0, xmm1);
            t.SetCC(Cond::NE, al);
            t.SetCC(Cond::P, cl);
            t.Or8(al, cl);
            break;
    }
    // SetCC writes one byte only. The rest of rax must be cleared, since JUMP_IF_FALSE tests the
    // whole word.
    t.MovzxByte(rax, al);
    t.Push(rax);
}

// The core of the language: constants, arithmetic, comparisons, jumps, slots and globals,
// printing, interpolation and console input, errors and try.
void lowerCore(lowering& l, int64_t i, const ir::Instr& in) {
    // The operand stack is the machine stack. Plain words are popped and their result pushed.
    // Operands that may hold references are mostly read in place with word() and then given to
    // done, which is told how many words they take, which of those hold references (counted from
    // the top) and which registers hold the result.
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    const ir::Program& prog = l.prog;
    // The position text goes into whichever register pair the called routine leaves free: rsi and
    // rdx when the operands are in rax and rcx, r8 and r9 when rsi and rdx are already taken.
    auto posRsi = [&] { loadPos(p, prog, in.Arg, rsi, rdx); };
    auto posR8 = [&] { loadPos(p, prog, in.Arg, r8, r9); };
    auto slot = [](int64_t s) { return slotOffset(s); };

    switch (in.Op) {
        // ---- Constants and the stack
        case ir::PUSH_INT:
            // A push takes a 32-bit immediate and sign-extends it, so -1 fits, while 2147483648
            // has to go through rax.
            if (in.Arg >= INT32_MIN && in.Arg <= INT32_MAX) {
                t.PushImm(int32_t(in.Arg));
            } else {
                t.MovAbs(rax, in.Arg);
                t.Push(rax);
            }
            break;
        case ir::PUSH_STR:
            if (in.Arg < 0 || size_t(in.Arg) >= prog.Strings.size()) {
                Faultf("codegen: string %d out of range", in.Arg);
            }
            // The address goes first and the length on top, the order every two-word text has on
            // the stack.
            t.LeaRIP(rax, strSym(in.Arg));
            t.Push(rax);
            t.PushImm(int32_t(prog.Strings[size_t(in.Arg)].size()));
            break;
        case ir::PUSH_FLOAT:
            // in.Arg holds the bits of the double, not a number to convert.
            t.MovAbs(rax, in.Arg);
            t.Push(rax);
            break;
        case ir::PUSH_NIL:
            t.PushImm(0);
            break;
        case ir::CONCURRENT:
            t.PushImm(1);
            break;
        case ir::IS_WINDOWS: {
            using enum ir::PlatformSub;
            const auto platform = ir::PlatformSub(in.B);
            // Settled while generating code. On a Linux target, asking for Built gives 1 and
            // asking for Windows gives 0.
            t.PushImm(platform == Built || (l.windows && platform == Windows) ? 1 : 0);
            break;
        }
        case ir::DROP:
            if (in.T.Counted()) {
                // in.Arg is the size in words, and the reference is in the deepest one: for a text
                // of 2 words that is word 1, its address.
                done(p, rt, in.Arg, {in.Arg - 1}, {});
            } else {
                done(p, rt, in.Arg, {}, {});
            }
            break;
        case ir::DUP:
            // The copy takes a reference of its own, so that both words can be released
            // separately. Unlike LOAD_INT, this doesn't look at in.T first.
            t.Load(rax, rsp, 0);
            t.Push(rax);
            rt.call("ref");
            break;

        // ---- Integer arithmetic
        case ir::ADD:
        case ir::SUB:
        case ir::MUL:
        case ir::AND:
        case ir::OR:
        case ir::XOR:
            // The right operand is on top, which matters for SUB: after pushing 7 and 2, rcx = 2
            // and rax = 7, giving 5. Results that overflow 64 bits wrap around.
            t.Pop(rcx);
            t.Pop(rax);
            switch (in.Op) {
                case ir::ADD:
                    t.Add(rax, rcx);
                    break;
                case ir::SUB:
                    t.Sub(rax, rcx);
                    break;
                case ir::MUL:
                    t.IMul(rax, rcx);
                    break;
                case ir::AND:
                    t.And(rax, rcx);
                    break;
                case ir::OR:
                    t.Or(rax, rcx);
                    break;
                default:
                    t.Xor(rax, rcx);
                    break;
            }
            t.Push(rax);
            break;
        case ir::DIV:
        case ir::MOD:
            t.Pop(rcx);
            t.Pop(rax);
            posRsi();
            // One routine gives both answers, the quotient in rax and the remainder in rdx; the
            // operation only chooses which is pushed.
            rt.call("divmod");
            t.Push(in.Op == ir::DIV ? rax : rdx);
            break;
        case ir::SHL:
        case ir::SHR:
            t.Pop(rcx);
            t.Pop(rax);
            posRsi();
            // The whole count reaches the routine in rcx. A bare x86 shift would look at its low
            // six bits only and treat a shift by 64 as a shift by 0.
            rt.call(in.Op == ir::SHL ? "shl" : "shr");
            t.Push(rax);
            break;
        case ir::NEG:
            t.Pop(rax);
            t.Neg(rax);
            t.Push(rax);
            break;
        case ir::TO_BYTE:
            t.Pop(rax);
            // Keeps the low eight bits: 300 becomes 44 and -1 becomes 255.
            t.MovzxByte(rax, al);
            t.Push(rax);
            break;
        case ir::NOT:
            t.Pop(rax);
            // Flips the lowest bit only, so the operand has to be exactly 0 or 1.
            t.XorImm(rax, 1);
            t.Push(rax);
            break;

        // ---- Comparisons
        case ir::EQ:
        case ir::NE:
        case ir::LT:
        case ir::LE:
        case ir::GT:
        case ir::GE:
            if (in.T.IsFunc()) {
                // Function values hold references, so they are read in place and released by done.
                // The result is fixed in rax before that, because the release would change the
                // flags.
                word(t, rcx, 0);
                word(t, rax, 1);
                t.Cmp(rax, rcx);
                t.SetCC(compareCond(in.Op), al);
                t.MovzxByte(rax, al);
                done(p, rt, 2, {0, 1}, {rax});
            } else {
                t.Pop(rcx);
                t.Pop(rax);
                t.Cmp(rax, rcx);
                t.SetCC(compareCond(in.Op), al);
                t.MovzxByte(rax, al);
                t.Push(rax);
            }
            break;
        case ir::STR_EQ:
        case ir::STR_LESS:
            // The routine compares the text in rsi and rcx with the one in rdi and rdx. Normally
            // the first pair is the left operand; Swapped loads the pairs the other way round, so
            // the same routine answers whether the right text is less than the left.
            if (in.Op == ir::STR_LESS && ir::StrLessSub(in.B) == ir::StrLessSub::Swapped) {
                word(t, rcx, 0);
                word(t, rsi, 1);
                word(t, rdx, 2);
                word(t, rdi, 3);
            } else {
                word(t, rdx, 0);
                word(t, rdi, 1);
                word(t, rcx, 2);
                word(t, rsi, 3);
            }
            rt.call(in.Op == ir::STR_EQ ? "str_eq" : "str_less");
            done(p, rt, 4, {1, 3}, {rax});
            break;
        case ir::IS_NIL:
            word(t, rax, 0);
            t.Test(rax, rax);
            t.SetCC(Cond::E, cl);
            t.MovzxByte(rcx, cl);
            done(p, rt, 1, {0}, {rcx});
            break;
        case ir::IS_OBJ: {
            // A nil trait or optional is no object of any type.
            const std::string nil = rt.uniq(".Lisobj_nil");
            word(t, rax, 0);
            t.Mov(rdx, rax);
            t.Test(rax, rax);
            t.Jcc(Cond::E, nil);
            // The word 16 bytes before an object holds the address of its type's release routine,
            // which serves as the type's identity. For nil, rdx stays 0, which matches no routine,
            // so the answer is 0.
            t.Load(rdx, rax, -16);
            t.Label(nil);
            t.LeaRIP(rcx, rt.release(ir::Type(in.B)));
            t.Cmp(rdx, rcx);
            t.SetCC(Cond::E, al);
            t.MovzxByte(rax, al);
            done(p, rt, 1, {0}, {rax});
            break;
        }

        // ---- Floats
        case ir::FADD:
        case ir::FSUB:
        case ir::FMUL:
        case ir::FDIV:
            floatOp(p);
            switch (in.Op) {
                case ir::FADD:
                    t.Addsd(xmm0, xmm1);
                    break;
                case ir::FSUB:
                    t.Subsd(xmm0, xmm1);
                    break;
                case ir::FMUL:
                    t.Mulsd(xmm0, xmm1);
                    break;
                default:
                    t.Divsd(xmm0, xmm1);
                    break;
            }
            t.MovqFromX(rax, xmm0);
            t.Push(rax);
            break;
        case ir::FNEG:
            t.Pop(rax);
            // Flipping the sign bit also turns 0.0 into -0.0, which subtracting from zero would
            // not.
            t.Btc(rax, 63);
            t.Push(rax);
            break;
        case ir::FEQ:
        case ir::FNE:
        case ir::FLT:
        case ir::FLE:
        case ir::FGT:
        case ir::FGE:
            floatOp(p);
            floatCompare(p, in.Op);
            break;
        case ir::RETYPE:  // the same word, read as another type
            break;
        case ir::FSQRT:
        case ir::F32_BITS:
            t.Pop(rax);
            t.MovqToX(xmm0, rax);
            if (in.Op == ir::FSQRT) {
                t.Sqrtsd(xmm0, xmm0);
            } else {
                // Writes only the low 32 bits of xmm0 and leaves the double's upper half in place.
                // For 1.0 the word is then 0x3FF000003F800000, and the shifts below leave
                // 0x3F800000.
                t.Cvtsd2ss(xmm0, xmm0);
            }
            t.MovqFromX(rax, xmm0);
            if (in.Op == ir::F32_BITS) {
                // The float32's bits alone, the upper half zero.
                t.ShlImm(rax, 32);
                t.ShrImm(rax, 32);
            }
            t.Push(rax);
            break;

        // ---- Jumps
        case ir::JUMP:
            t.Jmp(irLabel(in.Arg));
            break;
        case ir::JUMP_IF_FALSE:
            t.Pop(rax);
            t.Test(rax, rax);
            t.Jcc(Cond::E, irLabel(in.Arg));
            break;

        // ---- Slots and globals
        case ir::LOAD_INT:
            t.Load(rax, rbp, slot(in.Arg));
            t.Push(rax);
            // The slot keeps its own reference, so the pushed copy needs another. ref finds the
            // value in rax.
            if (in.T.Counted()) rt.call("ref");
            break;
        case ir::LOAD_STR:
            t.Load(rax, rbp, slot(in.Arg));
            t.Push(rax);
            t.Load(rcx, rbp, slot(in.Arg + 1));
            t.Push(rcx);
            if (in.T.Counted()) rt.call("ref");
            break;
        case ir::STORE_INT:
            t.Pop(rcx);
            // The reference on the stack moves into the slot, so none is added. With Replaces the
            // old value is released only after the new one is in place, so the slot never holds a
            // released address. Otherwise the old word is simply overwritten.
            if (ir::StoreSub(in.B) == ir::StoreSub::Replaces) {
                t.Load(rax, rbp, slot(in.Arg));
                t.Store(rbp, slot(in.Arg), rcx);
                rt.call("unref");
            } else {
                t.Store(rbp, slot(in.Arg), rcx);
            }
            break;
        case ir::STORE_STR:
            t.Pop(rdx);
            t.Pop(rcx);
            t.Load(rax, rbp, slot(in.Arg));
            t.Store(rbp, slot(in.Arg), rcx);
            t.Store(rbp, slot(in.Arg + 1), rdx);
            if (ir::StoreSub(in.B) == ir::StoreSub::Replaces) rt.call("unref");
            break;
        case ir::DROP_VAR:
            // A drop marked AtEnd produces no code unless memCheck is on. In the other cases the
            // slot is cleared before the release, so it doesn't keep a stale address.
            if (ir::DropVarSub(in.B) == ir::DropVarSub::AtEnd && !l.memCheck) break;
            t.Load(rax, rbp, slot(in.Arg));
            t.StoreImm(rbp, slot(in.Arg), 0);
            rt.unrefValue(in.T);
            break;
        case ir::LOAD_GLOBAL:
            // Globals are slots of the main frame, reached through its saved rbp because the
            // current frame may be another function's. Global 3 is at -32, and the second word of
            // a two-word value lies just below it, at -40.
            t.LoadRIP(rcx, "mivo_main_rbp");
            t.Load(rax, rcx, int32_t(-8 * in.Arg - 8));
            t.Push(rax);
            if (in.B == 2) {
                t.Load(rdx, rcx, int32_t(-8 * in.Arg - 16));
                t.Push(rdx);
            }
            if (in.T.Counted()) rt.call("ref");
            break;
        case ir::FLAG: {
            const ir::Type type = prog.Flags.at(size_t(in.Arg)).Type;
            pushFlag(p, in.Arg, type);
            if (type == ir::TypeStr) {
                // The pushed text takes a reference of its own.
                word(t, rax, 1);
                rt.call("ref");
            }
            break;
        }

        // ---- Printing and text
        case ir::PRINT_STR:
        case ir::STDERR:
            // Standard output is written as it is printed, so nothing waits to go out before
            // a text to standard error.
            word(t, rdx, 0);
            word(t, rsi, 1);
            if (in.Op == ir::STDERR) {
                rt.call("write_err");
            } else {
                rt.call("write");
                // A non-zero in.Arg prints the text without a line end. STDERR never adds one.
                if (in.Arg == 0) rt.call("newline");
            }
            done(p, rt, 2, {1}, {});
            break;
        case ir::PRINT_INT:
        case ir::PRINT_BOOL:
        case ir::PRINT_FLOAT:
        case ir::PRINT_VALUE: {
            const ir::Type type = in.Op == ir::PRINT_INT     ? ir::TypeInt
                                  : in.Op == ir::PRINT_BOOL  ? ir::TypeBool
                                  : in.Op == ir::PRINT_FLOAT ? ir::TypeFloat
                                                             : ir::Type(in.Arg);
            word(t, rax, 0);
            rt.call(rt.showTop(type));
            rt.call("newline");
            // Only PRINT_VALUE can carry a counted type; the other three print plain words with
            // nothing to release.
            if (in.Op == ir::PRINT_VALUE && type.Counted()) {
                done(p, rt, 1, {0}, {});
            } else {
                done(p, rt, 1, {}, {});
            }
            break;
        }
        case ir::TO_STR: {
            const ir::Type g(in.B);
            if (g == ir::TypeInt) {
                intTextCode(l, i);
                break;
            }
            const int64_t words = g.Words();
            // The text is made by running the printing routine with its output captured between
            // cap_begin and cap_end, so it reads just as it would when printed. The operand is
            // loaded after cap_begin and stays on the stack until done, so it outlives the
            // capture.
            rt.call("cap_begin");
            if (words == 2) {
                word(t, rdx, 0);
                word(t, rsi, 1);
            } else {
                word(t, rax, 0);
            }
            rt.call(g == ir::TypeJSON ? std::string("show_json_text") : rt.showTop(g));
            rt.call("cap_end");
            if (g.Counted()) {
                done(p, rt, words, {words - 1}, {rax, rdx});
            } else {
                done(p, rt, words, {}, {rax, rdx});
            }
            break;
        }
        case ir::CONCAT:
            concatCode(l, i, in);
            break;
        case ir::CONVERT:
            convertCode(l, i, in);
            break;
        case ir::PROMPT:
            word(t, rdx, 0);
            word(t, rsi, 1);
            posR8();
            rt.call("prompt");
            if (in.B == ir::TypeStr) {
                done(p, rt, 2, {1}, {rsi, rdx});
            } else {
                if (in.B < 0 || in.B >= ir::kBasicTypes)
                    Faultf("codegen: prompt for type %d", in.B);
                // The line read is pushed to keep its reference while it is converted, its length
                // still in rdx. That makes three words: the line's address at 0, the prompt's
                // length at 1 and its address at 2. Hence done releases 0 and 2.
                t.Push(rsi);
                if (l.site) l.site();
                posR8();
                rt.call("input_" + std::string(ir::kBasicNames[in.B]));
                done(p, rt, 3, {0, 2}, {rax});
            }
            break;
        // ---- Errors and try
        case ir::MAKE_ERROR:
            // The text's length and address come off first, then the word below them. Nothing here
            // releases the text afterwards.
            t.Pop(rdx);
            t.Pop(rsi);
            t.Pop(rdi);
            posR8();
            rt.call("user_error");
            t.Push(rax);
            break;
        case ir::FAIL:
            t.Pop(rdx);
            t.Pop(rsi);
            posR8();
            // in.B takes the place of the word MAKE_ERROR pops into rdi. The new error stays in
            // rax, where raise expects it.
            t.MovImm(rdi, int32_t(in.B));
            rt.call("make_error");
            rt.call("raise");
            break;
        case ir::THROW:
            t.Pop(rax);
            // An error thrown again is raised as it is; only a first throw passes a position text.
            if (ir::ThrowSub(in.B) == ir::ThrowSub::Again) {
                rt.call("raise");
            } else {
                posRsi();
                rt.call("throw");
            }
            break;
        case ir::ERR_CODE:
        case ir::ERR_MESSAGE: {
            const std::string ok = support::Format(".Lok%d", i);
            word(t, rax, 0);
            t.Test(rax, rax);
            t.Jcc(Cond::NE, ok);
            posRsi();
            rt.call(in.Op == ir::ERR_CODE ? "nil_code" : "nil_message");
            t.Label(ok);
            if (in.Op == ir::ERR_CODE) {
                t.Load(rcx, rax, 0);
                done(p, rt, 1, {0}, {rcx});
            } else {
                // The length is read first, because the next load overwrites rax, the error's
                // address. The text then gets its own reference before done releases the error,
                // which might otherwise take the text with it.
                t.Load(rcx, rax, 16);
                t.Load(rax, rax, 8);
                rt.call("ref");
                done(p, rt, 1, {0}, {rax, rcx});
            }
            break;
        }
        case ir::TRY_BEGIN: {
            handlerData(rt);
            // The handler record is six words in the frame: the previous handler at 0, rsp at 8,
            // rbp at 16, the catch address at 24, the depth at 32 and the level at 40. With in.B =
            // 2 it runs from rbp - 64 up to rbp - 16.
            t.Lea(rcx, rbp, int32_t(-8 * in.B - 48));
            if (l.hasFuncs) {
                t.LoadRIP(rax, "mivo_depth");
                t.Store(rcx, 32, rax);
            }
            t.LoadRIP(rax, "mivo_handler");
            t.Store(rcx, 0, rax);
            t.Store(rcx, 8, rsp);
            t.Store(rcx, 16, rbp);
            t.LeaRIP(rax, irLabel(in.Arg));
            t.Store(rcx, 24, rax);
            auto level = prog.TryLevels.find(i);
            // The level is looked up by the index of this instruction; a try without an entry has
            // level 1.
            t.StoreImm(rcx, 40, int32_t(level == prog.TryLevels.end() ? 1 : level->second));
            // The record becomes the current handler only now, when all its fields are filled in.
            t.StoreRIP("mivo_handler", rcx);
            break;
        }
        case ir::TRY_END:
            // Must have the same in.B as its TRY_BEGIN: the previous handler is read back from
            // that record, so tries have to end in the reverse order of their beginning.
            t.Lea(rcx, rbp, int32_t(-8 * in.B - 48));
            t.Load(rax, rcx, 0);
            t.StoreRIP("mivo_handler", rax);
            break;
        case ir::CATCH:
            // The error arrives in rax, so no code may come between the catch label and this push.
            t.Push(rax);
            break;

        default:
            unsupported(in.Op);
    }
}

}  // namespace

// Sends an operation to the lowering of its family. Functions that answer with a bool say whether
// they knew the operation, and a false one ends in unsupported; the branches that return directly
// leave that check to the function they call.
void lowerOp(lowering& l, int64_t i, const ir::Instr& in) {
    // Checked first, because the operation is the index into kOps below.
    if (in.Op >= ir::kOpCount) unsupported(in.Op);
    Program& p = l.p;
    runtime& rt = l.rt;
    auto posR8 = [&] { loadPos(p, l.prog, in.Arg, r8, r9); };
    bool taken = true;
    switch (ir::kOps[in.Op].family) {
        case ir::Family::Core:
            return lowerCore(l, i, in);
        case ir::Family::Lists:
            taken = lowerList(l, i, in);
            break;
        case ir::Family::Maps:
            taken = lowerMap(l, i, in);
            break;
        case ir::Family::Walks:
            // Walks cover both lists and maps. The map lowering is tried only when the list one
            // has declined.
            taken = lowerList(l, i, in) || lowerMap(l, i, in);
            break;
        case ir::Family::Objects:
            taken = objCode(l, in);
            break;
        case ir::Family::Text:
            taken = lowerText(l, in);
            break;
        case ir::Family::Json:
            return jsonCode(p, rt, l.prog, in);
        case ir::Family::Files:
            return fileCode(p, rt, in, posR8);
        case ir::Family::Handles:
            return handleCode(p, rt, in, posR8);
        case ir::Family::Folders:
            return folderCode(p, rt, in, posR8);
        case ir::Family::Buffers:
            return bufCode(p, rt, in, posR8);
        case ir::Family::Net:
            // TCP also shuts, waits for and kills processes.
            if (procOp(in)) return procCode(p, rt, in);
            return tcpCode(p, rt, in, posR8);
        case ir::Family::Proc:
            return procCode(p, rt, in);
        case ir::Family::Crypto:
            // cryptoCode gets only what bigCipherCode turns down.
            if (!bigCipherCode(p, rt, in)) cryptoCode(p, rt, l.prog, in);
            return;
        case ir::Family::Random:
            return rngCode(p, rt, in, posR8);
        case ir::Family::Vectors:
            return vecCode(p, rt, l.prog, in, l.site);
        case ir::Family::Coroutines:
            taken = coCode(p, rt, in);
            break;
        case ir::Family::System:
            taken = lowerSystem(l, in);
            break;
    }
    if (!taken) unsupported(in.Op);
}

}  // namespace mivo::codegen
