// The generic lowering of the list operations and of walks over a list. A list is a counted
// object (data block at +0, length at +8) whose elements are E words on the stack: 2 for str,
// file and folder, 1 otherwise; in the array a bool takes one byte (codegen/listelems.h).
#include "codegen/frames.h"
#include "codegen/listelems.h"
#include "codegen/lower.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The element type of the list type t (a list), or a fault.
ir::Type elemOf(ir::Type t, ir::Op op) {
    if (!t.IsList()) Faultf("codegen: unsupported op %s", ir::String(op));
    return t.Elem();
}

}  // namespace

void lowerLength(lowering& l, const ir::Instr& in) {
    Text& t = l.p.Text;
    // The length is read before done releases the operand, as that release may free the header. An
    // operand whose type is not counted is dropped without a release.
    word(t, rax, 0);
    t.Load(rax, rax, 8);
    if (in.T.Counted()) {
        done(l.p, l.rt, 1, {0}, {rax});
    } else {
        done(l.p, l.rt, 1, {}, {rax});
    }
}

bool lowerList(lowering& l, int64_t i, const ir::Instr& in) {
    (void)i;
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    auto posRsi = [&] { loadPos(p, l.prog, in.Arg, rsi, rdx); };
    const int64_t e = in.B == 2 ? 2 : 1;
    // The element's bytes in the array, known from the list type in T; without one (hand-made
    // IR) the element is E words.
    auto size = [&] { return int32_t(in.T.IsList() ? elemBytes(in.T.Elem()) : 8 * e); };
    switch (in.Op) {
        case ir::NEW_LIST:
            t.LeaRIP(rdx, rt.release(in.T));
            rt.call("list_new");
            t.Push(rax);
            return true;
        case ir::LIST_PUSH:
        case ir::LIST_APPEND:
            // A two-word element has its length on top and its pointer below. Popping the element
            // leaves the list as word 0. Its reference is not released here: it passes to the
            // list.
            if (e == 2) t.Pop(r8);
            t.Pop(rdx);
            word(t, rax, 0);
            t.MovImm(rcx, size());
            rt.call("list_append");
            // LIST_PUSH leaves the list on the stack for the next element; LIST_APPEND drops it
            // with its reference.
            if (in.Op == ir::LIST_APPEND) done(p, rt, 1, {0}, {});
            return true;
        case ir::LIST_GET: {
            const ir::Type elem = elemOf(in.T, in.Op);
            const bool counted = elem.Counted();
            word(t, rcx, 0);
            word(t, rax, 1);
            posRsi();
            t.MovImm(r8, size());
            rt.call("list_addr");
            if (e == 2) {
                t.Load(rcx, rax, 8);
                t.Load(rax, rax, 0);
                // The element gets its own reference before done releases the list, which might
                // otherwise free the element along with its last owner.
                if (counted) rt.call("ref");
                done(p, rt, 2, {1}, {rax, rcx});
            } else {
                loadElemWord(t, elem, rax, rax, 0);
                if (counted) rt.call("ref");
                done(p, rt, 2, {1}, {rax});
            }
            return true;
        }
        case ir::LIST_SET: {
            const ir::Type elem = elemOf(in.T, in.Op);
            const bool counted = elem.Counted();
            if (e == 2) word(t, r10, 0);
            // The value lies on top, then the index, then the list. With e = 2 the length is word
            // 0, the pointer word 1, the index word 2 and the list word 3; with e = 1 they are
            // value 0, index 1, list 2.
            word(t, r9, e - 1);
            word(t, rcx, e);
            word(t, rax, e + 1);
            posRsi();
            t.MovImm(r8, size());
            rt.call("list_addr");
            // The old pointer must be saved before the store overwrites it; it is released only
            // once the slot holds the new value.
            if (counted) t.Load(r11, rax, 0);
            storeElemWord(t, elem, rax, 0, r9);
            if (e == 2) t.Store(rax, 8, r10);
            // The value words are dropped without a release, since their reference now belongs to
            // the list. This also makes the index word 0 and the list word 1 for done.
            t.AddImm(rsp, int32_t(8 * e));
            if (counted) {
                t.Mov(rax, r11);
                rt.call("unref");
            }
            done(p, rt, 2, {1}, {});
            return true;
        }
        case ir::LIST_LEN:
            lowerLength(l, in);
            return true;
        case ir::LIST_PART: {
            const ir::Type elem = elemOf(in.T, in.Op);
            word(t, r9, 0);
            word(t, r8, 1);
            word(t, rax, 2);
            loadPos(p, l.prog, in.Arg, r10, r11);
            t.MovImm(rcx, int32_t(elemBytes(elem)));
            t.LeaRIP(rdx, rt.release(in.T));
            // Tells the routine whether the elements hold references. The source list is released
            // only after the part has been built.
            t.MovImm(rdi, elem.Counted() ? 1 : 0);
            rt.call("list_part");
            done(p, rt, 3, {2}, {rax});
            return true;
        }
        case ir::LIST_REMOVE: {
            const ir::Type elem = elemOf(in.T, in.Op);
            const bool counted = elem.Counted();
            word(t, rcx, 0);
            word(t, rax, 1);
            posRsi();
            t.MovImm(r8, size());
            rt.call("list_addr");
            // Reserves a stack slot that keeps the removed element's first word across
            // list_remove. For a text that word is the pointer, which is all the release needs.
            t.Push(rax);
            loadElemWord(t, elem, rax, rax, 0);
            t.Store(rsp, 0, rax);
            // The extra slot moves the operands one word down: the index is now word 1 and the
            // list word 2.
            word(t, rcx, 1);
            word(t, rax, 2);
            posRsi();
            t.MovImm(r8, size());
            rt.call("list_remove");
            t.Pop(rax);
            // The element is released after it has left the list, so the array no longer refers to
            // it by then.
            if (counted) rt.unrefValue(elem);
            done(p, rt, 2, {1}, {});
            return true;
        }
        case ir::WALK_COPY: {
            const ir::Type h(in.B);
            // The operand type of a walk is in B, not T. A false answer leaves walks over a map or
            // set to lowerMap.
            if (!h.IsList()) return false;
            t.LeaRIP(rdx, rt.release(h));
            word(t, rax, 0);
            t.MovImm(rcx, int32_t(elemBytes(h.Elem())));
            t.MovImm(r8, h.Elem().Counted() ? 1 : 0);
            rt.call("list_copy");
            done(p, rt, 1, {0}, {rax});
            return true;
        }
        case ir::WALK_GET: {
            const ir::Type h(in.B);
            if (!h.IsList()) return false;
            const int64_t words = h.Elem().Words();
            // The index is on top and the list pointer below it. Neither is released, so the list
            // must have another owner during the walk, and no bounds check is emitted, so the
            // index must be in range.
            t.Pop(rcx);
            t.Pop(rax);
            t.Load(rax, rax, 0);
            scaleIndex(t, h.Elem(), rcx);
            t.Add(rax, rcx);
            // Keeps the element's address for the reference count below, after the element has
            // been pushed.
            t.Mov(r10, rax);
            if (elemBytes(h.Elem()) == 1) {
                t.LoadByte(rcx, rax, 0);
                t.Push(rcx);
            } else {
                pushWords(p, 0, words);
            }
            if (h.Elem().Counted()) {
                // The first word of a counted element is its pointer; the pushed copy needs a
                // reference of its own besides the list's.
                t.Load(rax, r10, 0);
                rt.call("ref");
            }
            return true;
        }
        case ir::WALK_FREE:
            // Drops the walk's own reference. Unlike the two cases above, this one does not test
            // the type, so it accepts any walked container.
            t.Pop(rax);
            rt.call("unref");
            return true;
        default:
            return false;
    }
}

}  // namespace mivo::codegen
