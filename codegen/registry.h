#pragma once
// The runtime of a built program, routine by routine. A built executable links nothing: every
// routine it reaches (allocation, counting, display, output, the operating system's services)
// is emitted as machine code into the same assembler program, once, after the program's own
// code. Code asks for a routine by its bare name ("alloc"); its label is "mivo_" + the name.
//
// The `runtime` record lives for one generation. `call` emits a call and queues the routine,
// `need` only queues it, and `emitAll` emits the queue in the order of first request; a
// routine may request more, which join the end of the queue. All operating-system specific
// code comes from an `osTarget`.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asm/program.h"
#include "codegen/routine.h"
#include "ir/program.h"
#include "ir/types.h"
#include "support/format.h"

namespace mivo::codegen {

// A fault of the code generator itself (a routine without an emitter, a table index out of
// range). It ends the generation; its text begins with "codegen: ".
class Fault : public std::exception {
  public:
    explicit Fault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

template <class... A>
[[noreturn]] void Faultf(std::string_view format, const A&... args) {
    throw Fault(support::Format(format, args...));
}

struct runtime;

// The data word of standard output (fd 1) or standard error (fd 2) that keeps the error number
// (an errno) of its first failed or short write, 0 while none failed; mivo_write_check reports it
// when the program ends, which a failed write of standard output does at once.
inline std::string writeFailedWord(int fd) {
    return fd == 1 ? "mivo_out_failed" : "mivo_err_failed";
}
// The error number of a write that took nothing.
constexpr int64_t kErrIO = 5;
// The first size class of the allocator whose blocks (1 MiB and more) each have a chunk of
// their own, which mivo_grow_block can grow.
constexpr int32_t kOwnClass = 60;

// The operations through which all operating-system specific code is obtained. Each appends
// code (and data and imports where needed) to the program. Operations named after a routine
// define that routine's label ("mivo_" + the name) with the routine's contract; the others emit
// code in line, at the point where the generator calls them. A target has no state.
class osTarget {
  public:
    virtual ~osTarget() = default;
    // "linux" or "windows", for the few emitters that emit target-specific code of their own.
    virtual std::string_view Name() const = 0;

