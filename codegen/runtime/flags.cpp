// The command-line flags of built programs: the start-up code that stores the arguments and the
// defaults, the push of a flag's value, and mivo_flags, which reads the command line once
// before the program's code runs and stops with the interpreter's messages on a wrong one.
#include "codegen/registry.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The data symbol of flag i, such as mivo_flag2. The index in the flag table is all that links the
// start-up code, pushFlag and runtime::flags, so all three must see the flags in the same order.
std::string slotOf(size_t i) {
    return support::Format("mivo_flag%d", i);
}

// Frame of mivo_flags: the argument index, the argument, the name's length, the value, and
// whether the argument held an "=".
constexpr int32_t kIndex = -8, kArg = -16, kArgLen = -24, kNameLen = -32, kValue = -40,
                  kValueLen = -48, kHasEq = -56;

}  // namespace

// Lays out one slot per flag: a single word for a number or bool, two words (address, length) for
// a string. The defaults are in place before the command line is read, so a flag that isn't given
// keeps its default.
void flagsStart(Program& p, osTarget& os, runtime& rt, const std::vector<ir::Flag>& flags) {
    Text& t = p.Text;
    p.Data.Quad("mivo_argc", 0);
    p.Data.Quad("mivo_argv", 0);
    os.args(p, rt);
    for (size_t i = 0; i < flags.size(); i++) {
        const ir::Flag& f = flags[i];
        const std::string slot = slotOf(i);
        if (f.Type != ir::TypeStr) {
            p.Data.Quad(slot, uint64_t(f.Num));
            continue;
        }
        // The address word starts at zero and is filled by the start-up code below; the length is
        // known now.
        const uint64_t words[] = {0, uint64_t(f.Str.size())};
        p.Data.Quads(slot, words);
        p.Data.Ascii(slot + "_default", f.Str);
        // The address is known only once the program is laid out.
        t.LeaRIP(rax, slot + "_default");
        t.StoreRIP(slot, rax);
    }
    // runtime::flags builds its code from flagTable, so the table is set before the routine is
    // called for.
    rt.flagTable = flags;
    rt.call("flags");
}

// Pushes a string as address, then length, which leaves the length on top; other types push one
// word. Overwrites rax and rcx.
void pushFlag(Program& p, int64_t index, ir::Type type) {
    Text& t = p.Text;
    t.LeaRIP(rcx, slotOf(size_t(index)));
    t.Load(rax, rcx, 0);
    t.Push(rax);
    if (type == ir::TypeStr) {
        t.Load(rax, rcx, 8);
        t.Push(rax);
    }
}

// Does not check the index: callers compare it with mivo_argc first. The argument vector has
// 8-byte entries, so i = 2 reads at offset 16. rax and rcx are overwritten.
void runtime::arg() {
    Text& t = p->Text;
    routineHead(t, "arg", "rcx = i -> rsi, rdx = argument i (its length counted up to the NUL)");
    t.LoadRIP(rax, "mivo_argv");
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.Load(rsi, rax, 0);
    // rdx is both the offset and the count: "ab" reads offsets 0, 1 and 2 and ends with 2, and an
    // empty argument gives 0.
    t.Xor32(rdx, rdx);
    t.Label(".Larg_len");
    loadByteAt(t, rax, rcx, rsi, rdx);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Larg_done");
    countUp(t, rdx, ".Larg_len", ".Larg_done");
    t.Ret();
}

