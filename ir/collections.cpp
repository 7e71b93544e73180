// Lists, maps and sets in the compiler: their literals and the element types of literals
// written without a declared type, reading an element, walks over a collection, and the
// collection branch of method calls.
#include <unordered_map>

#include "ir/domains.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Closes the scope it opened on every way out of a walk's compile.
struct scopeGuard {
    gen& g;
    explicit scopeGuard(gen& owner) : g(owner) { g.openScope(); }
    ~scopeGuard() { g.closeScope(); }
    // A copy would close the same scope a second time.
    scopeGuard(const scopeGuard&) = delete;
    scopeGuard& operator=(const scopeGuard&) = delete;
};

// The index the next emitted instruction will get, which makes it the target for jumps to the code
// that follows.
int64_t here(const Program* p) {
    return static_cast<int64_t>(p->Code.size());
}

// Remembers the literal keys of one map or set literal, to refuse one written twice.
class keySeen {
  public:
    explicit keySeen(size_t keys) { first_.reserve(keys); }

    // The error for a literal key already seen; otherwise records where it stands.
    support::Error check(const ast::Expr* k, const char* format) {
        // A text is kept by its own bytes, as a table of thousands of them would otherwise
        // quote each; only the message quotes it. The first letter keeps the kinds apart.
        std::string seen;
        // The prefixes keep the text "5" (s5) apart from another literal whose text is 5 (o5), so
        // the two don't count as duplicates.
        if (const auto* s = ast::As<ast::StringLit>(k)) {
            seen.reserve(s->Value.size() + 1);
            seen += 's';
            seen += s->Value;
        } else {
            auto [text, isLiteral] = literalKey(k);
            // A key that isn't a literal has no value known here, so it is neither recorded nor
            // refused, even if it repeats another key.
            if (!isLiteral) return {};
            seen = 'o' + text;
        }
        const lexer::Pos at = ast::Start(k);
        auto [it, added] = first_.emplace(std::move(seen), at);
        // The text was moved into emplace and may be gone even when nothing was added, so the
        // message builds the key's text again from the expression.
        if (!added) return Errorf(at, format, literalKey(k).first, it->second);
        return {};
    }

  private:
    std::unordered_map<std::string, lexer::Pos> first_;
};

}  // namespace

// ---- Literals

support::Result<Type> gen::listLit(const ast::ListLit* l, Type want) {
    auto d = listElemType(l, want);
    if (!d) return d;
    const Type elem = d.value();
    const Type lt = ListOf(elem);
    emit(NEW_LIST, 0, 0, lt);
    for (const ast::Expr* x : l->Elems) {
        // elem is only what the context asks for; the expression may still give another type, so
        // the result is compared before the push is emitted.
        auto t = value(x, elem);
        if (!t) return t;
        if (t.value() != elem) {
            return Errorf(ast::Start(x), "this %s list cannot contain %s", lt, An(t.value()));
        }
        emit(LIST_PUSH, 0, elem.Words(), lt);
    }
    return lt;
}

support::Result<Type> gen::mapLit(const ast::MapLit* m, Type want) {
    // An empty literal reaches this function as a map even where a set is wanted. It has no
    // elements to take a type from, so the wanted set type is used as it is.
    if (m->Keys.empty() && want.IsSet()) {
        emit(NEW_MAP, 0, want);
        return want;
    }
    auto mt = mapType(m, want);
    if (!mt) return mt;
    const Type t = mt.value();
    emit(NEW_MAP, 0, t);
    keySeen seen(m->Keys.size());
    for (size_t i = 0; i < m->Keys.size(); i++) {
        const ast::Expr* k = m->Keys[i];
        // The check comes before the key is compiled, so a repeated literal is reported ahead of
        // an error in its value. Keys[i] and Values[i] belong together.
        if (auto err = seen.check(k, "duplicate key %s in this map (first at %s)")) return err;
        if (auto err = key(k, t)) return err;
        const ast::Expr* v = m->Values[i];
        auto vt = value(v, t.Elem());
        if (!vt) return vt;
        if (vt.value() != t.Elem()) {
            return Errorf(ast::Start(v), "the values of this %s are %ss, got %s", t, t.Elem(),
                          vt.value());
        }
        // The push comes after the code for both the key and the value, in that order.
        emit(MAP_PUSH, 0, t);
    }
    return t;
}

