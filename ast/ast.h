#pragma once
// The syntax tree of one source file: 22 expression nodes, 19 statement nodes and seven other
// records, rooted in Program. Nodes live in the Program's arena and point at each other with
// plain pointers; every node carries its concrete kind, so walkers switch on Kind and cast
// with As<T>. The tree holds no types and no resolved names, only the source's shape and a
// position on every node.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ast/arena.h"
#include "lexer/token.h"

namespace mivo::ast {

// The node kinds, in three groups: expressions, statements, other records. One list drives
// the enum and the kind names.
#define MIVO_AST_EXPRS(X) \
    X(Ident)              \
    X(IntLit)             \
    X(FloatLit)           \
    X(StringLit)          \
    X(Interp)             \
    X(ListLit)            \
    X(SetLit)             \
    X(MapLit)             \
    X(TupleLit)           \
    X(Range)              \
    X(Unary)              \
    X(Binary)             \
    X(IsExpr)             \
    X(Call)               \
    X(CallValue)          \
    X(MethodCall)         \
    X(Field)              \
    X(Index)              \
    X(AppendSlot)         \
    X(ModuleRef)          \
    X(ObjLit)             \
    X(FuncLit)

#define MIVO_AST_STMTS(X) \
    X(ExprStmt)           \
    X(VarDecl)            \
    X(Assign)             \
    X(MultiAssign)        \
    X(IfStmt)             \
    X(WhileStmt)          \
    X(WalkStmt)           \
    X(TryStmt)            \
    X(ThrowStmt)          \
    X(ReturnStmt)         \
    X(SkipStmt)           \
    X(StopStmt)           \
    X(DeferStmt)          \
    X(AssertStmt)         \
    X(MatchStmt)          \
    X(Block)              \
    X(FuncDecl)           \
    X(ObjDecl)            \
    X(TraitDecl)

#define MIVO_AST_RECORDS(X) \
    X(Program)              \
    X(Import)               \
    X(Param)                \
    X(ObjFieldDecl)         \
    X(MatchCase)            \
    X(Target)               \
    X(TypeExpr)

enum class NodeKind : uint8_t {
#define MIVO_AST_ENUM(name) name,
    MIVO_AST_EXPRS(MIVO_AST_ENUM) MIVO_AST_STMTS(MIVO_AST_ENUM) MIVO_AST_RECORDS(MIVO_AST_ENUM)
#undef MIVO_AST_ENUM
};

inline constexpr int kNodeKinds = 48;
inline constexpr NodeKind kFirstStmt = NodeKind::ExprStmt;
inline constexpr NodeKind kFirstRecord = NodeKind::Program;

// The node type's name ("Ident", "IfStmt").
std::string_view NodeKindName(NodeKind kind);
inline bool IsExpression(NodeKind k) {
    return k < kFirstStmt;
}
inline bool IsStatement(NodeKind k) {
    return k >= kFirstStmt && k < kFirstRecord;
}

struct Node {
    NodeKind Kind;

  protected:
    explicit Node(NodeKind kind) : Kind(kind) {}
};

// The marker of the 22 expression nodes.
struct Expr : Node {
  protected:
    using Node::Node;
};

// The marker of the 19 statement nodes.
struct Stmt : Node {
  protected:
    using Node::Node;
};

// Every concrete node names its kind as Tag, which As<T> and Is<T> compare with.
#define MIVO_AST_NODE(name, base)                   \
    static constexpr NodeKind Tag = NodeKind::name; \
    name() : ast::base(Tag) {}

struct TypeExpr;
struct Block;
struct FuncDecl;

// A node as T when it is one, else null; null stays null.
template <class T>
T* As(Node* n) {
    return n && n->Kind == T::Tag ? static_cast<T*>(n) : nullptr;
}
template <class T>
const T* As(const Node* n) {
    return n && n->Kind == T::Tag ? static_cast<const T*>(n) : nullptr;
}
template <class T>
bool Is(const Node* n) {
    return n && n->Kind == T::Tag;
}

// A name in the tree: a view of a text that outlives the node. The parser points every use
// of a name at the one copy in its arena's table (Arena::Intern), so a use costs a pointer,
// not a string of its own.
class Name {
  public:
    Name() = default;
    explicit Name(const std::string* text) : text_(text) {}
    const std::string& str() const { return text_ ? *text_ : Empty(); }
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    std::string String() const { return str(); }
    bool empty() const { return str().empty(); }
    size_t size() const { return str().size(); }
    const char* c_str() const { return str().c_str(); }
    friend bool operator==(const Name& a, const Name& b) { return a.str() == b.str(); }
    friend bool operator==(const Name& a, std::string_view b) { return a.str() == b; }
    friend std::string operator+(std::string_view a, const Name& b) {
        return std::string(a) + b.str();
    }
    friend std::string operator+(const Name& a, std::string_view b) {
        return a.str() + std::string(b);
    }