    // mivo_os_alloc: rcx = size -> rax = new zeroed memory from the system, or 0.
    virtual void alloc(assembler::Program& p) = 0;
    // In _start, when the program declares flags: mivo_argc and mivo_argv.
    virtual void args(assembler::Program& p, runtime& rt) = 0;
    // mivo_chain_roots: rax = a [str] chain -> rax = a new [str].
    virtual void chainRoots(assembler::Program& p, runtime& rt) = 0;
    // The coroutine primitives, by name (co_now, co_poll, co_stack_new, co_stack_free).
    virtual void co(assembler::Program& p, runtime& rt, const std::string& name) = 0;
    // In _start, when the program reads its environment.
    virtual void envStart(assembler::Program& p) = 0;
    // mivo_environ: -> rax = a new [str] of NAME=value entries.
    virtual void environ(assembler::Program& p, runtime& rt) = 0;
    // mivo_exec: rax = argv, rcx = env -> rax = a new [str]: stdout, stderr, exit code.
    virtual void exec(assembler::Program& p, runtime& rt) = 0;
    // In line at HALT: end the process with status 0.
    virtual void exit(assembler::Program& p) = 0;
    // mivo_exit1: end the process with status 1.
    virtual void exit1(assembler::Program& p) = 0;
    // The file and file-handle primitives, by name (os_open, os_fread, ...).
    virtual void file(assembler::Program& p, runtime& rt, const std::string& name) = 0;
    // The folder primitives, by name (os_list, os_mkdir, ...).
    virtual void folder(assembler::Program& p, runtime& rt, const std::string& name) = 0;
    // mivo_getenv: rsi, rdx = name -> rax, rdx = its value (a new string), or the empty text.
    virtual void getenv(assembler::Program& p, runtime& rt) = 0;
    // The socket primitives, by name (os_udp, os_resolve, os_tcp_...).
    virtual void net(assembler::Program& p, runtime& rt, const std::string& name) = 0;
    // mivo_os_now: -> rax = milliseconds since 1970-01-01 00:00 UTC.
    virtual void now(assembler::Program& p) = 0;
    // mivo_pause: rax = milliseconds (0 or more): wait that long.
    virtual void pause(assembler::Program& p, runtime& rt) = 0;
    // The process primitives, by name (os_pipe_..., os_proc_...).
    virtual void proc(assembler::Program& p, runtime& rt, const std::string& name) = 0;
    // In _start, right after the top-level frame record is set up.
    virtual void prologue(assembler::Program& p) = 0;
    // mivo_os_random: rdi = where, rcx = how many bytes: fill them with secure random bytes.
    virtual void random(assembler::Program& p, runtime& rt) = 0;
    // mivo_read: rsi = buffer, rdx = size -> rax = bytes read from standard input.
    virtual void read(assembler::Program& p) = 0;
    // mivo_os_remap: rdi = memory from mivo_os_alloc, rsi = its size, rdx = a larger size ->
    // rax = that memory grown to the size, perhaps at a new address, its bytes kept and the
    // new ones zero; or 0, and the memory stays as it was.
    virtual void remap(assembler::Program& p) = 0;
    // mivo_os_free: rdi = memory from mivo_os_alloc (perhaps grown by mivo_os_remap), rsi = its
    // size: give it back to the system; changes only rax, rcx, r11.
    virtual void release(assembler::Program& p) = 0;
    // mivo_os_sysoff: rax = Unix seconds -> rax = the local offset from UTC in seconds.
    virtual void sysOffset(assembler::Program& p) = 0;
    // mivo_system_roots: -> rax = a new [str] of the system's trusted certificates.
    virtual void systemRoots(assembler::Program& p, runtime& rt) = 0;
    // The worker-thread primitives, by name (os_cpus, os_thread, ...).
    virtual void threads(assembler::Program& p, runtime& rt, const std::string& name) = 0;
    // mivo_write: rsi = address, rdx = length: write the bytes to standard output. A failure
    // is kept in writeFailedWord(1) and ends the program through mivo_write_check.
    virtual void write(assembler::Program& p) = 0;
    // mivo_write_err: rsi = address, rdx = length: write the bytes to standard error; a
    // failure is kept in writeFailedWord(2).
    virtual void writeErr(assembler::Program& p) = 0;
};

// The target of that name, or nullptr. Targets have no state, so these live for the process.
osTarget* TargetNamed(std::string_view name);

// An emitter of one routine, registered by name.
using emitter = std::function<void()>;

// The emitter of a named runtime routine; it is given the name, so one emitter can make a
// routine under each of several names.
using routineEmitter = std::function<void(runtime&, const std::string&)>;

// The family that claimed a routine name (or a prefix of names) and its emitter.
struct routineEntry {
    std::string_view family;
    routineEmitter emit;
};

class routineRegistry;

// A routine name and the function or runtime member that emits the routine.
using plainRoutine = std::pair<std::string_view, void (*)(runtime&)>;
using memberRoutine = std::pair<std::string_view, void (runtime::*)()>;

// What a family's registration function fills: the routine names the family emits, each with
// its emitter, and the prefixes of the names it makes up (key_error_<type>).
class routineFamily {
  public:
    routineFamily(routineRegistry& registry, std::string_view family)
        : registry_(registry), family_(family) {}
    void add(std::string_view name, void (*e)(runtime&));
    void add(std::string_view name, void (runtime::*e)());
    void add(std::string_view name, routineEmitter e);
    // A table of names, each with the function that emits its routine.
    void add(std::span<const plainRoutine> table);
    void add(std::span<const memberRoutine> table);
    // Every name that begins with the prefix.
    void prefix(std::string_view prefix, routineEmitter e);

