// Generate: the one walk over a compiled program that emits its machine code. It builds the
// start-up code, offers every instruction to the virtual stack and otherwise flushes it and
// emits the generic code (its own for functions, calls and the end of the program), then
// emits the requested runtime routines, the literal texts and the call-site table.
#include <algorithm>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/coroutines.h"
#include "codegen/frames.h"
#include "codegen/lower.h"
#include "codegen/pieces.h"
#include "codegen/registry.h"
#include "codegen/vstack.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;
using support::Format;

namespace {

bool anyOp(const ir::Program& prog, std::initializer_list<ir::Op> ops) {
    for (const ir::Instr& in : prog.Code) {
        for (ir::Op op : ops) {
            if (in.Op == op) return true;
        }
    }
    return false;
}

int64_t wordsOf(const std::vector<ir::Type>& types) {
    int64_t w = 0;
    for (ir::Type t : types) w += t.Words();
    return w;
}

// The registers a direct call passes the words of its arguments in, the first word first:
// those a loop's variables are mirrored in. No operand lives in them at a call (such a loop
// calls nothing, and the callee's own mirrors end before it), so the moves into them read
// every operand where it is; and the callee's int parameters stay mirrored in them until its
// first label or generic instruction.
constexpr Reg kArgRegs[] = {rbx, r12, r13, r14};

struct walker {
    const ir::Program& prog;
    Program& p;
    Text& t;
    runtime rt;
    bool windows;
    bool novstack;
    bool memCheck;
    bool hasFuncs;
    // Whether calls compare rsp with the stack's floor: in coroutines, and wherever the main
    // stack's size cannot promise room for every level.
    bool stackCheck = true;
    std::vector<bool> target;  // instruction index (up to Code.size()) to "is a jump target"
    std::unordered_map<int64_t, bool> leaf;
    std::unordered_map<int64_t, bool> noRecord;
    borrowing borrowed;
    // The out-of-line raises of error 10: label and position of each call's depth check.
    // The counted words each call hands on stay the caller's when the depth check stops the
    // call: the stub releases them (from rsp up, and the function value in r11).
    struct deepStub {
        std::string label;
        int64_t pos = 0;
        std::vector<int32_t> words;
        bool fnValue = false;
    };
    std::vector<deepStub> deepStubs;
    sites st;
    textPieces pieces;
    vstack vs;
    // The loops whose variables live in registers, by their first instruction; the one being
    // walked ends at loopEnd.
    std::unordered_map<int64_t, mirrorLoop> loops;
    int64_t loopFrom = -1;
    int64_t loopEnd = -1;
    uint32_t loopStored = 0;  // the mirrored slots that the loop being walked stores
    // The ways out of that loop that have slots to write back first: emitted after its end.
    struct loopExit {
        std::string label;
        int64_t target = 0;
        uint32_t dirty = 0;
    };
    std::vector<loopExit> loopExits;
    int64_t slots;
    int64_t fn = -1;  // the function being walked, -1 for the top level
    // Whether the parameters that came in registers are still mirrored in them.
    bool entryMirrors = false;
    // The branches of && and || leave a bool on the stack for the test after them; a jump
    // whose way on that test decides goes there at once. For each instruction, where a jump
    // to it ends up, or -1 where it ends up at the instruction itself.
    std::vector<int64_t> through;

    walker(const ir::Program& program, Program& out, osTarget& os, bool isWindows)
        : prog(program),
          p(out),
          t(out.Text),
          rt(out, os, program),
          windows(isWindows),
          novstack(NoVirtualStack()),
          memCheck(MemoryCheck()),
          hasFuncs(!program.Funcs.empty()),
          slots(program.Slots) {}

    // Whether the operand stack before instruction i is known word by word.
    bool exactAt(int64_t i) const { return size_t(i) < st.refs.size() && st.refs[size_t(i)].exact; }

    bool isLeaf(int64_t f) const {
        auto it = leaf.find(f);
        return it != leaf.end() && it->second;
    }

