// Loops and the jumps that leave them: while, walks over integer ranges (with down and step),
// skip and stop. Walks over lists, maps and sets are in collections.cpp.
#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

// Index the next emitted instruction will get. Taken before emitting, it marks a place to jump
// back to; taken afterwards, it is the target for a jump over what was just emitted.
int64_t here(const Program* p) {
    return static_cast<int64_t>(p->Code.size());
}

// Forward jumps are emitted before their target is known, so their indexes are collected and
// filled in here. The target may be one past the last instruction; the next emit then lands there.
void patch(Program* p, const std::vector<int64_t>& jumps, int64_t target) {
    for (int64_t j : jumps) p->Code[j].Arg = target;
}

// Closes the scope it opened on every way out of a loop's compile.
struct scopeGuard {
    gen& g;
    explicit scopeGuard(gen& owner) : g(owner) { g.openScope(); }
    ~scopeGuard() { g.closeScope(); }
    scopeGuard(const scopeGuard&) = delete;
    scopeGuard& operator=(const scopeGuard&) = delete;
};

}  // namespace

// Records how many scopes and tries are open now, the counts skipOrStop unwinds to. The loops here
// call it after opening their own scope, so a skip or stop leaves that scope in place.
walk gen::newWalk(int64_t copy) const {
    walk w;
    w.copy = copy;
    w.depth = static_cast<int>(scopes.size());
    w.tries = static_cast<int>(tries.size());
    return w;
}

support::Error gen::whileStmt(const ast::WhileStmt* s) {
    unnarrow(s->Body);
    const int64_t start = here(p);
    const auto* id = ast::As<ast::Ident>(s->Cond);
    // For a plain true, test stays -1 and no condition code is emitted, so a stop is the only jump
    // to the loop's end.
    const bool forever = id != nullptr && id->Name == "true";
    int64_t test = -1;
    std::vector<narrowing> whenTrue;
    if (!forever) {
        auto cond = value(s->Cond, NoType);
        if (!cond) return cond.error();
        if (cond.value() != TypeBool) {
            return Errorf(ast::Start(s->Cond),
                          "condition must be a bool, got %s (compare explicitly, e.g. x > 0)",
                          cond.value());
        }
        // What a true condition proves holds for the body alone, so it is applied in a narrowScope
        // that ends before the closing jump is emitted.
        whenTrue = narrows(s->Cond).first;
        test = emit(JUMP_IF_FALSE);
    }
    scopeGuard sg(*this);
    walks.push_back(newWalk(-1));
    support::Error err;
    {
        narrowScope in(*this, whenTrue);
        err = block(s->Body);
    }
    // Taken off before err is looked at, so that walks is balanced on failure too and an outer
    // loop finds its own entry on top.
    walk w = std::move(walks.back());
    walks.pop_back();
    if (err) return err;
    // A skip goes back to start, so the condition is worked out again before the next round.
    patch(p, w.skips, start);
    emit(JUMP, start);
    const int64_t end = here(p);
    if (test >= 0) p->Code[test].Arg = end;
    patch(p, w.stops, end);
    return {};
}

support::Error gen::walkStmt(const ast::WalkStmt* s) {
    unnarrow(s->Body);
    // A spec with a null r is no error: it means s->X is not a range, and the collection walk
    // takes it.
    auto spec = rangeOf(s->X);
    if (!spec) return spec.error();
    if (spec->r != nullptr) return rangeWalk(s, spec.value());
    return collectionWalk(s);
}

