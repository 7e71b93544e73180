// Counted objects: a two-word header in front of the data (the release routine at -16, the
// count at -8), made by mivo_rc_new and counted by mivo_ref and mivo_unref. Addresses in the
// static range (literal texts, static function values) and 0 are never counted. The release
// routine is also the object's run-time type.
#include "codegen/registry.h"
#include "codegen/runtime/text.h"
#include "lexer/errors.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The element or value words of a map or set entry's parts.
struct entryShape {
    bool strKey = false;
    int64_t keyWords = 1;
    int64_t valueWords = 0;
    bool valuesCounted = false;
};

entryShape shapeOf(ir::Type t) {
    entryShape s;
    ir::Type key = t.Key();
    s.strKey = key.Words() == 2;
    s.keyWords = key.Words();
    if (t.IsMap()) {
        s.valueWords = t.Elem().Words();
        s.valuesCounted = t.Elem().Counted();
    }
    return s;
}

}  // namespace

void runtime::countLive(bool made) {
    if (!memCheck) return;
    Text& t = p->Text;
    t.LoadRIP(rcx, "mivo_live");
    if (made) {
        t.Inc(rcx);
    } else {
        t.Dec(rcx);
    }
    t.StoreRIP("mivo_live", rcx);
}

bool runtime::rcRoutine(const std::string& name) {
    Text& t = p->Text;
    if (name == "ref" || name == "unref") {
        bool un = name == "unref";
        std::string heap = ".L" + name + "_heap", none = ".L" + name + "_none";
        routineHead(t, name,
                    un ? "rax = an object, a literal string or 0: one reference less; at 0 it is "
                         "released"
                       : "rax = an object, a literal string or 0: count one more reference; keeps "
                         "everything but r11");
        // Objects above the static range (where the heap lies on Linux) are told apart in one
        // test. mivo_static_end itself belongs to the range: an empty literal laid out last, on
        // a word boundary, has its address.
        t.LeaRIP(r11, "mivo_static_end");
        t.Cmp(rax, r11);
        t.Jcc(Cond::A, heap);
        t.LeaRIP(r11, "mivo_static_start");
        t.Cmp(rax, r11);
        t.Jcc(Cond::AE, none);
        t.Test(rax, rax);
        t.Jcc(Cond::E, none);
        t.Label(heap);
        if (!un) {
            t.IncMem(rax, -8);
        } else {
            t.DecMem(rax, -8);
            t.Jcc(Cond::NE, none);
            // Entered by the in-line counting when an object's count reached 0.
            t.Label("mivo_unref_zero");
            releaseQueued(none);
        }
        t.Label(none);
        t.Ret();
        return true;
    }
    if (name == "rc_new") {
        if (!p->Data.Has("mivo_live")) p->Data.Quad("mivo_live", 0);
        routineHead(t, "rc_new",
                    "rcx = size, rdx = release routine -> rax = a new object with count 1");
        t.Push(rdx);
        t.AddImm(rcx, 16);
        call("alloc");
        t.Pop(rdx);
        t.Store(rax, 0, rdx);
        t.StoreImm(rax, 8, 1);
        t.AddImm(rax, 16);
        countLive(true);
        t.Ret();
        return true;
    }
    if (name == "rc_free") {
        routineHead(t, "rc_free", "rax = an object: free its memory (its count is not looked at)");
        // mivo_live comes with rc_new, which every counted object went through.
        if (memCheck) need("rc_new");
        countLive(false);
        t.SubImm(rax, 16);
        call("free");
        t.Ret();
        return true;
    }
    if (name == "str_grow") {
        routineHead(
            t, "str_grow",
            "rax = a string being built (only the caller holds it), rcx = its bytes in use, rdx "
            "= the room it needs -> rax = the string with that room, perhaps moved; changes "
            "rcx, rdx, rsi, rdi, r11");
        // A big one grows with its chunk, the system moving its pages; else its bytes go to a
        // new string.
        pushAll(t, {rax, rcx, rdx});
        t.SubImm(rax, 16);
        t.Lea(rcx, rdx, 16);
        call("grow_block");
        t.Test(rax, rax);
        t.Jcc(Cond::E, ".Lsg_new");
        t.AddImm(rax, 16);
        t.AddImm(rsp, 24);
        t.Ret();
        t.Label(".Lsg_new");
        t.Load(rcx, rsp, 0);
        newObject(ir::TypeStr);
        t.Mov(rdi, rax);
        t.Load(rsi, rsp, 16);
        t.Load(rcx, rsp, 8);
        t.RepMovsb();
        t.Store(rsp, 8, rax);
        t.Load(rax, rsp, 16);
        call("rc_free");
        t.Load(rax, rsp, 8);
        t.AddImm(rsp, 24);
        t.Ret();
        return true;
    }
    if (name == "rel_str") {
        routineHead(t, "rel_str", "rax = a string: free it");
        call("rc_free");
        t.Ret();
        return true;
    }
    if (name == "make_str") {
        routineHead(t, "make_str", "rsi, rdx = text -> rax, rdx = a counted copy of it");
        // The frame: the text and its length.
        constexpr Slot kText = -8, kLength = -16;
        enter(*p, 16);
        storeSlots(t, {{kText, rsi}, {kLength, rdx}});
        t.Mov(rcx, rdx);
        strFromSlots(*this, kText, kLength);
        return true;
    }
    if (name == "rel_error") {
        routineHead(t, "rel_error", "rax = an error: release its message, free it");
        t.Push(rax);
        t.Load(rax, rax, 8);
        call("unref");
        freePushedObject(*this);
        return true;
    }
    return false;
}

