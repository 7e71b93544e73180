/*
 * Supplies the syntax tree's common services: printing kinds and types, finding where an
 * expression starts, visiting a tree, and storing operators as small numbers. InspectWith puts a
 * callback and its context in a Walker, which calls the callback on a node before its children and
 * enters them only if it returns true. Type printing recurses through two helpers that call each
 * other, while Start follows leftmost operands in a loop. An Operator keeps an index into one
 * static table of spellings, which its constructor searches and str reads back. The tables do not
 * change once built.
 */
#include "ast/ast.h"

#include <array>
#include <cstdlib>

namespace mivo::ast {

namespace {

// Every operator the parser reads or the compiler writes; 0 is the unset one.
const std::array<std::string, 21>& operatorSpellings() {
    // The position in this list is the id an Operator stores, so "+" is 10 and "!" is 20, and
    // inserting an entry renumbers those after it. Being local, the table is built on first use,
    // so an Operator made while other static objects are being set up still finds it ready.
    static const std::array<std::string, 21> spellings = {
        "",  "||", "&&", "==", "!=", "<", "<=", ">",  ">=", "??", "+",
        "-", "|",  "^",  "*",  "/",  "%", "&",  "<<", ">>", "!"};
    return spellings;
}

// NodeKindName indexes this array by the kind's value, so the three macro lists must expand in the
// order of the enum.
constexpr std::string_view kNames[] = {
#define MIVO_AST_NAME(name) #name,
    MIVO_AST_EXPRS(MIVO_AST_NAME) MIVO_AST_STMTS(MIVO_AST_NAME) MIVO_AST_RECORDS(MIVO_AST_NAME)
#undef MIVO_AST_NAME
};
static_assert(std::size(kNames) == kNodeKinds);
// These pin where the statements and the records begin: a kind added ahead of either boundary
// moves it and stops the build until the numbers here are updated.
static_assert(static_cast<int>(kFirstStmt) == 22 && static_cast<int>(kFirstRecord) == 41);

void appendType(std::string& out, const TypeExpr* t);

// The separator goes before each element but the first, so an empty list adds nothing and a
// function type without parameters reads "fn()".
void appendList(std::string& out, const std::vector<TypeExpr*>& list) {
    for (size_t i = 0; i < list.size(); i++) {
        if (i > 0) out += ", ";
        appendType(out, list[i]);
    }
}

// The order of the tests matters. Optional, set and map types use Elem as well, so the list case,
// which looks at Elem alone, has to come after them, or a map would print as a list. An optional
// list of int becomes "?[int]", and a map from string to int becomes "{string: int}". A null type
// at any depth prints as a marker instead of being followed.
void appendType(std::string& out, const TypeExpr* t) {
    if (t == nullptr) {
        out += "<nil>";
        return;
    }
    if (t->Optional) {
        out += '?';
        appendType(out, t->Elem);
    } else if (t->Tuple) {
        out += '(';
        // Tuple is tested for presence, not for length, so a tuple type with no elements still
        // prints as "()".
        appendList(out, *t->Tuple);
        out += ')';
    } else if (t->Fn) {
        out += "fn(";
        appendList(out, t->Params);
        out += ')';
        // A function type without a result ends at the closing parenthesis, with no colon.
        if (t->Result) {
            out += ": ";
            appendType(out, t->Result);
        }
    } else if (t->Set) {
        out += '{';
        appendType(out, t->Elem);
        out += '}';
    } else if (t->Key) {
        out += '{';
        appendType(out, t->Key);
        out += ": ";
        appendType(out, t->Elem);
        out += '}';
    } else if (t->Elem) {
        out += '[';
        appendType(out, t->Elem);
        out += ']';
    } else if (!t->Module.empty()) {
        out += t->Module;
        out += '.';
        out += t->Name;
    } else {
        out += t->Name;
    }
}

// Recursion depth is bounded by the tree's height, which the parser keeps below its
// nesting limit.
struct Walker {
    // Handed to fn unchanged on each call; the walker itself never looks into it.
    void* ctx;
    VisitFn fn;

    void exprs(const std::vector<Expr*>& list) {
        // The index and the fresh size on each round let a callback append to the list during the
        // walk: no iterator goes stale, and the new elements are walked too.
        for (size_t i = 0; i < list.size(); i++) {
            walk(list[i]);
        }
    }

