#pragma once
// The interpreter's inside: the state one run shares, the state of one invocation of the
// interpreter loop, and the compact form of the code that the loop executes.
#include <cstdint>
#include <cstdio>
#include <functional>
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
// the IR's own numbers, which any byte from 183 up becomes OP_UNKNOWN for.
enum InternalOp : uint16_t {
    OP_EQ_REF = 200,  // EQ of two function values: the same object
    OP_NE_REF = 201,
    OP_END = 202,  // the end of the code: flush and return
    // Fused runs of common instructions. The instructions they stand for stay in place after
    // them, so a jump into the middle of a run still finds them; the fused one skips past.
    OP_LOAD2 = 203,     // LOAD_INT a; LOAD_INT b
    OP_LOAD_K = 204,    // LOAD_INT a; PUSH_INT b
    OP_INC_SLOT = 205,  // LOAD_INT a; PUSH_INT b; ADD; STORE_INT a
    OP_LT_JF = 206,     // LT; JUMP_IF_FALSE b, and the same for the other comparisons
    OP_LE_JF = 207,
    OP_GT_JF = 208,
    OP_GE_JF = 209,
    OP_EQ_JF = 210,
    OP_NE_JF = 211,
    // Runs of four or three: a slot and a constant or two slots, their comparison and the
    // JUMP_IF_FALSE after it (the target is that instruction's own operand); a slot plus or
    // minus a constant; two slots added into a third; two slots added, subtracted or
    // multiplied; a division or remainder by a constant that is neither 0 nor -1.
    OP_ADD_SK = 212,    // LOAD_INT a; PUSH_INT b; ADD (SUB: b negated)
    OP_LT_SK_JF = 213,  // LOAD_INT b; PUSH_INT a; LT; JUMP_IF_FALSE
    OP_LE_SK_JF = 214,
    OP_GT_SK_JF = 215,
    OP_GE_SK_JF = 216,
    OP_EQ_SK_JF = 217,
    OP_NE_SK_JF = 218,
    OP_LT_SS_JF = 219,  // LOAD_INT a; LOAD_INT b; LT; JUMP_IF_FALSE
    OP_LE_SS_JF = 220,
    OP_GT_SS_JF = 221,
    OP_GE_SS_JF = 222,
    OP_EQ_SS_JF = 223,
    OP_NE_SS_JF = 224,
    OP_ADD_SS_STORE = 225,  // LOAD_INT a; LOAD_INT b; ADD; STORE_INT
    OP_ADD_SS = 226,        // LOAD_INT a; LOAD_INT b; ADD
    OP_SUB_SS = 227,
    OP_MUL_SS = 228,
    OP_DIV_K = 229,  // PUSH_INT a; DIV
    OP_MOD_K = 230,  // PUSH_INT a; MOD
    // A call whose one argument is a slot plus a constant (LOAD_INT a; PUSH_INT b; ADD or
    // SUB; CALL of a direct function of one parameter); a return of a slot (LOAD_INT a, then
    // the RET B instructions on, with only DROP_VARs between).
    OP_CALL_SK = 231,
    OP_RET_SLOT = 232,
    // A JUMP onto a fused slot comparison and its jump (a loop's way back to its test), which
    // runs that comparison at once: six for a slot and a constant, six for two slots.
    OP_JUMP_LT_SK = 233,
    OP_JUMP_LT_SS = 239,
    // A field of the object in slot a (the field in B): pushed; stored into slot B (slot and
    // field packed in a, field in the high half); its list's length; its list's element at
    // the index in slot B (packed like the store), followed by the LIST_GET that gives the
    // position of a bad index.
    OP_FIELD = 183,        // LOAD a; GET_FIELD b
    OP_FIELD_STORE = 184,  // LOAD; GET_FIELD; STORE b
    OP_FIELD_LEN = 185,    // LOAD a; GET_FIELD b; LIST_LEN
    OP_FIELD_INDEX = 186,  // LOAD; GET_FIELD; LOAD b; LIST_GET
    OP_STORE_LOAD = 187,   // STORE a; LOAD b
    OP_PUSH_SKIP = 188,    // PUSH_INT; NEG, with the constant negated in a
    OP_ADD_K = 189,        // PUSH_INT; ADD (SUB: b negated)
    // DROP_VARs (no-ops here) in front of a RET: the RET, B instructions on.
    OP_RET_AT = 190,
    // A constant against the top of the stack and the JUMP_IF_FALSE after it (to B): six.
    OP_LT_K_JF = 191,
    // Two loads, the second one's field read at once (slot and field packed in a, the first
    // slot in B), its list's length, or the list of the first indexed by it (LOAD_INT a;
    // LOAD_INT b; LIST_GET, which gives the position of a bad index).
    OP_LOAD_FIELD = 197,
    OP_LOAD_LEN = 198,  // LOAD_INT a; LOAD_INT b; LIST_LEN
    OP_SLOT_LEN = 199,  // LOAD_INT a; LIST_LEN
    OP_SLOT_INDEX = 245,
    // A JUMP onto a JUMP_IF_FALSE: pop, on to B when true, to a when false.
    OP_JUMP_TEST = 246,
    OP_JUMP_IF_TRUE = 247,  // NOT; JUMP_IF_FALSE a
    // A field of the object in a slot set to a constant (B) or to a copy of slot B, with the
    // slot and the field packed in a: the object's count is not touched.
    OP_SET_FIELD_K = 248,   // LOAD; PUSH_INT b; SET_FIELD
    OP_SET_FIELD_SS = 249,  // LOAD; LOAD b; SET_FIELD
    // In a sandboxed run, the loop's dispatch sends every instruction the sandbox treats
    // specially here first (the code itself keeps the instruction's own opcode).
    OP_SANDBOX = 250,
    // A CONVERT that keeps the value: a byte read as an int, or an int made a byte (B holds
    // the source type), which takes the CONVERT's own way for an int outside 0..255.
    OP_CONVERT_KEEP = 251,
    // An OP_FIELD and the OP_FIELD right after it: both fields pushed.
    OP_FIELD2 = 252,
    // An OP_FIELD and the constant comparison and jump right after it (OP_LT_K_JF and the
    // rest, whose operands it reads there): the field tested where it lies.
    OP_FIELD_K_JF = 253,
    // The first of a chain of OP_EQ_SK_JF tests of one slot, each going on to the next when
    // it does not hold: where the slot's value leads, read from a table (pad holds its index
    // in Run::switches), every test's operands left in place.
    OP_SWITCH = 254,
    OP_UNKNOWN = 255,  // an opcode without a name
    // Float runs, each a family of FADD, FSUB, FMUL and FDIV: two slots; the top of the stack
    // and a slot; the top and a constant; a constant and a slot. The constant's bits are in a.
    OP_FADD_SS = 256,  // LOAD_INT a; LOAD_INT b; FADD
    OP_FADD_S = 260,   // LOAD_INT a; FADD
    OP_FADD_K = 264,   // PUSH_FLOAT a; FADD
    OP_FADD_KS = 268,  // PUSH_FLOAT a; LOAD_INT b; FADD
    // Float comparisons in the order FLT, FLE, FGT, FGE, FEQ, FNE: with the JUMP_IF_FALSE
    // after them (to b); the top against a constant (a) and that jump; the top against a
    // constant and the OP_JUMP_TEST after the comparison, which goes on to its b when the
    // comparison holds and to its a when not.
    OP_FLT_JF = 272,      // FLT; JUMP_IF_FALSE b
    OP_FLT_K_JF = 278,    // PUSH_FLOAT a; FLT; JUMP_IF_FALSE b
    OP_FLT_K_TEST = 284,  // PUSH_FLOAT a; FLT; JUMP onto a JUMP_IF_FALSE
    // The top of the stack and a slot, stored into the slot of the STORE_INT after them (the
    // four operations); a product of two slots added to or taken from the top; a slot copied
    // into another (b).
    OP_FADD_S_STORE = 290,  // LOAD_INT a; FADD; STORE_INT
    OP_FMUL_SS_ADD = 294,   // LOAD_INT a; LOAD_INT b; FMUL; FADD
    OP_FMUL_SS_SUB = 295,   // LOAD_INT a; LOAD_INT b; FMUL; FSUB
    OP_COPY_SLOT = 296,     // LOAD_INT a; STORE_INT b
    kInternalOps = 297,     // the size of the loop's dispatch table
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
// listing form.
enum class PosIn { None, Arg, B };
PosIn PositionOperand(ir::Op op, int64_t b);

// Checks the program and builds the compact code; a program the compiler could not have made
// gives a plain failure.
support::Error Load(Run& run);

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
