// JSON nodes of built programs: making, releasing, copying and naming them, and the four
// raisers of JSON errors (conversion, kind, depth, parse), which compose their message in a
// new string and raise error 11 at the position the JSON operation stored.
#include <string>
#include <string_view>

#include "codegen/frames.h"
#include "codegen/json.h"
#include "codegen/maps.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Emits the machine code of the JSON node routines. A node is three words: the kind, then a value
// or reference, then a second word such as a string's length. New nodes come from json_new, which
// both the recursive copy and the parser call. A raiser is built in a fixed order: raiserHead
// saves the registers and makes the message string, the pieces are appended at rdi, and raiserEnd
// measures the text and raises. The table is indexed by kind, so int and float share "number"; its
// last row only names a wanted kind.
constexpr std::string_view kKindNames[kArrayOrObject + 1] = {"null",   "bool",  "number", "number",
                                            "string", "array", "object", "array or object"};

// Spills the three words to the frame because the call to rc_new may overwrite their registers,
// then writes them at offsets 0, 8 and 16 of the new 24-byte object. The caller's reference in a
// moves into the node, so no count is raised here.
void jsonNew(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(
        t, "json_new",
        "rcx = kind, rdx = a, r8 = b -> rax = a new json node (it takes over a's reference)");
    // The frame: the node's three words until it exists.
    constexpr Slot kKind = -8, kWordA = -16, kWordB = -24;
    enter(*rt.p, 32);
    storeSlots(t, {{kKind, rcx}, {kWordA, rdx}, {kWordB, r8}});
    t.MovImm(rcx, 24);
    t.LeaRIP(rdx, "mivo_rel_json");
    // Only the address of rel_json is used here, with no call to it, so the routine is requested
    // by name.
    rt.need("rel_json");
    rt.call("rc_new");
    t.Load(rcx, rbp, kKind);
    t.Store(rax, 0, rcx);
    t.Load(rcx, rbp, kWordA);
    t.Store(rax, 8, rcx);
    t.Load(rcx, rbp, kWordB);
    t.Store(rax, 16, rcx);
    t.Load(rdx, rbp, kWordA);
    leave(*rt.p);
}

// Released through the work list of mivo_unref, so a deep tree needs no deep stack.
void relJson(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "rel_json", "rax = a json node: release it");
    t.Push(rax);
    t.Load(rcx, rax, 0);
    // Relies on the order of the kinds: string, array and object come last and hold a reference in
    // word 8, while the kinds below string hold plain values that must not reach unref.
    t.CmpImm(rcx, kindImm(ir::JsonKind::String));
    t.Jcc(Cond::B, ".Lrel_json_free");
    t.Load(rax, rax, 8);
    rt.call("unref");
    t.Label(".Lrel_json_free");
    freePushedObject(rt);
}

// The name is returned as pointer and length in rsi and rdx, with no reference to give back.
void jsonKindName(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "json_kind_name", "rax = a json node -> rsi, rdx = its kind's name (a literal)");
    t.Load(rcx, rax, 0);
    kindName(rt, rcx);
    t.Ret();
}

