// The virtual stack's entries, registers, flushes and borrowed operands.
#include "codegen/vstack.h"

#include <array>

#include "codegen/buffers.h"
#include "codegen/frames.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// alloc tries these in order. rax, rdx and r11 stay out because the code below uses them as
// scratch, and the mirroring registers stay out because they keep their values through a loop.
constexpr std::array<Reg, 5> kPool = {r8, r9, r10, rsi, rdi};
constexpr std::array<XReg, 6> kPoolX = {xmm2, xmm3, xmm4, xmm5, xmm6, xmm7};

}  // namespace

// Only pointers are kept, so the text, the runtime and the strings must outlive the vstack.
vstack newVstack(Text& text, runtime& rt, const std::vector<std::string>& strings) {
    vstack v;
    v.text = &text;
    v.rt = &rt;
    v.strings = &strings;
    return v;
}

// The result points into mirrored, so it is good only until that vector changes.
const Reg* vstack::mirrorOf(int64_t n) const {
    for (const mirror& m : mirrored) {
        if (m.slot == n && !m.inX) return &m.reg;
    }
    return nullptr;
}

const XReg* vstack::floatMirrorOf(int64_t n) const {
    for (const mirror& m : mirrored) {
        // Constants carry slot -1; without the test of n, a lookup of -1 would return a constant's
        // register as if it were a variable's.
        if (m.slot == n && m.inX && n >= 0) return &m.x;
    }
    return nullptr;
}

const XReg* vstack::constantIn(int64_t bits) const {
    for (const mirror& m : mirrored) {
        // Bits are compared, not float values, so 0.0 and -0.0 stay apart and a NaN matches its
        // own pattern.
        if (m.constant() && m.bits == bits) return &m.x;
    }
    return nullptr;
}

const XReg* vstack::keptX(const ventry& e) const {
    if (e.kind == vSlot) return floatMirrorOf(e.slot);
    if (e.kind == vConst) return constantIn(e.val);
    return nullptr;
}

bool vstack::inMemory(const ventry& e) const {
    return e.kind == vSlot && !mirrorOf(e.slot) && !floatMirrorOf(e.slot);
}

namespace {

std::string floatLabel(runtime& rt, int64_t bits) {
    // The label is made from the bits, so equal constants share one quad: 1.0 gives
    // mivo_f_3ff0000000000000.
    const std::string label = support::Format("mivo_f_%x", uint64_t(bits));
    if (!rt.p->Data.Has(label)) rt.p->Data.Quad(label, uint64_t(bits));
    return label;
}

}  // namespace

// This overwrites each mirroring register, so a value newer than its slot has to be written back
// first or it is lost. Afterwards registers and slots agree, hence dirty = 0.
void vstack::reloadMirrors() {
    for (const mirror& m : mirrored) {
        if (m.constant()) {
            text->MovsdLoadRIP(m.x, floatLabel(*rt, m.bits));
        } else if (m.inX) {
            text->MovsdLoad(m.x, rbp, slotOffset(m.slot));
        } else {
            text->Load(m.reg, rbp, slotOffset(m.slot));
        }
    }
    dirty = 0;
}

void vstack::writeBack(uint32_t mask) {
    for (size_t k = 0; k < mirrored.size(); k++) {
        const mirror& m = mirrored[k];
        // Bit k stands for mirrored[k]: mask 5 stores entries 0 and 2. Constants have no slot to
        // store to.
        if (!(mask & (1u << k)) || m.constant()) continue;
        if (m.inX) {
            text->MovsdStore(rbp, slotOffset(m.slot), m.x);
        } else {
            text->Store(rbp, slotOffset(m.slot), m.reg);
        }
    }
    dirty &= ~mask;
}

void vstack::writeDirty() {
    // writeBack clears the bits it stores, but the runs that don't take this way out never execute
    // the stores, so for them the registers are still newer and the marks are put back.
    const uint32_t keep = dirty;
    writeBack(keep);
    dirty = keep;
}

