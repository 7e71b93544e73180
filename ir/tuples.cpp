// Several results: the return of a tuple and the multiple assignment that takes one apart,
// and the error for a tuple where one value is wanted. A tuple is an ordinary object of its
// tuple type with the fields "0", "1", ...; it never lives in a variable the program can name.
#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

std::string ordinal(size_t k) {
    static constexpr std::string_view names[] = {"first", "second", "third", "fourth", "fifth"};
    if (k < std::size(names)) return std::string(names[k]);
    return std::to_string(k + 1) + "th";
}

support::Error tupleError(const ast::Expr* e, Type t) {
    std::string callee = "this call";
    if (const auto* m = ast::As<ast::MethodCall>(e)) {
        callee = m->Name;
    } else if (const auto* c = ast::As<ast::Call>(e)) {
        callee = c->Name;
    }
    const std::vector<ObjField>& fields = t.Obj()->Fields;
    std::string names;
    for (size_t k = 0; k < fields.size(); k++) {
        if (k > 0) names += ", ";
        names += static_cast<char>('a' + k);
        names += ": " + fields[k].Type.String();
    }
    return Errorf(ast::Start(e), "%s gives %d values, %s: take them with %s = ...", callee,
                  fields.size(), t, names);
}

// ---- return a, b

support::Error gen::returnTuple(int64_t index, const ast::Expr* x, Type t) {
    // Compiling the values may add functions (lambdas), so the record is not held across it.
    const std::string name = p->Funcs.at(index).Name;
    const std::vector<ObjField> fields = t.Obj()->Fields;
    const size_t n = fields.size();
    if (const auto* list = ast::As<ast::TupleLit>(x)) {
        if (list->Elems.size() != n) {
            return Errorf(ast::Start(x), "%s returns %d values, %s, and this return has %d", name,
                          n, t, list->Elems.size());
        }
        emit(NEW_OBJ, 0, t);
        for (size_t k = 0; k < n; k++) {
            const ast::Expr* e = list->Elems[k];
            const Type ft = fields[k].Type;
            auto vt = value(e, ft);
            if (!vt) return vt.error();
            if (vt.value() != ft) {
                return Errorf(ast::Start(e), "the %s value %s returns is %s, not %s", ordinal(k),
                              name, An(ft), An(vt.value()));
            }
            emit(OBJ_INIT, t, static_cast<int64_t>(k), ft);
        }
        return {};
    }
    // Any other value passes a tuple of the same results through, as in return g().
    tupleOK = x;
    auto vt = value(x, t);
    tupleOK = nullptr;
    if (!vt) return vt.error();
    if (vt.value() != t) {
        std::string dots;
        for (size_t k = 1; k < n; k++) dots += "..., ";
        dots += "...";
        return Errorf(ast::Start(x), "%s returns %d values, %s: return %s", name, n, t, dots);
    }
    return {};
}

// ---- a, b: int, _ = f()

namespace {

bool assignable(const ast::Expr* x) {
    return ast::Is<ast::Ident>(x) || ast::Is<ast::Field>(x) || ast::Is<ast::Index>(x) ||
           ast::Is<ast::AppendSlot>(x);
}

}  // namespace

support::Error gen::multiAssign(const ast::MultiAssign* s) {
    size_t decls = 0;
    size_t places = 0;
    for (const ast::Target* target : s->Targets) {
        if (target->X != nullptr) {
            places++;
        } else if (target->Type != nullptr) {
            decls++;
        }
    }
    if (decls > 0 && places > 0) {
        return Errorf(s->Pos,
                      "either declare all of them (q: int, r: int = ...) or assign to all of them "
                      "(q, r = ...), not some of each");
    }
    if (decls == 0 && places == 0) {
        return Errorf(s->Pos, "all the values are dropped with _: call it on its own line instead");
    }
    const ast::Expr* call = s->Value;
    if (!ast::Is<ast::Call>(call) && !ast::Is<ast::MethodCall>(call)) {
        return Errorf(ast::Start(call),
                      "several places take the values of a function that gives several: fn f(): "
                      "(int, str) { ... }, then a: int, b: str = f()");
    }
    const size_t count = s->Targets.size();
    inferred i = infer(call);
    if (i.err) return i.err;
    Type t = i.t;
    bool compiled = false;
    if (!t.IsTuple()) {
        // Inference names a type even for a method that gives nothing or does not exist, so
        // the call is compiled to report what it really is.
        tupleOK = call;
        auto ct = value(call, NoType);
        tupleOK = nullptr;
        if (!ct) return ct.error();
        if (!ct->IsTuple()) {
            return Errorf(ast::Start(call),
                          "this call gives one value, %s, and there are %d places for values",
                          ct.value(), count);
        }
        t = ct.value();
        compiled = true;
    }
    const std::vector<ObjField> fields = t.Obj()->Fields;
    if (fields.size() != count) {
        return Errorf(ast::Start(call),
                      "this call gives %d values, %s, and there are %d places for them",
                      fields.size(), t, count);
    }
    if (!compiled) {
        tupleOK = call;
        auto ct = value(call, t);
        tupleOK = nullptr;
        if (!ct) return ct.error();
    }

    variable* hidden =
        ownVar(scopes.back(), support::Format("values %d", p->Code.size()), t, s->Pos);
    store(hidden, false);
    for (size_t k = 0; k < count; k++) {
        const ast::Target* target = s->Targets[k];
        if (target->X == nullptr && target->Type == nullptr) continue;  // _
        auto* holder = makeNode<ast::Ident>();
        holder->Name = madeName(hidden->name);
        holder->Pos = target->Pos;
        auto* v = makeNode<ast::Field>();
        v->X = holder;
        v->Name = std::to_string(k);
        v->Pos = target->Pos;
        const Type ft = fields[k].Type;
        if (target->Type != nullptr) {
            auto dt = resolveType(target->Type);
            if (!dt) return dt.error();
            if (dt.value() != ft) {
                return Errorf(target->Pos, "%s is %s, and the %s value is %s", target->Name,
                              An(dt.value()), ordinal(k), An(ft));
            }
            // The type is resolved already; the declaration takes it as it is.
            auto* known = makeNode<ast::TypeExpr>();
            known->Known = static_cast<int64_t>(ft) + 1;
            known->Pos = target->Type->Pos;
            auto* d = makeNode<ast::VarDecl>();
            d->Name = target->Name;
            d->Type = known;
            d->Value = v;
            d->Pos = target->Pos;
            if (auto err = declare(d)) return err;
            continue;
        }
        if (!assignable(target->X)) {
            return Errorf(target->Pos,
                          "cannot assign to this; the left side of = must be a variable, x[i] or "
                          "x[]");
        }
        auto* a = makeNode<ast::Assign>();
        a->Target = target->X;
        a->Value = v;
        a->Pos = target->Pos;
        if (auto err = assign(a)) return err;
    }
    // Only the hidden variable's lifetime ends: the variables just declared live on.
    if (hidden->life > 0) p->Lives[hidden->life - 1].To = static_cast<int64_t>(p->Code.size());
    emit(DROP_VAR, hidden->slot, int64_t(DropVarSub::InPlace), t, hidden->name);
    scopes.back().remove(hidden->name);
    return {};
}

}  // namespace mivo::ir