// Peels trailing down and step calls off x until something else is reached. Their arguments are
// checked only once that proves to be a range, so other expressions ending in such calls come back
// as an empty spec.
support::Result<rangeSpec> gen::rangeOf(const ast::Expr* x) {
    // The calls that end x, from the outside in.
    std::vector<const ast::MethodCall*> calls;
    const ast::Expr* e = x;
    while (const auto* m = ast::As<ast::MethodCall>(e)) {
        if (m->Name != "down" && m->Name != "step") break;
        calls.push_back(m);
        e = m->X;
    }
    rangeSpec spec;
    const auto* r = ast::As<ast::Range>(e);
    if (r == nullptr) return spec;
    bool down = false;
    // calls runs from the outside in, so it is read backwards to follow the source: in
    // (0..5).down().down() the second down is the one reported.
    for (size_t i = calls.size(); i > 0; i--) {
        const ast::MethodCall* m = calls[i - 1];
        if (m->Name == "down") {
            if (!m->Args.empty()) {
                return Errorf(m->Pos, "down takes nothing: (5..0).down().walk(i) { ... }");
            }
            if (down) return Errorf(m->Pos, "down is written twice");
            down = true;
        } else {
            if (m->Args.size() != 1) {
                return Errorf(m->Pos,
                              "step takes 1 argument, how much to count by: "
                              "(0..100).step(10).walk(i) { ... }");
            }
            if (spec.step != nullptr) return Errorf(m->Pos, "step is written twice");
            spec.step = m->Args[0];
        }
    }
    spec.r = r;
    spec.down = down;
    return spec;
}

// Leaves a step of at least 1 on the stack. A constant is checked while compiling; any other int
// gets a check that runs once, before the loop starts.
support::Error gen::rangeStep(const ast::Expr* e) {
    const lexer::Pos start = ast::Start(e);
    if (auto c = constValue(e, TypeInt); c && c->t == TypeInt) {
        if (c->c.num < 1) {
            return Errorf(start,
                          "step must be at least 1, got %d; to count down, use .down(): "
                          "(10..0).down().step(2)",
                          c->c.num);
        }
        pushConst(c->c);
        return {};
    }
    auto t = value(e, TypeInt);
    if (!t) return t.error();
    if (t.value() != TypeInt) {
        return Errorf(start, "a range's step is an int, how much to count by, got %s", t.value());
    }
    scopeGuard sg(*this);
    // The step is needed for the test, the message and the result, so it is kept in a slot. With
    // 0, 0 < 1 holds and FAIL is reached; with 3 the jump passes over it.
    const int64_t h = reserve(1);
    emit(STORE_INT, h, int64_t(StoreSub::Fills), 0, "range step");
    emit(LOAD_INT, h, 0, 0, "range step");
    emit(PUSH_INT, 1);
    emit(LT);
    const int64_t ok = emit(JUMP_IF_FALSE);
    emit(PUSH_STR, intern("a range's step must be at least 1, not "));
    emit(LOAD_INT, h, 0, 0, "range step");
    emit(TO_STR, 0, TypeInt);
    emit(CONCAT, 2);
    emit(FAIL, at(start), 1);
    p->Code[ok].Arg = here(p);
    emit(LOAD_INT, h, 0, 0, "range step");
    return {};
}

