#pragma once
// The compiler's own records: the state of one compilation (`gen`), its record of each module,
// variables, scopes and locked constants. Internal to package ir: the statement compiler, the
// expression compiler and the library lowering all work on the same `gen`. Its members show
// the language core first (the driver, scopes, statements, functions, expressions, objs,
// method calls, lambdas, editor support), then the little the built-in domains share: the
// library modules' machinery (primitives, the shield, templates). A domain's own calls are rows
// of the call registry (calls.h), lowered in the domain's file; what others call of a domain
// is in domains.h.
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "ir/fault.h"
#include "ir/module.h"
#include "ir/program.h"
#include "ir/types.h"
#include "lexer/errors.h"
#include "support/result.h"

namespace mivo::ir {

struct BuiltinCall;
struct LibrarySetup;

// The request for a library module that the compilation does not have yet. It unwinds the
// whole compilation from any depth; only tryCompile catches it, and no fault guard turns it
// into an error.
struct needModule {
    std::string name;
};

// One declared variable; scopes hold pointers to it, and the pointer is its identity (the
// narrowing table is keyed by it).
struct variable {
    std::string name;
    Type typ;
    int64_t slot = 0;  // first slot; a two-word value also takes slot + 1
    lexer::Pos pos;
    int64_t life = 0;  // 1 + its index in Program.Lives; 0 for none
    bool captured = false;
};

// One open scope: its variables by name and in declaration order. The order is the order in
// which the end of the scope releases them, so listings come out the same on every run.
class scope {
  public:
    variable* find(std::string_view name) const;
    void add(variable* v);
    // Takes the name out of the scope; false when it was not there.
    bool remove(std::string_view name);
    const std::vector<variable*>& vars() const { return order_; }

