// The JSON parser of built programs: recursive descent over the text once, left to right,
// building nodes as it goes. The text's bounds and the cursor live in data words, so every
// routine and every error site sees them; the nesting limit bounds the recursion. What a
// failed parse had built is held by keep records and freed by the unwinding.
#include <functional>
#include <string>
#include <string_view>

#include "codegen/frames.h"
#include "codegen/json.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame of mivo_jp_value.
constexpr Slot vDepth = -8;
constexpr Slot vContainer = -16;  // the list or map being built
constexpr Slot vKey = -24;        // a pending key, until the put takes it over
constexpr Slot vKeyLength = -32;
constexpr Slot vStart = -40;          // a number's first byte; after a put, the key it was given
constexpr Slot vWhole = -48;          // 1 while the number is whole
constexpr Slot vContainerKeep = -64;  // the keep record of vContainer
constexpr Slot vKeyKeep = -80;        // the keep record of vKey

// reg = the byte at the cursor (r11 = the cursor), or a jump to atEnd at the end of the text.
void jpByte(Text& t, Reg reg, const std::string& atEnd) {
    t.LoadRIP(r11, "mivo_jp_at");
    t.LoadRIP(reg, "mivo_jp_end");
    t.Cmp(r11, reg);
    t.Jcc(Cond::AE, atEnd);
    t.LoadByte(reg, r11, 0);
}

void jpAdvance(Text& t, int32_t n) {
    t.LoadRIP(r11, "mivo_jp_at");
    t.AddImm(r11, n);
    t.StoreRIP("mivo_jp_at", r11);
}

// Raises the parse error with the message at the cursor; does not return.
void parseError(runtime& rt, std::string_view message) {
    Text& t = rt.p->Text;
    std::string label = support::Format("mivo_jpm%d", message.size());
    for (int i = 0; rt.p->Data.Has(label) && i < 100; i++) {
        label = support::Format("mivo_jpm%d_%d", message.size(), i);
    }
    rt.ascii(label, message);
    t.LoadRIP(rax, "mivo_jp_at");
    t.LeaRIP(rsi, label);
    t.MovImm(rdx, int32_t(message.size()));
    rt.call("json_parse_error");
}

// A new node of the kind with a = rdx, then the return of mivo_jp_value.
void makeAndReturn(runtime& rt, ir::JsonKind kind) {
    Text& t = rt.p->Text;
    t.MovImm(rcx, kindImm(kind));
    rt.call("json_new");
    unkeep(rt, vContainerKeep);
    leave(*rt.p);
}

// The value of the four hexadecimal digits at [base + disp] in rax, or a jump to bad;
// changes rax, rcx and rdx.
void hex4(runtime& rt, Reg base, int32_t disp, const std::string& bad) {
    Text& t = rt.p->Text;
    t.Xor32(rax, rax);
    for (int i = 0; i < 4; i++) {
        const std::string digit = rt.uniq(".Ljp_hexd"), add = rt.uniq(".Ljp_hexa");
        t.LoadByte(rcx, base, disp + i);
        t.Lea(rdx, rcx, -'0');
        t.CmpImm(rdx, 10);
        t.Jcc(Cond::B, add);
        t.OrImm(rcx, 0x20);
        t.Lea(rdx, rcx, -'a');
        t.CmpImm(rdx, 6);
        t.Jcc(Cond::AE, bad);
        t.AddImm(rdx, 10);
        t.Label(add);
        t.ShlImm(rax, 4);
        t.Or(rax, rdx);
        (void)digit;
    }
}

}  // namespace

