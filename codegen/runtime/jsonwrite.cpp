// The JSON writer of built programs: a node tree as compact or pretty JSON text through
// mivo_out, so the same routine prints and, under an output capture, builds a string. Arrays
// and objects being written sit on a work stack of the writer's own (heap memory that doubles
// when full), not on the machine stack, so a tree of any depth is written.
#include <string>

#include "codegen/json.h"
#include "codegen/maps.h"
#include "codegen/runtime/text.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame of mivo_json_write.
constexpr Slot wNode = -8;     // the value to write next
constexpr Slot wPretty = -16;  // 0: compact
constexpr Slot wLevel = -24;   // the level of the node written first
constexpr Slot wStack = -32;   // the work stack: 24-byte records (node, index, first flag)
constexpr Slot wDepth = -40;   // records in use
constexpr Slot wCap = -48;     // records of room
constexpr Slot wIndent = -56;  // indentation units still to write
constexpr Slot wEntry = -64;   // an object entry between its key and its value
constexpr int32_t kRecord = 24;
// Indentation is written in pieces of up to this many units.
constexpr int32_t kIndentPiece = 32;

// Writes a short constant text: while a string is being built and has room, its bytes are
// stored in place; otherwise through mivo_out.
void put(runtime& rt, const std::string& symbol, std::string_view text) {
    Text& t = rt.p->Text;
    const std::string slow = rt.uniq(".Ljw_out"), done = rt.uniq(".Ljw_put");
    rt.captureData();
    t.LoadRIP(rax, "mivo_cap_on");
    t.Test(rax, rax);
    t.Jcc(Cond::E, slow);
    t.LoadRIP(rdi, "mivo_cap_pos");
    t.Lea(rax, rdi, int32_t(text.size()));
    t.LoadRIP(rcx, "mivo_cap_limit");
    t.Cmp(rax, rcx);
    t.Jcc(Cond::A, slow);
    for (size_t i = 0; i < text.size(); i++) t.StoreByteImm(rdi, int32_t(i), uint8_t(text[i]));
    t.StoreRIP("mivo_cap_pos", rax);
    t.Jmp(done);
    t.Label(slow);
    rt.write(symbol, text);
    t.Label(done);
}

// rax = the address of the top record of the work stack.
void topRecord(Text& t) {
    t.Load(rax, rbp, wDepth);
    t.Dec(rax);
    t.ImulImm(rax, rax, kRecord);
    t.Load(rcx, rbp, wStack);
    t.Add(rax, rcx);
}

// In the pretty layout, a line feed and (level + the records in use + extra) units.
void newlineIndent(runtime& rt, int32_t extra) {
    Text& t = rt.p->Text;
    const std::string skip = rt.uniq(".Ljw_flat"), loop = rt.uniq(".Ljw_ind"),
                      piece = rt.uniq(".Ljw_piece");
    loadJumpIfZero(t, rax, rbp, wPretty, skip);
    rt.write("mivo_jw_nl", "\n");
    loadSlots(t, {{wLevel, rax}, {wDepth, rcx}});
    t.Add(rax, rcx);
    if (extra != 0) t.AddImm(rax, extra);
    t.Store(rbp, wIndent, rax);
    rt.ascii("mivo_jw_ind", std::string(2 * kIndentPiece, ' '));
    t.Label(loop);
    t.Load(rdx, rbp, wIndent);
    t.Test(rdx, rdx);
    t.Jcc(Cond::LE, skip);
    t.CmpImm(rdx, kIndentPiece);
    t.Jcc(Cond::LE, piece);
    t.MovImm(rdx, kIndentPiece);
    t.Label(piece);
    t.Load(rax, rbp, wIndent);
    t.Sub(rax, rdx);
    t.Store(rbp, wIndent, rax);
    t.Add(rdx, rdx);
    t.LeaRIP(rsi, "mivo_jw_ind");
    rt.call("out");
    t.Jmp(loop);
    t.Label(skip);
}

