// The loader, which checks a program and builds the loop's code, and the entry points of a run.
#include "vm/vm.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "ir/leaves.h"
#include "ir/subops.h"
#include "support/format.h"
#include "support/sanitizer.h"
#include "vm/collections.h"
#include "vm/fast.h"
#include "vm/json.h"
#include "vm/machine.h"
#include "vm/native_lists.h"
#include "vm/net.h"

namespace mivo::vm {

namespace {

using support::kSanitized;

}  // namespace

// Codes at or past kOpCount answer None before kOps is read, since that table has no entry for
// them. A PartArg instruction carries a position text in Arg only when b is StrSub::Part; with
// another b its Arg is not checked as one.
PosIn PositionOperand(ir::Op op, int64_t b) {
    if (op >= ir::kOpCount) return PosIn::None;
    switch (ir::kOps[op].pos) {
        case ir::Position::Arg:
            return PosIn::Arg;
        case ir::Position::B:
            return PosIn::B;
        case ir::Position::PartArg:
            return b == static_cast<int64_t>(ir::StrSub::Part) ? PosIn::Arg : PosIn::None;
        case ir::Position::None:
            break;
    }
    return PosIn::None;
}

namespace {

support::Error malformed(size_t at, std::string what) {
    return support::NewError(
        support::Format("vm: malformed program: instruction %d: %s", at, what));
}

// Half-open range test: in(2, 3) holds and in(3, 3) doesn't, so an empty table has no valid index.
// Callers that accept one past the end pass size + 1.
bool in(int64_t v, size_t size) {
    return v >= 0 && static_cast<uint64_t>(v) < size;
}

// The shared body of RunWith and RunSandboxed. A null place means no sandbox, and a null stopper
// means a run that can't be stopped from outside. Load and ParseFlags return their errors
// directly; once NetStart has run, control falls through the whole teardown below, whatever ended
// the loop.
support::Error run(const ir::Program& program, const std::vector<std::string>& args,
                   std::FILE* input, std::FILE* output,
                   const std::function<std::string(const std::string&)>* place,
                   Stopper* stopper = nullptr) {
    PrepareRunHeap();
    // The run owns two 4096-byte buffers and the type cache; keep it off the C++ stack.
    auto r = std::make_unique<Run>(program, input, output);
    if (place) {
        r->sandbox = true;
        r->place = *place;
    }
    // Must pass before the steps below, which rely on what it has checked, such as a slot count
    // that isn't negative.
    if (support::Error err = Load(*r)) return err;
    if (stopper) stopper->Attach(r->sched.get());
    // Detached before the scheduler goes away, on every way out.
    struct Detach {
        // Null for a run without a stopper. The guard is declared after r, and locals are
        // destroyed in reverse order, so Detach runs while the scheduler still exists.
        Stopper* s;
        ~Detach() {
            if (s) s->Detach();
        }
    } detach{stopper};
    // One shared function object per function: field 0 holds its index and its name.
    r->funcs.reserve(program.Funcs.size());
    for (size_t n = 0; n < program.Funcs.size(); n++) {
        ObjV* o = AllocObj(0, 1);
        if (!program.Funcs[n].Lambda) o->f()[0] = MakeStr(program.Funcs[n].Name);
        // Written after the name, because assigning the name replaces the whole cell and would
        // wipe the index. A lambda gets the index alone.
        o->f()[0].i = static_cast<int64_t>(n);
        r->funcs.push_back(Value::Adopt(&o->h));
    }
    // A wrong flag leaves here, before NetStart and Enter, so there is nothing of theirs to undo.
    if (support::Error err = ParseFlags(program, args, r->flags)) return err;
    // The cast needs the count to be zero or more, which Load has made sure of. LOAD_GLOBAL
    // operands were checked against the same count.
    r->globals.resize(static_cast<size_t>(program.Slots));
    support::Error result;
    NetStart(*r);
    r->sched->Enter();
    // What the program printed is out whenever it waits with nothing else to run: a server's
    // handlers print while the listener waits for the next connection.
    r->sched->OnIdle([run = r.get()] { (void)run->output.Flush(); });
    // The first failed write of the output ends the run at once, as the run's result.
    r->output.OnFail([run = r.get()](support::Error err) { run->sched->End(std::move(err)); });
    try {
        Loop top(*r);
        result = top.Top();
    } catch (const std::bad_alloc&) {
        // Every allocation of the run ends here when memory runs out, as in built programs.
        result = support::MakeError<RuntimeError>("runtime error: out of memory");
    } catch (const std::length_error&) {
        // Standard containers throw length_error when asked to grow past max_size, so a size too
        // large to even request is reported like memory running out.
        result = support::MakeError<RuntimeError>("runtime error: out of memory");
    }
    // What the run opened ends with it, which also wakes coroutines waiting on it; then no
    // coroutine outlives the run: queued ones never start, and every thread is joined.
    NetEnd(*r);
    r->sched->Finish();
    // Repeated after Finish has joined the threads, to end what a coroutine may have opened while
    // the first call was under way.
    NetEnd(*r);
    // Whatever ended the run, everything printed reaches the output.
    // A failed write of the output is the run's result, whatever came after it.
    if (support::Error flushed = r->output.Flush()) {
        result = std::move(flushed);
    } else if (!result && r->errFailed != 0) {
        // Reported only if the run has no other failure, unlike a failed flush, which replaces an
        // earlier result.
        result = support::NewError(
            support::Format("writing the output: %s", std::strerror(r->errFailed)));
    }
    // Every coroutine has ended and nothing the run opened is in use any more.
    if (LeavesToExit() && !kSanitized) (void)r.release();
    return result;
}

}  // namespace

// Checks the function table first, then fills callees, then checks and translates the code, since
// the later steps index by what the earlier ones proved. Returns the first fault it meets. The
// callees keep pointers into the program's ParamSlots, so the program must outlive the run and
// stay unchanged.
support::Error Load(Run& run) {
    const ir::Program& p = run.program;
    const size_t size = p.Code.size();
    const size_t nstr = p.Strings.size();
    if (p.Slots < 0) return support::NewError("vm: malformed program: negative slot count");
    for (size_t n = 0; n < p.Funcs.size(); n++) {
        const ir::Func& f = p.Funcs[n];
        const auto bad = [&](std::string what) {
            return support::NewError(
                support::Format("vm: malformed program: function %d (%s): %s", n, f.Name, what));
        };
        // The range test stands first so that p.Code is only indexed with a valid entry.
        if (!in(f.Entry, size) || p.Code[f.Entry].Op != ir::FUNC)
            return bad("no FUNC at its entry");
        // Has to come before the casts to size_t below: -1 would turn into the largest size_t and
        // let every slot that isn't negative pass.
        if (f.Slots < 0) return bad("negative slot count");
        if (f.ParamSlots.size() != f.Params.size()) return bad("parameters without slots");
        for (int64_t s : f.ParamSlots) {
            if (!in(s, static_cast<size_t>(f.Slots))) return bad("parameter slot out of range");
        }
        if (f.Env && !in(f.EnvSlot, static_cast<size_t>(f.Slots)))
            return bad("environment slot out of range");
    }

    run.callees.resize(p.Funcs.size());
    // A function missing from this map counts as no leaf, as operator[] below then inserts false.
    std::unordered_map<int64_t, bool> leaves = ir::Leaves(p);
    for (size_t n = 0; n < p.Funcs.size(); n++) {
        const ir::Func& f = p.Funcs[n];
        // Stays true while parameter j lives in slot j: slots 0, 1, 2 keep it, 1, 0 clear it at
        // the first parameter. A function without parameters counts as ordered.
        bool ordered = true;
        for (size_t j = 0; j < f.ParamSlots.size(); j++) {
            ordered = ordered && f.ParamSlots[j] == static_cast<int64_t>(j);
        }
        run.callees[n] = Callee{f.Entry,
                                f.Slots,
                                f.ParamSlots.data(),
                                static_cast<uint32_t>(f.ParamSlots.size()),
                                !f.Fast && !f.Env,
                                ordered,
                                f.Fast && NativeListFunc(f),
                                f.Fast ? FindFastTwin(f) : nullptr,
                                leaves[static_cast<int64_t>(n)]};
    }

    // One cell more than the program has, for the sentinel.
    run.code.resize(size + 1);
    int64_t frameSlots = p.Slots;  // the slots of the code being read: top level, then functions
    for (size_t k = 0; k < size; k++) {
        const ir::Instr& instr = p.Code[k];
        Code& c = run.code[k];
        c.a = instr.Arg;
        // The cell holds B in 32 bits. Without this test 2147483648 would wrap to -2147483648 in
        // the cast and pass for another operand.
        if (instr.B < std::numeric_limits<int32_t>::min() ||
            instr.B > std::numeric_limits<int32_t>::max()) {
            return malformed(k, support::Format("operand B %d is out of range", instr.B));
        }
        c.b = static_cast<int32_t>(instr.B);
        c.op = instr.Op;
        // Not a load error: the cell becomes OP_UNKNOWN and the operand checks are skipped, so a
        // program that holds such an instruction still loads.
        if (instr.Op >= ir::kOpCount) {
            c.op = OP_UNKNOWN;
            continue;
        }
        // Kept apart from the switch on the operation, so that an instruction can have both its
        // position text and its other operands checked.
        switch (PositionOperand(instr.Op, instr.B)) {
            case PosIn::Arg:
                if (!in(instr.Arg, nstr)) return malformed(k, "position text out of range");
                break;
            case PosIn::B:
                if (!in(instr.B, nstr)) return malformed(k, "position text out of range");
                break;
            case PosIn::None:
                break;
        }
        switch (instr.Op) {
            case ir::PUSH_STR:
                if (!in(instr.Arg, nstr)) return malformed(k, "text out of range");
                break;
            case ir::JUMP:
            case ir::JUMP_IF_FALSE:
                // A target equal to size is valid and lands on the sentinel, which ends the run:
                // with 10 instructions, 0 to 10 pass.
                if (!in(instr.Arg, size + 1)) return malformed(k, "jump target out of range");
                break;
            case ir::TRY_BEGIN:
                // Unlike a jump, a handler has to be a real instruction, so size itself is
                // refused.
                if (!in(instr.Arg, size)) return malformed(k, "handler out of range");
                break;
            case ir::LOAD_INT:
            case ir::LOAD_STR:
            case ir::STORE_INT:
            case ir::STORE_STR:
                if (!in(instr.Arg, static_cast<size_t>(frameSlots)))
                    return malformed(k, "slot out of range");
                break;
            case ir::LOAD_GLOBAL:
                if (!in(instr.Arg, static_cast<size_t>(p.Slots)))
                    return malformed(k, "global out of range");
                break;
            case ir::FLAG:
                if (!in(instr.Arg, p.Flags.size())) return malformed(k, "flag out of range");
                break;
            case ir::FUNC:
                if (!in(instr.Arg, p.Funcs.size())) return malformed(k, "function out of range");
                // Slot operands from here to the next FUNC are checked against this function's
                // count: with 3 slots, LOAD_INT accepts 0, 1 and 2.
                frameSlots = p.Funcs[instr.Arg].Slots;
                break;
            case ir::PUSH_FUNC:
            case ir::CALL:
                if (!in(instr.Arg, p.Funcs.size())) return malformed(k, "function out of range");
                break;
            case ir::CONCAT:
                if (instr.Arg < 0) return malformed(k, "negative count");
                break;
            case ir::NEW_OBJ:
            case ir::CLOSURE:
                // Comes first because the closure test below reads the layout of the same type. A
                // closure's layout needs at least one field, so n of 0 is refused.
                if (auto err = PrepareObj(run, instr.B)) return err;
                if (instr.Op == ir::CLOSURE &&
                    (!in(instr.Arg, p.Funcs.size()) || run.layouts[instr.B].n == 0)) {
                    return malformed(k, "a closure without its function");
                }
                break;
            case ir::OBJ_INIT:
            case ir::GET_FIELD:
            case ir::SET_FIELD:
                // These take the type from Arg and the field from B, whereas NEW_OBJ and CLOSURE
                // have their type in B.
                if (auto err = PrepareObj(run, instr.Arg)) return err;
                if (!in(instr.B, run.layouts[instr.Arg].n)) return malformed(k, "no such field");
                break;
            case ir::FROM_JSON:
                if (auto err = PrepareJsonTarget(run, instr.T)) return err;
                break;
            case ir::CALL_TRAIT: {
                auto index = PrepareTraitCall(run, instr.T, instr.Arg);
                if (!index) return index.error();
                // The cell's operand is replaced by the index that PrepareTraitCall returned, so
                // it no longer equals the program's Arg.
                c.a = index.value();
                break;
            }
            case ir::LIST_PART:
                // Its listing shows no position, but a bad part raises at one.
                if (!in(instr.Arg, nstr)) return malformed(k, "position text out of range");
                break;
            case ir::NEW_MAP:
            case ir::MAP_PUSH:
            case ir::MAP_SET:
            case ir::MAP_GET:
            case ir::MAP_HAS:
            case ir::MAP_REMOVE:
            case ir::SET_UNION:
            case ir::SET_INTERSECT:
            case ir::SET_DIFF:
            case ir::WALK_COPY:
            case ir::WALK_GET:
                if (support::Error err = LoadCollection(instr, c)) return err;
                break;
            case ir::CONVERT:
                // Byte to int and int to byte share one opcode; other pairs keep CONVERT.
                if ((instr.B == ir::TypeByte.n && instr.T == ir::TypeInt) ||
                    (instr.B == ir::TypeInt.n && instr.T == ir::TypeByte)) {
                    c.op = OP_CONVERT_KEEP;
                }
                break;
            case ir::EQ:
            case ir::NE:
                // Function values compare by identity; everything else by its integer word.
                if (instr.T >= ir::kBasicTypes && ir::Known(instr.T) && instr.T.IsFunc()) {
                    c.op = instr.Op == ir::EQ ? OP_EQ_REF : OP_NE_REF;
                }
                break;
            default:
                break;
        }
    }
    // Past the last instruction the run ends; a sentinel saves the loop a check per step.
    run.code[size] = Code{0, 0, OP_END, {}};
    // Needs the callees filled and the code complete, sentinel included, so it comes after the
    // loop that checks every instruction.
    Fuse(run.code, run.callees);
    MakeSwitches(run);

    run.strings.reserve(nstr);
    // Keeps the order of p.Strings, so operands checked against nstr are valid indexes here too.
    for (const std::string& s : p.Strings) run.strings.push_back(MakeStr(s));
    return {};
}

// The code chooses the form: at position "m:2:5" with message "boom", code 99 gives "m:2:5:
// runtime error: boom" and code 100 gives "m:2:5: error 100: boom".
std::string Describe(const ErrV& e) {
    if (e.code < 100) {
        std::string line(e.pos.s());
        line += ": runtime error: ";
        line += e.msg.s();
        return line;
    }
    return support::Format("%s: error %d: %s", e.pos.s(), e.code, e.msg.s());
}

// Doubles the buffer and moves the live cells over, so cells_ must not be empty to begin with.
// Pointers into the old cells are invalid afterwards, which is why top_ is set anew from the
// height.
void Stack::Grow() {
    const int64_t h = height();
    std::vector<Value> bigger(cells_.size() * 2);
    for (int64_t k = 0; k < h; k++) bigger[k] = std::move(cells_[k]);
    cells_.swap(bigger);
    top_ = cells_.data() + h;
}

// Clears each dropped cell, so the stack doesn't hold on to old values above its top. From height
// 5, CutTo(2) clears cells 4, 3 and 2 and leaves top_ at cell 2; a height at or above the current
// one changes nothing.
void Stack::CutTo(int64_t h) {
    Value* target = cells_.data() + h;
    while (top_ > target) {
        --top_;
        *top_ = Value();
    }
}

support::Error RunWith(const ir::Program& program, const std::vector<std::string>& args,
                       std::FILE* input, std::FILE* output) {
    return run(program, args, input, output, nullptr);
}

support::Error RunWith(const ir::Program& program, const std::vector<std::string>& args,
                       std::FILE* input, std::FILE* output, Stopper& stopper) {
    return run(program, args, input, output, nullptr, &stopper);
}

// Halt is called under the lock, so Detach can't return, and the scheduler can't go away, in the
// middle of it. stopped_ is not reset, so a later run attached to this Stopper is halted as well.
void Stopper::Stop() {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
    if (sched_) sched_->Halt();
}

// Stop and Attach take the same lock, so in either order the scheduler is halted: by Stop if it is
// already attached, else here.
void Stopper::Attach(Scheduler* sched) {
    std::lock_guard<std::mutex> g(mu_);
    sched_ = sched;
    if (stopped_) sched->Halt();
}

void Stopper::Detach() {
    std::lock_guard<std::mutex> g(mu_);
    sched_ = nullptr;
}

support::Error RunSandboxed(const ir::Program& program, std::FILE* input, std::FILE* output,
                            const std::function<std::string(const std::string&)>& place) {
    return run(program, {}, input, output, &place);
}

}  // namespace mivo::vm
