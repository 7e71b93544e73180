/*
 * Gathers the runtime routines that a built program calls and emits each requested one once.
 * Generated code asks for a routine through runtime::call, which writes the call and queues the
 * name; emitAll then walks the queue, which grows as emitted routines ask for others. A name is
 * looked up first among the emitters made for this program, then in a registry that the families
 * fill on first use and that refuses overlapping claims. The remaining helpers write constants,
 * labels and the stack handling around an instruction's operands and results.
 */
#include "codegen/registry.h"

#include "codegen/buffers.h"
#include "codegen/codegen.h"
#include "codegen/coroutines.h"
#include "codegen/crypto.h"
#include "codegen/dates.h"
#include "codegen/errors.h"
#include "codegen/files.h"
#include "codegen/folders.h"
#include "codegen/frames.h"
#include "codegen/handles.h"
#include "codegen/json.h"
#include "codegen/linux/linux.h"
#include "codegen/net.h"
#include "codegen/random.h"
#include "codegen/strings.h"
#include "codegen/vec.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;

// Each target is one static object shared by all callers, who don't own it. An unknown name gives
// nullptr, which the caller has to check.
osTarget* TargetNamed(std::string_view name) {
    static linuxSyscallTarget linuxTarget;
    static windows windowsTarget;
    if (name == "linux") return &linuxTarget;
    if (name == "windows") return &windowsTarget;
    return nullptr;
}

runtime::runtime(assembler::Program& program, osTarget& target) : p(&program), os(&target) {
    memCheck = MemoryCheck();
}

runtime::runtime(assembler::Program& program, osTarget& target, const ir::Program& ir)
    : runtime(program, target) {
    // Set before code is emitted, because emitters choose by it; proc_wait, for example, passes it
    // on to the system's wait.
    co = ir.Coroutines;
    for (size_t i = 0; i < ir.Funcs.size(); i++) {
        // Lambdas are left out, so a lookup of their index here finds no name.
        if (!ir.Funcs[i].Lambda) fnValues[int64_t(i)] = ir.Funcs[i].Name;
        // The entry of a function with borrowed parameters adds a frame of its own, with a
        // copy of the arguments and the saved result, in front of the body's.
        const int64_t args = 8 * ir.Funcs[i].ArgWords();
        // With two argument words args is 16, so the fixed parts add 16 + 16 + 32 + 16 = 80 bytes
        // to the two frame sizes. The largest sum over all functions is kept.
        const int64_t frame = frameSize(ir.Funcs[i].Slots) + 16 + args + frameSize(0) + 32 + args;
        if (frame > deepestFrame) deepestFrame = frame;
    }
}

// The call is written before the routine need exist: its label is the name behind "mivo_", and the
// queued request makes emitAll emit the body later.
void runtime::call(std::string_view name) {
    std::string label = "mivo_";
    label += name;
    p->Text.Call(label);
    need(name);
}

void runtime::need(std::string_view name) {
    std::string key(name);
    if (seen.count(key)) return;
    // The name is marked when it is requested, not when it is emitted, so routines that call
    // themselves or each other are queued once and the walk in emitAll ends.
    seen[key] = true;
    order.push_back(std::move(key));
}

// The first emitter given for a name stays and later ones are ignored, so equal names must mean
// equal code. This doesn't queue the routine; the returned name is there to pass to call or need.
std::string runtime::generated(const std::string& name, emitter e) {
    custom.try_emplace(name, std::move(e));
    return name;
}

void runtime::emitAll() {
    // The queue may grow while it is walked: a routine's emitter requests what it calls.
    for (size_t i = 0; i < order.size(); i++) {
        std::string name = order[i];
        emit(name);
    }
}

void runtime::emit(const std::string& name) {
    // An emitter made for this program wins over a registered routine of the same name.
    if (auto it = custom.find(name); it != custom.end()) {
        // The emitter may register more names, which can move the table's entries.
        emitter e = it->second;
        e();
        return;
    }
    const routineRegistry& routines = Routines();
    if (const routineEntry* e = routines.find(name)) return e->emit(*this, name);
    std::string known;
    for (std::string_view family : routines.families()) {
        if (!known.empty()) known += ", ";
        known += family;
    }
    Faultf("codegen: unknown runtime routine %s (no family emits it; the families: %s)", name,
           known);
}

