// Vecs: vec(x), the methods of a vec, len(v) and v[i]. dot, cosine, norm, len and indexing are
// instructions; everything else calls the library module vec.mivo, whose arithmetic is native.
#include <string_view>

#include "ir/calls.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

constexpr std::string_view kVecModule = "vec.mivo";

// One row per method. args leaves out the receiver, so its size is the number of arguments the
// source must give.
struct vecMethodSpec {
    std::string_view name;
    std::vector<Type> args;
    Type result;
    int64_t math;  // VEC_MATH's sub-operation, or -1 for a call of vec.mivo
};

// The table is built on the first call and then lives until the program ends, so pointers to its
// rows stay valid. A new row also needs its name in lowerVec's message and, unless it gives a vec,
// a case in inferVec.
const std::vector<vecMethodSpec>& vecMethods() {
    static const std::vector<vecMethodSpec> table = {
        {"dot", {TypeVec}, TypeFloat, int64_t(VecMathSub::Dot)},
        {"cosine", {TypeVec}, TypeFloat, int64_t(VecMathSub::Cosine)},
        {"norm", {}, TypeFloat, int64_t(VecMathSub::Norm)},
        {"bytes", {}, TypeBuffer, -1},
        {"add", {TypeVec}, TypeVec, -1},
        {"mul", {TypeVec}, TypeVec, -1},
        {"plus", {TypeFloat}, TypeVec, -1},
        {"scale", {TypeFloat}, TypeVec, -1},
        {"exp", {}, TypeVec, -1},
        {"silu", {}, TypeVec, -1},
        {"sum", {}, TypeFloat, -1},
        {"max", {}, TypeFloat, -1},
        {"index", {TypeFloat}, TypeInt, -1},
        {"part", {TypeInt, TypeInt}, TypeVec, -1},
        {"join", {TypeVec}, TypeVec, -1},
        {"rotate", {TypeVec, TypeVec, TypeBool}, TypeVec, -1},
    };
    return table;
}

// Gives null for an unknown name, which lowerVec turns into the error that lists the methods.
const vecMethodSpec* vecMethodNamed(std::string_view name) {
    for (const vecMethodSpec& m : vecMethods()) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace

static support::Result<Type> toVec(gen& g, const ast::Expr* x, lexer::Pos pos);

support::Result<Type> VecCall(gen& g, const ast::Call* c) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "vec expects 1 argument (a [float], a buffer or a [byte]), got %d",
                      c->Args.size());
    }
    return toVec(g, c->Args[0], c->Pos);
}

// x as a vec: a vec stays, a [float], buffer or [byte] goes through vec.mivo in the shield.
static support::Result<Type> toVec(gen& g, const ast::Expr* x, lexer::Pos pos) {
    // The scope holds the temporary for the library call. Each way out below has to close it,
    // errors and the early return for a vec included.
    g.openScope();
    // [float] is only the wanted type; the expression may turn out to be something else, so the
    // type it really has decides below.
    auto r = g.value(x, ListOf(TypeFloat));
    if (!r) {
        g.closeScope();
        return r;
    }
    const Type t = r.value();
    if (t == TypeVec) {
        g.closeScope();
        return TypeVec;
    }
    std::string func;
    if (t == TypeBuffer) {
        func = "of_buffer";
    } else if (t == ListOf(TypeFloat)) {
        func = "of_list";
    } else if (t == ListOf(TypeByte)) {
        func = "of_bytes";
    } else {
        g.closeScope();
        return Errorf(ast::Start(x), "a vec is made of a [float], a buffer or a [byte], not %s",
                      An(t));
    }
    // The value is worked out before the shield, so that an error of the program's own code
    // in it keeps its own line.
    variable* v = g.ownVar(g.scopes.back(), " argument 1", t, ast::Start(x));
    g.store(v, false);
    auto err = g.shield(pos, [&]() -> support::Error {
        g.load(v);
        g.callInternal(std::string(kVecModule), func, pos);
        return {};
    });
    // Closed before err is looked at, so a failure in the shield leaves the scopes balanced too.
    g.closeScope();
    if (err) return err;
    return TypeVec;
}