support::Error gen::rangeWalk(const ast::WalkStmt* w, const rangeSpec& spec) {
    if (w->Vars.size() != 1) {
        return Errorf(w->VarPos.back(),
                      "walking a range gives one number at a time, so it needs one variable, "
                      "e.g. (0..5).walk(i) { ... }");
    }
    scopeGuard sg(*this);
    const int64_t n = reserve(1);
    // Must give the word right after n: the end is addressed as n + 1.
    reserve(1);
    const ast::Expr* ends[2] = {spec.r->From, spec.r->To};
    const char* words[2] = {"start", "end"};
    const char* notes[2] = {"range count", "range end"};
    for (int i = 0; i < 2; i++) {
        auto t = value(ends[i], TypeInt);
        if (!t) return t.error();
        if (t.value() != TypeInt) {
            return Errorf(ast::Start(ends[i]), "a range counts ints; its %s is %s", words[i],
                          lexer::An(t.value()));
        }
        emit(STORE_INT, n + i, int64_t(StoreSub::Fills), 0, notes[i]);
    }
    const ast::Expr* step = spec.step;
    if (step != nullptr) {
        if (auto c = constValue(step, TypeInt); c && c->t == TypeInt && c->c.num == 1) {
            step = nullptr;
        }
    }
    int64_t s = -1;
    if (step != nullptr) {
        if (auto err = rangeStep(step)) return err;
        s = reserve(1);
        emit(STORE_INT, s, int64_t(StoreSub::Fills), 0, "range step");
    }
    // Declared after the ends and the step are compiled, so those can't refer to it. The count
    // lives in its own slot, so assigning to the variable in the body doesn't change the number of
    // rounds.
    auto v = newVar(w->Vars[0], TypeInt, w->VarPos[0]);
    if (!v) return v.error();

    auto count = [&] { emit(LOAD_INT, n, 0, 0, "range count"); };
    auto end = [&] { emit(LOAD_INT, n + 1, 0, 0, "range end"); };
    std::vector<int64_t> exits;
    // Tested once, on entry: (5..0) without down runs no round, and (3..3) runs one.
    count();
    end();
    emit(spec.down ? GE : LE);
    exits.push_back(emit(JUMP_IF_FALSE));
    const int64_t top = here(p);
    count();
    store(v.value(), false);
    walks.push_back(newWalk(-1));
    support::Error err = block(w->Body);
    walk lp = std::move(walks.back());
    walks.pop_back();
    if (err) return err;
    // A skip lands on the end check, not on top, or the count would never move on.
    patch(p, lp.skips, here(p));
    // Both ends are included, so the loop leaves once the count equals the end. Checking before
    // the addition means an end at the largest int never makes the count overflow.
    count();
    end();
    emit(NE);
    exits.push_back(emit(JUMP_IF_FALSE));
    if (s >= 0) {
        // The distance left to the end; one that wrapped past the int range counts as large
        // enough for another step.
        auto distance = [&] {
            if (spec.down) {
                count();
                end();
            } else {
                end();
                count();
            }
            emit(SUB);
        };
        // The count hasn't passed the end here, so a negative distance can only be a wrapped one
        // and goes straight to the addition. Otherwise it must cover a step: (0..10).step(4) gives
        // 0, 4, 8 and leaves at 8, where 2 < 4.
        distance();
        emit(PUSH_INT, 0);
        emit(LT);
        const int64_t toCheck = emit(JUMP_IF_FALSE);
        const int64_t toAdd = emit(JUMP);
        p->Code[toCheck].Arg = here(p);
        distance();
        emit(LOAD_INT, s, 0, 0, "range step");
        emit(GE);
        exits.push_back(emit(JUMP_IF_FALSE));
        p->Code[toAdd].Arg = here(p);
    }
    count();
    if (s >= 0) {
        emit(LOAD_INT, s, 0, 0, "range step");
    } else {
        emit(PUSH_INT, 1);
    }
    emit(spec.down ? SUB : ADD);
    emit(STORE_INT, n, int64_t(StoreSub::Fills), 0, "range count");
    emit(JUMP, top);
    const int64_t x = here(p);
    patch(p, exits, x);
    patch(p, lp.stops, x);
    return {};
}

support::Error gen::skipOrStop(const ast::Stmt* s) {
    const bool skip = s->Kind == ast::NodeKind::SkipStmt;
    const lexer::Pos pos = skip ? ast::As<ast::SkipStmt>(s)->Pos : ast::As<ast::StopStmt>(s)->Pos;
    const char* word = skip ? "skip" : "stop";
    if (walks.empty()) {
        return Errorf(pos,
                      "%s can only be used inside a walk or a while, e.g. nums.walk(n) { if n < "
                      "0 { %s } }",
                      word, word);
    }
    walk& w = walks.back();
    // Tries opened inside the loop are left first, then its inner scopes are dropped, both from
    // the innermost out. With a depth of 2 and 4 scopes open, indexes 3 and 2 are dropped.
    for (size_t i = tries.size(); i > static_cast<size_t>(w.tries); i--) {
        if (auto err = leaveTry(i - 1)) return err;
    }
    for (size_t j = scopes.size(); j > static_cast<size_t>(w.depth); j--) dropScope(j - 1, false);
    // Emitted without a target; the loop fills it in when its body is done.
    const int64_t jump = emit(JUMP);
    (skip ? w.skips : w.stops).push_back(jump);
    return {};
}

}  // namespace mivo::ir