// Wraps a function that has no use for the name, so that the registry stores one kind of emitter.
void routineFamily::add(std::string_view name, void (*e)(runtime&)) {
    add(name, [e](runtime& rt, const std::string&) { e(rt); });
}

void routineFamily::add(std::string_view name, void (runtime::*e)()) {
    add(name, [e](runtime& rt, const std::string&) { (rt.*e)(); });
}

void routineFamily::add(std::string_view name, routineEmitter e) {
    registry_.claim(family_, name, std::move(e), false);
}

void routineFamily::add(std::span<const plainRoutine> table) {
    for (const auto& [name, e] : table) add(name, e);
}

void routineFamily::add(std::span<const memberRoutine> table) {
    for (const auto& [name, e] : table) add(name, e);
}

// The emitter answers for all names that begin with the prefix and gets the full name, from which
// it can tell which variant to write.
void routineFamily::prefix(std::string_view prefix, routineEmitter e) {
    registry_.claim(family_, prefix, std::move(e), true);
}

// The registry keeps a view of the family's name, not a copy, so the text must outlive it, as the
// literals in Routines do. The routineFamily lasts just for this call.
void routineRegistry::family(std::string_view name, void (*registers)(routineFamily&)) {
    families_.push_back(name);
    routineFamily f(*this, name);
    registers(f);
}

// Keeps the rule that no routine name can match two entries, whether exact or by prefix. With it,
// the order in which families register can't change which emitter a name gets.
void routineRegistry::claim(std::string_view family, std::string_view name, routineEmitter e,
                            bool prefix) {
    auto clash = [&](std::string_view other, std::string_view otherName) {
        Faultf("codegen: runtime routine %s is claimed by the families %s and %s", otherName, other,
               family);
    };
    if (auto it = names_.find(std::string(name)); it != names_.end())
        clash(it->second.family, it->first);
    for (const auto& [p, entry] : prefixes_) {
        // Looks both ways for prefixes: with "ab_" taken, the name "ab_c" clashes, and so does a
        // new prefix "a", which would cover "ab_".
        if (name.starts_with(p) || (prefix && std::string_view(p).starts_with(name)))
            clash(entry.family, p + "...");
    }
    if (!prefix) {
        names_.emplace(std::string(name), routineEntry{family, std::move(e)});
        return;
    }
    // A new prefix must also not cover an exact name registered earlier.
    for (const auto& [n, entry] : names_) {
        if (std::string_view(n).starts_with(name)) clash(entry.family, n);
    }
    prefixes_.emplace_back(std::string(name), routineEntry{family, std::move(e)});
}

const routineEntry* routineRegistry::find(std::string_view name) const {
    // An exact name is tried first, then the prefixes one by one. The pointer returned leads into
    // the registry, which doesn't change once Routines has built it.
    if (auto it = names_.find(std::string(name)); it != names_.end()) return &it->second;
    for (const auto& [p, entry] : prefixes_) {
        if (name.starts_with(p)) return &entry;
    }
    return nullptr;
}

