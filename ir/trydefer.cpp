// try: catching a run-time error raised inside a block into an error variable, and leaving
// open tries on the way out of them.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

support::Error gen::tryStmt(const ast::TryStmt* s) {
    variable* v = lookup(s->Var);
    if (v == nullptr) {
        return Errorf(s->VarPos, "undefined variable %s (declare it first: %s: error = nil)", s->Var,
                      s->Var);
    }
    refVar(v, s->VarPos);
    if (v->typ != TypeError) {
        return Errorf(s->VarPos, "try needs an error variable, but %s is %s", s->Var,
                      lexer::An(v->typ));
    }
    openScope();
    const int64_t h = reserve(6);
    const int64_t begin = emit(TRY_BEGIN, 0, h);
    tries.push_back(h);
    tryLevel++;
    p->TryLevels[begin] = tryLevel;
    support::Error err = block(s->Body);
    tryLevel--;
    tries.pop_back();
    if (!err) {
        emit(TRY_END, 0, h);
        emit(PUSH_NIL);
        const int64_t jump = emit(JUMP);
        p->Code[begin].Arg = emit(CATCH);
        p->Code[jump].Arg = static_cast<int64_t>(p->Code.size());
        store(v, true);
    }
    closeScope();
    return err;
}

support::Error gen::leaveTry(size_t index) {
    emit(TRY_END, 0, tries.at(index));
    // Deferred calls come with defer; until then no try of the stack carries one.
    return {};
}

support::Error gen::resolveDefaults() {
    // Declarations refuse parameter defaults for now, so there is nothing to fix.
    return {};
}

}  // namespace mivo::ir