  private:
    std::vector<variable*> order_;
    std::unordered_map<std::string_view, variable*> byName_;  // views into the variables' names
};

// A locked constant: no slot, its value pushed where it is used.
struct constant {
    Type typ;
    int64_t num = 0;  // int, byte, bool, or a float's bits
    std::string str;
    lexer::Pos pos;
    bool pub = false;
};

// A variable whose optional type is known to hold a value in some region of code.
struct narrowing {
    variable* v = nullptr;
    Type t;
};

// The compiler's record of one input module: the Module itself and the names it declares.
struct module : Module {
    int index = 0;
    std::unordered_map<std::string, int64_t> funcs;  // its own functions and those it sees
    std::unordered_map<std::string, const ast::Import*> names;  // import name to its import
    scope vars;  // the top-level scope, once its top-level code has compiled
    bool hasVars = false;
    std::unordered_set<std::string> pubVars;
    std::unordered_map<std::string, constant> consts;
    // Its locks worked out ahead of its top-level code, for the obj field defaults that name
    // them before that code compiles; 0 not yet, 1 being worked out, 2 done.
    std::unordered_map<std::string, constant> ahead;
    int aheadState = 0;
    std::unordered_map<std::string, Type> objs;
    std::unordered_map<std::string, lexer::Pos> objPos;  // obj and trait names
    std::unordered_map<std::string, Type> traits;
};

// What infer gives: the type, whether the expression is an untyped number literal, an error.
struct inferred {
    Type t;
    bool lit = false;
    support::Error err;
};

// What constValue gives: the folded value's type and the value.
struct folded {
    Type t;
    constant c;
};

// One loop being compiled: what skip, stop and return need to leave it cleanly.
struct walk {
    int64_t copy = -1;  // slot of the walk's own copy of the collection; -1 for while and ranges
    int depth = 0;      // open scopes right after the loop opened its own
    int tries = 0;      // entries of the try stack when the loop began
    std::vector<int64_t> skips;  // JUMPs of skip, patched when the loop ends
    std::vector<int64_t> stops;  // JUMPs of stop
};

// A walk over a range a..b, with down and step applied; r is null when x is no range.
struct rangeSpec {
    const ast::Range* r = nullptr;
    bool down = false;
    const ast::Expr* step = nullptr;
};

// One defer whose hidden try is open: what each compile of its call needs.
struct deferred {
    const ast::DeferStmt* s = nullptr;
    int tryIdx = 0;             // index in the try stack of its hidden try
    int64_t level = 0;          // the try level at which the call compiles next
    std::vector<scope> scopes;  // the scopes as they were when the defer was met
    bool noted = false;         // the call compiled once already
};

// One parameter default: as written, and the fixed expression that calls receive.
struct fixedArg {
    const ast::Expr* src = nullptr;  // null for a parameter without a default
    const ast::Param* prm = nullptr;
    Type typ;
    const ast::Expr* x = nullptr;  // set once known
    std::string text;              // the default as users read it
};

// A lambda's captured variable: its name, its type at the lambda, where it was declared.
struct capture {
    std::string name;
    Type typ;
    lexer::Pos pos;
};

// What the body of a lambda needs: its environment type and the captures in field order.
struct lambdaInfo {
    Type env;
    std::vector<capture> caps;
};

// The parameters and result that the context of a lambda expects; no params when none.
struct lambdaHintT {
    std::optional<std::vector<Type>> params;
    Type result = NoType;
};

// The fixed defaults of a trait's methods and the module they are evaluated in.
struct traitDefaultsT {
    int mod = 0;
    std::vector<std::vector<fixedArg>> methods;  // one list per method, empty without defaults
};

// The state of one compilation. One per attempt; nothing of it outlives the attempt except
// the Program it fills and what the type registries gained.
struct gen {
    // The one expression that may give a tuple right now.
    const ast::Expr* tupleOK = nullptr;
    std::unordered_map<variable*, std::vector<Type>> narrowed;
    std::vector<const ast::FuncDecl*> decls;  // by function index
    bool partial = false;                     // editor mode
    lexer::Pos completeAt;                    // line 0: none
    Program* p = nullptr;
    std::string file;  // the current module's Name
    std::unordered_map<std::string, int64_t> strIdx;
    std::vector<scope> scopes;  // innermost last
    std::vector<int64_t> marks;
    int64_t slots = 0;
    std::unordered_map<std::string, lexer::Pos> ended;
    std::unordered_map<std::string, lexer::Pos> flagPos;
    std::vector<int64_t> tries;
    std::vector<walk> walks;       // open loops of the current function, innermost last
    std::vector<deferred> defers;  // defers whose hidden try is open, outermost first
    std::unordered_map<int64_t, std::vector<fixedArg>> defaults;  // by function index
    // Syntax the compiler makes itself; nodes have no virtual destructor, so each keeps its own.
    std::deque<std::unique_ptr<ast::Node, void (*)(ast::Node*)>> madeNodes;
    template <class N>
    N* makeNode() {
        N* n = new N;
        madeNodes.emplace_back(n, [](ast::Node* x) { delete static_cast<N*>(x); });
        return n;
    }
    // The names of the syntax the compiler makes, as long as its nodes live.
    ast::Arena madeNames;
    ast::Name madeName(std::string_view text) { return ast::Name(madeNames.Intern(text)); }
    int64_t tryLevel = 0;
    int64_t maxSlots = 0;
    std::vector<lexer::Pos> funcPos;
    std::vector<int> funcMod;
    std::vector<bool> funcPub;
    int64_t fn = -1;
    std::unordered_map<std::string, lexer::Pos> globals;
    std::unordered_map<std::string, lexer::Pos> freed;
    std::vector<module>* mods = nullptr;
    std::unordered_map<int64_t, Type> methodOf;
    std::unordered_map<Type, lexer::Pos> objDecl;
    int mod = 0;
    std::unordered_set<std::string> pubVars;
    std::unordered_map<std::string, int> internal;
    // Set when library functions are lowered only once reached: by function index, whether
    // an instruction named it.
    bool reachedOnly = false;
    std::vector<bool> reached;
    // Whether the program may be listed or navigated: false for one compiled only to be run,
    // which keeps neither the uses editors navigate (Program::Refs) nor the listing words of
    // its instructions; on a large source they cost more than its code.
    bool keepsListing = true;
    // Program::Notes by text, so each listing word is kept once.
    std::unordered_map<std::string, uint32_t> noteIds;

    // Storage of every variable of the compilation; a deque keeps their addresses.
    std::deque<variable> varStore;

    // ---- The driver (compile.cpp)
    module& cur() { return (*mods)[mod]; }
    int mainModule() const { return static_cast<int>(mods->size()) - 1; }
    bool inLibrary() { return cur().Internal; }
    // An error of module m as the caller sees it: a plain positioned error of any module but
    // the main one gets that module's Name in front.
    support::Error wrapIn(support::Error err, int m) const;
    bool note(const support::Error& err);
    template <class Step>
    support::Error guarded(bool afterErrors, Step&& step);
    support::Error stmtOn(ast::Stmt* s);
    void share(module& m);
    support::Error importNames(module& m);
    support::Error undefined(const std::string& name, lexer::Pos pos);
    // The library module of that name in this attempt, or the request for it.
    module& internalMod(const std::string& name);