// Emits one loop over the arguments, a chain of name comparisons, and one block per flag that
// stores its value. A flag given twice is stored twice, so the last value stays. What must outlive
// a call is kept in the frame.
void runtime::flags() {
    Text& t = p->Text;
    const std::vector<ir::Flag>& table = flagTable;
    std::string list;
    for (size_t i = 0; i < table.size(); i++) {
        if (i > 0) list += ", ";
        list += "--" + table[i].Name;
    }
    routineHead(t, "flags",
                "read the command line into the flags (mivo_flag<i>), or stop with an error");
    enter(*p, 64);
    // Argument 0 is the program's name, so reading starts at 1.
    t.StoreImm(rbp, kIndex, 1);

    t.Label(".Lfl_loop");
    t.Load(rcx, rbp, kIndex);
    t.LoadRIP(rax, "mivo_argc");
    t.Cmp(rcx, rax);
    t.Jcc(Cond::AE, ".Lfl_done");
    call("arg");
    storeSlots(t, {{kArg, rsi}, {kArgLen, rdx}});
    // The length is checked before the two dashes are. A bare "--" passes with an empty name.
    t.CmpImm(rdx, 2);
    t.Jcc(Cond::B, ".Lfl_unexpected");
    for (int32_t k = 0; k < 2; k++) {
        t.LoadByte(rax, rsi, k);
        t.CmpImm(rax, '-');
        t.Jcc(Cond::NE, ".Lfl_unexpected");
    }

    // The name runs from after the dashes to the first "=", the value from after it.
    t.MovImm(rcx, 2);
    whileBelow(t, ".Lfl_eq", rcx, rdx, ".Lfl_noeq");
    loadByteAt(t, rax, r8, rsi, rcx);
    t.CmpImm(rax, '=');
    t.Jcc(Cond::E, ".Lfl_haseq");
    countUp(t, rcx, ".Lfl_eq", ".Lfl_noeq");
    // Without "=" the rest is the name: "--quiet" has length 7, so the name has 5.
    t.SubImm(rdx, 2);
    t.Store(rbp, kNameLen, rdx);
    t.StoreImm(rbp, kHasEq, 0);
    t.Jmp(".Lfl_match");
    t.Label(".Lfl_haseq");
    // For "--n=42", rcx is 3 at the "=": the name has length 1, the value starts one past r8, and
    // its length is 6 - 3 - 1 = 2. "--n=" gives an empty value.
    t.Lea(rax, rcx, -2);
    t.Store(rbp, kNameLen, rax);
    t.Lea(r8, r8, 1);
    t.Store(rbp, kValue, r8);
    t.Sub(rdx, rcx);
    t.Dec(rdx);
    t.Store(rbp, kValueLen, rdx);
    t.StoreImm(rbp, kHasEq, 1);

    t.Label(".Lfl_match");
    for (size_t i = 0; i < table.size(); i++) {
        const std::string slot = slotOf(i), not_ = support::Format(".Lfl_not%d", i);
        ascii(slot + "_name", table[i].Name);
        // Lengths are compared first, so str_eq needs only one length for both texts.
        t.Load(rcx, rbp, kNameLen);
        t.CmpImm(rcx, int32_t(table[i].Name.size()));
        t.Jcc(Cond::NE, not_);
        t.Load(rsi, rbp, kArg);
        t.AddImm(rsi, 2);
        t.LeaRIP(rdi, slot + "_name");
        t.Mov(rdx, rcx);
        call("str_eq");
        t.Test(rax, rax);
        t.Jcc(Cond::NE, support::Format(".Lfl_found%d", i));
        t.Label(not_);
    }
    t.Jmp(".Lfl_unknown");

    for (size_t i = 0; i < table.size(); i++) {
        const ir::Flag& f = table[i];
        const std::string slot = slotOf(i);
        const std::string value = support::Format(".Lfl_%d_value", i);
        const std::string missing = support::Format(".Lfl_%d_missing", i);
        const std::string invalid = support::Format(".Lfl_%d_invalid", i);
        t.Label(support::Format(".Lfl_found%d", i));
        loadJumpIfNonZero(t, rax, rbp, kHasEq, value);
        // A bare bool flag takes no further argument: in "--v false" the "false" is read on its
        // own and stops as unexpected.
        if (f.Type == ir::TypeBool) {
            t.MovImm(rax, 1);
            t.StoreRIP(slot, rax);
            t.Jmp(".Lfl_next");
        } else {
            // Without "=", the next argument is the value, whatever it begins with.
            incSlot(t, kIndex, rcx);
            // The stepped index stays in the frame, so .Lfl_next moves past the value too: "--n 5"
            // at index 1 goes on at 3.
            t.LoadRIP(rax, "mivo_argc");
            t.Cmp(rcx, rax);
            t.Jcc(Cond::AE, missing);
            call("arg");
            storeSlots(t, {{kValue, rsi}, {kValueLen, rdx}});
        }
        t.Label(value);
        loadSlots(t, {{kValue, rsi}, {kValueLen, rdx}});
        if (f.Type == ir::TypeStr) {
            // The slot owns a counted copy; the text it held before loses its reference.
            call("make_str");
            // The new address and length wait on the stack while unref gets the old address in
            // rax.
            t.Push(rax);
            t.Push(rdx);
            t.LoadRIP(rax, slot);
            call("unref");
            t.Pop(rdx);
            t.Pop(rax);
            t.LeaRIP(rcx, slot);
            t.Store(rcx, 0, rax);
            t.Store(rcx, 8, rdx);
            t.Jmp(".Lfl_next");
        } else {
            call("parse_value_" + std::string(ir::kBasicNames[f.Type]));
            // rcx = 0 means the text was refused; the slot is written only after this check.
            t.Test(rcx, rcx);
            t.Jcc(Cond::E, invalid);
            t.StoreRIP(slot, rax);
            t.Jmp(".Lfl_next");
        }
        // A bool never jumps to its missing label, and a string never to its invalid one, so
        // neither gets that block.
        if (f.Type != ir::TypeBool) {
            t.Label(missing);
            const std::string dashed = "--" + f.Name;
            writeErr(slot + "_missing", "error: flag " + dashed + " needs a value: " + dashed +
                                            "=VALUE or " + dashed + " VALUE\n");
            call("exit1");
        }
        if (f.Type != ir::TypeStr) {
            t.Label(invalid);
            writeErr("mivo_fl_invalid", "error: invalid value \"");
            loadSlots(t, {{kValue, rsi}, {kValueLen, rdx}});
            call("write_err");
            writeErr(slot + "_invalid", "\" for --" + f.Name + ": " +
                                            std::string(expectationText(ir::kBasicNames[f.Type])) +
                                            "\n");
            call("exit1");
        }
    }

    t.Label(".Lfl_next");
    nextIndex(t, kIndex, ".Lfl_loop", ".Lfl_done");
    leave(*p);

    // The error paths stand after the frame is left and are reached by jumps; each ends in exit1.
    t.Label(".Lfl_unexpected");
    writeErr("mivo_fl_unexpected", "error: unexpected argument \"");
    loadSlots(t, {{kArg, rsi}, {kArgLen, rdx}});
    call("write_err");
    writeErr("mivo_fl_unexpected_end", "\" (flags start with --; this program has " + list + ")\n");
    call("exit1");
    t.Label(".Lfl_unknown");
    writeErr("mivo_fl_unknown", "error: unknown flag --");
    t.Load(rsi, rbp, kArg);
    t.AddImm(rsi, 2);
    t.Load(rdx, rbp, kNameLen);
    call("write_err");
    writeErr("mivo_fl_unknown_end", " (this program has " + list + ")\n");
    call("exit1");
}

}  // namespace mivo::codegen
