// Statements: the dispatch over statement kinds, statement lists, blocks and if, throw, and
// assignment to variables, elements and the end of a list or set.
#include <algorithm>
#include <charconv>

#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

// Compiles statement trees into instructions appended to p->Code, checking types on the way. stmts
// walks a list and stmt picks the routine for each kind; the first error ends the walk and is
// handed up to the caller. Operands are compiled before the instruction that uses them, so the
// order of the calls to value, key, index and element is the order on the stack. emit returns the
// index of what it appended, which lets a forward jump be patched once its target is known. The
// predicates at the end tell whether a list can be left at its end, and stmts uses them to keep
// narrowings after an if.
int64_t gen::emit(Op op, int64_t arg, int64_t b, Type t, std::string_view note) {
    Instr in;
    in.Op = op;
    in.Arg = arg;
    in.B = b;
    in.T = t;
    if (!note.empty() && keepsListing) {
        // Note numbers start at 1: the first distinct note gets 1 and stands at Notes[0], and a
        // repeated note gets the number it already has.
        auto [it, added] =
            noteIds.try_emplace(std::string(note), static_cast<uint32_t>(p->Notes.size() + 1));
        if (added) p->Notes.emplace_back(note);
        in.Note = it->second;
    }
    p->Code.push_back(in);
    if (reachedOnly) reach(op, arg, t);
    return static_cast<int64_t>(p->Code.size()) - 1;
}

// Grows the table on demand: index 5 with 3 entries resizes it to 6, and entries 3 and 4 read as
// not reached. A negative index is ignored.
void gen::reachFunc(int64_t index) {
    if (index < 0) return;
    if (static_cast<size_t>(index) >= reached.size()) reached.resize(index + 1);
    reached[index] = true;
}

// For the first three ops arg is a function's index. PUSH_FUNC and CLOSURE count like CALL,
// because the function value they make may be called later from a place that no longer names the
// function.
void gen::reach(Op op, int64_t arg, Type t) {
    switch (op) {
        case CALL:
        case PUSH_FUNC:
        case CLOSURE:
            reachFunc(arg);
            break;
        case CALL_TRAIT: {
            // The interpreter picks the method by the obj's type, so every implementation of
            // the trait's method is reached.
            const Trait* tr = t.Trait();
            const std::string& name = tr->Methods.at(static_cast<size_t>(arg)).Name;
            for (Type impl : tr->Impls) {
                const auto& methods = impl.Obj()->Methods;
                // An implementation without a method of that name adds nothing; it->second is the
                // function's index.
                if (auto it = methods.find(name); it != methods.end()) reachFunc(it->second);
            }
            break;
        }
        default:
            break;
    }
}

// A negative index becomes a huge size_t in the cast, so it fails the bounds test and gives false,
// as does an index past the end of the table.
bool gen::isReached(int64_t index) const {
    return static_cast<size_t>(index) < reached.size() && reached[index];
}

// Gives a function a stub of two instructions in place of its compiled body. Entry must be the
// index of FUNC, so it is taken from the first emit, and the slots are rewritten to describe just
// the arguments and the environment.
void gen::noBody(int64_t index) {
    Func& f = p->Funcs.at(index);
    f.Entry = emit(FUNC, index);
    emit(kNoBody);
    // Arguments in the first slots, as the interpreter's checks of a record demand.
    f.ParamSlots.clear();
    for (size_t j = 0; j < f.Params.size(); j++) f.ParamSlots.push_back(static_cast<int64_t>(j));
    f.Slots = static_cast<int64_t>(f.Params.size());
    // The environment keeps the slot it had, so the frame has to reach past it: 2 parameters with
    // EnvSlot 4 need 5 slots, not 2.
    if (f.Env) f.Slots = std::max(f.Slots, f.EnvSlot + 1);
}

// Equal texts share one index. The size of Strings is the next free index, so strIdx and Strings
// have to grow together; a text pushed to Strings alone would shift nothing but would never be
// found again here.
int64_t gen::intern(const std::string& text) {
    auto [it, added] = strIdx.emplace(text, static_cast<int64_t>(p->Strings.size()));
    if (added) p->Strings.push_back(text);
    return it->second;
}

int64_t gen::at(lexer::Pos pos) {
    // Written out directly: nearly every position is a new text, and formatting it would be most
    // of its cost.
    char digits[48];
    // A 64-bit number takes at most 20 characters with its sign, so the line and its colon use up
    // to 21 of the 48 and leave 27 for the column.
    char* end = std::to_chars(digits, digits + 20, pos.Line).ptr;
    *end++ = ':';
    end = std::to_chars(end, digits + sizeof digits, pos.Col).ptr;
    std::string text;
    text.reserve(file.size() + 1 + static_cast<size_t>(end - digits));
    text += file;
    text += ':';
    text.append(digits, end);
    return intern(text);
}

