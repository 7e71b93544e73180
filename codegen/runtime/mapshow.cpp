// The display of maps and sets ({k: v, ...} and {a, b}) and the set operations union,
// intersect and diff, which build a new set with the table routines. Both walk a table in its
// iteration order: positions 0 to used - 1, passing over removed entries.
#include "codegen/maps.h"
#include "codegen/registry.h"
#include "lexer/errors.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame of a map's display: the map, the position and the count of entries written.
constexpr Slot kShownMap = -8, kShownAt = -16, kWritten = -24;

// rax = the entry at position kShownAt of the map kept at kShownMap.
void entryInFrame(Text& t, const layout& l) {
    t.Load(rcx, rbp, kShownAt);
    t.ImulImm(rcx, rcx, int8_t(l.esize()));
    t.Load(rax, rbp, kShownMap);
    t.Load(rax, rax, 0);
    t.Add(rax, rcx);
}

}  // namespace

void loadForShow(Text& t, ir::Type type, int32_t offset) {
    if (type.Words() == 2) {
        t.Load(rsi, rax, offset);
        t.Load(rdx, rax, offset + 8);
    } else {
        t.Load(rax, rax, offset);
    }
}

void runtime::showMap(const std::string& name, ir::Type type) {
    Text& t = p->Text;
    const layout l = layoutOf(type);
    const std::string L = ".L" + name;
    routineHead(
        t, name,
        support::Format("rax = %s map; writes it like {k: v, ...}", lexer::An(type.String())));
    enter(*p, 32);
    t.Store(rbp, kShownMap, rax);
    t.StoreImm(rbp, kShownAt, 0);
    t.StoreImm(rbp, kWritten, 0);
    // A map that holds itself through its values is written as ... where it recurs.
    call("show_enter");
    t.Jcc(Cond::B, L + "_cycle");
    write("mivo_lbrace", "{");
    whileIndexBelow(t, L + "_loop", kShownMap, kShownAt, 16, L + "_end");
    entryInFrame(t, l);
    loadJumpIfNonZero(t, rdx, rax, 0, L + "_next");
    loadJumpIfZero(t, rcx, rbp, kWritten, L + "_key");
    write("mivo_comma", ", ");
    t.Label(L + "_key");
    incSlot(t, kWritten, rcx);
    entryInFrame(t, l);
    loadForShow(t, type.Key(), 16);
    call(show(type.Key()));
    if (l.vw > 0) {
        write("mivo_colon", ": ");
        entryInFrame(t, l);
        loadForShow(t, type.Elem(), l.voff());
        call(show(type.Elem()));
    }
    t.Label(L + "_next");
    nextIndex(t, kShownAt, L + "_loop", L + "_end");
    write("mivo_rbrace", "}");
    call("show_leave");
    leave(*p);
    t.Label(L + "_cycle");
    write("mivo_dots", "...");
    leave(*p);
}

void runtime::setOp(const std::string& name, const std::string& op, bool strKey, bool boolKey,
                    int64_t vw) {
    const layout l{strKey, boolKey, vw};
    Text& t = p->Text;
    const std::string L = ".L" + name;
    routineHead(t, name, "rdi = set a, rsi = set b -> rax = a new set");
    // The frame: set a, set b, the new set and the position in the set being passed over.
    constexpr Slot kSetA = -8, kSetB = -16, kNewSet = -24, kAt = -32;
    enter(*p, 32);
    storeSlots(t, {{kSetA, rdi}, {kSetB, rsi}});
    t.LeaRIP(rdx, setRelease(strKey, boolKey, vw));
    mapCall("new", strKey, boolKey, vw);
    t.Store(rbp, kNewSet, rax);
    // A pass over a or b (the set's slot); filter: 0 adds all, 1 only what b holds, -1 only
    // what b lacks.
    auto pass = [&](const std::string& tag, Slot set, int filter) {
        const std::string P = L + "_" + tag;
        auto entry = [&] {
            t.Load(rcx, rbp, kAt);
            t.ImulImm(rcx, rcx, int8_t(l.esize()));
            t.Load(rax, rbp, set);
            t.Load(rax, rax, 0);
            t.Add(rax, rcx);
        };
        t.StoreImm(rbp, kAt, 0);
        whileIndexBelow(t, P + "_loop", set, kAt, 16, P + "_end");
        entry();
        loadJumpIfNonZero(t, rdx, rax, 0, P + "_next");
        t.Load(r8, rax, 16);
        if (strKey) t.Load(r9, rax, 24);
        if (filter != 0) {
            t.Load(rdi, rbp, kSetB);
            mapCall("find", strKey, boolKey, vw);
            t.Test(rax, rax);
            t.Jcc(filter > 0 ? Cond::E : Cond::NE, P + "_next");
        }
        if (strKey) {
            t.Mov(rax, r8);
            call("ref");
        }
        t.Load(rdi, rbp, kNewSet);
        mapCall("put", strKey, boolKey, vw);
        if (strKey) {
            // The new set held the element already: it keeps its own reference.
            t.Test(rdx, rdx);
            t.Jcc(Cond::E, P + "_next");
            entry();
            t.Load(rax, rax, 16);
            call("unref");
        }
        t.Label(P + "_next");
        nextIndex(t, kAt, P + "_loop", P + "_end");
    };
    if (op == "union") {
        pass("a", kSetA, 0);
        pass("b", kSetB, 0);
    } else {
        pass("a", kSetA, op == "intersect" ? 1 : -1);
    }
    t.Load(rax, rbp, kNewSet);
    leave(*p);
}

}  // namespace mivo::codegen