void jsonParse(runtime& rt) {
    Text& t = rt.p->Text;
    jsonData(rt);
    routineHead(t, "json_parse", "rsi, rdx = JSON text -> rax = the json it holds, or error 11");
    // The frame: the value parsed, kept by the keep record while the rest is checked.
    constexpr Slot kValue = -8, kKeepRecord = -32;
    enter(*rt.p, 32);
    keep(rt, kKeepRecord, kValue);
    t.StoreRIP("mivo_jp_start", rsi);
    t.StoreRIP("mivo_jp_at", rsi);
    t.Add(rdx, rsi);
    t.StoreRIP("mivo_jp_end", rdx);
    rt.call("jp_ws");
    t.MovImm(rcx, 1);
    rt.call("jp_value");
    t.Store(rbp, kValue, rax);
    rt.call("jp_ws");
    t.LoadRIP(r11, "mivo_jp_at");
    t.LoadRIP(rax, "mivo_jp_end");
    t.Cmp(r11, rax);
    t.Jcc(Cond::E, ".Ljp_whole");
    parseError(rt, "text after the json value");
    t.Label(".Ljp_whole");
    t.Load(rax, rbp, kValue);
    unkeep(rt, kKeepRecord);
    leave(*rt.p);
}

void jpWs(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "jp_ws", "skip spaces, tabs and line breaks");
    t.Push(rcx);
    t.LoadRIP(r11, "mivo_jp_at");
    t.LoadRIP(rax, "mivo_jp_end");
    whileBelow(t, ".Ljp_ws_loop", r11, rax, ".Ljp_ws_done");
    t.LoadByte(rcx, r11, 0);
    t.CmpImm(rcx, 0x20);
    t.Jcc(Cond::A, ".Ljp_ws_done");
    t.Jcc(Cond::E, ".Ljp_ws_skip");
    jumpIfAny(t, rcx, {0x09, 0x0A}, Cond::E, ".Ljp_ws_skip");
    t.CmpImm(rcx, 0x0D);
    t.Jcc(Cond::NE, ".Ljp_ws_done");
    t.Label(".Ljp_ws_skip");
    countUp(t, r11, ".Ljp_ws_loop", ".Ljp_ws_done");
    t.StoreRIP("mivo_jp_at", r11);
    t.Pop(rcx);
    t.Ret();
}