    // The top level and every function that can own a counted value keep a frame record.
    bool hasRecord(int64_t f) const {
        if (f < 0) return true;
        auto it = noRecord.find(f);
        return !isLeaf(f) && (it == noRecord.end() || !it->second);
    }

    const ir::Func& func(int64_t n) const {
        if (n < 0 || size_t(n) >= prog.Funcs.size()) Faultf("codegen: function %d out of range", n);
        return prog.Funcs[size_t(n)];
    }

    // The operand words the virtual stack lent to the instruction are not the frame's to
    // release; handed, when not negative, is the words it hands on on the machine stack.
    void site(int64_t i, int64_t handed = -1) {
        if (hasRecord(fn)) atSite(p, slots, st.at(i, &rt.noDrop, handed));
    }

    // Whether direct calls of f pass its arguments in registers: a few words, none counted,
    // so that nothing of them is the caller's to release when the call goes too deep. Function
    // values, trait dispatch and coroutines pass them on the stack to the entry before.
    bool inRegisters(int64_t f) const {
        const ir::Func& fn = func(f);
        if (fn.Lambda || fn.Env || fn.Params.empty() || fn.Params.size() > std::size(kArgRegs) ||
            borrowed.of(f)) {
            return false;
        }
        for (ir::Type t : fn.Params) {
            if (t.Words() != 1 || t.Counted()) return false;
        }
        return true;
    }

    void start();
    void mainStack();
    void walk();
    void instr(int64_t i, const ir::Instr& in);
    std::string jumpLabel(int64_t target);
    void threadJumps();
    int64_t landing(int64_t target) const;
    bool jumpToTest(const ir::Instr& in);
    bool lowerInstr(int64_t i, const ir::Instr& in);
    void funcEntry(const ir::Instr& in);
    void ret(const ir::Instr& in, bool inRax);
    void ownedEntry(int64_t n, const std::vector<bool>& lent);
    bool borrowedDrop(const ir::Instr& in) const;
    void callOp(int64_t i, const ir::Instr& in, bool lending, const std::vector<ventry>& inRegs);
    deepStub handedOn(const ir::Instr& in, const std::string& label,
                      const std::vector<ir::Type>& params, const std::vector<bool>* lent);
    void halt();
    void finish();
};

// A program with functions runs on a stack of its own, made for its deepest frames: every
// level of calls that the depth limit allows fits. Where the operand words that callers keep
// around their calls are known, so is the room each level takes; else calls check rsp.
void walker::mainStack() {
    const std::vector<stackRefs> refs = operandRefs(prog);
    bool known = true;
    size_t words = 0;
    for (size_t i = 0; i < prog.Code.size(); i++) {
        const ir::Op op = prog.Code[i].Op;
        if (op != ir::CALL && op != ir::CALL_VALUE && op != ir::CALL_TRAIT) continue;
        known = known && refs[i].exact;
        words = std::max(words, refs[i].counted.size());
    }
    // The top level's own frame lies above the levels.
    const int64_t bytes = co::mainStackBytes(rt, known ? int64_t(8 * words) : -1) +
                          (frameSize(prog.Slots) + 65535) / 65536 * 65536;
    stackCheck = prog.Coroutines || !known || bytes >= co::kMostStackBytes;
    const bool win = rt.os->Name() == "windows";
    t.Comment("the program's stack, with room for every level of calls");
    co::newStack(rt, bytes, ".Lstart_stack");
    p.Data.Quad("mivo_stack_low", 0);
    t.Lea(rcx, rax, int32_t(co::floorBytes(rt)));
    t.StoreRIP("mivo_stack_low", rcx);
    if (prog.Coroutines) {
        // The main coroutine's stack word: switching back to it restores its floor.
        t.LeaRIP(rcx, "mivo_co_main");
        t.Store(rcx, co::kStack, rax);
    }
    t.Lea(rdx, rax, int32_t(bytes));
    if (win) {
        // The system functions learn the stack's bounds from the thread's record.
        t.StoreGS(8, rdx);
        t.Lea(rcx, rax, co::kGuard);
        t.StoreGS(16, rcx);
        t.Lea(rsp, rdx, -8);
        return;
    }
    // The kernel's argument count and pointers and the environment pointers come along, so
    // that the start-up code finds them above the top level's frame, as on the kernel's stack.
    t.Mov(rsi, rsp);
    t.Lea(r8, rsp, 8);
    for (const char* list : {".Lstart_args", ".Lstart_env"}) {
        t.Label(list);
        t.Load(rcx, r8, 0);
        t.AddImm(r8, 8);
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, list);
    }
    t.Mov(rcx, r8);
    t.Sub(rcx, rsi);
    t.Mov(rdi, rdx);
    t.Sub(rdi, rcx);
    t.AndImm(rdi, -16);
    t.Mov(rsp, rdi);
    t.RepMovsb();
}