// Names an expression for error texts. Indexing recurses, so a[i][j] reads "a[...][...]", and an
// expression that is neither a name nor an index reads "this".
std::string describe(const ast::Expr* e) {
    if (const auto* id = ast::As<ast::Ident>(e)) return id->Name;
    if (const auto* ix = ast::As<ast::Index>(e)) return describe(ix->X) + "[...]";
    return "this";
}

support::Error noSetIndex(lexer::Pos q, const ast::Expr* x) {
    const std::string d = describe(x);
    return Errorf(q,
                  "a set has no positions or keys, so %s[...] does not work; use has(%s, x) to "
                  "check for an element",
                  d, d);
}

// ---- Statement lists and blocks

support::Error gen::stmts(const std::vector<ast::Stmt*>& list) {
    // Narrowings that hold for the rest of the list, after an if that always leaves.
    narrowScope rest(*this, {});
    support::Error err;
    for (size_t i = 0; i < list.size(); i++) {
        ast::Stmt* s = list[i];
        // Declarations of functions, objects and traits emit nothing at their place in the list.
        if (ast::Is<ast::FuncDecl>(s) || ast::Is<ast::ObjDecl>(s) || ast::Is<ast::TraitDecl>(s)) {
            continue;
        }
        if (const auto* d = ast::As<ast::DeferStmt>(s)) {
            // The defer takes over what is left: in [a, defer d, b, c] the statements b and c are
            // compiled by deferRest. The break keeps this loop from compiling them a second time.
            err = deferRest(d, std::vector<ast::Stmt*>(list.begin() + i + 1, list.end()));
            break;
        }
        if ((err = stmtOn(s))) break;
        // With no else and a block that leaves, the next statement runs only when the condition
        // was false, so what a false condition proves holds from here on. The i declared here is
        // the if, not the loop's counter.
        if (const auto* i = ast::As<ast::IfStmt>(s); i && i->Else == nullptr && exits(i->Then)) {
            rest.add(narrows(i->Cond).second);
        }
    }
    return err;
}

// The scope is closed before the error is looked at, so openScope and closeScope stay paired on
// failure too.
support::Error gen::block(const ast::Block* b) {
    openScope();
    support::Error err = stmts(b->Stmts);
    closeScope();
    return err;
}

// Lays out condition, JUMP_IF_FALSE, then-block, JUMP, else-part. With the test at 2, the
// then-block at 3 to 5, the JUMP at 6 and the else-part at 7 and 8, the test is patched to 7 and
// the JUMP to 9.
support::Error gen::ifStmt(const ast::IfStmt* s) {
    auto cond = value(s->Cond, NoType);
    if (!cond) return cond.error();
    if (cond.value() != TypeBool) {
        return Errorf(ast::Start(s->Cond),
                      "condition must be a bool, got %s (compare explicitly, e.g. x > 0)",
                      cond.value());
    }
    auto [whenTrue, whenFalse] = narrows(s->Cond);
    // The target is not known yet; its Arg is filled in below, once the then-block's length is
    // known.
    const int64_t test = emit(JUMP_IF_FALSE);
    {
        // The braces end this narrowing before the else-part, where the condition is false and
        // whenFalse applies instead.
        narrowScope in(*this, whenTrue);
        if (auto err = block(s->Then)) return err;
    }
    if (s->Else == nullptr) {
        p->Code[test].Arg = static_cast<int64_t>(p->Code.size());
        return {};
    }
    const int64_t jump = emit(JUMP);
    // Taken after the JUMP was emitted, so that a false condition lands behind it and not on it.
    p->Code[test].Arg = static_cast<int64_t>(p->Code.size());
    {
        narrowScope in(*this, whenFalse);
        // The else-part is itself a statement, so an else-if chain compiles by recursion through
        // stmt.
        if (auto err = stmt(s->Else)) return err;
    }
    p->Code[jump].Arg = static_cast<int64_t>(p->Code.size());
    return {};
}

// ---- One statement

