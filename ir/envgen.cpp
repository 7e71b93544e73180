// The env module: each call becomes a call of env.mivo with the program's copy of the
// environment, `vars`, as its first argument, inside the error shield.
#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Names the library module for callInternal and loadInternal, so the calls and the `vars` they
// work on come from the same module.
constexpr const char* kEnvModule = "env.mivo";

// One row describes one function of env. lowerEnv accepts an argument count that equals fewest or
// most and nothing between them, so a row with 1 and 3 would refuse 2.
struct envFunc {
    std::string_view name;
    std::string_view counts;  // the accepted counts as the message words them
    size_t fewest;
    size_t most;
    // When true the call must be used as a value; when false it must stand as a statement.
    // lowerEnv refuses the other use.
    bool gives;
    std::string_view func;  // the function of env.mivo
};

// The name written in the program and the function called differ for has, which calls is_set. A
// new row also needs its result type in lowerEnv and inferEnv, and its name in lowerEnv's list for
// unknown functions.
constexpr envFunc kFuncs[] = {
    {"get", "1 argument (the name) or 2 (the name and a default)", 1, 2, true, "get"},
    {"has", "1 argument (the name)", 1, 1, true, "is_set"},
    {"set", "2 arguments (the name and the value)", 2, 2, false, "set"},
    {"unset", "1 argument (the name)", 1, 1, false, "unset"},
    {"load", "1 argument (the file's path)", 1, 1, false, "load"},
    {"all", "no arguments", 0, 0, true, "all"},
    {"os", "no arguments", 0, 0, true, "os"},
};

const envFunc* envFuncNamed(std::string_view name) {
    for (const envFunc& f : kFuncs) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The types a default may have, and so the types that envGet may have to convert the variable's
// text into.
bool defaultType(Type t) {
    return t == TypeStr || t == TypeInt || t == TypeFloat || t == TypeByte || t == TypeBool;
}

}  // namespace

static support::Result<Type> envGet(gen& g, const ast::MethodCall* c, Type want);

static support::Result<Type> lowerEnv(gen& g, const ast::MethodCall* c, Type, Type want,
                                      bool asStmt) {
    const std::string& name = c->Name;
    const envFunc* f = envFuncNamed(name);
    if (f == nullptr) {
        return Errorf(c->Pos, "env has no function %s (it has %s)", name,
                      "get, has, set, unset, load, all and os");
    }
    const size_t given = c->Args.size();
    // For get this lets 1 and 2 through; for set both bounds are 2, so 1 and 3 fail.
    if (given != f->fewest && given != f->most) {
        return Errorf(c->Pos, "env.%s expects %s, got %d", name, f->counts, given);
    }
    if (f->gives && asStmt) return Errorf(c->Pos, "the result of env.%s is not used", name);
    if (!f->gives && !asStmt) return Errorf(c->Pos, "env.%s does not return a value", name);
    // os takes neither `vars` nor arguments, so it is finished before the code that loads them.
    if (name == "os") {
        g.callInternal(kEnvModule, "os", c->Pos);
        return TypeStr;
    }
    // The form with a default has a branch in it, so envGet emits all of its code. After this line
    // a get has exactly one argument.
    if (name == "get" && given == 2) return envGet(g, c, want);
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        // Loaded before the arguments so that it lies below them as the callee's first parameter.
        g.loadInternal(kEnvModule, "vars");
        for (size_t i = 0; i < given; i++) {
            const ast::Expr* arg = c->Args[i];
            auto t = g.value(arg, TypeStr);
            if (!t) return t.error();
            if (t.value() != TypeStr) {
                // Index 1 can only be the value of set here, because the get with two arguments
                // has already left.
                const char* what = name == "load" ? "the path"
                                   : i == 1       ? "the value"
                                                  : "the name";
                return Errorf(ast::Start(arg), "%s of env.%s must be a str, got %s", what, name,
                              t.value());
            }
        }
        g.callInternal(kEnvModule, std::string(f->func), c->Pos);
        return {};
    });
    if (err) return err;
    // These types must agree with what inferEnv answers for the same call.
    if (name == "get") return TypeStr;
    if (name == "has") return TypeBool;
    if (name == "all") return MapOf(TypeStr, TypeStr);
    return NoValue;
}