void walker::start() {
    p.Entry = "_start";
    p.Data.Quad("mivo_static_start", 0);
    t.Label("_start");
    if (hasFuncs) mainStack();
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, frameSize(prog.Slots));
    p.Data.Quad("mivo_frame", 0);
    enterFrame(p, prog.Slots);
    rt.os->prologue(p);
    if (anyOp(prog, {ir::LOAD_GLOBAL})) {
        p.Data.Quad("mivo_main_rbp", 0);
        t.StoreRIP("mivo_main_rbp", rbp);
    }
    target.assign(prog.Code.size() + 1, false);
    for (const ir::Instr& in : prog.Code) {
        if (in.Op == ir::JUMP || in.Op == ir::JUMP_IF_FALSE || in.Op == ir::TRY_BEGIN) {
            if (in.Arg < 0 || size_t(in.Arg) > prog.Code.size()) {
                Faultf("codegen: jump target %d out of range", in.Arg);
            }
            target[size_t(in.Arg)] = true;
        }
    }
    if (hasFuncs) p.Data.Quad("mivo_depth", 0);
    // The CRC-32 reads MIVO_NOAVX.
    const bool crc = std::any_of(prog.Code.begin(), prog.Code.end(), [](const ir::Instr& in) {
        return in.Op == ir::UTF8_VALID && ir::Utf8Sub(in.B) == ir::Utf8Sub::Crc32;
    });
    if (crc || anyOp(prog, {ir::GETENV, ir::ENVIRON, ir::QMAT_OP})) rt.os->envStart(p);
    // The flags start-up parses the program's command line before its code runs.
    if (!prog.Flags.empty()) flagsStart(p, *rt.os, rt, prog.Flags);
    st = newSites(prog);
    leaf = ir::Leaves(prog);
    noRecord = recordless(prog, st.refs);
    borrowed = borrowedParams(prog, leaf);
    st.borrowed = &borrowed;
    pieces = findPieces(prog);
    // Without a try anywhere no error is ever caught: a raise reports and exits without
    // unwinding, so no function's record would ever be read.
    if (!anyOp(prog, {ir::TRY_BEGIN})) {
        for (size_t f = 0; f < prog.Funcs.size(); f++) noRecord[int64_t(f)] = true;
    }
    // The target's prologue may have moved rsp since the frame record was made.
    t.Store(rbp, int32_t(-8 * prog.Slots - 8), rsp);
    t.Store(rbp, int32_t(-8 * prog.Slots - 16), rsp);
    vs = newVstack(t, rt, prog.Strings);
    if (!novstack) {
        for (const mirrorLoop& l : mirrorLoops(prog)) loops[l.from] = l;
        threadJumps();
    }
}

