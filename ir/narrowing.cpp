// Nil narrowing: what a condition proves about variables (an optional that is not nil, a trait
// value that holds a given obj), the stacks of narrowed types per variable, and the end of a
// narrowing where the variable is assigned.
#include "ir/gen.h"

namespace mivo::ir {

namespace {

// Tracks what a condition proves about the types of variables. narrows reads a condition into two
// lists, the first for when it holds and the second for when it fails. narrow pushes such a list
// onto the stacks in narrowed, one stack per variable, narrowedType reads the top of a stack, and
// undoNarrow pops what was pushed. narrowScope ties the push and the pop to a C++ scope, so an
// early return on an error takes the narrowing back too.
bool isNil(const ast::Expr* e) {
    const auto* id = ast::As<ast::Ident>(e);
    return id != nullptr && id->Name == "nil";
}

void append(std::vector<narrowing>& to, const std::vector<narrowing>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

Type gen::narrowedType(const variable* v) const {
    if (auto it = narrowed.find(const_cast<variable*>(v));
        it != narrowed.end() && !it->second.empty()) {
        return it->second.back();
    }
    return v->typ;
}

std::pair<std::vector<narrowing>, std::vector<narrowing>> gen::narrows(const ast::Expr* cond) {
    std::pair<std::vector<narrowing>, std::vector<narrowing>> out;
    if (const auto* b = ast::As<ast::Binary>(cond)) {
        // When && holds, both sides hold. When it fails, either side may be the one that failed,
        // so the second list stays empty. || below is the mirror image.
        if (b->Op == "&&") {
            append(out.first, narrows(b->X).first);
            append(out.first, narrows(b->Y).first);
            return out;
        }
        if (b->Op == "||") {
            append(out.second, narrows(b->X).second);
            append(out.second, narrows(b->Y).second);
            return out;
        }
        if (b->Op == "==" || b->Op == "!=") {
            const ast::Expr* x = isNil(b->X) ? b->Y : isNil(b->Y) ? b->X : nullptr;
            const auto* id = ast::As<ast::Ident>(x);
            variable* v = id != nullptr ? lookup(id->Name) : nullptr;
            // The declared type decides: a variable narrowed already is narrowed once more.
            if (v != nullptr && v->typ.IsOptional()) {
                const narrowing n{v, v->typ.Elem()};
                (b->Op == "!=" ? out.first : out.second).push_back(n);
            }
        }
        return out;
    }
    if (const auto* u = ast::As<ast::Unary>(cond); u && u->Op == "!") {
        // Negation swaps the lists: x == nil proves x an int when it fails, so !(x == nil) proves
        // it when it holds.
        auto inner = narrows(u->X);
        out.first = std::move(inner.second);
        out.second = std::move(inner.first);
        return out;
    }
    if (const auto* is = ast::As<ast::IsExpr>(cond)) {
        const auto* id = ast::As<ast::Ident>(is->X);
        variable* v = id != nullptr ? lookup(id->Name) : nullptr;
        if (v == nullptr) return out;
        Type cur = narrowedType(v);
        if (cur.IsOptional()) cur = cur.Elem();
        if (!cur.IsTrait()) return out;
        // The type was resolved when the test compiled; resolving it again records nothing.
        const size_t refs = p->Refs.size();
        auto x = resolveType(is->Type);
        p->Refs.resize(refs);
        // A failed test proves nothing, since the trait value may hold another obj.
        if (x && x->IsObj()) out.first.push_back({v, x.value()});
    }
    return out;
}

void gen::narrow(const std::vector<narrowing>& list) {
    for (const narrowing& n : list) narrowed[n.v].push_back(n.t);
}

void gen::undoNarrow(const std::vector<narrowing>& list) {
    // Popped in reverse order of pushing. A variable whose stack is gone is skipped, since
    // unnarrow may have erased it in between.
    for (size_t i = list.size(); i > 0; i--) {
        auto it = narrowed.find(list[i - 1].v);
        if (it == narrowed.end()) continue;
        if (!it->second.empty()) it->second.pop_back();
        if (it->second.empty()) narrowed.erase(it);
    }
}

// Drops the whole stack of each variable assigned within n, not just its top, because a new value
// voids what outer conditions proved as well.
void gen::unnarrow(ast::Node* n) {
    if (narrowed.empty()) return;
    auto drop = [&](const ast::Expr* target) {
        if (const auto* id = ast::As<ast::Ident>(target)) {
            if (variable* v = lookup(id->Name)) narrowed.erase(v);
        }
    };
    ast::Inspect(n, [&](ast::Node* node) {
        if (const auto* a = ast::As<ast::Assign>(node)) drop(a->Target);
        if (const auto* m = ast::As<ast::MultiAssign>(node)) {
            for (const ast::Target* t : m->Targets) {
                if (t->X) drop(t->X);
            }
        }
        return true;
    });
}

narrowScope::narrowScope(gen& g, std::vector<narrowing> list) : g_(g), list_(std::move(list)) {
    g_.narrow(list_);
}

narrowScope::~narrowScope() {
    g_.undoNarrow(list_);
}

void narrowScope::add(const std::vector<narrowing>& more) {
    g_.narrow(more);
    // Kept in list_ too, so that the destructor pops these along with the first ones.
    append(list_, more);
}

}  // namespace mivo::ir