namespace {

// Routines the target emits whole: its operations that take the program, and those that
// take the runtime record as well.
using targetPart = std::pair<std::string_view, void (osTarget::*)(assembler::Program&)>;
using targetService =
    std::pair<std::string_view, void (osTarget::*)(assembler::Program&, runtime&)>;

void addTarget(routineFamily& f, std::span<const targetPart> parts,
               std::span<const targetService> services) {
    // The lambda keeps just the member pointer and reads rt.os when the routine is emitted, so one
    // registry serves both targets.
    for (const auto& [name, part] : parts)
        f.add(name, [part](runtime& rt, const std::string&) { (rt.os->*part)(*rt.p); });
    for (const auto& [name, service] : services)
        f.add(name, [service](runtime& rt, const std::string&) { (rt.os->*service)(*rt.p, rt); });
}

// The target's clock, environment and random source.
void targetRoutines(routineFamily& f) {
    static const targetPart parts[] = {{"os_now", &osTarget::now},
                                       {"os_sysoff", &osTarget::sysOffset}};
    static const targetService services[] = {{"getenv", &osTarget::getenv},
                                             {"os_random", &osTarget::random}};
    addTarget(f, parts, services);
}

// Allocation, lists, output, display, conversions, errors, console input, and the target's
// own input, output and memory.
void coreRoutines(routineFamily& f) {
    static const memberRoutine routines[] = {
        {"alloc", &runtime::alloc},
        {"free", &runtime::free},
        {"grow_block", &runtime::growBlock},
        {"free_chunk", &runtime::freeChunk},
        {"itoa", &runtime::itoa},
        {"newline", &runtime::newline},
        {"show_int", &runtime::showInt},
        {"show_bool", &runtime::showBool},
        {"show_quoted", &runtime::showQuoted},
        {"show_fn", &runtime::showFn},
        {"list_new", &runtime::listNew},
        {"list_append", &runtime::listAppend},
        {"list_addr", &runtime::listAddr},
        {"list_remove", &runtime::listRemove},
        {"list_copy", &runtime::listCopy},
        {"list_part", &runtime::listPart},
        {"out", &runtime::out},
        {"cap_begin", &runtime::capBegin},
        {"cap_end", &runtime::capEnd},
        {"concat", &runtime::concat},
        {"write_check", &runtime::writeCheck},
        {"divmod", &runtime::divmod},
        {"panic", &runtime::panic},
        {"show_enter", &runtime::showEnter},
        {"show_leave", &runtime::showLeave},
        {"show_float", &runtime::showFloat},
        {"conv_error", &runtime::convError},
        {"bytes_str", &runtime::bytesStr},
        {"text_bytes", &runtime::textBytes},
        {"trim", &runtime::trim},
        {"parse_int", &runtime::parseInt},
        {"flags", &runtime::flags},
        {"arg", &runtime::arg},
    };
    f.add(routines);
    // These calls pass on the same f, so the routines they register belong to the family "core" in
    // a clash message.
    errorRoutines(f);
    stringRoutines(f);
    // One emitter writes all four and picks by the name it is given; shl and shr below work the
    // same way.
    for (std::string_view n :
         {"parse_value_int", "parse_value_byte", "parse_value_bool", "parse_value_float"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.parseValue(name); });
    consoleRoutines(f);
    f.add("shl", [](runtime& rt, const std::string& name) { rt.shift(name); });
    f.add("shr", [](runtime& rt, const std::string& name) { rt.shift(name); });
    static const targetPart parts[] = {
        {"read", &osTarget::read},       {"write_err", &osTarget::writeErr},
        {"exit1", &osTarget::exit1},     {"os_alloc", &osTarget::alloc},
        {"os_remap", &osTarget::remap},   {"os_free", &osTarget::release},
    };
    static const targetService services[] = {
        {"pause", &osTarget::pause},
        {"environ", &osTarget::environ},
        {"chain_roots", &osTarget::chainRoots},
        {"system_roots", &osTarget::systemRoots},
    };
    addTarget(f, parts, services);
    // A failed write of standard output ends the program through mivo_write_check.
    f.add("write", [](runtime& rt) {
        rt.os->write(*rt.p);
        // Queued without a call, because no call is written here: the code that the target just
        // emitted refers to the routine by itself.
        rt.need("write_check");
    });
    f.add("exec_wide", [](runtime& rt) { execWide(*rt.p, rt); });
}

}  // namespace

const routineRegistry& Routines() {
    // Built once, on the first use, and constant afterwards. A clash between families therefore
    // shows up at that first use, even if the program needs neither routine.
    static const routineRegistry registry = [] {
        routineRegistry r;
        r.family("coroutines", coRoutines);
        r.family("files", fileRoutines);
        r.family("file handles", handleRoutines);
        r.family("folders", folderRoutines);
        r.family("reference counting", rcRoutines);
        r.family("text methods", textRoutines);
        r.family("json", jsonRoutines);
        r.family("dates", dateRoutines);
        r.family("buffers", bufRoutines);
        r.family("tcp and udp", tcpRoutines);
        r.family("processes", procRoutines);
        r.family("vectors", vecRoutines);
        r.family("matrices", qmatRoutines);
        r.family("worker threads", threadRoutines);
        r.family("clock and environment", targetRoutines);
        r.family("float parsing", floatRoutines);
        r.family("random numbers", randomRoutines);
        r.family("hashes and encodings", cryptoRoutines);
        r.family("core", coreRoutines);
        return r;
    }();
    return registry;
}