    // ---- Scopes, variables and slots (scope.cpp)
    void openScope();
    void closeScope();
    void dropScope(size_t index, bool atEnd);
    int64_t reserve(int64_t words);
    void bornSlot(int64_t slot);
    void born(variable* v);
    void diedFrom(int64_t slot);
    support::Error declare(const ast::VarDecl* d);
    support::Error checkName(const std::string& name, lexer::Pos pos);
    support::Result<variable*> newVar(const std::string& name, Type t, lexer::Pos pos);
    variable* lookup(std::string_view name) const;
    support::Result<Type> resolveType(const ast::TypeExpr* t);
    void load(const variable* v);
    void store(variable* v, bool replacing);

    // ---- Statements (stmt.cpp)
    support::Error stmt(ast::Stmt* s);
    support::Error stmts(const std::vector<ast::Stmt*>& list);
    support::Error block(const ast::Block* b);
    support::Error ifStmt(const ast::IfStmt* s);
    support::Error exprStmt(const ast::ExprStmt* s);
    support::Error throwStmt(const ast::ThrowStmt* s);
    support::Error assertStmt(const ast::AssertStmt* s);  // assert.cpp
    support::Error assign(const ast::Assign* a);
    support::Error assignVar(const ast::Assign* a, const ast::Ident* target);
    support::Result<Type> container(const ast::Expr* x);
    support::Error key(const ast::Expr* k, Type c);
    support::Error index(const ast::Expr* k);
    support::Error element(const ast::Expr* v, Type c, std::string_view format,
                           const std::string& described);
    int64_t at(lexer::Pos pos);
    int64_t intern(const std::string& text);
    int64_t emit(Op op, int64_t arg = 0, int64_t b = 0, Type t = 0, std::string_view note = {});
    // What lowering only what is reached counts as reached: the functions an instruction
    // names, and one that data of the program holds (an obj field's default).
    void reach(Op op, int64_t arg, Type t);
    void reachFunc(int64_t index);
    bool isReached(int64_t index) const;
    // The record of a function left without a body: one FUNC, then an instruction no road
    // knows, so that a call the reachability missed stops the run as a fault.
    void noBody(int64_t index);

    // ---- Loops (flow.cpp)
    walk newWalk(int64_t copy) const;
    support::Error whileStmt(const ast::WhileStmt* s);
    support::Error walkStmt(const ast::WalkStmt* s);
    support::Result<rangeSpec> rangeOf(const ast::Expr* x);
    support::Error rangeStep(const ast::Expr* e);
    support::Error rangeWalk(const ast::WalkStmt* w, const rangeSpec& spec);
    support::Error skipOrStop(const ast::Stmt* s);

    // ---- Try and defer (trydefer.cpp)
    // Leaves the open try at that index of the try stack.
    support::Error leaveTry(size_t index);
    support::Error tryStmt(const ast::TryStmt* s);
    support::Error deferRest(const ast::DeferStmt* d, const std::vector<ast::Stmt*>& rest);
    support::Error runDefer(deferred& r);
    support::Error matchStmt(const ast::MatchStmt* s);
    support::Error matchCases(const ast::MatchStmt* s, Type t);

    // ---- Functions and module members (funcs.cpp)
    support::Error declareFunc(const ast::FuncDecl* d);
    support::Error function(int64_t index, const ast::FuncDecl* d);
    support::Error returnStmt(const ast::ReturnStmt* s);
    // Several results (tuples.cpp): the value of a return in function `index`, and the
    // statement that takes a call's results apart.
    support::Error returnTuple(int64_t index, const ast::Expr* x, Type t);
    support::Error multiAssign(const ast::MultiAssign* s);
    support::Error callFunc(const ast::Call* c, int64_t index);
    support::Result<Type> moduleVar(int m, const ast::Field* f);
    support::Result<Type> moduleCall(int m, const ast::MethodCall* c, bool asStmt);
    support::Error resolveDefaults();

    // ---- Parameter defaults (defaults.cpp)
    support::Error paramDefaults(int64_t index, const std::vector<ast::Param>& params,
                                 const std::vector<Type>& types, size_t leading);
    support::Error defaultForm(fixedArg& a);
    support::Result<const ast::Expr*> fixedValue(fixedArg& a, int m);
    support::Result<std::vector<const ast::Expr*>> withDefaults(int64_t index,
                                                                const std::vector<ast::Expr*>& args,
                                                                size_t leading, lexer::Pos pos,
                                                                const std::string& name);
    std::string paramText(int64_t index, size_t param);
    // The imported module an expression names, or -1.
    int moduleOf(const ast::Expr* e, bool record);

