// try: catching a run-time error raised inside a block into an error variable; defer: a call
// run on every way out of its block, through a hidden try; leaving open tries on the way out
// of them; match on ints, bytes and strs, compiled as a chain of ifs.
#include <algorithm>
#include <deque>
#include <memory>

#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

// v receives the outcome: nil when the block runs to its end, the caught error otherwise. Both
// paths meet at one store, so PUSH_NIL and CATCH must each leave exactly one value on the stack
// for it.
support::Error gen::tryStmt(const ast::TryStmt* s) {
    variable* v = lookup(s->Var);
    if (v == nullptr) {
        return Errorf(s->VarPos, "undefined variable %s (declare it first: %s: error = nil)",
                      s->Var, s->Var);
    }
    refVar(v, s->VarPos);
    if (v->typ != TypeError) {
        return Errorf(s->VarPos, "try needs an error variable, but %s is %s", s->Var,
                      lexer::An(v->typ));
    }
    openScope();
    const int64_t h = reserve(6);
    const int64_t begin = emit(TRY_BEGIN, 0, h);
    // While the block is compiled, tries and tryLevel show this try as open, so that a statement
    // leaving the block can end it through leaveTry. Both are put back even when the block fails
    // to compile.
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
        // The targets are known only now. With CATCH at 20, TRY_BEGIN gets 20 and JUMP gets 21,
        // the start of the store.
        p->Code[begin].Arg = emit(CATCH);
        p->Code[jump].Arg = static_cast<int64_t>(p->Code.size());
        store(v, true);
    }
    closeScope();
    return err;
}

// Ends one open try, given by its place in tries. If a defer owns that try, its call is compiled
// after TRY_END, so an error from the call goes to the next try outwards and not back to this one.
// The entry stays in tries, because the code that follows the exit is still inside the block.
support::Error gen::leaveTry(size_t index) {
    emit(TRY_END, 0, tries.at(index));
    for (deferred& d : defers) {
        if (d.tryIdx == static_cast<int>(index)) return runDefer(d);
    }
    return {};
}

// Compiles the statements after the defer inside a hidden try, then the deferred call twice: after
// the normal end, and on the error path, which raises the block's error again. Exits from the
// middle get their own copy through leaveTry, which finds the record in defers.
support::Error gen::deferRest(const ast::DeferStmt* d, const std::vector<ast::Stmt*>& rest) {
    if (const auto* es = ast::As<ast::ExprStmt>(d->Call)) {
        if (const auto* c = ast::As<ast::Call>(es->X); c && c->Name == "free") {
            return Errorf(d->Pos,
                          "free can't be deferred: a variable is freed when its block ends anyway");
        }
    }
    const int64_t outer = tryLevel;
    deferred rec;
    rec.s = d;
    rec.level = outer;
    // A copy, because the call is compiled later, when more variables may have been declared that
    // it must not see.
    rec.scopes = scopes;
    // Slot e keeps the caught error and the six after it serve the hidden try. With e = 10 the try
    // has 11 to 16, and variables declared in rest start at 17 or above.
    const int64_t e = reserve(7);
    const int64_t first = emit(TRY_BEGIN, 0, e + 1);
    tries.push_back(e + 1);
    rec.tryIdx = static_cast<int>(tries.size()) - 1;
    tryLevel = outer + 1;
    p->TryLevels[first] = tryLevel;
    defers.push_back(std::move(rec));
    support::Error err = stmts(rest);
    // The record is taken back, not rebuilt: an exit inside rest may have set noted on it.
    rec = std::move(defers.back());
    defers.pop_back();
    tryLevel = outer;
    tries.pop_back();
    if (err) return err;

    // The try ends before the call. Otherwise an error raised by the call would land on the hidden
    // CATCH and run the call a second time.
    emit(TRY_END, 0, e + 1);
    if (auto callErr = runDefer(rec)) return callErr;
    const int64_t toEnd = emit(JUMP);
    // On the error path below, the variables declared after the defer are gone.
    const int64_t after = static_cast<int64_t>(p->Code.size());
    std::vector<Life> resumed;
    // To == -1 marks a life still open, and slots from e + 7 up belong to rest. These lives are
    // closed here and remembered, to go on after the error path.
    for (Life& life : p->Lives) {
        if (life.Fn == fn && life.To == -1 && life.Slot >= e + 7) {
            life.To = after;
            resumed.push_back(life);
        }
    }
    p->Code[first].Arg = emit(CATCH);
    // The error leaves the stack at once, since the call runs before it is raised again. bornSlot
    // opens a life for the slot, and saved is its index, needed to close it after the THROW.
    emit(STORE_INT, e, int64_t(StoreSub::Fills), TypeError, "error before the defer's call");
    bornSlot(e);
    const size_t saved = p->Lives.size() - 1;
    const int64_t h2 = reserve(6);
    const int64_t second = emit(TRY_BEGIN, 0, h2);
    tryLevel = outer + 1;
    p->TryLevels[second] = tryLevel;
    // On this path the call runs inside the second try, one level deeper than on the normal path.
    rec.level = outer + 1;
    support::Error again = runDefer(rec);
    tryLevel = outer;
    if (again) return again;
    emit(TRY_END, 0, h2);
    const int64_t toRaise = emit(JUMP);
    // The call's own error is dropped: the block's error is the one that goes on.
    p->Code[second].Arg = emit(CATCH);
    emit(DROP, 1, 0, TypeError);
    // Both endings of the call meet here with the same stack: without an error the jump skips
    // CATCH and DROP, and with one the error has just been dropped.
    p->Code[toRaise].Arg = emit(LOAD_INT, e, 0, TypeError, "error before the defer's call");
    emit(THROW, 0, int64_t(ThrowSub::Again));
    // Code from here on is reached by the toEnd jump, where slot e was never filled, so its life
    // must not reach further.
    p->Lives[saved].To = static_cast<int64_t>(p->Code.size());
    p->Code[toEnd].Arg = static_cast<int64_t>(p->Code.size());
    // Past the error path those variables live again until their block ends: an earlier
    // defer's call, which runs here, may raise while they still hold their values.
    for (Life& life : resumed) {
        // The closed record stays and a second one follows it. For a variable born at 20, with an
        // error path from 40 to 55, the records are 20 to 40 and 55 onwards.
        life.From = static_cast<int64_t>(p->Code.size());
        life.To = -1;
        p->Lives.push_back(life);
    }
    return {};
}