void jpValue(runtime& rt) {
    Text& t = rt.p->Text;
    const ir::Type list = ir::ListOf(ir::TypeJSON), map = ir::MapOf(ir::TypeStr, ir::TypeJSON);
    routineHead(t, "jp_value", "rcx = depth -> rax = the json value at mivo_jp_at");
    enter(*rt.p, 80);
    t.Store(rbp, vDepth, rcx);
    keep(rt, vContainerKeep, vContainer);
    keep(rt, vKeyKeep, vKey);
    t.Load(rcx, rbp, vDepth);
    t.CmpImm(rcx, int32_t(kJsonDepthLimit));
    t.Jcc(Cond::LE, ".Ljpv_depth_ok");
    parseError(rt, support::Format("nested too deep (more than %d levels)", kJsonDepthLimit));
    t.Label(".Ljpv_depth_ok");
    jpByte(t, rax, ".Ljpv_end");
    jumpOnValue(t, rax,
                {{'"', ".Ljpv_string"},
                 {'[', ".Ljpv_array"},
                 {'{', ".Ljpv_object"},
                 {'-', ".Ljpv_number"}});
    t.Lea(rcx, rax, -'0');
    t.CmpImm(rcx, 10);
    t.Jcc(Cond::B, ".Ljpv_number");
    jumpOnValue(t, rax, {{'t', ".Ljpv_true"}, {'f', ".Ljpv_false"}, {'n', ".Ljpv_null"}});
    t.Label(".Ljpv_char");
    parseError(rt, "unexpected character");
    t.Label(".Ljpv_end");
    parseError(rt, "unexpected end of the text");

    t.Label(".Ljpv_string");
    rt.call("jp_string");
    t.Mov(r8, rdx);
    t.Mov(rdx, rax);
    makeAndReturn(rt, ir::JsonKind::String);

    // The words: their bytes compared at once, the byte after them left to the caller.
    struct word {
        const char* label;
        const char* text;
        ir::JsonKind kind;
        int a;
    } words[] = {
        {".Ljpv_true", "true", ir::JsonKind::Bool, 1},
        {".Ljpv_false", "false", ir::JsonKind::Bool, 0},
        {".Ljpv_null", "null", ir::JsonKind::Null, 0}};
    for (const word& w : words) {
        const int32_t n = int32_t(std::string_view(w.text).size());
        int32_t first4 = 0;
        for (int i = 3; i >= 0; i--) first4 = (first4 << 8) | uint8_t(w.text[i]);
        t.Label(w.label);
        t.LoadRIP(rax, "mivo_jp_end");
        t.Sub(rax, r11);
        t.CmpImm(rax, n);
        t.Jcc(Cond::L, ".Ljpv_char");
        t.Load32(rax, r11, 0);
        t.CmpImm(rax, first4);
        t.Jcc(Cond::NE, ".Ljpv_char");
        if (n == 5) {
            t.LoadByte(rax, r11, 4);
            t.CmpImm(rax, w.text[4]);
            t.Jcc(Cond::NE, ".Ljpv_char");
        }
        jpAdvance(t, n);
        t.MovImm(rdx, w.a);
        makeAndReturn(rt, w.kind);
    }

    // Numbers: the grammar is checked here; the text then goes to the int or float reader
    // where it lies. r11 = the cursor and r10 = the end while scanning.
    t.Label(".Ljpv_number");
    t.Store(rbp, vStart, r11);
    t.StoreImm(rbp, vWhole, 1);
    t.LoadRIP(r10, "mivo_jp_end");
    // rax = the byte at the cursor, or a jump to atEnd when there is none.
    auto peek = [&](const std::string& atEnd) {
        t.Cmp(r11, r10);
        t.Jcc(Cond::AE, atEnd);
        t.LoadByte(rax, r11, 0);
    };
    t.CmpImm(rax, '-');
    t.Jcc(Cond::NE, ".Ljpv_int_part");
    t.Inc(r11);
    t.Label(".Ljpv_int_part");
    peek(".Ljpv_bad_number");
    t.CmpImm(rax, '0');
    t.Jcc(Cond::NE, ".Ljpv_digits");
    t.Inc(r11);
    t.Jmp(".Ljpv_fraction");
    auto digits = [&](const std::string& name) {
        // One or more digits, else the number is invalid.
        const std::string loop = name + "_loop", end = name + "_end";
        t.Mov(rdx, r11);
        whileBelow(t, loop, r11, r10, end);
        t.LoadByte(rax, r11, 0);
        t.SubImm(rax, '0');
        t.CmpImm(rax, 10);
        t.Jcc(Cond::AE, end);
        countUp(t, r11, loop, end);
        t.Cmp(r11, rdx);
        t.Jcc(Cond::E, ".Ljpv_bad_number");
    };
    t.Label(".Ljpv_digits");
    digits(".Ljpv_d1");
    t.Label(".Ljpv_fraction");
    peek(".Ljpv_number_read");
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Ljpv_exponent");
    t.Inc(r11);
    t.StoreImm(rbp, vWhole, 0);
    digits(".Ljpv_d2");
    t.Label(".Ljpv_exponent");
    peek(".Ljpv_number_read");
    t.OrImm(rax, 0x20);
    t.CmpImm(rax, 'e');
    t.Jcc(Cond::NE, ".Ljpv_number_read");
    t.Inc(r11);
    t.StoreImm(rbp, vWhole, 0);
    peek(".Ljpv_bad_number");
    t.CmpImm(rax, '+');
    t.Jcc(Cond::E, ".Ljpv_sign");
    t.CmpImm(rax, '-');
    t.Jcc(Cond::NE, ".Ljpv_d3");
    t.Label(".Ljpv_sign");
    t.Inc(r11);
    t.Label(".Ljpv_d3");
    digits(".Ljpv_d3");
    t.Label(".Ljpv_number_read");
    t.StoreRIP("mivo_jp_at", r11);
    t.Load(rsi, rbp, vStart);
    t.Mov(rdx, r11);
    t.Sub(rdx, rsi);
    loadJumpIfZero(t, rax, rbp, vWhole, ".Ljpv_float");
    t.Push(rsi);
    t.Push(rdx);
    rt.call("parse_int");
    t.Pop(rdx);
    t.Pop(rsi);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ljpv_float");
    t.Mov(rdx, rax);
    makeAndReturn(rt, ir::JsonKind::Int);
    t.Label(".Ljpv_float");
    rt.call("parse_float");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ljpv_too_large");
    t.Mov(rdx, rax);
    makeAndReturn(rt, ir::JsonKind::Float);
    t.Label(".Ljpv_too_large");
    t.Load(rax, rbp, vStart);
    t.StoreRIP("mivo_jp_at", rax);
    parseError(rt, "number too large");
    t.Label(".Ljpv_bad_number");
    t.StoreRIP("mivo_jp_at", r11);
    parseError(rt, "invalid number");

    // After an element or member: a comma and the next one, or the closing bracket and the
    // node of the kind, or the error.
    auto afterItem = [&](const std::string& name, const std::string& next, char close, ir::JsonKind kind,
                         std::string_view message) {
        rt.call("jp_ws");
        jpByte(t, rax, name + "_bad");
        t.CmpImm(rax, ',');
        t.Jcc(Cond::NE, name + "_end");
        jpAdvance(t, 1);
        rt.call("jp_ws");
        t.Jmp(next);
        t.Label(name + "_end");
        t.CmpImm(rax, close);
        t.Jcc(Cond::NE, name + "_bad");
        t.Label(name + "_close");
        jpAdvance(t, 1);
        t.Load(rdx, rbp, vContainer);
        makeAndReturn(rt, kind);
        t.Label(name + "_bad");
        parseError(rt, message);
    };
    // A container's start at name: its opening byte passed over, the empty container made by
    // make (rdx = its release routine) and kept at vContainer, blanks passed over; then its
    // closing byte goes to name_close, anything else to first.
    auto open = [&](const std::string& name, const std::string& first, char close, ir::Type type,
                    const std::function<void()>& make) {
        t.Label(name);
        jpAdvance(t, 1);
        t.LeaRIP(rdx, rt.release(type));
        make();
        t.Store(rbp, vContainer, rax);
        rt.call("jp_ws");
        jpByte(t, rax, first);
        t.CmpImm(rax, close);
        t.Jcc(Cond::E, name + "_close");
        t.Label(first);
    };
    open(".Ljpv_array", ".Ljpv_element", ']', list, [&] { rt.call("list_new"); });
    t.Load(rcx, rbp, vDepth);
    t.Inc(rcx);
    rt.call("jp_value");
    appendNode(rt, vContainer);
    afterItem(".Ljpv_array", ".Ljpv_element", ']', ir::JsonKind::Array, "expected ',' or ']'");

    open(".Ljpv_object", ".Ljpv_member", '}', map, [&] { rt.mapCall("new", true, false, 1); });
    jpByte(t, rax, ".Ljpv_no_key");
    t.CmpImm(rax, '"');
    t.Jcc(Cond::NE, ".Ljpv_no_key");
    rt.call("jp_string");
    storeSlots(t, {{vKey, rax}, {vKeyLength, rdx}});
    rt.call("jp_ws");
    jpByte(t, rax, ".Ljpv_no_colon");
    t.CmpImm(rax, ':');
    t.Jcc(Cond::NE, ".Ljpv_no_colon");
    jpAdvance(t, 1);
    rt.call("jp_ws");
    t.Load(rcx, rbp, vDepth);
    t.Inc(rcx);
    rt.call("jp_value");
    putNode(rt, vContainer, [&] { loadSlots(t, {{vKey, r8}, {vKeyLength, r9}}); });
    t.Load(rcx, rbp, vKey);
    t.Store(rbp, vStart, rcx);
    t.StoreImm(rbp, vKey, 0);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Ljpv_member_end");
    // A repeated key: the entry keeps its first key and takes the new value.
    rt.call("unref");
    t.Load(rax, rbp, vStart);
    rt.call("unref");
    t.Label(".Ljpv_member_end");
    afterItem(".Ljpv_object", ".Ljpv_member", '}', ir::JsonKind::Object, "expected ',' or '}'");
    t.Label(".Ljpv_no_key");
    parseError(rt, "expected a key in quotes");
    t.Label(".Ljpv_no_colon");
    parseError(rt, "expected ':'");
}