// A constant pushed just before a test: a jump there goes where the test sends the constant.
// Never onto the first instruction of a loop whose variables live in registers, which a jump
// from outside must enter through the reload above its label.
void walker::threadJumps() {
    const int64_t n = int64_t(prog.Code.size());
    through.assign(size_t(n + 1), -1);
    for (int64_t k = 0; k + 1 < n; k++) {
        const ir::Instr& c = prog.Code[size_t(k)];
        const ir::Instr& test = prog.Code[size_t(k + 1)];
        if (c.Op != ir::PUSH_INT || test.Op != ir::JUMP_IF_FALSE) continue;
        const int64_t to = c.Arg == 0 ? test.Arg : k + 2;
        if (loops.count(to)) continue;
        through[size_t(k)] = to;
        target[size_t(to)] = true;
    }
    // A jump onto a test: both of its ways out become labels.
    for (int64_t k = 0; k < n; k++) {
        const ir::Instr& in = prog.Code[size_t(k)];
        if (in.Op != ir::JUMP || in.Arg >= n || prog.Code[size_t(in.Arg)].Op != ir::JUMP_IF_FALSE) {
            continue;
        }
        if (loops.count(in.Arg + 1) || loops.count(prog.Code[size_t(in.Arg)].Arg)) continue;
        target[size_t(in.Arg + 1)] = true;
    }
}

int64_t walker::landing(int64_t to) const {
    // Each step moves forward or to a test's target, and a chain is short.
    for (int hops = 0; hops < 8 && size_t(to) < through.size() && through[size_t(to)] >= 0;
         hops++) {
        to = through[size_t(to)];
    }
    return to;
}

// A jump onto a test, with the bool on top: the test is made here, and the jump goes on to
// one of its two ways out.
bool walker::jumpToTest(const ir::Instr& in) {
    if (in.Op != ir::JUMP || size_t(in.Arg) >= prog.Code.size() || vs.swallow > 0) return false;
    const ir::Instr& test = prog.Code[size_t(in.Arg)];
    if (test.Op != ir::JUMP_IF_FALSE || !target[size_t(in.Arg + 1)]) return false;
    if (loops.count(in.Arg + 1) || loops.count(test.Arg)) return false;
    ir::Instr here = test;
    if (!vs.op(
            here, [this](int64_t to) { return jumpLabel(landing(to)); }, [] {})) {
        return false;
    }
    vs.flush();
    t.Jmp(jumpLabel(landing(in.Arg + 1)));
    return true;
}

void walker::walk() {
    for (size_t i = 0; i < prog.Code.size(); i++) instr(int64_t(i), prog.Code[i]);
    if (target[prog.Code.size()]) t.Label(irLabel(int64_t(prog.Code.size())));
}

void walker::instr(int64_t i, const ir::Instr& in) {
    // Jumps from elsewhere and generic code may change the registers; a return only reads them.
    if (entryMirrors &&
        (target[size_t(i)] || loops.count(i) || (!quietOp(in.Op) && in.Op != ir::RET))) {
        vs.writeBack();
        vs.mirrored.clear();
        entryMirrors = false;
    }
    if (auto l = loops.find(i); l != loops.end()) {
        // Falling into the loop fills the registers; the jump back lands after this.
        vs.flush();
        vs.mirrored = l->second.slots;
        vs.reloadMirrors();
        loopFrom = l->second.from;
        loopEnd = l->second.to;
        loopStored = 0;
        for (int64_t k = loopFrom; k <= loopEnd; k++) {
            const ir::Instr& s = prog.Code[size_t(k)];
            if (s.Op != ir::STORE_INT) continue;
            for (size_t m = 0; m < vs.mirrored.size(); m++) {
                if (vs.mirrored[m].slot == s.Arg) loopStored |= 1u << m;
            }
        }
    }
    const bool quiet = lowerInstr(i, in) && (quietOp(in.Op) || borrowedDrop(in));
    // Generic code and the routines may change the registers or write the slots: the
    // registers are read again from the slots, which are current by then.
    // Nothing after a return runs before a jump lands, which reloads what it needs; a
    // function's entry has just filled its mirrors.
    if (!quiet && in.Op != ir::RET && in.Op != ir::FUNC) vs.reloadMirrors();
    // The jumps out of the entry's stretch land where the slots are read.
    if (entryMirrors && vs.dirty != 0) vs.writeBack();
    if (i == loopEnd) {
        for (const loopExit& e : loopExits) {
            t.Label(e.label);
            vs.writeBack(e.dirty);
            t.Jmp(irLabel(e.target));
        }
        loopExits.clear();
        vs.mirrored.clear();
        vs.dirty = 0;
        loopFrom = loopEnd = -1;
    }
}