Reg vstack::alloc() {
    for (Reg r : kPool) {
        if (!(used & (1u << r.n))) {
            used |= 1u << r.n;
            return r;
        }
    }
    // With all five registers held, every entry is pushed, which frees the whole pool, so r8 can
    // be handed out. An allocation can therefore emit code, and that code may overwrite rax, r11
    // and the flags.
    flush();
    used |= 1u << r8.n;
    return r8;
}

XReg vstack::allocX() {
    for (XReg x : kPoolX) {
        if (!(usedX & (1u << x.n))) {
            usedX |= 1u << x.n;
            return x;
        }
    }
    // A flush empties both pools, so running out of xmm registers also pushes the entries held in
    // general ones.
    flush();
    usedX |= 1u << xmm2.n;
    return xmm2;
}

// Only these two kinds hold a pool register; for the others there is nothing to give back.
void vstack::free(const ventry& e) {
    if (e.kind == vReg) used &= ~(1u << e.reg.n);
    if (e.kind == vFloat) usedX &= ~(1u << e.x.n);
}

// Uses the entry up: a pool register it held is free afterwards. No reference is taken, even for a
// counted object.
void vstack::into(const ventry& e, Reg r) {
    switch (e.kind) {
        case vConst:
            // -2^31 still fits the short form, while 2^31 needs the full 64-bit move.
            if (imm32ok(e.val)) {
                text->MovImm(r, int32_t(e.val));
            } else {
                text->MovAbs(r, e.val);
            }
            break;
        case vReg:
            if (!(e.reg == r)) text->Mov(r, e.reg);
            free(e);
            break;
        case vSlot:
            // The mirrors come before memory because a store in the loop writes only the register,
            // so the slot may hold an old value.
            if (const Reg* m = mirrorOf(e.slot)) {
                text->Mov(r, *m);
                break;
            }
            if (const XReg* x = floatMirrorOf(e.slot)) {
                text->MovqFromX(r, *x);
                break;
            }
            text->Load(r, rbp, slotOffset(e.slot));
            break;
        case vCounted:
        case vField:
            counted(e, r);
            break;
        case vFlags:
            // SetCC writes only the low byte; the extension clears the rest so that the word is
            // exactly 0 or 1.
            text->SetCC(e.cc, r);
            text->MovzxByte(r, r);
            break;
        case vFloat:
            text->MovqFromX(r, e.x);
            free(e);
            break;
        default:
            break;
    }
}

void vstack::intoX(const ventry& e, XReg x) {
    // A kept register is copied and never freed, since it belongs to the loop and not to the pool.
    if (const XReg* k = keptX(e)) {
        if (!(*k == x)) text->Movdqa(x, *k);
        return;
    }
    switch (e.kind) {
        case vConst: {
            // All bits zero means 0.0 only. -0.0 has its sign bit set, so it is loaded from the
            // data like other constants.
            if (e.val == 0) {
                text->Pxor(x, x);
                break;
            }
            text->MovsdLoadRIP(x, floatLabel(*rt, e.val));
            break;
        }
        case vReg:
            text->MovqToX(x, e.reg);
            free(e);
            break;
        case vFloat:
            if (!(e.x == x)) text->Movdqa(x, e.x);
            free(e);
            break;
        default:
            // The remaining kinds pass through rax as raw bits, so the caller must not keep
            // anything there.
            into(e, rax);
            text->MovqToX(x, rax);
            break;
    }
}

// An entry already in a register is returned in place, so writing to the result overwrites the
// entry's word. Either way the register stays held until the caller frees it or makes it an entry.
Reg vstack::inReg(const ventry& e) {
    if (e.kind == vReg) return e.reg;
    Reg r = alloc();
    into(e, r);
    return r;
}

XReg vstack::inX(const ventry& e) {
    if (e.kind == vFloat) return e.x;
    XReg x = allocX();
    intoX(e, x);
    return x;
}

