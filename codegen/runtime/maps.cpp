// Maps and sets of built programs: a counted header of six words (entries, live, used, cap,
// index, mask), an entries array in insertion order and an index of 8-byte slots, each 0 or the
// number of an entry plus 1. Removal only marks an entry; the next rebuild drops it. The
// routines exist once per layout and operation and are emitted only when some code calls them.
#include "codegen/maps.h"

#include "codegen/registry.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Header words.
constexpr int32_t kEntries = 0, kLive = 8, kUsed = 16, kCap = 24, kIndex = 32, kMask = 40;

// The frame of find and put: the map (where new, grow and copy keep it too), then the key's two
// words (a text's address and length; a number or bool uses only kKey). Put keeps the value's
// two words below them.
constexpr Slot kMap = -8, kKey = -16, kKeyLength = -24, kValue = -32, kValueSecond = -40;
// The frame of value and remove: the source position's text, for the key error.
constexpr Slot kPosition = -8, kPositionLength = -16;

constexpr int64_t kFnvBasis = int64_t(0xcbf29ce484222325ull);
constexpr int64_t kFnvPrime = 0x100000001b3;
constexpr int64_t kGolden = int64_t(0x9e3779b97f4a7c15ull);

// out = the entry at position pos of the map (pos is changed).
void entryAt(Text& t, const layout& l, Reg map, Reg pos, Reg out) {
    t.ImulImm(out, pos, int8_t(l.esize()));
    t.Load(pos, map, kEntries);
    t.Add(out, pos);
}

// Stores the value words put keeps at kValue and kValueSecond into the entry at reg.
void storeValue(Text& t, const layout& l, Reg entry) {
    if (l.vw == 0) return;
    t.Load(rcx, rbp, kValue);
    t.Store(entry, l.voff(), rcx);
    if (l.vw == 2) {
        t.Load(rcx, rbp, kValueSecond);
        t.Store(entry, l.voff() + 8, rcx);
    }
}

}  // namespace

std::string layout::String() const {
    return support::Format("%s%d", strKey ? "s" : boolKey ? "b" : "i", vw);
}

layout layoutOf(ir::Type t) {
    const ir::Composite c = t.Composite();
    layout l;
    l.strKey = c.key == ir::TypeStr;
    l.boolKey = c.key == ir::TypeBool;
    if (c.kind == ir::KindMap) {
        const int64_t e = c.elem;
        l.vw = (e == ir::TypeStr || e == ir::TypeFile || e == ir::TypeFolder) ? 2 : 1;
    }
    return l;
}

std::string keyError(bool strKey, bool boolKey, int64_t vw) {
    return support::Format("key_error_%s_%s",
                           strKey    ? "str"
                           : boolKey ? "bool"
                                     : "num",
                           vw > 0 ? "key" : "elem");
}