// The label a jump of the virtual stack takes: out of a loop with slots to write back, a stub
// that writes them and goes on to the target.
std::string walker::jumpLabel(int64_t target) {
    if (loopEnd < 0 || (target >= loopFrom && target <= loopEnd) || vs.dirty == 0) {
        return irLabel(target);
    }
    loopExit e{rt.uniq(".Lloop_exit"), target, vs.dirty};
    loopExits.push_back(e);
    return e.label;
}

// Emits one instruction; true when the virtual stack lowered it.
bool walker::lowerInstr(int64_t i, const ir::Instr& in) {
    if (target[size_t(i)]) {
        vs.flush();
        t.Label(irLabel(i));
        // Jumps from anywhere in the loop meet here, each with its own stores not written.
        if (loopEnd >= 0) vs.dirty = loopStored;
    }
    t.Comment(prog.Format(in));
    rt.noDrop.clear();
    // The caller keeps a borrowed parameter alive: the body has nothing to drop.
    if (borrowedDrop(in)) return true;
    // An error raised here may be caught by code that reads the slots. The virtual stack's own
    // lowering of a quiet operation reads no slot of its own accord and raises only through
    // the site hook, which writes them first, so mirrored variables may stay newer than their
    // slots across it.
    if (novstack || !quietOp(in.Op)) vs.writeBack();
    const size_t at = size_t(i);
    vs.ahead = at + 2 < prog.Code.size() && !target[at + 1] && !target[at + 2] ? &prog.Code[at + 1]
                                                                               : nullptr;
    if (!novstack && jumpToTest(in)) return true;
    if (!novstack && vs.op(
                         in, [this](int64_t target) { return jumpLabel(landing(target)); },
                         [this, i, &in] {
                             vs.writeDirty();
                             site(i);
                             loadPos(p, prog, in.Arg, rsi, rdx);
                         })) {
        return true;
    }
    // The generic code reads and writes the slots, and may raise.
    vs.writeBack();
    rt.noDrop.clear();
    // A lent operand of an operation that can raise is safe only where the site tells the
    // unwinder which words hold references: elsewhere it releases every object it finds.
    if (!novstack && (!lendsAcrossRaise(in) || exactAt(i))) vs.borrowFor(in);
    bool lending = false;
    if (in.Op == ir::CALL && !novstack) {
        if (const std::vector<bool>* lent = borrowed.of(in.Arg)) {
            lending = vs.passBorrowed(func(in.Arg).Params, *lent, [&](const ventry& e) {
                return borrowed.keepsField(in.Arg, e.owner, e.field);
            });
        }
    }
    // The arguments of a direct call that go in registers stay entries until the call.
    std::vector<ventry> inRegs;
    if (in.Op == ir::CALL && !novstack && !lending && inRegisters(in.Arg)) {
        vs.takeWords(size_t(func(in.Arg).ArgWords()), inRegs);
    }
    bool inRax = false;
    ventry top;
    if (in.Op == ir::RET && in.B == 1 && !novstack && vs.plain(1)) {
        vs.settle();
        top = vs.pop();
        inRax = true;
    }
    vs.flush();
    if (inRax) vs.into(top, rax);

    if (in.Op == ir::FUNC) {
        func(in.Arg);
        slots = prog.Funcs[size_t(in.Arg)].Slots;
        fn = in.Arg;
    } else if (!ir::LeafOp(in.Op) && !(in.Op == ir::CALL && isLeaf(in.Arg))) {
        site(i, inRegs.empty() ? -1 : 0);
    }

    switch (in.Op) {
        case ir::FUNC:
            funcEntry(in);
            break;
        case ir::RET:
            ret(in, inRax);
            break;
        case ir::CALL:
        case ir::CALL_VALUE:
        case ir::CALL_TRAIT:
            callOp(i, in, lending, inRegs);
            break;
        case ir::PUSH_FUNC:
            func(in.Arg);
            rt.fnObj(in.Arg, rax);
            t.Push(rax);
            break;
        case ir::CLOSURE:
            // The environment's word 0 is the lambda's code; OBJ_INITs fill the captures.
            func(in.Arg);
            rt.call(rt.newObj(ir::Type(in.B)));
            t.LeaRIP(rcx, fnLabel(in.Arg));
            t.Store(rax, 0, rcx);
            t.Push(rax);
            break;
        case ir::HALT:
            halt();
            break;
        default:
            if (in.Op >= ir::kOpCount) Faultf("codegen: unsupported op %s", ir::String(in.Op));
            {
                lowering l{p,      rt, prog, windows, hasFuncs, memCheck, [this, i] { site(i); },
                           &pieces};
                lowerOp(l, i, in);
            }
    }
    return false;
}