support::Error gen::stmt(ast::Stmt* s) {
    switch (s->Kind) {
        case ast::NodeKind::AssertStmt:
            return assertStmt(ast::As<ast::AssertStmt>(s));
        case ast::NodeKind::VarDecl:
            return declare(ast::As<ast::VarDecl>(s));
        case ast::NodeKind::ExprStmt:
            return exprStmt(ast::As<ast::ExprStmt>(s));
        case ast::NodeKind::ThrowStmt:
            return throwStmt(ast::As<ast::ThrowStmt>(s));
        case ast::NodeKind::SkipStmt:
        case ast::NodeKind::StopStmt:
            return skipOrStop(s);
        case ast::NodeKind::Assign: {
            support::Error err = assign(ast::As<ast::Assign>(s));
            // Runs after assign, so the value on the right is still compiled under the narrowing
            // that this assignment ends.
            unnarrow(s);
            return err;
        }
        case ast::NodeKind::ReturnStmt:
            return returnStmt(ast::As<ast::ReturnStmt>(s));
        case ast::NodeKind::MultiAssign: {
            support::Error err = multiAssign(ast::As<ast::MultiAssign>(s));
            // As for a single assignment, the values are compiled before the narrowings end.
            unnarrow(s);
            return err;
        }
        case ast::NodeKind::IfStmt:
            return ifStmt(ast::As<ast::IfStmt>(s));
        case ast::NodeKind::TryStmt:
            return tryStmt(ast::As<ast::TryStmt>(s));
        case ast::NodeKind::Block:
            return block(ast::As<ast::Block>(s));
        case ast::NodeKind::WhileStmt:
            return whileStmt(ast::As<ast::WhileStmt>(s));
        case ast::NodeKind::WalkStmt:
            return walkStmt(ast::As<ast::WalkStmt>(s));
        case ast::NodeKind::MatchStmt:
            return matchStmt(ast::As<ast::MatchStmt>(s));
        default:
            Faultf("unexpected statement");
    }
}

// Just the three kinds of call can stand alone as a statement. The true tells method and callExpr
// that the result is not used; the type they give is dropped and their error passed on.
support::Error gen::exprStmt(const ast::ExprStmt* s) {
    if (const auto* c = ast::As<ast::Call>(s->X)) return call(c);
    if (const auto* m = ast::As<ast::MethodCall>(s->X)) return method(m, NoType, true).error();
    if (const auto* cv = ast::As<ast::CallValue>(s->X)) return callExpr(cv, true).error();
    Faultf("unexpected statement");
}

support::Error gen::throwStmt(const ast::ThrowStmt* s) {
    auto t = value(s->X, TypeError);
    if (!t) return t.error();
    // The type handed to value is a wish, not a guarantee, so the type that comes back is still
    // compared. The same pattern recurs in key, index and element.
    if (t.value() != TypeError) {
        return Errorf(ast::Start(s->X),
                      "throw needs an error, got %s (make one with error(code, message))",
                      t.value());
    }
    emit(THROW, at(s->Pos));
    return {};
}

// ---- Assignment

