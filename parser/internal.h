#pragma once
// The parser's state and the operations its three files share: statements (parser.cpp),
// expressions and types (expr.cpp), declarations and obj literals (decl.cpp). Every operation
// returns its node, or null after recording the first error; callers pass the null straight
// up, so the first error ends the parse.
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "lexer/token.h"
#include "parser/parser.h"
#include "support/result.h"

namespace mivo::parser {

using lexer::Token;

// The words in which every parse message names the token it found.
std::string describe(const Token& t, std::string_view text);

// A message argument that formats as describe(t). Messages take it rather than the text, so
// the text is made only when the message is, and the recursive operations that can fail keep
// small stack frames.
struct Found {
    const lexer::Tokens& all;
    const Token& t;
    std::string String() const { return describe(t, all.Text(t)); }
};

// Gathers a node's children on a stack the parser keeps and copies them into the node's list
// once, at the exact size: pushed one by one, each list would grow through several blocks and
// keep room it never uses. Lists gathered inside it stack on top and are gone again before
// its next push.
template <class T>
class Gather {
  public:
    explicit Gather(std::vector<T*>& stack) : stack_(stack), base_(stack.size()) {}
    ~Gather() { stack_.resize(base_); }
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
    void push(T* x) { stack_.push_back(x); }
    void into(std::vector<T*>& out) const { out.assign(stack_.begin() + base_, stack_.end()); }

  private:
    std::vector<T*>& stack_;
    size_t base_;
};

class Parser {
  public:
    // Reads the list from toks (the top level, or one ${...} part) up to its end-of-file token.
    Parser(const lexer::Tokens& list, const Token* toks, ast::Arena& arena, int nesting = 0)
        : all(list), toks(toks), nodes(arena), nest(nesting) {}

    std::string_view note(const Token& t) const { return all.Note(t); }
    std::string_view text(const Token& t) const { return all.Text(t); }
    // An identifier's text as the tree keeps it, once per distinct name.
    ast::Name nameOf(const Token& t) { return ast::Name(nodes.Intern(text(t))); }

    // Reads from a stream's window instead: more tokens come in whenever the cursor reaches
    // the window's mark, in place, so every token already read stays where it is.
    Parser(lexer::TokenStream& stream, ast::Arena& arena)
        : all(stream.Window()), stream(&stream), nodes(arena), nest(0) {
        err = stream.Next();
        toks = stream.Window().data();
    }

    // ---- Cursor
    const Token& peek() const {
        if (toks[pos].Kind == lexer::EOF_ && stream != nullptr) [[unlikely]]
            fill(pos);
        return toks[pos];
    }
    // The token after the current one; the end of file when the current one is it.
    const Token& ahead() const {
        if (peek().Kind == lexer::EOF_) return peek();
        if (toks[pos + 1].Kind == lexer::EOF_ && stream != nullptr) [[unlikely]]
            fill(pos + 1);
        return toks[pos + 1];
    }
    bool at(int64_t kind) const { return peek().Kind == kind; }
    const Token& next() {
        const Token& t = peek();
        if (t.Kind != lexer::EOF_) pos++;
        return t;
    }
    // At the top level between two items, when the whole window has been read: lets go of it
    // and reads on from the front of it.
    void restart();
    const Token* expect(int64_t kind);
    void skipNewlines() {
        while (at(lexer::EOL)) pos++;
    }

    // Records the first error and gives null, so `return fail(...)` ends any operation.
    template <class... A>
    [[gnu::noinline, gnu::cold]] std::nullptr_t fail(lexer::Pos p, std::string_view format,
                                                     const A&... args) {
        if (!err) err = lexer::Errorf(p, format, args...);
        return nullptr;
    }

    // Kept out of line: inlined into the recursive operations, node construction would add
    // to every level's stack frame.
    template <class T>
    [[gnu::noinline]] T* make() {
        return nodes.New<T>();
    }

    // ---- Program, statements, blocks (parser.cpp)
    ast::Stmt* statement();
    ast::Block* block(std::string_view phrase);

    // ---- Expressions and types (expr.cpp)
    ast::Expr* expression() { return binary(1); }
    ast::Expr* binary(int lowest);
    ast::Expr* unary();
    ast::Expr* postfix();
    ast::Expr* primary();
    ast::TypeExpr* typeExpr();