void jpString(runtime& rt) {
    Text& t = rt.p->Text;
    static const struct {
        uint8_t letter;
        uint8_t byte;
    } simple[] = {{'"', 0x22}, {'\\', 0x5C}, {'/', 0x2F}, {'b', 0x08},
                  {'f', 0x0C}, {'n', 0x0A},  {'r', 0x0D}, {'t', 0x09}};
    routineHead(t, "jp_string",
                "mivo_jp_at = an opening quote -> rax, rdx = the string, escapes resolved");
    // The frame: the start of the pending run, a \u escape's code point and its UTF-8 bytes.
    constexpr Slot kRunStart = -8, kCodePoint = -16, kUtf8 = -32;
    enter(*rt.p, 32);
    jpAdvance(t, 1);
    // Plain bytes from r11 on (r10 = the end), up to the end of the text, a quote, a backslash
    // or a control byte, each with its label to go on at.
    auto scan = [&](const std::string& name, const std::string& atEnd, const std::string& quote,
                    const std::string& backslash, const std::string& control) {
        whileBelow(t, name, r11, r10, atEnd);
        t.LoadByte(rax, r11, 0);
        jumpOnValue(t, rax, {{'"', quote}, {'\\', backslash}});
        t.CmpImm(rax, 0x20);
        t.Jcc(Cond::B, control);
        t.Inc(r11);
        t.Jmp(name);
    };
    // Most strings hold no escape: those are copied in one piece, at their exact size.
    t.Mov(rsi, r11);
    t.LoadRIP(r10, "mivo_jp_end");
    scan(".Ljps_plain_scan", ".Ljps_built", ".Ljps_plain", ".Ljps_built", ".Ljps_built");
    t.Label(".Ljps_plain");
    t.Mov(rdx, r11);
    t.Sub(rdx, rsi);
    t.Inc(r11);
    t.StoreRIP("mivo_jp_at", r11);
    rt.call("make_str");
    leave(*rt.p);
    // Escapes are resolved into a string built by output capture, run by run.
    t.Label(".Ljps_built");
    rt.call("cap_begin");
    t.LoadRIP(r11, "mivo_jp_at");
    t.Store(rbp, kRunStart, r11);
    t.Label(".Ljps_resume");
    t.LoadRIP(r11, "mivo_jp_at");
    t.LoadRIP(r10, "mivo_jp_end");
    scan(".Ljps_scan", ".Ljps_unterminated", ".Ljps_close", ".Ljps_escape", ".Ljps_control");

    // The pending run from its start to the cursor (r11) goes out; the cursor is stored.
    auto flushRun = [&] {
        t.StoreRIP("mivo_jp_at", r11);
        t.Load(rsi, rbp, kRunStart);
        t.Mov(rdx, r11);
        t.Sub(rdx, rsi);
        rt.call("out");
    };
    t.Label(".Ljps_close");
    flushRun();
    jpAdvance(t, 1);
    rt.call("cap_end");
    leave(*rt.p);

    t.Label(".Ljps_unterminated");
    t.StoreRIP("mivo_jp_at", r11);
    parseError(rt, "unterminated string");
    t.Label(".Ljps_control");
    t.StoreRIP("mivo_jp_at", r11);
    parseError(rt, "control character in a string");

    t.Label(".Ljps_escape");
    flushRun();
    t.LoadRIP(r11, "mivo_jp_at");
    t.LoadRIP(r10, "mivo_jp_end");
    t.Sub(r10, r11);
    t.CmpImm(r10, 2);
    t.Jcc(Cond::L, ".Ljps_bad_escape");
    t.LoadByte(rax, r11, 1);
    for (const auto& s : simple) {
        const std::string next = rt.uniq(".Ljps_s");
        t.CmpImm(rax, s.letter);
        t.Jcc(Cond::NE, next);
        t.StoreByteImm(rbp, kUtf8, s.byte);
        t.MovImm(rdx, 1);
        t.Jmp(".Ljps_put");
        t.Label(next);
    }
    t.CmpImm(rax, 'u');
    t.Jcc(Cond::NE, ".Ljps_bad_escape");
    t.CmpImm(r10, 6);
    t.Jcc(Cond::L, ".Ljps_bad_escape");
    hex4(rt, r11, 2, ".Ljps_bad_escape");
    t.Store(rbp, kCodePoint, rax);
    t.AddImm(r11, 6);
    t.StoreRIP("mivo_jp_at", r11);
    // A high surrogate joins a low one written right after it.
    t.Lea(rcx, rax, -0xD800);
    t.CmpImm(rcx, 0x400);
    t.Jcc(Cond::AE, ".Ljps_lone");
    t.LoadRIP(r10, "mivo_jp_end");
    t.Sub(r10, r11);
    t.CmpImm(r10, 6);
    t.Jcc(Cond::L, ".Ljps_lone");
    t.LoadByte(rax, r11, 0);
    t.CmpImm(rax, '\\');
    t.Jcc(Cond::NE, ".Ljps_lone");
    t.LoadByte(rax, r11, 1);
    t.CmpImm(rax, 'u');
    t.Jcc(Cond::NE, ".Ljps_lone");
    hex4(rt, r11, 2, ".Ljps_lone");
    t.Lea(rcx, rax, -0xDC00);
    t.CmpImm(rcx, 0x400);
    t.Jcc(Cond::AE, ".Ljps_lone");
    t.Load(rax, rbp, kCodePoint);
    t.SubImm(rax, 0xD800);
    t.ShlImm(rax, 10);
    t.Add(rax, rcx);
    t.AddImm(rax, 0x10000);
    t.Store(rbp, kCodePoint, rax);
    t.AddImm(r11, 6);
    t.StoreRIP("mivo_jp_at", r11);
    t.Label(".Ljps_lone");
    t.Load(rax, rbp, kCodePoint);
    t.Lea(rcx, rax, -0xD800);
    t.CmpImm(rcx, 0x800);
    t.Jcc(Cond::AE, ".Ljps_utf8");
    t.MovImm(rax, 0xFFFD);
    t.Label(".Ljps_utf8");
    // rax = the code point: its UTF-8 bytes at kUtf8, their count in rdx.
    t.CmpImm(rax, 0x80);
    t.Jcc(Cond::AE, ".Ljps_u2");
    t.StoreByte(rbp, kUtf8, al);
    t.MovImm(rdx, 1);
    t.Jmp(".Ljps_put_u");
    auto continuation = [&](int shift, int32_t at) {
        t.Mov(rcx, rax);
        if (shift) t.ShrImm(rcx, uint8_t(shift));
        t.AndImm(rcx, 0x3F);
        t.OrImm(rcx, 0x80);
        t.StoreByte(rbp, at, cl);
    };
    auto leadByte = [&](int shift, int32_t mark) {
        t.Mov(rcx, rax);
        t.ShrImm(rcx, uint8_t(shift));
        t.OrImm(rcx, mark);
        t.StoreByte(rbp, kUtf8, cl);
    };
    t.Label(".Ljps_u2");
    t.CmpImm(rax, 0x800);
    t.Jcc(Cond::AE, ".Ljps_u3");
    leadByte(6, 0xC0);
    continuation(0, kUtf8 + 1);
    t.MovImm(rdx, 2);
    t.Jmp(".Ljps_put_u");
    t.Label(".Ljps_u3");
    t.CmpImm(rax, 0x10000);
    t.Jcc(Cond::AE, ".Ljps_u4");
    leadByte(12, 0xE0);
    continuation(6, kUtf8 + 1);
    continuation(0, kUtf8 + 2);
    t.MovImm(rdx, 3);
    t.Jmp(".Ljps_put_u");
    t.Label(".Ljps_u4");
    leadByte(18, 0xF0);
    continuation(12, kUtf8 + 1);
    continuation(6, kUtf8 + 2);
    continuation(0, kUtf8 + 3);
    t.MovImm(rdx, 4);
    t.Jmp(".Ljps_put_u");

    // A one-byte escape: the cursor moves past its two bytes.
    t.Label(".Ljps_put");
    jpAdvance(t, 2);
    t.Label(".Ljps_put_u");
    t.Lea(rsi, rbp, kUtf8);
    rt.call("out");
    t.LoadRIP(r11, "mivo_jp_at");
    t.Store(rbp, kRunStart, r11);
    t.Jmp(".Ljps_resume");

    t.Label(".Ljps_bad_escape");
    parseError(rt, "invalid escape");
}

}  // namespace mivo::codegen
