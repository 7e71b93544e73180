// Lambdas: the signature of a function written inline, from what it writes and what its
// context wants; the variables it captures; the function and environment object it becomes;
// and the copies of the captured values that its body starts with.
#include <set>

#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// The name of the hidden variable that holds a lambda's environment; the blank keeps it out of
// reach of any program name and out of every capture.
constexpr std::string_view kEnvName = "lambda values";

// Marks the expressions for which a failed infer is tolerated: lambdaSig and lambdaArrow take such
// a failure on a call to mean that it gives no value.
bool isCall(const ast::Expr* e) {
    return ast::Is<ast::Call>(e) || ast::Is<ast::MethodCall>(e) || ast::Is<ast::CallValue>(e);
}

}  // namespace

// Gives an empty hint unless a function type is wanted. One optional layer is looked through, so a
// place for an optional fn(int): str hints the same as one for the plain function.
lambdaHintT lambdaHint(Type want) {
    lambdaHintT h;
    if (want < 0) return h;
    if (want.IsOptional()) want = want.Elem();
    if (!want.IsFunc()) return h;
    const FuncSig& sig = want.Sig();
    h.params = sig.Params;
    h.result = sig.Result;
    return h;
}

// Finds the first return that carries a value, or null. Nested function literals are not entered,
// since their returns belong to them. The const_cast only suits the signature of Inspect; the
// callback changes nothing.
const ast::ReturnStmt* valueReturn(const ast::Block* b) {
    const ast::ReturnStmt* found = nullptr;
    ast::Inspect(const_cast<ast::Block*>(b), [&](ast::Node* n) {
        if (found || ast::Is<ast::FuncLit>(n)) return false;
        if (const auto* r = ast::As<ast::ReturnStmt>(n); r && r->X) found = r;
        return found == nullptr;
    });
    return found;
}

// Works out parameter and result types without emitting code. For the result, a type written in
// the lambda comes first, then the hint, then the type of an arrow expression. A body in braces
// that returns a value with none of these is an error, and one that returns nothing gives NoValue.
support::Result<std::pair<std::vector<Type>, Type>> gen::lambdaSig(const ast::FuncLit* lit,
                                                                   const lambdaHintT& given) {
    lambdaHintT hint = given;
    // With a different number of parameters the hint can't be matched up by position. If one
    // parameter lacks a type, that is an error; if all are written, the hint is dropped whole and
    // the lambda is typed from its own text.
    if (hint.params && hint.params->size() != lit->Params.size()) {
        bool untyped = false;
        for (const ast::Param& prm : lit->Params) untyped = untyped || prm.Type == nullptr;
        if (untyped) {
            const size_t n = hint.params->size();
            return Errorf(lit->Pos,
                          "the function wanted here takes %d value%s, and this one takes %d", n,
                          n == 1 ? "" : "s", lit->Params.size());
        }
        hint = lambdaHintT{};
    }
    std::vector<Type> params;
    for (size_t k = 0; k < lit->Params.size(); k++) {
        const ast::Param& prm = lit->Params[k];
        // A written type wins over the hint, even where the two differ. The hint can be indexed by
        // k below because its length was made to match above.
        if (prm.Type != nullptr) {
            auto t = resolveType(prm.Type);
            if (!t) return t.error();
            params.push_back(t.value());
        } else if (hint.params) {
            params.push_back((*hint.params)[k]);
        } else {
            return Errorf(prm.Pos, "the type of %s isn't known here: write it, fn(%s: type) ...",
                          prm.Name, prm.Name);
        }
    }
    const char* several =
        "a function written as a value gives one result, not several: give back an object, or "
        "write a named function";
    if (lit->Result != nullptr) {
        auto r = resolveType(lit->Result);
        if (!r) return r.error();
        if (r->IsTuple()) return Errorf(lit->Result->Pos, several);
        return std::make_pair(params, r.value());
    }
    // A context that fixes the parameters but not the result (a list's map) leaves the
    // result to the expression.
    if (hint.params && hint.result != NoType) return std::make_pair(params, hint.result);
    if (lit->Expr != nullptr) {
        // The parameters are visible as variables of a scope of their own while the
        // expression's type is worked out.
        scopes.emplace_back();
        // These variables get no slot, as infer needs only their names and types. They must not be
        // used for emitting loads.
        for (size_t k = 0; k < lit->Params.size(); k++) {
            variable& v = varStore.emplace_back();
            v.name = lit->Params[k].Name;
            v.typ = params[k];
            v.pos = lit->Params[k].Pos;
            scopes.back().add(&v);
        }
        inferred i = infer(lit->Expr);
        // The scope is popped before the error is looked at, so every way out leaves the scopes as
        // they were.
        scopes.pop_back();
        if (i.err) {
            if (isCall(lit->Expr)) return std::make_pair(params, Type(NoValue));
            return i.err;
        }
        if (i.t.IsTuple()) return Errorf(ast::Start(lit->Expr), several);
        return std::make_pair(params, i.t);
    }
    // Also reached when the hint gives parameters but no result. The parameter names are collected
    // so that the message can show the header to write, such as fn(a, b): type { ... }.
    if (const ast::ReturnStmt* r = valueReturn(lit->Body)) {
        std::string names;
        for (size_t k = 0; k < lit->Params.size(); k++) {
            if (k) names += ", ";
            names += lit->Params[k].Name;
        }
        return Errorf(r->Pos,
                      "this function returns a value, and its result type isn't known here: write "
                      "it, fn(%s): type { ... }",
                      names);
    }
    return std::make_pair(params, Type(NoValue));
}

