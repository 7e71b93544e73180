// The interpreter loop: one dispatch per instruction over the compact code, the operand stack
// top kept in a local, and calls, returns and unwinding done by moving indexes, never by
// recursing on the C++ stack.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "floatfmt/floatfmt.h"
#include "ir/subops.h"
#include "support/format.h"
#include "support/secure_random.h"
#include "vm/bignum.h"
#include "vm/buffer.h"
#include "vm/collections.h"
#include "vm/crypto_ops.h"
#include "vm/fast.h"
#include "vm/files.h"
#include "vm/json.h"
#include "vm/machine.h"
#include "vm/native_lists.h"
#include "vm/net.h"
#include "vm/primitives.h"
#include "vm/sandbox.h"
#include "vm/text.h"
#include "vm/vec.h"
#include "vm/vm.h"

// The loop dispatches through a table of label addresses (computed goto), which GCC and Clang
// give; there is no second, switch-only dispatch to keep in step with it.
#if !defined(__GNUC__)
#error "vm/loop.cpp needs computed goto (GCC or Clang)"
#endif

namespace mivo::vm {

namespace {

// Reads the 64 bits of a cell's integer field as a double. Floats travel through stack, slots and
// constants in the same field as integers, so float handlers come in through here and go back
// through FloatBits. memcpy keeps the bits where a cast would convert the number: the bits
// 0x3FF0000000000000 read as 1.0.
double asFloat(int64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Adds modulo 2^64. Signed overflow is undefined in C++, unsigned overflow is not, so the sum is
// made on unsigned values and cast back: the largest int64 plus 1 gives the smallest one.
int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Subtracts modulo 2^64. NEG and the division by -1 use it with a first operand of 0, which leaves
// the smallest integer as it is, since its positive counterpart does not fit.
int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// Multiplies and keeps the low 64 bits, which are the same for signed and unsigned operands: 2^32
// times 2^32 gives 0, and -3 times 5 gives -15.
int64_t wrapMul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Moves the arguments of a call from the top of the operand stack into the callee's zero
// slots s and gives the new top; the cells they leave are zero again.
inline Value* moveArgs(const Callee& f, Value* s, Value* sp) {
    // The arguments lie in the top nparams cells, the first one deepest, so their start is also
    // the stack top after the call has taken them. With sp at cell 10 and 3 parameters, cells 7 to
    // 9 are moved and 7 is the new top.
    Value* from = sp - f.nparams;
    // An ordered callee has parameter j in slot j, which saves the lookup in params. In both loops
    // the slot's old p is overwritten without a release, so the callee's slots must own nothing
    // yet. Of the cells left behind p is cleared and i is not: a free stack cell must own nothing,
    // but its number may be stale.
    if (f.ordered) {
        for (uint32_t j = 0; j < f.nparams; j++) {
            s[j].i = from[j].i;
            s[j].p = from[j].p;
            from[j].p = nullptr;
        }
        return from;
    }
    for (uint32_t j = 0; j < f.nparams; j++) {
        Value& d = s[f.params[j]];
        d.i = from[j].i;
        d.p = from[j].p;
        from[j].p = nullptr;
    }
    return from;
}

// The error of an op that has no handler, which ends the run past any open catch. The index at
// serves program.Code as well as the compact code: the two run in step, and the name is taken from
// the IR's instruction.
support::Error notBuilt(const ir::Program& p, int64_t at) {
    return support::NewError(
        support::Format("vm: op %s is not built yet", ir::String(p.Code[at].Op)));
}

// Moves an operand cell into a slot: the two are never one cell, so the move assignment's test
// for that is left out.
inline void moveInto(Value& slot, Value& from) {
    // The old reference is kept aside and released last. By then the slot holds its new value and
    // the source cell no longer owns it, so whatever the release frees, neither cell names a freed
    // object.
    Heap* const old = slot.p;
    slot.i = from.i;
    slot.p = from.p;
    from.p = nullptr;
    if (old) Release(old);
}

// Writes element n of l into a stack cell whose old contents are not owned, taking a reference
// for the element.
inline void putElement(Value* to, const List* l, size_t n) {
    // A small list holds bare bytes, so the element is made into an integer cell with a null p and
    // nothing is counted. A wide list holds whole cells. The index is not tested here: callers
    // compare it with size() first.
    if (l->small) {
        to->i = l->raw[n];
        to->p = nullptr;
    } else {
        const Value& e = l->vs[n];
        to->i = e.i;
        to->p = e.p;
        if (e.p) Retain(e.p);
    }
}

}  // namespace

// room_ is the smaller of the frames allocated and the depth limit, so one number answers both
// questions. With 64 frames allocated, a limit of 1000 gives 64 and a limit of 10 gives 10.
void FrameStack::SetLimit(int64_t limit) {
    limit_ = limit;
    room_ = std::min(static_cast<int64_t>(store_.size()), limit_);
}

// Doubles the frame storage, starting from 64: 64, 128, 256. The resize may move the frames, so
// data_ is fetched again, and room_ stays capped by the limit however large the storage gets.
void FrameStack::MakeRoom() {
    store_.resize(store_.empty() ? 64 : store_.size() * 2);
    data_ = store_.data();
    room_ = std::min(static_cast<int64_t>(store_.size()), limit_);
}

// Runs the program from its first instruction. base_ is -1 while no function's slots are open; the
// first call saves that -1 in its frame and its return brings it back. With depthBase_ at 0 the
// whole of kMaxDepth is open to these frames.
support::Error Loop::Top() {
    pc_ = 0;
    base_ = -1;
    depthBase_ = 0;
    frames_.SetLimit(kMaxDepth - depthBase_);
    return execute();
}

// Hands an error to the innermost open handler. True means pc_ stands at the catch and the error
// waits in pending_ for the CATCH instruction; false means no handler was open and *end holds the
// error that ends the run. It works on the members, so the loop saves its registers before and
// loads them again after.
bool Loop::raise(Value err, support::Error* end) {
    if (handlers_.empty()) {
        // Everything printed comes out before the error line.
        (void)run_.output.Flush();
        *end = support::MakeError<RuntimeError>(Describe(*reinterpret_cast<const ErrV*>(err.p)));
        return false;
    }
    // The handler is taken off before its catch runs, so an error raised inside the catch goes to
    // the next handler out and cannot loop back into the same one.
    const Handler h = handlers_.back();
    handlers_.pop_back();
    stack_.CutTo(h.depth);
    if (frames_.size() > h.frames) {
        // h.frames is the frame count at TRY_BEGIN, so the frame at that index is the first one
        // opened since. With 2 frames at the try and 5 now, frames_[2] tells where the callees'
        // slots begin and which base the catching function had. All slots from there up are
        // emptied in one sweep, because direct calls count on finding them empty. With equal
        // counts the error came from the same function and its slots stay.
        const Frame& f = frames_[h.frames];
        for (int64_t k = f.calleeBase; k < slotTop_; k++) slotStack_[k] = Value();
        slotTop_ = f.calleeBase;
        base_ = f.callerBase;
        frames_.cutTo(h.frames);
    }
    pending_ = std::move(err);
    pc_ = h.catchAt;
    return true;
}

// Builds an error from a code, a message and a position, then raises it. pos is an index into
// run_.strings, not a place in the code; instructions carry it as an operand. Adopt hands over the
// new error's own reference, so nothing is counted twice.
bool Loop::raiseCode(int64_t code, std::string msg, int64_t pos, support::Error* end) {
    ErrV* e = new ErrV(code, MakeStr(msg), run_.strings[pos]);
    return raise(Value::Adopt(&e->h), end);
}

// Only builds the error: the sandbox handler raises it, so a program can catch a refusal like
// another runtime error. at is the refused instruction's index in program.Code, from which the
// operands are read.
Value Loop::sandboxRefusal(int64_t at, Refusal r) {
    // The position comes from the refused instruction's own operand; one that carries none
    // is placed by the driver.
    const ir::Instr& instr = run_.program.Code[static_cast<size_t>(at)];
    const std::string_view message = RefusalMessage(r);
    Value pos;
    switch (PositionOperand(instr.Op, instr.B)) {
        case PosIn::Arg:
            pos = run_.strings[static_cast<size_t>(instr.Arg)];
            break;
        case PosIn::B:
            pos = run_.strings[static_cast<size_t>(instr.B)];
            break;
        case PosIn::None:
            // With no place function set, the position is an empty text and the error is raised
            // all the same.
            pos = MakeStr(run_.place ? run_.place(std::string(message)) : std::string());
            break;
    }
    ErrV* e = new ErrV(18, MakeStr(message), std::move(pos));
    return Value::Adopt(&e->h);
}

// The long way into function n, for calls the loop cannot enter directly: native functions,
// closures, the nesting limit, or arrays that must grow. False means the run ends with *end. True
// means go on at pc_, which may be the callee's first instruction, the place after the call when a
// native function has already run, or a catch when an error was raised here. It works on the
// members, so callers save their registers first and load them afterwards.
bool Loop::call(int64_t n, int64_t pos, Value env, support::Error* end, bool counted) {
    if (run_.sched->Halting().load(std::memory_order_relaxed)) {
        *end = run_.sched->Err();
        return false;
    }
    // The frames below this loop count too: with depthBase_ 10 and 90 open frames the depth is
    // 100. The message gives the limit less depthBase_, which is what this loop had to itself.
    // CALL passes counted as false for a callee marked leaf, and such a call is let past the
    // limit.
    if (counted && depthBase_ + frames_.size() >= kMaxDepth) {
        return raiseCode(
            10, support::Format("too many nested calls (more than %d)", kMaxDepth - depthBase_),
            pos, end);
    }
    const ir::Func& f = run_.program.Funcs[n];
    if (f.Fast) {
        const Callee& c = run_.callees[n];
        // Native functions open no frame and use no slots. They find their arguments on the
        // operand stack through the saved top, and pc_ already stands after the call, so on
        // success the loop simply goes on from there.
        if (c.sorts) {
            RunNativeList(f, stack_.top_);
            return true;
        }
        return RunFastTwin(run_, f, c.twin, stack_.top_, end);
    }
    // hasRoom can also fail because of the depth limit, which caps room_. An uncounted call at the
    // limit gets here in that state, so the storage itself is asked about before it is doubled.
    if (!frames_.hasRoom() && !frames_.hasSpace()) frames_.MakeRoom();
    // The frame keeps the index to return to, the caller's base, and the present slot top, where
    // the callee's slots begin. It is pushed before base_ and slotTop_ change, since RET and raise
    // restore both from it.
    frames_.push(Frame{pc_, base_, slotTop_});
    const int64_t need = slotTop_ + f.Slots;
    if (need > static_cast<int64_t>(slotStack_.size())) {
        // The slot stack starts at 1024 cells and doubles until the callee fits: from 1024 cells,
        // a need of 2500 gives 4096. The resize may move the cells, so s is taken after it, and
        // the loop's own slots pointer is fetched again by RESTORE.
        size_t grown = slotStack_.empty() ? 1024 : slotStack_.size();
        while (static_cast<int64_t>(grown) < need) grown *= 2;
        slotStack_.resize(grown);
    }
    base_ = slotTop_;
    slotTop_ = need;
    Value* s = slotStack_.data() + base_;
    // The last argument is on top, so the parameters are filled from the last to the first. The
    // test j-- > 0 counts an unsigned index down without passing zero: two parameters give j = 1,
    // then 0, and none gives no round at all.
    for (size_t j = f.ParamSlots.size(); j-- > 0;) {
        --stack_.top_;
        s[f.ParamSlots[j]] = std::move(*stack_.top_);
    }
    // A function that declares an environment finds it in its own slot. For the others env is
    // simply let go when this call returns.
    if (f.Env) s[f.EnvSlot] = std::move(env);
    // Execution begins one past Entry, the same place the direct entry in CALL and CALL_VALUE
    // jumps to.
    pc_ = f.Entry + 1;
    return true;
}

// Runs from pc_ until the program halts, a coroutine's function returns through a frame with a
// negative return index, or an error finds no handler. An empty result means it ended well. The
// position, stack top, stack limit and slots are held in locals, and between a SAVE and the next
// change the members agree with them; at other times the members may be behind.
support::Error Loop::execute() {
    const Code* const code = run_.code.data();
    const Callee* const callees = run_.callees.data();
    const ir::Program& program = run_.program;
    Output& out = run_.output;
    const Code* ip = code + pc_;
    Value* sp = stack_.top_;
    Value* limit = stack_.limit();
    Value* slots = this->slots();
    support::Error end;
    const std::atomic<bool>& halting = run_.sched->Halting();

    // The loop's registers go back to the members before anything that looks at them, and
    // come back after anything that may have moved them (a raise, a call, a grown array).
#define SAVE()            \
    do {                  \
        stack_.top_ = sp; \
        pc_ = ip - code;  \
    } while (0)
// All the registers are read again, not just ip: a raise cuts the stack, a call changes the slots,
// and either array may have moved. Cell pointers a handler took earlier are of no use after this.
#define RESTORE()               \
    do {                        \
        sp = stack_.top_;       \
        limit = stack_.limit(); \
        ip = code + pc_;        \
        slots = this->slots();  \
    } while (0)
// Makes sure of one free cell at sp. Growing may move the stack, so the top is stored before and
// sp and limit are read again after; a pointer into the stack taken before this does not survive
// it, while pointers into slots or heap objects do.
#define ROOM()                      \
    do {                            \
        if (sp == limit) {          \
            stack_.top_ = sp;       \
            stack_.Grow();          \
            sp = stack_.top_;       \
            limit = stack_.limit(); \
        }                           \
    } while (0)
// Writes the number alone and leaves p as it is. That works because cells at and above sp own
// nothing: whatever pops a cell must clear its p, or the next integer pushed there would look like
// a reference.
#define PUSH_I(x)    \
    do {             \
        ROOM();      \
        sp->i = (x); \
        ++sp;        \
    } while (0)
    // Room for two pushes at once.
#define ROOM2()                     \
    do {                            \
        if (limit - sp < 2) {       \
            stack_.top_ = sp;       \
            stack_.Grow();          \
            sp = stack_.top_;       \
            limit = stack_.limit(); \
        }                           \
    } while (0)
    // A run stopped from outside ends at its jumps and calls, so that no loop and no
    // recursion outlasts it; the flag is only read, which keeps the check cheap.
#define HALT_CHECK()                                                \
    do {                                                            \
        if (halting.load(std::memory_order_relaxed)) [[unlikely]] { \
            SAVE();                                                 \
            return run_.sched->Err();                               \
        }                                                           \
    } while (0)
    // A comparison and the JUMP_IF_FALSE after it: jump to b when it does not hold.
#define COMPARE_JUMP(cmp)                         \
    do {                                          \
        const bool holds = sp[-2].i cmp sp[-1].i; \
        sp -= 2;                                  \
        ip = holds ? ip + 1 : code + in->b;       \
        NEXT();                                   \
    } while (0)
// v is looked at after the room is made, so an argument such as sp[-1] in DUP is read from the
// stack where it now lies. The target's p is overwritten without a release, as a free cell owns
// nothing, and an integer has a null p and skips the count.
#define PUSH_COPY(v)              \
    do {                          \
        ROOM();                   \
        const Value& src_ = (v);  \
        sp->i = src_.i;           \
        sp->p = src_.p;           \
        if (sp->p) Retain(sp->p); \
        ++sp;                     \
    } while (0)
// For values the caller already owns: a moved or adopted value passes its reference to the cell,
// so no extra Retain is needed. Like the other pushes it looks at v after making room.
#define PUSH_V(v)  \
    do {           \
        ROOM();    \
        *sp = (v); \
        ++sp;      \
    } while (0)
    // Raises error `code` at position text `pos`: continue at the handler, or end the loop.
#define RAISE_CODE(code_, msg, pos)                              \
    do {                                                         \
        SAVE();                                                  \
        if (!raiseCode((code_), (msg), (pos), &end)) return end; \
        RESTORE();                                               \
    } while (0)
// Returns from the loop when no handler takes the error. When control comes out of it, sp, ip and
// slots already belong to the catch, so a case must dispatch next and leave its operands alone.
// RAISE_CODE follows the same rule.
#define RAISE(err)                           \
    do {                                     \
        SAVE();                              \
        if (!raise((err), &end)) return end; \
        RESTORE();                           \
    } while (0)
// The expression is written in terms of a, the deeper operand, and b, the top one: pushing 7 and
// then 3 makes a - b give 4. Both are plain integers, so there is no reference to release and only
// i is written.
#define INT_BINARY(expr)            \
    do {                            \
        const int64_t b = sp[-1].i; \
        const int64_t a = sp[-2].i; \
        sp[-2].i = (expr);          \
        --sp;                       \
    } while (0)
// The same operand order as INT_BINARY, with the bits turned into doubles on the way in and back
// on the way out. Division by zero raises nothing here: it follows the floating-point rules and
// gives an infinity or a NaN.
#define FLOAT_BINARY(expr)                  \
    do {                                    \
        const double b = asFloat(sp[-1].i); \
        const double a = asFloat(sp[-2].i); \
        sp[-2].i = FloatBits(expr);         \
        --sp;                               \
    } while (0)
// Two counted operands give way to a bool: both references are released.
#define REF_COMPARE_RESULT(result)                \
    do {                                          \
        const bool r_ = (result);                 \
        sp[-1] = Value();                         \
        sp[-2] = Value(static_cast<int64_t>(r_)); \
        --sp;                                     \
    } while (0)
// The result is the integer 1 or 0 that JUMP_IF_FALSE and NOT expect, not a float. With a NaN on
// either side every comparison but != gives 0.
#define FLOAT_COMPARE(expr)                 \
    do {                                    \
        const double b = asFloat(sp[-1].i); \
        const double a = asFloat(sp[-2].i); \
        sp[-2].i = (expr) ? 1 : 0;          \
        --sp;                               \
    } while (0)
// A cell points at an object's counted header h, and the cast goes back to the whole object. This
// needs h to be at the start of the object, and the cell to hold that kind of object; neither is
// tested here.
#define LIST_OF(cell) reinterpret_cast<List*>((cell).p)
#define MAP_OF(cell) reinterpret_cast<MapV*>((cell).p)
    // Display can meet a kind of value whose support is not built yet; that ends the run.
#define DISPLAY_FAULT()                                   \
    do {                                                  \
        if (!run_.display.Fault.empty()) {                \
            SAVE();                                       \
            return support::NewError(run_.display.Fault); \
        }                                                 \
    } while (0)

    // The dispatch is threaded: every case ends in its own indirect jump through a table, which
    // predicts far better than one shared jump at the top of a switch. A computed jump skips
    // destructors, so a case with locals that own something ends in break instead and dispatches
    // from the top of the loop.
    const Code* in;
    // Label addresses can be taken only inside the function that has the labels, so the table is a
    // local, filled at each entry. Every entry first gets the default handler, so an op left out
    // below ends the run with a message instead of jumping to a stray address.
    void* table[kInternalOps];
    // Every op of the IR goes to its own handler, at the label of its name, or to the one its
    // group shares: the op table's last column.
    for (void*& t : table) t = &&op_default;
// The last column of the op table is pasted onto HANDLER_. A row for ADD marked Own becomes
// table[ir::ADD] = &&op_ADD, and a row marked Json becomes &&op_JSON. Where ops share a label, the
// handler tells them apart by in->op.
#define HANDLER_Own(name) &&op_##name
#define HANDLER_Json(name) &&op_JSON
#define HANDLER_Buffers(name) &&op_BUF
#define HANDLER_Primitives(name) &&op_PRIMITIVE
#define HANDLER_Files(name) &&op_FILES
#define HANDLER_Coroutines(name) &&op_COROUTINE
#define HANDLER_Crypto(name) &&op_CRYPTO
#define HANDLER_BigNumbers(name) &&op_BIG
#define HANDLER_Kernels(name) &&op_VEC_KERNEL
#define HANDLER_Net(name) &&op_NET
#define OP(number, name, form, names, pos, family, sandbox, effect, handler) \
    table[ir::name] = HANDLER_##handler(name);
#include "ir/opcodes.def"
#undef OP
    // From here on come the ops the interpreter adds to the IR's own. They are not in the op
    // table, so a new one needs an entry here and a TARGET below; without the entry it would reach
    // the default handler.
    table[OP_EQ_REF] = &&op_OP_EQ_REF;
    table[OP_NE_REF] = &&op_OP_NE_REF;
    table[OP_LOAD2] = &&op_OP_LOAD2;
    table[OP_LOAD_K] = &&op_OP_LOAD_K;
    table[OP_INC_SLOT] = &&op_OP_INC_SLOT;
    table[OP_LT_JF] = &&op_OP_LT_JF;
    table[OP_LE_JF] = &&op_OP_LE_JF;
    table[OP_GT_JF] = &&op_OP_GT_JF;
    table[OP_GE_JF] = &&op_OP_GE_JF;
    table[OP_EQ_JF] = &&op_OP_EQ_JF;
    table[OP_NE_JF] = &&op_OP_NE_JF;
    table[OP_ADD_SK] = &&op_OP_ADD_SK;
    table[OP_LT_SK_JF] = &&op_OP_LT_SK_JF;
    table[OP_LE_SK_JF] = &&op_OP_LE_SK_JF;
    table[OP_GT_SK_JF] = &&op_OP_GT_SK_JF;
    table[OP_GE_SK_JF] = &&op_OP_GE_SK_JF;
    table[OP_EQ_SK_JF] = &&op_OP_EQ_SK_JF;
    table[OP_NE_SK_JF] = &&op_OP_NE_SK_JF;
    table[OP_LT_SS_JF] = &&op_OP_LT_SS_JF;
    table[OP_LE_SS_JF] = &&op_OP_LE_SS_JF;
    table[OP_GT_SS_JF] = &&op_OP_GT_SS_JF;
    table[OP_GE_SS_JF] = &&op_OP_GE_SS_JF;
    table[OP_EQ_SS_JF] = &&op_OP_EQ_SS_JF;
    table[OP_NE_SS_JF] = &&op_OP_NE_SS_JF;
    table[OP_ADD_SS_STORE] = &&op_OP_ADD_SS_STORE;
    table[OP_ADD_SS] = &&op_OP_ADD_SS;
    table[OP_SUB_SS] = &&op_OP_SUB_SS;
    table[OP_MUL_SS] = &&op_OP_MUL_SS;
    table[OP_DIV_K] = &&op_OP_DIV_K;
    table[OP_MOD_K] = &&op_OP_MOD_K;
    table[OP_CALL_SK] = &&op_OP_CALL_SK;
    table[OP_RET_SLOT] = &&op_OP_RET_SLOT;
    table[OP_RET_AT] = &&op_OP_RET_AT;
    table[OP_FIELD] = &&op_OP_FIELD;
    table[OP_FIELD_STORE] = &&op_OP_FIELD_STORE;
    table[OP_FIELD_LEN] = &&op_OP_FIELD_LEN;
    table[OP_FIELD_INDEX] = &&op_OP_FIELD_INDEX;
    table[OP_STORE_LOAD] = &&op_OP_STORE_LOAD;
    table[OP_PUSH_SKIP] = &&op_OP_PUSH_SKIP;
    table[OP_ADD_K] = &&op_OP_ADD_K;
    table[OP_LOAD_FIELD] = &&op_OP_LOAD_FIELD;
    table[OP_LOAD_LEN] = &&op_OP_LOAD_LEN;
    table[OP_SLOT_LEN] = &&op_OP_SLOT_LEN;
    table[OP_SLOT_INDEX] = &&op_OP_SLOT_INDEX;
    table[OP_JUMP_TEST] = &&op_OP_JUMP_TEST;
    table[OP_JUMP_IF_TRUE] = &&op_OP_JUMP_IF_TRUE;
    table[OP_SET_FIELD_K] = &&op_OP_SET_FIELD_K;
    table[OP_SET_FIELD_SS] = &&op_OP_SET_FIELD_SS;
    table[OP_CONVERT_KEEP] = &&op_OP_CONVERT_KEEP;
    table[OP_FIELD2] = &&op_OP_FIELD2;
    table[OP_FIELD_K_JF] = &&op_OP_FIELD_K_JF;
    table[OP_SWITCH] = &&op_OP_SWITCH;
    {
        // Each group of ops has consecutive numbers in the order add, subtract, multiply, divide,
        // and its labels are listed in that order. OP_FADD_SS + 2 is therefore the multiplication,
        // here and in the TARGET lines, and the two must change together.
        void* const ss[] = {&&op_FADD_SS, &&op_FSUB_SS, &&op_FMUL_SS, &&op_FDIV_SS};
        void* const s1[] = {&&op_FADD_S, &&op_FSUB_S, &&op_FMUL_S, &&op_FDIV_S};
        void* const k1[] = {&&op_FADD_K, &&op_FSUB_K, &&op_FMUL_K, &&op_FDIV_K};
        void* const ks[] = {&&op_FADD_KS, &&op_FSUB_KS, &&op_FMUL_KS, &&op_FDIV_KS};
        for (int k = 0; k < 4; k++) {
            table[OP_FADD_SS + k] = ss[k];
            table[OP_FADD_S + k] = s1[k];
            table[OP_FADD_K + k] = k1[k];
            table[OP_FADD_KS + k] = ks[k];
        }
        // The comparison groups have the fixed order <, <=, >, >=, ==, !=, so an offset of 3 means
        // >=. The integer groups further down and the inner switch of OP_FIELD_K_JF count on the
        // same order.
        void* const jf[] = {&&op_FLT_JF, &&op_FLE_JF, &&op_FGT_JF,
                            &&op_FGE_JF, &&op_FEQ_JF, &&op_FNE_JF};
        void* const kjf[] = {&&op_FLT_K_JF, &&op_FLE_K_JF, &&op_FGT_K_JF,
                             &&op_FGE_K_JF, &&op_FEQ_K_JF, &&op_FNE_K_JF};
        void* const kt[] = {&&op_FLT_K_TEST, &&op_FLE_K_TEST, &&op_FGT_K_TEST,
                            &&op_FGE_K_TEST, &&op_FEQ_K_TEST, &&op_FNE_K_TEST};
        for (int k = 0; k < 6; k++) {
            table[OP_FLT_JF + k] = jf[k];
            table[OP_FLT_K_JF + k] = kjf[k];
            table[OP_FLT_K_TEST + k] = kt[k];
        }
        void* const st[] = {&&op_FADD_S_STORE, &&op_FSUB_S_STORE, &&op_FMUL_S_STORE,
                            &&op_FDIV_S_STORE};
        for (int k = 0; k < 4; k++) table[OP_FADD_S_STORE + k] = st[k];
        table[OP_FMUL_SS_ADD] = &&op_FMUL_SS_ADD;
        table[OP_FMUL_SS_SUB] = &&op_FMUL_SS_SUB;
        table[OP_COPY_SLOT] = &&op_COPY_SLOT;
    }
    {
        void* const jumpK[] = {&&op_LT_K_JF, &&op_LE_K_JF, &&op_GT_K_JF,
                               &&op_GE_K_JF, &&op_EQ_K_JF, &&op_NE_K_JF};
        for (int k = 0; k < 6; k++) table[OP_LT_K_JF + k] = jumpK[k];
    }
    {
        void* const jumpSK[] = {&&op_JUMP_LT_SK, &&op_JUMP_LE_SK, &&op_JUMP_GT_SK,
                                &&op_JUMP_GE_SK, &&op_JUMP_EQ_SK, &&op_JUMP_NE_SK};
        void* const jumpSS[] = {&&op_JUMP_LT_SS, &&op_JUMP_LE_SS, &&op_JUMP_GT_SS,
                                &&op_JUMP_GE_SS, &&op_JUMP_EQ_SS, &&op_JUMP_NE_SS};
        for (int k = 0; k < 6; k++) {
            table[OP_JUMP_LT_SK + k] = jumpSK[k];
            table[OP_JUMP_LT_SS + k] = jumpSS[k];
        }
    }
    table[OP_END] = &&op_OP_END;
    table[OP_UNKNOWN] = &&op_OP_UNKNOWN;
// Writes a case label and a goto label in one. The expansion stops short of the last colon, which
// is why each use is followed by one of its own.
#define TARGET(op, name) \
    case op:             \
        op_##name
// Takes the next instruction into in and leaves ip one past it. So inside a handler its own index
// is ip - code - 1, ip[0] is the instruction after it, and a handler that does the work of a run
// of k instructions adds k - 1 to ip. The run's other instructions stay in the code, and some
// handlers read operands from them.
#define NEXT()               \
    do {                     \
        in = ip++;           \
        goto* table[in->op]; \
    } while (0)

    // A sandboxed run sends every instruction the sandbox treats specially through its check,
    // once every handler is in the table; what the check lets through goes on to the
    // instruction's own handler.
    void* unchecked[kInternalOps];
    // unchecked keeps each op's real handler before the sandbox's entry may replace it. RefusalOf
    // takes a byte, so ops from 256 up are left out: cast down, op 300 would be taken for op 44.
    // The array is filled only here, and only the sandbox handler reads it.
    if (run_.sandbox) {
        for (int op = 0; op < kInternalOps; op++) {
            unchecked[op] = table[op];
            if (op < 256 && RefusalOf(static_cast<uint8_t>(op)) != Refusal::None) {
                table[op] = &&op_OP_SANDBOX;
            }
        }
    }
// Goes on to the instruction's real handler. in and ip are unchanged, so that handler sees what it
// would have seen if dispatched directly.
#define SANDBOX_PASS() goto* unchecked[in->op]

    for (;;) {
        // The top of the loop, where a case that ends in break comes back, dispatches through
        // the table too, so a sandboxed run's check sees every instruction.
        in = ip++;
        goto* table[in->op];
        // Control does not come in through this line, as the goto before it has already jumped.
        // The switch gives the break in a case a place to go, back to the top of the loop, and
        // makes the compiler reject two handlers for one op number.
        switch (in->op) {
            // A float constant is stored in a as its bits, so both pushes are the same.
            TARGET(ir::PUSH_INT, PUSH_INT) : TARGET(ir::PUSH_FLOAT, PUSH_FLOAT) : PUSH_I(in->a);
            NEXT();
            TARGET(ir::PUSH_STR, PUSH_STR) : PUSH_COPY(run_.strings[in->a]);
            NEXT();
            TARGET(ir::ADD, ADD) : INT_BINARY(wrapAdd(a, b));
            NEXT();
            TARGET(ir::SUB, SUB) : INT_BINARY(wrapSub(a, b));
            NEXT();
            TARGET(ir::MUL, MUL) : INT_BINARY(wrapMul(a, b));
            NEXT();
            TARGET(ir::DIV, DIV) : TARGET(ir::MOD, MOD) : {
                const int64_t b = sp[-1].i;
                const int64_t a = sp[-2].i;
                if (b == 0) {
                    sp -= 2;
                    RAISE_CODE(1, "division by zero", in->a);
                    break;
                }
                // -1 is its own case: the smallest integer divided by it overflows.
                int64_t r;
                // C++ division cuts toward zero and the remainder takes the sign of a: -7 and 2
                // give -3 and -1. For -1 the quotient is the wrapped negation, so the smallest
                // integer divided by -1 stays itself, and the remainder is 0 without a division
                // being made.
                if (in->op == ir::DIV)
                    r = b == -1 ? wrapSub(0, a) : a / b;
                else
                    r = b == -1 ? 0 : a % b;
                sp[-2].i = r;
                --sp;
                NEXT();
            }
            TARGET(ir::NEG, NEG) : sp[-1].i = wrapSub(0, sp[-1].i);
            NEXT();
            // Keeps the low eight bits: 300 becomes 44 and -1 becomes 255.
            TARGET(ir::TO_BYTE, TO_BYTE) : sp[-1].i &= 0xFF;
            NEXT();
            TARGET(ir::AND, AND) : INT_BINARY(a & b);
            NEXT();
            TARGET(ir::OR, OR) : INT_BINARY(a | b);
            NEXT();
            TARGET(ir::XOR, XOR) : INT_BINARY(a ^ b);
            NEXT();
            TARGET(ir::SHL, SHL) : TARGET(ir::SHR, SHR) : {
                const int64_t b = sp[-1].i;
                const int64_t a = sp[-2].i;
                if (b < 0) {
                    sp -= 2;
                    RAISE_CODE(1, support::Format("cannot shift by %d", b), in->a);
                    break;
                }
                int64_t r;
                // C++ leaves shifts by 64 or more undefined, so they get a fixed meaning. A left
                // shift has then pushed every bit out and gives 0. A right shift is held at 63,
                // which leaves the sign alone: 8 gives 0 and -8 gives -1. The left shift is made
                // on the unsigned value, so bits leaving at the top are simply lost.
                if (in->op == ir::SHL)
                    r = b >= 64 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(a) << b);
                else
                    r = a >> (b >= 64 ? 63 : b);
                sp[-2].i = r;
                --sp;
                NEXT();
            }
            TARGET(ir::EQ, EQ) : INT_BINARY(a == b);
            NEXT();
            TARGET(ir::NE, NE) : INT_BINARY(a != b);
            NEXT();
            TARGET(ir::LT, LT) : INT_BINARY(a < b);
            NEXT();
            TARGET(ir::LE, LE) : INT_BINARY(a <= b);
            NEXT();
            TARGET(ir::GT, GT) : INT_BINARY(a > b);
            NEXT();
            TARGET(ir::GE, GE) : INT_BINARY(a >= b);
            NEXT();
            TARGET(OP_EQ_REF, OP_EQ_REF) : TARGET(OP_NE_REF, OP_NE_REF) : {
                // References are compared by identity, and two nils are the same. The next line
                // serves both ops: for OP_NE_REF with different objects, same is false, the test
                // for OP_EQ_REF is false too, and false == false gives true.
                const bool same = sp[-1].p == sp[-2].p;
                REF_COMPARE_RESULT(same == (in->op == OP_EQ_REF));
                NEXT();
            }
            TARGET(ir::STR_EQ, STR_EQ) : {
                const Heap* b = sp[-1].p;
                const Heap* a = sp[-2].p;
                // One shared text, or two null cells, are equal without a look at the bytes. A
                // null against a text that has a cell of its own counts as unequal, so an empty
                // text has to be kept as a null p, as CONCAT does when it has nothing to join.
                const bool eq = a == b || (a && b && sp[-1].s() == sp[-2].s());
                REF_COMPARE_RESULT(eq);
                NEXT();
            }
            TARGET(ir::STR_LESS, STR_LESS) : {
                // Byte by byte as unsigned numbers, a proper prefix first.
                const std::string_view b = sp[-1].s();
                const std::string_view a = sp[-2].s();
                // The sub-op says which operand is to be the smaller, so both directions work with
                // the operands in the order they were pushed: "a" and then "b" is true for Forward
                // and false otherwise. The result is taken before the macro releases the texts the
                // views look into.
                const bool less = ir::StrLessSub(in->b) == ir::StrLessSub::Forward ? a < b : b < a;
                REF_COMPARE_RESULT(less);
                NEXT();
            }
            TARGET(ir::FADD, FADD) : FLOAT_BINARY(a + b);
            NEXT();
            TARGET(ir::FSUB, FSUB) : FLOAT_BINARY(a - b);
            NEXT();
            TARGET(ir::FMUL, FMUL) : FLOAT_BINARY(a * b);
            NEXT();
            TARGET(ir::FDIV, FDIV) : FLOAT_BINARY(a / b);
            NEXT();
            // Flips the sign bit and nothing else, so 0.0 becomes -0.0 and a NaN stays a NaN.
            // Subtracting from zero would turn 0.0 into 0.0 again.
            TARGET(ir::FNEG, FNEG) : sp[-1].i ^= std::numeric_limits<int64_t>::min();
            NEXT();
            TARGET(ir::FEQ, FEQ) : FLOAT_COMPARE(a == b);
            NEXT();
            TARGET(ir::FNE, FNE) : FLOAT_COMPARE(a != b);
            NEXT();
            TARGET(ir::FLT, FLT) : FLOAT_COMPARE(a < b);
            NEXT();
            TARGET(ir::FLE, FLE) : FLOAT_COMPARE(a <= b);
            NEXT();
            TARGET(ir::FGT, FGT) : FLOAT_COMPARE(a > b);
            NEXT();
            TARGET(ir::FGE, FGE) : FLOAT_COMPARE(a >= b);
            NEXT();
            // Bools are exactly 0 or 1, and flipping the lowest bit swaps them. Another non-zero
            // number would not become 0.
            TARGET(ir::NOT, NOT) : sp[-1].i ^= 1;
            NEXT();
            TARGET(ir::JUMP, JUMP) : ip = code + in->a;
            HALT_CHECK();
            NEXT();
            TARGET(ir::JUMP_IF_FALSE, JUMP_IF_FALSE) : --sp;
            if (sp->i == 0) ip = code + in->a;
            NEXT();
            // A two-way jump: a is where a false condition goes, b where a true one goes. It
            // carries the stop check that JUMP has, so a loop closed by this op can still be ended
            // from outside.
            TARGET(OP_JUMP_TEST, OP_JUMP_TEST) : HALT_CHECK();
            --sp;
            ip = code + (sp->i == 0 ? in->a : in->b);
            NEXT();
            TARGET(OP_JUMP_IF_TRUE, OP_JUMP_IF_TRUE) : --sp;
            // Has the effect of a NOT followed by a JUMP_IF_FALSE: a 1 gives 0 under the flip and
            // jumps to a. Otherwise ip + 1 steps over the JUMP_IF_FALSE that still stands next in
            // the code.
            ip = (sp->i ^ 1) == 0 ? code + in->a : ip + 1;
            NEXT();
            TARGET(OP_LOAD2, OP_LOAD2) : {
                // Room for both cells is made once, so the writes below go straight to sp[0] and
                // sp[1]. x and y are slots, which growing the operand stack does not move.
                ROOM2();
                const Value& x = slots[in->a];
                const Value& y = slots[in->b];
                sp[0].i = x.i;
                sp[0].p = x.p;
                if (x.p) Retain(x.p);
                sp[1].i = y.i;
                sp[1].p = y.p;
                if (y.p) Retain(y.p);
                sp += 2;
                ip += 1;
                NEXT();
            }
            TARGET(OP_LOAD_K, OP_LOAD_K) : {
                ROOM2();
                const Value& x = slots[in->a];
                sp[0].i = x.i;
                sp[0].p = x.p;
                if (x.p) Retain(x.p);
                sp[1].i = in->b;
                sp += 2;
                ip += 1;
                NEXT();
            }
            // Adds the constant b to an integer slot in place and steps over the three further
            // instructions of its run. The operand stack is not touched, and neither is the slot's
            // p, which is null for an integer.
            TARGET(OP_INC_SLOT, OP_INC_SLOT) : slots[in->a].i = wrapAdd(slots[in->a].i, in->b);
            ip += 3;
            NEXT();
            TARGET(OP_LT_JF, OP_LT_JF) : COMPARE_JUMP(<);
            TARGET(OP_LE_JF, OP_LE_JF) : COMPARE_JUMP(<=);
            TARGET(OP_GT_JF, OP_GT_JF) : COMPARE_JUMP(>);
            TARGET(OP_GE_JF, OP_GE_JF) : COMPARE_JUMP(>=);
            TARGET(OP_EQ_JF, OP_EQ_JF) : COMPARE_JUMP(==);
            TARGET(OP_NE_JF, OP_NE_JF) : COMPARE_JUMP(!=);
            // A slot against a constant (a) or another slot (b), and the jump of the fourth
            // instruction of the run when the comparison does not hold.
#define SLOT_JUMP(cmp, rhs)                         \
    do {                                            \
        const bool holds = slots[in->b].i cmp(rhs); \
        ip = holds ? ip + 3 : code + ip[2].a;       \
        NEXT();                                     \
    } while (0)
// ip is already one past the first instruction, so the fourth of the run is ip[2]. For a run at 20
// to 23, ip is 21, the jump's target is read from 23, and a comparison that holds goes on at 24.
#define SLOTS_JUMP(cmp)                                       \
    do {                                                      \
        const bool holds = slots[in->a].i cmp slots[in->b].i; \
        ip = holds ? ip + 3 : code + ip[2].a;                 \
        NEXT();                                               \
    } while (0)
            TARGET(OP_LT_SK_JF, OP_LT_SK_JF) : SLOT_JUMP(<, in->a);
            TARGET(OP_LE_SK_JF, OP_LE_SK_JF) : SLOT_JUMP(<=, in->a);
            TARGET(OP_GT_SK_JF, OP_GT_SK_JF) : SLOT_JUMP(>, in->a);
            TARGET(OP_GE_SK_JF, OP_GE_SK_JF) : SLOT_JUMP(>=, in->a);
            TARGET(OP_EQ_SK_JF, OP_EQ_SK_JF) : SLOT_JUMP(==, in->a);
            TARGET(OP_NE_SK_JF, OP_NE_SK_JF) : SLOT_JUMP(!=, in->a);
            TARGET(OP_SWITCH, OP_SWITCH) : {
                // The table's number is kept in two padding bytes, the low one first: 2 and 1 give
                // 258. a and b are thus left free for other uses.
                const SwitchTable& t = run_.switches[in->pad[0] | in->pad[1] << 8];
                // The unsigned subtraction lets one comparison cover both ends of the table. With
                // lo = 10, the value 12 gives d = 2 and takes to[2], while 9 wraps to 2^64 - 1,
                // which no table reaches, and takes none. An empty table sends everything to none.
                const uint64_t d =
                    static_cast<uint64_t>(slots[in->b].i) - static_cast<uint64_t>(t.lo);
                ip = code + (d < t.to.size() ? t.to[d] : t.none);
                NEXT();
            }
            TARGET(OP_LT_SS_JF, OP_LT_SS_JF) : SLOTS_JUMP(<);
            TARGET(OP_LE_SS_JF, OP_LE_SS_JF) : SLOTS_JUMP(<=);
            TARGET(OP_GT_SS_JF, OP_GT_SS_JF) : SLOTS_JUMP(>);
            TARGET(OP_GE_SS_JF, OP_GE_SS_JF) : SLOTS_JUMP(>=);
            TARGET(OP_EQ_SS_JF, OP_EQ_SS_JF) : SLOTS_JUMP(==);
            TARGET(OP_NE_SS_JF, OP_NE_SS_JF) : SLOTS_JUMP(!=);
            // The jump back to a loop's test runs the test: on to the body after the test's
            // four instructions, or out to where its JUMP_IF_FALSE goes.
#define JUMP_TEST(cmp, lhs, rhs)            \
    do {                                    \
        HALT_CHECK();                       \
        const Code* t = code + in->a;       \
        const bool holds = (lhs)cmp(rhs);   \
        ip = holds ? t + 4 : code + t[3].a; \
        NEXT();                             \
    } while (0)
            // t is the first instruction of the loop's test, and the operands come from there,
            // since this jump has only its target in a. For a constant the slot is in t->b and the
            // number in t->a, for two slots they are t->a and t->b, as in the matching test ops. A
            // jump to 10 goes on at 14 while the test holds, else to the target in instruction 13.
            TARGET(OP_JUMP_LT_SK, JUMP_LT_SK) : JUMP_TEST(<, slots[t->b].i, t->a);
            TARGET(OP_JUMP_LT_SK + 1, JUMP_LE_SK) : JUMP_TEST(<=, slots[t->b].i, t->a);
            TARGET(OP_JUMP_LT_SK + 2, JUMP_GT_SK) : JUMP_TEST(>, slots[t->b].i, t->a);
            TARGET(OP_JUMP_LT_SK + 3, JUMP_GE_SK) : JUMP_TEST(>=, slots[t->b].i, t->a);
            TARGET(OP_JUMP_LT_SK + 4, JUMP_EQ_SK) : JUMP_TEST(==, slots[t->b].i, t->a);
            TARGET(OP_JUMP_LT_SK + 5, JUMP_NE_SK) : JUMP_TEST(!=, slots[t->b].i, t->a);
            TARGET(OP_JUMP_LT_SS, JUMP_LT_SS) : JUMP_TEST(<, slots[t->a].i, slots[t->b].i);
            TARGET(OP_JUMP_LT_SS + 1, JUMP_LE_SS) : JUMP_TEST(<=, slots[t->a].i, slots[t->b].i);
            TARGET(OP_JUMP_LT_SS + 2, JUMP_GT_SS) : JUMP_TEST(>, slots[t->a].i, slots[t->b].i);
            TARGET(OP_JUMP_LT_SS + 3, JUMP_GE_SS) : JUMP_TEST(>=, slots[t->a].i, slots[t->b].i);
            TARGET(OP_JUMP_LT_SS + 4, JUMP_EQ_SS) : JUMP_TEST(==, slots[t->a].i, slots[t->b].i);
            TARGET(OP_JUMP_LT_SS + 5, JUMP_NE_SS) : JUMP_TEST(!=, slots[t->a].i, slots[t->b].i);
#undef JUMP_TEST
#undef SLOT_JUMP
#undef SLOTS_JUMP
            TARGET(OP_ADD_SK, OP_ADD_SK) : PUSH_I(wrapAdd(slots[in->a].i, in->b));
            ip += 2;
            NEXT();
            TARGET(OP_ADD_SS_STORE, OP_ADD_SS_STORE) : {
                // The sum is made before the target is touched, so x = x + y reads the old x. The
                // target is the slot of the store that ends the run, at ip[2].
                const int64_t sum = wrapAdd(slots[in->a].i, slots[in->b].i);
                // The slot may still hold what a variable of an ended scope left in it.
                Value& d = slots[ip[2].a];
                if (Heap* h = d.p) {
                    d.p = nullptr;
                    Release(h);
                }
                d.i = sum;
                ip += 3;
                NEXT();
            }
            TARGET(OP_ADD_SS, OP_ADD_SS) : PUSH_I(wrapAdd(slots[in->a].i, slots[in->b].i));
            ip += 2;
            NEXT();
            TARGET(OP_SUB_SS, OP_SUB_SS) : PUSH_I(wrapSub(slots[in->a].i, slots[in->b].i));
            ip += 2;
            NEXT();
            TARGET(OP_MUL_SS, OP_MUL_SS) : PUSH_I(wrapMul(slots[in->a].i, slots[in->b].i));
            ip += 2;
            NEXT();
            // Divides with neither of DIV's tests, and the remainder below does the same. A
            // constant of 0 or -1 must therefore not be turned into these ops: it has to stay with
            // DIV and MOD, which raise or wrap.
            TARGET(OP_DIV_K, OP_DIV_K) : sp[-1].i /= in->a;
            ip += 1;
            NEXT();
            TARGET(OP_MOD_K, OP_MOD_K) : sp[-1].i %= in->a;
            ip += 1;
            NEXT();
            TARGET(OP_PUSH_SKIP, OP_PUSH_SKIP) : PUSH_I(in->a);
            ip += 1;
            NEXT();
            TARGET(OP_ADD_K, OP_ADD_K) : sp[-1].i = wrapAdd(sp[-1].i, in->b);
            ip += 1;
            NEXT();
            // The top of the stack against a constant, and the JUMP_IF_FALSE two on.
#define CONST_JUMP(cmp)                        \
    do {                                       \
        const bool holds = sp[-1].i cmp in->a; \
        --sp;                                  \
        ip = holds ? ip + 2 : code + in->b;    \
        NEXT();                                \
    } while (0)
            TARGET(OP_LT_K_JF, LT_K_JF) : CONST_JUMP(<);
            TARGET(OP_LT_K_JF + 1, LE_K_JF) : CONST_JUMP(<=);
            TARGET(OP_LT_K_JF + 2, GT_K_JF) : CONST_JUMP(>);
            TARGET(OP_LT_K_JF + 3, GE_K_JF) : CONST_JUMP(>=);
            TARGET(OP_LT_K_JF + 4, EQ_K_JF) : CONST_JUMP(==);
            TARGET(OP_LT_K_JF + 5, NE_K_JF) : CONST_JUMP(!=);
#undef CONST_JUMP
            TARGET(ir::LOAD_INT, LOAD_INT)
                : TARGET(ir::LOAD_STR, LOAD_STR) : PUSH_COPY(slots[in->a]);
            NEXT();
            TARGET(OP_STORE_LOAD, OP_STORE_LOAD) : {
                // The store frees a cell, so the load needs no room check.
                --sp;
                moveInto(slots[in->a], *sp);
                const Value& v = slots[in->b];
                sp->i = v.i;
                sp->p = v.p;
                if (v.p) Retain(v.p);
                ++sp;
                ip += 1;
                NEXT();
            }
            TARGET(ir::STORE_INT, STORE_INT) : TARGET(ir::STORE_STR, STORE_STR) : --sp;
            moveInto(slots[in->a], *sp);
            NEXT();
            TARGET(ir::LOAD_GLOBAL, LOAD_GLOBAL) : PUSH_COPY(run_.globals[in->a]);
            NEXT();
            TARGET(ir::FLAG, FLAG) : PUSH_COPY(run_.flags[in->a]);
            NEXT();
            TARGET(ir::DROP, DROP) : --sp;
            *sp = Value();
            NEXT();
            // These do nothing while the program runs. In particular DROP_VAR leaves the
            // variable's value in its slot until something else is stored there or the function
            // returns, which is why handlers that store a plain number still look for an old
            // reference.
            TARGET(ir::DROP_VAR, DROP_VAR)
                : TARGET(ir::FUNC, FUNC)
                : TARGET(ir::NO_AESNI, NO_AESNI) : TARGET(ir::RETYPE, RETYPE) : NEXT();
            TARGET(ir::DUP, DUP) : PUSH_COPY(sp[-1]);
            NEXT();
            TARGET(ir::PUSH_FUNC, PUSH_FUNC) : PUSH_COPY(run_.funcs[in->a]);
            NEXT();

            // Objects. The compiler never leaves an object nil where these read one; a nil
            // still ends the run cleanly instead of being followed.
// Enters function n the way CALL does when nothing stands in the way (no native code, no
// environment, depth and slots to spare), and dispatches its first instruction; otherwise it
// does nothing and the caller takes the long way. A block, not a loop, so that NEXT() may
// be a break out of the dispatch switch.
#define ENTER_DIRECT(n_)                                                  \
    {                                                                     \
        HALT_CHECK();                                                     \
        const Callee& f_ = callees[(n_)];                                 \
        const int64_t top_ = slotTop_;                                    \
        if (f_.direct && frames_.hasRoom() &&                             \
            top_ + f_.slots <= static_cast<int64_t>(slotStack_.size())) { \
            frames_.push(Frame{ip - code, base_, top_});                  \
            base_ = top_;                                                 \
            slotTop_ = top_ + f_.slots;                                   \
            Value* s_ = slotStack_.data() + top_;                         \
            sp = moveArgs(f_, s_, sp);                                    \
            slots = s_;                                                   \
            ip = code + f_.entry + 1;                                     \
            NEXT();                                                       \
        }                                                                 \
    }
// Works only as the initialiser of a declaration: the expansion ends that declaration itself and
// puts the nil test after it as a statement. It cannot be part of a larger expression. The index
// reported is that of the instruction being run.
#define OBJ_AT(cell)                                                                            \
    reinterpret_cast<ObjV*>((cell).p);                                                          \
    if ((cell).p == nullptr) {                                                                  \
        SAVE();                                                                                 \
        return support::NewError(support::Format(                                               \
            "vm: %s of nil at %d", ir::String(program.Code[ip - code - 1].Op), ip - code - 1)); \
    }
            // A field of the object in a slot, read in place: the object keeps its count.
#define SLOT_OBJ(slot)                                                                         \
    reinterpret_cast<ObjV*>(slots[(slot)].p);                                                  \
    if (slots[(slot)].p == nullptr) {                                                          \
        SAVE();                                                                                \
        return support::NewError(                                                              \
            support::Format("vm: %s of nil at %d", ir::String(ir::GET_FIELD), in - code + 1)); \
    }
            TARGET(OP_FIELD, OP_FIELD) : {
                // The nil test reports the GET_FIELD that follows the load, one past in, as if the
                // two had run singly. The object stays in its slot and is not counted up and down;
                // only the field's value gains a reference.
                const ObjV* o = SLOT_OBJ(in->a);
                PUSH_COPY(o->f()[in->b]);
                ip += 1;
                NEXT();
            }
            TARGET(OP_FIELD2, OP_FIELD2) : {
                ROOM2();
                const ObjV* o = SLOT_OBJ(in->a);
                PUSH_COPY(o->f()[in->b]);
                // The second pair begins two on, and its first instruction carries its slot in a
                // and its field in b, like the first. A nil there is reported at its GET_FIELD,
                // one further, and ip += 3 steps over the rest of the four.
                const Code* const second = in + 2;
                if (slots[second->a].p == nullptr) {
                    SAVE();
                    return support::NewError(support::Format(
                        "vm: %s of nil at %d", ir::String(ir::GET_FIELD), second - code + 1));
                }
                PUSH_COPY(reinterpret_cast<const ObjV*>(slots[second->a].p)->f()[second->b]);
                ip += 3;
                NEXT();
            }
            TARGET(OP_FIELD_K_JF, OP_FIELD_K_JF) : {
                // The field is a plain word, as the comparison's operand always is.
                const ObjV* o = SLOT_OBJ(in->a);
                const int64_t v = o->f()[in->b].i;
                // test is the constant comparison two on, with the number in a and the jump's
                // target in b. It must be one of the six ops from OP_LT_K_JF on, as the default
                // branch takes anything else for !=. If the run starts at 30, test is 32 and a
                // comparison that holds goes on at 35.
                const Code* const test = in + 2;
                bool holds = false;
                switch (test->op) {
                    case OP_LT_K_JF:
                        holds = v < test->a;
                        break;
                    case OP_LT_K_JF + 1:
                        holds = v <= test->a;
                        break;
                    case OP_LT_K_JF + 2:
                        holds = v > test->a;
                        break;
                    case OP_LT_K_JF + 3:
                        holds = v >= test->a;
                        break;
                    case OP_LT_K_JF + 4:
                        holds = v == test->a;
                        break;
                    default:
                        holds = v != test->a;
                        break;
                }
                ip = holds ? test + 3 : code + test->b;
                NEXT();
            }
            TARGET(OP_FIELD_STORE, OP_FIELD_STORE) : {
                // a packs two numbers: the object's slot in the low 32 bits and the field in the
                // high ones, so 3 * 2^32 + 7 means field 3 of the object in slot 7. The other ops
                // that shift a by 32 read it the same way.
                const ObjV* o = SLOT_OBJ(static_cast<uint32_t>(in->a));
                // The copy counts the field before the store, which may free the object.
                slots[in->b] = o->f()[in->a >> 32];
                ip += 2;
                NEXT();
            }
            TARGET(OP_FIELD_LEN, OP_FIELD_LEN) : {
                const ObjV* o = SLOT_OBJ(in->a);
                PUSH_I(static_cast<int64_t>(LIST_OF(o->f()[in->b])->size()));
                ip += 2;
                NEXT();
            }
            TARGET(OP_FIELD_INDEX, OP_FIELD_INDEX) : {
                const ObjV* o = SLOT_OBJ(static_cast<uint32_t>(in->a));
                const List* l = LIST_OF(o->f()[in->a >> 32]);
                const int64_t n = slots[in->b].i;
                // One unsigned comparison covers both ends: -1 becomes 2^64 - 1, which is beyond
                // any size. The same test guards the other list reads and writes.
                if (static_cast<uint64_t>(n) >= l->size()) {
                    // From the LIST_GET that ends the run, as that instruction would.
                    RAISE_CODE(2, IndexMessage(n, l->size()), ip[2].a);
                    NEXT();
                }
                // l lies on the heap and is held by the object, so it stays good when the stack
                // moves here. putElement then writes into a cell that owns nothing, which is what
                // it asks for.
                ROOM();
                putElement(sp, l, static_cast<size_t>(n));
                ++sp;
                ip += 3;
                NEXT();
            }
            TARGET(OP_LOAD_FIELD, OP_LOAD_FIELD) : {
                // Pushes the value of slot b and then the field of another slot's object, so the
                // field ends on top. Room for both is made first, and the cells are then written
                // without further checks.
                ROOM2();
                const Value& x = slots[in->b];
                sp->i = x.i;
                sp->p = x.p;
                if (x.p) Retain(x.p);
                ++sp;
                const ObjV* o = SLOT_OBJ(static_cast<uint32_t>(in->a));
                const Value& f = o->f()[in->a >> 32];
                sp->i = f.i;
                sp->p = f.p;
                if (f.p) Retain(f.p);
                ++sp;
                ip += 2;
                NEXT();
            }
            // The nil object is reported at the SET_FIELD that ends the run.
#define SET_OBJ()                                                                       \
    reinterpret_cast<ObjV*>(slots[static_cast<uint32_t>(in->a)].p);                     \
    if (slots[static_cast<uint32_t>(in->a)].p == nullptr) {                             \
        SAVE();                                                                         \
        return support::NewError(                                                       \
            support::Format("vm: %s of nil at %d", ir::String(ir::SET_FIELD), in - code + 2)); \
    }
            TARGET(OP_SET_FIELD_K, OP_SET_FIELD_K) : {
                ObjV* o = SET_OBJ();
                Value& f = o->f()[in->a >> 32];
                // The old reference is set aside, the field gets its plain number, and the release
                // comes last. If the old value is freed by it, the field has already stopped
                // naming it.
                Heap* old = f.p;
                f.i = in->b;
                f.p = nullptr;
                if (old) Release(old);
                ip += 2;
                NEXT();
            }
            TARGET(OP_SET_FIELD_SS, OP_SET_FIELD_SS) : {
                ObjV* o = SET_OBJ();
                // A copying assignment: the slot keeps its value, so the object and the slot each
                // hold a reference afterwards.
                o->f()[in->a >> 32] = slots[in->b];
                ip += 2;
                NEXT();
            }
#undef SET_OBJ
#undef SLOT_OBJ
            TARGET(OP_SLOT_LEN, OP_SLOT_LEN)
                : PUSH_I(static_cast<int64_t>(LIST_OF(slots[in->a])->size()));
            ip += 1;
            NEXT();
            TARGET(OP_LOAD_LEN, OP_LOAD_LEN) : {
                ROOM2();
                const Value& x = slots[in->a];
                sp->i = x.i;
                sp->p = x.p;
                if (x.p) Retain(x.p);
                sp[1].i = static_cast<int64_t>(LIST_OF(slots[in->b])->size());
                sp += 2;
                ip += 2;
                NEXT();
            }
            TARGET(OP_SLOT_INDEX, OP_SLOT_INDEX) : {
                const List* l = LIST_OF(slots[in->a]);
                const int64_t n = slots[in->b].i;
                if (static_cast<uint64_t>(n) >= l->size()) {
                    // The position comes from the LIST_GET, the third instruction of the run and
                    // so ip[1]. The list and the index are still in their slots and nothing was
                    // pushed, so there is nothing to take down before raising.
                    RAISE_CODE(2, IndexMessage(n, l->size()), ip[1].a);
                    NEXT();
                }
                ROOM();
                putElement(sp, l, static_cast<size_t>(n));
                ++sp;
                ip += 2;
                NEXT();
            }
            TARGET(ir::NEW_OBJ, NEW_OBJ) : ROOM();
            // The new object's own reference goes straight into the cell, with no Retain. i is not
            // set: an object cell is known by its p alone.
            sp->p = &NewObj(run_, in->b)->h;
            ++sp;
            NEXT();
            TARGET(ir::CLOSURE, CLOSURE) : {
                ROOM();
                ObjV* o = NewObj(run_, in->b);
                // Field 0 of a function value holds the number of its function, which is what
                // CALL_VALUE reads. The field index is fixed, so the two must agree.
                o->f()[0].i = in->a;
                sp->p = &o->h;
                ++sp;
                NEXT();
            }
            TARGET(ir::OBJ_INIT, OBJ_INIT) : {
                // The object stays on the stack below the value, so one OBJ_INIT can follow
                // another to fill a new object. SET_FIELD differs in that it takes the object off
                // as well.
                ObjV* o = OBJ_AT(sp[-2]);
                --sp;
                Value& f = o->f()[in->b];
                Heap* old = f.p;
                f.i = sp->i;
                f.p = sp->p;
                sp->p = nullptr;
                if (old) Release(old);
                NEXT();
            }
            TARGET(ir::GET_FIELD, GET_FIELD) : {
                ObjV* o = OBJ_AT(sp[-1]);
                const Value& f = o->f()[in->b];
                sp[-1].i = f.i;
                sp[-1].p = f.p;
                // The field's value is retained before the object is released. The cell may hold
                // the last reference to the object, and the object the last one to the value, so
                // the other order could free what was just read.
                if (f.p) Retain(f.p);
                Release(&o->h);
                NEXT();
            }
            TARGET(ir::SET_FIELD, SET_FIELD) : {
                ObjV* o = OBJ_AT(sp[-2]);
                Value& f = o->f()[in->b];
                Heap* old = f.p;
                f.i = sp[-1].i;
                f.p = sp[-1].p;
                // The value's reference has moved into the field, and the object's is released
                // below through o. Both cells are cleared by hand so that they are free cells
                // again and neither reference is let go twice. The releases come last, when the
                // stack and the field are already in their new state.
                sp[-1].p = nullptr;
                sp[-2].p = nullptr;
                sp -= 2;
                if (old) Release(old);
                Release(&o->h);
                NEXT();
            }
            TARGET(ir::IS_OBJ, IS_OBJ) : {
                Heap* h = sp[-1].p;
                // Compares the object's type number with b. A nil is of no type and gives false.
                // The cell is emptied before the release, and the answer is worked out before it
                // too, since the object may go with it.
                const bool is = h != nullptr && reinterpret_cast<ObjV*>(h)->t == in->b;
                sp[-1].p = nullptr;
                sp[-1].i = is ? 1 : 0;
                if (h) Release(h);
                NEXT();
            }
            TARGET(ir::CALL_VALUE, CALL_VALUE) : {
                ObjV* fv = OBJ_AT(sp[-1]);
                // The function's number is copied out first, because releasing the function value
                // may free the object it is read from. The value lies above the arguments, so once
                // it is popped the stack looks as it does for a plain CALL.
                const int64_t n = fv->f()[0].i;
                if (callees[n].direct) {
                    // No environment to hand over: the value is only the way to the function.
                    --sp;
                    sp->p = nullptr;
                    Release(&fv->h);
                    ENTER_DIRECT(n);
                    // Reached when the function needs no environment but there was no room for its
                    // frame or its slots. call() then grows what is short, or raises at the
                    // nesting limit.
                    SAVE();
                    if (!call(n, in->b, Value(), &end)) return end;
                    RESTORE();
                    NEXT();
                }
                --sp;
                sp->p = nullptr;
                SAVE();
                // The value goes along for the environment slot of a closure.
                if (!call(n, in->b, Value::Adopt(&fv->h), &end)) return end;
                RESTORE();
                NEXT();
            }
            TARGET(ir::CALL_TRAIT, CALL_TRAIT) : {
                const TraitCall& tc = run_.traitCalls[in->a];
                // The receiver was pushed before the other arguments: with 2 parameters it is at
                // sp[-3]. It stays on the stack and is moved into the method's slots with the
                // rest, so it is only looked at here.
                ObjV* recv = OBJ_AT(sp[-(tc.params + 1)]);
                // The method is chosen by the receiver's own type number. A type without one ends
                // the run as a fault in the program's code, and no catch sees it.
                const int64_t n = tc.Find(recv->t);
                if (n < 0) {
                    SAVE();
                    return support::NewError(
                        support::Format("vm: no method for a trait call at %d", ip - code - 1));
                }
                ENTER_DIRECT(n);
                SAVE();
                if (!call(n, in->b, Value(), &end)) return end;
                RESTORE();
                NEXT();
            }
#undef OBJ_AT
#undef ENTER_DIRECT
            // ---- Lists, maps and sets. The operands' types are the compiler's: a list
            // operand holds a List, a map or set operand a MapV, so nothing is checked here.
            TARGET(ir::NEW_LIST, NEW_LIST) : PUSH_V(Value::Adopt(&(new List)->h));
            NEXT();
            // The list stays on the stack, ready for the next element, as when a list is built one
            // by one. LIST_APPEND adds in the same way and then drops the list.
            TARGET(ir::LIST_PUSH, LIST_PUSH) : --sp;
            LIST_OF(sp[-1])->add(std::move(*sp));
            NEXT();
            TARGET(ir::LIST_APPEND, LIST_APPEND) : --sp;
            LIST_OF(sp[-1])->add(std::move(*sp));
            --sp;
            *sp = Value();
            NEXT();
            TARGET(ir::LIST_GET, LIST_GET) : {
                const List* l = LIST_OF(sp[-2]);
                const int64_t n = sp[-1].i;
                --sp;
                if (static_cast<uint64_t>(n) >= l->size()) {
                    // The size is copied before the list is let go, since the message needs it and
                    // the list may be freed by the next lines. LIST_SET and LIST_REMOVE do the
                    // same.
                    const size_t size = l->size();
                    *sp = Value();
                    sp[-1] = Value();
                    --sp;
                    RAISE_CODE(2, IndexMessage(n, size), in->a);
                    NEXT();
                }
                // The element takes the list's place; the list may go with that.
                Heap* list = sp[-1].p;
                putElement(&sp[-1], l, static_cast<size_t>(n));
                Release(list);
                NEXT();
            }
            TARGET(ir::LIST_SET, LIST_SET) : {
                List* l = LIST_OF(sp[-3]);
                const int64_t n = sp[-2].i;
                if (static_cast<uint64_t>(n) >= l->size()) {
                    const size_t size = l->size();
                    sp[-1] = Value();
                    sp[-3] = Value();
                    sp -= 3;
                    RAISE_CODE(2, IndexMessage(n, size), in->a);
                    NEXT();
                }
                // A byte stored in a small list is written in place. Anything else goes through
                // put, which turns the list to whole cells first when it must: storing 300 into a
                // small list widens all of it. In the short path the value is a plain number, so
                // its cell needs no clearing.
                if (l->small && List::fits(sp[-1])) {
                    l->raw[static_cast<size_t>(n)] = static_cast<uint8_t>(sp[-1].i);
                } else {
                    l->put(static_cast<size_t>(n), std::move(sp[-1]));
                }
                sp -= 3;
                *sp = Value();
                NEXT();
            }
            TARGET(ir::LIST_LEN, LIST_LEN) : {
                const int64_t n = static_cast<int64_t>(LIST_OF(sp[-1])->size());
                // The assignment releases the list, which may free it, so its size was read on the
                // line before. MAP_LEN keeps the same order.
                sp[-1] = Value(n);
                NEXT();
            }
            TARGET(ir::LIST_PART, LIST_PART) : {
                const List* l = LIST_OF(sp[-3]);
                const int64_t a = sp[-2].i;
                const int64_t b = sp[-1].i;
                const size_t size = l->size();
                // The part runs from a up to but not including b: with 5 elements, 1 and 3 give
                // elements 1 and 2, equal bounds give an empty list, and b may be 5. The first two
                // tests make sure b is not negative before it is compared as an unsigned number.
                if (a < 0 || b < a || static_cast<uint64_t>(b) > size) {
                    sp[-3] = Value();
                    sp -= 3;
                    RAISE_CODE(2, PartMessage(a, b, size), in->a);
                    NEXT();
                }
                List* part = l->part(static_cast<size_t>(a), static_cast<size_t>(b));
                sp -= 2;
                sp[-1] = Value::Adopt(&part->h);
                NEXT();
            }
            TARGET(ir::LIST_REMOVE, LIST_REMOVE) : {
                List* l = LIST_OF(sp[-2]);
                const int64_t n = sp[-1].i;
                // sp now points at the list's cell, which still holds its reference, so l stays
                // good until that cell is cleared. The clearing comes after the cut, or after the
                // size was read for the message.
                sp -= 2;
                if (static_cast<uint64_t>(n) >= l->size()) {
                    const size_t size = l->size();
                    *sp = Value();
                    RAISE_CODE(2, IndexMessage(n, size), in->a);
                    NEXT();
                }
                l->cut(static_cast<size_t>(n));
                *sp = Value();
                NEXT();
            }
            // A non-zero a makes a set. MAP_PUSH and MAP_SET look at their own a in the same way:
            // for a set there is just a key on the stack, and it is stored with an empty value.
            TARGET(ir::NEW_MAP, NEW_MAP) : PUSH_V(Value::Adopt(&(new MapV(in->a != 0))->h));
            NEXT();
            TARGET(ir::MAP_PUSH, MAP_PUSH) : if (in->a != 0) {
                --sp;
                MAP_OF(sp[-1])->set(std::move(*sp), Value());
            }
            else {
                sp -= 2;
                MAP_OF(sp[-1])->set(std::move(sp[0]), std::move(sp[1]));
            }
            NEXT();
            // Where MAP_PUSH leaves the map on the stack for the next entry, this takes it off.
            // After the subtraction sp[0] is the map, sp[1] the key and, for a map, sp[2] the
            // value; key and value are moved in, and the map's cell is cleared last.
            TARGET(ir::MAP_SET, MAP_SET) : if (in->a != 0) {
                sp -= 2;
                MAP_OF(sp[0])->set(std::move(sp[1]), Value());
            }
            else {
                sp -= 3;
                MAP_OF(sp[0])->set(std::move(sp[1]), std::move(sp[2]));
            }
            *sp = Value();
            NEXT();
            TARGET(ir::MAP_GET, MAP_GET) : {
                const MapV* m = MAP_OF(sp[-2]);
                const MapV::Found f = m->find(sp[-1]);
                if (!f.found) {
                    // The message shows the key, so it is made before the key is released. The
                    // case leaves by break because msg owns memory, and the jump in NEXT() would
                    // skip its destructor.
                    std::string msg = MissingMessage(run_.display, sp[-1], in->b);
                    sp[-1] = Value();
                    sp[-2] = Value();
                    sp -= 2;
                    RAISE_CODE(3, std::move(msg), in->a);
                    break;
                }
                const Value& v = m->entries[static_cast<size_t>(f.pos)].val;
                // v is a reference into the map's own entries, so the map is released last, after
                // the value has been copied and counted. The key can go earlier, as the search is
                // done.
                Heap* map = sp[-2].p;
                sp[-1] = Value();
                --sp;
                sp[-1].i = v.i;
                sp[-1].p = v.p;
                if (v.p) Retain(v.p);
                Release(map);
                NEXT();
            }
            TARGET(ir::MAP_HAS, MAP_HAS) : {
                const bool found = MAP_OF(sp[-2])->find(sp[-1]).found;
                sp[-1] = Value();
                --sp;
                sp[-1] = Value(static_cast<int64_t>(found));
                NEXT();
            }
            TARGET(ir::MAP_LEN, MAP_LEN) : {
                const int64_t n = MAP_OF(sp[-1])->live;
                sp[-1] = Value(n);
                NEXT();
            }
            TARGET(ir::MAP_REMOVE, MAP_REMOVE) : {
                MapV* m = MAP_OF(sp[-2]);
                const MapV::Found f = m->find(sp[-1]);
                if (!f.found) {
                    std::string msg = MissingMessage(run_.display, sp[-1], in->b);
                    sp[-1] = Value();
                    sp[-2] = Value();
                    sp -= 2;
                    RAISE_CODE(3, std::move(msg), in->a);
                    break;
                }
                m->remove(f.pos);
                sp[-1] = Value();
                sp[-2] = Value();
                sp -= 2;
                NEXT();
            }
            TARGET(ir::SET_UNION, SET_UNION)
                : TARGET(ir::SET_INTERSECT, SET_INTERSECT) : TARGET(ir::SET_DIFF, SET_DIFF) : {
                // The deeper operand is passed first, and the order matters for a difference. The
                // result is a new object, so both operands can be let go once it is made; it takes
                // the place of the first.
                MapV* r = SetOp(in->op, *MAP_OF(sp[-2]), *MAP_OF(sp[-1]));
                sp[-1] = Value();
                --sp;
                sp[-1] = Value::Adopt(&r->h);
                NEXT();
            }
            TARGET(ir::WALK_COPY, WALK_COPY) : {
                Value copy = WalkCopy(sp[-1], in->a);
                sp[-1] = std::move(copy);
                break;
            }
            TARGET(ir::WALK_GET, WALK_GET) : {
                const int64_t n = sp[-1].i;
                // The container is moved out of its cell, since the pushes below write over that
                // very cell. It lives until the case breaks, so the element is copied while it is
                // still there. At most two cells are pushed where two were popped, so no room
                // check is needed: a list gives its element, a set its key, and a map its key and
                // then its value.
                Value copy = std::move(sp[-2]);
                sp -= 2;
                if (in->a == WalkList) {
                    *sp++ = LIST_OF(copy)->at(static_cast<size_t>(n));
                } else {
                    const Entry& e = MAP_OF(copy)->entries[static_cast<size_t>(n)];
                    *sp++ = e.key;
                    if (in->a == WalkMap) *sp++ = e.val;
                }
                break;
            }
            TARGET(ir::WALK_FREE, WALK_FREE) : --sp;
            *sp = Value();
            NEXT();

            TARGET(ir::PRINT_INT, PRINT_INT) : {
                char buf[32];
                // The longest int64 text is 20 characters, -9223372036854775808, so it fits the 24
                // allowed and leaves a byte for the newline. The conversion cannot fail, and its
                // result is not tested.
                const auto r = std::to_chars(buf, buf + 24, sp[-1].i);
                *r.ptr = '\n';
                out.Write(buf, static_cast<size_t>(r.ptr - buf) + 1);
                --sp;
                NEXT();
            }
            TARGET(ir::PRINT_STR, PRINT_STR) : out.Write(sp[-1].s());
            sp[-1] = Value();
            --sp;
            // With a = 0 the text is a line of its own. Otherwise no newline is added and the
            // output is flushed, so that the unfinished line is seen at once.
            if (in->a == 0)
                out.Put('\n');
            else
                (void)out.Flush();
            NEXT();
            TARGET(ir::PRINT_BOOL, PRINT_BOOL) : --sp;
            if (sp->i != 0)
                out.Write("true\n", 5);
            else
                out.Write("false\n", 6);
            NEXT();
            TARGET(ir::PRINT_FLOAT, PRINT_FLOAT) : {
                char buf[floatfmt::kMaxText + 1];
                // The buffer is one byte longer than the longest float text, and the newline goes
                // into that byte, so number and newline are written in one piece.
                const size_t n = floatfmt::FormatTo(asFloat(sp[-1].i), buf);
                buf[n] = '\n';
                out.Write(buf, n + 1);
                --sp;
                NEXT();
            }
            TARGET(ir::PRINT_VALUE, PRINT_VALUE) : run_.display.Show(out, sp[-1], in->a, false);
            DISPLAY_FAULT();
            out.Put('\n');
            sp[-1] = Value();
            --sp;
            NEXT();
            TARGET(ir::TO_STR, TO_STR) : {
                Value s = run_.display.ToStr(sp[-1], in->b);
                DISPLAY_FAULT();
                sp[-1] = std::move(s);
                break;
            }
            TARGET(ir::CONCAT, CONCAT) : {
                // Joins the top n texts, the deepest one first, in two passes: one adds up the
                // lengths, the other copies into a single allocation. For "ab", an empty text and
                // "cd", total is 4 and nonEmpty is 2. With n = 0 an empty text is pushed, the one
                // case that needs room.
                const int64_t n = in->a;
                if (n == 0) {
                    PUSH_I(0);
                    break;
                }
                Value* first = sp - n;
                size_t total = 0;
                Value* only = nullptr;  // the one non-empty text, while there is one
                int64_t nonEmpty = 0;
                for (Value* v = first; v < sp; v++) {
                    if (v->p) {
                        total += static_cast<size_t>(reinterpret_cast<const Str*>(v->p)->len);
                        only = v;
                        nonEmpty++;
                    }
                }
                Value joined;
                // A single non-empty text is moved on as it is, with no new allocation or copy.
                // With none at all, joined stays null, which is the empty text.
                if (nonEmpty == 1) {
                    joined = std::move(*only);
                } else if (nonEmpty > 1) {
                    Str* s = AllocStr(total);
                    char* w = s->data();
                    for (Value* v = first; v < sp; v++) {
                        if (!v->p) continue;
                        const std::string_view t = v->s();
                        std::memcpy(w, t.data(), t.size());
                        w += t.size();
                    }
                    joined = Value::Adopt(&s->h);
                }
                // All operands are cleared before the result is pushed, so it lands in the first
                // operand's cell. There is room for it, since n is at least 1 here. Clearing
                // earlier would free texts that are still being copied.
                while (sp > first) {
                    --sp;
                    *sp = Value();
                }
                *sp++ = std::move(joined);
                break;
            }
            TARGET(ir::PROMPT, PROMPT) : {
                --sp;
                // The text is moved into a local that owns it, so it is still there while it is
                // written and its stack cell is already free.
                Value shown = std::move(*sp);
                out.Write(shown.s());
                // An output that can't be written ends the run before it waits for input.
                if (out.Flush()) {
                    SAVE();
                    return run_.sched->Err();
                }
                std::string line;
                bool read = false;
                SAVE();
                // There are two ways to get no line. A false return ends the whole run with the
                // scheduler's error; read left false is the end of the input, which the program
                // can catch as error 7.
                if (!readLine(line, &read)) return run_.sched->Err();
                if (!read) {
                    RAISE_CODE(7, "end of input", in->a);
                    break;
                }
                // Takes off one line ending, \n or \r\n, and nothing more: "42\r\n" becomes "42".
                // A last line without an ending stays whole.
                if (!line.empty() && line.back() == '\n') line.pop_back();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                ReadResult r = ReadAs(line, in->b);
                if (!r.ok) {
                    RAISE_CODE(
                        6, support::Format("invalid input \"%s\": %s", line, Expectation(in->b)),
                        in->a);
                    break;
                }
                PUSH_V(std::move(r.value));
                break;
            }
            TARGET(ir::BUF_NEW, BUF) : {
                // A skip, or a text read, that the buffer has the bytes for: the library's
                // text slicing does these for every run of a page.
                if ((in->op == ir::BUF && in->b == int64_t(ir::BufSub::Skip)) ||
                    (in->op == ir::BUF_READ && in->b == int64_t(ir::BufReadSub::Str))) {
                    BufV* v = reinterpret_cast<BufV*>(sp[-2].p);
                    const int64_t n = sp[-1].i;
                    // Written as a subtraction so that it cannot overflow: pos + n would for a
                    // huge n. When the test fails, nothing has been changed yet, and BufStep below
                    // handles the instruction with its operands untouched.
                    if (n >= 0 && static_cast<int64_t>(v->data.size()) - v->pos >= n) {
                        // A bare pointer and not a Value, because this path leaves through NEXT(),
                        // which skips destructors. The text is copied out of the buffer before the
                        // buffer is released, and its reference is then placed in the cell by
                        // hand.
                        Heap* text = nullptr;
                        if (in->op == ir::BUF_READ) {
                            text = MakeStr({reinterpret_cast<const char*>(v->data.data()) + v->pos,
                                            static_cast<size_t>(n)})
                                       .Take();
                        }
                        v->pos += n;
                        sp -= 2;
                        sp->p = nullptr;
                        Release(&v->h);
                        if (in->op == ir::BUF_READ) {
                            sp->i = 0;
                            sp->p = text;
                            ++sp;
                        }
                        NEXT();
                    }
                }
                // A byte, or an unsigned number of 1 to 8 bytes, that the buffer holds: what the
                // generated protobuf decoders read for every key and number.
                const auto taken = ir::BufReadSub(in->b);
                const bool byte = taken == ir::BufReadSub::Byte;
                if (in->op == ir::BUF_READ && (byte || taken == ir::BufReadSub::Uint)) {
                    // A byte read has just the buffer on the stack; a number read has the byte
                    // count above it. words is how many cells are popped.
                    const int64_t words = byte ? 1 : 2;
                    BufV* v = reinterpret_cast<BufV*>(sp[-words].p);
                    const int64_t n = byte ? 1 : sp[-1].i;
                    if (n >= 1 && n <= 8 && static_cast<int64_t>(v->data.size()) - v->pos >= n) {
                        const uint8_t* from = v->data.data() + v->pos;
                        uint64_t u = 0;
                        for (int64_t k = 0; k < n; k++) {
                            // Builds the number from its highest byte down. For the bytes 1 and 2,
                            // a big-endian buffer takes them in order and gives 258, the other
                            // takes the last byte first and gives 513. Eight bytes fill the whole
                            // cell, so a set top bit makes the integer negative.
                            u = (u << 8) | from[v->big ? k : n - 1 - k];
                        }
                        v->pos += n;
                        sp -= words;
                        sp->p = nullptr;
                        Release(&v->h);
                        sp->i = static_cast<int64_t>(u);
                        ++sp;
                        NEXT();
                    }
                }
                // BUF_NEW is the one that gets a cell made ready for it here. BufStep works on the
                // stack itself and returns the new top, which is taken over before a message is
                // raised.
                if (in->op == ir::BUF_NEW) ROOM();
                BufResult r = BufStep(in->op, in->b, sp);
                sp = r.sp;
                if (!r.msg.empty()) RAISE_CODE(13, std::move(r.msg), in->a);
                break;
            }
            TARGET(ir::TO_JSON, JSON) : {
                // The operand becomes the result; JSON_NULL has none and pushes one.
                Value a;
                if (in->op == ir::JSON_NULL) {
                    ROOM();
                } else {
                    --sp;
                    a = std::move(*sp);
                }
                JsonResult c = JsonStep(run_, program.Code[ip - code - 1], std::move(a));
                // A fault ends the run with no chance to catch it, while msg is an error of the
                // program and is raised with code 11. CONVERT treats its two texts the same way.
                if (!c.fault.empty()) {
                    SAVE();
                    return support::NewError(c.fault);
                }
                if (!c.msg.empty()) {
                    RAISE_CODE(11, std::move(c.msg), in->a);
                    break;
                }
                *sp++ = std::move(c.value);
                break;
            }
            TARGET(OP_CONVERT_KEEP, OP_CONVERT_KEEP) : {
                // b is the type converted from. A byte fits an int, and a number from 0 to 255
                // fits either, so the value stays as it is. The unsigned comparison also sends
                // negative numbers on: 300 and -1 both go to CONVERT, which finds ip where a
                // normal dispatch would have left it.
                if (in->b == ir::TypeByte.n || static_cast<uint64_t>(sp[-1].i) <= 255) NEXT();
                goto op_CONVERT;
            }
            TARGET(ir::CONVERT, CONVERT) : {
                const int64_t at = ip - code - 1;
                // A byte read as an int, and an int from 0 to 255 made a byte, keep their value:
                // the commonest conversions in loops over bytes need no trip through the
                // display's type facts.
                if (in->b == ir::TypeByte.n && program.Code[at].T == ir::TypeInt) NEXT();
                if (in->b == ir::TypeInt.n && program.Code[at].T == ir::TypeByte &&
                    uint64_t(sp[-1].i) <= 255) {
                    NEXT();
                }
                --sp;
                Value a = std::move(*sp);
                Converted c = run_.display.Convert(a, in->b, program.Code[at].T);
                if (!c.fault.empty()) {
                    SAVE();
                    return support::NewError(c.fault);
                }
                if (!c.msg.empty()) {
                    RAISE_CODE(11, std::move(c.msg), in->a);
                    break;
                }
                *sp++ = std::move(c.value);
                break;
            }

            TARGET(ir::STR, STR) : {
                if (in->b == int64_t(ir::StrSub::Len)) {
                    const int64_t n = CharCount(sp[-1].s());
                    sp[-1] = Value(n);
                    NEXT();
                }
                // The number of operands, the text itself included. A negative number means the
                // method is not known, and the run ends before the stack is touched.
                const int operands = StrOperands(in->b);
                if (operands < 0) {
                    SAVE();
                    return support::NewError("vm: unknown string method");
                }
                StrOutcome r = StrMethod(in->b, sp - operands);
                // The operands above the first are cleared, and sp is lowered so that the first
                // one is on top for the result to replace. With 3 operands, sp[-1] and sp[-2] are
                // cleared and sp goes down by 2. StrMethod has finished with them by then.
                for (int k = 1; k < operands; k++) sp[-k] = Value();
                sp -= operands - 1;
                if (!r.msg.empty()) {
                    sp[-1] = Value();
                    --sp;
                    RAISE_CODE(2, std::move(r.msg), in->a);
                    break;
                }
                sp[-1] = std::move(r.value);
                NEXT();
            }
            TARGET(ir::FIND, FIND) : {
                // From the deepest up, the operands are the text, the text sought and a number.
                // The result replaces the first; the number on top owns nothing and is simply left
                // behind.
                const int64_t at = FindText(sp[-3].s(), sp[-2].s(), sp[-1].i);
                sp[-2] = Value();
                sp[-3] = Value(at);
                sp -= 2;
                NEXT();
            }
            TARGET(ir::MASK, MASK) : {
                Value masked = MaskText(sp[-2].s(), sp[-1].s());
                sp[-1] = Value();
                sp[-2] = std::move(masked);
                --sp;
                NEXT();
            }
            TARGET(ir::UTF8_VALID, UTF8_VALID) : {
                // B = 1 is the CRC-32 of the bytes.
                const int64_t r = ir::Utf8Sub(in->b) == ir::Utf8Sub::Crc32 ? Crc32(sp[-1].s())
                                                                           : ValidUTF8(sp[-1].s());
                sp[-1] = Value(r);
                NEXT();
            }
            TARGET(ir::F32_BITS, F32_BITS) : {
                sp[-1].i = F32Bits(asFloat(sp[-1].i));
                NEXT();
            }

            TARGET(ir::PUSH_NIL, PUSH_NIL) : PUSH_I(0);
            NEXT();
            TARGET(ir::IS_NIL, IS_NIL) : {
                const bool nil = sp[-1].p == nullptr;
                sp[-1] = Value(static_cast<int64_t>(nil));
                NEXT();
            }
            TARGET(ir::MAKE_ERROR, MAKE_ERROR) : {
                const int64_t c = sp[-2].i;
                // Every code below 100 is turned away, negative ones too, and 100 is the first a
                // program may use. The message operand is released first, and the number below it
                // needs no release.
                if (c < 100) {
                    sp[-1] = Value();
                    sp -= 2;
                    RAISE_CODE(5,
                               support::Format("error code %d is reserved for Mivo's own "
                                               "errors (use 100 or more)",
                                               c),
                               in->a);
                    break;
                }
                ErrV* e = new ErrV(c, std::move(sp[-1]), run_.strings[in->a]);
                --sp;
                *(sp - 1) = Value::Adopt(&e->h);
                NEXT();
            }
            TARGET(ir::THROW, THROW) : {
                --sp;
                Value err = std::move(*sp);
                if (!err.p) {
                    RAISE_CODE(4, "cannot throw nil", in->a);
                    break;
                }
                // Only Here writes the throwing place into the error. With the other sub-op an
                // error keeps the position it already has, so throwing a caught error on does not
                // hide where it came from.
                if (ir::ThrowSub(in->b) == ir::ThrowSub::Here) {
                    reinterpret_cast<ErrV*>(err.p)->pos = run_.strings[in->a];
                }
                RAISE(std::move(err));
                break;
            }
            TARGET(ir::ERR_CODE, ERR_CODE) : TARGET(ir::ERR_MESSAGE, ERR_MESSAGE) : {
                --sp;
                Value err = std::move(*sp);
                const bool wantCode = in->op == ir::ERR_CODE;
                if (!err.p) {
                    RAISE_CODE(
                        4,
                        std::string("cannot read .") + (wantCode ? "code" : "message") + " of nil",
                        in->a);
                    break;
                }
                const ErrV* e = reinterpret_cast<const ErrV*>(err.p);
                // err still holds the error while its code or message is copied into the cell, so
                // the copy is made from a living object. The result goes where the error was, and
                // needs no room check.
                if (wantCode)
                    *sp = Value(e->code);
                else
                    *sp = e->msg;
                ++sp;
                break;
            }
            // Notes what raise needs to come back here: the catch's place in the code, the depth
            // of the operand stack and the number of open frames. The depth is a distance from the
            // base and not a pointer, as the stack may move before an error comes.
            TARGET(ir::TRY_BEGIN, TRY_BEGIN)
                : handlers_.push_back(Handler{in->a, sp - stack_.base(), frames_.size()});
            NEXT();
            TARGET(ir::TRY_END, TRY_END) : if (!handlers_.empty()) handlers_.pop_back();
            NEXT();
            // raise jumps to the catch with the error in pending_ and the stack cut back to the
            // depth at TRY_BEGIN; this moves the error onto it. Nothing may raise in between, or
            // pending_ would be replaced.
            TARGET(ir::CATCH, CATCH) : PUSH_V(std::move(pending_));
            NEXT();
            TARGET(ir::FAIL, FAIL) : {
                --sp;
                ErrV* e = new ErrV(in->b, std::move(*sp), run_.strings[in->a]);
                RAISE(Value::Adopt(&e->h));
                NEXT();
            }

            TARGET(ir::RNG, RNG) : {
                ROOM();
                RngOutcome r;
                // RunRng takes its operands and pushes its result itself, and returns the new top.
                // A failing source of secure randomness ends the run outright, while a message
                // about the operands is raised and can be caught.
                sp = RunRng(run_.rng, in->b, sp, r);
                if (r.noRandom) {
                    SAVE();
                    return support::MakeError<RuntimeError>(std::string("runtime error: ") +
                                                            support::kNoSecureRandom);
                }
                if (!r.msg.empty()) {
                    RAISE_CODE(11, std::move(r.msg), in->a);
                    break;
                }
                NEXT();
            }

            TARGET(ir::CALL, CALL) : {
                // The common call is entered right here: the arguments move from the operand
                // stack into the callee's zero slots. The nesting limit, a slot stack that
                // must grow and native functions take the long way.
                HALT_CHECK();
                const Callee& f = callees[in->a];
                const int64_t top = slotTop_;
                // hasRoom covers the nesting limit as well as the storage, because room_ is the
                // smaller of the two. A call at the limit therefore fails here and meets the real
                // depth test in call().
                if (f.direct && frames_.hasRoom() &&
                    top + f.slots <= static_cast<int64_t>(slotStack_.size())) {
                    frames_.push(Frame{ip - code, base_, top});
                    base_ = top;
                    slotTop_ = top + f.slots;
                    Value* s = slotStack_.data() + top;
                    sp = moveArgs(f, s, sp);
                    slots = s;
                    ip = code + f.entry + 1;
                    NEXT();
                }
                SAVE();
                // A callee marked leaf is passed as uncounted, so it may still be entered when the
                // frames have reached the nesting limit.
                if (!call(in->a, in->b, Value(), &end, !f.leaf)) return end;
                RESTORE();
                NEXT();
            }
            TARGET(OP_CALL_SK, OP_CALL_SK) : {
                // The argument goes straight into the callee's zero parameter slot. When the
                // call cannot be entered here, the CALL itself takes the long way and raises
                // from its own place.
                HALT_CHECK();
                const int64_t arg = wrapAdd(slots[in->a].i, in->b);
                // The CALL is the fourth instruction of the run, at ip[2], and the frame's return
                // index is the one after it, ip + 3. f.direct is not asked, so this op must stand
                // only for calls of directly enterable functions with one parameter.
                const Callee& f = callees[ip[2].a];
                const int64_t top = slotTop_;
                if (frames_.hasRoom() && top + f.slots <= static_cast<int64_t>(slotStack_.size())) {
                    frames_.push(Frame{ip + 3 - code, base_, top});
                    base_ = top;
                    slotTop_ = top + f.slots;
                    Value* s = slotStack_.data() + top;
                    // Only the number is written, so the slot's p must already be null. RET and
                    // raise keep that true by emptying the slots they give up.
                    s[f.params[0]].i = arg;
                    slots = s;
                    ip = code + f.entry + 1;
                    NEXT();
                }
                // The sum is pushed as the run would have left it, and ip moves on to the CALL
                // itself, which is then run like any other.
                PUSH_I(arg);
                ip += 2;
                NEXT();
            }
            TARGET(OP_RET_SLOT, OP_RET_SLOT) : {
                // The slot's cell moves to the stack: the return clears the slots anyway.
                ROOM();
                Value& v = slots[in->a];
                sp->i = v.i;
                sp->p = v.p;
                // The reference now belongs to the stack cell. Clearing it here keeps the sweep in
                // RET from releasing it a second time.
                v.p = nullptr;
                ++sp;
                // b is the distance to the RET this stands for, and ip is set one past that RET,
                // as a normal dispatch would have it. An error there then names the right
                // instruction.
                ip = in + in->b + 1;
                goto op_RET;
            }
            TARGET(OP_RET_AT, OP_RET_AT) : ip = in + in->b + 1;
            goto op_RET;
            TARGET(ir::RET, RET) : {
                if (frames_.empty()) {
                    SAVE();
                    return support::NewError(support::Format(
                        "vm: malformed program: RET with no open call at %d", ip - code - 1));
                }
                // The frame is copied before it is popped. The result needs no move: the arguments
                // left the operand stack at the call, so whatever the callee pushed already lies
                // where the caller expects it. With arguments in cells 5 and 6, a result is in
                // cell 5.
                const Frame f = frames_.back();
                frames_.pop();
                // The callee's slots become zero cells again for the next call. The bounds
                // are locals: a release calls out, after which members would be read again.
                Value* const s = slotStack_.data();
                Value* const end = s + slotTop_;
                for (Value* c = s + f.calleeBase; c < end; c++) {
                    c->i = 0;
                    if (Heap* h = c->p) {
                        c->p = nullptr;
                        Release(h);
                    }
                }
                slotTop_ = f.calleeBase;
                base_ = f.callerBase;
                // A negative return index is no place in this code: it marks the call that a
                // coroutine started with. The top is saved so that the result can be found on the
                // stack, and pc_ takes the negative number in place of the saved position.
                if (f.ret < 0) {
                    SAVE();
                    pc_ = f.ret;
                    return {};  // a coroutine's function has returned
                }
                ip = code + f.ret;
                slots = this->slots();
                NEXT();
            }

            TARGET(ir::HASH, CRYPTO) : {
                const int64_t n = CryptoOperands(in->op, in->b);
                SAVE();
                CryptoOutcome r;
                if (!CryptoOp(run_, program.Code[ip - code - 1], sp - n, &r)) {
                    return run_.sched->Err();
                }
                // The operands are released only now, as the operation read them in place on the
                // stack. This runs before any error is looked at, so both error paths leave a
                // clean stack behind.
                for (int64_t k = 0; k < n; k++) *--sp = Value();
                // fatal ends the run as a runtime error that no catch sees; msg is raised with
                // code 11. When both are empty, the result takes the first free cell.
                if (!r.fatal.empty()) {
                    SAVE();
                    return support::MakeError<RuntimeError>(r.fatal);
                }
                if (!r.msg.empty()) {
                    RAISE_CODE(11, std::move(r.msg), in->a);
                    break;
                }
                *sp++ = std::move(r.value);
                break;
            }
            TARGET(ir::BIG_MONT, BIG) : {
                const int64_t n = BigOperands(in->op);
                Value r = BigOp(in->op, sp - n);
                for (int64_t k = 0; k < n; k++) *--sp = Value();
                *sp++ = std::move(r);
                NEXT();
            }
            TARGET(ir::VEC_MATH, VEC_MATH) : {
                // A norm takes one vec and the other operations two. For the norm b is set to a,
                // so the length test below holds without a case of its own.
                const int64_t n = ir::VecMathSub(in->b) == ir::VecMathSub::Norm ? 1 : 2;
                const std::string_view a = BufBytes(sp[-n]);
                const std::string_view b = n == 2 ? BufBytes(sp[-1]) : a;
                if (a.size() != b.size()) {
                    // The sizes are in bytes and an element takes four, so 12 bytes are reported
                    // as 3. The message is made first, because the views no longer hold once the
                    // operands are released.
                    std::string msg = support::Format("the vecs have different lengths: %d and %d",
                                                      a.size() / 4, b.size() / 4);
                    for (int64_t k = 0; k < n; k++) *--sp = Value();
                    RAISE_CODE(11, std::move(msg), in->a);
                    NEXT();
                }
                const double r = VecMath(in->b, a, b);
                for (int64_t k = 0; k < n; k++) *--sp = Value();
                sp->i = FloatBits(r);
                ++sp;
                NEXT();
            }
            TARGET(ir::VEC_GET, VEC_GET) : {
                const int64_t k = sp[-1].i;
                const std::string_view v = BufBytes(sp[-2]);
                const int64_t count = static_cast<int64_t>(v.size()) / 4;
                // The index and the vec are popped, but sp[0] still owns the vec's bytes until it
                // is overwritten, so v can be read up to then. The element is copied out with
                // memcpy, which asks for no alignment, and is widened to a double before it
                // replaces the vec.
                sp -= 2;
                if (k < 0 || k >= count) {
                    sp[0] = Value();
                    RAISE_CODE(2, support::Format("index %d out of range (length %d)", k, count),
                               in->a);
                    NEXT();
                }
                float f;
                std::memcpy(&f, v.data() + 4 * k, 4);
                sp[0] = Value(FloatBits(static_cast<double>(f)));
                ++sp;
                NEXT();
            }
            TARGET(ir::VEC_OP, VEC_KERNEL) : {
                const bool qmat = in->op == ir::QMAT_OP;
                // Two families of operations share this handler, each with its own count of
                // operands. Both read them in place from the deepest one up, and the loop below
                // releases them afterwards.
                const int64_t n = qmat ? QmatOperands(in->b) : VecOperands(in->b);
                // A product may take long, but it holds the lock: workers read only raw bytes.
                KernelResult r = qmat ? QmatOp(in->b, sp - n) : VecOp(in->b, sp - n);
                for (int64_t k = 0; k < n; k++) *--sp = Value();
                if (!r.fault.empty()) {
                    SAVE();
                    return support::NewError(r.fault);
                }
                *sp++ = std::move(r.value);
                NEXT();
            }
            TARGET(ir::NOW, PRIMITIVE) : {
                ROOM();
                sp = RunPrimitive(*in, sp, run_);
                NEXT();
            }
            // Files, handles and folders: each pops its operands and pushes at most as many.
            TARGET(ir::FILE_READ, FILES) : {
                // Through a copy: an sp whose address escapes would live in memory for the
                // whole loop.
                Value* top = sp;
                FileFailure f = FileStep(program.Code[ip - code - 1], top);
                sp = top;
                if (f.code != 0) RAISE_CODE(f.code, std::move(f.msg), in->a);
                NEXT();
            }
            // Sockets, listeners, name lookup, children and commands.
            TARGET(ir::TCP_CONNECT, NET) : {
                ROOM();
                SAVE();
                NetFailure f;
                Value* top = sp;
                // False means the run itself is over and the scheduler has the reason. A non-zero
                // f.code is an ordinary failure, raised with the operation's own code once sp has
                // been taken over.
                const bool ok = NetStep(run_, program.Code[ip - code - 1], top, &f);
                sp = top;
                if (!ok) return run_.sched->Err();
                if (f.code != 0) RAISE_CODE(f.code, std::move(f.msg), in->a);
                NEXT();
            }
            TARGET(ir::SPAWN, COROUTINE) : SAVE();
            // Follows the pattern of call(): the operation works on the saved members, false ends
            // the run with end, and true goes on from whatever the members say now.
            if (!coroutineOp(in, &end)) return end;
            RESTORE();
            NEXT();
            // The program ends when every coroutine has, or with the first one's failure.
            TARGET(ir::HALT, HALT) : TARGET(OP_END, OP_END) : SAVE();
            if (!run_.sched->Join()) return run_.sched->Err();
            // The last output may still be waiting in the buffer, so a failure to write it becomes
            // the result of the run.
            return out.Flush();
            TARGET(OP_SANDBOX, OP_SANDBOX) : {
                // in is still the instruction the program meant to run, so its kind of refusal is
                // looked up again here. Each branch passes it on to its own handler, answers in
                // its place with the same effect on the stack, or falls through to the error at
                // the end.
                const Refusal r = RefusalOf(in->op);
                if (r == Refusal::Env && ir::GetenvSub(in->b) == ir::GetenvSub::ZoneFile) {
                    // The dates library's time-zone file: read only from under the zone
                    // folder; any other path reads as no file, so the zone is UTC.
                    bool zone = false;
                    {
                        std::optional<std::string> path = TimeZoneRead(sp[-1].s());
                        // The path TimeZoneRead gives back replaces the operand, so the handler
                        // that follows opens that path and not the one the program wrote. The
                        // inner block ends before the jump, so the optional string is properly
                        // destroyed.
                        if (path) sp[-1] = MakeStr(*path);
                        zone = path.has_value();
                    }
                    if (zone) SANDBOX_PASS();
                    sp[-1] = Value();
                    NEXT();
                }
                if (r == Refusal::Env) {
                    // Only the time zone is read; every other name reads as unset.
                    if (sp[-1].s() == "TZ") SANDBOX_PASS();
                    // The empty value takes the name's place on the stack, as the variable's text
                    // would have done.
                    sp[-1] = Value();
                    NEXT();
                }
                if (r == Refusal::Environ) {
                    // This instruction has no operand, so the empty list is pushed in a new cell
                    // instead of replacing one.
                    PUSH_V(Value::Adopt(&(new List)->h));
                    NEXT();
                }
                // The path is the top operand, so there must be a cell to look at; with an empty
                // stack the instruction goes straight to the refusal. So does a path for which
                // TimeZoneRead gives nothing.
                if (r == Refusal::FilesButZones && sp > stack_.base()) {
                    // A computed jump skips destructors: the path's text is gone before it.
                    bool zone = false;
                    {
                        std::optional<std::string> path = TimeZoneRead(sp[-1].s());
                        if (path) sp[-1] = MakeStr(*path);
                        zone = path.has_value();
                    }
                    if (zone) SANDBOX_PASS();
                }
                SAVE();
                if (!raise(sandboxRefusal(ip - code - 1, r), &end)) return end;
                RESTORE();
                break;
            }
            // The fused float runs: each result is the one operation's, as its run gives it.
#define FLOAT_SS(opr)                                                           \
    do {                                                                        \
        ROOM();                                                                 \
        sp->i = FloatBits(asFloat(slots[in->a].i) opr asFloat(slots[in->b].i)); \
        ++sp;                                                                   \
        ip += 2;                                                                \
        NEXT();                                                                 \
    } while (0)
// The top of the stack is the left operand and the slot the right one, which matters for - and /:
// 5.0 on the stack and 2.0 in the slot give 3.0 and 2.5. FLOAT_K has the same order with a
// constant on the right.
#define FLOAT_S(opr)                                                         \
    do {                                                                     \
        sp[-1].i = FloatBits(asFloat(sp[-1].i) opr asFloat(slots[in->a].i)); \
        ip += 1;                                                             \
        NEXT();                                                              \
    } while (0)
#define FLOAT_K(opr)                                                \
    do {                                                            \
        sp[-1].i = FloatBits(asFloat(sp[-1].i) opr asFloat(in->a)); \
        ip += 1;                                                    \
        NEXT();                                                     \
    } while (0)
// The constant is on the left here, for expressions such as 1.0 / x, and nothing comes from the
// stack, so this one has to make room for its result.
#define FLOAT_KS(opr)                                                  \
    do {                                                               \
        ROOM();                                                        \
        sp->i = FloatBits(asFloat(in->a) opr asFloat(slots[in->b].i)); \
        ++sp;                                                          \
        ip += 2;                                                       \
        NEXT();                                                        \
    } while (0)
// Jumps when the comparison does not hold, and does not test the opposite one instead. The two
// differ for a NaN, where < and >= are both false: such a comparison goes to b, as the separate
// instructions would.
#define FLOAT_JF(cmp)                                               \
    do {                                                            \
        const bool holds = asFloat(sp[-2].i) cmp asFloat(sp[-1].i); \
        sp -= 2;                                                    \
        ip = holds ? ip + 1 : code + in->b;                         \
        NEXT();                                                     \
    } while (0)
#define FLOAT_K_JF(cmp)                                          \
    do {                                                         \
        const bool holds = asFloat(sp[-1].i) cmp asFloat(in->a); \
        --sp;                                                    \
        ip = holds ? ip + 2 : code + in->b;                      \
        NEXT();                                                  \
    } while (0)
// The comparison at the end of a loop's jump, so it has the stop check. t is the third instruction
// of the run, the two-way jump, whose b is taken when the comparison holds and a when it does not.
#define FLOAT_K_TEST(cmp)                                        \
    do {                                                         \
        HALT_CHECK();                                            \
        const bool holds = asFloat(sp[-1].i) cmp asFloat(in->a); \
        --sp;                                                    \
        const Code* t = ip + 1;                                  \
        ip = code + (holds ? t->b : t->a);                       \
        NEXT();                                                  \
    } while (0)
            TARGET(OP_FADD_SS, FADD_SS) : FLOAT_SS(+);
            TARGET(OP_FADD_SS + 1, FSUB_SS) : FLOAT_SS(-);
            TARGET(OP_FADD_SS + 2, FMUL_SS) : FLOAT_SS(*);
            TARGET(OP_FADD_SS + 3, FDIV_SS) : FLOAT_SS(/);
            TARGET(OP_FADD_S, FADD_S) : FLOAT_S(+);
            TARGET(OP_FADD_S + 1, FSUB_S) : FLOAT_S(-);
            TARGET(OP_FADD_S + 2, FMUL_S) : FLOAT_S(*);
            TARGET(OP_FADD_S + 3, FDIV_S) : FLOAT_S(/);
            TARGET(OP_FADD_K, FADD_K) : FLOAT_K(+);
            TARGET(OP_FADD_K + 1, FSUB_K) : FLOAT_K(-);
            TARGET(OP_FADD_K + 2, FMUL_K) : FLOAT_K(*);
            TARGET(OP_FADD_K + 3, FDIV_K) : FLOAT_K(/);
            TARGET(OP_FADD_KS, FADD_KS) : FLOAT_KS(+);
            TARGET(OP_FADD_KS + 1, FSUB_KS) : FLOAT_KS(-);
            TARGET(OP_FADD_KS + 2, FMUL_KS) : FLOAT_KS(*);
            TARGET(OP_FADD_KS + 3, FDIV_KS) : FLOAT_KS(/);
            TARGET(OP_FLT_JF, FLT_JF) : FLOAT_JF(<);
            TARGET(OP_FLT_JF + 1, FLE_JF) : FLOAT_JF(<=);
            TARGET(OP_FLT_JF + 2, FGT_JF) : FLOAT_JF(>);
            TARGET(OP_FLT_JF + 3, FGE_JF) : FLOAT_JF(>=);
            TARGET(OP_FLT_JF + 4, FEQ_JF) : FLOAT_JF(==);
            TARGET(OP_FLT_JF + 5, FNE_JF) : FLOAT_JF(!=);
            TARGET(OP_FLT_K_JF, FLT_K_JF) : FLOAT_K_JF(<);
            TARGET(OP_FLT_K_JF + 1, FLE_K_JF) : FLOAT_K_JF(<=);
            TARGET(OP_FLT_K_JF + 2, FGT_K_JF) : FLOAT_K_JF(>);
            TARGET(OP_FLT_K_JF + 3, FGE_K_JF) : FLOAT_K_JF(>=);
            TARGET(OP_FLT_K_JF + 4, FEQ_K_JF) : FLOAT_K_JF(==);
            TARGET(OP_FLT_K_JF + 5, FNE_K_JF) : FLOAT_K_JF(!=);
            TARGET(OP_FLT_K_TEST, FLT_K_TEST) : FLOAT_K_TEST(<);
            TARGET(OP_FLT_K_TEST + 1, FLE_K_TEST) : FLOAT_K_TEST(<=);
            TARGET(OP_FLT_K_TEST + 2, FGT_K_TEST) : FLOAT_K_TEST(>);
            TARGET(OP_FLT_K_TEST + 3, FGE_K_TEST) : FLOAT_K_TEST(>=);
            TARGET(OP_FLT_K_TEST + 4, FEQ_K_TEST) : FLOAT_K_TEST(==);
            TARGET(OP_FLT_K_TEST + 5, FNE_K_TEST) : FLOAT_K_TEST(!=);
            // The slot may still hold what a variable of an ended scope left in it.
#define FLOAT_S_STORE(opr)                                                          \
    do {                                                                            \
        const int64_t r = FloatBits(asFloat(sp[-1].i) opr asFloat(slots[in->a].i)); \
        --sp;                                                                       \
        Value& d = slots[ip[1].a];                                                  \
        if (Heap* h = d.p) {                                                        \
            d.p = nullptr;                                                          \
            Release(h);                                                             \
        }                                                                           \
        d.i = r;                                                                    \
        ip += 2;                                                                    \
        NEXT();                                                                     \
    } while (0)
// The product of two slots is added to the top of the stack or taken from it: with 10.0 on top and
// slots 2.0 and 3.0, the result is 16.0 or 4.0. It replaces the top, so no cell is needed for the
// product.
#define FLOAT_SS_ON(opr)                                                          \
    do {                                                                          \
        const double product = asFloat(slots[in->a].i) * asFloat(slots[in->b].i); \
        sp[-1].i = FloatBits(asFloat(sp[-1].i) opr product);                      \
        ip += 3;                                                                  \
        NEXT();                                                                   \
    } while (0)
            // In this group the result is worked out before the target slot is touched, so that
            // slot may also be the right operand. The target comes from the store that ends the
            // run, ip[1].
            TARGET(OP_FADD_S_STORE, FADD_S_STORE) : FLOAT_S_STORE(+);
            TARGET(OP_FADD_S_STORE + 1, FSUB_S_STORE) : FLOAT_S_STORE(-);
            TARGET(OP_FADD_S_STORE + 2, FMUL_S_STORE) : FLOAT_S_STORE(*);
            TARGET(OP_FADD_S_STORE + 3, FDIV_S_STORE) : FLOAT_S_STORE(/);
            TARGET(OP_FMUL_SS_ADD, FMUL_SS_ADD) : FLOAT_SS_ON(+);
            TARGET(OP_FMUL_SS_SUB, FMUL_SS_SUB) : FLOAT_SS_ON(-);
            TARGET(OP_COPY_SLOT, COPY_SLOT) : {
                // The copy's reference is taken before the old value's is let go: the same
                // object in both keeps its count.
                const Value& from = slots[in->a];
                // Both parts are read into locals before the target is written, so the copy is
                // right even when the two slots are one.
                Heap* const p = from.p;
                const int64_t i = from.i;
                if (p) Retain(p);
                Value& d = slots[in->b];
                Heap* const old = d.p;
                d.i = i;
                d.p = p;
                if (old) Release(old);
                ip += 1;
                NEXT();
            }
#undef FLOAT_S_STORE
#undef FLOAT_SS_ON
#undef FLOAT_SS
#undef FLOAT_S
#undef FLOAT_K
#undef FLOAT_KS
#undef FLOAT_JF
#undef FLOAT_K_JF
#undef FLOAT_K_TEST
            TARGET(OP_UNKNOWN, OP_UNKNOWN) : {
                SAVE();
                // in->op only says that the opcode was not known, so the name is taken from the
                // IR's instruction at the same index.
                const int64_t at = ip - code - 1;
                return support::NewError(support::Format("vm: unknown opcode %v at %d",
                                                         ir::String(program.Code[at].Op), at));
            }
            default:
            op_default:
                SAVE();
                return notBuilt(program, ip - code - 1);
        }
    }
#undef SAVE
#undef SANDBOX_PASS
#undef RESTORE
#undef ROOM
#undef PUSH_I
#undef PUSH_V
#undef PUSH_COPY
#undef ROOM2
#undef COMPARE_JUMP
#undef HALT_CHECK
#undef RAISE_CODE
#undef RAISE
#undef INT_BINARY
#undef FLOAT_BINARY
#undef FLOAT_COMPARE
#undef REF_COMPARE_RESULT
#undef DISPLAY_FAULT
#undef LIST_OF
#undef MAP_OF
#undef TARGET
#undef NEXT
}

}  // namespace mivo::vm
