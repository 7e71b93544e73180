// The internal primitives that only library modules may call, and the ways lowering code
// reaches into a library module: its functions, its variables, and the test bridges.
#include <initializer_list>
#include <optional>

#include "ir/gen.h"
#include "ir/library.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// A primitive that becomes one instruction: its arguments in order and its result.
struct primitive {
    // The instruction that internalCall emits once the arguments are compiled.
    Op op;
    // Tells apart primitives that share an instruction: __windows, __macos and __built are all
    // IS_WINDOWS and differ only here. Rows whose instruction has no such choice hold 0.
    int64_t variant;
    // The types wanted, in the order in which the arguments are compiled.
    std::vector<Type> args;
    // NoValue when the primitive leaves nothing behind. Inference and lowering both read it from
    // here, so they can't disagree about a row.
    Type result;
};

// The one table behind inference, lowering, stack effects and the count, so a primitive that is a
// single instruction needs no more than a row here. It is built on the first call and never freed,
// which keeps it usable however late in the program's exit it is asked for.
const std::unordered_map<std::string, primitive>& primitives() {
    static const auto* table = [] {
        const Type ints = ListOf(TypeInt);
        const Type strs = ListOf(TypeStr);
        // Names must be unique, as a map keeps just one of two rows with the same key. An
        // instruction and variant may repeat, though: __vec, __vbuf, __bits and __float are all
        // RETYPE with 0, a case PrimitiveEffectOf has to deal with.
        auto* t = new std::unordered_map<std::string, primitive>{
            {"__now", {NOW, 0, {}, TypeInt}},
            {"__windows", {IS_WINDOWS, int64_t(PlatformSub::Windows), {}, TypeBool}},
            {"__macos", {IS_WINDOWS, int64_t(PlatformSub::Macos), {}, TypeBool}},
            // true in built programs, false in the interpreter
            {"__built", {IS_WINDOWS, int64_t(PlatformSub::Built), {}, TypeBool}},
            {"__no_aesni", {NO_AESNI, 0, {}, NoValue}},
            {"__concurrent", {CONCURRENT, 0, {}, TypeBool}},
            {"__changed", {CHANGED, 0, {}, NoValue}},
            {"__env", {GETENV, int64_t(GetenvSub::Var), {TypeStr}, TypeStr}},
            {"__sysoff", {SYS_OFFSET, 0, {TypeInt}, TypeInt}},
            {"__udp", {UDP, 0, {TypeInt, TypeInt, TypeStr, TypeInt}, TypeStr}},
            {"__resolve", {RESOLVE, 0, {TypeStr}, TypeInt}},
            {"__environ", {ENVIRON, 0, {}, strs}},
            {"__exec", {EXEC, 0, {strs, strs}, strs}},
            {"__listen", {TCP_LISTEN, int64_t(ListenSub::Listen), {TypeInt}, TypeInt}},
            {"__accept", {TCP_ACCEPT, 0, {TypeInt}, TypeTCP}},
            {"__unlisten", {TCP_LISTEN, int64_t(ListenSub::Close), {TypeInt}, NoValue}},
            {"__lport", {TCP_LISTEN, int64_t(ListenSub::Port), {TypeInt}, TypeInt}},
            // Whether a connection has nothing waiting to be read; it never waits itself.
            {"__quiet", {TCP, int64_t(TcpSub::Quiet), {TypeTCP}, TypeBool}},
            {"__stderr", {STDERR, 0, {TypeStr}, NoValue}},
            {"__proc", {PROC, 0, {strs, strs, TypeStr}, TypeProcess}},
            {"__proc_err", {PROC_ERR, 0, {TypeProcess}, TypeInt}},
            {"__vec", {RETYPE, 0, {TypeBuffer}, TypeVec}},
            {"__vbuf", {RETYPE, 0, {TypeVec}, TypeBuffer}},
            {"__vadd", {VEC_OP, int64_t(VecOpSub::Add), {TypeVec, TypeVec}, TypeVec}},
            {"__vmul", {VEC_OP, int64_t(VecOpSub::Mul), {TypeVec, TypeVec}, TypeVec}},
            {"__vplus", {VEC_OP, int64_t(VecOpSub::Plus), {TypeVec, TypeFloat}, TypeVec}},
            {"__vscale", {VEC_OP, int64_t(VecOpSub::Scale), {TypeVec, TypeFloat}, TypeVec}},
            {"__vexp", {VEC_OP, int64_t(VecOpSub::Exp), {TypeVec}, TypeVec}},
            {"__vsilu", {VEC_OP, int64_t(VecOpSub::Silu), {TypeVec}, TypeVec}},
            {"__vsum", {VEC_OP, int64_t(VecOpSub::Sum), {TypeVec}, TypeFloat}},
            {"__vmax", {VEC_OP, int64_t(VecOpSub::Max), {TypeVec}, TypeFloat}},
            {"__vindex", {VEC_OP, int64_t(VecOpSub::Index), {TypeVec, TypeFloat}, TypeInt}},
            {"__vrotate",
             {VEC_OP, int64_t(VecOpSub::Rotate), {TypeVec, TypeVec, TypeVec, TypeBool}, TypeVec}},
            {"__qmul",
             {QMAT_OP,
              int64_t(QmatSub::Quantized),
              {TypeBuffer, TypeInt, TypeInt, TypeInt, TypeVec},
              TypeVec}},
            {"__tmul",
             {QMAT_OP,
              int64_t(QmatSub::Float32),
              {TypeBuffer, TypeInt, TypeInt, TypeVec},
              TypeVec}},
            {"__sqrt", {FSQRT, 0, {TypeFloat}, TypeFloat}},
            {"__f32bits", {F32_BITS, 0, {TypeFloat}, TypeInt}},
            {"__bits", {RETYPE, 0, {TypeFloat}, TypeInt}},
            {"__float", {RETYPE, 0, {TypeInt}, TypeFloat}},
            {"__x25519", {X25519, 0, {TypeStr, TypeStr}, TypeStr}},
            {"__gcm", {AES_GCM, 0, {TypeStr, TypeStr, TypeStr, TypeStr, TypeBool}, TypeStr}},
            {"__system_roots", {SYSTEM_ROOTS, int64_t(RootsSub::System), {}, strs}},
            {"__chain_roots", {SYSTEM_ROOTS, int64_t(RootsSub::Chain), {strs}, strs}},
            {"__mask", {MASK, 0, {TypeStr, TypeStr}, TypeStr}},
            {"__utf8", {UTF8_VALID, int64_t(Utf8Sub::Valid), {TypeStr}, TypeBool}},
            // zip: the CRC-32 of the bytes
            {"__crc32", {UTF8_VALID, int64_t(Utf8Sub::Crc32), {TypeStr}, TypeInt}},
            {"__find", {FIND, 0, {TypeStr, TypeStr, TypeInt}, TypeInt}},
            // The bytes from..to of a text, for readers that keep byte positions.
            {"__cut", {STR, int64_t(StrSub::Cut), {TypeStr, TypeInt, TypeInt}, TypeStr}},
            {"__less", {STR_LESS, int64_t(StrLessSub::Forward), {TypeStr, TypeStr}, TypeBool}},
            {"__mont", {BIG_MONT, 0, {ints, ints, ints, TypeInt}, ints}},
            {"__addm", {BIG_ADDM, 0, {ints, ints, ints}, ints}},
            {"__subm", {BIG_SUBM, 0, {ints, ints, ints}, ints}},
            {"__mkdir", {DIR_MAKE, 0, {TypeStr}, TypeInt}},
            {"__rmdir", {DIR_DELETE, 0, {TypeStr}, TypeInt}},
            {"__isdir", {DIR_IS, 0, {TypeStr}, TypeBool}},
            {"__listdir", {DIR_LIST, int64_t(DirListSub::List), {TypeStr}, strs}},
            {"__rename", {RENAME, int64_t(RenameSub::Move), {TypeStr, TypeStr}, TypeInt}},
            {"__mode", {FILE_MODE, 0, {TypeStr}, TypeInt}},
            {"__chmod", {FILE_CHMOD, 0, {TypeStr, TypeInt}, TypeInt}},
            {"__unlink", {UNLINK, 0, {TypeStr}, TypeInt}},
            // Folder walks and copies that work on open folders and exclusive temporaries.
            {"__clear", {DIR_LIST, int64_t(DirListSub::Clear), {TypeStr}, strs}},
            {"__copytree", {DIR_LIST, int64_t(DirListSub::Copy), {TypeStr, TypeStr}, strs}},
            {"__copyfile", {RENAME, int64_t(RenameSub::Copy), {TypeStr, TypeStr}, strs}},
            // find: the files below a folder that a pattern matches, sorted
            {"__findtree",
             {DIR_LIST, int64_t(DirListSub::Find), {TypeStr, TypeStr}, ListOf(TypeFile)}},
            // dates: the bytes of the time-zone file at a path, or "" when it is none
            {"__zone_file", {GETENV, int64_t(GetenvSub::ZoneFile), {TypeStr}, TypeStr}},
        };
        return t;
    }();
    return *table;
}