// The copy keeps what it has made so far in a kept frame word, so a depth error raised
// below it frees the partial tree while unwinding.
void jsonCopy(runtime& rt) {
    Text& t = rt.p->Text;
    const ir::Type list = ir::ListOf(ir::TypeJSON), map = ir::MapOf(ir::TypeStr, ir::TypeJSON);
    const layout l = layoutOf(map);
    routineHead(t, "json_copy", "rax = a json node, rcx = depth -> rax = a copy of it");
    // The frame: the node, the depth, the index, the new list or map and the keep record that
    // holds it.
    constexpr Slot kNode = -8, kDepth = -16, kIndex = -24, kCopy = -32, kKeepRecord = -48;
    enter(*rt.p, 48);
    storeSlots(t, {{kNode, rax}, {kDepth, rcx}});
    // A depth equal to the limit still passes; one more raises, and json_deep_error does not come
    // back.
    t.CmpImm(rcx, int32_t(kJsonDepthLimit));
    t.Jcc(Cond::LE, ".Ljc_depth_ok");
    rt.call("json_deep_error");
    t.Label(".Ljc_depth_ok");
    t.Load(rcx, rax, 0);
    jumpOnValue(t, rcx, {{kindImm(ir::JsonKind::Array), ".Ljc_array"}, {kindImm(ir::JsonKind::Object), ".Ljc_object"}});
    t.Load(rdx, rax, 8);
    t.Load(r8, rax, 16);
    t.CmpImm(rcx, kindImm(ir::JsonKind::String));
    t.Jcc(Cond::NE, ".Ljc_scalar");
    // A string is shared, not duplicated: the new node needs its own reference to it. The kind, a
    // and b stay in rcx, rdx and r8 across this call, ready for json_new.
    t.Mov(rax, rdx);
    rt.call("ref");
    t.Label(".Ljc_scalar");
    rt.call("json_new");
    leave(*rt.p);

    t.Label(".Ljc_array");
    // The record is set up before the list exists, so every element copied later is already
    // covered if a deeper copy raises.
    keep(rt, kKeepRecord, kCopy);
    t.LeaRIP(rdx, rt.release(list));
    rt.call("list_new");
    nodeItemsLoop(t, ".Ljc_array", kCopy, kIndex, kNode, 8);
    t.Load(rax, rax, 0);
    // Elements are 8-byte node pointers: index 3 lies 24 bytes into the list's data.
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.Load(rax, rax, 0);
    t.Load(rcx, rbp, kDepth);
    t.Inc(rcx);
    rt.call("json_copy");
    appendNode(rt, kCopy);
    nextIndex(t, kIndex, ".Ljc_array_loop", ".Ljc_array_done");
    t.MovImm(rcx, kindImm(ir::JsonKind::Array));
    t.Jmp(".Ljc_wrap");

    t.Label(".Ljc_object");
    keep(rt, kKeepRecord, kCopy);
    t.LeaRIP(rdx, rt.release(map));
    rt.mapCall("new", true, false, 1);
    nodeItemsLoop(t, ".Ljc_object", kCopy, kIndex, kNode, 16);
    t.ImulImm(rcx, rcx, int8_t(l.esize()));
    t.Load(rax, rax, 0);
    t.Add(rax, rcx);
    // An entry whose first word is not zero is passed over, so the copy gets no entry for it.
    loadJumpIfNonZero(t, rcx, rax, 0, ".Ljc_object_next");
    t.Load(rax, rax, l.voff());
    t.Load(rcx, rbp, kDepth);
    t.Inc(rcx);
    rt.call("json_copy");
    // The keys of the node copied are distinct: every put adds an entry.
    putNode(rt, kCopy, [&] {
        t.Load(rax, rbp, kNode);
        t.Load(rax, rax, 8);
        t.Load(rcx, rbp, kIndex);
        t.ImulImm(rcx, rcx, int8_t(l.esize()));
        t.Load(rax, rax, 0);
        t.Add(rax, rcx);
        t.Load(r8, rax, 16);
        t.Load(r9, rax, 24);
        // The new map takes over one reference to the key, so the shared key string is counted
        // once more before the put.
        t.Mov(rax, r8);
        rt.call("ref");
    });
    t.Label(".Ljc_object_next");
    nextIndex(t, kIndex, ".Ljc_object_loop", ".Ljc_object_done");
    t.MovImm(rcx, kindImm(ir::JsonKind::Object));

    t.Label(".Ljc_wrap");
    // The record is dropped before json_new takes over the reference, so the container never has
    // two owners. The kind is already in rcx and must survive this step.
    unkeep(rt, kKeepRecord);
    t.Load(rdx, rbp, kCopy);
    rt.call("json_new");
    leave(*rt.p);
}

// The frame of every raiser: rax (the node; where in the text for a parse error), rcx (the kind
// wanted; the column once a parse error has counted it), the position, the message and the
// caller's text.
constexpr Slot kErrNode = -8, kErrKind = -16, kErrPosition = -24, kErrPositionLength = -32,
               kErrMessage = -40, kErrText = -48, kErrTextLength = -56;

