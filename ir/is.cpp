// Tests of what a value holds at run time: `x is T` on a trait value (which obj it holds) and
// on a json value (which kind of datum), and the match statement on a trait value, which
// becomes a chain of ifs built from such tests.
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// The JSON kinds by their words. An is test names all but the array and the object so; those
// are written as types, [json] and {str: json}.
#define JSON_KIND_BY_WORD(name, number, word) {word, JsonKind::name},
constexpr std::pair<std::string_view, JsonKind> kJsonKinds[] = {
    JSON_KIND_SUBOPS(JSON_KIND_BY_WORD)};
#undef JSON_KIND_BY_WORD

}  // namespace

// Joins the obj types that have the trait as "Circle, Square" for the message in isObjType; with
// no such obj yet the text is "none yet", so the parentheses there are not left blank.
std::string implNames(const Trait& r) {
    if (r.Impls.empty()) return "none yet";
    std::string out;
    for (size_t i = 0; i < r.Impls.size(); i++) {
        if (i > 0) out += ", ";
        out += r.Impls[i].String();
    }
    return out;
}

// Maps the type written after is to a json kind, returning the kind's number and whether there was
// a match. Callers must look at the flag and not at the number, since 0 is also the number of a
// real kind, null.
std::pair<int64_t, bool> gen::isKind(const ast::TypeExpr* t) {
    const bool composite = !t->Module.empty() || t->Elem != nullptr || t->Key != nullptr ||
                           !t->Params.empty() || t->Tuple.has_value() || t->Optional || t->Fn ||
                           t->Known != 0;
    // A type that is more than a bare word is resolved and compared as a whole, so of these only
    // [json] and {str: json} pass. An error from resolveType is dropped here, and isExpr then
    // reports its own message about the kinds.
    if (composite) {
        auto r = resolveType(t);
        if (!r) return {0, false};
        if (r.value() == ListOf(TypeJSON)) return {int64_t(JsonKind::Array), true};
        if (r.value() == MapOf(TypeStr, TypeJSON)) return {int64_t(JsonKind::Object), true};
        return {0, false};
    }
    // A bare word is compared as text and never resolved as a type. The array and object entries
    // are skipped so that their words in the table don't become a second way to write those two
    // tests.
    for (const auto& [name, kind] : kJsonKinds) {
        if (kind == JsonKind::Array || kind == JsonKind::Object) continue;
        if (t->Name == name) return {int64_t(kind), true};
    }
    return {0, false};
}

// Checks that t is an obj type having the trait r; an empty error means it is. isExpr and
// matchTypes both call it, so a test and a match case get the same messages. The type r must be a
// trait, as r.Trait() is dereferenced without a check.
support::Error gen::isObjType(const ast::Expr* x, Type r, Type t, lexer::Pos pos) {
    const std::string d = describe(x);
    if (t.IsObj()) {
        if (t.Is(r)) return {};
        return Errorf(
            pos, "%s is %s, and %s isn't one (it would be with obj %s: %s): %s can never be %s", d,
            An(r), t, t, r, d, An(t));
    }
    const Trait& rec = *r.Trait();
    // The message ends with a sample test. It names the first obj that has the trait, or Circle
    // when there is none to name.
    const std::string first = rec.Impls.empty() ? "Circle" : rec.Impls[0].String();
    return Errorf(pos,
                  "%s is %s, which holds an object of an obj type that is %s (%s): ask with one "
                  "of them, %s is %s",
                  d, An(r), An(r), implNames(rec), d, first);
}

// Compiles the test by the static type of its left side and gives a bool. The value is pushed
// first and the test instruction follows. Any other static type is an error, because the answer
// would already be known at compile time.
support::Result<Type> gen::isExpr(const ast::IsExpr* e) {
    inferred in = inferFixed(e->X);
    if (in.err) return in.err;
    const Type x = in.t;
    // Optionals go to maybeNil before anything else is looked at, so the json and trait branches
    // below deal only with values whose type isn't optional.
    if (x.IsOptional()) return maybeNil(e->X, x);
    if (x == TypeJSON) {
        auto [kind, ok] = isKind(e->Type);
        if (!ok) {
            return Errorf(e->Type->Pos,
                          "a json value is null, a bool, an int, a float, a str, an array or an "
                          "object: %s is null, ... is int, ... is [json], ... is {str: json}",
                          describe(e->X));
        }
        if (auto v = value(e->X, TypeJSON); !v) return v;
        // The kind travels as the B operand: j is null emits 0 and j is [json] emits 5.
        emit(JSON_IS, 0, kind);
        return TypeBool;
    }
    if (x.IsTrait()) {
        auto t = resolveType(e->Type);
        if (!t) return t;
        if (auto err = isObjType(e->X, x, t.value(), e->Type->Pos)) return err;
        if (auto v = value(e->X, x); !v) return v;
        // The type number of the obj is the B operand, so one instruction serves for every obj
        // type.
        emit(IS_OBJ, 0, t.value());
        return TypeBool;
    }
    return Errorf(e->Pos,
                  "%s is %s: its type is always that, as declared. is checks what is known only "
                  "when the program runs: which obj a trait value holds (s is Circle), or what a "
                  "json value is (j is str)",
                  describe(e->X), An(x));
}