  private:
    routineRegistry& registry_;
    std::string_view family_;
};

// The routines of every family, by name. A name belongs to one family: a second claim of a
// name, or a prefix that covers a name or prefix of another claim, is a Fault when the registry
// is built, so no routine depends on the order in which families are registered.
class routineRegistry {
  public:
    // Lets the family register its routines through registers.
    void family(std::string_view name, void (*registers)(routineFamily&));
    // The claim of the name, or nullptr.
    const routineEntry* find(std::string_view name) const;
    // The family names in the order they were registered, for the unknown-routine fault.
    const std::vector<std::string_view>& families() const { return families_; }

  private:
    friend class routineFamily;
    void claim(std::string_view family, std::string_view name, routineEmitter e, bool prefix);

    std::unordered_map<std::string, routineEntry> names_;
    std::vector<std::pair<std::string, routineEntry>> prefixes_;
    std::vector<std::string_view> families_;
};

// The one registry of the runtime routines, built on first use from every family.
const routineRegistry& Routines();

struct runtime {
    // The program uses coroutines: waiting operations and HALT consult it.
    bool co = false;
    // Operand words (0 = the top word) that the current operation must not release.
    std::unordered_map<int64_t, bool> noDrop;
    assembler::Program* p = nullptr;
    osTarget* os = nullptr;
    // The queue: bare routine names in the order of their first request.
    std::vector<std::string> order;
    std::unordered_map<std::string, bool> seen;
    // Per-type emitters by routine name; the first registration of a name stays.
    std::unordered_map<std::string, emitter> custom;
    // The program's command-line flags, stored by the flag start-up code.
    std::vector<ir::Flag> flagTable;
    // The counter behind uniq.
    int64_t labels = 0;
    // Function number to source name, for every function that is not a lambda.
    std::map<int64_t, std::string> fnValues;
    // The memory-check switch as it stood when this generation began: built programs then
    // count their live objects and fill freed blocks.
    bool memCheck = false;
    // The most stack one function's frame with its arguments takes: the calls of a coroutine
    // keep that much room, twice over, above their stack's guard.
    int64_t deepestFrame = 0;

    // A record for one generation into p for the target; fnValues is filled from the program.
    runtime(assembler::Program& program, osTarget& target, const ir::Program& ir);
    // A record with no IR program behind it (tests of single routines).
    runtime(assembler::Program& program, osTarget& target);

    // ---- The registry
    // Emits a near call of "mivo_" + name and queues the routine.
    void call(std::string_view name);
    // Queues the routine without calling it.
    void need(std::string_view name);
    // Registers a per-type emitter unless the name has one; returns the name.
    std::string generated(const std::string& name, emitter e);
    // Emits every queued routine, including those queued meanwhile.
    void emitAll();
    // Emits the routine of that name; a name without an emitter is a Fault.
    void emit(const std::string& name);
    // The prefix followed by the next number of the build's one counter.
    std::string uniq(std::string_view prefix);
    // Defines a data symbol with the text's bytes unless that symbol exists.
    void ascii(std::string_view symbol, std::string_view text);
    // Writes a constant text through mivo_out: rsi, rdx = the text, call out.
    void write(std::string_view symbol, std::string_view text);
    // Writes a constant text to standard error: rsi, rdx = the text, call write_err.
    void writeErr(std::string_view symbol, std::string_view text);
    // Copies a constant text to [rdi], leaving rdi after it; changes rsi and rcx.
    void putConst(std::string_view symbol, std::string_view text);
    // The static function value of function index: its cell's address into reg (changes rax).
    void fnObj(int64_t index, assembler::Reg reg);