    // ---- Expressions (expr.cpp)
    support::Result<Type> value(const ast::Expr* e, Type want);
    support::Result<Type> value0(const ast::Expr* e, Type want);
    // Whether e converts a json and want, an optional, is to go to the conversion whole.
    bool jsonToOptional(const ast::Expr* e, Type want);
    support::Error valueOfType(const ast::Expr* e, Type want, const std::string& name);
    // Compiles e wanting `want`; a value of another type is the error of format (its %s the
    // type given) at e.
    support::Error valueAs(const ast::Expr* e, Type want, std::string_view format);
    inferred infer(const ast::Expr* e);
    // infer for a compiled argument whose type is checked first: a convert(...) that nothing
    // gives a target, or an expression that gives nothing or no type, is the error
    // (convert.cpp). A function argument is inferred with its hint.
    inferred inferFixed(const ast::Expr* e, const lambdaHintT* hint = nullptr);
    support::Result<folded> constValue(const ast::Expr* e, Type want);
    // While set, constValue also finds the locks that the top-level code has not declared yet.
    bool locksAhead = false;
    // Module m's lock of this name as its declaration folds, or null (expr.cpp).
    const constant* lockAhead(int m, const std::string& name);
    support::Result<folded> foldBinary(const ast::Binary* b, Type want);  // fold.cpp
    void pushConst(const constant& c);
    support::Error lockDecl(const ast::VarDecl* d);
    support::Error call(const ast::Call* c);
    support::Result<Type> callValue(const ast::Call* c, Type want);
    support::Result<Type> ident(const ast::Ident* id, Type want);
    support::Result<Type> unary(const ast::Unary* u, Type want);
    support::Result<Type> interp(const ast::Interp* in);
    // Operators (operators.cpp)
    support::Result<Type> binary(const ast::Binary* b, Type want);
    support::Result<Type> arith(const ast::Binary* b, Type want);
    support::Result<Type> bitwise(const ast::Binary* b, Type want);
    support::Result<Type> compare(const ast::Binary* b);
    support::Result<Type> logical(const ast::Binary* b);
    support::Result<Type> operandType(const ast::Binary* b, Type want);
    support::Error operands(const ast::Binary* b, Type t);
    support::Result<Type> shiftType(const ast::Binary* b, Type want);
    // Literal typing (literals.cpp).
    support::Result<Type> commonType(const std::vector<ast::Expr*>& list);
    support::Result<Type> listElemType(const ast::ListLit* l, Type want);
    support::Result<Type> mapType(const ast::MapLit* m, Type want);
    support::Result<Type> setType(const ast::SetLit* s, Type want);
    // Built-in calls on containers and error fields (builtins.cpp)
    support::Result<Type> field(const ast::Field* f);
    support::Result<Type> lenValue(const ast::Call* c);
    support::Result<Type> hasValue(const ast::Call* c);
    support::Error removeStmt(const ast::Call* c);
    support::Error print(const ast::Call* c);
    support::Result<Type> errorValue(const ast::Call* c);
    support::Result<Type> pathValue(const ast::Call* c, Type t);
    // prompt and flag (prompts.cpp), convert (convert.cpp), free (free.cpp)
    support::Result<Type> prompt(const ast::Call* c, Type want);
    support::Result<int64_t> flag(const ast::Call* c, Type want);
    support::Result<Type> convert(const ast::Call* c, Type want);
    support::Error freeStmt(const ast::Call* c);
    // The open defer whose call uses this very variable, or null.
    const ast::DeferStmt* deferUses(const variable* v);
    // The type of a method call x.name(...) without compiling it (infer.cpp).
    inferred inferMethod(const ast::MethodCall* mc);
    inferred inferName(const ast::Ident* id);
    inferred inferCall(const ast::Call* c);
    inferred inferBinary(const ast::Binary* b);
    inferred inferIndex(const ast::Index* x);
    inferred inferField(const ast::Field* f);
    // The error of inferring the receiver x of a call or field whose type nothing else knows:
    // the error that compiling x would give (an undefined name, ...), which a guess of the
    // member's type must not hide. Built-in names (stdout, env, ...) give none: their members
    // are known by name.
    support::Error receiverError(const ast::Expr* x, const inferred& i);
    support::Error traitField(Type trait, const std::string& name, lexer::Pos pos,
                              const ast::Expr* x);
    // Obj and trait declarations, in the declaration passes.
    support::Error declareObj(const ast::ObjDecl* d);
    support::Error declareTrait(const ast::TraitDecl* d);
    support::Error objFields(const ast::ObjDecl* d);
    support::Error traitMethods(const ast::TraitDecl* d);
    support::Result<std::vector<const ast::FuncDecl*>> objMethods(const ast::ObjDecl* d);
    // The module of the obj where a containment cycle was found, and the error.
    std::pair<int, support::Error> objCycles();
    support::Error checkTraits(const ast::ObjDecl* d);
    support::Result<Type> resolveTuple(const ast::TypeExpr* t);