std::string runtime::uniq(std::string_view prefix) {
    // One counter serves all prefixes, so two uses of the same code never share a label: after
    // label 4, ".Lshut" gives ".Lshut5" and a following ".Lkill" gives ".Lkill6".
    labels++;
    return support::Format("%s%d", prefix, labels);
}

void runtime::ascii(std::string_view symbol, std::string_view text) {
    // The first text stored under a symbol stays. The callers below take the length from their own
    // text, so one symbol must go with one text.
    if (!p->Data.Has(symbol)) p->Data.Ascii(symbol, text);
}

// Emits code that prints a constant through mivo_out; it overwrites rsi and rdx before the call.
void runtime::write(std::string_view symbol, std::string_view text) {
    ascii(symbol, text);
    p->Text.LeaRIP(rsi, symbol);
    p->Text.MovImm(rdx, int32_t(text.size()));
    call("out");
}

void runtime::writeErr(std::string_view symbol, std::string_view text) {
    ascii(symbol, text);
    p->Text.LeaRIP(rsi, symbol);
    p->Text.MovImm(rdx, int32_t(text.size()));
    call("write_err");
}

// Copies the constant to where rdi points and leaves rdi just past it, so several pieces can
// follow one another. The caller provides the room; rsi and rcx are changed.
void runtime::putConst(std::string_view symbol, std::string_view text) {
    ascii(symbol, text);
    p->Text.LeaRIP(rsi, symbol);
    p->Text.MovImm(rcx, int32_t(text.size()));
    p->Text.RepMovsb();
}

// A function value is the address of a cell that holds the code's address. The cell starts as 0
// and is filled by the emitted code on each use. rax is overwritten, and reg is loaded last so
// that it may be rax itself.
void runtime::fnObj(int64_t index, Reg reg) {
    std::string cell = support::Format("mivo_fnobj%d", index);
    if (!p->Data.Has(cell)) p->Data.Quad(cell, 0);
    p->Text.LeaRIP(rax, fnLabel(index));
    p->Text.StoreRIP(cell, rax);
    p->Text.LeaRIP(reg, cell);
}

// Replaces an instruction's count operand words with its results and releases the operands listed
// in drop, where word 0 is the top of the stack. The last result ends on top, so {rax, rcx} leaves
// rcx as word 0.
void done(assembler::Program& p, runtime& rt, int64_t count, const std::vector<int64_t>& drop,
          const std::vector<Reg>& results) {
    Text& t = p.Text;
    if (drop.empty()) {
        if (count > 0) t.AddImm(rsp, int32_t(8 * count));
        for (Reg r : results) t.Push(r);
        return;
    }
    // The results wait on the stack because unref may change their registers. That shifts the
    // operands: with one result, word 3 lies at 8 * (1 + 3) = 32.
    for (Reg r : results) t.Push(r);
    int64_t nres = int64_t(results.size());
    for (int64_t w : drop) {
        // Words marked in noDrop keep their reference but still leave the stack with the others.
        if (auto it = rt.noDrop.find(w); it != rt.noDrop.end() && it->second) continue;
        t.Load(rax, rsp, int32_t(8 * (nres + w)));
        rt.call("unref");
    }
    // Popping in reverse order brings each result back to its own register; the operands are then
    // removed and the results pushed in their place.
    for (auto it = results.rbegin(); it != results.rend(); ++it) t.Pop(*it);
    if (count > 0) t.AddImm(rsp, int32_t(8 * count));
    for (Reg r : results) t.Push(r);
}

// Pushes n words from rax + offset in rising order, so the last one ends on top. rax stays as it
// was and rcx is overwritten.
void pushWords(assembler::Program& p, int32_t offset, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        p.Text.Load(rcx, rax, offset + int32_t(8 * i));
        p.Text.Push(rcx);
    }
}

std::string strSym(int64_t i) {
    return support::Format("str%d", i);
}
std::string fnLabel(int64_t i) {
    return support::Format("mivo_fn%d", i);
}
std::string irLabel(int64_t i) {
    return support::Format(".L%d", i);
}

}  // namespace mivo::codegen
