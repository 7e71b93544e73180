#pragma once
// The interpreter's inside: the state one run shares, the state of one invocation of the
// interpreter loop, and the compact form of the code that the loop executes.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ir/program.h"
#include "support/result.h"
#include "vm/io.h"
#include "vm/random.h"
#include "vm/sandbox.h"
#include "vm/sched.h"
#include "vm/show.h"
#include "vm/value.h"

namespace mivo::vm {

// Opcodes the loader gives instructions whose meaning it has narrowed down; they sit above
// the IR's own numbers, which any byte from 183 up becomes OP_UNKNOWN for. Each is numbered
// by its place in fused.def.
namespace fused {
enum Index : uint16_t {
#define FUSED(name, members) name,
#include "vm/fused.def"
#undef FUSED
    kCount,
};
inline constexpr uint16_t kMembers[] = {
#define FUSED(name, members) members,
#include "vm/fused.def"
#undef FUSED
};
// The number of the entry at index: the IR's opcodes, then the entries before it.
constexpr int Number(int index) {
    int n = ir::kOpCount;
    for (int k = 0; k < index; k++) n += kMembers[k];
    return n;
}
}  // namespace fused

enum InternalOp : uint16_t {
#define FUSED(name, members) name = fused::Number(fused::name),
#include "vm/fused.def"
#undef FUSED
    kInternalOps = fused::Number(fused::kCount),  // the size of the loop's dispatch table
};

// One instruction as the loop reads it: 16 bytes instead of the IR's record with its note.
// `a` is the IR's Arg, `b` its B. Fields the loop needs only on rare paths (T, the original
// opcode) are read from the program at the same index.
struct Code {
    int64_t a;
    int32_t b;
    uint16_t op;
    uint8_t pad[2];
};
static_assert(sizeof(Code) == 16);
// Every opcode the loop dispatches on, the IR's and its own, is a Code::op and an index of
// the dispatch table.
static_assert(kInternalOps - 1 <= std::numeric_limits<decltype(Code::op)>::max());

// What making an object of one obj type takes: its number of fields and the fields that
// start with a default, in field order.
struct ObjLayout {
    bool ready = false;
    uint32_t n = 0;
    std::vector<std::pair<uint32_t, const ir::ObjDefault*>> defaults;
    // How each of defaults is made, worked out once, so that a new object's numbers, empty
    // texts, lists and maps need no look at the field types.
    std::vector<uint8_t> made;
    std::vector<ir::Type> types;  // of each field
};

// One CALL_TRAIT: the method's parameter count (without self) and the function each obj type
// that claims the trait runs for it.
struct TraitCall {
    int64_t params = 0;
    std::vector<std::pair<int64_t, int64_t>> impls;  // obj type, function index

    // The function for the receiver's obj type, or -1.
    int64_t Find(int64_t t) const {
        for (const auto& [type, fn] : impls) {
            if (type == t) return fn;
        }
        return -1;
    }
};

// What a call needs of one function, flat, so the loop enters it without reading the
// program's records: where its body starts, its frame size and where its arguments go.
struct FastTwin;

struct Callee {
    int64_t entry = 0;
    int64_t slots = 0;
    const int64_t* params = nullptr;
    uint32_t nparams = 0;
    bool direct = false;   // neither native nor with an environment slot
    bool ordered = false;  // parameter j in slot j
    bool sorts = false;    // a native list sort
    const FastTwin* twin = nullptr;  // of a fast_ function, found at load
    bool leaf = false;  // calls nothing: a direct call of it is not counted in the depth
};

// The targets of an OP_SWITCH: for each value from lo on, where the chain's test of that value
// leads, or where the chain ends for a value none of its tests holds.
struct SwitchTable {
    int64_t lo = 0;
    std::vector<int64_t> to;
    int64_t none = 0;
};

struct NetRun;

// The state of one run, shared by the top level and every coroutine.
struct Run {
    Run(const ir::Program& p, std::FILE* in, std::FILE* out) : program(p), output(out), input(in) {}