// Before an element or member: the comma unless it is the first, then the line break.
void separator(runtime& rt) {
    Text& t = rt.p->Text;
    const std::string first = rt.uniq(".Ljw_first");
    topRecord(t);
    t.Load(rcx, rax, 16);
    t.StoreImm(rax, 16, 0);
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, first);
    put(rt, "mivo_jw_comma", ",");
    t.Label(first);
    newlineIndent(rt, 0);
}

}  // namespace

void jsonWrite(runtime& rt) {
    Text& t = rt.p->Text;
    const layout l = layoutOf(ir::MapOf(ir::TypeStr, ir::TypeJSON));
    routineHead(
        t, "json_write",
        "rax = a json node, rcx = 1 for pretty, rdx = its level: write it through mivo_out");
    enter(*rt.p, 64);
    storeSlots(t, {{wNode, rax}, {wPretty, rcx}, {wLevel, rdx}});
    t.StoreImm(rbp, wStack, 0);
    t.StoreImm(rbp, wDepth, 0);
    t.StoreImm(rbp, wCap, 0);

    t.Label(".Ljw_value");
    t.Load(rax, rbp, wNode);
    t.Load(rcx, rax, 0);
    t.Load(rax, rax, 8);
    const char* kinds[] = {".Ljw_null", ".Ljw_bool", ".Ljw_int", ".Ljw_float",
                           ".Ljw_str",  ".Ljw_arr",  ".Ljw_obj"};
    for (int k = kindImm(ir::JsonKind::Bool); k < ir::kJsonKindCount; k++) {
        t.CmpImm(rcx, k);
        t.Jcc(Cond::E, kinds[k]);
    }
    t.Label(".Ljw_null");
    put(rt, "mivo_jw_null", "null");
    t.Jmp(".Ljw_next");
    t.Label(".Ljw_bool");
    rt.call("show_bool");
    t.Jmp(".Ljw_next");
    t.Label(".Ljw_int");
    rt.call("show_int");
    t.Jmp(".Ljw_next");
    t.Label(".Ljw_float");
    // NaN and the infinities have no JSON text.
    t.Mov(rcx, rax);
    t.ShlImm(rcx, 1);
    t.MovAbs(rdx, int64_t(0xFFE0000000000000ULL));
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Ljw_null");
    rt.call("show_float");
    t.Jmp(".Ljw_next");
    t.Label(".Ljw_str");
    t.Mov(rsi, rax);
    t.Load(rax, rbp, wNode);
    t.Load(rdx, rax, 16);
    rt.call("json_write_str");
    t.Jmp(".Ljw_next");
    // An empty container is written whole; any other is opened (word 1 of a list is its
    // length, of a map its live entries).
    for (const char* k : {"a", "o"}) {
        const std::string kind = k;
        const bool array = kind == "a";
        t.Label(array ? ".Ljw_arr" : ".Ljw_obj");
        loadJumpIfNonZero(t, rcx, rax, 8, ".Ljw_open_" + kind);
        put(rt, "mivo_jw_empty_" + kind, array ? "[]" : "{}");
        t.Jmp(".Ljw_next");
        t.Label(".Ljw_open_" + kind);
        put(rt, "mivo_jw_open_" + kind, array ? "[" : "{");
        t.Jmp(".Ljw_push");
    }

    // A container opened: a new record on the work stack, grown first when it is full.
    t.Label(".Ljw_push");
    loadSlots(t, {{wDepth, rax}, {wCap, rcx}});
    t.Cmp(rax, rcx);
    t.Jcc(Cond::B, ".Ljw_room");
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Ljw_double");
    t.MovImm(rcx, 32);
    t.Label(".Ljw_double");
    t.Add(rcx, rcx);
    t.Store(rbp, wCap, rcx);
    t.ImulImm(rcx, rcx, kRecord);
    rt.call("alloc");
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, wStack);
    t.Store(rbp, wStack, rax);
    t.Load(rcx, rbp, wDepth);
    t.ImulImm(rcx, rcx, kRecord);
    t.Push(rsi);
    t.Push(rsi);
    t.RepMovsb();
    t.Pop(rax);
    t.Pop(rax);
    rt.call("free");
    t.Label(".Ljw_room");
    incSlot(t, wDepth, rax);
    topRecord(t);
    t.Load(rcx, rbp, wNode);
    t.Store(rax, 0, rcx);
    t.StoreImm(rax, 8, 0);
    t.StoreImm(rax, 16, 1);

    // What comes after a value: the next element or member of the innermost open container,
    // or its closing bracket.
    t.Label(".Ljw_next");
    loadJumpIfZero(t, rax, rbp, wDepth, ".Ljw_done");
    topRecord(t);
    t.Load(rdx, rax, 0);
    t.Load(rcx, rax, 8);
    t.Load(r8, rdx, 8);
    t.Load(rdx, rdx, 0);
    t.CmpImm(rdx, kindImm(ir::JsonKind::Array));
    t.Jcc(Cond::NE, ".Ljw_obj_next");
    t.Load(rdx, r8, 8);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Ljw_arr_close");
    t.Lea(rdx, rcx, 1);
    t.Store(rax, 8, rdx);
    t.Load(r8, r8, 0);
    t.ShlImm(rcx, 3);
    t.Add(r8, rcx);
    t.Load(r8, r8, 0);
    t.Store(rbp, wNode, r8);
    separator(rt);
    t.Jmp(".Ljw_value");

    t.Label(".Ljw_obj_next");
    t.Load(rdx, r8, 16);
    whileBelow(t, ".Ljw_obj_skip", rcx, rdx, ".Ljw_obj_close");
    t.ImulImm(rsi, rcx, int8_t(l.esize()));
    t.Load(rdi, r8, 0);
    t.Add(rdi, rsi);
    t.Inc(rcx);
    loadJumpIfNonZero(t, rsi, rdi, 0, ".Ljw_obj_skip");
    t.Store(rax, 8, rcx);
    t.Store(rbp, wEntry, rdi);
    separator(rt);
    t.Load(rax, rbp, wEntry);
    t.Load(rsi, rax, 16);
    t.Load(rdx, rax, 24);
    rt.call("json_write_str");
    put(rt, "mivo_jw_colon", ":");
    loadJumpIfZero(t, rax, rbp, wPretty, ".Ljw_member");
    rt.write("mivo_jw_space", " ");
    t.Label(".Ljw_member");
    t.Load(rax, rbp, wEntry);
    t.Load(rax, rax, l.voff());
    t.Store(rbp, wNode, rax);
    t.Jmp(".Ljw_value");

    for (int k = 5; k <= 6; k++) {
        t.Label(k == 5 ? ".Ljw_arr_close" : ".Ljw_obj_close");
        decSlot(t, wDepth, rax);
        newlineIndent(rt, 0);
        if (k == 5) {
            put(rt, "mivo_jw_close_a", "]");
        } else {
            put(rt, "mivo_jw_close_o", "}");
        }
        t.Jmp(".Ljw_next");
    }

    t.Label(".Ljw_done");
    t.Load(rax, rbp, wStack);
    rt.call("free");
    leave(*rt.p);
}

