// Expressions by precedence climbing, literals, written types, and the re-parsing of the
// ${...} parts of strings.
#include <array>
#include <cstdint>

#include "floatfmt/floatfmt.h"
#include "parser/internal.h"
#include "support/format.h"

namespace mivo::parser {

using namespace mivo::lexer;
using namespace mivo::ast;

namespace {

// Binding levels by token kind; higher binds tighter, 0 ends a binary expression.
constexpr std::array<int8_t, 57> kLevels = [] {
    // Kinds left out stay 0, so a token that is no binary operator ends the expression. Unlike in
    // C, shifts and & bind like *, and | and ^ like +: 1 << 2 + 3 is (1 << 2) + 3, which is 7 and
    // not 32.
    std::array<int8_t, 57> t{};
    t[OR] = 1;
    t[AND] = 2;
    for (Kind k : {EQ, NE, LT, LE, GT, GE, IS}) t[k] = 3;
    t[COALESCE] = 4;
    for (Kind k : {PLUS, MINUS, PIPE, CARET}) t[k] = 5;
    for (Kind k : {STAR, SLASH, PERCENT, AMP, SHL, SHR}) t[k] = 6;
    return t;
}();

int levelOf(int64_t kind) {
    return kind >= 0 && kind < static_cast<int64_t>(kLevels.size()) ? kLevels[kind] : 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

// Words a token for an error message, with its text where the kind alone says too little. The end
// of a ${...} part is an EOF_ token whose text is }, and calling that the end of the file would
// mislead.
std::string describe(const Token& t, std::string_view text) {
    switch (t.Kind) {
        case EOF_:
            if (text == "}") return "the closing } of ${...}";
            break;
        case IDENT:
            return support::Format("identifier %q", text);
        case INT:
        case FLOAT:
            return KindName(t.Kind) + " " + std::string(text);
        case STRING:
            return support::Format("string %q", text);
        default:
            break;
    }
    return KindName(t.Kind);
}

// Reads an operand, then takes operators as long as their level is at least lowest. In 1 + 2 * 3
// the + (level 5) asks binary(6) for its right side, which takes the * and returns 2 * 3; in 1 - 2
// - 3 binary(6) stops at the second minus, and the loop builds (1 - 2) - 3.
Expr* Parser::binary(int lowest) {
    Level lv(*this);
    if (!lv.deeper()) return nullptr;
    Expr* left = unary();
    if (left == nullptr) return nullptr;
    for (;;) {
        const Token& op = peek();
        int level = levelOf(op.Kind);
        if (level == 0 || level < lowest) return left;
        // Every operator taken puts the left side one level lower in the tree.
        if (!lv.deeper()) return nullptr;
        next();
        // What follows is a type, so typeExpr reads it instead of binary. The loop then goes on,
        // and x is int == b groups as (x is int) == b.
        if (op.Kind == IS) {
            auto* e = make<IsExpr>();
            e->X = left;
            e->Pos = op.Pos();
            if (!(e->Type = typeExpr())) return nullptr;
            left = e;
            continue;
        }
        // ?? groups from the right, every other operator from the left.
        Expr* right = binary(op.Kind == COALESCE ? level : level + 1);
        if (right == nullptr) return nullptr;
        auto* b = make<Binary>();
        b->Op = text(op);
        b->X = left;
        b->Y = right;
        b->Pos = op.Pos();
        left = b;
    }
}

// Binds tighter than every binary operator and looser than the postfix ones: -a.b * c is (-(a.b))
// * c. The operand is read by unary itself, so signs can be stacked, and each one counts as a
// level of nesting.
Expr* Parser::unary() {
    const Token& op = peek();
    if (op.Kind != MINUS && op.Kind != NOT) return postfix();
    Level lv(*this);
    if (!lv.deeper()) return nullptr;
    next();
    auto* u = make<Unary>();
    u->Op = text(op);
    u->Pos = op.Pos();
    if (!(u->X = unary())) return nullptr;
    return u;
}

// Turns an expression already read into the name of a type, once a { shows that an obj literal may
// start: P gives the name P, m.P the module m and the name P. Anything longer, such as a.b.c,
// gives null.
TypeExpr* Parser::typeName(Expr* e) {
    if (auto* id = As<Ident>(e)) {
        auto* t = make<TypeExpr>();
        t->Name = id->Name;
        t->Pos = id->Pos;
        return t;
    }
    if (auto* f = As<Field>(e)) {
        if (auto* id = As<Ident>(f->X)) {
            auto* t = make<TypeExpr>();
            t->Module = id->Name;
            t->Name = f->Name;
            t->Pos = id->Pos;
            return t;
        }
    }
    return nullptr;
}

Expr* Parser::postfix() {
    Expr* x = primary();
    if (x == nullptr) return nullptr;
    // With noObjLit set, a brace after a name is left unread for the caller. This test sees only
    // what primary returned; m.P{ is handled under DOT, after the field has been read.
    if (at(LBRACE) && !noObjLit && (Is<Ident>(x) || Is<Field>(x))) {
        if (TypeExpr* t = typeName(x)) {
            if (!(x = objLit(t, Start(x)))) return nullptr;
        }
    }
    Level lv(*this);
    // Each turn wraps x in one more node, so a.b(1)[2] becomes an Index of a MethodCall on a.
    // Every wrap counts as a level, since a long chain makes the tree just as deep as nesting
    // does.
    for (;;) {
        const Token& t = peek();
        switch (t.Kind) {
            case LPAREN: {
                // x.walk( is left with its parenthesis unread for the caller: the DOT case makes
                // walk a Field instead of a MethodCall, and this test then ends the chain there.
                if (auto* f = As<Field>(x); f && f->Name == "walk") return x;
                if (!lv.deeper()) return nullptr;
                // A name directly followed by ( has already become a Call in primary; this case is
                // for called values, as in f(1)(2) or fs[0](3).
                auto* c = make<CallValue>();
                c->Fn = x;
                c->Pos = t.Pos();
                if (!args(c->Args)) return nullptr;
                x = c;
                break;
            }
            case LBRACKET: {
                if (!lv.deeper()) return nullptr;
                next();
                if (at(RBRACKET)) {
                    next();
                    auto* a = make<AppendSlot>();
                    a->X = x;
                    a->Pos = t.Pos();
                    return a;  // nothing may follow x[] in the same expression
                }
                auto* i = make<Index>();
                i->X = x;
                i->Pos = t.Pos();
                if (!(i->Idx = expression())) return nullptr;
                if (!expect(RBRACKET)) return nullptr;
                x = i;
                break;
            }
            case DOT: {
                if (!lv.deeper()) return nullptr;
                next();
                const Token& name = peek();
                if (name.Kind != IDENT && name.Kind != SKIP) {
                    return fail(name.Pos(), "expected a field name after '.', found %s",
                                Found{all, name});
                }
                next();
                if (at(LPAREN) && text(name) != "walk") {
                    auto* m = make<MethodCall>();
                    m->X = x;
                    m->Name = text(name);
                    m->Pos = name.Pos();
                    if (!args(m->Args)) return nullptr;
                    x = m;
                    break;
                }
                auto* f = make<Field>();
                f->X = x;
                f->Name = text(name);
                f->Pos = name.Pos();
                Expr* before = x;
                x = f;
                // The test for a literal before the loop ran when only m was read, so m.P{...}
                // needs its own here. Only one dot can lead to a type, hence the check that a
                // plain name stands before it; a.b.c leaves the brace unread.
                if (auto* id = As<Ident>(before); id && at(LBRACE) && !noObjLit) {
                    auto* type = make<TypeExpr>();
                    type->Module = id->Name;
                    type->Name = f->Name;
                    type->Pos = id->Pos;
                    if (!(x = objLit(type, Start(f)))) return nullptr;
                }
                break;
            }
            default:
                return x;
        }
    }
}

Expr* Parser::primary() {
    const Token& t = next();
    switch (t.Kind) {
        case IDENT: {
            if (at(LPAREN)) return call(t);
            auto* id = make<Ident>();
            id->Name = nameOf(t);
            id->Pos = t.Pos();
            return id;
        }
        case INT:
            return intLit(t);
        case FLOAT:
            return floatLit(t);
        case STRING: {
            if (all.HasParts(t)) return interp(t);
            auto* s = make<StringLit>();
            s->Value = text(t);
            s->Pos = t.Pos();
            return s;
        }
        case LPAREN: {
            // An import inside an expression. The node goes into the tree and into inlineRefs too,
            // which lists such imports without a walk over the tree.
            if (at(IMPORT)) {
                const Token& kw = next();
                const Token& path = peek();
                if (path.Kind != STRING || all.HasParts(path)) {
                    return fail(
                        path.Pos(),
                        "import needs a file's path in quotes, e.g. (import \"utils\").name, "
                        "found %s",
                        Found{all, path});
                }
                next();
                if (!expect(RPAREN)) return nullptr;
                auto* m = make<ModuleRef>();
                m->Path = text(path);
                m->Pos = kw.Pos();
                inlineRefs.push_back(m);
                return m;
            }
            // (a..b) gives a Range, and other parentheses leave no node of their own: (x) is the
            // same tree as x. A failure on either side of .. makes e null, and testing that before
            // expect keeps the first error from being followed by a second.
            Expr* e;
            {
                AllowObjLit allow(*this);
                e = expression();
                if (e != nullptr && at(DOTDOT)) {
                    const Token& dots = next();
                    auto* r = make<Range>();
                    r->From = e;
                    r->Pos = dots.Pos();
                    r->To = expression();
                    e = r->To ? r : nullptr;
                }
            }
            if (e == nullptr || !expect(RPAREN)) return nullptr;
            return e;
        }
        case LBRACE:
            return mapLit(t);
        case LBRACKET:
            return listLit(t);
        case FN:
            return funcLit(t);
        default:
            return fail(t.Pos(), "expected an expression, found %s", Found{all, t});
    }
}

// Reads decimal or 0x digits into an unsigned value and refuses anything above the largest
// int64_t, testing before each digit is added so that v itself can't overflow.
Expr* Parser::intLit(const Token& t) {
    const std::string_view s = text(t);
    constexpr uint64_t kMax = 9223372036854775807ull;
    uint64_t v = 0;
    bool tooLarge = false;
    if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        for (size_t i = 2; i < s.size() && !tooLarge; i++) {
            if (v > (kMax >> 4)) {
                tooLarge = true;
            } else {
                v = v << 4 | static_cast<uint64_t>(hexValue(s[i]));
            }
        }
    } else {
        for (size_t i = 0; i < s.size() && !tooLarge; i++) {
            auto digit = static_cast<uint64_t>(s[i] - '0');
            // For 9223372036854775807 the value before the last digit is 922337203685477580 and
            // the limit (kMax - 7) / 10 is the same, so it passes; with a last digit of 8 the
            // limit drops to 922337203685477579 and the number is refused.
            if (v > (kMax - digit) / 10) {
                tooLarge = true;
            } else {
                v = v * 10 + digit;
            }
        }
    }
    if (tooLarge) {
        return fail(t.Pos(), "integer %s is too large (max 9223372036854775807)", text(t));
    }
    auto* n = make<IntLit>();
    n->Value = static_cast<int64_t>(v);
    n->Pos = t.Pos();
    return n;
}

Expr* Parser::floatLit(const Token& t) {
    // The lexer has checked the form, so the one way to fail here is a value beyond the
    // largest finite float.
    floatfmt::ParseResult r = floatfmt::Parse(text(t));
    if (!r.ok) return fail(t.Pos(), "float %s is too large (max about 1.8e308)", text(t));
    auto* n = make<FloatLit>();
    n->Value = r.value;
    n->Pos = t.Pos();
    return n;
}

Expr* Parser::call(const Token& name) {
    auto* c = make<Call>();
    c->Name = text(name);
    c->Pos = name.Pos();
    if (!args(c->Args)) return nullptr;
    return c;
}

// Starts at the opening parenthesis. The arguments are gathered on exprStack and reach out only
// after the closing parenthesis has been found, so a failed call leaves out as it was. An
// expression must follow each comma, so f(1,) is refused, though [1,] is a valid list.
bool Parser::args(std::vector<Expr*>& out) {
    next();  // (
    AllowObjLit allow(*this);
    Gather<Expr> list(exprStack);
    if (!at(RPAREN)) {
        for (;;) {
            Expr* e = expression();
            if (e == nullptr) return false;
            list.push(e);
            if (!at(COMMA)) break;
            next();
        }
    }
    if (expect(RPAREN) == nullptr) return false;
    list.into(out);
    return true;
}

// The { has been consumed. {} is an empty map, {1: 2} a map and {1, 2} a set; line breaks are
// skipped after the brace, after a value and after a comma.
Expr* Parser::mapLit(const Token& open) {
    auto* m = make<MapLit>();
    m->Pos = open.Pos();
    skipNewlines();
    while (!at(RBRACE)) {
        Expr* key = expression();
        if (key == nullptr) return nullptr;
        // Only the first element can decide for a set: once Keys holds an entry a missing colon is
        // an error, so {1: 2, 3} fails.
        if (m->Keys.empty() && !at(COLON)) return setLit(key, open);
        if (!expect(COLON)) return nullptr;
        Expr* value = expression();
        if (value == nullptr) return nullptr;
        m->Keys.push_back(key);
        m->Values.push_back(value);
        skipNewlines();
        if (!at(COMMA)) break;
        next();
        skipNewlines();
    }
    if (!expect(RBRACE)) return nullptr;
    return m;
}

// Carries on where mapLit stopped, with the first element read, so a SetLit holds at least one.
// The loop leaves on a brace after a comma, which allows {1, 2,}.
Expr* Parser::setLit(Expr* first, const Token& open) {
    auto* s = make<SetLit>();
    s->Pos = open.Pos();
    s->Elems.push_back(first);
    for (;;) {
        skipNewlines();
        if (!at(COMMA)) break;
        next();
        skipNewlines();
        if (at(RBRACE)) break;
        Expr* e = expression();
        if (e == nullptr) return nullptr;
        s->Elems.push_back(e);
    }
    if (!expect(RBRACE)) return nullptr;
    return s;
}

Expr* Parser::listLit(const Token& open) {
    auto* l = make<ListLit>();
    l->Pos = open.Pos();
    Gather<Expr> elems(exprStack);
    while (!at(RBRACKET)) {
        Expr* e = expression();
        if (e == nullptr) return nullptr;
        elems.push(e);
        if (!at(COMMA)) break;
        next();
    }
    if (!expect(RBRACKET)) return nullptr;
    elems.into(l->Elems);
    return l;
}

// On success exactly one of Body and Expr is set: a block fills Body, while => leaves the bare
// expression in Expr, without the Block that arrowBody builds for a declared function.
Expr* Parser::funcLit(const Token& fn) {
    auto* f = make<FuncLit>();
    f->Pos = fn.Pos();
    if (!at(LPAREN)) {
        const Token& t = peek();
        if (t.Kind == IDENT) {
            return fail(t.Pos(),
                        "a function with a name is declared on its own line (fn %s(...) { ... }); "
                        "one written as a value has none: fn(x: int): int => x * 2",
                        text(t));
        }
        return fail(t.Pos(),
                    "expected '(' after fn, found %s (a function as a value: fn(x: int): int => "
                    "x * 2)",
                    Found{all, t});
    }
    next();
    while (!at(RPAREN)) {
        const Token& name = peek();
        if (name.Kind != IDENT) {
            return fail(name.Pos(),
                        "expected a parameter name, found %s (fn(x: int) ..., or fn(x) ... where "
                        "the place says its type)",
                        Found{all, name});
        }
        next();
        for (const Param& p : f->Params) {
            if (p.Name == text(name)) {
                return fail(name.Pos(), "parameter %s appears twice (first at %s)", text(name),
                            p.Pos);
            }
        }
        Param param;
        param.Name = text(name);
        param.Pos = name.Pos();
        if (at(COLON)) {
            next();
            if (!(param.Type = typeExpr())) return nullptr;
        }
        if (at(ASSIGN)) {
            return fail(peek().Pos(),
                        "a function written as a value has no defaults for its parameters: every "
                        "call gives all of them");
        }
        f->Params.push_back(std::move(param));
        if (!at(COMMA)) break;
        next();
    }
    if (!expect(RPAREN)) return nullptr;
    if (at(COLON)) {
        next();
        // typeExpr and not resultType: a function value gives one result, so a list in parentheses
        // is refused as no type.
        if (!(f->Result = typeExpr())) return nullptr;
    }
    AllowObjLit allow(*this);
    if (at(LBRACE)) {
        if (!(f->Body = block(""))) return nullptr;
        return f;
    }
    if (at(ARROW)) {
        next();
        skipNewlines();
        if (at(LBRACE)) {
            return fail(peek().Pos(),
                        "write either => expression or { ... }, not both: fn(x) => x * 2, or "
                        "fn(x) { ... }");
        }
        if (!(f->Expr = expression())) return nullptr;
        return f;
    }
    return fail(peek().Pos(),
                "expected => and an expression, or a block { ... }, after the function's header, "
                "found %s",
                Found{all, peek()});
}

TypeExpr* Parser::typeExpr() {
    Level lv(*this);
    if (!lv.deeper()) return nullptr;
    const Token& t = next();
    auto* type = make<TypeExpr>();
    type->Pos = t.Pos();
    switch (t.Kind) {
        case IDENT:
            if (at(DOT) && ahead().Kind == IDENT) {
                next();
                type->Module = text(t);
                type->Name = text(next());
            } else {
                type->Name = text(t);
            }
            return type;
        case LBRACE: {
            TypeExpr* k = typeExpr();
            if (k == nullptr) return nullptr;
            if (at(RBRACE)) {
                next();
                type->Elem = k;
                type->Set = true;
                return type;
            }
            if (!expect(COLON)) return nullptr;
            TypeExpr* v = typeExpr();
            if (v == nullptr || !expect(RBRACE)) return nullptr;
            type->Key = k;
            type->Elem = v;
            return type;
        }
        case LBRACKET: {
            TypeExpr* e = typeExpr();
            if (e == nullptr || !expect(RBRACKET)) return nullptr;
            type->Elem = e;
            return type;
        }
        case QUESTION:
            type->Optional = true;
            if (!(type->Elem = typeExpr())) return nullptr;
            return type;
        case FN:
            type->Fn = true;
            if (!expect(LPAREN)) return nullptr;
            while (!at(RPAREN)) {
                TypeExpr* p = typeExpr();
                if (p == nullptr) return nullptr;
                type->Params.push_back(p);
                if (!at(COMMA)) break;
                next();
            }
            if (!expect(RPAREN)) return nullptr;
            // The colon goes to the innermost function: fn(): fn(int): str gives a function from
            // int to str, and {fn(int): str} is a set of functions, not a map.
            if (at(COLON)) {
                next();
                if (at(LPAREN)) {
                    return fail(
                        peek().Pos(),
                        "a function value gives one result: only functions called by name can "
                        "give several, fn f(): (int, str)");
                }
                if (!(type->Result = typeExpr())) return nullptr;
            }
            return type;
        default:
            return fail(t.Pos(), "expected a type, found %s", Found{all, t});
    }
}

Expr* Parser::interp(const Token& str) {
    auto* in = make<Interp>();
    in->Pos = str.Pos();
    const size_t n = all.PartCount(str);
    for (size_t i = 0; i < n; i++) {
        const Part part = all.PartAt(str, i);
        // A part without tokens is plain text: "a ${b}" gives a StringLit and an Ident. Text takes
        // the position of the whole string.
        if (part.Expr.empty()) {
            auto* s = make<StringLit>();
            s->Value = part.Text;
            s->Pos = str.Pos();
            in->Parts.push_back(s);
            continue;
        }
        // A part is its own token list, read by a parser of its own that shares the tree's
        // arena and the nesting count reached here.
        Parser sub(all, part.Expr.data(), nodes, nest);
        Expr* e = sub.expression();
        if (e == nullptr) {
            // The error sits in the sub-parser, so it must be copied before that one goes away;
            // otherwise null would come back with no reason recorded here.
            err = sub.err;
            return nullptr;
        }
        inlineRefs.insert(inlineRefs.end(), sub.inlineRefs.begin(), sub.inlineRefs.end());
        // The part must be used up: in ${a b} the expression ends before b, which would otherwise
        // be dropped silently.
        if (!sub.at(EOF_)) {
            return fail(sub.peek().Pos(), "unexpected %s in ${...}; it holds one expression",
                        Found{all, sub.peek()});
        }
        in->Parts.push_back(e);
    }
    return in;
}

}  // namespace mivo::parser