  private:
    static const std::string& Empty();
    const std::string* text_ = nullptr;
};

// The operators of Unary and Binary, in one byte: a number in the table of their spellings.
class Operator {
  public:
    Operator() = default;
    // The operator spelled so; a spelling that is no operator is a fault of the toolchain.
    Operator(std::string_view spelling);
    Operator(const char* spelling) : Operator(std::string_view(spelling)) {}
    Operator(const std::string& spelling) : Operator(std::string_view(spelling)) {}
    const std::string& str() const;
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    std::string String() const { return str(); }
    friend bool operator==(Operator a, Operator b) { return a.id_ == b.id_; }
    friend bool operator==(Operator a, std::string_view b) { return a.str() == b; }
    friend bool operator==(Operator a, const char* b) { return a.str() == b; }
    friend bool operator==(Operator a, const std::string& b) { return a.str() == b; }

  private:
    uint8_t id_ = 0;  // 0: not yet set, spelled ""
};

// ---- Expressions

// A name used as a value: a variable, a function, a module, true, false, nil, this.
struct Ident : Expr {
    MIVO_AST_NODE(Ident, Expr)
    ast::Name Name;
    lexer::Pos Pos;
};

struct IntLit : Expr {
    MIVO_AST_NODE(IntLit, Expr)
    int64_t Value = 0;
    lexer::Pos Pos;
};

struct FloatLit : Expr {
    MIVO_AST_NODE(FloatLit, Expr)
    double Value = 0;
    lexer::Pos Pos;
};

// A string without ${...} pieces (escapes resolved), or a text piece of an Interp.
struct StringLit : Expr {
    MIVO_AST_NODE(StringLit, Expr)
    std::string Value;
    lexer::Pos Pos;
};

// A string with ${...}: text pieces as StringLit, each ${...} as the expression in it.
struct Interp : Expr {
    MIVO_AST_NODE(Interp, Expr)
    std::vector<Expr*> Parts;
    lexer::Pos Pos;
};

struct ListLit : Expr {
    MIVO_AST_NODE(ListLit, Expr)
    std::vector<Expr*> Elems;
    lexer::Pos Pos;
};

struct SetLit : Expr {
    MIVO_AST_NODE(SetLit, Expr)
    std::vector<Expr*> Elems;
    lexer::Pos Pos;
};

// {k: v, ...}; Keys[i] goes with Values[i]; {} is an empty map.
struct MapLit : Expr {
    MIVO_AST_NODE(MapLit, Expr)
    std::vector<Expr*> Keys;
    std::vector<Expr*> Values;
    lexer::Pos Pos;
};

// Several values separated by commas (return a, b); never empty.
struct TupleLit : Expr {
    MIVO_AST_NODE(TupleLit, Expr)
    std::vector<Expr*> Elems;
    lexer::Pos Pos;
};

// (a..b); Pos is the "..".
struct Range : Expr {
    MIVO_AST_NODE(Range, Expr)
    Expr* From = nullptr;
    Expr* To = nullptr;
    lexer::Pos Pos;
};

// -x or !x.
struct Unary : Expr {
    MIVO_AST_NODE(Unary, Expr)
    Operator Op;
    Expr* X = nullptr;
    lexer::Pos Pos;
};

// x op y; Op is the operator's characters; Pos is the operator.
struct Binary : Expr {
    MIVO_AST_NODE(Binary, Expr)
    Operator Op;
    Expr* X = nullptr;
    Expr* Y = nullptr;
    lexer::Pos Pos;
};

// x is T; Pos is the "is".
struct IsExpr : Expr {
    MIVO_AST_NODE(IsExpr, Expr)
    Expr* X = nullptr;
    TypeExpr* Type = nullptr;
    lexer::Pos Pos;
};

// f(a, b): a call of a function by its name.
struct Call : Expr {
    MIVO_AST_NODE(Call, Expr)
    std::string Name;
    std::vector<Expr*> Args;
    lexer::Pos Pos;
};

// A call of a value that is not a plain name, f(a)(b); Pos is the "(".
struct CallValue : Expr {
    MIVO_AST_NODE(CallValue, Expr)
    Expr* Fn = nullptr;
    std::vector<Expr*> Args;
    lexer::Pos Pos;
};

// x.name(args); Pos is the name.
struct MethodCall : Expr {
    MIVO_AST_NODE(MethodCall, Expr)
    Expr* X = nullptr;
    std::string Name;
    std::vector<Expr*> Args;
    lexer::Pos Pos;
};

// x.name; Pos is the name.
struct Field : Expr {
    MIVO_AST_NODE(Field, Expr)
    Expr* X = nullptr;
    std::string Name;
    lexer::Pos Pos;
};

// x[i]; Pos is the "[". (The index is Idx: a member cannot share its class's name.)
struct Index : Expr {
    MIVO_AST_NODE(Index, Expr)
    Expr* X = nullptr;
    Expr* Idx = nullptr;
    lexer::Pos Pos;
};

// x[], the place after a list's last element; Pos is the "[".
struct AppendSlot : Expr {
    MIVO_AST_NODE(AppendSlot, Expr)
    Expr* X = nullptr;
    lexer::Pos Pos;
};

// (import "path"): a module used inline; Pos is the "import".
struct ModuleRef : Expr {
    MIVO_AST_NODE(ModuleRef, Expr)
    std::string Path;
    lexer::Pos Pos;
};

// Point{x: 1, y: 2}: one entry per field given, at the same index in the three lists.
struct ObjLit : Expr {
    MIVO_AST_NODE(ObjLit, Expr)
    TypeExpr* Type = nullptr;
    std::vector<std::string> Names;
    std::vector<lexer::Pos> NamePos;
    std::vector<Expr*> Values;
    lexer::Pos Pos;
};

struct Param;

// ---- Other records (those that expressions and statements hold)

// One parameter: its type (always set in declarations, optional in function literals), its
// default or null, the name's position.
struct Param : Node {
    MIVO_AST_NODE(Param, Node)
    std::string Name;
    TypeExpr* Type = nullptr;
    Expr* Default = nullptr;
    lexer::Pos Pos;
};

// A function value: fn(x: int) => x * 2 (Expr set) or fn(x: int) { ... } (Body set).
struct FuncLit : Expr {
    MIVO_AST_NODE(FuncLit, Expr)
    std::vector<Param> Params;
    TypeExpr* Result = nullptr;
    ast::Expr* Expr = nullptr;
    Block* Body = nullptr;
    lexer::Pos Pos;
};

// A type as written. Known is 0 for a written type; for a record the compiler makes itself it
// is the compiler's type number plus one, and the other fields are not looked at.
struct TypeExpr : Node {
    MIVO_AST_NODE(TypeExpr, Node)
    std::string Module;
    std::string Name;
    TypeExpr* Key = nullptr;
    TypeExpr* Elem = nullptr;
    bool Set = false;
    bool Fn = false;
    bool Optional = false;
    std::optional<std::vector<TypeExpr*>> Tuple;  // present only for a several-value result
    std::vector<TypeExpr*> Params;
    TypeExpr* Result = nullptr;
    lexer::Pos Pos;
    int64_t Known = 0;

