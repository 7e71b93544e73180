// The generic lowering of the core IR operations: constants, integer and float arithmetic,
// comparisons, jumps, slots and globals, printing and text, errors and try, the system
// operations and the inline primitives.
#include "codegen/lower.h"

#include <bit>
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
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

void loadPos(Program& p, const ir::Program& prog, int64_t n, Reg a, Reg b) {
    if (n < 0 || size_t(n) >= prog.Strings.size()) Faultf("codegen: string %d out of range", n);
    p.Text.LeaRIP(a, strSym(n));
    p.Text.MovImm(b, int32_t(prog.Strings[size_t(n)].size()));
}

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

namespace {

[[noreturn]] void unsupported(ir::Op op) {
    Faultf("codegen: unsupported op %s", ir::String(op));
}

// Pops the right operand into xmm1 and the left into xmm0.
void floatOp(Program& p) {
    p.Text.Pop(rcx);
    p.Text.Pop(rax);
    p.Text.MovqToX(xmm0, rax);
    p.Text.MovqToX(xmm1, rcx);
}

// Pushes 1 when the comparison of xmm0 with xmm1 holds, else 0; NaN makes all but "!=" false.
void floatCompare(Program& p, ir::Op op) {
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
    t.MovzxByte(rax, al);
    t.Push(rax);
}

// The word n counted from the top of the machine stack (0 = the top).
void word(Text& t, Reg r, int64_t n) {
    t.Load(r, rsp, int32_t(8 * n));
}

// An op of a family lowered in a file of its own that no family lowerer took: its lowerer does
// not exist yet.
bool familyOp(ir::Op op) {
    return op < ir::kOpCount && ir::kOps[op].family != ir::Family::Core;
}

}  // namespace

