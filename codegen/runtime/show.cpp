// Display of values: the routine that writes each type (element form inside containers, where
// a str is quoted; top-level form for print and interpolation), decimal integers, booleans,
// quoted texts, lists, optionals and function values. Everything goes through mivo_out, so
// the same routines print or build a string.
#include "codegen/listelems.h"
#include "codegen/registry.h"
#include "lexer/errors.h"

namespace mivo::codegen {

using namespace assembler;

// Builds a name fragment by recursing from the outside in: a map gives map_, the fragment of its
// key, an underscore, then the fragment of its element. Object, function and trait types
// contribute the number of the type, so two of a kind with different numbers stay apart. The
// result goes into routine names and, through them, into local labels such as those of showList.
std::string mangle(ir::Type t) {
    if (t.IsList()) return "list_" + mangle(t.Elem());
    if (t.IsSet()) return "set_" + mangle(t.Elem());
    if (t.IsMap()) return "map_" + mangle(t.Key()) + "_" + mangle(t.Elem());
    if (t.IsObj()) return support::Format("obj%d", int64_t(t));
    if (t.IsFunc()) return support::Format("fn%d", int64_t(t));
    if (t.IsTrait()) return support::Format("trait%d", int64_t(t));
    if (t.IsOptional()) return "opt_" + mangle(t.Elem());
    return t.String();
}

// Returns the name of the routine that writes t in element form, ready for call. Optionals, maps,
// sets and lists get a routine per type, whose name and body are handed to generated. The lambdas
// copy name and t, so they do not depend on the locals of this call.
std::string runtime::show(ir::Type t) {
    if (t.IsOptional()) {
        std::string name = "show_" + mangle(t);
        return generated(name, [this, name, t] { showOptional(name, t, false); });
    }
    if (t.IsMap() || t.IsSet()) {
        std::string name = "show_" + mangle(t);
        return generated(name, [this, name, t] { showMap(name, t); });
    }
    if (t.IsTrait() || t.IsObj()) return showObjOf(t);
    if (t.IsList()) {
        std::string name = "show_" + mangle(t);
        return generated(name, [this, name, t] { showList(name, t); });
    }
    if (t.IsFunc()) return "show_fn";
    switch (int64_t(t)) {
        case ir::TypeBool:
            return "show_bool";
        case ir::TypeStr:
            return "show_quoted";
        case ir::TypeFloat:
            return "show_float";
        case ir::TypeError:
            return "show_error";
        case ir::TypeFile:
            return "show_file";
        case ir::TypeJSON:
            return "show_json";
        case ir::TypeDate:
            return "show_date";
        case ir::TypeTime:
            return "show_time";
        case ir::TypeDatetime:
            return "show_datetime";
        case ir::TypeBuffer:
            return "show_buffer";
        case ir::TypeTCP:
            return "show_tcp";
        case ir::TypeHandle:
            return "show_handle";
        case ir::TypeFolder:
            return "show_folder";
        case ir::TypeProcess:
            return "show_proc";
        case ir::TypeVec:
            return "show_vec";
        default:
            // A type that nothing above matches is written as a decimal integer, so a new type
            // that needs another form must get its own case.
            return "show_int";
    }
}

// Only optionals have a separate top-level routine. A plain str still yields show_quoted here, so
// a caller that wants the bare text has to call out itself, as showOptional does. The show_top_
// prefix keeps the two forms of one optional type from sharing a routine.
std::string runtime::showTop(ir::Type t) {
    if (!t.IsOptional()) return show(t);
    std::string name = "show_top_" + mangle(t);
    return generated(name, [this, name, t] { showOptional(name, t, true); });
}

void runtime::itoa() {
    Text& t = p->Text;
    routineHead(t, "itoa", "rax = value, rdi = where to write; returns rdi = end of the text");
    // The frame: where to write; the digits are made in the 20 bytes below rbp, then copied.
    constexpr Slot kDest = -32;
    // The longest 64-bit value, -9223372036854775808, takes 20 bytes, so the digits reach down to
    // rbp - 20 and leave the slot that starts at rbp - 32 intact.
    enter(*p, 32);
    t.Store(rbp, kDest, rdi);
    t.Mov(rdi, rbp);
    call("itoa_back");
    t.Load(rdi, rbp, kDest);
    t.Label(".Lia_loop");
    // rsi starts at the first character and rbp marks the end. For 42 it starts at rbp - 2, two
    // bytes are copied, and rdi ends two past the destination.
    t.LoadByte(rax, rsi, 0);
    t.StoreByte(rdi, 0, al);
    t.Inc(rsi);
    t.Inc(rdi);
    t.Cmp(rsi, rbp);
    t.Jcc(Cond::B, ".Lia_loop");
    leave(*p);
}

void runtime::showInt() {
    Text& t = p->Text;
    routineHead(t, "show_int", "rax = value; writes it in decimal");
    enter(*p, 32);
    t.Mov(rdi, rbp);
    call("itoa_back");
    t.Mov(rdx, rbp);
    // The length is the end minus the start: -15 starts at rbp - 3 and gives 3. The characters lie
    // in this frame, so it is released after out has run.
    t.Sub(rdx, rsi);
    call("out");
    leave(*p);
}

void runtime::showBool() {
    Text& t = p->Text;
    ascii("mivo_true", "true");
    ascii("mivo_false", "false");
    routineHead(t, "show_bool", "rax = 0 or 1; writes false or true");
    // The text for true is loaded first and replaced when rax is 0, so any nonzero value is
    // written as true.
    t.LeaRIP(rsi, "mivo_true");
    t.MovImm(rdx, 4);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lsb_out");
    t.LeaRIP(rsi, "mivo_false");
    t.MovImm(rdx, 5);
    t.Label(".Lsb_out");
    call("out");
    t.Ret();
}

void runtime::showQuoted() {
    Text& t = p->Text;
    routineHead(t, "show_quoted", "rsi = address, rdx = length; writes the string in quotes");
    // The frame: the string and its length.
    constexpr Slot kText = -8, kLength = -16;
    enter(*p, 16);
    // Writing the quote mark needs rsi and rdx for its own text, so the string waits in the frame
    // meanwhile.
    storeSlots(t, {{kText, rsi}, {kLength, rdx}});
    write("mivo_quote", "\"");
    loadSlots(t, {{kText, rsi}, {kLength, rdx}});
    call("out");
    write("mivo_quote", "\"");
    leave(*p);
}

void runtime::newline() {
    routineHead(p->Text, "newline", "writes a newline");
    write("mivo_nl", "\n");
    p->Text.Ret();
}

void runtime::showFn() {
    Text& t = p->Text;
    routineHead(t, "show_fn", "rax = a function value; writes fn NAME (a lambda: fn)");
    t.Load(rax, rax, 0);
    // The first word of a function value is its code address, which is compared in turn with the
    // label of each entry. The chain covers the entries that fnValues holds when this routine is
    // emitted; an address that matches none falls through to the bare fn.
    for (const auto& [n, name] : fnValues) {
        std::string next = support::Format(".Lsf_%d", n);
        t.LeaRIP(r11, fnLabel(n));
        t.Cmp(rax, r11);
        t.Jcc(Cond::NE, next);
        write(support::Format("mivo_fn_name%d", n), "fn " + name);
        t.Ret();
        t.Label(next);
    }
    write("mivo_fn_unknown", "fn");
    t.Ret();
}

void runtime::showList(const std::string& name, ir::Type list) {
    Text& t = p->Text;
    ir::Type elem = list.Elem();
    std::string loop = ".L" + name + "_loop", each = ".L" + name + "_elem",
                end = ".L" + name + "_end", cycle = ".L" + name + "_cycle",
                nil = ".L" + name + "_nil";
    routineHead(
        t, name,
        support::Format("rax = %s list; writes it like [a, b, c]", lexer::An(list.String())));
    // The frame: the list, the index.
    constexpr Slot kList = -8, kIndex = -16;
    enter(*p, 16);
    t.Store(rbp, kList, rax);
    t.StoreImm(rbp, kIndex, 0);
    // A field not yet set in an init method is 0: it shows as nil.
    t.Test(rax, rax);
    t.Jcc(Cond::E, nil);
    // A list that holds itself through its elements is written as ... where it recurs.
    call("show_enter");
    // The answer of show_enter comes in the carry flag, so nothing that changes flags may stand
    // between the two. The nil and cycle paths skip show_leave, because neither has entered the
    // list here.
    t.Jcc(Cond::B, cycle);
    write("mivo_lbracket", "[");
    whileIndexBelow(t, loop, kList, kIndex, 8, end);
    // rcx holds the index here. At 0 the comma is skipped, so three elements get two separators.
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, each);
    write("mivo_comma", ", ");
    t.Label(each);
    // Registers do not survive the comma and the previous element, hence the reload. The address
    // is the data pointer in the first word of the list plus the scaled index: with 16-byte
    // elements, index 3 gives offset 48.
    loadSlots(t, {{kList, rax}, {kIndex, rcx}});
    scaleIndex(t, elem, rcx);
    t.Load(rax, rax, 0);
    t.Add(rax, rcx);
    if (elem.Words() == 2) {
        t.Load(rsi, rax, 0);
        t.Load(rdx, rax, 8);
    } else {
        loadElemWord(t, elem, rax, rax, 0);
    }
    call(show(elem));
    nextIndex(t, kIndex, loop, end);
    write("mivo_rbracket", "]");
    call("show_leave");
    leave(*p);
    t.Label(cycle);
    write("mivo_dots", "...");
    leave(*p);
    t.Label(nil);
    write("mivo_nil_text", "nil");
    leave(*p);
}

void runtime::showOptional(const std::string& name, ir::Type opt, bool top) {
    Text& t = p->Text;
    ir::Type elem = opt.Elem();
    std::string has = ".L" + name + "_has";
    routineHead(t, name, "rax = " + opt.String() + " (0: nil): show it");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, has);
    write("mivo_nil_text", "nil");
    t.Ret();
    t.Label(has);
    // A boxed optional holds the address of its value, so a stored 0 remains distinct from nil. An
    // unboxed one is already the value and stays in rax.
    if (opt.Boxed()) {
        if (elem.Words() == 2) {
            t.Load(rdx, rax, 8);
            t.Load(rsi, rax, 0);
        } else {
            t.Load(rax, rax, 0);
        }
    }
    // An optional str holding hi is written as hi at top level, but as "hi" inside a list.
    if (top && elem == ir::TypeStr) {
        call("out");
    } else if (top && elem == ir::TypeJSON) {
        call("show_json_text");
    } else {
        call(showTop(elem));
    }
    t.Ret();
}

}  // namespace mivo::codegen
