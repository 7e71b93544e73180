// The lowering of the JSON instructions: inline code on the node where it is short (kind
// tests, wrapping, length) and calls of the JSON routines for the rest. Instructions that
// can fail store their position first, where the JSON raisers read it.
#include "codegen/json.h"

#include "codegen/json_convert.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Puts the address and length of the program's string number arg, the position text, into
// mivo_json_pos and mivo_json_pos_len. It overwrites rax, so callers run it before they load their
// operands. An index outside the string table stops the generation.
void storePosition(Program& p, runtime& rt, const ir::Program& prog, int64_t arg) {
    jsonData(rt);
    if (arg < 0 || size_t(arg) >= prog.Strings.size()) {
        Faultf("codegen: string %d out of range", arg);
    }
    p.Text.LeaRIP(rax, strSym(arg));
    p.Text.StoreRIP("mivo_json_pos", rax);
    p.Text.MovImm(rax, int32_t(prog.Strings[size_t(arg)].size()));
    p.Text.StoreRIP("mivo_json_pos_len", rax);
}

}  // namespace

// Most cases read their operands from the stack without popping them, call a routine and leave the
// rest to done, which gets the number of operand words, the slots holding references (0 is the top
// of the stack) and the result registers.
void jsonCode(Program& p, runtime& rt, const ir::Program& prog, const ir::Instr& in) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::TO_JSON: {
            const ir::Type type(in.B);
            storePosition(p, rt, prog, in.Arg);
            if (type.Words() == 2) {
                t.Load(rax, rsp, 8);
                t.Load(rdx, rsp, 0);
            } else {
                t.Load(rax, rsp, 0);
            }
            // The value itself is level 1; depthCheck accepts 1000 and raises at 1001.
            t.MovImm(rcx, 1);
            rt.call(toJson(rt, type));
            const int64_t words = type.Words();
            // The reference is in the first word, which lies deepest: slot 1 for a two-word text,
            // slot 0 for a one-word list.
            if (type.Counted()) {
                done(p, rt, words, {words - 1}, {rax});
            } else {
                done(p, rt, words, {}, {rax});
            }
            return;
        }
        case ir::FROM_JSON: {
            const ir::Type type = in.T;
            storePosition(p, rt, prog, in.Arg);
            t.Load(rax, rsp, 0);
            rt.call(fromJson(rt, type));
            if (type.Words() == 2) {
                done(p, rt, 1, {0}, {rax, rdx});
            } else {
                done(p, rt, 1, {0}, {rax});
            }
            return;
        }
        case ir::JSON_PARSE:
            storePosition(p, rt, prog, in.Arg);
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            rt.call("json_parse");
            done(p, rt, 2, {1}, {rax});
            return;
        case ir::JSON_NULL:
            // Kind 0 and payload 0 make the null node. Nothing is consumed, so the result is
            // simply pushed.
            t.Xor32(rcx, rcx);
            t.Xor32(rdx, rdx);
            rt.call("json_new");
            t.Push(rax);
            return;
        case ir::JSON_WRAP:
            // The node takes over the list's or map's reference.
            t.Pop(rdx);
            t.MovImm(rcx, int32_t(in.B));
            rt.call("json_new");
            t.Push(rax);
            return;
        case ir::JSON_INNER: {
            const std::string ok = rt.uniq(".Ljinner");
            storePosition(p, rt, prog, in.Arg);
            t.Load(rax, rsp, 0);
            t.Load(rcx, rax, 0);
            t.CmpImm(rcx, int32_t(in.B));
            t.Jcc(Cond::E, ok);
            t.MovImm(rcx, int32_t(in.B));
            rt.call("json_kind_error");
            t.Label(ok);
            t.Load(rax, rax, 8);
            // The result needs its own reference: the node in slot 0 is given up next, and it may
            // be the last holder of this list or map.
            rt.call("ref");
            done(p, rt, 1, {0}, {rax});
            return;
        }
        case ir::JSON_COPY:
            storePosition(p, rt, prog, in.Arg);
            t.Load(rax, rsp, 0);
            t.MovImm(rcx, 1);
            rt.call("json_copy");
            done(p, rt, 1, {0}, {rax});
            return;
        case ir::JSON_LEN: {
            const std::string ok = rt.uniq(".Ljlen");
            storePosition(p, rt, prog, in.Arg);
            t.Load(rax, rsp, 0);
            t.Load(rcx, rax, 0);
            t.CmpImm(rcx, kindImm(ir::JsonKind::Array));
            t.Jcc(Cond::E, ok);
            t.CmpImm(rcx, kindImm(ir::JsonKind::Object));
            t.Jcc(Cond::E, ok);
            // No node has this kind; it only makes the error name both accepted kinds.
            t.MovImm(rcx, kArrayOrObject);
            rt.call("json_kind_error");
            t.Label(ok);
            t.Load(rax, rax, 8);
            // One load serves lists and maps, as both keep their length at 8. The conversions walk
            // a map up to the count at 16 instead and skip some entries on the way.
            t.Load(rcx, rax, 8);
            done(p, rt, 1, {0}, {rcx});
            return;
        }
        case ir::JSON_IS:
            t.Load(rax, rsp, 0);
            t.Load(rcx, rax, 0);
            t.CmpImm(rcx, int32_t(in.B));
            t.SetCC(Cond::E, al);
            // SetCC writes only the low byte, so the rest of rax, still the node's address, must
            // be cleared.
            t.MovzxByte(rax, al);
            done(p, rt, 1, {0}, {rax});
            return;
        case ir::JSON_KIND:
            t.Load(rax, rsp, 0);
            rt.call("json_kind_name");
            done(p, rt, 1, {0}, {rsi, rdx});
            return;
        case ir::JSON_PRETTY:
            t.Load(rax, rsp, 0);
            // 1 asks for the indented form; the conversion of a node to str passes 0 to the same
            // routine.
            t.MovImm(rcx, 1);
            rt.call("json_text");
            done(p, rt, 1, {0}, {rax, rdx});
            return;
        default:
            Faultf("codegen: unsupported op %s", ir::String(in.Op));
    }
}

}  // namespace mivo::codegen