    const ir::Program& program;
    std::vector<Code> code;
    std::vector<Callee> callees;        // one per function
    std::vector<Value> strings;         // Strings as text cells, made once and shared by PUSH_STR
    std::vector<Value> flags;           // one cell per program flag
    std::vector<Value> globals;         // the top level's slots
    std::vector<Value> funcs;           // one function object per Funcs entry
    std::vector<ObjLayout> layouts;     // by obj type, for the types the code makes or reads
    std::vector<TraitCall> traitCalls;  // one per CALL_TRAIT, which holds its index
    std::vector<SwitchTable> switches;  // one per OP_SWITCH
    Output output;
    int errFailed = 0;  // the errno of the first failed write to standard error
    Input input;
    Display display;
    bool sandbox = false;
    // The one generator of random.*, shared by every coroutine; unseeded at the start.
    Rng rng;
    std::function<std::string(const std::string&)> place;
    // The run's connections, listeners and children (net.h).
    std::shared_ptr<NetRun> net;
    // Declared last, so the coroutines it joins end before anything they use goes away.
    std::unique_ptr<Scheduler> sched = std::make_unique<Scheduler>();
};

// An open call: where to resume, whose slots to go back to, and where the callee's slots
// began on the slot stack.
struct Frame {
    int64_t ret;         // instruction index to resume at; -1 ends a coroutine
    int64_t callerBase;  // the caller's slots: an offset on the slot stack, or -1 for globals
    int64_t calleeBase;  // the callee's slots begin here
};

// The open calls: a flat array that grows by doubling. `hasRoom` says whether one more call
// fits without growing the array or reaching the nesting limit, so entering a call checks one
// number.
class FrameStack {
  public:
    int64_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    bool hasRoom() const { return n_ < room_; }
    // Whether one more frame fits without growing the array, limit or not.
    bool hasSpace() const { return n_ < static_cast<int64_t>(store_.size()); }
    Frame& back() { return data_[n_ - 1]; }
    Frame& operator[](int64_t k) { return data_[k]; }
    // Needs room: hasRoom, or after MakeRoom.
    void push(const Frame& f) { data_[n_++] = f; }
    void pop() { --n_; }
    void cutTo(int64_t n) { n_ = n; }
    // The most frames this stack may hold.
    void SetLimit(int64_t limit);
    // Grows the array so that one more frame fits (below the limit or not).
    void MakeRoom();

  private:
    std::vector<Frame> store_;
    Frame* data_ = nullptr;
    int64_t n_ = 0;
    int64_t room_ = 0;  // min(array size, limit)
    int64_t limit_ = 0;
};

// An open try: its CATCH, and the stack height and open frames when it began.
struct Handler {
    int64_t catchAt;
    int64_t depth;
    int64_t frames;
};

// The operand stack: a flat array of cells, grown by doubling. Every cell at or above the top
// is a zero cell, so a push can write a cell's members without releasing anything.
class Stack {
  public:
    Stack() : cells_(256) { top_ = cells_.data(); }

    Value* top_;  // the loop keeps its own copy in a register and writes it back around calls

    Value* base() { return cells_.data(); }
    Value* limit() { return cells_.data() + cells_.size(); }
    int64_t height() const { return top_ - cells_.data(); }
    // Doubles the array; top_ keeps its height.
    void Grow();
    // Releases the cells above height h.
    void CutTo(int64_t h);

  private:
    std::vector<Value> cells_;
};

// One invocation of the interpreter loop: the top level, or one coroutine.
class Loop {
  public:
    explicit Loop(Run& run) : run_(run) {}

    // Runs from instruction 0 at the top level; nothing, or the failure that ended the loop.
    support::Error Top();
    // Runs function fn as a coroutine with its arguments (and, last, the function value when
    // it has an environment); kin counts the coroutines it starts with spawn(...).
    support::Error Coroutine(int64_t fn, std::vector<Value>& args, const std::shared_ptr<Kin>& kin);