    // ---- Allocator
    void alloc();
    void free();
    void growBlock();
    void freeChunk();
    void chunkData();
    // In line: rax = a new counted object of dataBytes (whole words) whose release routine
    // is rel, its data zeroed and its count 1, as mivo_rc_new makes it. Its size class is
    // known here, so a free block of that class or the chunk's next block is taken without a
    // call; only a new chunk goes through mivo_rc_new. Changes rax, rcx, rdx, r11.
    void newFixed(int64_t dataBytes, const std::string& rel);
    // In line: rax = a block of mivo_alloc (its class word before it): back on its free list,
    // as mivo_free does outside a memory-check build. Changes rax, rcx, r11.
    void freeInline();

    // ---- Object header and reference counting
    void releaseQueued(const std::string& done);
    // Emits the counting routine of that name (those rcRoutines registers); false for others.
    bool rcRoutine(const std::string& name);
    // In a memory-check build, mivo_live one up for an object made or down for one freed
    // (changes rcx); nothing in other builds.
    void countLive(bool made);
    // In line: rax = a value of type t, one reference more (keeps all but r11) or less (as
    // mivo_unref). Objects are never static, so theirs is counted here without a call, and a
    // release happens only when the count reaches 0; other types call mivo_ref or mivo_unref.
    void refValue(ir::Type t);
    void unrefValue(ir::Type t);
    // rax = a value being released: its counted part of type t at [rax + offset] gets one
    // reference less, as release routines give up their parts; rax is kept.
    void unrefPart(ir::Type t, int32_t offset);
    // The label of the type's release routine; the routine is queued.
    std::string release(ir::Type t);
    std::string setRelease(bool strKey, bool boolKey, int64_t valueWords);
    // lea rdx, [release routine]; call rc_new (rcx = the data size).
    void newObject(ir::Type t);
    void relList(const std::string& name, ir::Type list);
    void relMap(const std::string& name, ir::Type map);

    // ---- Lists: the two routines that result lists are built with
    void listNew();
    void listAppend();
    // ---- Lists: indexing, removal, walk copies and parts
    void listAddr();
    void listRemove();
    void listCopy();
    void listPart();