void rcRoutines(routineFamily& f) {
    for (std::string_view n :
         {"ref", "unref", "rc_new", "rc_free", "str_grow", "rel_str", "make_str", "rel_error"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.rcRoutine(name); });
}

namespace {

// Values of these types are always objects made at run time, or 0: only texts and function
// values can be literals laid out with the program.
bool alwaysHeap(ir::Type t) {
    if (t.IsOptional() && !t.Boxed()) t = t.Elem();
    return t.IsObj() || t.IsTrait() || t.IsList() || t.Hashed() || t == ir::TypeBuffer;
}

}  // namespace

void runtime::refValue(ir::Type t) {
    Text& x = p->Text;
    if (!alwaysHeap(t)) {
        call("ref");
        return;
    }
    const std::string none = uniq(".Lref_none");
    x.Test(rax, rax);
    x.Jcc(Cond::E, none);
    x.IncMem(rax, -8);
    x.Label(none);
}

namespace {

// In line: r = an object or 0, one reference less; at 0 the object goes to mivo_unref_zero,
// which takes it in rax (with keepRax, rax is saved around that call).
void countDown(runtime& rt, Reg r, bool keepRax) {
    Text& x = rt.p->Text;
    rt.need("unref");
    const std::string none = rt.uniq(".Lunref_none");
    x.Test(r, r);
    x.Jcc(Cond::E, none);
    x.DecMem(r, -8);
    x.Jcc(Cond::NE, none);
    if (keepRax) x.Push(rax);
    if (r != rax) x.Mov(rax, r);
    x.Call("mivo_unref_zero");
    if (keepRax) x.Pop(rax);
    x.Label(none);
}

}  // namespace

void runtime::unrefValue(ir::Type t) {
    if (!alwaysHeap(t)) {
        call("unref");
        return;
    }
    countDown(*this, rax, false);
}

void runtime::unrefPart(ir::Type t, int32_t offset) {
    Text& x = p->Text;
    if (!alwaysHeap(t)) {
        x.Push(rax);
        x.Load(rax, rax, offset);
        call("unref");
        x.Pop(rax);
        return;
    }
    x.Load(rcx, rax, offset);
    countDown(*this, rcx, true);
}

