// The program level, every statement form, variable declarations, multiple targets and blocks.
#include "parser/parser.h"

#include <algorithm>
#include <cassert>

#include "parser/internal.h"
#include "support/utf8.h"

namespace mivo::parser {

using namespace mivo::lexer;
using namespace mivo::ast;

namespace {

// These three node kinds are what may stand alone as a statement or follow defer; exprStatement
// and deferStmt refuse any other expression, so a new call-like node has to be added here to be
// usable in either place.
bool isCall(const Expr* e) {
    return Is<Call>(e) || Is<CallValue>(e) || Is<MethodCall>(e);
}

// Checked by exprStatement before it consumes the '=', so the error points at the '=' itself.
bool isAssignable(const Expr* e) {
    return Is<Ident>(e) || Is<Field>(e) || Is<Index>(e) || Is<AppendSlot>(e);
}

// Gives depth back on every way out of a block.
struct DepthGuard {
    // Refers to the parser's own depth counter, which statement() reads to refuse fn, pub, lock,
    // obj and trait inside a block. It is separate from nest, which limits how deep constructs may
    // go.
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { depth++; }
    ~DepthGuard() { depth--; }
};

// The condition's text for an assert message: as written when it stands on one line, else
// its runs of non-blank characters joined by single blanks.
std::string conditionText(std::string_view text) {
    // Text on one line is returned byte for byte, with any double blanks inside it kept. Only text
    // with a line break goes through the loop below: "a ==", a newline and four blanks, then "b"
    // comes out as "a == b".
    if (text.find('\n') == std::string_view::npos) return std::string(text);
    std::string out;
    size_t i = 0;
    bool inRun = false;
    while (i < text.size()) {
        support::Decoded d = support::DecodeRune(text, i);
        // A byte sequence that does not decode counts as non-blank, so it is copied through
        // unchanged instead of being dropped.
        bool space = support::IsSpace(d.rune) && d.valid;
        if (space) {
            inRun = false;
        } else {
            // The blank is written when the next run starts, not when the last one ends, and never
            // before the first run. The result therefore has no blank at either end.
            if (!inRun && !out.empty()) out += ' ';
            inRun = true;
            out.append(text.substr(i, static_cast<size_t>(d.length)));
        }
        // The loop moves by whole decoded characters, so it relies on length being at least one
        // even for an invalid sequence.
        i += static_cast<size_t>(d.length);
    }
    return out;
}

}  // namespace

// Consumes the current token and returns its address when the kind matches. On a mismatch the
// cursor stays where it is, the error is recorded and the result is null, so callers can test it
// directly.
const Token* Parser::expect(int64_t kind) {
    const Token& t = peek();
    if (t.Kind == kind) return &next();
    // A stray '..' gets its own message whatever kind was wanted, because a range without its
    // parentheses shows up here as an unexpected token.
    if (t.Kind == DOTDOT) {
        return fail(
            t.Pos(),
            "a range is written in its own parentheses, and walked: (0..5).walk(i) { ... }");
    }
    return fail(t.Pos(), "expected %s, found %s", KindName(kind), Found{all, t});
}

// peek and ahead come here when they meet an end-of-file token while reading a stream, then read
// toks[at] again. A real end returns at once; at the mark, More puts the next tokens in place from
// that index on. Nothing is returned on failure: the error lands in err, unless an earlier one is
// there, and topLevel picks it up.
void Parser::fill(size_t at) const {
    if (!IsMark(toks[at])) return;
    if (support::Error e = stream->More()) {
        if (!err) err = e;
    }
}

// Does nothing for a plain token list, or while tokens remain before the mark. Otherwise Next
// replaces the window's contents, so no Token reference taken earlier may be used afterwards; that
// is why only topLevel calls it, between items. toks is not set again, so this relies on the
// window keeping its tokens at the same address.
void Parser::restart() {
    if (stream == nullptr || !IsMark(toks[pos])) return;
    if (support::Error e = stream->Next()) {
        if (!err) err = e;
    }
    pos = 0;
}

namespace {

// About how many bytes of nodes a whole tree of a source of n bytes takes: ordinary code makes
// ten to fifteen times its size.
size_t expectedTree(size_t n) {
    // A 2,000-byte source gives an expectation of 20,000 bytes, the low end of that range. It is
    // only a hint passed to the arena.
    return n * 10;
}

// Readies a tree for a source: its chunks, and room for its top-level statements, of which
// there are no more than the source's line ends and one. Room that goes unused is never
// touched, while a list grown by doubling would leave its old blocks behind in the heap.
void startTree(Program& prog, std::string_view source) {
    prog.Nodes.Expect(expectedTree(source.size()));
    // A source with three line ends reserves four slots. The bound holds because topLevel accepts
    // a statement only when an end of line or the end of the file follows it.
    prog.Stmts.reserve(static_cast<size_t>(std::count(source.begin(), source.end(), '\n')) + 1);
}

// The top level of a file: each import and statement goes to take as soon as it is read.
template <class Take>
support::Error topLevel(Parser& p, Take&& take) {
    // Once a statement has been taken, an import is no longer picked out below. It goes to
    // statement() instead, which answers with the message that imports belong at the top.
    bool readStatement = false;
    for (;;) {
        // Each pass starts here with no item half read, the one point where the window can be let
        // go.
        p.restart();
        const Token& t = p.peek();
        if (t.Kind == EOL) {
            p.next();
            continue;
        }
        // A stream's error leaves a plain end of file behind it.
        if (t.Kind == EOF_) return p.err;
        // An import followed by a colon is left to statement(), which reports it as a reserved
        // word used as a variable name.
        if (t.Kind == IMPORT && p.ahead().Kind != COLON && !readStatement) {
            Import* imp = p.importDecl();
            if (imp == nullptr) return p.err;
            // The end of line is checked but not consumed; the next pass skips it like a blank
            // line. Two items on one line stop here.
            if (!p.at(EOL) && !p.at(EOF_)) {
                p.fail(p.peek().Pos(), "expected end of line after the import, found %s",
                       Found{p.all, p.peek()});
                return p.err;
            }
            // The at() calls above may have read on in the stream and recorded its error although
            // the import itself parsed. Without this check, the item would be handed to take
            // before the failure is noticed.
            if (p.err) return p.err;
            take(imp);
            continue;
        }
        Stmt* s = p.statement();
        if (s == nullptr) return p.err;
        if (!p.at(EOL) && !p.at(EOF_)) {
            p.fail(p.peek().Pos(), "expected end of line after the statement, found %s",
                   Found{p.all, p.peek()});
            return p.err;
        }
        // As with imports, looking at the token after the statement can set err, so it is tested
        // again before the statement is handed over.
        if (p.err) return p.err;
        take(s);
        readStatement = true;
    }
}

}  // namespace

support::Result<Program> Parse(const Tokens& toks) {
    // The cursor does no bounds checks. It stays inside the list because next() never moves past
    // an end-of-file token, so the list must end with one.
    assert(!toks.empty() && toks.back().Kind == EOF_);
    Program prog;
    startTree(prog, toks.Source());
    Parser p(toks, toks.data(), prog.Nodes);
    // The nodes live in prog.Nodes, and the two lists hold plain pointers into it. The cast to
    // Stmt holds because topLevel passes nothing but imports and statements.
    support::Error err = topLevel(p, [&](Node* n) {
        if (auto* imp = As<Import>(n)) {
            prog.Imports.push_back(imp);
        } else {
            prog.Stmts.push_back(static_cast<Stmt*>(n));
        }
    });
    if (err) return err;
    prog.Inline = std::move(p.inlineRefs);
    return prog;
}

// Keeps no tree: each item is built in one arena, shown to the callback and then wiped. The
// callback must not hold on to the node or to anything it points to after returning. Items before
// an error have already been delivered when the error comes back.
support::Error ParseEach(const Tokens& toks, const std::function<void(const Node&)>& each) {
    assert(!toks.empty() && toks.back().Kind == EOF_);
    Arena nodes;
    const Arena::Mark empty = nodes.Here();
    Parser p(toks, toks.data(), nodes);
    return topLevel(p, [&](Node* n) {
        each(*n);
        // Emptied together with the arena, so that no reference gathered for one item outlives the
        // nodes of that item.
        p.inlineRefs.clear();
        nodes.Rewind(empty);
    });
}

namespace {

// A parse error stands only when the rest of the source has no token error: reading the whole
// list first would have met that one before parsing anything.
support::Error tokenErrorFirst(TokenStream& stream, support::Error err) {
    // Runs only when there is an error, and reads the remaining windows just to see whether one
    // fails. This overwrites the window, so the parser must be finished with its tokens by then.
    // When nothing further fails, the original error is returned.
    while (err && !stream.Done()) {
        if (support::Error e = stream.Next()) return e;
    }
    return err;
}

}  // namespace

support::Result<Program> Parse(TokenStream& stream) {
    Program prog;
    // Uses the source text before any token has been read; the parser's constructor on the next
    // line fetches the first window. If that fetch fails, the error sits in p.err and topLevel
    // returns it.
    startTree(prog, stream.Window().Source());
    Parser p(stream, prog.Nodes);
    support::Error err = topLevel(p, [&](Node* n) {
        if (auto* imp = As<Import>(n)) {
            prog.Imports.push_back(imp);
        } else {
            prog.Stmts.push_back(static_cast<Stmt*>(n));
        }
    });
    if (err) return tokenErrorFirst(stream, err);
    prog.Inline = std::move(p.inlineRefs);
    return prog;
}

support::Error ParseEach(TokenStream& stream, const std::function<void(const Node&)>& each) {
    Arena nodes;
    const Arena::Mark empty = nodes.Here();
    Parser p(stream, nodes);
    // The argument is evaluated before the call, so the whole parse has ended when tokenErrorFirst
    // starts to read the stream on.
    return tokenErrorFirst(stream, topLevel(p, [&](Node* n) {
                               each(*n);
                               p.inlineRefs.clear();
                               nodes.Rewind(empty);
                           }));
}

// Chooses the form from the first token, with one token of lookahead for the colon. The token
// after the statement is left unread, and topLevel, block and the other callers decide what may
// follow.
Stmt* Parser::statement() {
    const Token& t = peek();
    // Tested before the switch, so that "if: int = 1" is reported as a reserved word instead of
    // failing inside ifStmt with a less useful message.
    if (IsKeyword(t.Kind) && ahead().Kind == COLON) {
        return fail(t.Pos(), "%s is a reserved word and cannot be a variable", text(t));
    }
    switch (t.Kind) {
        case IDENT:
            if (ahead().Kind == COLON) return declaration(nullptr);
            return exprStatement();
        case IF:
            return ifStmt();
        case ELSE:
            // ifStmt and matchStmt consume the else that belongs to them, so one that arrives here
            // has no owner.
            return fail(t.Pos(), "else without a matching if");
        case TRY:
            return tryStmt();
        case THROW: {
            next();
            auto* s = make<ThrowStmt>();
            // t is still usable after next(): within one item the stream only adds tokens in
            // place, and the window is not replaced until restart.
            s->Pos = t.Pos();
            if (!(s->X = expression())) return nullptr;
            return s;
        }
        case SKIP: {
            next();
            auto* s = make<SkipStmt>();
            s->Pos = t.Pos();
            return s;
        }
        case STOP: {
            next();
            auto* s = make<StopStmt>();
            s->Pos = t.Pos();
            return s;
        }
        case FN:
            if (depth > 0) {
                return fail(t.Pos(),
                            "functions can only be defined at the top level of the program, not "
                            "inside a block");
            }
            return funcDecl();
        case RETURN:
            return returnStmt();
        case IMPORT:
            // topLevel takes the well-placed imports itself, so one that gets here comes after a
            // statement or stands inside a block.
            return fail(t.Pos(),
                        "imports go at the top of the file, before the other statements; inside "
                        "code, use (import \"...\").name");
        case PUB:
            if (depth > 0) {
                return fail(t.Pos(),
                            "pub only goes before top-level functions and variables, not inside a "
                            "block");
            }
            return pubPrefix();
        case LOCK:
            if (depth > 0) {
                return fail(t.Pos(),
                            "lock only goes before top-level declarations, not inside a block or "
                            "function");
            }
            return lockPrefix();
        case OBJ:
            if (depth > 0) {
                return fail(t.Pos(),
                            "obj types can only be declared at the top level of a file, not inside "
                            "a block");
            }
            return objDecl();
        case WHILE:
            return whileStmt();
        case TRAIT:
            if (depth > 0) {
                return fail(t.Pos(),
                            "traits can only be declared at the top level of a file, not inside a "
                            "block");
            }
            return traitDecl();
        case DEFER:
            return deferStmt();
        case ASSERT:
            return assertStmt();
        case MATCH:
            return matchStmt();
        default:
            return exprStatement();
    }
}

// Reads a whole expression first and lets the next token decide what it was: '(' after a field
// named walk starts a loop, ',' several targets, '=' an assignment. With none of these it must be
// a call, so "f(x)" passes and "x + 1" is refused.
Stmt* Parser::exprStatement() {
    const Token& first = peek();
    Expr* x = expression();
    if (x == nullptr) return nullptr;
    // Relies on expression() handing back x.walk as a Field with its '(' still unread, so that the
    // names in the parentheses can be read as loop variables and not as arguments.
    if (auto* f = As<Field>(x); f && f->Name == "walk" && at(LPAREN)) return walkStmt(f);
    if (at(COMMA)) {
        auto* t = make<Target>();
        // A lone _ is stored by name, with neither X nor Type set, the same form that multi gives
        // it in later positions.
        if (auto* id = As<Ident>(x); id && id->Name == "_") {
            t->Name = id->Name;
            t->Pos = id->Pos;
        } else {
            t->X = x;
            t->Pos = Start(x);
        }
        return multi(t);
    }
    if (at(ASSIGN)) {
        if (!isAssignable(x)) {
            return fail(peek().Pos(),
                        "cannot assign to this; the left side of = must be a variable, x[i] or "
                        "x[]");
        }
        next();
        auto* a = make<Assign>();
        a->Target = x;
        a->Pos = first.Pos();
        if (!(a->Value = expression())) return nullptr;
        return a;
    }
    if (!isCall(x)) {
        return fail(first.Pos(),
                    "this expression does nothing on its own; a statement must be a call like "
                    "print(...)");
    }
    auto* s = make<ExprStmt>();
    s->X = x;
    return s;
}

// name: T = value, or the first typed target of several. prefix is "pub" or "lock" when one
// stands before the name: those mark a single variable, so several targets are refused.
Stmt* Parser::declaration(const char* prefix) {
    // The callers have already seen an identifier and a colon, so both are consumed without a
    // check.
    const Token& name = next();
    next();  // ':'
    TypeExpr* type = typeExpr();
    if (type == nullptr) return nullptr;
    // The comma is left for multi, whose loop expects to start on it.
    if (at(COMMA)) {
        if (prefix != nullptr) {
            return fail(peek().Pos(),
                        "%s goes before one variable (%s x: int = 1), not before several "
                        "targets; declare them without it",
                        prefix, prefix);
        }
        auto* t = make<Target>();
        t->Name = text(name);
        t->Type = type;
        t->Pos = name.Pos();
        return multi(t);
    }
    if (!at(ASSIGN)) {
        return fail(peek().Pos(),
                    "expected '=' after the type, found %s (variables need a value: %s: %s = ...)",
                    Found{all, peek()}, text(name), *type);
    }
    next();
    auto* v = make<VarDecl>();
    v->Name = text(name);
    v->Type = type;
    v->Pos = name.Pos();
    if (!(v->Value = expression())) return nullptr;
    return v;
}

// Called with the first target built and the cursor on the comma after it. In "a, b: int, _ =
// f()", a arrives as an expression, b gets a name and a type, and _ only a name. The right side is
// a single expression, so a comma after it is left for the caller to refuse.
Stmt* Parser::multi(Target* first) {
    auto* m = make<MultiAssign>();
    m->Targets.push_back(first);
    m->Pos = first->Pos;
    while (at(COMMA)) {
        next();
        auto* t = make<Target>();
        const Token& tok = peek();
        if (tok.Kind == IDENT && ahead().Kind == COLON) {
            next();
            next();
            t->Name = text(tok);
            t->Pos = tok.Pos();
            if (!(t->Type = typeExpr())) return nullptr;
        } else if (tok.Kind == IDENT && text(tok) == "_") {
            next();
            t->Name = text(tok);
            t->Pos = tok.Pos();
        } else {
            if (!(t->X = expression())) return nullptr;
            t->Pos = Start(t->X);
        }
        m->Targets.push_back(t);
    }
    if (!expect(ASSIGN)) return nullptr;
    if (!(m->Value = expression())) return nullptr;
    return m;
}

// Each branch parses the declaration as if pub were not there and then sets Pub on the finished
// node; a null from a failed parse is passed on.
Stmt* Parser::pubPrefix() {
    next();  // pub
    const Token& t = peek();
    switch (t.Kind) {
        case FN: {
            FuncDecl* f = funcDecl();
            if (f) f->Pub = true;
            return f;
        }
        case OBJ: {
            ObjDecl* o = objDecl();
            if (o) o->Pub = true;
            return o;
        }
        case TRAIT: {
            TraitDecl* d = traitDecl();
            if (d) d->Pub = true;
            return d;
        }
        case LOCK: {
            // For "pub lock x: int = 1", statement() reaches lockPrefix, which sets Lock, and Pub
            // is added here. The depth check in statement() passes because pub itself was accepted
            // only at depth 0.
            Stmt* s = statement();
            if (auto* v = As<VarDecl>(s)) v->Pub = true;
            return s;
        }
        case IDENT:
            if (ahead().Kind == COLON) {
                Stmt* s = declaration("pub");
                if (auto* v = As<VarDecl>(s)) v->Pub = true;
                return s;
            }
            // An identifier without a colon is no declaration and falls through to the error
            // below.
            break;
        default:
            break;
    }
    return fail(t.Pos(),
                "pub goes before fn, obj, trait or a variable declaration (pub fn f() ... or pub "
                "x: int = 1), found %s",
                Found{all, t});
}

// Only a variable declaration may follow, so "lock pub x: int = 1" is refused; with both words,
// pub comes first.
Stmt* Parser::lockPrefix() {
    next();  // lock
    const Token& t = peek();
    if (t.Kind != IDENT || ahead().Kind != COLON) {
        return fail(t.Pos(), "lock goes before a declaration: lock PI: float = 3.14, found %s",
                    Found{all, t});
    }
    Stmt* s = declaration("lock");
    if (auto* v = As<VarDecl>(s)) v->Lock = true;
    return s;
}

Stmt* Parser::returnStmt() {
    const Token& kw = next();
    auto* r = make<ReturnStmt>();
    r->Pos = kw.Pos();
    // A bare return leaves X null. The closing brace counts as an end too, so "{ return }" works
    // on one line.
    if (at(EOL) || at(EOF_) || at(RBRACE)) return r;
    if (!(r->X = valueList())) return nullptr;
    return r;
}

Stmt* Parser::deferStmt() {
    const Token& kw = next();
    Expr* x = expression();
    if (x == nullptr) return nullptr;
    if (!isCall(x)) {
        return fail(Start(x),
                    "defer runs a call when the block ends: defer f(...) or defer x.close()");
    }
    auto* call = make<ExprStmt>();
    call->X = x;
    auto* d = make<DeferStmt>();
    d->Call = call;
    d->Pos = kw.Pos();
    return d;
}

Stmt* Parser::assertStmt() {
    const Token& kw = next();
    const Token& first = peek();
    auto* a = make<AssertStmt>();
    a->Pos = kw.Pos();
    if (!(a->Cond = expression())) return nullptr;
    // The cursor stands just after the condition, so the token before it is the condition's last.
    // This must be read before the comma and message are consumed. The index is in range because
    // assert itself was consumed.
    const Token& last = toks[pos - 1];
    std::string_view src = all.Source();
    // Off and End are offsets into the source. For "assert a == b" the condition runs from 7 to
    // 13, giving the six bytes "a == b". If the range does not fit the source, Text is left unset.
    if (last.End >= first.Off && last.End <= src.size()) {
        a->Text = conditionText(src.substr(first.Off, last.End - first.Off));
    }
    if (at(COMMA)) {
        next();
        if (!(a->Msg = expression())) return nullptr;
    }
    return a;
}

Stmt* Parser::ifStmt() {
    const Token& kw = next();
    auto* s = make<IfStmt>();
    s->Pos = kw.Pos();
    {
        // Keeps the '{' after the condition from being read as the start of an obj literal. The
        // scope ends before the block is parsed, so literals are allowed again in the body.
        NoObjLit head(*this);
        if (!(s->Cond = expression())) return nullptr;
    }
    if (at(ASSIGN)) return fail(peek().Pos(), "'=' assigns a value; use '==' to compare");
    if (!(s->Then = block("after the if condition"))) return nullptr;
    // An else may stand on a later line, so line ends are skipped to look for it. When there is
    // none, the cursor must go back: the caller requires an end of line or '}' after the statement
    // and would otherwise see the next statement. Going back works with a stream too, since tokens
    // already read stay in place.
    size_t saved = pos;
    skipNewlines();
    if (!at(ELSE)) {
        pos = saved;
        return s;
    }
    next();
    if (at(IF)) {
        // Each else if hangs one level below the one before.
        Level lv(*this);
        // The level is held while the recursive call runs, so a chain of else if adds up and meets
        // the nesting limit before the recursion grows without bound.
        if (!lv.deeper() || !(s->Else = ifStmt())) return nullptr;
    } else {
        if (!(s->Else = block("after else"))) return nullptr;
    }
    return s;
}

Stmt* Parser::whileStmt() {
    const Token& kw = next();
    // Tested before the condition is parsed, because expression() would otherwise take the brace
    // for the start of a value.
    if (at(LBRACE)) {
        return fail(peek().Pos(),
                    "while needs a condition; for a loop that goes on until stop, write while "
                    "true { ... }");
    }
    auto* s = make<WhileStmt>();
    s->Pos = kw.Pos();
    {
        NoObjLit head(*this);
        if (!(s->Cond = expression())) return nullptr;
    }
    if (at(ASSIGN)) return fail(peek().Pos(), "'=' assigns a value; use '==' to compare");
    if (!(s->Body = block("after the while condition"))) return nullptr;
    return s;
}

// Entered from exprStatement with the cursor on '('. Only the receiver and position of the field
// are used; the Field node does not become part of the loop. At least one variable is required, so
// "x.walk()" fails on the ')'.
Stmt* Parser::walkStmt(Field* field) {
    next();  // (
    auto* w = make<WalkStmt>();
    w->X = field->X;
    w->Pos = field->Pos;
    for (;;) {
        const Token& t = peek();
        if (t.Kind != IDENT) {
            return fail(t.Pos(),
                        "expected a variable name in walk(...), found %s (e.g. nums.walk(n) { "
                        "... })",
                        Found{all, t});
        }
        next();
        // Vars and VarPos grow together: the entry at an index in one belongs to the same index in
        // the other.
        w->Vars.emplace_back(text(t));
        w->VarPos.push_back(t.Pos());
        if (!at(COMMA)) break;
        next();
    }
    if (!expect(RPAREN)) return nullptr;
    // The arrow arrives as two tokens, '-' and '>', hence the lookahead. It is caught here to give
    // a more helpful message than block's "expected '{'".
    if (at(MINUS) && ahead().Kind == GT) {
        return fail(peek().Pos(),
                    "walk needs no ->; write the block right after it: x.walk(n) { ... }");
    }
    if (!(w->Body = block("after walk(...)"))) return nullptr;
    return w;
}

Stmt* Parser::tryStmt() {
    const Token& kw = next();
    const Token& t = peek();
    if (t.Kind == LPAREN) return fail(t.Pos(), "write try without parentheses: try err { ... }");
    if (t.Kind != IDENT) {
        return fail(t.Pos(),
                    "expected an error variable after try, found %s (e.g. try err { ... })",
                    Found{all, t});
    }
    next();
    auto* s = make<TryStmt>();
    s->Var = text(t);
    s->VarPos = t.Pos();
    s->Pos = kw.Pos();
    // block takes the phrase as a view, so the string has to live in this frame until the call
    // returns. For a variable err, a missing brace reads "expected '{' after try err".
    std::string phrase = "after try ";
    phrase += text(t);
    if (!(s->Body = block(phrase))) return nullptr;
    return s;
}

Stmt* Parser::matchStmt() {
    const Token& kw = next();
    auto* m = make<MatchStmt>();
    m->Pos = kw.Pos();
    {
        NoObjLit head(*this);
        if (!(m->X = expression())) return nullptr;
    }
    if (!at(LBRACE)) {
        return fail(peek().Pos(), "expected '{' after the value of match, found %s",
                    Found{all, peek()});
    }
    const Token& open = next();
    bool sawElse = false;
    // Each pass reads one case or the closing brace. sawElse makes else both unique and last:
    // after it, only line ends and '}' are accepted.
    for (;;) {
        skipNewlines();
        const Token& t = peek();
        if (t.Kind == EOF_) {
            return fail(t.Pos(), "expected '}' to close the match opened at %s, found end of file",
                        open.Pos());
        }
        if (t.Kind == RBRACE) {
            next();
            // Else is not counted among Cases, so a match with nothing but an else is refused as
            // well.
            if (m->Cases.empty()) {
                return fail(kw.Pos(),
                            "match needs cases: match x { 1 { ... } 2, 3 { ... } else { ... } }");
            }
            return m;
        }
        if (t.Kind == ELSE) {
            if (sawElse) return fail(t.Pos(), "a match has one else");
            next();
            sawElse = true;
            if (!(m->Else = block("after else"))) return nullptr;
        } else {
            if (sawElse) return fail(t.Pos(), "else is the last case of a match");
            auto* c = make<MatchCase>();
            for (;;) {
                Expr* v;
                {
                    // Each value may be followed directly by its block, so the brace needs the
                    // same protection as in the head. The guard is set anew for each value, and is
                    // gone before the block is parsed.
                    NoObjLit head(*this);
                    v = expression();
                }
                if (v == nullptr) return nullptr;
                c->Values.push_back(v);
                if (!at(COMMA)) break;
                next();
                // Values may continue on the next line, but only after a comma; without one, the
                // block must follow.
                skipNewlines();
            }
            if (!(c->Body = block("after the case's values"))) return nullptr;
            m->Cases.push_back(c);
        }
        // The token is only checked; the next pass skips the line end or handles the brace.
        if (!at(EOL) && !at(RBRACE)) {
            return fail(peek().Pos(), "expected a new line after the case's block, found %s",
                        Found{all, peek()});
        }
    }
}

// The phrase completes the message "expected '{' ..., found ..." and tells the reader which
// construct wanted the block.
Block* Parser::block(std::string_view phrase) {
    const Token& open = peek();
    if (open.Kind != LBRACE) {
        return fail(open.Pos(), "expected '{' %s, found %s", phrase, Found{all, open});
    }
    Level lv(*this);
    // Checked before the brace is consumed, so the error points at the '{' that went too deep. The
    // failed level is given back too, as deeper() counts it before testing.
    if (!lv.deeper()) return nullptr;
    next();
    DepthGuard guard(depth);
    auto* b = make<Block>();
    b->Pos = open.Pos();
    // Nested blocks use the same stmtStack above this one's base and have removed their entries by
    // the time statement() returns. A failed return skips into(), and the destructor drops what
    // was gathered.
    Gather<Stmt> stmts(stmtStack);
    for (;;) {
        skipNewlines();
        const Token& t = peek();
        if (t.Kind == EOF_) {
            return fail(t.Pos(), "expected '}' to close the block opened at %s, found end of file",
                        open.Pos());
        }
        if (t.Kind == RBRACE) {
            next();
            stmts.into(b->Stmts);
            return b;
        }
        Stmt* s = statement();
        if (s == nullptr) return nullptr;
        stmts.push(s);
        const Token& after = peek();
        // The separator is left for the top of the loop. A '}' may follow directly, so "{ f() }"
        // needs no line end, while two statements on one line are refused below.
        if (after.Kind == EOL || after.Kind == RBRACE) continue;
        if (after.Kind == EOF_) {
            return fail(after.Pos(),
                        "expected '}' to close the block opened at %s, found end of file",
                        open.Pos());
        }
        return fail(after.Pos(), "expected end of line after the statement, found %s",
                    Found{all, after});
    }
}

}  // namespace mivo::parser