void lowerCore(lowering& l, int64_t i, const ir::Instr& in) {
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    const ir::Program& prog = l.prog;
    auto posRsi = [&] { loadPos(p, prog, in.Arg, rsi, rdx); };
    auto posR8 = [&] { loadPos(p, prog, in.Arg, r8, r9); };
    auto slot = [](int64_t s) { return slotOffset(s); };

    if (lowerList(l, i, in)) return;
    if (lowerMap(l, i, in)) return;
    if (objCode(l, in)) return;
    if (lowerText(l, in)) return;
    if (in.Op == ir::CONVERT) return convertCode(l, i, in);
    // ---- Float bits and the square root of the float module
    if (in.Op == ir::RETYPE) return;  // the same word, read as another type
    if (in.Op == ir::FSQRT) {
        t.Pop(rax);
        t.MovqToX(xmm0, rax);
        t.Sqrtsd(xmm0, xmm0);
        t.MovqFromX(rax, xmm0);
        t.Push(rax);
        return;
    }
    // The random module.
    if (in.Op == ir::RNG) return rngCode(p, rt, in, posR8);
    if (cryptoOp(in.Op)) return cryptoCode(p, rt, prog, in);
    if (fileOp(in.Op)) return fileCode(p, rt, in, posR8);
    // File handles.
    if (handleOp(in.Op)) return handleCode(p, rt, in, posR8);
    // Folders, renames, permission bits and file times.
    if (folderOp(in.Op)) return folderCode(p, rt, in, posR8);
    // Connections, listeners, UDP and name lookup; processes and commands.
    if (tcpOp(in)) return tcpCode(p, rt, in, posR8);
    if (procOp(in)) return procCode(p, rt, in);
    if (in.Op == ir::STDERR) {
        // Standard output is written as it is printed, so nothing waits to go out first.
        word(t, rdx, 0);
        word(t, rsi, 1);
        rt.call("write_err");
        done(p, rt, 2, {1}, {});
        return;
    }
    // buffers
    if (bufOp(in.Op)) return bufCode(p, rt, in, posR8);
    // JSON values.
    if (jsonOp(in.Op)) return jsonCode(p, rt, prog, in);
    // Vectors and quantized matrices.
    if (vecOp(in.Op)) return vecCode(p, rt, prog, in, l.site);
    if (familyOp(in.Op)) unsupported(in.Op);
    if (in.Op == ir::FLAG) {
        const ir::Type type = prog.Flags.at(size_t(in.Arg)).Type;
        pushFlag(p, in.Arg, type);
        if (type == ir::TypeStr) {
            // The pushed text takes a reference of its own.
            word(t, rax, 1);
            rt.call("ref");
        }
        return;
    }
    if (coCode(p, rt, in)) return;
    if (bigCipherCode(p, rt, in)) return;
    switch (in.Op) {
        // ---- Constants and the stack
        case ir::PUSH_INT:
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
            t.LeaRIP(rax, strSym(in.Arg));
            t.Push(rax);
            t.PushImm(int32_t(prog.Strings[size_t(in.Arg)].size()));
            break;
        case ir::PUSH_FLOAT:
            t.MovAbs(rax, in.Arg);
            t.Push(rax);
            break;
        case ir::PUSH_NIL:
            t.PushImm(0);
            break;
        case ir::CONCURRENT:
            t.PushImm(1);
            break;
        case ir::IS_WINDOWS:
            t.PushImm(in.B == 2 || (l.windows && in.B == 0) ? 1 : 0);
            break;
        case ir::DROP:
            if (in.T.Counted()) {
                done(p, rt, in.Arg, {in.Arg - 1}, {});
            } else {
                done(p, rt, in.Arg, {}, {});
            }
            break;

        // ---- Integer arithmetic
        case ir::ADD:
        case ir::SUB:
        case ir::MUL:
        case ir::AND:
        case ir::OR:
        case ir::XOR:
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
            rt.call("divmod");
            t.Push(in.Op == ir::DIV ? rax : rdx);
            break;
        case ir::SHL:
        case ir::SHR:
            t.Pop(rcx);
            t.Pop(rax);
            posRsi();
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
            t.MovzxByte(rax, al);
            t.Push(rax);
            break;
        case ir::NOT:
            t.Pop(rax);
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
            if (in.Op == ir::STR_LESS && in.B == 1) {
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
        case ir::F32_BITS:
            t.Pop(rax);
            t.MovqToX(xmm0, rax);
            t.Cvtsd2ss(xmm0, xmm0);
            t.MovqFromX(rax, xmm0);
            t.ShlImm(rax, 32);
            t.ShrImm(rax, 32);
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
            if (in.B == 1) {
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
            if (in.B == 1) rt.call("unref");
            break;
        case ir::DROP_VAR:
            if (in.B == 1 && !l.memCheck) break;
            t.Load(rax, rbp, slot(in.Arg));
            t.StoreImm(rbp, slot(in.Arg), 0);
            rt.unrefValue(in.T);
            break;
        case ir::LOAD_GLOBAL:
            t.LoadRIP(rcx, "mivo_main_rbp");
            t.Load(rax, rcx, int32_t(-8 * in.Arg - 8));
            t.Push(rax);
            if (in.B == 2) {
                t.Load(rdx, rcx, int32_t(-8 * in.Arg - 16));
                t.Push(rdx);
            }
            if (in.T.Counted()) rt.call("ref");
            break;

        // ---- Printing and text
        case ir::PRINT_STR:
            word(t, rdx, 0);
            word(t, rsi, 1);
            rt.call("write");
            if (in.Arg == 0) rt.call("newline");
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
                t.Push(rsi);
                if (l.site) l.site();
                posR8();
                rt.call("input_" + std::string(ir::kBasicNames[in.B]));
                done(p, rt, 3, {0, 2}, {rax});
            }
            break;
        case ir::UTF8_VALID:
            word(t, rsi, 1);
            word(t, rdx, 0);
            rt.call(in.B == 1 ? "crc32" : "utf8_valid");
            done(p, rt, 2, {1}, {rax});
            break;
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
            break;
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
            t.Mov(rax, rdi);
            t.Add(rax, r10);
            t.LoadByte(rax, rax, 0);
            t.Mov(r11, r8);
            t.Add(r11, rcx);
            t.LoadByte(rdx, r11, 0);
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
            break;
        }

        // ---- Errors and try
        case ir::MAKE_ERROR:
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
            t.MovImm(rdi, int32_t(in.B));
            rt.call("make_error");
            rt.call("raise");
            break;
        case ir::THROW:
            t.Pop(rax);
            if (in.B == 1) {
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
                t.Load(rcx, rax, 16);
                t.Load(rax, rax, 8);
                rt.call("ref");
                done(p, rt, 1, {0}, {rax, rcx});
            }
            break;
        }
        case ir::TRY_BEGIN: {
            handlerData(rt);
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
            t.StoreImm(rcx, 40, int32_t(level == prog.TryLevels.end() ? 1 : level->second));
            t.StoreRIP("mivo_handler", rcx);
            break;
        }
        case ir::TRY_END:
            t.Lea(rcx, rbp, int32_t(-8 * in.B - 48));
            t.Load(rax, rcx, 0);
            t.StoreRIP("mivo_handler", rax);
            break;
        case ir::CATCH:
            t.Push(rax);
            break;

        // ---- System operations
        case ir::NOW:
            rt.call("os_now");
            t.Push(rax);
            break;
        case ir::SYS_OFFSET:
            t.Pop(rax);
            rt.call("os_sysoff");
            t.Push(rax);
            break;
        case ir::GETENV:
            word(t, rdx, 0);
            word(t, rsi, 1);
            // Variant 1 is the dates library's read of the time-zone file.
            rt.call(in.B == 1 ? "zone_file" : "getenv");
            done(p, rt, 2, {1}, {rax, rdx});
            break;
        case ir::ENVIRON:
            rt.call("environ");
            t.Push(rax);
            break;
        case ir::SYSTEM_ROOTS:
            if (in.B == 1) {
                word(t, rax, 0);
                rt.call("chain_roots");
                done(p, rt, 1, {0}, {rax});
            } else {
                rt.call("system_roots");
                t.Push(rax);
            }
            break;
        case ir::PAUSE: {
            // Milliseconds: a time too long for 64 bits waits as long as a wait can, a
            // negative one or NaN not at all.
            const std::string ok = rt.uniq(".Lpause");
            const std::string none = ok + "_none", longest = ok + "_longest";
            t.Pop(rax);
            if (in.B == 1) {
                t.MovqToX(xmm0, rax);
                t.MovAbs(rax, int64_t(std::bit_cast<uint64_t>(1000.0)));
                t.MovqToX(xmm1, rax);
                t.Mulsd(xmm0, xmm1);
                t.Cvttsd2si(rax, xmm0);
                t.Test(rax, rax);
                t.Jcc(Cond::NS, ok);
                // The most negative int also stands for NaN and for what does not fit.
                t.Pxor(xmm1, xmm1);
                t.Ucomisd(xmm0, xmm1);
                t.Jcc(Cond::A, longest);
            } else {
                t.MovAbs(rcx, INT64_MAX / 1000);
                t.Cmp(rax, rcx);
                t.Jcc(Cond::G, longest);
                t.MovImm(rcx, 1000);
                t.IMul(rax, rcx);
                t.Test(rax, rax);
                t.Jcc(Cond::NS, ok);
            }
            t.Label(none);
            t.Xor32(rax, rax);
            t.Jmp(ok);
            t.Label(longest);
            t.MovAbs(rax, INT64_MAX);
            t.Label(ok);
            rt.call("pause");
            break;
        }

        default:
            unsupported(in.Op);
    }
}

}  // namespace mivo::codegen