    // ---- Optionals (optionals.cpp)
    support::Result<Type> resolveOptional(const ast::TypeExpr* t);
    // Compiles e as a value of the optional type opt, boxing it when opt is boxed.
    support::Result<Type> wrap(const ast::Expr* e, Type opt);
    // Turns a non-nil optional on the stack into its element.
    void unwrap(Type opt);
    // x ?? d: the element type.
    support::Result<Type> orElse(const ast::Binary* b);
    // A comparison with nil or of an optional: the result, and whether the node was taken
    // (when not, compare handles it).
    std::pair<support::Result<Type>, bool> nilCompare(const ast::Binary* b);

    // ---- Nil narrowing (narrowing.cpp)
    // The variable's type where it is used now: its last narrowing, or its declared type.
    Type narrowedType(const variable* v) const;
    // The narrowings a condition proves where it is true and where it is false.
    std::pair<std::vector<narrowing>, std::vector<narrowing>> narrows(const ast::Expr* cond);
    // Applies the narrowings; undoNarrow takes them back, the last first.
    void narrow(const std::vector<narrowing>& list);
    void undoNarrow(const std::vector<narrowing>& list);
    // Ends the narrowings of every variable that the node assigns anywhere inside it.
    void unnarrow(ast::Node* n);

    // ---- Objs (objs.cpp)
    std::unordered_map<Type, const ast::ObjDecl*> objAst;
    support::Result<ObjDefault> objDefault(const ast::Expr* e, const std::string& field, Type t);
    std::pair<Type, bool> objNamed(const std::string& module, const std::string& name);
    support::Result<Type> objLit(const ast::ObjLit* lit);
    support::Result<Type> construct(Type t, const std::vector<ast::Expr*>& args, lexer::Pos pos);
    support::Error callWithSelf(int64_t index, const std::vector<ast::Expr*>& args, lexer::Pos pos);
    support::Error shieldedMethod(int64_t index, const ast::MethodCall* c);
    support::Result<int64_t> objField(Type t, const std::string& name, lexer::Pos pos,
                                      const ast::Expr* x);
    support::Result<Type> objFieldRead(const ast::Field* f, Type t);
    support::Error setField(const ast::Assign* a, const ast::Field* f, Type t);

    // ---- Traits (traits.cpp)
    std::unordered_map<Type, traitDefaultsT> traitDefaults;

    // ---- Method calls (dispatch.cpp)
    support::Result<Type> method(const ast::MethodCall* c, Type want, bool asStmt);
    // The registry's row of a call on a built-in module's bare name, or null (calls.h).
    const BuiltinCall* moduleRow(const ast::MethodCall* c);
    // Whether a receiver of type t has no method of the call's name whatever it is called
    // with, and the error that says so.
    bool lacksMethod(const ast::MethodCall* c, Type t);
    support::Error noMethod(const ast::MethodCall* c, Type t);

    // ---- Function values (funcvalues.cpp)
    Type pushFunc(int64_t index);
    std::optional<std::pair<int64_t, Type>> methodOfType(const ast::Field* f);
    support::Result<std::optional<int64_t>> traitCode(const ast::Field* f);
    // The type, whether a method named through its obj or trait applied, and an error.
    std::pair<std::optional<Type>, support::Error> methodValue(const ast::Field* f, bool emitCode);
    std::optional<Type> inferMethodValue(const ast::Field* f);
    // A call through a function value: the arguments, then the value that push leaves.
    support::Result<Type> callValue(Type fnType, const std::vector<ast::Expr*>& args,
                                    lexer::Pos pos, bool asStmt,
                                    const std::function<support::Error()>& push,
                                    const std::string& name);
    // A call of a variable: the result, whether the name is a variable, and an error.
    std::pair<support::Result<Type>, bool> callVariable(const ast::Call* c, bool asStmt);
    support::Result<Type> callExpr(const ast::CallValue* c, bool asStmt);