bool walker::borrowedDrop(const ir::Instr& in) const {
    return in.Op == ir::DROP_VAR && fn >= 0 && borrowed.slot(prog, fn, in.Arg);
}

// The entry of a function with borrowed parameters that takes its arguments owned, as function
// values, trait dispatch and coroutines pass them: a frame that calls the body with copies of
// the arguments and releases the borrowed ones after it. An error that unwinds it releases
// them from the copies; the body releases the rest as usual.
void walker::ownedEntry(int64_t n, const std::vector<bool>& lent) {
    const ir::Func& f = func(n);
    const int64_t w = f.ArgWords();
    const bool record = hasRecord(n);
    t.Label(fnLabel(n));
    t.Comment("the arguments owned: call the body, then release the borrowed ones");
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, frameSize(0));
    if (record) enterFrame(p, 0);
    std::vector<int64_t> held;
    std::vector<std::pair<int32_t, ir::Type>> release;
    int64_t c = 0;
    for (size_t j = 0; j < f.Params.size(); j++) {
        if (lent[j]) {
            held.push_back(c);
            release.push_back({int32_t(8 * w - 8 * c + 8), f.Params[j]});
        }
        c += f.Params[j].Words();
    }
    for (int64_t k = 0; k < w; k++) {
        t.Load(rax, rbp, int32_t(8 * w - 8 * k + 8));
        t.Push(rax);
    }
    if (record) atSite(p, 0, st.record({0}, held));
    // r11 (a lambda's environment) passes through untouched.
    t.Call(fnLabel(n) + "_b");
    if (w > 0) t.AddImm(rsp, int32_t(8 * w));
    t.Push(rax);
    t.Push(rdx);
    for (const auto& [at, type] : release) {
        t.Load(rax, rbp, at);
        rt.unrefValue(type);
    }
    t.Pop(rdx);
    t.Pop(rax);
    if (record) {
        t.Load(rcx, rbp, recordOffset(0));
        t.StoreRIP("mivo_frame", rcx);
    }
    t.Leave();
    t.Ret();
}