support::Result<Type> gen::setLit(const ast::SetLit* s, Type want) {
    auto st = setType(s, want);
    if (!st) return st;
    const Type t = st.value();
    // A set is built with the map instructions, and its type t tells them apart: MAP_PUSH here
    // follows a key alone, with no value.
    emit(NEW_MAP, 0, t);
    keySeen seen(s->Elems.size());
    for (const ast::Expr* x : s->Elems) {
        if (auto err = seen.check(x, "duplicate element %s in this set (first at %s)")) {
            return err;
        }
        if (auto err = key(x, t)) return err;
        emit(MAP_PUSH, 0, t);
    }
    return t;
}

// ---- Reading an element

support::Result<Type> gen::indexValue(const ast::Index* ix) {
    // The collection is compiled first, as its type decides how the index is compiled: as a key of
    // the map's type, as a position in a list, or by the functions for JSON and vec.
    auto r = value(ix->X, NoType);
    if (!r) return r;
    const Type t = r.value();
    if (t == TypeJSON) return jsonIndexValue(ix);
    if (t == TypeVec) return VecIndex(*this, ix);
    if (t.IsMap()) {
        if (auto err = key(ix->Idx, t)) return err;
        emit(MAP_GET, at(ix->Pos), t);
        return t.Elem();
    }
    // Sets and optionals are picked out before the list test, as they would otherwise get the
    // general message that they can't be indexed.
    if (t.IsSet()) return noSetIndex(ix->Pos, ix->X);
    if (t.IsOptional()) return maybeNil(ix->X, t);
    if (!t.IsList()) {
        return Errorf(ix->Pos, "cannot index %s; only lists and maps have elements", An(t));
    }
    if (auto err = index(ix->Idx)) return err;
    emit(LIST_GET, at(ix->Pos), t.Elem().Words(), t);
    return t.Elem();
}

// ---- Walks over lists, maps and sets