// Compiles the call as if it stood at the defer: the record's scopes and try level are swapped in,
// and the caller's state is put back before the result is looked at, so that the caller can go on
// from its own place even after an error.
support::Error gen::runDefer(deferred& r) {
    std::vector<scope> savedScopes = std::move(scopes);
    std::vector<int64_t> savedMarks = marks;
    const int64_t savedLevel = tryLevel;
    auto savedNarrowed = std::move(narrowed);
    narrowed.clear();
    scopes = r.scopes;
    // Marks of scopes opened since the defer are cut off: five marks and three recorded scopes
    // leave the first three. The min keeps resize from adding marks.
    marks.resize(std::min(marks.size(), r.scopes.size()));
    tryLevel = r.level;
    const size_t refs = p->Refs.size();
    support::Error err = stmtOn(const_cast<ast::Stmt*>(r.s->Call));
    scopes = std::move(savedScopes);
    marks = std::move(savedMarks);
    tryLevel = savedLevel;
    narrowed = std::move(savedNarrowed);
    if (err) {
        // A name the call could not see because it was declared after the defer.
        ast::Inspect(const_cast<ast::Stmt*>(r.s->Call), [&](ast::Node* n) {
            if (const auto* id = ast::As<ast::Ident>(n)) {
                // The caller's scopes are back, so lookup answers for the exit point. A name that
                // resolves there to a variable the record's scopes lack explains the failure
                // better than the first error.
                const variable* v = lookup(id->Name);
                bool seen = false;
                for (const scope& sc : r.scopes) seen = seen || sc.find(id->Name) == v;
                if (v != nullptr && !seen) {
                    err = Errorf(id->Pos,
                                 "%s is declared after the defer (at %s): a defer sees only the "
                                 "variables declared before it",
                                 id->Name, v->pos);
                }
            }
            return true;
        });
        return err;
    }
    // A call with three ways out is compiled three times but is one use in the source, so only the
    // first copy keeps its references.
    if (r.noted) p->Refs.resize(refs);
    r.noted = true;
    return {};
}

// ---- match

support::Error gen::matchStmt(const ast::MatchStmt* s) {
    inferred in = inferFixed(s->X);
    if (in.err) return in.err;
    const Type t = in.t;
    if (t.IsTrait()) return matchTypes(s, t);
    if (t != TypeInt && t != TypeByte && t != TypeStr) {
        return Errorf(ast::Start(s->X),
                      "match works on ints, bytes, strs and trait values (by obj type); %s is %s",
                      describe(s->X), lexer::An(t));
    }
    // Checked before code is emitted for the value. As no two cases may overlap, the order of the
    // ifs cannot change which body runs.
    if (auto err = matchCases(s, t)) return err;
    openScope();
    // A lambda, so that closeScope below runs after each of its returns, errors included.
    support::Error err = [&]() -> support::Error {
        auto u = value(s->X, t);
        if (!u) return u.error();
        if (u.value() != t) {
            return Errorf(ast::Start(s->X), "%s is %s here, not %s", describe(s->X),
                          lexer::An(u.value()), t);
        }
        variable& v = varStore.emplace_back();
        v.name = "match value";
        v.typ = t;
        v.slot = reserve(t.Words());
        v.pos = s->Pos;
        scopes.back().add(&v);
        // The value is computed once and kept; the conditions read this variable. A case 1, 3..5
        // becomes v == 1 || (v >= 3 && v <= 5).
        store(&v, false);

        // The chain of ifs, built bottom up.
        auto hidden = [&](lexer::Pos pos) {
            auto* id = makeNode<ast::Ident>();
            id->Name = madeName("match value");
            id->Pos = pos;
            return id;
        };
        auto binary = [&](const char* op, ast::Expr* x, ast::Expr* y, lexer::Pos pos) {
            auto* b = makeNode<ast::Binary>();
            b->Op = op;
            b->X = x;
            b->Y = y;
            b->Pos = pos;
            return b;
        };
        ast::Stmt* next = s->Else;
        // Going from the last case to the first, each new if takes the chain built so far as its
        // else, and s->Else ends the chain.
        for (size_t i = s->Cases.size(); i > 0; i--) {
            const ast::MatchCase* c = s->Cases[i - 1];
            ast::Expr* cond = nullptr;
            for (ast::Expr* val : c->Values) {
                ast::Expr* one = nullptr;
                if (auto* r = ast::As<ast::Range>(val)) {
                    one = binary("&&", binary(">=", hidden(r->Pos), r->From, r->Pos),
                                 binary("<=", hidden(r->Pos), r->To, r->Pos), r->Pos);
                } else {
                    const lexer::Pos at = ast::Start(val);
                    one = binary("==", hidden(at), val, at);
                }
                cond = cond == nullptr ? one : binary("||", cond, one, ast::Start(val));
            }
            auto* branch = makeNode<ast::IfStmt>();
            branch->Cond = cond;
            branch->Then = c->Body;
            branch->Else = next;
            branch->Pos = c->Values.empty() ? s->Pos : ast::Start(c->Values[0]);
            next = branch;
        }
        if (next == nullptr) return {};
        return stmt(next);
    }();
    closeScope();
    return err;
}