void walker::funcEntry(const ir::Instr& in) {
    const ir::Func& f = func(in.Arg);
    const bool isLeafFn = isLeaf(in.Arg);
    const bool inRegs = inRegisters(in.Arg);
    if (const std::vector<bool>* lent = borrowed.of(in.Arg)) {
        ownedEntry(in.Arg, *lent);
        t.Label(fnLabel(in.Arg) + "_b");
    } else {
        t.Label(fnLabel(in.Arg));
    }
    if (isLeafFn) {
        // Calls through function values and trait methods counted this one; direct calls of
        // a leaf enter below and are not counted.
        t.DecRIP("mivo_depth");
        t.Label(fnLabel(in.Arg) + "_leaf");
    }
    const int64_t w = f.ArgWords();
    if (inRegs) {
        t.Comment("the arguments from the stack into the registers of a direct call");
        for (int64_t c = 0; c < w; c++) t.Load(kArgRegs[c], rsp, int32_t(8 * (w - c)));
        t.Label(fnLabel(in.Arg) + "_r");
    }
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, frameSize(f.Slots));
    if (f.ParamSlots.size() < f.Params.size()) Faultf("codegen: function %d has no slots", in.Arg);
    // The registers first: the frame record is made in rax.
    if (inRegs) {
        for (size_t j = 0; j < f.Params.size(); j++) {
            t.Store(rbp, slotOffset(f.ParamSlots[j]), kArgRegs[j]);
        }
    }
    if (hasRecord(in.Arg)) enterFrame(p, f.Slots);
    int64_t c = 0;
    for (size_t j = 0; j < f.Params.size() && !inRegs; j++) {
        for (int64_t k = 0; k < f.Params[j].Words(); k++, c++) {
            t.Load(rax, rbp, int32_t(8 * w - 8 * c + 8));
            t.Store(rbp, slotOffset(f.ParamSlots[j] + k), rax);
        }
    }
    if (f.Env) t.Store(rbp, slotOffset(f.EnvSlot), r11);
    if (inRegs && !novstack) {
        vs.mirrored.clear();
        for (size_t j = 0; j < f.Params.size(); j++) {
            const ir::Type type = f.Params[j];
            if (type != ir::TypeInt && type != ir::TypeByte && type != ir::TypeBool) continue;
            mirror m;
            m.slot = f.ParamSlots[j];
            m.reg = kArgRegs[j];
            vs.mirrored.push_back(m);
        }
        vs.dirty = 0;
        entryMirrors = !vs.mirrored.empty();
    }
}

void walker::ret(const ir::Instr& in, bool inRax) {
    if (in.B == 1 && !inRax) t.Pop(rax);
    if (in.B == 2) {
        t.Pop(rdx);
        t.Pop(rax);
    }
    if (!isLeaf(fn)) {
        t.DecRIP("mivo_depth");
    }
    if (hasRecord(fn)) {
        t.Load(rcx, rbp, recordOffset(slots));
        t.StoreRIP("mivo_frame", rcx);
    }
    t.Leave();
    t.Ret();
}

walker::deepStub walker::handedOn(const ir::Instr& in, const std::string& label,
                                  const std::vector<ir::Type>& params,
                                  const std::vector<bool>* lent) {
    // The argument words are known from the parameters' types, wherever the operand stack
    // under them is not; a function value, counted, lay above them.
    deepStub stub{label, in.B, {}, in.Op == ir::CALL_VALUE};
    int64_t k = 0;
    for (size_t j = params.size(); j-- > 0;) {
        // A text's length lies above its pointer.
        const int64_t words = params[j].Words();
        const bool owned = params[j].Counted() && !(lent && (*lent)[j]);
        if (owned) stub.words.push_back(int32_t(8 * (k + words - 1)));
        k += words;
    }
    return stub;
}

