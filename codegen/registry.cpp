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
    co = ir.Coroutines;
    for (size_t i = 0; i < ir.Funcs.size(); i++) {
        if (!ir.Funcs[i].Lambda) fnValues[int64_t(i)] = ir.Funcs[i].Name;
        // The entry of a function with borrowed parameters adds a frame of its own, with a
        // copy of the arguments and the saved result, in front of the body's.
        const int64_t args = 8 * ir.Funcs[i].ArgWords();
        const int64_t frame = frameSize(ir.Funcs[i].Slots) + 16 + args + frameSize(0) + 32 + args;
        if (frame > deepestFrame) deepestFrame = frame;
    }
}

void runtime::call(std::string_view name) {
    std::string label = "mivo_";
    label += name;
    p->Text.Call(label);
    need(name);
}

void runtime::need(std::string_view name) {
    std::string key(name);
    if (seen.count(key)) return;
    seen[key] = true;
    order.push_back(std::move(key));
}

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
    if (auto it = custom.find(name); it != custom.end()) {
        // The emitter may register more names, which can move the table's entries.
        emitter e = it->second;
        e();
        return;
    }
    // Each family claims the names it emits; they are asked in this order and the first that
    // claims the name emits it.
    using claim = bool (*)(runtime&, const std::string&);
    struct family {
        std::string_view name;
        claim emit;
    };
    static const family families[] = {
        {"coroutines", coRoutine},
        {"files", fileRoutine},
        {"file handles", handleRoutine},
        {"folders", folderRoutine},
        {"reference counting", [](runtime& rt, const std::string& n) { return rt.rcRoutine(n); }},
        {"text methods", [](runtime& rt, const std::string& n) { return rt.strRoutine(n); }},
        {"json", jsonRoutine},
        {"dates", dateRoutine},
        {"buffers", bufRoutine},
        {"tcp and udp", tcpRoutine},
        {"processes", procRoutine},
        {"vectors", vecRoutine},
        {"matrices", qmatRoutine},
        {"worker threads", threadRoutine},
        {"clock and environment", targetServices},
        {"float parsing", [](runtime& rt, const std::string& n) { return rt.floatRoutine(n); }},
        {"random numbers", randomRoutine},
        {"hashes and encodings", cryptoRoutine},
        {"core", [](runtime& rt, const std::string& n) { return rt.coreRoutine(n); }},
    };
    for (const family& f : families)
        if (f.emit(*this, name)) return;
    std::string known;
    for (const family& f : families) {
        if (!known.empty()) known += ", ";
        known += f.name;
    }
    Faultf("codegen: unknown runtime routine %s (no family emits it; the families: %s)", name,
           known);
}

bool runtime::targetServices(runtime& rt, const std::string& name) {
    if (name == "getenv") return rt.os->getenv(*rt.p, rt), true;
    if (name == "os_now") return rt.os->now(*rt.p), true;
    if (name == "os_sysoff") return rt.os->sysOffset(*rt.p), true;
    if (name == "os_random") return rt.os->random(*rt.p, rt), true;
    return false;
}

bool runtime::coreRoutine(const std::string& name) {
    using member = void (runtime::*)();
    static const std::unordered_map<std::string_view, member> core = {
        {"alloc", &runtime::alloc},
        {"free", &runtime::free},
        {"grow_block", &runtime::growBlock},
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
    if (auto it = core.find(name); it != core.end()) {
        (this->*(it->second))();
        return true;
    }
    // Raised errors and unwinding, with the key-error raisers named by prefix.
    if (errorRoutine(*this, name)) return true;
    if (stringRoutine(*this, name)) return true;
    if (name == "parse_value_int" || name == "parse_value_byte" || name == "parse_value_bool" ||
        name == "parse_value_float") {
        parseValue(name);
        return true;
    }
    if (consoleRoutine(*this, name)) return true;
    if (name == "shl" || name == "shr") {
        shift(name);
        return true;
    }
    // The target's own routines.
    if (name == "read")
        os->read(*p);
    else if (name == "write")
        os->write(*p);
    else if (name == "write_err")
        os->writeErr(*p);
    else if (name == "exit1")
        os->exit1(*p);
    else if (name == "pause")
        os->pause(*p, *this);
    else if (name == "environ")
        os->environ(*p, *this);
    else if (name == "os_alloc")
        os->alloc(*p);
    else if (name == "os_remap")
        os->remap(*p);
    else if (name == "chain_roots")
        os->chainRoots(*p, *this);
    else if (name == "system_roots")
        os->systemRoots(*p, *this);
    else if (name == "exec_wide")
        execWide(*p, *this);
    else
        return false;
    return true;
}

std::string runtime::uniq(std::string_view prefix) {
    labels++;
    return support::Format("%s%d", prefix, labels);
}

void runtime::ascii(std::string_view symbol, std::string_view text) {
    if (!p->Data.Has(symbol)) p->Data.Ascii(symbol, text);
}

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

void runtime::putConst(std::string_view symbol, std::string_view text) {
    ascii(symbol, text);
    p->Text.LeaRIP(rsi, symbol);
    p->Text.MovImm(rcx, int32_t(text.size()));
    p->Text.RepMovsb();
}

void runtime::fnObj(int64_t index, Reg reg) {
    std::string cell = support::Format("mivo_fnobj%d", index);
    if (!p->Data.Has(cell)) p->Data.Quad(cell, 0);
    p->Text.LeaRIP(rax, fnLabel(index));
    p->Text.StoreRIP(cell, rax);
    p->Text.LeaRIP(reg, cell);
}

void done(assembler::Program& p, runtime& rt, int64_t count, const std::vector<int64_t>& drop,
          const std::vector<Reg>& results) {
    Text& t = p.Text;
    if (drop.empty()) {
        if (count > 0) t.AddImm(rsp, int32_t(8 * count));
        for (Reg r : results) t.Push(r);
        return;
    }
    for (Reg r : results) t.Push(r);
    int64_t nres = int64_t(results.size());
    for (int64_t w : drop) {
        if (auto it = rt.noDrop.find(w); it != rt.noDrop.end() && it->second) continue;
        t.Load(rax, rsp, int32_t(8 * (nres + w)));
        rt.call("unref");
    }
    for (auto it = results.rbegin(); it != results.rend(); ++it) t.Pop(*it);
    if (count > 0) t.AddImm(rsp, int32_t(8 * count));
    for (Reg r : results) t.Push(r);
}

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