void runtime::mapCall(std::string_view op, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    const std::string o(op);
    const std::string name = "map_" + o + "_" + l.String();
    generated(name, [this, name, o, l] {
        if (o == "new") {
            mapNew(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "put") {
            mapPut(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "find") {
            mapFind(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "grow") {
            mapGrow(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "copy") {
            mapCopy(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "value") {
            mapValue(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "remove") {
            mapRemove(name, l.strKey, l.boolKey, l.vw);
        } else if (o == "union" || o == "intersect" || o == "diff") {
            setOp(name, o, l.strKey, l.boolKey, l.vw);
        } else {
            Faultf("codegen: unknown runtime routine %s", name);
        }
    });
    call(name);
}

void runtime::hashSeedData() {
    if (!p->Data.Has("mivo_hash_seed")) {
        p->Data.Quad("mivo_hash_seed", 0);
        p->Data.Quad("mivo_hash_seeded", 0);
    }
}

void runtime::hashSeed() {
    Text& t = p->Text;
    hashSeedData();
    const std::string done = uniq(".Lseeded");
    // Keeps rdx: the map's release routine.
    t.LoadRIP(rax, "mivo_hash_seeded");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, done);
    t.Push(rdx);
    t.Push(rdx);
    t.LeaRIP(rdi, "mivo_hash_seed");
    t.MovImm(rcx, 8);
    call("os_random");
    t.MovImm(rax, 1);
    t.StoreRIP("mivo_hash_seeded", rax);
    t.Pop(rdx);
    t.Pop(rdx);
    t.Label(done);
}

void runtime::mapNew(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    routineHead(t, name, "rdx = its release routine -> rax = a new empty map with room for 4 keys");
    enter(*p, 16);
    hashSeed();
    t.MovImm(rcx, 48);
    call("rc_new");
    t.Store(rbp, kMap, rax);
    t.MovImm(rcx, int32_t(4 * l.esize()));
    call("alloc");
    t.Load(rdx, rbp, kMap);
    t.Store(rdx, kEntries, rax);
    t.StoreImm(rdx, kCap, 4);
    t.MovImm(rcx, 64);
    call("alloc");
    t.Load(rdx, rbp, kMap);
    t.Store(rdx, kIndex, rax);
    t.StoreImm(rdx, kMask, 7);
    t.Mov(rax, rdx);
    leave(*p);
}

void runtime::mapFind(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name, "rdi = map, r8 (r9) = key -> rax = entry, or 0 if missing;");
    t.Comment("r10 = the empty index slot where it would go; r11 = hash. Keeps rdi, r8, r9.");
    // A program can look into maps (a function that stores into its argument) without ever
    // making one; the seed must exist for it to link.
    hashSeedData();
    // kCandidate: the entry whose key is being compared, across mivo_str_eq.
    constexpr Slot kCandidate = -32;
    enter(*p, 32);
    storeSlots(t, {{kMap, rdi}, {kKey, r8}, {kKeyLength, r9}});
    if (strKey) {
        // FNV-1a over the text's bytes.
        t.MovAbs(rax, kFnvBasis);
        t.LoadRIP(r10, "mivo_hash_seed");
        t.Xor(rax, r10);
        t.MovAbs(r10, kFnvPrime);
        t.Mov(rcx, r8);
        t.Mov(rdx, r9);
        whileNonZero(t, L + "_hash", rdx, L + "_hashed");
        t.LoadByte(r11, rcx, 0);
        t.Xor(rax, r11);
        t.IMul(rax, r10);
        t.Inc(rcx);
        countDown(t, rdx, L + "_hash", L + "_hashed");
    } else {
        t.MovAbs(r10, kGolden);
        t.LoadRIP(rax, "mivo_hash_seed");
        t.Xor(rax, r8);
        t.IMul(rax, r10);
        t.Mov(rcx, rax);
        t.ShrImm(rcx, 32);
        t.Xor(rax, rcx);
    }
    t.Mov(r11, rax);
    // r10 = the slot number, r11 = the hash; mivo_str_eq leaves both alone.
    t.Load(r10, rdi, kMask);
    t.And(r10, r11);
    t.Label(L + "_probe");
    t.Load(rdi, rbp, kMap);
    t.Mov(rcx, r10);
    t.ShlImm(rcx, 3);
    t.Load(rax, rdi, kIndex);
    t.Add(rcx, rax);
    loadJumpIfZero(t, rax, rcx, 0, L + "_missing");
    t.Dec(rax);
    t.ImulImm(rax, rax, int8_t(l.esize()));
    t.Load(rdx, rdi, kEntries);
    t.Add(rax, rdx);
    loadJumpIfNonZero(t, rdx, rax, 0, L + "_next");
    t.Load(rdx, rax, 8);
    t.Cmp(rdx, r11);
    t.Jcc(Cond::NE, L + "_next");
    if (strKey) {
        t.Store(rbp, kCandidate, rax);
        t.Load(rsi, rax, 16);
        t.Load(rcx, rax, 24);
        t.Mov(rdi, r8);
        t.Mov(rdx, r9);
        call("str_eq");
        t.Test(rax, rax);
        t.Jcc(Cond::E, L + "_next");
        t.Load(rax, rbp, kCandidate);
        t.Jmp(L + "_done");
    } else {
        t.Load(rdx, rax, 16);
        t.Cmp(rdx, r8);
        t.Jcc(Cond::E, L + "_done");
    }
    t.Label(L + "_next");
    t.Inc(r10);
    t.Load(rdi, rbp, kMap);
    t.Load(rcx, rdi, kMask);
    t.And(r10, rcx);
    t.Jmp(L + "_probe");
    t.Label(L + "_missing");
    t.Mov(r10, rcx);
    t.Xor32(rax, rax);
    t.Label(L + "_done");
    loadSlots(t, {{kMap, rdi}, {kKey, r8}, {kKeyLength, r9}});
    leave(*p);
}

void runtime::mapPut(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name, "rdi = map, r8 (r9) = key, r12 (r13) = value");
    t.Comment("-> rdx = 1 if the key was there (rax = the old value's first word), else rdx = 0");
    enter(*p, 48);
    storeSlots(t, {{kMap, rdi}, {kKey, r8}, {kKeyLength, r9}, {kValue, r12}, {kValueSecond, r13}});
    mapCall("find", strKey, boolKey, vw);
    t.Test(rax, rax);
    t.Jcc(Cond::E, L + "_new");
    if (vw > 0) {
        t.Mov(rdx, rax);
        t.Load(rax, rdx, l.voff());
        storeValue(t, l, rdx);
    }
    t.MovImm(rdx, 1);
    t.Jmp(L + "_done");
    t.Label(L + "_new");
    t.Load(rdi, rbp, kMap);
    t.Load(rcx, rdi, kUsed);
    t.Load(rdx, rdi, kCap);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::B, L + "_room");
    mapCall("grow", strKey, boolKey, vw);
    loadSlots(t, {{kMap, rdi}, {kKey, r8}, {kKeyLength, r9}});
    mapCall("find", strKey, boolKey, vw);
    t.Label(L + "_room");
    t.Load(rdi, rbp, kMap);
    t.Load(rcx, rdi, kUsed);
    entryAt(t, l, rdi, rcx, rax);
    t.StoreImm(rax, 0, 0);
    t.Store(rax, 8, r11);
    t.Load(rcx, rbp, kKey);
    t.Store(rax, 16, rcx);
    if (strKey) {
        t.Load(rcx, rbp, kKeyLength);
        t.Store(rax, 24, rcx);
    }
    storeValue(t, l, rax);
    t.Load(rcx, rdi, kUsed);
    t.Inc(rcx);
    t.Store(r10, 0, rcx);
    t.Store(rdi, kUsed, rcx);
    t.Load(rcx, rdi, kLive);
    t.Inc(rcx);
    t.Store(rdi, kLive, rcx);
    t.Xor32(rdx, rdx);
    t.Label(L + "_done");
    leave(*p);
}

void runtime::mapGrow(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name,
                "rdi = map: rebuild it with room for twice the keys, without removed entries");
    // The frame: the map, then the new capacity, entries array, index and count of entries
    // copied, until they replace the old ones.
    constexpr Slot kNewCap = -16, kNewEntries = -24, kNewIndex = -32, kCopied = -40;
    enter(*p, 48);
    t.Store(rbp, kMap, rdi);
    // The smallest 4 × 2^k that is at least twice the live entries: a map that lost most of
    // its entries shrinks.
    t.Load(rax, rdi, kLive);
    t.Add(rax, rax);
    t.MovImm(rcx, 4);
    whileBelow(t, L + "_cap", rcx, rax, L + "_capped");
    t.Add(rcx, rcx);
    t.Jmp(L + "_cap");
    t.Label(L + "_capped");
    t.Store(rbp, kNewCap, rcx);
    t.ImulImm(rcx, rcx, int8_t(l.esize()));
    call("alloc");
    t.Store(rbp, kNewEntries, rax);
    t.Load(rcx, rbp, kNewCap);
    t.ShlImm(rcx, 4);
    call("alloc");
    t.Store(rbp, kNewIndex, rax);
    // r8 = old entries, r9 = used, r10 = new entries, r11 = new index, r12 = new mask,
    // r13 = position, r14 = entries copied.
    t.Load(rdi, rbp, kMap);
    t.Load(r8, rdi, kEntries);
    t.Load(r9, rdi, kUsed);
    t.Load(r10, rbp, kNewEntries);
    t.Mov(r11, rax);
    t.Load(r12, rbp, kNewCap);
    t.Add(r12, r12);
    t.Dec(r12);
    t.Xor32(r13, r13);
    t.Xor32(r14, r14);
    whileBelow(t, L + "_loop", r13, r9, L + "_done");
    t.ImulImm(rsi, r13, int8_t(l.esize()));
    t.Add(rsi, r8);
    loadJumpIfNonZero(t, rax, rsi, 0, L + "_next");
    t.Load(rbx, rsi, 8);
    t.ImulImm(rdi, r14, int8_t(l.esize()));
    t.Add(rdi, r10);
    t.MovImm(rcx, int32_t(l.esize()));
    t.RepMovsb();
    t.And(rbx, r12);
    t.Label(L + "_probe");
    loadWordAt(t, rcx, rax, r11, rbx);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, L + "_slot");
    t.Inc(rbx);
    t.And(rbx, r12);
    t.Jmp(L + "_probe");
    t.Label(L + "_slot");
    t.Inc(r14);
    t.Store(rax, 0, r14);
    t.Label(L + "_next");
    countUp(t, r13, L + "_loop", L + "_done");
    t.Store(rbp, kCopied, r14);
    t.Load(rdi, rbp, kMap);
    t.Load(rax, rdi, kEntries);
    call("free");
    t.Load(rdi, rbp, kMap);
    t.Load(rax, rdi, kIndex);
    call("free");
    loadSlots(t, {{kMap, rdi}, {kNewEntries, rax}});
    t.Store(rdi, kEntries, rax);
    t.Load(rax, rbp, kCopied);
    t.Store(rdi, kUsed, rax);
    t.Load(rax, rbp, kNewCap);
    t.Store(rdi, kCap, rax);
    t.Load(rax, rbp, kNewIndex);
    t.Store(rdi, kIndex, rax);
    t.Load(rax, rbp, kNewCap);
    t.Add(rax, rax);
    t.Dec(rax);
    t.Store(rdi, kMask, rax);
    leave(*p);
}