    // ---- Lambdas (lambdas.cpp)
    std::unordered_map<int64_t, lambdaInfo> lambdas;
    support::Result<std::pair<std::vector<Type>, Type>> lambdaSig(const ast::FuncLit* lit,
                                                                  const lambdaHintT& hint);
    inferred inferArg(const ast::Expr* e, const lambdaHintT& hint);
    std::vector<std::string> captures(const ast::FuncLit* lit);
    support::Result<Type> lambda(const ast::FuncLit* lit, const lambdaHintT& hint);
    void lambdaEnter(int64_t index, const lambdaInfo& info);
    // A variable the compiler declares itself (self, a lambda's environment and copies):
    // slots reserved and entered in the scope, without the checks of a program's names.
    variable* ownVar(scope& in, const std::string& name, Type t, lexer::Pos pos);
    // Stores the value on top of the stack, worked out from e, into a variable of its own in the
    // innermost scope (" argument N", N counting held) and adds it to held.
    void holdArg(std::vector<variable*>& held, const ast::Expr* e, Type t);
    // The check of a lambda written with => that is wanted to give nothing.
    support::Error lambdaArrow(int64_t index, const ast::FuncDecl* d);

    // ---- spawn and wait (wait.cpp)
    support::Error spawnCall(const ast::Call* c);
    support::Result<Type> waitCall(const ast::Call* c, bool asStmt);
    support::Result<Type> waitList(const ast::Call* c, bool asStmt);
    // The call of the written pair of functions that runs f over the list.
    support::Result<Type> waitOver(const ast::Call* c, Type elem, Type fn);
    // Writes the pair of wait.mivo for the element, result and function types; gives the
    // index of all_N__.
    int64_t waitFuncs(Type elem, Type result, Type fn);
    inferred inferWait(const ast::Call* c);

    // ---- JSON values (json.cpp)
    // Leaves a json value; true when it is a new one that nothing else holds.
    support::Result<bool> jsonValue(const ast::Expr* e);
    // jsonValue, copied when it is not new, for a place that must own it.
    support::Error jsonElem(const ast::Expr* e, lexer::Pos pos);
    // Emits what takes the inner list or map of a json, then the element access.
    using jsonAccessor = std::function<support::Result<Type>(Type inner)>;
    support::Result<Type> jsonIndex(const ast::Expr* idx, lexer::Pos pos,
                                    const jsonAccessor& access);
    support::Result<Type> jsonIndexValue(const ast::Index* ix);
    // convert between a json and another type, the value of type `from` compiled.
    support::Result<Type> convertJson(const ast::Call* c, Type from, Type want);
    // j[] = v and j[k] = v on a json value: the change lands in the node j refers to.
    support::Error jsonAppend(const ast::AppendSlot* slot, const ast::Expr* v);
    support::Error jsonSetElem(const ast::Index* ix, const ast::Expr* v);
    // After a json value to walk: its inner map (two variables) or list, and that type.
    Type jsonWalkInner(const ast::WalkStmt* s);

    // ---- is-expressions and matching by type (is.cpp)
    support::Result<Type> isExpr(const ast::IsExpr* e);
    // The JSON kind a type expression names in an is test, and whether it names one.
    std::pair<int64_t, bool> isKind(const ast::TypeExpr* t);
    // Nothing when t is an obj type that is r, else the error at pos about testing x for it.
    support::Error isObjType(const ast::Expr* x, Type r, Type t, lexer::Pos pos);
    support::Error matchTypes(const ast::MatchStmt* m, Type r);

    // ---- Lists, maps and sets (collections.cpp)
    support::Result<Type> listLit(const ast::ListLit* l, Type want);
    support::Result<Type> mapLit(const ast::MapLit* m, Type want);
    support::Result<Type> setLit(const ast::SetLit* s, Type want);
    support::Result<Type> indexValue(const ast::Index* ix);
    // A walk over a list, map or set (a range walk is rangeWalk's).
    support::Error collectionWalk(const ast::WalkStmt* s);

    // ---- Navigation references (scope.cpp)
    void ref(lexer::Pos use, std::string_view name, int64_t defFile, lexer::Pos def,
             std::string info);
    void refVar(const variable* v, lexer::Pos use);
    void refFile(int m, lexer::Pos use, std::string_view name);

    // ---- Navigation references of functions, types and fields (navigation.cpp)
    void refFunc(int64_t index, lexer::Pos use, std::string_view name);
    void refType(Type t, lexer::Pos use, std::string_view name);
    void refField(Type obj, int64_t field, lexer::Pos use);
    void refTraitMethod(Type trait, size_t method, lexer::Pos use);
    // The header of function i: "fn add(a: int, b: int): int".
    std::string signature(int64_t index);