// The primitives that become TLS_SLOT. They can't be rows of the table above because __tls_get and
// __tls_set use the session obj of the module being compiled, a type that isn't known when a table
// shared by all modules is built.
constexpr std::pair<std::string_view, TlsSlotSub> kTlsSlots[] = {{"__tls_on", TlsSlotSub::On},
                                                                 {"__tls_get", TlsSlotSub::Get},
                                                                 {"__tls_set", TlsSlotSub::Set},
                                                                 {"__tls_clear", TlsSlotSub::Clear},
                                                                 {"__tcpname", TlsSlotSub::Name}};

// The slot operation of an exact name, or nullopt, which callers take to mean that the name
// belongs to another group.
std::optional<TlsSlotSub> tlsSlot(std::string_view name) {
    for (const auto& [n, b] : kTlsSlots) {
        if (n == name) return b;
    }
    return std::nullopt;
}

}  // namespace

// What an instruction takes from and leaves on the stack, worked out from the rows that use it.
// All rows are visited even after a match, because several names may share the pair; the answer
// then doesn't depend on the map's order. No answer means either that no row has the pair, as with
// TLS_SLOT, SPAWN or JOIN, or that its rows disagree.
std::optional<PrimitiveEffect> PrimitiveEffectOf(Op op, int64_t variant) {
    std::optional<PrimitiveEffect> found;
    for (const auto& [name, p] : primitives()) {
        if (p.op != op || p.variant != variant) continue;
        PrimitiveEffect e;
        // Counted in words, not arguments: a value of two words adds 2.
        for (Type t : p.args) e.pops += t.Words();
        if (p.result != NoValue) {
            // One flag for each word pushed. The first says whether the result is counted; the
            // second word of a two-word result never is, so a counted result of two words gives
            // {true, false}.
            e.pushes.push_back(p.result.Counted());
            if (p.result.Words() == 2) e.pushes.push_back(false);
        }
        // Rows that share the pair must match in both pops and pushes. One row that differs makes
        // any single answer wrong for some name, so none is given.
        if (found && (found->pops != e.pops || found->pushes != e.pushes)) return std::nullopt;
        found = e;
    }
    return found;
}