// Gives the type of an argument before it is compiled. A function literal is typed with the help
// of the hint, and a convert whose target type is still open becomes an error instead of a type.
inferred gen::inferArg(const ast::Expr* e, const lambdaHintT& hint) {
    if (const auto* lit = ast::As<ast::FuncLit>(e)) {
        auto sig = lambdaSig(lit, hint);
        if (!sig) return {NoType, false, sig.error()};
        return {FuncOf(sig->first, sig->second), false, {}};
    }
    inferred i = infer(e);
    if (!i.err && i.t == OpenConvert) i.err = openConvert(ast::Start(e));
    return i;
}

// Lists the outer variables that the lambda mentions, each once and in the order first met. That
// order fixes the fields of the environment. Nested function literals are walked too, so a
// variable that only an inner lambda uses is captured by the outer one as well and is there to be
// copied on.
std::vector<std::string> gen::captures(const ast::FuncLit* lit) {
    std::set<std::string> params;
    for (const ast::Param& prm : lit->Params) params.insert(prm.Name);
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto meet = [&](const std::string& name) {
        // The lambda's own parameters hide outer variables of the same name. Names with a blank
        // belong to hidden variables, and a name that lookup doesn't find is no variable to copy.
        if (name.empty() || params.contains(name) || seen.contains(name)) return;
        if (name.find(' ') != std::string::npos || lookup(name) == nullptr) return;
        seen.insert(name);
        out.push_back(name);
    };
    ast::Node* root = lit->Body != nullptr ? static_cast<ast::Node*>(lit->Body)
                                           : static_cast<ast::Node*>(lit->Expr);
    ast::Inspect(root, [&](ast::Node* n) {
        if (const auto* id = ast::As<ast::Ident>(n)) meet(id->Name);
        // A call holds its name as plain text and not as an Ident, and the name may be that of a
        // variable holding a function. The variable of a try statement is looked at for the same
        // reason.
        if (const auto* c = ast::As<ast::Call>(n)) meet(c->Name);
        if (const auto* t = ast::As<ast::TryStmt>(n)) meet(t->Var);
        return true;
    });
    return out;
}

// Turns the literal into a function of the program and emits code that leaves its value on the
// stack. The body isn't compiled here: the declaration goes into decls and the captures into
// lambdas, both for when the body is compiled.
support::Result<Type> gen::lambda(const ast::FuncLit* lit, const lambdaHintT& hint) {
    auto sig = lambdaSig(lit, hint);
    if (!sig) return sig.error();
    const auto& [params, result] = sig.value();
    const Type fnType = FuncOf(params, result);

    lambdaInfo info;
    // The environment is a tuple that starts with an int, so capture k sits in field k + 1.
    // Capturing a: int and b: str gives (int, int, str), with b in field 2. The OBJ_INIT loop
    // below and lambdaEnter both count on this shift.
    std::vector<Type> envTypes{TypeInt};
    for (const std::string& name : captures(lit)) {
        const variable* v = lookup(name);
        ast::Ident id;
        id.Name = madeName(name);
        id.Pos = lit->Pos;
        // The type comes from inferring a use of the name at this point, not from the variable's
        // own typ. The same type is used for the field, for loading the value and for the copy
        // inside the body.
        inferred i = infer(&id);
        if (i.err) return i.err;
        info.caps.push_back(capture{name, i.t, v->pos});
        envTypes.push_back(i.t);
    }
    info.env = TupleType(envTypes);

    auto known = [&](Type t, lexer::Pos pos) {
        auto* te = makeNode<ast::TypeExpr>();
        te->Known = t.n + 1;
        te->Pos = pos;
        return te;
    };
    auto* d = makeNode<ast::FuncDecl>();
    d->Name = "the function at " + lit->Pos.String();
    d->Pos = lit->Pos;
    for (size_t k = 0; k < lit->Params.size(); k++) {
        ast::Param prm;
        prm.Name = lit->Params[k].Name;
        prm.Pos = lit->Params[k].Pos;
        prm.Type = known(params[k], prm.Pos);
        d->Params.push_back(std::move(prm));
    }
    if (result != NoValue) d->Result = known(result, lit->Pos);
    if (lit->Body != nullptr) {
        d->Body = lit->Body;
    } else {
        auto* b = makeNode<ast::Block>();
        b->Pos = ast::Start(lit->Expr);
        // An arrow expression becomes a block of one statement: fn(x) => x + 1 turns into { return
        // x + 1 }. When the function gives nothing, the expression is a plain statement instead,
        // which lambdaArrow examines.
        if (result != NoValue) {
            auto* r = makeNode<ast::ReturnStmt>();
            r->X = lit->Expr;
            r->Pos = ast::Start(lit->Expr);
            b->Stmts.push_back(r);
        } else {
            auto* s = makeNode<ast::ExprStmt>();
            s->X = lit->Expr;
            b->Stmts.push_back(s);
        }
        d->Body = b;
        d->Arrow = true;
    }

    Func f;
    f.Name = d->Name;
    f.Params = params;
    for (const ast::Param& prm : lit->Params) f.ParamNames.push_back(prm.Name);
    f.Result = result;
    f.Lambda = true;
    f.Env = !info.caps.empty();
    // Taken before the push, so it is the place of the new function. Funcs, funcPos, funcMod,
    // funcPub and decls each grow by one here and must stay in step, as they are read by the same
    // index.
    const auto index = static_cast<int64_t>(p->Funcs.size());
    p->Funcs.push_back(std::move(f));
    funcPos.push_back(lit->Pos);
    funcMod.push_back(mod);
    funcPub.push_back(false);
    decls.push_back(d);

    // Without captures a plain function value is enough. Otherwise CLOSURE comes first and each
    // current value is then loaded and written to its field, so the lambda keeps the values from
    // the moment it was made.
    if (info.caps.empty()) {
        emit(PUSH_FUNC, index);
    } else {
        emit(CLOSURE, index, info.env);
        const size_t refs = p->Refs.size();
        for (size_t k = 0; k < info.caps.size(); k++) {
            const capture& cap = info.caps[k];
            auto* id = makeNode<ast::Ident>();
            id->Name = madeName(cap.name);
            id->Pos = lit->Pos;
            auto t = value(id, cap.typ);
            if (!t) return t;
            emit(OBJ_INIT, info.env, static_cast<int64_t>(k + 1), cap.typ);
        }
        // Loading the copies is no use of the variables an editor should show here.
        p->Refs.resize(refs);
    }
    lambdas[index] = std::move(info);
    return fnType;
}