    // ---- Completion for editors (complete.cpp)
    // Whether the node at pos is where an editor asked for completion.
    bool completing(lexer::Pos pos);
    support::Error complete(bool member, std::vector<Item> items);
    support::Error completeNames();
    support::Error completeTypes();
    support::Error completeMember(const ast::Expr* x);
    // The pub objs and traits of an imported module, after "module." in a written type.
    support::Error completeModuleTypes(int m);
    std::vector<Item> typeItems(bool builtins);
    std::vector<Item> members(Type t);
    std::string objItemInfo(const std::string& name, Type obj);

    // ==== What the built-in domains share. Each domain file lowers its calls in functions of
    // its own that take the gen and lists them as rows of the call registry (calls.h); what
    // the core or another domain calls of it is declared in domains.h.

    // ---- Library modules: primitives, calls into them, the shield, templates
    const LibrarySetup* lib = nullptr;
    // Obj types that library modules declared in earlier attempts of this compilation, by name;
    // a new attempt takes over their records (objs.cpp).
    std::unordered_map<std::string, Type>* libraryObjs = nullptr;
    // Written template functions by module and key, and the trees they were parsed into.
    std::unordered_map<std::string, int64_t> written;
    std::vector<std::unique_ptr<ast::Program>> templateTrees;
    // A call of an internal primitive (only inside a library module): the result, and whether
    // the name was one; inferInternal gives the result type without emitting anything.
    std::pair<support::Result<Type>, bool> internalCall(const ast::Call* c);
    std::pair<Type, bool> inferInternal(const ast::Call* c);
    // A function or top-level variable of a library module; a missing one is a fault.
    int64_t internalFunc(const std::string& moduleName, const std::string& func);
    int64_t callInternal(const std::string& moduleName, const std::string& func, lexer::Pos pos);
    Type loadInternal(const std::string& moduleName, const std::string& var);
    // The test bridges of the setup: the result, and whether the call was one.
    std::pair<support::Result<Type>, bool> bridgeCall(const ast::Call* c, bool asStmt);
    // Emits body inside a try block whose handler raises the error again at pos.
    support::Error shield(lexer::Pos pos, const std::function<support::Error()>& body);
    // A call of function `index` with the arguments compiled for its parameters; with shielded
    // set, the arguments are evaluated first and only the call runs inside the shield.
    support::Result<Type> shieldedCall(int64_t index, const std::vector<const ast::Expr*>& args,
                                       lexer::Pos pos, bool shielded);
    // Compiles n operands (one(i) leaves operand i) into variables of their own, made at
    // where(i), then calls function `index` with them inside the shield.
    support::Error heldCall(int64_t index, size_t n,
                            const std::function<support::Error(size_t)>& one,
                            const std::function<lexer::Pos(size_t)>& where, lexer::Pos pos);
    // Writes the template's functions into the library module once per key; gives the index
    // of the first one.
    int64_t writeFuncs(const std::string& moduleName, const std::string& key, std::string text,
                       const std::unordered_map<std::string, Type>& types);
    // fill (fill.cpp).
    support::Error fillCall(const ast::Call* c);

    // ---- Files and folders (paths.cpp): the calls into folder.mivo.
    // One operand of such a call: compiles a value the function takes as it is.
    using operand = std::function<support::Result<Type>()>;
    support::Result<Type> folderCall(std::string_view fn, const std::vector<operand>& ops,
                                     lexer::Pos pos, bool shielded);
    operand textOperand(const ast::Expr* e, std::string message);
    operand pathOperand(const ast::Expr* e);

    // ---- html (htmlgen.cpp): the setter calls renamed for the library, kept while compiling.
    std::vector<std::unique_ptr<ast::MethodCall>> renamedCalls;
};

// Narrowings in force while it lives: applied when made, taken back on every way out.
class narrowScope {
  public:
    narrowScope(gen& g, std::vector<narrowing> list);
    ~narrowScope();
    // Applies more narrowings, taken back with the others.
    void add(const std::vector<narrowing>& more);
    narrowScope(const narrowScope&) = delete;
    narrowScope& operator=(const narrowScope&) = delete;