    // The written form back: "?[int]", "{str: int}", "fn(int): bool", "mod.Name", "(A, B)".
    std::string String() const;
};

// One field of an obj.
struct ObjFieldDecl : Node {
    MIVO_AST_NODE(ObjFieldDecl, Node)
    std::string Name;
    TypeExpr* Type = nullptr;
    Expr* Default = nullptr;
    lexer::Pos Pos;
    std::string Doc;
};

// One case of a match: the values that select it (at least one) and its block.
struct MatchCase : Node {
    MIVO_AST_NODE(MatchCase, Node)
    std::vector<Expr*> Values;
    Block* Body = nullptr;
};

// One target of a MultiAssign: a new typed variable (Name and Type), the discard target
// (Name "_" alone), or an existing place (X; Pos is Start of X).
struct Target : Node {
    MIVO_AST_NODE(Target, Node)
    std::string Name;
    TypeExpr* Type = nullptr;
    Expr* X = nullptr;
    lexer::Pos Pos;
};

// ---- Statements

// A call used as a statement (or the value of a => body without a result type).
struct ExprStmt : Stmt {
    MIVO_AST_NODE(ExprStmt, Stmt)
    Expr* X = nullptr;
};

// name: T = value; Pub and Lock only at the top level of a file.
struct VarDecl : Stmt {
    MIVO_AST_NODE(VarDecl, Stmt)
    std::string Name;
    TypeExpr* Type = nullptr;
    Expr* Value = nullptr;
    lexer::Pos Pos;
    bool Pub = false;
    bool Lock = false;
};

// target = value; Target is an Ident, Field, Index or AppendSlot.
struct Assign : Stmt {
    MIVO_AST_NODE(Assign, Stmt)
    Expr* Target = nullptr;
    Expr* Value = nullptr;
    lexer::Pos Pos;
};

// a, b: int, _ = value.
struct MultiAssign : Stmt {
    MIVO_AST_NODE(MultiAssign, Stmt)
    std::vector<ast::Target*> Targets;
    Expr* Value = nullptr;
    lexer::Pos Pos;
};

// Else is null, a Block (plain else) or an IfStmt (else if).
struct IfStmt : Stmt {
    MIVO_AST_NODE(IfStmt, Stmt)
    Expr* Cond = nullptr;
    Block* Then = nullptr;
    Stmt* Else = nullptr;
    lexer::Pos Pos;
};

struct WhileStmt : Stmt {
    MIVO_AST_NODE(WhileStmt, Stmt)
    Expr* Cond = nullptr;
    Block* Body = nullptr;
    lexer::Pos Pos;
};

// x.walk(a, b) { ... }; Pos is the word walk.
struct WalkStmt : Stmt {
    MIVO_AST_NODE(WalkStmt, Stmt)
    Expr* X = nullptr;
    std::vector<std::string> Vars;
    std::vector<lexer::Pos> VarPos;
    Block* Body = nullptr;
    lexer::Pos Pos;
};

// try err { ... }.
struct TryStmt : Stmt {
    MIVO_AST_NODE(TryStmt, Stmt)
    std::string Var;
    lexer::Pos VarPos;
    Block* Body = nullptr;
    lexer::Pos Pos;
};

struct ThrowStmt : Stmt {
    MIVO_AST_NODE(ThrowStmt, Stmt)
    Expr* X = nullptr;
    lexer::Pos Pos;
};

// X is null (bare return), one expression, or a TupleLit.
struct ReturnStmt : Stmt {
    MIVO_AST_NODE(ReturnStmt, Stmt)
    Expr* X = nullptr;
    lexer::Pos Pos;
};

struct SkipStmt : Stmt {
    MIVO_AST_NODE(SkipStmt, Stmt)
    lexer::Pos Pos;
};

struct StopStmt : Stmt {
    MIVO_AST_NODE(StopStmt, Stmt)
    lexer::Pos Pos;
};

// defer f(x); Call is an ExprStmt holding a Call, CallValue or MethodCall.
struct DeferStmt : Stmt {
    MIVO_AST_NODE(DeferStmt, Stmt)
    Stmt* Call = nullptr;
    lexer::Pos Pos;
};

// assert cond[, message]; Text is the condition's source text.
struct AssertStmt : Stmt {
    MIVO_AST_NODE(AssertStmt, Stmt)
    Expr* Cond = nullptr;
    Expr* Msg = nullptr;
    std::string Text;
    lexer::Pos Pos;
};

struct MatchStmt : Stmt {
    MIVO_AST_NODE(MatchStmt, Stmt)
    Expr* X = nullptr;
    std::vector<MatchCase*> Cases;
    Block* Else = nullptr;
    lexer::Pos Pos;
};

// { ... }; Pos is the "{", or the "=>" of a body written with =>.
struct Block : Stmt {
    MIVO_AST_NODE(Block, Stmt)
    std::vector<Stmt*> Stmts;
    lexer::Pos Pos;
};

// fn name(params): R { ... } or fn name(params) => value; Pos is the name.
struct FuncDecl : Stmt {
    MIVO_AST_NODE(FuncDecl, Stmt)
    bool Pub = false;
    std::string Name;
    std::vector<Param> Params;
    TypeExpr* Result = nullptr;
    Block* Body = nullptr;  // null only for a trait method without a body
    bool Arrow = false;
    lexer::Pos Pos;
};

// obj Name: Trait1, Trait2 { fields and methods }; Pos is the name.
struct ObjDecl : Stmt {
    MIVO_AST_NODE(ObjDecl, Stmt)
    std::string Name;
    bool Pub = false;
    std::vector<TypeExpr*> Traits;
    std::vector<ObjFieldDecl> Fields;
    std::vector<FuncDecl*> Methods;
    lexer::Pos Pos;
    std::string Doc;
};

// trait Name { method headers }; Pos is the name.
struct TraitDecl : Stmt {
    MIVO_AST_NODE(TraitDecl, Stmt)
    std::string Name;
    bool Pub = false;
    std::vector<FuncDecl*> Methods;
    lexer::Pos Pos;
};

// import "path" [as name]; Pos is the "import", PathPos the string.
struct Import : Node {
    MIVO_AST_NODE(Import, Node)
    std::string Path;
    std::string As;
    lexer::Pos Pos;
    lexer::Pos PathPos;
};

// One source file. It owns every node reachable from it (and any node a later stage makes
// with New), so it moves but never copies.
struct Program : Node {
    MIVO_AST_NODE(Program, Node)
    Program(Program&&) = default;
    Program& operator=(Program&&) = default;