  private:
    support::Error execute();
    // SPAWN, WAIT_KIDS, JOIN, CHANGED, PAUSE and CONCURRENT, with the registers saved; false
    // when the run's failure ends the loop (in *end).
    bool coroutineOp(const Code* in, support::Error* end);
    // Reads a console line, outside the lock while other coroutines may run; *read is false
    // at the end of the input. False when the run's failure ends the loop.
    bool readLine(std::string& line, bool* read);

    // Hands an error to the innermost handler (true: continue at pc_) or gives the
    // RuntimeError that ends the loop in *end.
    bool raise(Value err, support::Error* end);
    bool raiseCode(int64_t code, std::string msg, int64_t pos, support::Error* end);
    // The error 18 of a sandbox refusal of instruction `at`.
    Value sandboxRefusal(int64_t at, Refusal r);
    // Enters function n with its arguments on the operand stack. When the nesting limit stops
    // the call, its error goes to the innermost handler (true, continue at pc_) or ends the
    // loop (false, the failure in *end). An uncounted call (a direct call of a leaf) is made
    // at the limit too: the leaf can open no frame above its own.
    bool call(int64_t n, int64_t pos, Value env, support::Error* end, bool counted = true);

    Value* slots() { return base_ < 0 ? run_.globals.data() : slotStack_.data() + base_; }

    Run& run_;
    Stack stack_;
    std::vector<Value> slotStack_;
    int64_t slotTop_ = 0;  // first unused cell of slotStack_
    int64_t base_ = -1;    // the running function's slots: offset on slotStack_, -1 globals
    FrameStack frames_;
    std::vector<Handler> handlers_;
    Value pending_;  // the error CATCH pushes
    int64_t pc_ = 0;
    int64_t depthBase_ = 0;                               // 0 at the top level, 8000 in a coroutine
    std::shared_ptr<Kin> kin_ = std::make_shared<Kin>();  // what spawn(...) here started
};

// The nesting limit: depth base plus open frames may not reach it.
inline constexpr int64_t kMaxDepth = 10000;
inline constexpr int64_t kCoroutineDepth = 8000;  // the depth base of a coroutine

// Which operand of an instruction holds its position text (an index into Strings), by its
// row in the opcode table.
enum class PosIn { None, Arg, B };
PosIn PositionOperand(ir::Op op, int64_t b);

// Checks the program and builds the compact code; a program the compiler could not have made
// gives a plain failure.
support::Error Load(Run& run);

// Replaces the first instruction of common runs in the loaded code by the fused op that does
// the whole run (fuse.cpp); callees tell which calls are direct.
void Fuse(std::vector<Code>& code, const std::vector<Callee>& callees);
// Makes chains of OP_EQ_SK_JF tests of one slot OP_SWITCH steps through run.switches.
void MakeSwitches(Run& run);

// Whether LeaveToExit was called: a run that ends leaves what it holds to the exit.
bool LeavesToExit();

// Records the layout of obj type t (and of the types its defaults make) in run.layouts; a type
// that is no obj type gives a plain failure.
support::Error PrepareObj(Run& run, ir::Type t);
// Records the dispatch of one CALL_TRAIT and gives its index in run.traitCalls.
support::Result<int64_t> PrepareTraitCall(Run& run, ir::Type trait, int64_t method);
// A new object of obj type t (prepared) with its field defaults.
ObjV* NewObj(const Run& run, int64_t t);

// Parses the program's own arguments as its flags into run.flags; a wrong one gives a
// RuntimeError whose message begins with "error: ".
support::Error ParseFlags(const ir::Program& program, const std::vector<std::string>& args,
                          std::vector<Value>& values);

// The printed line of an error: "pos: runtime error: msg", or "pos: error N: msg" from 100 up.
std::string Describe(const ErrV& e);

}  // namespace mivo::vm