// Reads the stored position before anything else is called and leaves rdi at the first byte of the
// message, where the pieces that follow are written.
void raiserHead(runtime& rt, const std::string& name, std::string_view contract, bool withText) {
    Text& t = rt.p->Text;
    jsonData(rt);
    t.Label("mivo_" + name);
    if (!contract.empty()) t.Comment(contract);
    enter(*rt.p, 64);
    storeSlots(t, {{kErrNode, rax}, {kErrKind, rcx}, {kErrText, rsi}, {kErrTextLength, rdx}});
    t.LoadRIP(rax, "mivo_json_pos");
    t.Store(rbp, kErrPosition, rax);
    t.LoadRIP(rax, "mivo_json_pos_len");
    t.Store(rbp, kErrPositionLength, rax);
    // Room for all the fixed wording, names and numbers; the caller's text is added on top. The
    // parse message, for example, has 42 fixed bytes plus two decimal numbers. Longer wording must
    // still fit.
    t.MovImm(rcx, 160);
    if (withText) t.Add(rcx, rdx);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kErrMessage, rax);
    t.Mov(rdi, rax);
}

void putCallerText(Text& t) {
    loadSlots(t, {{kErrText, rsi}, {kErrTextLength, rcx}});
    t.RepMovsb();
}

// Appends the kind name of the kind word in rcx at rdi.
void putKind(runtime& rt) {
    Text& t = rt.p->Text;
    t.Push(rdi);
    kindName(rt, rcx);
    t.Pop(rdi);
    // The length can move to rcx only now, since rcx held the kind while the names were compared.
    t.Mov(rcx, rdx);
    t.RepMovsb();
}

// Needs rdi just past the last byte written: the length is rdi minus the start of the message, so
// it is computed before rdi is reused for the error number. There is no return sequence because
// raise does not come back.
void raiserEnd(runtime& rt) {
    Text& t = rt.p->Text;
    t.Load(rsi, rbp, kErrMessage);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    loadSlots(t, {{kErrPosition, r8}, {kErrPositionLength, r9}});
    t.MovImm(rdi, 11);
    rt.call("make_error");
    rt.call("raise");
}

// The name selects the message; any name not tested for gets the parse error.
void jsonErrors(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    if (name == "json_conv_error") {
        raiserHead(rt, name, "rax = node, rsi/rdx = what it should become (an int, a [str], ...)",
                   true);
        rt.putConst("mivo_je_conv", "cannot convert a json ");
        t.Load(rcx, rbp, kErrNode);
        t.Load(rcx, rcx, 0);
        putKind(rt);
        rt.putConst("mivo_ce_to", " to ");
        putCallerText(t);
    } else if (name == "json_deep_error") {
        raiserHead(rt, name, "", false);
        rt.putConst("mivo_je_deep",
                    support::Format("json nested too deep (more than %d levels)", kJsonDepthLimit));
    } else if (name == "json_kind_error") {
        raiserHead(rt, name, "rax = node, rcx = the kind wanted (7: array or object)", false);
        rt.putConst("mivo_je_exp", "expected a json ");
        t.Load(rcx, rbp, kErrKind);
        putKind(rt);
        rt.putConst("mivo_je_but", ", but this is a json ");
        t.Load(rcx, rbp, kErrNode);
        t.Load(rcx, rcx, 0);
        putKind(rt);
    } else {
        raiserHead(rt, name,
                   "rax = where in the text, rsi/rdx = what is wrong: line and column counted "
                   "from mivo_jp_start",
                   true);
        rt.putConst("mivo_je_parse", "cannot convert to json: ");
        putCallerText(t);
        rt.putConst("mivo_je_line", " at line ");
        t.Push(rdi);
        t.LoadRIP(rsi, "mivo_jp_start");
        t.Load(r8, rbp, kErrNode);
        t.MovImm(rax, 1);
        t.MovImm(rcx, 1);
        whileBelow(t, ".Ljpe_count", rsi, r8, ".Ljpe_counted");
        t.LoadByte(rdx, rsi, 0);
        t.Inc(rsi);
        t.Inc(rcx);
        t.CmpImm(rdx, 10);
        t.Jcc(Cond::NE, ".Ljpe_count");
        t.Inc(rax);
        t.MovImm(rcx, 1);
        t.Jmp(".Ljpe_count");
        t.Label(".Ljpe_counted");
        t.Pop(rdi);
        // The column waits in the frame while the line number is printed; a parse error has no
        // wanted kind, so that slot is free.
        t.Store(rbp, kErrKind, rcx);
        rt.call("itoa");
        rt.putConst("mivo_je_col", ", column ");
        t.Load(rax, rbp, kErrKind);
        rt.call("itoa");
    }
    raiserEnd(rt);
}

}  // namespace