// Checks name, argument count and use of the result before emitting anything, then works out the
// receiver and the arguments from left to right. They are held in variables and loaded again just
// before the operation, so the library call alone runs in the shield and errors in the arguments
// stay outside it.
static support::Result<Type> lowerVec(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    const vecMethodSpec* m = vecMethodNamed(name);
    if (m == nullptr) {
        return Errorf(c->Pos, "a vec has no method %s (it has %s)", name,
                      "dot, cosine, norm, bytes, add, mul, plus, scale, exp, silu, sum, max, "
                      "index, part, join and rotate");
    }
    const size_t given = c->Args.size(), want = m->args.size();
    if (given != want) {
        if (want == 0) return Errorf(c->Pos, "%s takes no arguments, got %d", name, given);
        return Errorf(c->Pos, "%s expects %d argument%s, got %d", name, want, want == 1 ? "" : "s",
                      given);
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);

    g.openScope();
    std::vector<variable*> held;
    // Once the scope is open, errors found before the operation is emitted return through here, so
    // that it gets closed.
    auto fail = [&](support::Error err) -> support::Result<Type> {
        g.closeScope();
        return err;
    };
    auto r = g.value(c->X, TypeVec);
    if (!r) return fail(r.error());
    g.holdArg(held, c->X, TypeVec);
    for (size_t i = 0; i < want; i++) {
        const ast::Expr* arg = c->Args[i];
        const Type wantT = m->args[i];
        auto t = g.value(arg, wantT);
        if (!t) return fail(t.error());
        // value reports the type it found, which may differ from the wanted one, so it is compared
        // before the argument is held.
        if (t.value() != wantT) {
            return fail(Errorf(ast::Start(arg), "argument %d of %s must be %s, got %s", i + 1, name,
                               An(wantT), An(t.value())));
        }
        g.holdArg(held, arg, wantT);
    }
    // Sub-operations are numbers from 0 up, which is why the table marks library calls with -1.
    // The instruction needs no shield and carries the position of the call itself.
    if (m->math >= 0) {
        for (variable* v : held) g.load(v);
        g.emit(VEC_MATH, g.at(c->Pos), m->math);
        g.closeScope();
        return m->result;
    }
    // Library functions carry a v before the method's name, so add calls vadd and max calls vmax;
    // bytes alone keeps its name, which VecConvert calls as well.
    const std::string func = name == "bytes" ? "bytes" : "v" + name;
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        for (variable* v : held) g.load(v);
        g.callInternal(std::string(kVecModule), func, c->Pos);
        return {};
    });
    g.closeScope();
    if (err) return err;
    return m->result;
}

// Takes the length of the underlying bytes and divides by 4, the size of one element: 12 bytes
// give 3. The type of x is not checked here, so the caller must already know it is a vec.
support::Result<Type> VecLen(gen& g, const ast::Expr* x, lexer::Pos pos) {
    if (auto r = g.value(x, TypeVec); !r) return r;
    g.emit(RETYPE);
    g.emit(BUF, g.at(pos), int64_t(BufSub::Len));
    g.emit(PUSH_INT, 4);
    g.emit(DIV, g.at(pos));
    return TypeInt;
}

// Emits only the index and the access. The vec must have been worked out by the caller before
// this, because VEC_GET needs both.
support::Result<Type> VecIndex(gen& g, const ast::Index* ix) {
    auto t = g.value(ix->Idx, TypeInt);
    if (!t) return t;
    if (t.value() != TypeInt) {
        return Errorf(ast::Start(ix->Idx), "a vec's index must be an int, got %s", t.value());
    }
    g.emit(VEC_GET, g.at(ix->Pos));
    return TypeFloat;
}

// A vec from a [float], a buffer, a [byte] or a JSON array of numbers, and a vec to a [float]
// or a buffer.
support::Result<Type> VecConvert(gen& g, const ast::Call* c, Type from, Type want) {
    if (want == TypeVec) {
        // d is the type of the value at hand and changes when JSON is decoded, while from keeps
        // the original type for the error message. JSON thus takes two steps: first to a [float],
        // then through of_list like any other list.
        Type d = from;
        if (d == TypeJSON) {
            g.emit(FROM_JSON, g.at(c->Pos), 0, ListOf(TypeFloat));
            d = ListOf(TypeFloat);
        }
        std::string func;
        if (d == TypeBuffer) {
            func = "of_buffer";
        } else if (d == ListOf(TypeFloat)) {
            func = "of_list";
        } else if (d == ListOf(TypeByte)) {
            func = "of_bytes";
        } else {
            return Errorf(c->Pos, "convert can't turn %s into %s", An(from), An(want));
        }
        // The value was worked out before this function was called, so it is first stored in a
        // variable that the shielded call can load.
        g.openScope();
        variable* v = g.ownVar(g.scopes.back(), " argument 1", d, c->Pos);
        g.store(v, false);
        auto err = g.shield(c->Pos, [&]() -> support::Error {
            g.load(v);
            g.callInternal(std::string(kVecModule), func, c->Pos);
            return {};
        });
        g.closeScope();
        if (err) return err;
        return TypeVec;
    }
    // This branch and the next look only at want, so the caller has to make sure that the value is
    // a vec.
    if (want == ListOf(TypeFloat)) {
        g.callInternal(std::string(kVecModule), "to_list", c->Pos);
        return want;
    }
    if (want == TypeBuffer) {
        g.callInternal(std::string(kVecModule), "bytes", c->Pos);
        return want;
    }
    return Errorf(c->Pos, "convert can't turn %s into %s", An(from), An(want));
}

namespace {

// Works from the name alone, without emitting code or checking arguments. Its answers must match
// the results in vecMethods; an unknown name is taken to give a vec here and is refused by
// lowerVec.
inferred inferVec(gen&, const ast::MethodCall* c, Type) {
    const std::string& name = c->Name;
    if (IsOneOf(name, {"dot", "max", "sum", "norm", "cosine"})) return {TypeFloat, false, {}};
    if (name == "bytes") return {TypeBuffer, false, {}};
    if (name == "index") return {TypeInt, false, {}};
    return {TypeVec, false, {}};
}

// A single entry without a name serves all methods of a vec, and lowerVec looks the name up
// itself.
constexpr BuiltinCall kVecCalls[] = {
    {.recv = Receiver::Vec, .infer = inferVec, .lower = lowerVec},
};

}  // namespace

// constinit makes the compiler reject the table unless it is set up before any code runs, so
// initialisers in other files can read it whatever their order.
constinit const std::span<const BuiltinCall> VecCalls = kVecCalls;

}  // namespace mivo::ir