void runtime::mapValue(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(
        t, name,
        "rdi = map, r8 (r9) = key, rsi/rdx = source position -> rax = address of the value");
    enter(*p, 16);
    storeSlots(t, {{kPosition, rsi}, {kPositionLength, rdx}});
    mapCall("find", strKey, boolKey, vw);
    t.Test(rax, rax);
    t.Jcc(Cond::E, L + "_missing");
    t.AddImm(rax, l.voff());
    leave(*p);
    t.Label(L + "_missing");
    loadSlots(t, {{kPosition, rsi}, {kPositionLength, rdx}});
    call(keyError(strKey, boolKey, vw));
}

void runtime::mapRemove(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name,
                "rdi = map, r8 (r9) = key, rsi/rdx = source position: mark the entry removed");
    enter(*p, 16);
    storeSlots(t, {{kPosition, rsi}, {kPositionLength, rdx}});
    mapCall("find", strKey, boolKey, vw);
    t.Test(rax, rax);
    t.Jcc(Cond::E, L + "_missing");
    t.StoreImm(rax, 0, 1);
    t.Load(rcx, rdi, kLive);
    t.Dec(rcx);
    t.Store(rdi, kLive, rcx);
    leave(*p);
    t.Label(L + "_missing");
    loadSlots(t, {{kPosition, rsi}, {kPositionLength, rdx}});
    call(keyError(strKey, boolKey, vw));
}