// Runs of plain bytes go out whole; the scan itself keeps to registers.
void jsonWriteStr(runtime& rt) {
    Text& t = rt.p->Text;
    static const struct {
        uint8_t byte;
        const char* text;
    } escapes[] = {{0x22, "\\\""}, {0x5C, "\\\\"}, {0x0A, "\\n"}, {0x0D, "\\r"},
                   {0x09, "\\t"},  {0x08, "\\b"},  {0x0C, "\\f"}};
    routineHead(t, "json_write_str", "rsi, rdx = a string: write it as a JSON string");
    // The frame: the cursor, the end, the start of the pending run and the six bytes of a \u
    // escape.
    constexpr Slot kCursor = -8, kEnd = -16, kRunStart = -24, kEscape = -48;
    enter(*rt.p, 48);
    storeSlots(t, {{kCursor, rsi}, {kRunStart, rsi}});
    t.Add(rdx, rsi);
    t.Store(rbp, kEnd, rdx);
    put(rt, "mivo_quote", "\"");
    t.Label(".Ljws_resume");
    loadSlots(t, {{kCursor, rsi}, {kEnd, rdx}});
    whileBelow(t, ".Ljws_scan", rsi, rdx, ".Ljws_end");
    t.LoadByte(rax, rsi, 0);
    jumpIfAny(t, rax, {0x22, 0x5C}, Cond::E, ".Ljws_escape");
    t.CmpImm(rax, 0x20);
    t.Jcc(Cond::B, ".Ljws_escape");
    t.Inc(rsi);
    t.Jmp(".Ljws_scan");

    t.Label(".Ljws_escape");
    t.Store(rbp, kCursor, rsi);
    t.Mov(rdx, rsi);
    t.Load(rsi, rbp, kRunStart);
    t.Sub(rdx, rsi);
    rt.call("out");
    t.Load(rsi, rbp, kCursor);
    t.LoadByte(rax, rsi, 0);
    t.Inc(rsi);
    storeSlots(t, {{kCursor, rsi}, {kRunStart, rsi}});
    for (int i = 0; i < 7; i++) {
        const std::string next = rt.uniq(".Ljws_e");
        t.CmpImm(rax, escapes[i].byte);
        t.Jcc(Cond::NE, next);
        put(rt, support::Format("mivo_jse%d", i), escapes[i].text);
        t.Jmp(".Ljws_resume");
        t.Label(next);
    }
    rt.ascii("mivo_hex", "0123456789abcdef");
    t.StoreByteImm(rbp, kEscape, '\\');
    t.StoreByteImm(rbp, kEscape + 1, 'u');
    t.StoreByteImm(rbp, kEscape + 2, '0');
    t.StoreByteImm(rbp, kEscape + 3, '0');
    t.LeaRIP(rsi, "mivo_hex");
    hexDigits(t, rsi, rax, rcx, kEscape + 4);
    t.Lea(rsi, rbp, kEscape);
    t.MovImm(rdx, 6);
    rt.call("out");
    t.Jmp(".Ljws_resume");

    t.Label(".Ljws_end");
    t.Mov(rdx, rsi);
    t.Load(rsi, rbp, kRunStart);
    t.Sub(rdx, rsi);
    rt.call("out");
    put(rt, "mivo_quote", "\"");
    leave(*rt.p);
}

void jsonText(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "json_text",
                "rax = a json node, rcx = 1 for pretty -> rax, rdx = its JSON text");
    // The frame: the node and the pretty flag, across the start of the capture.
    constexpr Slot kNode = -8, kPretty = -16;
    enter(*rt.p, 16);
    storeSlots(t, {{kNode, rax}, {kPretty, rcx}});
    rt.call("cap_begin");
    loadSlots(t, {{kNode, rax}, {kPretty, rcx}});
    t.Xor32(rdx, rdx);
    rt.call("json_write");
    rt.call("cap_end");
    leave(*rt.p);
}

void showJson(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    routineHead(t, name, "rax = a json node: write it");
    if (name == "show_json_text") {
        const std::string other = ".L" + name + "_json";
        t.Load(rcx, rax, 0);
        t.CmpImm(rcx, kindImm(ir::JsonKind::String));
        t.Jcc(Cond::NE, other);
        t.Load(rsi, rax, 8);
        t.Load(rdx, rax, 16);
        rt.call("out");
        t.Ret();
        t.Label(other);
    }
    t.Xor32(rcx, rcx);
    t.Xor32(rdx, rdx);
    rt.call("json_write");
    t.Ret();
}

}  // namespace mivo::codegen
