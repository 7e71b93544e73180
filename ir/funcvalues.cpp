// Function values: named functions, methods and trait code taken as values, and every call
// whose callee is a value: a variable, a field, or any other expression.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// The type holds parameter and result types but no defaults, so a call through the value must give
// each argument.
Type gen::pushFunc(int64_t index) {
    emit(PUSH_FUNC, index);
    const Func& f = p->Funcs.at(index);
    return FuncOf(f.Params, f.Result);
}

// Resolves X.name and module.X.name to a method's index and its type as a plain function. It emits
// nothing, and gives nullopt for anything else so that the caller can try other meanings.
std::optional<std::pair<int64_t, Type>> gen::methodOfType(const ast::Field* f) {
    Type t = 0;
    bool ok = false;
    // If a variable has this name, the dot reads from its value, not from a type.
    if (const auto* id = ast::As<ast::Ident>(f->X); id && lookup(id->Name) == nullptr) {
        std::tie(t, ok) = objNamed("", id->Name);
    } else if (const auto* inner = ast::As<ast::Field>(f->X)) {
        const auto* mid = ast::As<ast::Ident>(inner->X);
        if (mid && moduleOf(inner->X, false) >= 0)
            std::tie(t, ok) = objNamed(mid->Name, inner->Name);
    }
    if (!ok) return std::nullopt;
    const Obj* o = t.Obj();
    auto it = o->Methods.find(f->Name);
    if (it == o->Methods.end()) return std::nullopt;
    const Func& fn = p->Funcs.at(it->second);
    // The receiver becomes an ordinary first parameter, typed as the obj named here: a method of X
    // taking an int gives fn(X, int). Skipping the recorded first entry requires that Params isn't
    // empty.
    std::vector<Type> params{t};
    params.insert(params.end(), fn.Params.begin() + 1, fn.Params.end());
    return std::make_pair(it->second, FuncOf(params, fn.Result));
}

// There are three outcomes: a function index, an empty optional if X isn't a trait, and an error
// if it is one but has no code under this name.
support::Result<std::optional<int64_t>> gen::traitCode(const ast::Field* f) {
    const auto* id = ast::As<ast::Ident>(f->X);
    if (id == nullptr || lookup(id->Name) != nullptr) return std::optional<int64_t>();
    auto it = cur().traits.find(id->Name);
    if (it == cur().traits.end()) return std::optional<int64_t>();
    const Trait* t = it->second.Trait();
    for (const TraitMethod& m : t->Methods) {
        // Code is the function index plus one, with 0 for none: 5 means function 4.
        if (m.Name == f->Name && m.Code > 0) return std::optional<int64_t>(m.Code - 1);
    }
    return Errorf(f->Pos,
                  "%s.%s has no code of its own (each obj that is %s writes it), so it can't be a "
                  "value; use an obj's, like X.%s, or fn(s: %s) => s.%s(...)",
                  id->Name, f->Name, An(t->Name), f->Name, id->Name, f->Name);
}

// Inference and code generation share this path, so they agree on the type. With emitCode false
// nothing is recorded or emitted. If both parts of the pair are empty, f isn't a method value and
// the caller has to look further.
std::pair<std::optional<Type>, support::Error> gen::methodValue(const ast::Field* f,
                                                                bool emitCode) {
    if (auto m = methodOfType(f)) {
        if (emitCode) {
            if (const auto* id = ast::As<ast::Ident>(f->X)) {
                refType(p->Funcs.at(m->first).Params.at(0), id->Pos, id->Name);
            }
            refFunc(m->first, f->Pos, f->Name);
            emit(PUSH_FUNC, m->first);
        }
        return {m->second, {}};
    }
    auto code = traitCode(f);
    if (!code) return {std::nullopt, code.error()};
    if (!code->has_value()) return {std::nullopt, {}};
    const Func& fn = p->Funcs.at(**code);
    if (emitCode) {
        const auto* id = ast::As<ast::Ident>(f->X);
        refType(cur().traits.at(id->Name), id->Pos, id->Name);
        refFunc(**code, f->Pos, f->Name);
        emit(PUSH_FUNC, **code);
    }
    return {FuncOf(fn.Params, fn.Result), {}};
}