// Creates a variable with a slot of its own in the given scope. The scope and the callers keep its
// address, so varStore must not move its elements as it grows.
variable* gen::ownVar(scope& in, const std::string& name, Type t, lexer::Pos pos) {
    variable& v = varStore.emplace_back();
    v.name = name;
    v.typ = t;
    v.slot = reserve(t.Words());
    v.pos = pos;
    in.add(&v);
    return &v;
}

// Moves the argument value on top of the stack into a hidden variable and adds that to held. The
// numbers follow the size of held, so the first is " argument 1"; the blank keeps captures from
// picking it up.
void gen::holdArg(std::vector<variable*>& held, const ast::Expr* e, Type t) {
    variable* v =
        ownVar(scopes.back(), support::Format(" argument %d", held.size() + 1), t, ast::Start(e));
    store(v, false);
    held.push_back(v);
}

// Emits the start of a lambda's body: each captured value is copied from the environment into a
// variable of the outermost scope, where the body finds it under its usual name. It has to run
// before the body is compiled. Without captures there is no environment and nothing is emitted.
void gen::lambdaEnter(int64_t index, const lambdaInfo& info) {
    if (info.caps.empty()) return;
    scope& outer = scopes.front();
    variable* env = ownVar(outer, std::string(kEnvName), info.env, funcPos.at(index));
    born(env);
    // No store here fills the environment variable; its slot is recorded in the function instead,
    // and the loads below read from it.
    p->Funcs[index].EnvSlot = env->slot;
    for (size_t k = 0; k < info.caps.size(); k++) {
        const capture& cap = info.caps[k];
        variable* v = ownVar(outer, cap.name, cap.typ, cap.pos);
        v->captured = true;
        load(env);
        emit(GET_FIELD, info.env, static_cast<int64_t>(k + 1), cap.typ);
        store(v, false);
    }
}

// Checks a function that should give nothing and whose body is one expression. Where such a
// function is wanted, fn(x) => x + 1 is an error, because its value would go nowhere. Bodies of
// any other shape pass unchecked.
support::Error gen::lambdaArrow(int64_t index, const ast::FuncDecl* d) {
    if (p->Funcs.at(index).Result != NoValue || d->Body == nullptr || d->Body->Stmts.size() != 1) {
        return {};
    }
    const auto* es = ast::As<ast::ExprStmt>(d->Body->Stmts[0]);
    if (es == nullptr) return {};
    inferred i = infer(es->X);
    // A call that can't be inferred is accepted as one that gives nothing, the same reading as in
    // lambdaSig; for other expressions the error is passed on.
    if (i.err) return isCall(es->X) ? support::Error() : i.err;
    if (i.t != NoValue) {
        return Errorf(ast::Start(es->X),
                      "this function gives %s, and here one that gives nothing is wanted", An(i.t));
    }
    return {};
}

}  // namespace mivo::ir