// The 6 stands for the names with a branch of their own in internalCall: __fail, __spawn, __join,
// __tls_identity, __tls_accept and __tls_quiet. A new branch there has to be added here by hand,
// while new rows and slots count themselves.
int PrimitiveCount() {
    return static_cast<int>(primitives().size() + std::size(kTlsSlots)) + 6;
}

// The session obj of the module being compiled, for the TLS slot family.
static Type sessionType(gen& g) {
    auto it = g.cur().objs.find("session");
    // A fault and not a compile error, since only library code gets this far. The line after it
    // relies on Faultf not returning, as it would otherwise read past the end of the map.
    if (it == g.cur().objs.end()) Faultf("%s declares no obj session for the TLS slot", g.file);
    return it->second;
}

// The type a primitive will have, without compiling the call. The flag says whether the name is
// known, which the type alone couldn't, as NoValue is a proper answer for __stderr and others. The
// types given here must stay the same as those internalCall returns. __fail, __spawn and __join
// are not known here.
std::pair<Type, bool> gen::inferInternal(const ast::Call* c) {
    // In a program's own code these names mean nothing special, so they are reported as unknown
    // rather than refused.
    if (!inLibrary()) return {NoType, false};
    const std::string& name = c->Name;
    if (auto it = primitives().find(name); it != primitives().end()) {
        return {it->second.result, true};
    }
    if (name == "__tls_identity") return {TypeStr, true};
    if (name == "__tls_accept") return {NoValue, true};
    if (name == "__tls_quiet") return {TypeBool, true};
    const auto slot = tlsSlot(name);
    if (!slot) return {NoType, false};
    switch (*slot) {
        case TlsSlotSub::On:
            return {TypeBool, true};
        case TlsSlotSub::Get:
            // The only result that depends on the module being compiled; it faults when that
            // module declares no obj session.
            return {sessionType(*this), true};
        case TlsSlotSub::Name:
            return {TypeStr, true};
        // Set and Clear, which leave no value.
        default:
            return {NoValue, true};
    }
}

