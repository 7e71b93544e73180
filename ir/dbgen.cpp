// The db module: db.open(driver), db.fail(message) and db.quote(text), and the argument rule of
// a connection's query and exec. The connection itself is the obj conn of db.mivo.
#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

constexpr const char* kDbModule = "db.mivo";

}  // namespace

// The trait is looked up in the library's own text, so its absence is a fault of the library and
// not an error at a place in the user's program.
static Type dbDriverType(gen& g) {
    const module& m = g.internalMod(kDbModule);
    auto it = m.traits.find("driver");
    if (it == m.traits.end()) Faultf("db.mivo declares no trait driver");
    return it->second;
}

// Checks the name, the use as a statement or value, and the argument count before it compiles the
// argument, so these errors come before any code is emitted. The returned type is NoValue for
// fail, str for quote and the conn obj for open, in step with inferDb.
static support::Result<Type> lowerDb(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    if (name != "open" && name != "fail" && name != "quote") {
        return Errorf(c->Pos, "db has no function %s (it has open, fail and quote)", name);
    }
    const char* word = name == "open" ? "driver" : name == "fail" ? "message" : "text";
    if (name == "fail" && !asStmt) {
        return Errorf(c->Pos, "db.fail does not return a value: it raises error 15");
    }
    if (name != "fail" && asStmt) return Errorf(c->Pos, "the result of db.%s is not used", name);
    const size_t n = c->Args.size();
    if (n != 1) {
        if (name == "open")
            return Errorf(c->Pos, "db.open expects 1 argument (a driver), got %d", n);
        return Errorf(c->Pos, "db.%s expects 1 argument (%s), got %d", name, word, n);
    }
    const ast::Expr* arg = c->Args[0];
    auto mustBe = [&](Type want, Type got) {
        return Errorf(ast::Start(arg), "the %s of db.%s must be %s, got %s", word, name, An(want),
                      got);
    };
    // fail and quote both take one str, so they share its compilation and type check; they part
    // only in what consumes the value.
    if (name != "open") {
        auto r = g.value(arg, TypeStr);
        if (!r) return r;
        if (r.value() != TypeStr) return mustBe(TypeStr, r.value());
        if (name == "fail") {
            g.emit(FAIL, g.at(c->Pos), 15);
            return NoValue;
        }
        g.callInternal(kDbModule, "quote", c->Pos);
        return TypeStr;
    }
    const Type driver = dbDriverType(g);
    const Type conn = LibraryObj(g, kDbModule, "conn");
    inferred i = g.infer(arg);
    if (i.err) return i.err;
    // Either a value typed as the trait itself or an obj that declares the trait will do.
    const bool isDriver = i.t == driver || (i.t.IsObj() && i.t.Is(driver));
    if (!isDriver) {
        if (i.t.IsObj() && !i.t.IsTuple()) {
            const std::string& obj = i.t.Obj()->Name;
            return Errorf(ast::Start(arg),
                          "db.open needs a db.driver, and %s is not one (a driver is an obj that "
                          "says so: obj %s: db.driver { ... })",
                          obj, obj);
        }
        // What is left is neither a driver nor a plain obj. Compiling it with the driver type
        // wanted lets value report its own error first, such as one inside the expression. Getting
        // a driver here would mean that infer and value disagree, hence the fault.
        auto r = g.value(arg, driver);
        if (!r) return r;
        if (r.value() != driver) return mustBe(driver, r.value());
        Faultf("db.open: a driver the inference did not see");
    }
    // The callback can return only an error, so the constructed type leaves it through this
    // variable.
    Type made = NoType;
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        auto r = g.construct(conn, c->Args, c->Pos);
        if (!r) return r.error();
        made = r.value();
        return {};
    });
    if (err) return err;
    return made;
}

// Returns an empty error both for a correct count and for calls that the rule does not cover, so a
// caller can run it on a method call of another type.
support::Error DbArgs(gen& g, const ast::MethodCall* c, Type t) {
    if (c->Name != "query" && c->Name != "exec") return {};
    // The connection is the library obj that programs know by the name db.
    if (!InternalType(g, t) || g.inLibrary() || t.Obj()->Name != "db") return {};
    const size_t n = c->Args.size();
    if (n == 1 || n == 2) return {};
    return Errorf(c->Pos,
                  "db.%s expects 1 or 2 arguments (the SQL, and the values of its :names), got %d",
                  c->Name, n);
}

namespace {

// Emits nothing and reports nothing: a wrong name gets NoValue here, and lowerDb makes the error.
inferred inferDb(gen& g, const ast::MethodCall* c, Type) {
    if (c->Name == "open") return {LibraryObj(g, kDbModule, "conn"), false, {}};
    if (c->Name == "quote") return {TypeStr, false, {}};
    return {NoValue, false, {}};
}

constexpr BuiltinCall kDbCalls[] = {
    {.module = "db", .where = Where::ProgramOnly, .infer = inferDb, .lower = lowerDb},
};

}  // namespace

// constinit makes the compiler reject a span that would need run-time initialisation, so no
// start-up code can see it empty.
constinit const std::span<const BuiltinCall> DbCalls = kDbCalls;

}  // namespace mivo::ir