// Opens a loop over the container in the node's word 8 and enters the body with rax = that
// container and rcx = the index. Everything is reloaded from the frame on each pass, as the body
// makes calls. An empty container goes straight to the done label, which the caller's nextIndex
// closes.
void nodeItemsLoop(Text& t, const std::string& stem, Slot made, Slot index, Slot node,
                   int32_t countAt) {
    t.Store(rbp, made, rax);
    t.StoreImm(rbp, index, 0);
    t.Label(stem + "_loop");
    t.Load(rax, rbp, node);
    t.Load(rax, rax, 8);
    t.Load(rcx, rbp, index);
    t.Load(rdx, rax, countAt);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, stem + "_done");
}

// Expects the node in rax and moves it to rdx before rax is loaded with the list.
void appendNode(runtime& rt, int32_t listSlot) {
    Text& t = rt.p->Text;
    t.Mov(rdx, rax);
    t.Load(rax, rbp, listSlot);
    t.MovImm(rcx, 8);
    rt.call("list_append");
}

// Holds the node in r12 while loadKey runs, so loadKey may change rax but not r12, and must leave
// the key in r8 and its length in r9. The pops keep the put's rax and rdx, which the parser uses
// to detect a repeated key and release what it replaced.
void putNode(runtime& rt, int32_t mapSlot, const std::function<void()>& loadKey) {
    Text& t = rt.p->Text;
    t.Push(r12);
    t.Push(r13);
    t.Mov(r12, rax);
    loadKey();
    t.Load(rdi, rbp, mapSlot);
    rt.mapCall("put", true, false, 1);
    t.Pop(r13);
    t.Pop(r12);
}

// Several routines ask for these words; each is defined only the first time.
void jsonData(runtime& rt) {
    for (const char* w :
         {"mivo_json_pos", "mivo_json_pos_len", "mivo_jp_start", "mivo_jp_end", "mivo_jp_at"}) {
        if (!rt.p->Data.Has(w)) rt.p->Data.Quad(w, 0);
    }
}

// Emits a chain of compares, one per kind: 3 fails three tests, then yields "number" and 6. A
// value above 7 matches nothing and leaves rsi and rdx as they were. Jump labels are unique per
// expansion, while the name literals keep one label per kind.
void kindName(runtime& rt, Reg reg) {
    Text& t = rt.p->Text;
    const std::string end = rt.uniq(".Ljkind_end");
    for (int i = 0; i <= kArrayOrObject; i++) {
        const std::string label = support::Format("mivo_jkind%d", i);
        const std::string next = rt.uniq(".Ljkind");
        rt.ascii(label, kKindNames[i]);
        t.CmpImm(reg, i);
        t.Jcc(Cond::NE, next);
        t.LeaRIP(rsi, label);
        t.MovImm(rdx, int32_t(kKindNames[i].size()));
        t.Jmp(end);
        t.Label(next);
    }
    t.Label(end);
}

void jsonRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"json_new", jsonNew},     {"rel_json", relJson},
        {"json_copy", jsonCopy},   {"json_kind_name", jsonKindName},
        {"json_write", jsonWrite}, {"json_write_str", jsonWriteStr},
        {"json_parse", jsonParse}, {"jp_ws", jpWs},
        {"jp_value", jpValue},     {"jp_string", jpString},
        {"json_text", jsonText},
    };
    f.add(routines);
    // These share one emitter, which is handed the name to tell them apart.
    for (std::string_view n :
         {"json_conv_error", "json_deep_error", "json_kind_error", "json_parse_error"})
        f.add(n, jsonErrors);
    for (std::string_view n : {"show_json", "show_json_text"}) f.add(n, showJson);
}

}  // namespace mivo::codegen