// env.get(name, default): the name is computed once into a variable of its own; a variable
// that is set, even to the empty text, gives its value converted, and only a missing one
// gives the default.
static support::Result<Type> envGet(gen& g, const ast::MethodCall* c, Type want) {
    const ast::Expr* fallback = c->Args[1];
    // The result type is needed before the default is compiled, because the conversion of the
    // variable's text is emitted first.
    inferred d = g.inferFixed(fallback);
    if (d.err) return d.err;
    Type result = d.t;
    // A literal default follows the wanted type: where a float is wanted, env.get("RATE", 2) gives
    // a float and the 2 is compiled as 2.0. An int variable as the default keeps the result an
    // int.
    if (d.lit && (want == d.t || (d.t == TypeInt && (want == TypeByte || want == TypeFloat)))) {
        result = want;
    }
    if (!defaultType(result)) {
        return Errorf(ast::Start(fallback),
                      "the default of env.get must be a str, int, float, byte or bool, got %s",
                      result);
    }
    // The scope holds the variable for the name. Each return below, failing or not, has to close
    // it.
    g.openScope();
    // The name can't clash with the program's own: the default may use any of them.
    variable* held = g.ownVar(g.scopes.back(), " name", TypeStr, ast::Start(c->Args[0]));
    auto nt = g.value(c->Args[0], TypeStr);
    if (!nt) {
        g.closeScope();
        return nt;
    }
    if (nt.value() != TypeStr) {
        g.closeScope();
        return Errorf(ast::Start(c->Args[0]), "the name of env.get must be a str, got %s",
                      nt.value());
    }
    g.store(held, false);
    g.loadInternal(kEnvModule, "vars");
    g.load(held);
    g.callInternal(kEnvModule, "is_set", c->Pos);
    // The target isn't known yet; it is filled in once the code of the default is about to start.
    const int64_t toDefault = g.emit(JUMP_IF_FALSE);
    g.loadInternal(kEnvModule, "vars");
    g.load(held);
    g.callInternal(kEnvModule, "get", c->Pos);
    // Only this path converts, since the default is compiled as the result type already.
    if (result != TypeStr) g.emit(CONVERT, g.at(c->Pos), TypeStr, result);
    const int64_t past = g.emit(JUMP);
    // A jump's Arg is an index into Code, so the current size means the next instruction emitted.
    g.p->Code[toDefault].Arg = static_cast<int64_t>(g.p->Code.size());
    auto dt = g.value(fallback, result);
    if (!dt) {
        g.closeScope();
        return dt;
    }
    if (dt.value() != result) {
        g.closeScope();
        return Errorf(ast::Start(fallback), "the default of env.get must be %s, got %s",
                      An(result), dt.value());
    }
    // Both paths meet here with one value of the result type on the stack.
    g.p->Code[past].Arg = static_cast<int64_t>(g.p->Code.size());
    g.closeScope();
    return result;
}

namespace {

// Answers before the arguments are checked: a wrong name, or a set used as a value, also gets str
// here, and lowerEnv then reports it.
inferred inferEnv(gen& g, const ast::MethodCall* c, Type) {
    const std::string& name = c->Name;
    if (name == "all") return {MapOf(TypeStr, TypeStr), false, {}};
    if (name == "has") return {TypeBool, false, {}};
    if (name == "get" && c->Args.size() == 2) {
        inferred d = g.infer(c->Args[1]);
        // The call is not a literal even when its default is, so its type must not bend to the
        // context as a literal's does.
        d.lit = false;
        return d;
    }
    return {TypeStr, false, {}};
}

constexpr BuiltinCall kEnvCalls[] = {
    {.module = "env", .infer = inferEnv, .lower = lowerEnv},
};

}  // namespace

// constinit makes the compiler refuse a value that would need code at startup, so other static
// initializers can read this table.
constinit const std::span<const BuiltinCall> EnvCalls = kEnvCalls;

}  // namespace mivo::ir