// Works in two passes. The first resolves and checks every case and emits nothing; the second
// builds the if chain as syntax nodes and hands it to stmt, so tests and bodies compile like ones
// written by hand. The type r is the trait type of the subject.
support::Error gen::matchTypes(const ast::MatchStmt* m, Type r) {
    // The cases' types as type expressions of their own, resolved once; the ifs below test
    // with them.
    std::vector<std::vector<ast::TypeExpr*>> cases;
    // Holds each obj type with the place of its first case. It serves both the duplicate check and
    // the search for missing cases.
    std::unordered_map<Type, lexer::Pos> named;
    for (const ast::MatchCase* c : m->Cases) {
        // One entry is added for each case, even one without values, so that cases[i - 1] still
        // belongs to m->Cases[i - 1] when the chain is built.
        auto& types = cases.emplace_back();
        for (const ast::Expr* val : c->Values) {
            auto* te = makeNode<ast::TypeExpr>();
            te->Pos = ast::Start(val);
            const auto* f = ast::As<ast::Field>(val);
            if (const auto* id = ast::As<ast::Ident>(val)) {
                // A case is parsed as an expression and is turned into a type here: Circle gives a
                // Name alone, shapes.Circle gives Module shapes and Name Circle. Anything else is
                // refused.
                te->Name = id->Name;
            } else if (const auto* mod = f ? ast::As<ast::Ident>(f->X) : nullptr) {
                te->Module = mod->Name;
                te->Name = f->Name;
            } else {
                return Errorf(te->Pos, "a match on %s has obj types as its cases: Circle { ... }",
                              An(r));
            }
            auto t = resolveType(te);
            if (!t) return t.error();
            if (auto err = isObjType(m->X, r, t.value(), te->Pos)) return err;
            // Duplicates are compared as resolved types, not as spellings, within one case and
            // across all of them. A failed emplace leaves the first position in place, and the
            // message points to it.
            if (auto [it, added] = named.emplace(t.value(), te->Pos); !added) {
                return Errorf(te->Pos, "%s is already a case of this match, at %s", t.value(),
                              it->second);
            }
            // Known holds the type number plus one, which leaves 0 to mean that nothing has been
            // resolved yet.
            te->Known = t.value() + 1;
            types.push_back(te);
        }
    }
    // Without an else, each obj that has the trait must have a case. With Circle and Square having
    // it and only Circle named, missing becomes "Square".
    if (m->Else == nullptr) {
        std::string missing;
        for (Type t : r.Trait()->Impls) {
            if (named.contains(t)) continue;
            if (!missing.empty()) missing += ", ";
            missing += t.String();
        }
        if (!missing.empty()) {
            return Errorf(m->Pos,
                          "this match has no case for %s (each obj that is %s needs one), and no "
                          "else",
                          missing, An(r));
        }
    }

    openScope();
    support::Error err = [&]() -> support::Error {
        const ast::Expr* subject = m->X;
        const auto* id = ast::As<ast::Ident>(m->X);
        // Each test in the chain evaluates the subject again. A call used directly would run once
        // per test, so only a name that lookup finds is repeated as it stands.
        if (id == nullptr || lookup(id->Name) == nullptr) {
            // Anything but a variable is evaluated once, into a hidden variable.
            auto u = value(m->X, r);
            if (!u) return u.error();
            variable& v = varStore.emplace_back();
            v.name = "match value";
            v.typ = u.value();
            v.slot = reserve(v.typ.Words());
            v.pos = m->Pos;
            scopes.back().add(&v);
            store(&v, false);
            auto* hidden = makeNode<ast::Ident>();
            hidden->Name = madeName(v.name);
            hidden->Pos = ast::Start(m->X);
            subject = hidden;
        }
        auto isNode = [&](ast::TypeExpr* te) {
            auto* n = makeNode<ast::IsExpr>();
            n->X = const_cast<ast::Expr*>(subject);
            n->Type = te;
            n->Pos = te->Pos;
            return n;
        };
        ast::Stmt* next = m->Else;
        // Built from the last case to the first, because each if needs its else ready. For cases A
        // and B with an else E, the first round makes "if B else E" and the second "if A else"
        // that, so the tests run in source order.
        for (size_t i = m->Cases.size(); i > 0; i--) {
            const std::vector<ast::TypeExpr*>& types = cases[i - 1];
            ast::Expr* cond = nullptr;
            // Several types in one case become a chain of ors: Square, Circle turns into s is
            // Square || s is Circle.
            for (ast::TypeExpr* te : types) {
                ast::Expr* one = isNode(te);
                if (cond == nullptr) {
                    cond = one;
                    continue;
                }
                auto* b = makeNode<ast::Binary>();
                b->Op = "||";
                b->X = cond;
                b->Y = one;
                b->Pos = te->Pos;
                cond = b;
            }
            auto* branch = makeNode<ast::IfStmt>();
            branch->Cond = cond;
            branch->Then = m->Cases[i - 1]->Body;
            branch->Else = next;
            branch->Pos = types.empty() ? m->Pos : types[0]->Pos;
            next = branch;
        }
        // Reached only with no cases and no else, which passes the check above only when no obj
        // has the trait. There is no statement to compile then.
        if (next == nullptr) return {};
        return stmt(next);
    }();
    // The work above sits in a lambda so that its early returns all come through here and the
    // scope is closed on errors too.
    closeScope();
    return err;
}

}  // namespace mivo::ir