    [[gnu::noinline]] void walk(Node* n) {
        // Null children end here without a call to fn, so the cases below pass optional parts on
        // unchecked. A false from fn skips this node's children only; its siblings are still
        // walked.
        if (n == nullptr || !fn(ctx, n)) return;
        switch (n->Kind) {
            case NodeKind::MethodCall: {
                auto* m = static_cast<MethodCall*>(n);
                walk(m->X);
                exprs(m->Args);
                break;
            }
            case NodeKind::Call:
                exprs(static_cast<Call*>(n)->Args);
                break;
            case NodeKind::CallValue: {
                auto* c = static_cast<CallValue*>(n);
                walk(c->Fn);
                exprs(c->Args);
                break;
            }
            case NodeKind::Field:
                walk(static_cast<Field*>(n)->X);
                break;
            case NodeKind::IsExpr:
                walk(static_cast<IsExpr*>(n)->X);
                break;
            case NodeKind::AppendSlot:
                walk(static_cast<AppendSlot*>(n)->X);
                break;
            case NodeKind::Unary:
                walk(static_cast<Unary*>(n)->X);
                break;
            case NodeKind::Index: {
                auto* i = static_cast<Index*>(n);
                walk(i->X);
                walk(i->Idx);
                break;
            }
            case NodeKind::Binary: {
                auto* b = static_cast<Binary*>(n);
                walk(b->X);
                walk(b->Y);
                break;
            }
            case NodeKind::Range: {
                auto* r = static_cast<Range*>(n);
                walk(r->From);
                walk(r->To);
                break;
            }
            case NodeKind::ListLit:
                exprs(static_cast<ListLit*>(n)->Elems);
                break;
            case NodeKind::SetLit:
                exprs(static_cast<SetLit*>(n)->Elems);
                break;
            case NodeKind::TupleLit:
                exprs(static_cast<TupleLit*>(n)->Elems);
                break;
            case NodeKind::MapLit: {
                auto* m = static_cast<MapLit*>(n);
                // All keys come before all values, so {a: 1, b: 2} is seen as a, b, 1, 2 and a
                // visitor cannot pair them by order of arrival.
                exprs(m->Keys);
                exprs(m->Values);
                break;
            }
            case NodeKind::ObjLit:
                exprs(static_cast<ObjLit*>(n)->Values);
                break;
            case NodeKind::Interp:
                exprs(static_cast<Interp*>(n)->Parts);
                break;
            case NodeKind::FuncLit: {
                auto* f = static_cast<FuncLit*>(n);
                walk(f->Expr);
                // The body goes to visit even when absent, so a visitor sees both halves.
                if (f->Body) {
                    walk(f->Body);
                } else {
                    // Here fn gets a null node, which walk itself never passes, so every callback
                    // must test for null before it reads Kind. The result is ignored, as there is
                    // nothing to enter.
                    fn(ctx, nullptr);
                }
                break;
            }
            case NodeKind::ExprStmt:
                walk(static_cast<ExprStmt*>(n)->X);
                break;
            case NodeKind::ThrowStmt:
                walk(static_cast<ThrowStmt*>(n)->X);
                break;
            case NodeKind::ReturnStmt:
                walk(static_cast<ReturnStmt*>(n)->X);
                break;
            case NodeKind::VarDecl:
                walk(static_cast<VarDecl*>(n)->Value);
                break;
            case NodeKind::Assign: {
                auto* a = static_cast<Assign*>(n);
                // The target goes first, so a visitor meets the place written to before the value
                // written.
                walk(a->Target);
                walk(a->Value);
                break;
            }
            case NodeKind::MultiAssign: {
                auto* m = static_cast<MultiAssign*>(n);
                for (size_t i = 0; i < m->Targets.size(); i++) {
                    Target* t = m->Targets[i];
                    // The Target record is not handed to fn; a visitor sees only the expression
                    // inside it.
                    walk(t->X);
                }
                walk(m->Value);
                break;
            }
            case NodeKind::IfStmt: {
                auto* s = static_cast<IfStmt*>(n);
                walk(s->Cond);
                walk(s->Then);
                walk(s->Else);
                break;
            }
            case NodeKind::WhileStmt: {
                auto* s = static_cast<WhileStmt*>(n);
                walk(s->Cond);
                walk(s->Body);
                break;
            }
            case NodeKind::WalkStmt: {
                auto* s = static_cast<WalkStmt*>(n);
                walk(s->X);
                walk(s->Body);
                break;
            }
            case NodeKind::TryStmt:
                walk(static_cast<TryStmt*>(n)->Body);
                break;
            case NodeKind::DeferStmt:
                // The deferred call is walked as a node of its own, so fn sees the call and not
                // just its arguments.
                walk(static_cast<DeferStmt*>(n)->Call);
                break;
            case NodeKind::AssertStmt: {
                auto* s = static_cast<AssertStmt*>(n);
                walk(s->Cond);
                walk(s->Msg);
                break;
            }
            case NodeKind::MatchStmt: {
                auto* s = static_cast<MatchStmt*>(n);
                walk(s->X);
                // Cases go in list order, each with its values before its body, and Else follows
                // them all. The MatchCase records themselves are not shown to fn.
                for (size_t i = 0; i < s->Cases.size(); i++) {
                    MatchCase* c = s->Cases[i];
                    exprs(c->Values);
                    walk(c->Body);
                }
                walk(s->Else);
                break;
            }
            case NodeKind::Block:
                // The list is read again from the node on every round, so statements a callback
                // appends to this block are walked as well.
                for (size_t i = 0; i < static_cast<Block*>(n)->Stmts.size(); i++) {
                    walk(static_cast<Block*>(n)->Stmts[i]);
                }
                break;
            default:
                // Leaves (names, literals, module references, skip, stop), declarations, which
                // are visited but not entered, and the records that never reach visit.
                break;
        }
    }
};

}  // namespace

std::string_view NodeKindName(NodeKind kind) {
    auto i = static_cast<size_t>(kind);
    // A value beyond the table, such as one cast from a bad number, gives "?" instead of a read
    // past the end.
    return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

std::string TypeExpr::String() const {
    std::string out;
    appendType(out, this);
    return out;
}

// For a.f(1) + b the loop goes from the Binary to the MethodCall to the Ident a and returns that
// name's position. Forms that begin with their leftmost operand step on to it; the others return
// their own Pos.
lexer::Pos Start(const Expr* e) {
    // Loops down the left spine: a long chain of postfix forms costs no stack.
    while (e != nullptr) {
        switch (e->Kind) {
            case NodeKind::Binary:
                e = static_cast<const Binary*>(e)->X;
                break;
            case NodeKind::Index:
                e = static_cast<const Index*>(e)->X;
                break;
            case NodeKind::Field:
                e = static_cast<const Field*>(e)->X;
                break;
            case NodeKind::MethodCall:
                e = static_cast<const MethodCall*>(e)->X;
                break;
            case NodeKind::IsExpr:
                e = static_cast<const IsExpr*>(e)->X;
                break;
            case NodeKind::AppendSlot:
                e = static_cast<const AppendSlot*>(e)->X;
                break;
            case NodeKind::CallValue:
                e = static_cast<const CallValue*>(e)->Fn;
                break;
            case NodeKind::Range:
                // If From is null the loop ends and the default position comes back, even when To
                // is set.
                e = static_cast<const Range*>(e)->From;
                break;
            case NodeKind::TupleLit: {
                auto* t = static_cast<const TupleLit*>(e);
                // A tuple starts where its first element does; an empty one has nothing to follow
                // and gives the default position.
                e = t->Elems.empty() ? nullptr : t->Elems[0];
                break;
            }
            case NodeKind::Ident:
                return static_cast<const Ident*>(e)->Pos;
            case NodeKind::IntLit:
                return static_cast<const IntLit*>(e)->Pos;
            case NodeKind::FloatLit:
                return static_cast<const FloatLit*>(e)->Pos;
            case NodeKind::StringLit:
                return static_cast<const StringLit*>(e)->Pos;
            case NodeKind::Interp:
                return static_cast<const Interp*>(e)->Pos;
            case NodeKind::ListLit:
                return static_cast<const ListLit*>(e)->Pos;
            case NodeKind::SetLit:
                return static_cast<const SetLit*>(e)->Pos;
            case NodeKind::MapLit:
                return static_cast<const MapLit*>(e)->Pos;
            case NodeKind::Unary:
                // The operator stands before its operand, so the search stops here instead of
                // going on into X.
                return static_cast<const Unary*>(e)->Pos;
            case NodeKind::Call:
                return static_cast<const Call*>(e)->Pos;
            case NodeKind::ModuleRef:
                return static_cast<const ModuleRef*>(e)->Pos;
            case NodeKind::ObjLit:
                return static_cast<const ObjLit*>(e)->Pos;
            case NodeKind::FuncLit:
                return static_cast<const FuncLit*>(e)->Pos;
            default:
                return {};
        }
    }
    return {};
}

void InspectWith(Node* node, void* ctx, VisitFn fn) {
    // The Walker lives only for this call, so ctx need not outlive it.
    Walker{ctx, fn}.walk(node);
}

const std::string& Name::Empty() {
    // One shared string, so the returned reference stays valid after the call and no caller gets a
    // temporary.
    static const std::string empty;
    return empty;
}

Operator::Operator(std::string_view spelling) {
    const auto& spellings = operatorSpellings();
    for (size_t i = 0; i < spellings.size(); i++) {
        // The whole spelling must match, so "<" cannot be taken for "<=" or "<<" whatever the
        // order of the table.
        if (spellings[i] == spelling) {
            id_ = static_cast<uint8_t>(i);
            return;
        }
    }
    // The length is passed along because a string_view need not end in a zero byte.
    std::fprintf(stderr, "ast: no operator is spelled \"%.*s\"\n",
                 static_cast<int>(spelling.size()), spelling.data());
    // An unknown spelling ends the process, so a constructor that returns has stored a valid
    // index.
    std::abort();
}

const std::string& Operator::str() const {
    // There is no range check: id_ must stay below the table's 21 entries. The reference points
    // into the static table, so it outlives the Operator.
    return operatorSpellings()[id_];
}

}  // namespace mivo::ast