    std::vector<ast::Import*> Imports;
    std::vector<ModuleRef*> Inline;  // every (import "...") met, in the order met
    std::vector<Stmt*> Stmts;

    template <class T>
    T* New() {
        return Nodes.New<T>();
    }
    Arena Nodes;
};

#undef MIVO_AST_NODE

// Where an expression begins: for operators and postfix forms the start of the leftmost
// operand, otherwise the node's own Pos; 0:0 for null.
lexer::Pos Start(const Expr* e);

// Walks node and everything below it in pre-order. visit(node) returning false keeps the walk
// out of that node's children. Declarations (FuncDecl, ObjDecl, TraitDecl) are visited but not
// entered; the records TypeExpr, Param, Target and MatchCase are never handed to visit. A
// FuncLit's Body is handed to visit even when null.
template <class F>
void Inspect(Node* node, F&& visit);

// The indented listing of a whole program that `mivo ast` prints.
std::string Dump(const Program& program);
// The same listing written to out as it is made.
void Dump(const Program& program, std::FILE* out);

// The same listing for a program whose items come one at a time (parser::ParseEach), written
// to out as it is made: the "Program" line, then each import and top-level statement handed
// to Item, in order. Finish writes what is left.
class Lister {
  public:
    explicit Lister(std::FILE* out);
    ~Lister();
    Lister(const Lister&) = delete;
    Lister& operator=(const Lister&) = delete;
    void Item(const Node& n);
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// ---- Inspect's non-template core: a visitor as a context and a function pointer.
using VisitFn = bool (*)(void* ctx, Node* node);
void InspectWith(Node* node, void* ctx, VisitFn fn);

template <class F>
void Inspect(Node* node, F&& visit) {
    using V = std::remove_reference_t<F>;
    InspectWith(node, const_cast<void*>(static_cast<const void*>(&visit)),
                [](void* ctx, Node* n) -> bool { return (*static_cast<V*>(ctx))(n); });
}

}  // namespace mivo::ast