// Leaves the text's address in a and its length in b, without a reference. The registers must
// differ, because both words are needed at once.
void vstack::loadStr(const ventry& e, Reg a, Reg b) {
    if (e.kind == vTextConst) {
        if (e.val < 0 || size_t(e.val) >= strings->size()) {
            Faultf("codegen: string %d out of range", e.val);
        }
        text->LeaRIP(a, strSym(e.val));
        text->MovImm(b, int32_t((*strings)[size_t(e.val)].size()));
    } else if (e.kind == vTextField) {
        // b holds the object's pointer first, so the length, which overwrites it, must be loaded
        // last.
        text->Load(b, rbp, slotOffset(e.slot));
        text->Load(a, b, int32_t(e.val));
        text->Load(b, b, int32_t(e.val + 8));
    } else {
        text->Load(a, rbp, slotOffset(e.slot));
        text->Load(b, rbp, slotOffset(e.slot + 1));
    }
}

void vstack::push(const ventry& e) {
    // Whatever code follows may change the flags, so a comparison on top is turned into a register
    // before another entry covers it.
    settle();
    entries.push_back(e);
}

// Emits nothing and leaves the entry's register marked as held; into, intoX or free gives it back.
ventry vstack::pop() {
    if (entries.empty()) Faultf("codegen: the virtual stack is empty");
    ventry e = entries.back();
    entries.pop_back();
    return e;
}

// True when the top n operands are all entries of one uncounted word. Fewer than n entries means
// that some operands already lie on the machine stack, so the answer is false. A flags entry
// counts as plain.
bool vstack::plain(size_t n) const {
    if (entries.size() < n) return false;
    for (size_t i = entries.size() - n; i < entries.size(); i++) {
        const int k = entries[i].kind;
        if (k == vCounted || k == vField || k == vTextSlot || k == vTextConst || k == vTextField) {
            return false;
        }
    }
    return true;
}

// A store to slot n while such an entry waits would change the value the entry stands for.
bool vstack::pending(int64_t n) const {
    for (const ventry& e : entries) {
        if (e.reads(n)) return true;
    }
    return false;
}

void vstack::settle() {
    if (entries.empty() || entries.back().kind != vFlags) return;
    // The entry is taken off first, so a flush inside alloc finds no flags entry and does not
    // settle a second time.
    const ventry e = pop();
    // The boolean is formed in rdx first: the allocation may flush, which keeps rdx but not
    // the flags.
    text->SetCC(e.cc, dl);
    text->MovzxByte(rdx, dl);
    const Reg n = alloc();
    text->Mov(n, rdx);
    ventry r;
    r.kind = vReg;
    r.reg = n;
    entries.push_back(r);
}

void vstack::flush() {
    settle();
    // The deepest entry goes first, so the top operand ends up on top of the machine stack.
    // Counted values take their references here.
    for (const ventry& e : entries) pushEntry(e, true);
    entries.clear();
    used = 0;
    usedX = 0;
}

// take says whether the pushed word gets its own reference. With false the word is lent: the
// variable or object it came from keeps it alive, and the receiver must not drop it.
void vstack::pushEntry(const ventry& e, bool take) {
    switch (e.kind) {
        case vConst:
            if (imm32ok(e.val)) {
                text->PushImm(int32_t(e.val));
            } else {
                text->MovAbs(rax, e.val);
                text->Push(rax);
            }
            break;
        case vReg:
            text->Push(e.reg);
            break;
        case vSlot:
        case vCounted:
            if (const Reg* m = e.kind == vSlot ? mirrorOf(e.slot) : nullptr) {
                text->Push(*m);
                break;
            }
            if (const XReg* x = e.kind == vSlot ? floatMirrorOf(e.slot) : nullptr) {
                text->MovqFromX(rax, *x);
                text->Push(rax);
                break;
            }
            // A plain or lent word goes straight from the slot to the stack; one that takes a
            // reference passes through rax, where the object still is when refValue is emitted.
            if (e.kind == vSlot || !take) {
                text->PushMem(rbp, slotOffset(e.slot));
                break;
            }
            text->Load(rax, rbp, slotOffset(e.slot));
            text->Push(rax);
            rt->refValue(e.type);
            break;
        case vField:
            counted(e, rax);
            text->Push(rax);
            if (take) rt->refValue(e.type);
            break;
        case vFloat:
            text->MovqFromX(rax, e.x);
            text->Push(rax);
            break;
        case vTextField:
            // Through rax and r11 only, as the other entries: callers keep rcx and rdx.
            text->Load(r11, rbp, slotOffset(e.slot));
            // A text is pushed address first and length second, so the length lies on top. The
            // other text kinds keep the same order.
            text->PushMem(r11, int32_t(e.val));
            text->PushMem(r11, int32_t(e.val + 8));
            if (take) {
                text->Load(rax, r11, int32_t(e.val));
                rt->call("ref");
            }
            break;
        case vTextSlot:
            text->PushMem(rbp, slotOffset(e.slot));
            text->PushMem(rbp, slotOffset(e.slot + 1));
            // val is 1 only for a counted text; another one has no reference to take.
            if (e.val == 1 && take) {
                text->Load(rax, rbp, slotOffset(e.slot));
                rt->call("ref");
            }
            break;
        case vTextConst:
            if (e.val < 0 || size_t(e.val) >= strings->size()) {
                Faultf("codegen: string %d out of range", e.val);
            }
            text->LeaRIP(rax, strSym(e.val));
            text->Push(rax);
            text->PushImm(int32_t((*strings)[size_t(e.val)].size()));
            break;
        default:
            // Flags can't be pushed as a word, so callers settle before they get here.
            Faultf("codegen: a flags entry cannot be pushed");
    }
}

