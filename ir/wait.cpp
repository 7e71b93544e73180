// spawn(f, args...) and the forms of wait: for what spawn started, for a time, and over a
// list with a function.
#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// The code for the function comes first, then that for each argument in order, and SPAWN last.
// Each check returns its error before SPAWN is emitted.
support::Error gen::spawnCall(const ast::Call* c) {
    if (c->Args.empty()) {
        return Errorf(c->Pos,
                      "spawn needs a function, then its arguments: spawn(cleanup), spawn(notify, "
                      "order)");
    }
    const ast::Expr* fn = c->Args[0];
    // Taken once, as four of the messages below name the function the way the program wrote it.
    const std::string name = describe(fn);
    auto t = value(fn, NoType);
    if (!t) return t.error();
    const Type ft = t.value();
    if (!ft.IsFunc())
        return Errorf(ast::Start(fn), "spawn runs a function; %s is %s", name, An(ft));
    // Read only now that ft is known to be a function type.
    const FuncSig sig = ft.Sig();
    if (sig.Result != NoValue) {
        return Errorf(ast::Start(fn),
                      "spawn runs a function that gives nothing back (%s gives %s): its result "
                      "would have nowhere to go; to gather results, use wait(list, function)",
                      name, An(sig.Result));
    }
    const size_t n = sig.Params.size();
    // Args counts the function too: spawn(notify, 3, "x") has 3 entries for 2 parameters. The
    // subtraction cannot wrap, since an empty list was refused above.
    if (c->Args.size() - 1 != n) {
        return Errorf(c->Pos, "%s takes %d argument%s, and spawn got %d after it", name, n,
                      n == 1 ? "" : "s", c->Args.size() - 1);
    }
    for (size_t k = 0; k < n; k++) {
        const ast::Expr* arg = c->Args[k + 1];
        auto at = value(arg, sig.Params[k]);
        if (!at) return at.error();
        // The parameter's type passed to value is only what is expected there; the type that comes
        // back must still equal it.
        if (at.value() != sig.Params[k]) {
            return Errorf(ast::Start(arg), "argument %d of %s must be %s, got %s", k + 1, name,
                          An(sig.Params[k]), at.value());
        }
    }
    // The instruction carries the whole function type, and with it the parameters whose arguments
    // were just compiled.
    emit(SPAWN, 0, int64_t(SpawnSub::Kid), ft);
    // The first two forms of wait leave this flag alone, so wait() in a program that spawns
    // nothing does not set it.
    p->Coroutines = true;
    return {};
}

// The number of arguments picks the form. With none or one, wait is a statement and gives NoValue;
// with two or three it must be used as a value, which waitList checks.
support::Result<Type> gen::waitCall(const ast::Call* c, bool asStmt) {
    const size_t n = c->Args.size();
    if (n == 0) {
        if (!asStmt)
            return Errorf(c->Pos, "wait() waits for what spawn started, and gives nothing");
        emit(WAIT_KIDS);
        return Type(NoValue);
    }
    if (n == 1) {
        if (!asStmt) {
            return Errorf(c->Pos,
                          "wait(seconds) pauses and gives nothing; to gather results, "
                          "wait(list, function)");
        }
        // TypeInt is the expected type, yet a float is accepted too: wait(0.5) comes back as
        // TypeFloat and passes the test below.
        auto t = value(c->Args[0], TypeInt);
        if (!t) return t;
        if (t.value() != TypeInt && t.value() != TypeFloat) {
            return Errorf(ast::Start(c->Args[0]),
                          "wait pauses for a time in seconds, an int or a float, got %s",
                          t.value());
        }
        // The operand tells the instruction which of the two number types it is given: 0 for
        // wait(2), 1 for wait(0.5).
        emit(PAUSE, 0, int64_t(t.value() == TypeFloat ? PauseSub::Float : PauseSub::Int));
        return Type(NoValue);
    }
    // Counts 0 and 1 have returned by now, so waitList gets 2 or 3 arguments and may read the
    // first two unchecked.
    if (n > 3) {
        return Errorf(c->Pos,
                      "wait expects nothing (to wait for what spawn started), 1 argument "
                      "(seconds to pause), or 2 to 3 (a list, the function to call for each "
                      "element, and how many calls at once), got %d",
                      n);
    }
    return waitList(c, asStmt);
}