// Compiles the arguments from left to right, each with its wanted type, so they lie on the stack
// in the order the instruction or function takes them. NoValue on success only means that nothing
// went wrong; callers give the result type themselves.
static support::Result<Type> primitiveArgs(gen& g, const ast::Call* c,
                                           const std::vector<Type>& types) {
    if (c->Args.size() < types.size()) {
        // Too few arguments is a mistake in a library text, so it faults instead of giving an
        // error at a position.
        Faultf("%s: %s needs %d arguments, got %d", g.file, c->Name, types.size(), c->Args.size());
    }
    for (size_t i = 0; i < types.size(); i++) {
        auto t = g.value(c->Args[i], types[i]);
        if (!t) return t;
    }
    return NoValue;
}

// Lowers __spawn(f, a, b): the function value goes on the stack first and its arguments after it,
// then SPAWN takes them all. Here f must have two parameters and return nothing.
static support::Result<Type> spawnPrimitive(gen& g, const ast::Call* c) {
    if (c->Args.empty()) return Errorf(c->Pos, "__spawn needs a function");
    // No type is wanted, because the function's own type decides what the other arguments must be.
    auto f = g.value(c->Args[0], NoType);
    if (!f) return f;
    const Type ft = f.value();
    // IsFunc has to come first, as Sig is only asked of a function type. The subtraction can't
    // wrap around, since an empty argument list was turned away above.
    if (!ft.IsFunc() || ft.Sig().Result != NoValue ||
        ft.Sig().Params.size() != c->Args.size() - 1) {
        return Errorf(c->Pos, "__spawn needs a function that returns nothing, and its arguments");
    }
    // Argument 0 is the function, so argument i belongs to parameter i - 1. The i in the message
    // therefore counts the function's own arguments from 1.
    for (size_t i = 1; i < c->Args.size(); i++) {
        const Type want = ft.Sig().Params[i - 1];
        auto t = g.value(c->Args[i], want);
        if (!t) return t;
        // The wanted type is passed to value(), but the type that comes back is still compared, as
        // SPAWN is given only the function's type and not those of the values pushed.
        if (t.value() != want) {
            return Errorf(ast::Start(c->Args[i]), "argument %d of __spawn must be %s, got %s", i,
                          An(want), t.value());
        }
    }
    g.emit(SPAWN, 0, int64_t(SpawnSub::Apart), ft);
    // Recorded on the whole program, and only once the call has compiled without an error.
    g.p->Coroutines = true;
    return NoValue;
}

// Lowers a call to a primitive. The flag tells the caller whether the name was one: false means
// nothing was emitted and the name is free to be something else, while an error in a primitive's
// arguments comes back with true. Names that need more than one plain instruction are tried first,
// then the TLS slots, then the table.
std::pair<support::Result<Type>, bool> gen::internalCall(const ast::Call* c) {
    if (!inLibrary()) return {NoType, false};
    const std::string& name = c->Name;
    if (name == "__fail") {
        if (c->Args.size() < 2) Faultf("%s: __fail needs a code and a message", file);
        // The code becomes part of the instruction and never goes on the stack, so it must be
        // known while compiling. For __fail(14, "closed") only the message is pushed, and 14 is an
        // operand of FAIL.
        auto code = constValue(c->Args[0], TypeInt);
        if (!code || code->t != TypeInt) {
            return {Errorf(c->Pos, "__fail needs a fixed code"), true};
        }
        if (auto t = value(c->Args[1], TypeStr); !t) return {t, true};
        emit(FAIL, at(c->Pos), code->c.num);
        return {NoValue, true};
    }
    if (name == "__spawn") return {spawnPrimitive(*this, c), true};
    if (name == "__join") {
        emit(JOIN);
        return {NoValue, true};
    }
    if (name == "__tls_identity" || name == "__tls_accept") {
        const bool identity = name == "__tls_identity";
        auto t = primitiveArgs(
            *this, c, identity ? std::vector<Type>{TypeStr, TypeStr} : std::vector<Type>{TypeTCP});
        if (!t) return {t, true};
        // Loaded after the arguments, so the module's variable me arrives as the last parameter:
        // load_identity gets two strs and me, serve_secure the connection and me.
        loadInternal("tls.mivo", "me");
        callInternal("tls.mivo", identity ? "load_identity" : "serve_secure", c->Pos);
        // Fixed here, not read from the functions' signatures, so a change of result in tls.mivo
        // has to be made here and in inferInternal too.
        return {identity ? TypeStr : NoValue, true};
    }
    // A kept connection's check that takes the TLS session's decrypted bytes into account.
    if (name == "__tls_quiet") {
        auto t = primitiveArgs(*this, c, {TypeTCP});
        if (!t) return {t, true};
        // Unlike the two calls above, quiet takes the connection alone, without me.
        callInternal("tls.mivo", "quiet", c->Pos);
        return {TypeBool, true};
    }
    if (const auto slot = tlsSlot(name)) {
        // Every slot operation starts with the connection it is about; only Set has a second
        // argument, the session to keep.
        std::vector<Type> args{TypeTCP};
        if (*slot == TlsSlotSub::Set) args.push_back(sessionType(*this));
        auto t = primitiveArgs(*this, c, args);
        if (!t) return {t, true};
        emit(TLS_SLOT, 0, int64_t(*slot));
        // Asks inferInternal for the type, so that the slots have their result types written down
        // in one place.
        return {inferInternal(c).first, true};
    }
    auto it = primitives().find(name);
    if (it == primitives().end()) return {NoType, false};
    const primitive& prim = it->second;
    auto t = primitiveArgs(*this, c, prim.args);
    if (!t) return {t, true};
    // The arguments are on the stack by now; the position goes along with the instruction.
    emit(prim.op, at(c->Pos), prim.variant);
    return {prim.result, true};
}