support::Error gen::assign(const ast::Assign* a) {
    switch (a->Target->Kind) {
        case ast::NodeKind::AppendSlot: {
            const auto* slot = ast::As<ast::AppendSlot>(a->Target);
            const ast::Expr* x = slot->X;
            // The type is asked before container compiles x, because a JSON target goes to
            // jsonAppend, which is given the slot and not a compiled container. If inference
            // fails, container meets the same expression and reports the error.
            if (inferred i = infer(x); !i.err && i.t == TypeJSON) return jsonAppend(slot, a->Value);
            auto c = container(x);
            if (!c) return c.error();
            const Type ct = c.value();
            const std::string d = describe(x);
            if (ct.IsMap()) {
                return Errorf(slot->Pos,
                              "%s[] works only on lists and sets; to add to a map, write "
                              "%s[key] = value",
                              d, d);
            }
            // A set is written with the map's instruction: the new element is checked and pushed
            // as a key, and no value follows it.
            if (ct.IsSet()) {
                if (auto err = key(a->Value, ct)) return err;
                emit(MAP_SET, 0, ct);
                return {};
            }
            if (auto err = element(a->Value, ct, "cannot add %s to %s, which is %s", d)) {
                return err;
            }
            // B carries the word count of the element type, since an element may take more than
            // one.
            emit(LIST_APPEND, 0, ct.Elem().Words(), ct);
            return {};
        }
        case ast::NodeKind::Field: {
            const auto* f = ast::As<ast::Field>(a->Target);
            // A module's name is tested before the type of f->X is inferred; a negative m means
            // that f->X names no module.
            if (int m = moduleOf(f->X, true); m >= 0) {
                return Errorf(a->Pos, "%s.%s belongs to %s: only that file can change it",
                              describe(f->X), f->Name, (*mods)[m].Name);
            }
            inferred i = infer(f->X);
            if (!i.err && i.t.IsTrait()) return traitField(i.t, f->Name, f->Pos, f->X);
            if (!i.err && i.t.IsObj()) return setField(a, f, i.t);
            // receiverError has the first word on a receiver that can't have fields; the general
            // message below is used when it reports nothing.
            if (support::Error err = receiverError(f->X, i)) return err;
            return Errorf(a->Pos,
                          "cannot assign to .%s; the left side of = must be a variable, x[i] or "
                          "x[]",
                          f->Name);
        }
        case ast::NodeKind::Index: {
            const auto* ix = ast::As<ast::Index>(a->Target);
            const lexer::Pos q = ix->Pos;
            if (inferred i = infer(ix->X); !i.err && i.t == TypeJSON) {
                return jsonSetElem(ix, a->Value);
            }
            auto c = container(ix->X);
            if (!c) return c.error();
            const Type ct = c.value();
            const std::string d = describe(ix->X);
            if (ct.IsSet()) return noSetIndex(q, ix->X);
            // The key is pushed before the value, and element checks the value against the map's
            // Elem type, not its Key type.
            if (ct.IsMap()) {
                if (auto err = key(ix->Idx, ct)) return err;
                if (auto err = element(a->Value, ct, "cannot put %s into %s, which is %s", d)) {
                    return err;
                }
                emit(MAP_SET, 0, ct);
                return {};
            }
            if (auto err = index(ix->Idx)) return err;
            if (auto err =
                    element(a->Value, ct, "cannot assign %s to an element of %s, which is %s", d)) {
                return err;
            }
            // Stack order is list, index, value. The position given is that of the index
            // expression, not of the whole assignment.
            emit(LIST_SET, at(q), ct.Elem().Words(), ct);
            return {};
        }
        case ast::NodeKind::Ident:
            return assignVar(a, ast::As<ast::Ident>(a->Target));
        default:
            Faultf("unexpected assignment target");
    }
}

// The checks run from the most specific message to the plainest: locked names, self, names whose
// scope has ended, unknown names, then captured copies. Code is emitted only after all of them
// pass.
support::Error gen::assignVar(const ast::Assign* a, const ast::Ident* target) {
    const std::string& name = target->Name;
    if (auto it = cur().consts.find(name); it != cur().consts.end()) {
        return Errorf(a->Pos, "%s is locked (at %s) and can't be changed", name, it->second.pos);
    }
    // Applies only where self is bound; elsewhere the name goes on to the ordinary lookup and its
    // errors.
    if (name == "self" && lookup("self") != nullptr) {
        return Errorf(target->Pos,
                      "self can't be given another object: the caller's variable would still "
                      "hold this one; set its fields (self.name = ...), or from JSON with "
                      "fill(self, data)");
    }
    variable* v = lookup(name);
    if (v == nullptr) {
        if (ended.contains(name)) return undefined(name, a->Pos);
        return Errorf(a->Pos, "undefined variable %s (declare it first: %s: type = value)", name,
                      name);
    }
    refVar(v, target->Pos);
    if (v->captured) {
        return Errorf(target->Pos,
                      "%s is the function's copy of the variable at %s, taken when the function "
                      "was made: it can't be changed here (to share a value that changes, keep it "
                      "in an object's field or a list)",
                      name, v->pos);
    }
    if (auto err = valueOfType(a->Value, v->typ, name)) return err;
    // The value is already on the stack. The flag is true because the variable holds an earlier
    // value, unlike the first stores of host and port in lowerTcp, which pass false.
    store(v, true);
    return {};
}

// Compiles x and leaves it on the stack under whatever the caller pushes next, so it has to be
// called before key, index or element.
support::Result<Type> gen::container(const ast::Expr* x) {
    auto t = value(x, NoType);
    if (!t) return t.error();
    const Type ct = t.value();
    if (ct.IsList() || ct.IsMap() || ct.IsSet()) return ct;
    return Errorf(ast::Start(x), "%s is %s, not a list, map or set", describe(x), lexer::An(ct));
}

// Serves maps and sets alike: for a set, Key() is the type of its elements, and only the wording
// of the error differs.
support::Error gen::key(const ast::Expr* k, Type c) {
    const Type want = c.Key();
    auto t = value(k, want);
    if (!t) return t.error();
    if (t.value() != want) {
        return Errorf(ast::Start(k), "the %s of %s are %ss, got %s",
                      c.IsSet() ? "elements" : "keys", lexer::An(c), want, t.value());
    }
    return {};
}