// Settles the element type first, because the function is judged against it, then hands both types
// to waitOver, which makes the call.
support::Result<Type> gen::waitList(const ast::Call* c, bool asStmt) {
    const ast::Expr* items = c->Args[0];
    const ast::Expr* fn = c->Args[1];
    inferred it = inferFixed(items);
    if (it.err) return it.err;
    if (!Known(it.t) || !it.t.IsList()) {
        return Errorf(ast::Start(items),
                      "wait calls a function for each element of a list; %s is %s", describe(items),
                      An(it.t));
    }
    const Type elem = it.t.Elem();
    // A lambda written in place gets its parameter type from the list; NoType leaves its result
    // open.
    const lambdaHintT hint{std::vector<Type>{elem}, NoType};
    inferred ft = inferFixed(fn, &hint);
    if (ft.err) return ft.err;
    // The order matters: the signature is read only for a function, and Params[0] only when there
    // is exactly one. For a [str] list, fn(str): int fits, while fn(int): int and a function
    // without a result do not.
    const bool fits = Known(ft.t) && ft.t.IsFunc() && ft.t.Sig().Params.size() == 1 &&
                      ft.t.Sig().Params[0] == elem && ft.t.Sig().Result != NoValue;
    if (!fits) {
        return Errorf(ast::Start(fn),
                      "wait needs a function that takes %s and gives something back, fn(%s): "
                      "..., got %s",
                      An(elem), elem, ft.t);
    }
    // Tested last, so a wrong list or function is reported ahead of an unused result.
    if (asStmt) return Errorf(c->Pos, "the result of wait is not used");
    return waitOver(c, elem, ft.t);
}

namespace {

// The pair that wait(list, f) runs: every element's call is a coroutine of its own, and the
// calls share the maps of results and errors and the count of calls running.
constexpr std::string_view kWaitTemplate = R"(
fn one_N__(f: F__, items: [T__], results: {int: R__}, errs: {int: error}, active: [int], i: int) {
    e: error = nil
    try e {
        results[i] = f(items[i])
    }
    if e != nil {
        errs[i] = e
    }
    active[0] = active[0] - 1
}

fn all_N__(items: [T__], f: F__, limit: int): [R__] {
    if limit < 1 {
        __fail(1, "wait makes at least 1 call at a time, not ${limit}")
    }
    results: {int: R__} = {}
    errs: {int: error} = {}
    active: [int] = [0]
    i: int = 0
    while i < len(items) && len(errs) == 0 {
        if active[0] >= limit {
            __changed()
        } else {
            active[0] = active[0] + 1
            __spawn(one_N__, f, items, results, errs, active, i)
            i = i + 1
        }
    }
    while active[0] > 0 {
        __changed()
    }
    out: [R__] = []
    k: int = 0
    while k < len(items) {
        if has(errs, k) {
            throw errs[k]
        }
        out[] = results[k]
        k = k + 1
    }
    return out
}
)";

}  // namespace

// Gives the function that waitOver calls. The template holds one_N__ and then all_N__, so the 1
// added to what writeFuncs returns moves from the first to the second. The key leaves out fn
// because waitList has already tied its parameter to elem and its result to result. Two calls from
// str to int therefore share one pair.
int64_t gen::waitFuncs(Type elem, Type result, Type fn) {
    const std::string key = support::Format("%d %d", elem.n, result.n);
    return writeFuncs("wait.mivo", key, std::string(kWaitTemplate),
                      {{"T__", elem}, {"R__", result}, {"F__", fn}}) +
           1;
}

support::Result<Type> gen::waitOver(const ast::Call* c, Type elem, Type fn) {
    const ast::Expr* limit = nullptr;
    // Only the limit's type is checked here. Its value may be known only when the program runs, so
    // all_N__ itself refuses a limit below 1.
    if (c->Args.size() == 3) {
        limit = c->Args[2];
        inferred lt = inferFixed(limit);
        if (lt.err) return lt.err;
        if (lt.t != TypeInt) {
            return Errorf(ast::Start(limit), "argument limit of wait must be an int, got %s", lt.t);
        }
    } else {
        // Without a limit, a literal 16 placed at the call stands in, so all_N__ gets three
        // arguments either way.
        auto* sixteen = makeNode<ast::IntLit>();
        sixteen->Value = 16;
        sixteen->Pos = c->Pos;
        limit = sixteen;
    }
    const Type result = fn.Sig().Result;
    const int64_t all = waitFuncs(elem, result, fn);
    // The arguments follow the parameter order of all_N__: items, f, limit.
    auto r = shieldedCall(all, {c->Args[0], c->Args[1], limit}, c->Pos, true);
    if (!r) return r;
    return ListOf(result);
}

// Tells the type a wait would have, without wording errors of its own: where the arguments do not
// fit it gives NoType and passes on an error only if inferring them produced one. The messages
// come from waitCall and waitList.
inferred gen::inferWait(const ast::Call* c) {
    // The forms with fewer arguments give nothing; a call with more than three is also answered
    // with NoValue.
    if (c->Args.size() < 2 || c->Args.size() > 3) return {NoValue, false, {}};
    inferred it = infer(c->Args[0]);
    if (it.err || !Known(it.t) || !it.t.IsList()) return {NoType, false, it.err};
    // The same hint as in waitList, so a lambda is seen with the same parameter type in both
    // places.
    inferred ft = inferArg(c->Args[1], lambdaHintT{std::vector<Type>{it.t.Elem()}, NoType});
    if (ft.err || !Known(ft.t) || !ft.t.IsFunc() || ft.t.Sig().Result == NoValue) {
        return {NoType, false, ft.err};
    }
    return {ListOf(ft.t.Sig().Result), false, {}};
}

}  // namespace mivo::ir