void walker::callOp(int64_t i, const ir::Instr& in, bool lending,
                    const std::vector<ventry>& inRegs) {
    std::vector<ir::Type> params;
    ir::Type result = ir::NoValue;
    if (in.Op == ir::CALL) {
        const ir::Func& f = func(in.Arg);
        params = f.Params;
        result = f.Result;
    } else if (in.Op == ir::CALL_VALUE) {
        params = in.T.Sig().Params;
        result = in.T.Sig().Result;
    } else {
        const ir::Type trait(in.T);
        if (!trait.IsTrait() || in.Arg < 0 || size_t(in.Arg) >= trait.Trait()->Methods.size()) {
            Faultf("codegen: CALL_TRAIT of method %d of type %d", in.Arg, int64_t(trait));
        }
        const ir::TraitMethod& m = trait.Trait()->Methods[size_t(in.Arg)];
        params.push_back(trait);
        params.insert(params.end(), m.Params.begin(), m.Params.end());
        result = m.Result;
    }
    const int64_t w = wordsOf(params);
    if (in.Op == ir::CALL_VALUE) t.Pop(r11);
    const bool leafCall = in.Op == ir::CALL && isLeaf(in.Arg);
    const std::string deep = Format(".Ldeep%d", i);
    // The argument registers are filled after the stack check, which changes rcx, and before
    // the depth is counted in rax, where the virtual stack may hold an argument.
    const auto fill = [&] {
        for (size_t c = 0; c < inRegs.size(); c++) vs.into(inRegs[c], kArgRegs[c]);
    };
    std::string entry = in.Op == ir::CALL ? fnLabel(in.Arg) : "";
    if (!inRegs.empty()) {
        entry += "_r";
    } else if (leafCall) {
        entry += "_leaf";
    } else if (lending) {
        entry += "_b";
    }
    if (leafCall) {
        // A direct call of a leaf is not counted.
        fill();
        t.Call(entry);
    } else {
        if (stackCheck) {
            // Frames the stack was not made for stop here before they reach its guard.
            t.LoadRIP(rcx, "mivo_stack_low");
            t.Cmp(rsp, rcx);
            t.Jcc(Cond::B, deep);
        }
        fill();
        // The call that would go too deep leaves the depth as it is.
        t.LoadRIP(rax, "mivo_depth");
        t.AddImm(rax, 1);
        t.CmpImm(rax, 10000);
        t.Jcc(Cond::A, deep);
        t.StoreRIP("mivo_depth", rax);
        if (in.Op == ir::CALL) {
            t.Call(entry);
        } else if (in.Op == ir::CALL_TRAIT) {
            // The receiver lies deepest of the argument words; the dispatcher jumps on into
            // the method, which returns here.
            t.Load(rax, rsp, int32_t(8 * (w - 1)));
            rt.call(rt.dispatch(ir::Type(in.T), in.Arg));
        } else {
            t.CallMem(r11, 0);
        }
    }
    if (w > 0 && inRegs.empty()) t.AddImm(rsp, int32_t(8 * w));
    bool toVstack = false;
    if (result != ir::NoValue) {
        if (result.Words() == 2) {
            t.Push(rax);
            t.Push(rdx);
        } else if (result.Counted() || novstack) {
            t.Push(rax);
        } else {
            toVstack = true;
        }
    }
    // mivo_too_deep does not return, so its call waits out of line, after the code.
    if (!leafCall) {
        deepStubs.push_back(handedOn(in, deep, params, lending ? borrowed.of(in.Arg) : nullptr));
    }
    if (toVstack) vs.result(rax);
}

void walker::halt() {
    if (prog.Coroutines) rt.call("co_join");
    rt.call("write_check");
    if (memCheck) debugExit(p, rt, prog);
    rt.os->exit(p);
}

void walker::finish() {
    for (const deepStub& stub : deepStubs) {
        t.Label(stub.label);
        if (stub.fnValue) {
            t.Mov(rax, r11);
            rt.call("unref");
        }
        for (int32_t at : stub.words) {
            t.Load(rax, rsp, at);
            rt.call("unref");
        }
        loadPos(p, prog, stub.pos, rsi, rdx);
        rt.call("too_deep");
    }
    rt.emitAll();
    t.Label("mivo_text_end");
    for (size_t i = 0; i < prog.Strings.size(); i++)
        p.Data.Ascii(strSym(int64_t(i)), prog.Strings[i]);
    p.Data.Quad("mivo_static_end", 0);
    st.emit(p);
}

}  // namespace

support::Result<assembler::Program> Generate(const ir::Program& program,
                                             const std::string& target) {
    static const std::vector<std::string> supported = {"linux", "windows"};
    if (target != "linux" && target != "windows") {
        return support::NewError(Format("unknown target %q (supported: %v)", target, supported));
    }
    osTarget* os = TargetNamed(target);
    if (!os) return support::NewError(Format("codegen: the %s target is not built yet", target));
    Program out;
    try {
        walker w(program, out, *os, target == "windows");
        w.start();
        w.walk();
        w.finish();
    } catch (const Fault& fault) {
        return support::NewError(fault.Text());
    }
    if (auto err = out.Text.Finish()) return err;
    return out;
}

}  // namespace mivo::codegen