support::Error gen::collectionWalk(const ast::WalkStmt* s) {
    const ast::Expr* x = s->X;
    auto r = value(x, NoType);
    if (!r) return r.error();
    // A JSON value is walked as the collection type jsonWalkInner gives for it, and the checks
    // below then apply to that type.
    const Type t = r.value() == TypeJSON ? jsonWalkInner(s) : r.value();
    const std::string d = describe(x);
    const size_t nvars = s->Vars.size();
    if (!t.IsList() && !t.IsMap() && !t.IsSet()) {
        return Errorf(ast::Start(x), "%s is %s; only lists, maps and sets can be walked", d, An(t));
    }
    // The errors point at the variable that is wrong where there is one: three variables on a list
    // are reported at the third, two on a set at the second.
    if (t.IsMap() && nvars != 2) {
        return Errorf(s->VarPos[0],
                      "walking a map gives a key and a value, so it needs two variables, e.g. "
                      "%s.walk(key, value) { ... }",
                      d);
    }
    if (t.IsList() && nvars > 2) {
        return Errorf(s->VarPos[2],
                      "walking a list gives its elements, with one variable, or each one's "
                      "position and the element, with two: e.g. %s.walk(i, x) { ... }",
                      d);
    }
    if (t.IsSet() && nvars != 1) {
        return Errorf(s->VarPos[nvars > 1 ? 1 : 0],
                      "walking %s gives one element at a time, so it needs one variable, e.g. "
                      "%s.walk(x) { ... }",
                      An(t.KindName()), d);
    }
    // Sets have been held to one variable above, so two names here belong to a list or a map, and
    // the message needs just those two cases.
    if (nvars == 2 && s->Vars[0] == s->Vars[1]) {
        return Errorf(s->VarPos[1], t.IsList() ? "the position and the element need different names"
                                               : "the key and the value need different names");
    }

    // The scope opens before the walk's variables are made, so they belong to it. On the normal
    // way out it closes after the WALK_FREE at the end has been emitted.
    scopeGuard sg(*this);
    // Two slots in a row: c holds the walk's copy and c + 1 the position. The code below relies on
    // them being neighbours, so nothing may be reserved between the two calls.
    const int64_t c = reserve(1);
    reserve(1);
    emit(WALK_COPY, 0, t);
    emit(STORE_INT, c, int64_t(StoreSub::Fills), 0, "walk copy");
    bornSlot(c);

    // The variables, each holding nothing to release before the first step.
    auto made = [&](size_t k, Type vt) -> support::Result<variable*> {
        auto v = newVar(s->Vars[k], vt, s->VarPos[k]);
        if (!v) return v;
        if (vt.Counted()) {
            emit(PUSH_INT, 0);
            emit(STORE_INT, v.value()->slot, int64_t(StoreSub::Fills), 0, s->Vars[k] + ", empty");
            born(v.value());
        }
        return v;
    };
    variable* posVar = nullptr;
    variable* first = nullptr;   // the element, or a map's key
    variable* second = nullptr;  // a map's value
    // A list with two variables gives position and element, a map key and value; otherwise the
    // single variable takes the element, which for a set is its key type.
    if (t.IsList() && nvars == 2) {
        auto v = made(0, TypeInt);
        if (!v) return v.error();
        posVar = v.value();
        auto e = made(1, t.Elem());
        if (!e) return e.error();
        first = e.value();
    } else if (t.IsMap()) {
        auto k = made(0, t.Key());
        if (!k) return k.error();
        first = k.value();
        auto v = made(1, t.Elem());
        if (!v) return v.error();
        second = v.value();
    } else {
        auto e = made(0, t.IsSet() ? t.Key() : t.Elem());
        if (!e) return e.error();
        first = e.value();
    }
    emit(PUSH_INT, 0);
    emit(STORE_INT, c + 1, int64_t(StoreSub::Fills), 0, "walk position");

    // Each round starts with the test position < length, both read from the walk's own slots. For
    // a list of two elements the body runs at positions 0 and 1; at 2 the test fails and control
    // jumps to the end.
    const int64_t top = here(p);
    emit(LOAD_INT, c + 1, 0, 0, "walk position");
    emit(LOAD_INT, c, 0, 0, "walk copy");
    emit(t.IsList() ? LIST_LEN : MAP_LEN);
    emit(LT);
    // The end isn't known yet, so the jump's index is kept and its target filled in after the
    // body.
    const int64_t test = emit(JUMP_IF_FALSE);
    emit(LOAD_INT, c, 0, 0, "walk copy");
    emit(LOAD_INT, c + 1, 0, 0, "walk position");
    emit(WALK_GET, 0, t);
    // WALK_GET leaves a map's value above its key, so the value must be stored first; the other
    // order would swap them.
    if (second != nullptr) store(second, true);
    store(first, true);
    if (posVar != nullptr) {
        // The position variable gets its own copy of the counter, so an assignment to it in the
        // body doesn't change which element comes next.
        emit(LOAD_INT, c + 1, 0, 0, "walk position");
        store(posVar, true);
    }
    // The body's jumps out of or on to the next step are collected in this entry. It is taken off
    // before the error is looked at, so a failed body doesn't leave it behind for an enclosing
    // walk.
    walks.push_back(newWalk(c));
    support::Error err = block(s->Body);
    walk w = std::move(walks.back());
    walks.pop_back();
    if (err) return err;
    // Skips land on the increment, not on the test at top; otherwise the position would stay the
    // same and the walk would repeat one element forever.
    for (int64_t j : w.skips) p->Code[j].Arg = here(p);
    emit(LOAD_INT, c + 1, 0, 0, "walk position");
    emit(PUSH_INT, 1);
    emit(ADD);
    emit(STORE_INT, c + 1, int64_t(StoreSub::Fills), 0, "walk position");
    emit(JUMP, top);
    const int64_t end = here(p);
    p->Code[test].Arg = end;
    // Stops land where the failed test does, ahead of the WALK_FREE, so both ways out of the loop
    // release the copy.
    for (int64_t j : w.stops) p->Code[j].Arg = end;
    emit(LOAD_INT, c, 0, 0, "walk copy");
    emit(WALK_FREE);
    return {};
}

}  // namespace mivo::ir