void vstack::counted(const ventry& e, Reg r) {
    text->Load(r, rbp, slotOffset(e.slot));
    // A field needs two steps: the object's pointer from the slot, then the word at byte offset
    // val inside it. r is its own base, so no second register is used.
    if (e.kind == vField) text->Load(r, r, int32_t(e.val));
}

void vstack::result(Reg r) {
    // The word is copied into a pool register, so r is free for the code of the next instruction.
    const Reg n = alloc();
    text->Mov(n, r);
    ventry e;
    e.kind = vReg;
    e.reg = n;
    entries.push_back(e);
}

// Returns 0 for an instruction that borrows nothing; its operands are then pushed with their
// references.
int64_t borrowWords(const ir::Instr& in) {
    // Reads still take the buffer's reference: lent, one of them gave wrong bytes in a
    // read of TLS lines, for a cause not found yet.
    if (bufOp(in.Op) && in.Op != ir::BUF_NEW && in.Op != ir::BUF_READ) {
        const std::optional<bufEffect> e = bufStackEffect(in);
        return e ? e->pops : 0;
    }
    switch (in.Op) {
        case ir::MAP_HAS:
        case ir::MAP_GET: {
            const ir::Type h(in.B);
            // One word for the map and the rest for the key, so a key of two words gives 3.
            return h.Hashed() ? 1 + h.Key().Words() : 0;
        }
        case ir::PRINT_STR:
            return 2;
        // The text, the needle and the start: the search only reads the texts.
        case ir::FIND:
            return 5;
        case ir::CONCAT:
            // Each text is two words: three texts give 6. Fewer than two texts borrow nothing.
            return in.Arg >= 2 ? 2 * in.Arg : 0;
        case ir::STR: {
            using enum ir::StrSub;
            switch (ir::StrSub(in.B)) {
                case Upper:
                case Lower:
                case Trim:
                case Fields:
                case Chars:
                case Len:
                case Category:
                    return 2;
                case Contains:
                case Starts:
                case Ends:
                case Index:
                case Split:
                    return 4;
                case Replace:
                    return 6;
                case Join:
                    return 3;
                case Lpad:
                case Rpad:
                    return 5;
                default:
                    return 0;
            }
        }
        default:
            return 0;
    }
}

bool lendsAcrossRaise(const ir::Instr& in) {
    // That leaves the lookups, FIND and the buffer operations that have operands.
    return borrowWords(in) > 0 && in.Op != ir::PRINT_STR && in.Op != ir::CONCAT && in.Op != ir::STR;
}

