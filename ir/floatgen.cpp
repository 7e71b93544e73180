// The methods of a float: each is a call of the function of the same name in float.mivo, whose
// text (with its part fmath.mivo) computes them in plain float steps, so that both ways of
// running give the same bits.
#include <string_view>

#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

constexpr std::string_view kFloatModule = "float.mivo";

struct floatMethodSpec {
    std::string_view name;
    size_t least, most;
    std::string_view expects;  // the count's wording when one is wrong, empty for "takes no"
};

constexpr floatMethodSpec kFloatMethods[] = {
    {"round", 0, 1, "no arguments, or 1 (the number of decimals)"},
    {"decimals", 1, 1, "1 argument (the number of decimals)"},
    {"floor", 0, 0, {}},
    {"ceil", 0, 0, {}},
    {"trunc", 0, 0, {}},
    {"sqrt", 0, 0, {}},
    {"exp", 0, 0, {}},
    {"log", 0, 0, {}},
    {"sin", 0, 0, {}},
    {"cos", 0, 0, {}},
    {"pow", 1, 1, "1 argument (the power, a float)"},
};

const floatMethodSpec* floatMethodNamed(std::string_view name) {
    for (const floatMethodSpec& m : kFloatMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace

static support::Result<Type> lowerFloat(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    const floatMethodSpec* m = floatMethodNamed(name);
    if (m == nullptr) {
        return Errorf(c->Pos, "a float has no method %s (it has %s)", name,
                      "round, decimals, floor, ceil, trunc, sqrt, exp, log, sin, cos and pow");
    }
    const size_t given = c->Args.size();
    if (given < m->least || given > m->most) {
        if (m->expects.empty()) {
            return Errorf(c->Pos, "%s takes no arguments, got %d", name, given);
        }
        return Errorf(c->Pos, "%s expects %s, got %d", name, m->expects, given);
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);

    // The receiver and the argument are worked out before the shield, into variables of their
    // own, so that an error of the program's own code in them keeps its own line.
    g.openScope();
    std::vector<variable*> held;
    auto fail = [&](support::Error err) -> support::Result<Type> {
        g.closeScope();
        return err;
    };
    auto r = g.value(c->X, TypeFloat);
    if (!r) return fail(r.error());
    g.holdArg(held, c->X, TypeFloat);
    if (given == 1) {
        const ast::Expr* arg = c->Args[0];
        const Type want = name == "pow" ? TypeFloat : TypeInt;
        auto t = g.value(arg, want);
        if (!t) return fail(t.error());
        if (t.value() != want) {
            if (name == "pow") {
                return fail(
                    Errorf(ast::Start(arg), "the power of pow must be a float, got %s", t.value()));
            }
            return fail(Errorf(ast::Start(arg),
                               "the number of decimals of %s must be an int, got %s", name,
                               t.value()));
        }
        g.holdArg(held, arg, want);
    }
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        for (variable* v : held) g.load(v);
        if (name == "round" && given == 0) g.emit(PUSH_INT, 0);
        g.callInternal(std::string(kFloatModule), name, c->Pos);
        return {};
    });
    g.closeScope();
    if (err) return err;
    return name == "decimals" ? TypeStr : TypeFloat;
}

namespace {

constexpr BuiltinCall kFloatCalls[] = {
    {.recv = Receiver::Float, .name = "decimals", .gives = TypeStr, .lower = lowerFloat},
    {.recv = Receiver::Float, .gives = TypeFloat, .lower = lowerFloat},
};

}  // namespace

constinit const std::span<const BuiltinCall> FloatCalls = kFloatCalls;

}  // namespace mivo::ir