    // ---- Maps and sets: one routine per operation and layout, emitted on first call
    // Calls mivo_map_<op>_<layout>, registering its emitter on first use.
    void mapCall(std::string_view op, bool strKey, bool boolKey, int64_t vw);
    void mapNew(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    // In line, in a routine's frame: the first map of the run seeds every key hash from the
    // system's random source (mivo_hash_seed). Keeps rdx.
    void hashSeed();
    // Defines mivo_hash_seed and its flag once, for every routine that reads the seed.
    void hashSeedData();
    void mapFind(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    void mapPut(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    void mapGrow(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    void mapValue(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    void mapRemove(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    void mapCopy(const std::string& name, bool strKey, bool boolKey, int64_t vw);
    // union, intersect or diff of two sets into a new one.
    void setOp(const std::string& name, const std::string& op, bool strKey, bool boolKey,
               int64_t vw);
    void showMap(const std::string& name, ir::Type type);

    // ---- Output, capture and concatenation
    void out();
    // mivo_write_check, at the normal end: a failed write of standard output (or else of
    // standard error) is reported as "mivo: writing the output: ..." and ends with status 1.
    void writeCheck();
    void capBegin();
    void capEnd();
    void concat();
    void captureData();

    // ---- Display
    // The routine names of the element and the top-level display of a type.
    std::string show(ir::Type t);
    std::string showTop(ir::Type t);
    void itoa();
    void showInt();
    void showBool();
    void showQuoted();
    void showFn();
    void newline();
    void showList(const std::string& name, ir::Type list);
    void showOptional(const std::string& name, ir::Type opt, bool top);

    // ---- Objects, traits and function values
    // The constructor "new_" + the mangled obj type, registered on first request.
    std::string newObj(ir::Type t);
    // Stores rax (and rdx for a text) into field f of the object at [rbp + offset]; with
    // releaseOld, a counted field's old value is released.
    void storeField(int32_t offset, bool releaseOld, const ir::ObjField& f);
    // Leaves a field's default in rax (rax, rdx for a text).
    void defaultValue(ir::Type type, const ir::ObjDefault& d);
    void relObj(const std::string& name, ir::Type t);
    // The display routine of an obj or trait type, registered on first request.
    std::string showObjOf(ir::Type t);
    void showObj(const std::string& name, ir::Type t);
    void showTrait(const std::string& name, ir::Type t);
    // mivo_show_enter and mivo_show_leave: the path of lists and objects being shown.
    void showEnter();
    void showLeave();
    // The dispatcher of the trait's method n: "dispatch_" + the mangled trait + "_" + n.
    std::string dispatch(ir::Type trait, int64_t method);

    // ---- Text methods
    void strLen();
    void charOff();
    void strFind();
    void strTest(const std::string& name);
    void strTrim();
    void strPart();
    void strCut();
    void strSplit(const std::string& name);
    void strReplace();
    void strJoin();
    void strCase(const std::string& name);
    void strCategory();
    void strPad();
    // ---- Floats: the shortest printer, the parser's family and its big integers
    void showFloat();
    // Defines mivo_pow10f, the exact doubles 10^0 to 10^22, unless it is defined.
    void pow10f();
    void parseFloat();
    void floatEL();
    void floatNear();
    void floatExact();
    void floatCmp();
    void floatDigits();
    void floatScaled();
    void bigMul();
    void bigAdd();
    void bigPow10();
    void bigShl();
    void bigCmp();

    // ---- Conversions and the value parsers
    void convError();
    void bytesStr();
    void textBytes();
    void trim();
    void parseInt();
    // mivo_parse_value_<type> for int, byte, bool and float.
    void parseValue(const std::string& name);

    // ---- Command-line flags (runtime/flags.cpp)
    void flags();
    void arg();
    // ---- Console input (runtime/console.cpp)
    void inputData();
    void prompt();
    void readLine();
    void input(const std::string& name);
    void inputError();

    // ---- Division, shifts and the fatal stop
    void divmod();
    void shift(const std::string& name);
    void panic();
};

// The registrations of the families of codegen/runtime/.
void rcRoutines(routineFamily& f);
void textRoutines(routineFamily& f);
void floatRoutines(routineFamily& f);
void consoleRoutines(routineFamily& f);

// The end of an operation whose operand words lie on the machine stack: removes count words,
// releases the words at the drop positions (0 = the top word) that noDrop does not mark, and
// pushes the result registers in order.
void done(assembler::Program& p, runtime& rt, int64_t count, const std::vector<int64_t>& drop,
          const std::vector<assembler::Reg>& results);
// Pushes the n words of a record at rax + offset, the lowest-addressed deepest; changes rcx.
void pushWords(assembler::Program& p, int32_t offset, int64_t n);

// "str%d": the data label of string literal i.
std::string strSym(int64_t i);
// "mivo_fn%d": the code label of function i.
std::string fnLabel(int64_t i);
// ".L%d": the local label of IR instruction i.
std::string irLabel(int64_t i);
// The leak report at HALT of a memory-check build: releases the str flags' texts, then writes
// "mivo: N objects were not freed" to standard error when objects are still alive.
void debugExit(assembler::Program& p, runtime& rt, const ir::Program& program);

// What a value of the basic type named must look like, for the messages of prompts and flags.
std::string_view expectationText(std::string_view type);

// In _start, when the program declares flags: the target's argument start-up, the flag slots
// with their defaults, and the call of mivo_flags.
void flagsStart(assembler::Program& p, osTarget& os, runtime& rt,
                const std::vector<ir::Flag>& flags);
// Pushes flag index's value: the word, or a text's address and then its length.
void pushFlag(assembler::Program& p, int64_t index, ir::Type type);

// Loads the value of the type at rax + offset into the registers display routines take it in:
// rsi, rdx for a text, else rax.
void loadForShow(assembler::Text& t, ir::Type type, int32_t offset);

// The piece of a routine name that stands for a type: "int", "list_str", "map_str_int", "obj21".
std::string mangle(ir::Type t);

}  // namespace mivo::codegen