    // ---- Declarations and obj literals (decl.cpp)
    ast::Import* importDecl();
    ast::FuncDecl* funcDecl();
    ast::ObjDecl* objDecl();
    ast::TraitDecl* traitDecl();
    // The braced members of an obj or trait (kind) named name, one a line: member parses the
    // one that starts at its token and answers false after a failure. False on any failure.
    template <class F>
    bool members(std::string_view kind, std::string_view name, F member);
    ast::Expr* objLit(ast::TypeExpr* type, lexer::Pos start);

    // ---- Nesting: every construct that deepens the tree or the parser's recursion takes one
    // level; a Level gives them back when it goes.
    class Level {
      public:
        explicit Level(Parser& p) : p_(p) {}
        ~Level() { p_.nest -= taken_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
        // Takes one more level; false (with the error recorded) past the limit.
        bool deeper() {
            taken_++;
            if (++p_.nest > kMaxNesting) {
                p_.fail(p_.peek().Pos(),
                        "nested too deep (more than %d levels); split the code up with variables "
                        "or functions",
                        kMaxNesting);
                return false;
            }
            return true;
        }

      private:
        Parser& p_;
        int taken_ = 0;
    };

    // Saves noObjLit, clears it, and puts the saved value back on every way out.
    class AllowObjLit {
      public:
        explicit AllowObjLit(Parser& p) : p_(p), saved_(p.noObjLit) { p.noObjLit = false; }
        ~AllowObjLit() { p_.noObjLit = saved_; }

      private:
        Parser& p_;
        bool saved_;
    };
    // Sets noObjLit for the head of if, while and match, and clears it again.
    class NoObjLit {
      public:
        explicit NoObjLit(Parser& p) : p_(p) { p.noObjLit = true; }
        ~NoObjLit() { p_.noObjLit = false; }

      private:
        Parser& p_;
    };

    const lexer::Tokens& all;
    const Token* toks = nullptr;
    lexer::TokenStream* stream = nullptr;
    size_t pos = 0;
    int depth = 0;
    std::vector<ast::ModuleRef*> inlineRefs;
    // The children being gathered (see Gather).
    std::vector<ast::Expr*> exprStack;
    std::vector<ast::Stmt*> stmtStack;
    bool noObjLit = false;
    // Also set by reading on in the cursor, which may meet the stream's error.
    mutable support::Error err;

  private:
    // Reads the next piece when toks[at] is the window's mark.
    [[gnu::noinline]] void fill(size_t at) const;

    ast::Arena& nodes;
    int nest;

    // Statement forms (parser.cpp).
    ast::Stmt* declaration(const char* prefix);
    ast::Stmt* multi(ast::Target* first);
    ast::Stmt* exprStatement();
    ast::Stmt* pubPrefix();
    ast::Stmt* lockPrefix();
    ast::Stmt* ifStmt();
    ast::Stmt* whileStmt();
    ast::Stmt* walkStmt(ast::Field* field);
    ast::Stmt* tryStmt();
    ast::Stmt* returnStmt();
    ast::Stmt* deferStmt();
    ast::Stmt* assertStmt();
    ast::Stmt* matchStmt();

    // Expression forms (expr.cpp).
    ast::Expr* call(const Token& name);
    bool args(std::vector<ast::Expr*>& out);
    ast::Expr* mapLit(const Token& open);
    ast::Expr* setLit(ast::Expr* first, const Token& open);
    ast::Expr* listLit(const Token& open);
    ast::Expr* funcLit(const Token& fn);
    ast::Expr* interp(const Token& str);
    ast::Expr* intLit(const Token& t);
    ast::Expr* floatLit(const Token& t);
    ast::TypeExpr* typeName(ast::Expr* e);

    // Declaration parts (decl.cpp).
    ast::FuncDecl* funcHead();
    ast::TypeExpr* resultType();
    ast::FuncDecl* arrowBody(ast::FuncDecl* f);
    ast::Expr* valueList();  // one expression, or a TupleLit of several after commas
};

}  // namespace mivo::parser