// The release of an object whose count reached 0. Release routines give up their parts with
// mivo_unref, so releasing a chain would recurse once per link; instead, while one release is
// under way, every object that reaches 0 joins a work list linked through its dead count word,
// and the outermost release takes them off one by one. The machine stack stays flat whatever
// the depth. Release routines are entered with the stack aligned as by a call.
void runtime::releaseQueued(const std::string& done) {
    Text& t = p->Text;
    if (!p->Data.Has("mivo_rel_busy")) {
        p->Data.Quad("mivo_rel_busy", 0);
        p->Data.Quad("mivo_rel_next", 0);
    }
    t.LoadRIP(r11, "mivo_rel_busy");
    t.Test(r11, r11);
    t.Jcc(Cond::E, ".Lunref_drain");
    t.LoadRIP(r11, "mivo_rel_next");
    t.Store(rax, -8, r11);
    t.StoreRIP("mivo_rel_next", rax);
    t.Jmp(done);
    t.Label(".Lunref_drain");
    t.MovImm(r11, 1);
    t.StoreRIP("mivo_rel_busy", r11);
    t.SubImm(rsp, 8);
    t.Label(".Lunref_one");
    t.CallMem(rax, -16);
    t.LoadRIP(rax, "mivo_rel_next");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lunref_end");
    t.Load(r11, rax, -8);
    t.StoreRIP("mivo_rel_next", r11);
    t.Jmp(".Lunref_one");
    t.Label(".Lunref_end");
    t.AddImm(rsp, 8);
    t.StoreRIP("mivo_rel_busy", rax);
}

std::string runtime::release(ir::Type t) {
    if (t.IsOptional()) return release(t.Runtime());
    // The basic types that hold memory and the routines that release them.
    static constexpr std::pair<int64_t, std::string_view> kBasic[] = {
        {ir::TypeStr, "rel_str"},      {ir::TypeFile, "rel_str"},  {ir::TypeFolder, "rel_str"},
        {ir::TypeError, "rel_error"},  {ir::TypeJSON, "rel_json"}, {ir::TypeBuffer, "rel_buffer"},
        {ir::TypeVec, "rel_buffer"},   {ir::TypeTCP, "rel_tcp"},   {ir::TypeProcess, "rel_proc"},
        {ir::TypeHandle, "rel_handle"}};
    std::string name;
    for (auto [type, rel] : kBasic) {
        if (int64_t(t) == type) name = rel;
    }
    if (name.empty() && t.IsSet()) {
        ir::Type e = t.Elem();
        return setRelease(e.Words() == 2, e == ir::TypeBool, 0);
    }
    if (name.empty()) {
        if (int64_t(t) < ir::kBasicTypes) Faultf("codegen: no release routine for %s", t);
        name = "rel_" + mangle(t);
        generated(name, [this, name, t] {
            if (t.IsList()) {
                relList(name, t);
            } else if (t.IsMap()) {
                relMap(name, t);
            } else if (t.IsObj()) {
                relObj(name, t);
            } else {
                Faultf("codegen: unknown runtime routine %s", name);
            }
        });
    }
    need(name);
    return "mivo_" + name;
}

std::string runtime::setRelease(bool strKey, bool boolKey, int64_t valueWords) {
    (void)valueWords;  // a set has no values; every set of one key layout shares the routine
    std::string layout = strKey ? "s0" : boolKey ? "b0" : "i0";
    std::string name = "rel_set_" + layout;
    ir::Type set = ir::SetOf(strKey ? ir::TypeStr : ir::TypeInt);
    generated(name, [this, name, set] { relMap(name, set); });
    need(name);
    return "mivo_" + name;
}

void runtime::newObject(ir::Type t) {
    p->Text.LeaRIP(rdx, release(t));
    call("rc_new");
}