// An error is dropped here and looks the same as no method value.
std::optional<Type> gen::inferMethodValue(const ast::Field* f) {
    auto [t, err] = methodValue(f, false);
    if (err) return std::nullopt;
    return t;
}

// Emits the arguments first and the callee last, through push: f(1, 2) becomes 1, 2, f,
// CALL_VALUE. That is why callers hand over a function that loads the callee instead of loading it
// beforehand.
support::Result<Type> gen::callValue(Type fnType, const std::vector<ast::Expr*>& args,
                                     lexer::Pos pos, bool asStmt,
                                     const std::function<support::Error()>& push,
                                     const std::string& name) {
    const FuncSig sig = fnType.Sig();
    const size_t n = sig.Params.size();
    // Unlike callFunc, this can't fill in defaults, so the counts must match exactly.
    if (args.size() != n) {
        return Errorf(pos, "%s expects %d argument%s, got %d", name, n, n == 1 ? "" : "s",
                      args.size());
    }
    if (!asStmt && sig.Result == NoValue) {
        return Errorf(pos, "%s does not return a value (it is %s)", name, An(fnType));
    }
    for (size_t k = 0; k < n; k++) {
        auto t = value(args[k], sig.Params[k]);
        if (!t) return t;
        if (t.value() != sig.Params[k]) {
            // A function type has no parameter names, so the message counts arguments from 1.
            return Errorf(ast::Start(args[k]), "argument %d of %s must be %s, got %s", k + 1, name,
                          An(sig.Params[k]), t.value());
        }
    }
    if (auto err = push()) return err;
    emit(CALL_VALUE, 0, at(pos), fnType);
    if (asStmt && sig.Result != NoValue) {
        emit(DROP, sig.Result.Words(), 0, sig.Result.Counted() ? sig.Result : Type(0));
    }
    return sig.Result;
}

// The bool tells whether the name is a variable at all. With false the caller may look for a
// function; with true the result is final, even when it is an error.
std::pair<support::Result<Type>, bool> gen::callVariable(const ast::Call* c, bool asStmt) {
    variable* v = lookup(c->Name);
    if (v == nullptr) return {Type(NoType), false};
    refVar(v, c->Pos);
    const Type t = narrowedType(v);
    // Still optional after narrowing means it may be nil here, so the call is refused through
    // maybeNil, which takes an expression and so gets a made-up identifier.
    if (t.IsOptional()) {
        ast::Ident name;
        name.Name = madeName(c->Name);
        name.Pos = c->Pos;
        return {maybeNil(&name, t), true};
    }
    if (!t.IsFunc()) {
        return {Errorf(c->Pos, "%s is %s, not a function", c->Name, An(t)), true};
    }
    auto push = [&]() -> support::Error {
        load(v);
        // Narrowing changes the type the compiler sees, not the stored value, so a variable
        // declared optional must be unwrapped after loading.
        if (v->typ.IsOptional()) unwrap(v->typ);
        return {};
    };
    return {callValue(t, c->Args, c->Pos, asStmt, push, c->Name), true};
}

support::Result<Type> gen::callExpr(const ast::CallValue* c, bool asStmt) {
    // The callee's type is needed to check the arguments, but its code must follow theirs. So it
    // is inferred here and compiled later, in push.
    inferred i = infer(c->Fn);
    if (i.err) return i.err;
    std::string name = "this";
    if (const auto* id = ast::As<ast::Ident>(c->Fn)) name = id->Name;
    // Errors about handlers[0](x) speak of handlers[...]; a callee that is neither a name nor an
    // index is called "this".
    if (const auto* ix = ast::As<ast::Index>(c->Fn)) name = describe(ix->X) + "[...]";
    if (!i.t.IsFunc()) return Errorf(c->Pos, "%s is %s, not a function", name, An(i.t));
    auto push = [&]() -> support::Error {
        auto r = value(c->Fn, NoType);
        return r ? support::Error() : r.error();
    };
    return callValue(i.t, c->Args, c->Pos, asStmt, push, name);
}

}  // namespace mivo::ir
