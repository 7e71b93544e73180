// The random module: every call becomes its operands and one RNG instruction whose B names
// the operation; both ways of running draw from the same generator, so B and the order of the
// operands are fixed.
#include <array>

#include "ir/calls.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// One row for each function of the module. fewest and most are the two accepted counts, not the
// ends of a range: float takes 0 or 2 arguments, and 1 is refused.
struct randomFunc {
    std::string_view name;
    std::string_view counts;  // the accepted counts as the message words them
    size_t fewest;
    size_t most;
    bool gives;                           // gives a value (else a statement only)
    std::array<std::string_view, 2> arg;  // descriptions of the typed arguments
};

// A new row also needs its own branch in lowerRandom, where a name that matches no branch is
// lowered as sample. An argument that is a list has no description here, because its error is
// worded separately.
constexpr randomFunc kFuncs[] = {
    {"int", "2 arguments (the smallest and the largest)", 2, 2, true,
     {"the smallest number", "the largest number"}},
    {"float", "0 arguments (from 0.0 up to 1.0) or 2 (from min up to max)", 0, 2, true,
     {"the smallest number", "the number to stay below"}},
    {"bool", "0 arguments (50/50) or 1 (the chance of true)", 0, 1, true, {"the chance", ""}},
    {"pick", "1 argument (a list or a str)", 1, 1, true, {}},
    {"shuffle", "1 argument (a list)", 1, 1, false, {}},
    {"sample", "2 arguments (a list and how many)", 2, 2, true, {"", "how many"}},
    {"seed", "1 argument (an int)", 1, 1, false, {"the seed", ""}},
};

const randomFunc* randomFuncNamed(std::string_view name) {
    for (const randomFunc& f : kFuncs) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

// Checks the name, the count and the use of the result, then evaluates the arguments in written
// order and emits the RNG that works on them. The operations without a result return NoValue.
static support::Result<Type> lowerRandom(gen& g, const ast::MethodCall* c, Type, Type,
                                         bool asStmt) {
    const std::string& name = c->Name;
    const randomFunc* f = randomFuncNamed(name);
    if (f == nullptr) {
        return Errorf(c->Pos, "random has no function %s (it has %s)", name,
                      "int, float, bool, pick, shuffle, sample and seed");
    }
    const size_t given = c->Args.size();
    if (given != f->fewest && given != f->most) {
        return Errorf(c->Pos, "random.%s expects %s, got %d", name, f->counts, given);
    }
    if (f->gives && asStmt) return Errorf(c->Pos, "the result of random.%s is not used", name);
    if (!f->gives && !asStmt) {
        return Errorf(c->Pos, "random.%s does not return a value: %s", name,
                      name == "shuffle" ? "it shuffles the list itself"
                                        : "it sets where the numbers start");
    }
    // For these the first argument is evaluated with no wanted type, since its own type decides
    // the element type.
    const bool listArg = name == "pick" || name == "shuffle" || name == "sample";
    Type listType = 0;
    for (size_t i = 0; i < given; i++) {
        const ast::Expr* arg = c->Args[i];
        if (listArg && i == 0) {
            auto t = g.value(arg, NoType);
            if (!t) return t;
            const Type lt = t.value();
            // A str is accepted by pick alone, which then draws from its text.
            if (!lt.IsList() && !(name == "pick" && lt == TypeStr)) {
                return Errorf(ast::Start(arg), "random.%s takes %s, not %s", name,
                              name == "pick" ? "a list or a str" : "a list", An(lt));
            }
            listType = lt;
            continue;
        }
        // The chance of bool is a float like the bounds of float. The rest take ints, among them
        // the count of sample, which gets here as argument 1.
        const Type want = name == "float" || name == "bool" ? TypeFloat : TypeInt;
        auto t = g.value(arg, want);
        if (!t) return t;
        // The index stays inside arg because no row accepts more than 2 arguments.
        if (t.value() != want) {
            return Errorf(ast::Start(arg), "%s of random.%s must be %s, got %s", f->arg[i], name,
                          An(want), t.value());
        }
    }
    // Arg is the position text in every RNG and B the operation. T is set only for those that work
    // on a list or a str.
    const int64_t pos = g.at(c->Pos);
    if (name == "seed") {
        g.emit(RNG, pos, int64_t(RngSub::Seed));
        return NoValue;
    }
    if (name == "int") {
        g.emit(RNG, pos, int64_t(RngSub::Int));
        return TypeInt;
    }
    if (name == "float") {
        // The form without bounds has its own operation, because nothing was pushed for it to
        // take.
        g.emit(RNG, pos, int64_t(given == 0 ? RngSub::Float0 : RngSub::Float));
        return TypeFloat;
    }
    if (name == "bool") {
        g.emit(RNG, pos, int64_t(given == 0 ? RngSub::Bool0 : RngSub::Bool));
        return TypeBool;
    }
    if (name == "pick") {
        if (listType == TypeStr) {
            g.emit(RNG, pos, int64_t(RngSub::PickStr), TypeStr);
            return TypeStr;
        }
        // T is the type of the whole list, while the result has the type of one element: picking
        // from a [str] gives a str.
        g.emit(RNG, pos, int64_t(RngSub::Pick), listType);
        return listType.Elem();
    }
    if (name == "shuffle") {
        g.emit(RNG, pos, int64_t(RngSub::Shuffle), listType);
        return NoValue;
    }
    // Only sample is left here; its result is a list of the same type as the one drawn from.
    g.emit(RNG, pos, int64_t(RngSub::Sample), listType);
    return listType;
}

namespace {

// Tells the type a call will have without emitting code. It reports no wrong names or counts;
// those are left to lowerRandom.
inferred inferRandom(gen& g, const ast::MethodCall* c, Type) {
    const std::string& name = c->Name;
    if (name == "bool") return {TypeBool, false, {}};
    if (name == "float") return {TypeFloat, false, {}};
    // With no argument there is nothing to infer from, so the call falls through to int and
    // lowerRandom words the error.
    if ((name == "pick" || name == "sample") && !c->Args.empty()) {
        inferred a = g.infer(c->Args[0]);
        if (a.err) return a;
        // The argument may be a literal, but what is drawn from it is not one.
        a.lit = false;
        // sample keeps the list type, and pick from a str stays a str because a str is not a list.
        if (name == "pick" && a.t.IsList()) a.t = a.t.Elem();
        return a;
    }
    return {TypeInt, false, {}};
}

constexpr BuiltinCall kRandomCalls[] = {
    {.module = "random", .infer = inferRandom, .lower = lowerRandom},
};

}  // namespace

// constinit has the table ready before any code runs, so its use does not depend on the order in
// which source files are initialized.
constinit const std::span<const BuiltinCall> RandomCalls = kRandomCalls;

}  // namespace mivo::ir