void vstack::borrowFor(const ir::Instr& in) {
    const int64_t w = borrowWords(in);
    if (w == 0) return;
    int64_t words = 0;
    size_t first = entries.size();
    bool counted = false;
    // Walks down from the top until the entries cover w words, noting whether a push of one of
    // them would take a reference.
    while (first > 0 && words < w) {
        const ventry& e = entries[first - 1];
        words += e.words();
        if (e.takesRef()) counted = true;
        first--;
    }
    // Too few words means that some operands are already pushed; too many means that an entry
    // reaches past the operands, as two texts do for w = 3. Without a counted entry lending saves
    // nothing. In each case the entries stay for an ordinary flush.
    if (words != w || !counted) return;
    settle();
    // Settling may have turned the top flags entry into a register entry: same word count.
    std::vector<ventry> taken(entries.begin() + long(first), entries.end());
    entries.resize(first);
    // The deeper entries must lie below the operands on the machine stack and take their
    // references as usual. This also marks the registers of the taken entries as free, so nothing
    // may be allocated before the loop below has pushed them.
    flush();
    rt->noDrop.clear();
    int64_t r = w;
    for (const ventry& e : taken) {
        // noDrop counts words from the top, and r - 1 is the deepest word of the entry. For FIND
        // with a counted text, a literal needle and a start, r runs 5, 3, 1 and only word 4, the
        // text's address, is marked.
        if (e.takesRef()) rt->noDrop[r - 1] = true;
        pushEntry(e, false);
        r -= e.words();
    }
    used = 0;
    usedX = 0;
}

bool vstack::takeWords(size_t n, std::vector<ventry>& out) {
    // A comparison's flags would not survive the code before the moves.
    settle();
    if (entries.size() < n) return false;
    const size_t first = entries.size() - n;
    for (size_t i = first; i < entries.size(); i++) {
        // A text fails for its two words, a counted object for its reference. On this return the
        // entries stay as they were.
        if (entries[i].words() != 1 || entries[i].takesRef()) return false;
    }
    // The registers of the taken entries remain held, so that allocations before the moves don't
    // hand them out; into frees each one.
    out.assign(entries.begin() + long(first), entries.end());
    entries.resize(first);
    return true;
}

bool vstack::passBorrowed(const std::vector<ir::Type>& params, const std::vector<bool>& borrowed,
                          const std::function<bool(const ventry&)>& keeps) {
    settle();
    // From the last argument down: the entries that make up each one, while they are entries.
    size_t first = entries.size();
    std::vector<bool> lent;  // by entry from `first`, in reverse while it is found
    for (size_t j = params.size(); j-- > 0;) {
        const int64_t w = params[j].Words();
        if (borrowed[j]) {
            if (first == 0) return false;
            // A borrowed argument must be exactly one entry. A word in a pool register is refused,
            // since nothing shows which variable keeps its object alive.
            const ventry& e = entries[first - 1];
            const bool ok = w == 1 ? e.kind == vCounted || (e.kind == vField && keeps(e))
                                   : e.kind == vTextSlot || e.kind == vTextConst ||
                                         (e.kind == vTextField && keeps(e));
            if (!ok) return false;
            first--;
            lent.push_back(true);
            continue;
        }
        int64_t got = 0;
        // An argument that is not borrowed may span several entries: three words may be a text and
        // a register.
        while (got < w && first > 0) {
            got += entries[first - 1].words();
            first--;
            lent.push_back(false);
        }
        if (got != w) {
            // An entry straddles two arguments, or the rest lie on the machine stack: fine
            // as long as no borrowed argument is among them.
            for (size_t k = 0; k < j; k++) {
                if (borrowed[k]) return false;
            }
            // Only running out of entries goes on: got is then below w, and the remaining words
            // are already on the machine stack. A text met where w = 1 gives got = 2 and is
            // refused, because one entry can't be split between two arguments.
            if (got > w) return false;
            break;
        }
    }
    // No operand has been pushed up to here, so each refusal above leaves the call to the ordinary
    // path.
    std::vector<ventry> taken(entries.begin() + long(first), entries.end());
    entries.resize(first);
    flush();
    // lent was filled from the top down while taken runs from the deepest up, so the index is
    // turned round: of three entries, taken[0] belongs to lent[2].
    for (size_t k = 0; k < taken.size(); k++) pushEntry(taken[k], !lent[taken.size() - 1 - k]);
    // All entries are on the machine stack now, so no pool register is in use when the call is
    // emitted.
    used = 0;
    usedX = 0;
    return true;
}

}  // namespace mivo::codegen
