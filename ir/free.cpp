// free(x): ends a variable on the spot, as if its block had ended there. The name must be gone
// on every path through the program, so a variable can only be freed in the block that
// declared it.
#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

// Finds the first defer whose call names v, or null. A defer counts if one of its saved scopes
// holds this very variable, compared by pointer, so another variable with the same name elsewhere
// doesn't block the free.
const ast::DeferStmt* gen::deferUses(const variable* v) {
    for (const deferred& d : defers) {
        bool held = false;
        for (const scope& sc : d.scopes) held = held || sc.find(v->name) == v;
        if (!held) continue;
        bool named = false;
        ast::Inspect(const_cast<ast::Stmt*>(d.s->Call), [&](ast::Node* n) {
            if (const auto* id = ast::As<ast::Ident>(n); id && id->Name == v->name) named = true;
            return !named;
        });
        if (named) return d.s;
    }
    return nullptr;
}

// The drop and the removal of the name come after the checks, so a refused free leaves the
// variable in its scope.
support::Error gen::freeStmt(const ast::Call* c) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "free expects 1 argument (a variable), got %d", c->Args.size());
    }
    const ast::Expr* x = c->Args[0];
    if (const auto* ix = ast::As<ast::Index>(x)) {
        return Errorf(ast::Start(x),
                      "free ends a variable; to take an element out of a list or map, use "
                      "remove(%s, ...)",
                      describe(ix->X));
    }
    const auto* id = ast::As<ast::Ident>(x);
    if (id == nullptr) return Errorf(ast::Start(x), "free needs a variable, e.g. free(nums)");
    const std::string& name = id->Name;
    const lexer::Pos at = id->Pos;
    if (auto it = cur().consts.find(name); it != cur().consts.end()) {
        return Errorf(at, "%s is locked (at %s): it takes no memory and can't be freed", name,
                      it->second.pos);
    }
    variable* v = lookup(name);
    if (v == nullptr) {
        // These words arrive as identifiers, and would otherwise be reported as undefined names.
        if (name == "true" || name == "false" || name == "nil") {
            return Errorf(at, "free needs a variable, e.g. free(nums)");
        }
        return undefined(name, at);
    }
    refVar(v, at);
    if (const ast::DeferStmt* d = deferUses(v)) {
        return Errorf(at, "%s can't be freed: the defer at %s uses it when the block ends", name,
                      d->Pos);
    }
    // Searches from the innermost scope outwards. j stops one past the owner, so 0 means not
    // found.
    size_t j = scopes.size();
    while (j > 0 && scopes[j - 1].find(name) != v) j--;
    if (j == 0) Faultf("the variable %s is in no open scope", name);
    j--;
    for (const walk& w : walks) {
        if (static_cast<size_t>(w.depth) == j + 1) {
            return Errorf(at,
                          "%s is the walk's variable: it ends by itself with each step, and "
                          "can't be freed",
                          name);
        }
    }
    const bool innermost = j == scopes.size() - 1;
    // Parameters sit in scopes[0] and the body's own statements one scope deeper. At exactly two
    // scopes a parameter can be freed although its scope isn't the innermost; inside a nested
    // block there are three or more, and it is refused.
    const bool parameter = fn >= 0 && scopes.size() == 2 && j == 0;
    if (!innermost && !parameter) {
        return Errorf(at,
                      "free %s in the block where it was declared (at %s): freed in here, it "
                      "would be gone on one way through the program but not on the other",
                      name, v->pos);
    }
    // A type that isn't counted needs no drop code; freeing it just removes the name.
    if (v->typ.Counted()) {
        // life is an index into Lives plus one, so 0 means none and 3 means Lives[2]. The range
        // closes at the position of the drop emitted next, and an end already set is kept.
        if (v->life > 0) {
            Life& life = p->Lives.at(static_cast<size_t>(v->life - 1));
            if (life.To < 0) life.To = static_cast<int64_t>(p->Code.size());
            v->life = 0;
        }
        emit(DROP_VAR, v->slot, int64_t(DropVarSub::InPlace), v->typ, name + ", freed");
    }
    // name refers to the syntax tree's string, not the variable's, so it is still valid after the
    // removal.
    scopes[j].remove(name);
    freed[name] = c->Pos;
    return {};
}

}  // namespace mivo::ir
