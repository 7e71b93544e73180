// The error shield: an error raised inside library code comes out at the program's own call.
#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

support::Error gen::shield(lexer::Pos pos, const std::function<support::Error()>& body) {
    // Calls from one library text into another are not shielded: an error travels on until
    // it leaves library code.
    if (inLibrary()) return body();
    openScope();
    const int64_t base = reserve(6);
    const int64_t start = emit(TRY_BEGIN, 0, base);
    tryLevel++;
    p->TryLevels[start] = tryLevel;
    support::Error err = body();
    tryLevel--;
    if (err) {
        closeScope();
        return err;
    }
    emit(TRY_END, 0, base);
    const int64_t jump = emit(JUMP);
    p->Code[start].Arg = emit(CATCH);
    emit(THROW, at(pos), int64_t(ThrowSub::Here));
    p->Code[jump].Arg = static_cast<int64_t>(p->Code.size());
    closeScope();
    return {};
}

// The arguments are evaluated before the shield, into variables of their own, so that an
// error of the program's own code in them keeps its own line; only the call itself, which runs
// library code, is shielded.
support::Result<Type> gen::shieldedCall(int64_t index, const std::vector<const ast::Expr*>& args,
                                        lexer::Pos pos, bool shielded) {
    const Func& f = p->Funcs.at(index);
    if (args.size() != f.Params.size()) {
        Faultf("%s takes %d arguments, the call has %d", f.Name, f.Params.size(), args.size());
    }
    const bool guard = shielded && !inLibrary();
    auto argument = [&](size_t i) -> support::Error {
        const Type want = p->Funcs.at(index).Params[i];
        auto t = value(args[i], want);
        if (!t) return t.error();
        if (t.value() != want) {
            const Func& g = p->Funcs.at(index);
            return Errorf(ast::Start(args[i]), "argument %s of %s must be %s, got %s",
                          g.ParamNames[i], g.Name, An(want), t.value());
        }
        return {};
    };
    const Type result = f.Result;
    if (!guard) {
        for (size_t i = 0; i < args.size(); i++) {
            if (auto err = argument(i)) return err;
        }
        emit(CALL, index, at(pos));
        return result;
    }
    if (auto err = heldCall(
            index, args.size(), argument, [&](size_t i) { return ast::Start(args[i]); }, pos)) {
        return err;
    }
    return result;
}

support::Error gen::heldCall(int64_t index, size_t n,
                             const std::function<support::Error(size_t)>& one,
                             const std::function<lexer::Pos(size_t)>& where, lexer::Pos pos) {
    openScope();
    std::vector<variable*> held;
    for (size_t i = 0; i < n; i++) {
        if (auto err = one(i)) {
            closeScope();
            return err;
        }
        variable* v = ownVar(scopes.back(), support::Format(" argument %d", i + 1),
                             p->Funcs.at(index).Params[i], where(i));
        store(v, false);
        held.push_back(v);
    }
    auto err = shield(pos, [&]() -> support::Error {
        for (variable* v : held) load(v);
        emit(CALL, index, at(pos));
        return {};
    });
    closeScope();
    return err;
}

}  // namespace mivo::ir