namespace {

// An int or byte case as an interval with both ends included. The single value 7 is 7 to 7, so one
// overlap test serves both forms; range only picks the wording of the error.
struct span {
    int64_t lo = 0;
    int64_t hi = 0;
    bool range = false;
    lexer::Pos pos;
};

// Rewords the error for a value not known at compile time, keeping the part after its last
// semicolon. Other errors pass unchanged. The test is on the message's opening words, so the two
// texts must change together.
support::Error caseValueError(support::Error err) {
    const std::string msg = err.Message();
    const auto* e = err.As<lexer::Error>();
    if (e == nullptr || !e->Msg.starts_with("the value of a lock must be known")) return err;
    std::string tail = e->Msg;
    if (auto semi = tail.rfind(';'); semi != std::string::npos) {
        tail = tail.substr(semi + 1);
        if (!tail.empty() && tail[0] == ' ') tail.erase(0, 1);
    }
    return Errorf(e->Pos,
                  "a case of match is a fixed value: a literal or a locked value (lock LIMIT: "
                  "int = 10), or a range of them; %s",
                  tail);
}

}  // namespace

// Folds each case to a constant of type t and rejects duplicates. Strs are compared through a map
// as they come; ints and bytes are gathered as spans and compared in pairs at the end.
support::Error gen::matchCases(const ast::MatchStmt* s, Type t) {
    std::vector<span> spans;
    std::unordered_map<std::string, lexer::Pos> texts;
    auto fixed = [&](const ast::Expr* e) -> support::Result<folded> {
        auto f = constValue(e, t);
        if (!f) return caseValueError(f.error());
        if (f->t != t) {
            return Errorf(ast::Start(e), "match compares %s, and this case is %s", lexer::An(t),
                          lexer::An(f->t));
        }
        return f;
    };
    for (const ast::MatchCase* c : s->Cases) {
        for (const ast::Expr* val : c->Values) {
            if (const auto* r = ast::As<ast::Range>(val)) {
                if (t == TypeStr) {
                    return Errorf(r->Pos,
                                  "a range of match is for ints and bytes; match compares strs");
                }
                auto lo = fixed(r->From);
                if (!lo) return lo.error();
                auto hi = fixed(r->To);
                if (!hi) return hi.error();
                // Equal ends pass: 5..5 is a range of one value.
                if (hi->c.num < lo->c.num) {
                    return Errorf(r->Pos,
                                  "this range goes down, from %d to %d: write it from the smaller "
                                  "end, (%d..%d)",
                                  lo->c.num, hi->c.num, hi->c.num, lo->c.num);
                }
                spans.push_back({lo->c.num, hi->c.num, true, r->Pos});
                continue;
            }
            auto f = fixed(val);
            if (!f) return f.error();
            const lexer::Pos at = ast::Start(val);
            if (t == TypeStr) {
                auto [it, added] = texts.emplace(f->c.str, at);
                if (!added) {
                    return Errorf(at, "%q is already a case of this match, at %s", f->c.str,
                                  it->second);
                }
                continue;
            }
            spans.push_back({f->c.num, f->c.num, false, at});
        }
    }
    for (size_t i = 0; i < spans.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            // Two intervals overlap when each starts no later than the other ends. For 3..7 and 7,
            // 3 <= 7 and 7 <= 7 hold, so they clash; for 3..7 and 8, 8 <= 7 fails. The error is
            // placed at the later case and names the earlier.
            if (spans[i].lo <= spans[j].hi && spans[j].lo <= spans[i].hi) {
                return Errorf(spans[i].pos, "%s already a case of this match, at %s",
                              spans[i].range ? "this range has values that are" : "this value is",
                              spans[j].pos);
            }
        }
    }
    return {};
}

}  // namespace mivo::ir