namespace {

// The frame of a release routine: the object, and the index of the element being released.
constexpr Slot kReleasedObject = -8, kReleaseIndex = -16;

// Ends a release routine: the blocks whose addresses stand at these offsets of the object go
// back to the allocator, then the object itself.
void releaseBlocks(runtime& rt, std::initializer_list<int32_t> blocks) {
    Text& t = rt.p->Text;
    for (int32_t at : blocks) {
        t.Load(rax, rbp, kReleasedObject);
        t.Load(rax, rax, at);
        rt.call("free");
    }
    t.Load(rax, rbp, kReleasedObject);
    rt.call("rc_free");
    leave(*rt.p);
}

}  // namespace

void runtime::relList(const std::string& name, ir::Type list) {
    Text& t = p->Text;
    ir::Type elem = list.Elem();
    std::string loop = ".L" + name + "_loop", end = ".L" + name + "_done";
    routineHead(t, name, support::Format("rax = %s list: release it", lexer::An(list.String())));
    enter(*p, 16);
    t.Store(rbp, kReleasedObject, rax);
    if (elem.Counted()) {
        t.StoreImm(rbp, kReleaseIndex, 0);
        whileIndexBelow(t, loop, kReleasedObject, kReleaseIndex, 8, end);
        t.ShlImm(rcx, elem.Words() == 2 ? 4 : 3);
        t.Load(rax, rax, 0);
        t.Add(rax, rcx);
        t.Load(rax, rax, 0);
        call("unref");
        nextIndex(t, kReleaseIndex, loop, end);
    }
    releaseBlocks(*this, {0});
}

void runtime::relMap(const std::string& name, ir::Type map) {
    Text& t = p->Text;
    entryShape s = shapeOf(map);
    int32_t entrySize = int32_t((s.keyWords + s.valueWords + 2) * 8);
    std::string loop = ".L" + name + "_loop", next = ".L" + name + "_next",
                end = ".L" + name + "_done";
    routineHead(t, name, support::Format("rax = %s: release it", lexer::An(map.String())));
    enter(*p, 16);
    t.Store(rbp, kReleasedObject, rax);
    auto entryAddress = [&] {
        loadSlots(t, {{kReleasedObject, rax}, {kReleaseIndex, rcx}});
        t.MovImm(rdx, entrySize);
        t.IMul(rcx, rdx);
        t.Load(rax, rax, 0);
        t.Add(rax, rcx);
    };
    if (s.strKey || s.valuesCounted) {
        t.StoreImm(rbp, kReleaseIndex, 0);
        whileIndexBelow(t, loop, kReleasedObject, kReleaseIndex, 16, end);
        entryAddress();
        loadJumpIfNonZero(t, rdx, rax, 0, next);
        if (s.strKey) {
            t.Load(rax, rax, 16);
            call("unref");
        }
        if (s.valuesCounted) {
            entryAddress();
            t.Load(rax, rax, int32_t(16 + 8 * s.keyWords));
            call("unref");
        }
        t.Label(next);
        nextIndex(t, kReleaseIndex, loop, end);
    }
    releaseBlocks(*this, {0, 32});
}

void debugExit(assembler::Program& p, runtime& rt, const ir::Program& program) {
    Text& t = p.Text;
    for (size_t i = 0; i < program.Flags.size(); i++) {
        if (program.Flags[i].Type != ir::TypeStr) continue;
        t.LoadRIP(rax, support::Format("mivo_flag%d", i));
        rt.call("unref");
    }
    rt.need("rc_new");
    t.LoadRIP(rax, "mivo_live");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lno_leaks");
    rt.writeErr("mivo_leak1", "mivo: ");
    t.SubImm(rsp, 32);
    t.LoadRIP(rax, "mivo_live");
    t.Mov(rdi, rsp);
    rt.call("itoa");
    t.Mov(rsi, rsp);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    rt.call("write_err");
    t.AddImm(rsp, 32);
    rt.writeErr("mivo_leak2", " objects were not freed\n");
    t.Label(".Lno_leaks");
}

}  // namespace mivo::codegen