  private:
    gen& g_;
    std::vector<narrowing> list_;
};

// The signature a lambda's context asks for: a function type (or an optional of one) gives
// its parameters and result; anything else gives none.
lambdaHintT lambdaHint(Type want);
// The first return with a value in the block, not looking inside function literals.
const ast::ReturnStmt* valueReturn(const ast::Block* b);
// "it has no methods", "it has area", "it has a, b and c".
std::string traitMethodList(const Trait& t);
// The field names joined by ", ", or "no fields".
std::string fieldNames(const Obj& o);
// The method names but init and those beginning with "__", in byte order, joined by ", ".
std::string methodNames(const Obj& o);
// The module's base name: the last element of its path, less ".mivo".
std::string moduleBase(const std::string& name);

// The names of the trait's obj types joined by ", ", or "none yet".
std::string implNames(const Trait& r);

// Whether name is one of names.
bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names);
// The methods a file has beyond its path parts: read, write, add, exists, delete, size, open.
bool IsFileMethod(std::string_view name);

// How messages name an expression: a name, an indexed value followed by "[...]", or "this".
std::string describe(const ast::Expr* e);
// Operand checks that compiled and folded operators share (operators.cpp).
support::Error notArith(const ast::Binary* b, Type t);
support::Error bitType(const ast::Binary* b, Type t);
support::Error shiftCount(const ast::Binary* b, Type t);
// The value of an integer literal, also negated any number of times; false for anything else.
std::pair<int64_t, bool> constInt(const ast::Expr* e);
// The text of a literal usable as a key (a quoted text, decimal digits, true or false), to find
// one written twice in a literal; false for anything else.
std::pair<std::string, bool> literalKey(const ast::Expr* e);
// A flag name: an ASCII letter, then letters, digits, - and _.
bool validFlagName(std::string_view name);
// The default of a flag written directly (a text, true or false, a number), with its type;
// nothing for any other expression.
std::optional<Flag> flagDefault(const ast::Expr* d, Type want);
// Whether CONVERT may turn a value of type a into one of type b.
bool convertible(Type a, Type b);
// The error of a convert(...) at pos whose context gives no type to convert to.
support::Error openConvert(lexer::Pos pos);
// Whether values of a type can become json, and whether a json can become one; seen holds the
// obj types being checked.
bool jsonableIn(Type t, std::unordered_set<int64_t>& seen);
bool fromJsonableIn(Type t, std::unordered_set<int64_t>& seen);
// The error for indexing a set.
support::Error noSetIndex(lexer::Pos q, const ast::Expr* x);
support::Error setElemError(lexer::Pos pos, Type t);
support::Error keyTypeError(lexer::Pos pos, Type t);
// The list surely ends in a return or a throw (or in a loop it cannot leave).
bool returns(const std::vector<ast::Stmt*>& list);
// The list holds a stop that leaves the loop whose body it is.
bool stops(const std::vector<ast::Stmt*>& list);
// The block always returns or throws, or its last statement is skip or stop.
bool exits(const ast::Block* b);

// The error for using a value of the optional type t where its element is wanted.
support::Error maybeNil(const ast::Expr* e, Type t);
// The error for a value of tuple type t where one value is wanted.
support::Error tupleError(const ast::Expr* e, Type t);
// "first" to "fifth", then "6th", "7th", ... for the index k from 0.
std::string ordinal(size_t k);

// The text with `from` replaced by `to`: every occurrence, or only the first.
std::string ReplaceText(std::string text, std::string_view from, std::string_view to,
                        bool all = true);

// A construct this compiler does not compile yet: a positioned error, so a program that uses
// it stops cleanly with a message that says why.
support::Error notYet(lexer::Pos pos, std::string_view what);
// The error with the library's hidden html setter names put back as programs write them.
support::Error htmlNames(support::Error err);

// What a program may already name whose module is not built yet: a built-in module before a
// ".", a built-in call, or a library type ("m.*" in the table stands for every type of m).
enum class Pending { Module, Call, Type };
bool NotYetBuilt(Pending kind, std::string_view name);

// ASCII letters, digits and "_", not starting with a digit: a name a program can write, so no
// hidden variable of the compiler's own.
bool plainName(std::string_view name);

// Hover texts of types: "obj P {\n    x: int\n}", "trait Shape {\n    fn area(): float\n}".
std::string objInfo(Type obj);
std::string traitInfo(Type trait);

// The error value that ends a compilation at the completion point.
const support::Error& completionFound();

// With afterErrors set, a fault inside the step (most likely caused by what an earlier error
// left behind) becomes the error "ir: " and the fault's text instead of ending the command.
// The request for a library module always passes on.
template <class Step>
support::Error gen::guarded(bool afterErrors, Step&& step) {
    if (!afterErrors) return step();
    try {
        return step();
    } catch (const needModule&) {
        throw;
    } catch (const InternalError& e) {
        return support::NewError("ir: " + e.Text());
    } catch (const std::exception& e) {
        return support::NewError(std::string("ir: ") + e.what());
    }
}

}  // namespace mivo::ir
