// Declarations that give a file its shape (functions, objs, traits, imports) and obj literals.
#include "parser/internal.h"
#include "support/utf8.h"

namespace mivo::parser {

using namespace mivo::lexer;
using namespace mivo::ast;

// Reads fn name(params): result and stops in front of the body, so that funcDecl can demand one
// and traitDecl can do without. On a failure it returns null once the error is recorded.
FuncDecl* Parser::funcHead() {
    next();  // fn
    const Token& name = peek();
    if (name.Kind != IDENT) {
        return fail(name.Pos(), "expected a function name after fn, found %s", Found{all, name});
    }
    next();
    auto* f = make<FuncDecl>();
    f->Name = text(name);
    f->Pos = name.Pos();
    if (!at(LPAREN)) {
        return fail(peek().Pos(),
                    "expected '(' after fn %s, found %s (a function without parameters is written "
                    "fn %s() { ... })",
                    text(name), Found{all, peek()}, text(name));
    }
    next();
    while (!at(RPAREN)) {
        const Token& p = peek();
        if (p.Kind != IDENT) {
            return fail(p.Pos(),
                        "expected a parameter name, found %s (parameters are written name: type)",
                        Found{all, p});
        }
        next();
        if (!at(COLON)) {
            return fail(peek().Pos(),
                        "expected ':' and a type after parameter %s, found %s (e.g. %s: int)",
                        text(p), Found{all, peek()}, text(p));
        }
        next();
        Param param;
        param.Name = text(p);
        param.Pos = p.Pos();
        if (!(param.Type = typeExpr())) return nullptr;
        if (at(ASSIGN)) {
            next();
            if (!(param.Default = expression())) return nullptr;
        }
        f->Params.push_back(std::move(param));
        if (!at(COMMA)) break;
        next();
    }
    if (!expect(RPAREN)) return nullptr;
    // An arrow written -> arrives as the two tokens MINUS and GT. Caught here it gets a message
    // that shows the right form; in a trait, where the body is optional, it would otherwise only
    // be reported as a missing end of line.
    if (at(MINUS) && ahead().Kind == GT) {
        return fail(peek().Pos(),
                    "write the return type after a colon, like a variable's type: fn %s(...): "
                    "type { ... }",
                    f->Name);
    }
    if (at(COLON)) {
        next();
        if (!(f->Result = resultType())) return nullptr;
    }
    return f;
}

// One type is returned as it is, while (int, str) becomes a TypeExpr whose Tuple holds both. The
// loop reads a type before it looks for the closing parenthesis, so () and (int, str,) fail in
// typeExpr.
TypeExpr* Parser::resultType() {
    if (!at(LPAREN)) return typeExpr();
    const Token& open = next();
    auto* t = make<TypeExpr>();
    t->Pos = open.Pos();
    t->Tuple.emplace();
    for (;;) {
        TypeExpr* e = typeExpr();
        if (e == nullptr) return nullptr;
        t->Tuple->push_back(e);
        if (!at(COMMA)) break;
        next();
    }
    if (!expect(RPAREN)) return nullptr;
    if (t->Tuple->size() == 1) {
        return fail(open.Pos(),
                    "parentheses list several results, (int, str); one is written without them: %s",
                    (*t->Tuple)[0]->String());
    }
    return t;
}

FuncDecl* Parser::funcDecl() {
    FuncDecl* f = funcHead();
    if (f == nullptr) return nullptr;
    if (at(ARROW)) return arrowBody(f);
    f->Body = block(f->Result ? "after the return type" : "after the function's parameters");
    return f->Body ? f : nullptr;
}

// Reads a, b, c as one TupleLit of three, but hands back a single value without a wrapper, so that
// => a + b stays a plain expression. A comma at the end fails, since an expression must follow
// each one.
Expr* Parser::valueList() {
    Expr* first = expression();
    if (first == nullptr || !at(COMMA)) return first;
    auto* t = make<TupleLit>();
    t->Elems.push_back(first);
    t->Pos = Start(first);
    while (at(COMMA)) {
        next();
        Expr* e = expression();
        if (e == nullptr) return nullptr;
        t->Elems.push_back(e);
    }
    return t;
}

// Wraps the value after => in a Block of one statement, so Body is filled just as it is for a body
// in braces. It changes the FuncDecl it is given and returns the same one, or null on failure.
FuncDecl* Parser::arrowBody(FuncDecl* f) {
    const Token& arrow = next();
    skipNewlines();
    const Token& t = peek();
    if (t.Kind == EOF_ || t.Kind == RBRACE) {
        return fail(t.Pos(), "expected an expression after =>, found %s (fn %s(...) => a + b)",
                    Found{all, t}, f->Name);
    }
    // A map or set literal starts with { too, so as the value of an arrow it needs parentheses: =>
    // ({1: 2}).
    if (t.Kind == LBRACE) {
        return fail(t.Pos(),
                    "write either => expression or { ... }, not both: fn %s(...) => a + b, or fn "
                    "%s(...) { ... }",
                    f->Name, f->Name);
    }
    Expr* value = valueList();
    if (value == nullptr) return nullptr;
    auto* body = make<Block>();
    body->Pos = arrow.Pos();
    // fn f(): int => g() returns the value of g(), whereas fn f() => g() has no result and just
    // evaluates it as a statement.
    if (f->Result) {
        auto* r = make<ReturnStmt>();
        r->X = value;
        r->Pos = Start(value);
        body->Stmts.push_back(r);
    } else {
        auto* s = make<ExprStmt>();
        s->X = value;
        body->Stmts.push_back(s);
    }
    f->Body = body;
    f->Arrow = true;
    return f;
}

// Runs the braces of an obj or a trait. The callback gets the first token of a member while the
// parser still stands on it; it must consume the whole member and return true, or record an error
// with fail and return false, because members adds no error of its own in that case.
template <class F>
bool Parser::members(std::string_view kind, std::string_view name, F member) {
    if (!at(LBRACE)) {
        fail(peek().Pos(), "expected '{' after %s %s, found %s", kind, name, Found{all, peek()});
        return false;
    }
    const Token& open = next();
    for (;;) {
        skipNewlines();
        const Token& t = peek();
        if (t.Kind == EOF_) {
            fail(t.Pos(), "expected '}' to close %s %s opened at %s, found end of file", kind, name,
                 open.Pos());
            return false;
        }
        if (t.Kind == RBRACE) {
            next();
            return true;
        }
        if (!member(t)) return false;
        // Two members can't share a line, but the last may stand right before the closing brace,
        // as in obj P { x: int }. End of file passes here so that the next turn reports the
        // unclosed brace and where it opened.
        if (!at(EOL) && !at(RBRACE) && !at(EOF_)) {
            fail(peek().Pos(), "expected end of line, found %s", Found{all, peek()});
            return false;
        }
    }
}

ObjDecl* Parser::objDecl() {
    const Token& kw = peek();
    // In pub obj P the comment belongs to pub, the first word of the declaration, so it's looked
    // up there. This has to happen before next(), while pos is still the index of obj.
    std::string doc(pos > 0 && toks[pos - 1].Kind == PUB ? note(toks[pos - 1]) : note(kw));
    next();
    const Token& name = peek();
    if (name.Kind != IDENT) {
        return fail(name.Pos(), "expected the obj's name after obj, found %s", Found{all, name});
    }
    next();
    auto* o = make<ObjDecl>();
    o->Name = text(name);
    o->Pos = name.Pos();
    o->Doc = std::move(doc);
    if (at(COLON)) {
        next();
        for (;;) {
            TypeExpr* t = typeExpr();
            if (t == nullptr) return nullptr;
            o->Traits.push_back(t);
            if (!at(COMMA)) break;
            next();
        }
    }
    const bool ok = members("obj", o->Name, [&](const Token& t) {
        if (t.Kind == IDENT && ahead().Kind == COLON) {
            next();
            next();
            ObjFieldDecl field;
            field.Name = text(t);
            field.Pos = t.Pos();
            if (!(field.Type = typeExpr())) return false;
            if (at(ASSIGN)) {
                next();
                if (!(field.Default = expression())) return false;
            }
            // The comment at the end of the field's line adds to the one above it.
            if (at(EOL) && !note(peek()).empty()) {
                const std::string both = std::string(note(t)) + " " + std::string(note(peek()));
                field.Doc = support::TrimSpace(both);
            } else {
                field.Doc = note(t);
            }
            o->Fields.push_back(std::move(field));
            return true;
        }
        if (t.Kind == FN) {
            FuncDecl* m = funcDecl();
            if (m == nullptr) return false;
            o->Methods.push_back(m);
            return true;
        }
        fail(t.Pos(), "expected a field (name: type) or a method (fn ...) in obj %s, found %s",
             o->Name, Found{all, t});
        return false;
    });
    return ok ? o : nullptr;
}

TraitDecl* Parser::traitDecl() {
    next();  // trait
    const Token& name = peek();
    if (name.Kind != IDENT) {
        return fail(name.Pos(), "expected the trait's name after trait, found %s",
                    Found{all, name});
    }
    next();
    auto* d = make<TraitDecl>();
    d->Name = text(name);
    d->Pos = name.Pos();
    if (at(COLON)) {
        return fail(peek().Pos(),
                    "a trait can't include other traits (yet); list their methods in it");
    }
    const bool ok = members("trait", d->Name, [&](const Token& t) {
        if (t.Kind == IDENT && ahead().Kind == COLON) {
            fail(t.Pos(),
                 "a trait has only methods, no fields; ask for the value with a method: fn "
                 "%s(): type",
                 text(t));
            return false;
        }
        if (t.Kind != FN) {
            fail(t.Pos(), "expected a method (fn name(...): type) in trait %s, found %s", d->Name,
                 Found{all, t});
            return false;
        }
        // funcHead rather than funcDecl, because a trait's method may end after its header. Body
        // then stays null, which sets it apart from a method that brings a body of its own.
        FuncDecl* m = funcHead();
        if (m == nullptr) return false;
        if (at(LBRACE)) {
            if (!(m->Body = block("after the method's header"))) return false;
        } else if (at(ARROW)) {
            if (!arrowBody(m)) return false;
        }
        d->Methods.push_back(m);
        return true;
    });
    return ok ? d : nullptr;
}

Import* Parser::importDecl() {
    const Token& kw = next();
    const Token& path = peek();
    // A path with ${...} would have a value only at run time, so just plain strings pass.
    if (path.Kind != STRING || all.HasParts(path)) {
        return fail(path.Pos(),
                    "import needs a file's path in quotes, e.g. import \"utils\", found %s",
                    Found{all, path});
    }
    next();
    auto* imp = make<Import>();
    imp->Path = text(path);
    imp->Pos = kw.Pos();
    imp->PathPos = path.Pos();
    // Here as is no keyword but an identifier compared by its text, so primary still takes it as a
    // name elsewhere.
    if (at(IDENT) && text(peek()) == "as") {
        next();
        const Token& alias = peek();
        if (alias.Kind != IDENT) {
            return fail(alias.Pos(), "expected a name after as, found %s", Found{all, alias});
        }
        next();
        imp->As = text(alias);
    }
    return imp;
}

// The caller has already read the type and seen the brace; start is where the type begins and
// becomes the literal's position. Whether the fields exist in the type isn't checked here, and a
// name given twice is kept twice.
Expr* Parser::objLit(TypeExpr* type, lexer::Pos start) {
    const Token& open = next();  // {
    AllowObjLit allow(*this);
    Level lv(*this);
    if (!lv.deeper()) return nullptr;
    auto* o = make<ObjLit>();
    o->Type = type;
    o->Pos = start;
    for (;;) {
        const Token& t = peek();
        // Commas and line ends separate fields alike and may repeat, so blank lines and a trailing
        // comma need no case of their own.
        if (t.Kind == EOL || t.Kind == COMMA) {
            next();
            continue;
        }
        if (t.Kind == RBRACE) {
            next();
            return o;
        }
        if (t.Kind == EOF_) {
            return fail(t.Pos(), "expected '}' to close the %s opened at %s, found end of file",
                        *type, open.Pos());
        }
        if (t.Kind == IDENT && ahead().Kind == COLON) {
            next();
            next();
            Expr* v = expression();
            if (v == nullptr) return nullptr;
            // The three lists run in parallel: index i in each belongs to the same field, so they
            // must grow together.
            o->Names.emplace_back(text(t));
            o->NamePos.push_back(t.Pos());
            o->Values.push_back(v);
            if (!at(COMMA) && !at(EOL) && !at(RBRACE)) {
                return fail(peek().Pos(), "expected ',' or '}' after the value of %s, found %s",
                            text(t), Found{all, peek()});
            }
            continue;
        }
        return fail(t.Pos(), "expected a field and its value (name: value), found %s",
                    Found{all, t});
    }
}

}  // namespace mivo::parser