support::Error gen::index(const ast::Expr* k) {
    auto t = value(k, TypeInt);
    if (!t) return t.error();
    if (t.value() != TypeInt) {
        return Errorf(ast::Start(k), "a list index must be an int, got %s", t.value());
    }
    return {};
}

// The format must have three places, filled in this order: the type of the value, the described
// container, the container's type.
support::Error gen::element(const ast::Expr* v, Type c, std::string_view format,
                            const std::string& described) {
    const Type want = c.Elem();
    auto t = value(v, want);
    if (!t) return t.error();
    if (t.value() != want) {
        return lexer::Errorf(ast::Start(v), format, t.value(), described, lexer::An(c));
    }
    return {};
}

// ---- Whether a statement list leaves

namespace {

bool returnsStmt(const ast::Stmt* s);

// Tells whether a stop in s would end the loop around s. One branch with a stop is enough. Nested
// while and walk loops fall to the default, because a stop inside them ends them and not the outer
// loop.
bool stopsStmt(const ast::Stmt* s) {
    switch (s->Kind) {
        case ast::NodeKind::StopStmt:
            return true;
        case ast::NodeKind::Block:
            return stops(ast::As<ast::Block>(s)->Stmts);
        case ast::NodeKind::TryStmt:
            return stops(ast::As<ast::TryStmt>(s)->Body->Stmts);
        case ast::NodeKind::IfStmt: {
            const auto* i = ast::As<ast::IfStmt>(s);
            return stops(i->Then->Stmts) || (i->Else != nullptr && stopsStmt(i->Else));
        }
        case ast::NodeKind::MatchStmt: {
            const auto* m = ast::As<ast::MatchStmt>(s);
            for (const ast::MatchCase* c : m->Cases) {
                if (stops(c->Body->Stmts)) return true;
            }
            return m->Else != nullptr && stops(m->Else->Stmts);
        }
        default:
            return false;
    }
}

// True only when control can't run past s, so here every branch has to leave, where stopsStmt is
// content with one.
bool returnsStmt(const ast::Stmt* s) {
    switch (s->Kind) {
        case ast::NodeKind::ReturnStmt:
        case ast::NodeKind::ThrowStmt:
            return true;
        case ast::NodeKind::Block:
            return returns(ast::As<ast::Block>(s)->Stmts);
        case ast::NodeKind::IfStmt: {
            const auto* i = ast::As<ast::IfStmt>(s);
            // Without an else, a false condition runs on past the if.
            return i->Else != nullptr && returns(i->Then->Stmts) && returnsStmt(i->Else);
        }
        case ast::NodeKind::MatchStmt: {
            const auto* m = ast::As<ast::MatchStmt>(s);
            if (m->Else == nullptr || !returns(m->Else->Stmts)) return false;
            for (const ast::MatchCase* c : m->Cases) {
                if (!returns(c->Body->Stmts)) return false;
            }
            return true;
        }
        case ast::NodeKind::WhileStmt: {
            const auto* w = ast::As<ast::WhileStmt>(s);
            const auto* cond = ast::As<ast::Ident>(w->Cond);
            // Only the bare name true counts as endless. `while true { if c { stop } }` gives
            // false, because stops finds the stop inside the if.
            return cond != nullptr && cond->Name == "true" && !stops(w->Body->Stmts);
        }
        default:
            return false;
    }
}

}  // namespace

// One leaving statement is enough, since what follows it can't run. An empty list gives false.
bool returns(const std::vector<ast::Stmt*>& list) {
    for (const ast::Stmt* s : list) {
        if (returnsStmt(s)) return true;
    }
    return false;
}

// Statements behind a return are searched too, so the answer errs towards true: a loop may be
// taken to end when it doesn't, not the reverse.
bool stops(const std::vector<ast::Stmt*>& list) {
    for (const ast::Stmt* s : list) {
        if (stopsStmt(s)) return true;
    }
    return false;
}

// Wider than returns: a skip or stop also keeps control from the statement after the if. They
// count only as the block's own last statement; one nested deeper gives false, and the narrowing
// is just not carried on.
bool exits(const ast::Block* b) {
    if (returns(b->Stmts)) return true;
    if (b->Stmts.empty()) return false;
    const ast::Stmt* last = b->Stmts.back();
    return ast::Is<ast::SkipStmt>(last) || ast::Is<ast::StopStmt>(last);
}

}  // namespace mivo::ir