// The index of a function that a library module declares itself. A name can be in the module's
// table and still belong to another module, which is why funcMod is compared as well. A miss
// faults, since the names come from the compiler or its bridges and not from a program.
int64_t gen::internalFunc(const std::string& moduleName, const std::string& func) {
    module& m = internalMod(moduleName);
    auto it = m.funcs.find(func);
    if (it == m.funcs.end() || funcMod.at(it->second) != m.index) {
        Faultf("%s has no function %s", moduleName, func);
    }
    return it->second;
}

// Emits a bare CALL: the caller must have pushed the arguments in order, and nothing here checks
// their number or types. It returns the function's index, not its result type.
int64_t gen::callInternal(const std::string& moduleName, const std::string& func, lexer::Pos pos) {
    const int64_t index = internalFunc(moduleName, func);
    emit(CALL, index, at(pos));
    return index;
}

// Pushes the value of a library module's variable and returns its type. A module without variables
// is handled like one that lacks the name: both fault.
Type gen::loadInternal(const std::string& moduleName, const std::string& var) {
    module& m = internalMod(moduleName);
    const variable* v = m.hasVars ? m.vars.find(var) : nullptr;
    if (v == nullptr) Faultf("%s has no variable %s", moduleName, var);
    // The type goes into the instruction only when the value is counted; otherwise Type(0) stands
    // in its place. The text just names the variable.
    emit(LOAD_GLOBAL, v->slot, v->typ.Words(), v->typ.Counted() ? v->typ : Type(0),
         support::Format("%s: %s", moduleName, var));
    return v->typ;
}

// Lowers a call whose name is listed among the library's bridges, either to a function of a module
// or, when the bridge has no function, to one of its variables. As in internalCall, the flag says
// whether the name was found. Without a library there are no bridges.
std::pair<support::Result<Type>, bool> gen::bridgeCall(const ast::Call* c, bool asStmt) {
    if (lib == nullptr) return {NoType, false};
    for (const LibraryBridge& b : lib->bridges) {
        if (b.call != c->Name) continue;
        if (b.func.empty()) {
            const Type t = loadInternal(b.module, b.variable);
            // As a statement the value has no user, so it is dropped by its size in words; leaving
            // it would put the stack off for the code that follows.
            if (asStmt && t != NoValue) emit(DROP, t.Words(), 0, t.Counted() ? t : Type(0));
            return {t, true};
        }
        const int64_t index = internalFunc(b.module, b.func);
        std::vector<const ast::Expr*> args(c->Args.begin(), c->Args.end());
        // Goes through shieldedCall, which is handed the arguments uncompiled, whereas
        // callInternal expects them on the stack already.
        auto t = shieldedCall(index, args, c->Pos, true);
        // The DROP is emitted only for a call that compiled and has a result. An error skips it
        // and is returned with true, since the name did belong to a bridge.
        if (t && asStmt && t.value() != NoValue) {
            emit(DROP, t->Words(), 0, t->Counted() ? t.value() : Type(0));
        }
        return {t, true};
    }
    return {NoType, false};
}

}  // namespace mivo::ir
