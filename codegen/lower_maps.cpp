// The generic lowering of the map and set operations and of walks over a map or set. Each
// sets up the registers of one table routine of the collection's layout and releases what the
// operation consumes: the map operand, a str key the map already holds, a replaced or removed
// value.
#include "codegen/lower.h"
#include "codegen/maps.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// r8 (r9) = the key at the top of the stack, rdi = the map below it.
void keyAndMap(Text& t, const layout& lo) {
    if (lo.strKey) {
        word(t, r9, 0);
        word(t, r8, 1);
    } else {
        word(t, r8, 0);
    }
    word(t, rdi, lo.kw());
}

// The operand words released after a lookup: the map, and the pointer of a str key.
std::vector<int64_t> lookupDrops(const layout& lo) {
    if (lo.strKey) return {2, 1};
    return {1};
}

}  // namespace

bool lowerMap(lowering& l, int64_t i, const ir::Instr& in) {
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    const ir::Type h(in.B);
    switch (in.Op) {
        case ir::NEW_MAP:
        case ir::MAP_PUSH:
        case ir::MAP_SET:
        case ir::MAP_GET:
        case ir::MAP_HAS:
        case ir::MAP_REMOVE:
        case ir::SET_UNION:
        case ir::SET_INTERSECT:
        case ir::SET_DIFF:
        case ir::WALK_COPY:
        case ir::WALK_GET:
            if (!h.Hashed()) return false;
            break;
        case ir::MAP_LEN:
            break;
        default:
            return false;
    }
    if (in.Op == ir::MAP_LEN) {
        lowerLength(l, in);
        return true;
    }
    const layout lo = layoutOf(h);
    const int64_t kw = lo.kw(), vw = lo.vw;
    const bool counted = h.IsMap() && h.Elem().Counted();
    auto mapCall = [&](std::string_view op) { rt.mapCall(op, lo.strKey, lo.boolKey, vw); };
    auto posRsi = [&] { loadPos(p, l.prog, in.Arg, rsi, rdx); };
    switch (in.Op) {
        case ir::NEW_MAP:
            t.LeaRIP(rdx, rt.release(h));
            mapCall("new");
            t.Push(rax);
            return true;
        case ir::MAP_PUSH:
        case ir::MAP_SET: {
            if (vw == 1) word(t, r12, 0);
            if (vw == 2) {
                word(t, r13, 0);
                word(t, r12, 1);
            }
            if (kw == 2) {
                word(t, r9, vw);
                word(t, r8, vw + 1);
            } else {
                word(t, r8, vw);
            }
            word(t, rdi, kw + vw);
            mapCall("put");
            if (counted || lo.strKey) {
                // A key that was there: the map keeps its own key and gives back the old value.
                const std::string kept = support::Format(".Lput%d", i);
                t.Test(rdx, rdx);
                t.Jcc(Cond::E, kept);
                if (counted) rt.call("unref");
                if (lo.strKey) {
                    word(t, rax, kw + vw - 1);
                    rt.call("unref");
                }
                t.Label(kept);
            }
            t.AddImm(rsp, int32_t(8 * (kw + vw)));
            if (in.Op == ir::MAP_SET) done(p, rt, 1, {0}, {});
            return true;
        }
        case ir::MAP_GET:
            keyAndMap(t, lo);
            posRsi();
            mapCall("value");
            if (vw == 2) {
                t.Load(rcx, rax, 8);
                t.Load(rax, rax, 0);
                if (counted) rt.call("ref");
                done(p, rt, kw + 1, lookupDrops(lo), {rax, rcx});
            } else {
                t.Load(rax, rax, 0);
                if (counted) rt.call("ref");
                done(p, rt, kw + 1, lookupDrops(lo), {rax});
            }
            return true;
        case ir::MAP_HAS:
            keyAndMap(t, lo);
            mapCall("find");
            t.Test(rax, rax);
            t.SetCC(Cond::NE, al);
            t.MovzxByte(rax, al);
            done(p, rt, kw + 1, lookupDrops(lo), {rax});
            return true;
        case ir::MAP_REMOVE:
            keyAndMap(t, lo);
            posRsi();
            mapCall("remove");
            // The removed entry's key and value belong to nobody now.
            t.Push(rax);
            if (lo.strKey) {
                t.Load(rax, rax, 16);
                rt.call("unref");
            }
            if (counted) {
                word(t, rax, 0);
                t.Load(rax, rax, lo.voff());
                rt.call("unref");
            }
            t.AddImm(rsp, 8);
            done(p, rt, kw + 1, lookupDrops(lo), {});
            return true;
        case ir::SET_UNION:
        case ir::SET_INTERSECT:
        case ir::SET_DIFF:
            word(t, rsi, 0);
            word(t, rdi, 1);
            mapCall(in.Op == ir::SET_UNION       ? "union"
                    : in.Op == ir::SET_INTERSECT ? "intersect"
                                                 : "diff");
            done(p, rt, 2, {0, 1}, {rax});
            return true;
        case ir::WALK_COPY:
            t.LeaRIP(rdx, rt.release(h));
            word(t, rdi, 0);
            t.MovImm(r8, counted ? 1 : 0);
            mapCall("copy");
            done(p, rt, 1, {0}, {rax});
            return true;
        case ir::WALK_GET:
            // The copy stays in the walk's slot; its entries are all live.
            t.Pop(rcx);
            t.Pop(rax);
            t.Load(rax, rax, 0);
            t.ImulImm(rcx, rcx, int8_t(lo.esize()));
            t.Add(rax, rcx);
            t.Mov(r10, rax);
            pushWords(p, 16, kw);
            pushWords(p, lo.voff(), vw);
            if (lo.strKey) {
                t.Load(rax, r10, 16);
                rt.call("ref");
            }
            if (counted) {
                t.Load(rax, r10, lo.voff());
                rt.call("ref");
            }
            return true;
        default:
            return false;
    }
}

}  // namespace mivo::codegen