void runtime::mapCopy(const std::string& name, bool strKey, bool boolKey, int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name,
                "rdi = map, rdx = release routine, r8 = 1 if values are counted -> rax = a copy of "
                "its live entries (not searchable)");
    t.Comment("the copy holds its own references to the keys and values");
    // The frame: the map, whether its values are counted (r8) and the copy.
    constexpr Slot kCounted = -16, kCopy = -24;
    enter(*p, 32);
    storeSlots(t, {{kMap, rdi}, {kCounted, r8}});
    t.MovImm(rcx, 48);
    call("rc_new");
    t.Store(rbp, kCopy, rax);
    t.Load(rdi, rbp, kMap);
    t.Load(rcx, rdi, kLive);
    t.ImulImm(rcx, rcx, int8_t(l.esize()));
    call("alloc");
    t.Load(rdx, rbp, kCopy);
    t.Store(rdx, kEntries, rax);
    t.Load(rdi, rbp, kMap);
    t.Load(rcx, rdi, kLive);
    t.Store(rdx, kLive, rcx);
    t.Store(rdx, kUsed, rcx);
    t.Store(rdx, kCap, rcx);
    // r8 = the map's entries, r9 = its used count, r10 = the position; rdi runs along the copy.
    t.Load(r8, rdi, kEntries);
    t.Load(r9, rdi, kUsed);
    t.Xor32(r10, r10);
    t.Mov(rdi, rax);
    whileBelow(t, L + "_loop", r10, r9, L + "_done");
    t.ImulImm(rsi, r10, int8_t(l.esize()));
    t.Add(rsi, r8);
    loadJumpIfNonZero(t, rax, rsi, 0, L + "_next");
    t.MovImm(rcx, int32_t(l.esize()));
    t.RepMovsb();
    t.Label(L + "_next");
    countUp(t, r10, L + "_loop", L + "_done");
    if (strKey || vw > 0) {
        // mivo_ref changes only r11: r9 counts down the entries, r10 walks them.
        t.Load(rdx, rbp, kCopy);
        t.Load(r9, rdx, kLive);
        t.Load(r10, rdx, kEntries);
        whileNonZero(t, L + "_ref", r9, L + "_refd");
        if (strKey) {
            t.Load(rax, r10, 16);
            call("ref");
        }
        if (vw > 0) {
            loadJumpIfZero(t, rcx, rbp, kCounted, L + "_novalue");
            t.Load(rax, r10, l.voff());
            call("ref");
            t.Label(L + "_novalue");
        }
        t.AddImm(r10, int32_t(l.esize()));
        countDown(t, r9, L + "_ref", L + "_refd");
    }
    t.Load(rax, rbp, kCopy);
    leave(*p);
}

}  // namespace mivo::codegen
