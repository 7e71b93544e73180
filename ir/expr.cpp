// Expressions: the entry value and its switch over node kinds, valueOfType, type inference,
// locked constants and their folding, and the built-in calls by name. Kinds of expressions
// that this compiler does not compile yet fail with a positioned error that says so.
#include <bit>

#include "floatfmt/floatfmt.h"
#include "ir/domains.h"
#include "ir/library.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Compares the spelling alone and looks nothing up in scope.
bool isName(const ast::Expr* e, std::string_view name) {
    const auto* id = ast::As<ast::Ident>(e);
    return id != nullptr && id->Name == name;
}

// The literals that value tries again through wrap when their own elements don't settle a type.
bool collectionLiteral(const ast::Expr* e) {
    return ast::Is<ast::ListLit>(e) || ast::Is<ast::MapLit>(e) || ast::Is<ast::SetLit>(e);
}

// Float constants travel as their raw bits in an int64, in the operand of PUSH_FLOAT and in
// constant's num. A numeric cast in place of bit_cast would lose the fraction: 2.5 would become 2.
int64_t floatBits(double f) {
    return std::bit_cast<int64_t>(f);
}

}  // namespace

// ---- value

// A json converted to an optional: the conversion itself is given the optional, so that a null
// becomes nil, as it does for the optionals inside lists and objs.
bool gen::jsonToOptional(const ast::Expr* e, Type want) {
    // True makes value skip wrap, so that value0 passes the optional itself on to convert. An
    // optional vec is left out and is wrapped like other values.
    const auto* c = ast::As<ast::Call>(e);
    if (c == nullptr || c->Name != "convert" || c->Args.size() != 1 || want.Elem() == TypeVec) {
        return false;
    }
    const inferred in = infer(c->Args[0]);
    return !in.err && in.t == TypeJSON;
}

// Compiles e and returns the type it turned out to have. want is a hint and not a promise: the
// result may differ, so a caller that needs one exact type must compare, as valueAs and
// valueOfType do. This layer deals with optionals, tuples and traits around value0.
support::Result<Type> gen::value(const ast::Expr* e, Type want) {
    if (want.IsOptional()) {
        // Has to come before infer, which answers error for nil; the nil would then be boxed as an
        // error value.
        if (isName(e, "nil")) {
            emit(PUSH_NIL);
            return want;
        }
        inferred i = infer(e);
        // Boxes a value known not to be optional. If infer failed, the code goes on to value0,
        // which compiles the expression and can report the problem itself.
        if (!i.err && !i.t.IsOptional() && i.t != NoValue && !jsonToOptional(e, want)) {
            return wrap(e, want);
        }
        // A literal whose type only the context gives ({} or {"ids": []}) takes it from the
        // optional's element, as it would where the element itself is wanted.
        if (i.err && collectionLiteral(e)) return wrap(e, want);
    }
    auto r = value0(e, want);
    if (!r) return r;
    const Type t = r.value();
    // A ?int where an int is wanted ends in the error of maybeNil. A variable already narrowed to
    // int doesn't get here, since ident returns the narrowed type.
    if (t.IsOptional() && want >= 0 && want == t.Elem()) return maybeNil(e, t);
    // A tuple may pass as a bare name or as the very node that tupleOK points to. The test
    // compares pointers, so an expression nested inside that node gains no permission from it.
    if (t.IsTuple() && e != tupleOK && !ast::Is<ast::Ident>(e)) {
        return tupleError(e, t);
    }
    if (t.IsFunc() && t.Sig().Result.IsTuple()) {
        return Errorf(ast::Start(e),
                      "a function that gives several values, %s, can't be used as a value: call "
                      "it, and take its values with a, b = ...",
                      t.Sig().Result);
    }
    // An object stands for itself as a value of a trait it claims.
    if (want.IsTrait() && t != want && t.IsObj() && t.Is(want)) return want;
    return t;
}

// Compiles by node kind and passes want to the kinds whose type can depend on it. Callers normally
// go through value, which adds the rules for optionals, tuples and traits.
support::Result<Type> gen::value0(const ast::Expr* e, Type want) {
    // Comes before the switch because a wanted json changes how the whole expression is compiled,
    // whatever its kind.
    if (want == TypeJSON) {
        if (auto fresh = jsonValue(e); !fresh) return fresh.error();
        return TypeJSON;
    }
    switch (e->Kind) {
        case ast::NodeKind::Call:
            return callValue(ast::As<ast::Call>(e), want);
        case ast::NodeKind::MethodCall:
            return method(ast::As<ast::MethodCall>(e), want, false);
        case ast::NodeKind::CallValue:
            return callExpr(ast::As<ast::CallValue>(e), false);
        case ast::NodeKind::ObjLit:
            return objLit(ast::As<ast::ObjLit>(e));
        case ast::NodeKind::IsExpr:
            return isExpr(ast::As<ast::IsExpr>(e));
        case ast::NodeKind::FuncLit: {
            auto t = lambda(ast::As<ast::FuncLit>(e), lambdaHint(want));
            // A function value needs no box: it stands for the optional as it is.
            if (t && want.IsOptional() && want.Elem() == t.value()) return want;
            return t;
        }
        case ast::NodeKind::Binary:
            return binary(ast::As<ast::Binary>(e), want);
        case ast::NodeKind::IntLit: {
            const auto* n = ast::As<ast::IntLit>(e);
            // The conversion happens here and costs nothing at run time: 3 where a float is wanted
            // is pushed as the bits of 3.0. An int variable gets no such treatment.
            if (want == TypeFloat) {
                emit(PUSH_FLOAT, floatBits(static_cast<double>(n->Value)));
                return TypeFloat;
            }
            if (want == TypeByte) {
                // 255 passes and 256 fails. The lower bound is unary's work, as a minus sign is a
                // node around the literal.
                if (n->Value > 255) {
                    return Errorf(n->Pos, "%d does not fit in a byte (0..255)", n->Value);
                }
                emit(PUSH_INT, n->Value);
                return TypeByte;
            }
            emit(PUSH_INT, n->Value);
            return TypeInt;
        }
        case ast::NodeKind::FloatLit:
            emit(PUSH_FLOAT, floatBits(ast::As<ast::FloatLit>(e)->Value));
            return TypeFloat;
        case ast::NodeKind::StringLit:
            emit(PUSH_STR, intern(ast::As<ast::StringLit>(e)->Value));
            return TypeStr;
        case ast::NodeKind::Interp:
            return interp(ast::As<ast::Interp>(e));
        case ast::NodeKind::ListLit:
            return listLit(ast::As<ast::ListLit>(e), want);
        case ast::NodeKind::MapLit:
            return mapLit(ast::As<ast::MapLit>(e), want);
        case ast::NodeKind::SetLit:
            return setLit(ast::As<ast::SetLit>(e), want);
        case ast::NodeKind::Index:
            return indexValue(ast::As<ast::Index>(e));
        case ast::NodeKind::Field:
            return field(ast::As<ast::Field>(e));
        case ast::NodeKind::Ident:
            return ident(ast::As<ast::Ident>(e), want);
        case ast::NodeKind::Unary:
            return unary(ast::As<ast::Unary>(e), want);
        // infer gives the same text for ranges, imported files and append slots, so the message is
        // the same whether the type or the value is asked for first. Change both together.
        case ast::NodeKind::Range:
            return Errorf(ast::As<ast::Range>(e)->Pos,
                          "a range can only be walked: (0..5).walk(i) { ... }");
        case ast::NodeKind::ModuleRef: {
            const auto* r = ast::As<ast::ModuleRef>(e);
            return Errorf(r->Pos,
                          "an imported file is not a value; use one of its names: (import "
                          "%q).name",
                          r->Path);
        }
        case ast::NodeKind::AppendSlot: {
            const auto* s = ast::As<ast::AppendSlot>(e);
            const std::string d = describe(s->X);
            return Errorf(s->Pos, "%s[] can only be assigned to: %s[] = value adds an element", d,
                          d);
        }
        // A node kind without a case is a fault in the compiler and not in the program, hence no
        // positioned error.
        default:
            Faultf("unexpected expression");
    }
}

// Looks a name up in a fixed order: the words of the language, locks, variables, functions.
// inferName follows the same order; if the two differed, the type inferred for a name could belong
// to something other than what is loaded.
support::Result<Type> gen::ident(const ast::Ident* id, Type want) {
    const std::string& name = id->Name;
    // value0 hands a wanted json to jsonValue before it gets here, so this null stands where
    // something else is wanted.
    if (name == "null") {
        return Errorf(id->Pos, "null can only be used as a json value (e.g. x: json = null)");
    }
    if (name == "true" || name == "false") {
        emit(PUSH_INT, name == "true" ? 1 : 0);
        return TypeBool;
    }
    if (name == "nil") {
        // A wanted optional was served in value, which leaves error as the one type that can take
        // nil here.
        if (want == TypeError) {
            emit(PUSH_NIL);
            return TypeError;
        }
        return Errorf(id->Pos,
                      "nil is for optional values and errors: email: ?str = nil, err: error = nil");
    }
    // Inside a method lookup finds self like another variable, so the message is kept for when
    // that fails.
    if (name == "self" && lookup("self") == nullptr) {
        return Errorf(id->Pos, "self can only be used inside the methods of an obj");
    }
    if (auto it = cur().consts.find(name); it != cur().consts.end()) {
        pushConst(it->second);
        return it->second.typ;
    }
    if (completing(id->Pos)) return completeNames();
    if (variable* v = lookup(name)) {
        refVar(v, id->Pos);
        load(v);
        // A ?int variable that has been narrowed is still stored as an optional. It is loaded in
        // its declared form and then unwrapped, and the caller gets int.
        const Type t = narrowedType(v);
        if (t != v->typ && v->typ.IsOptional()) unwrap(v->typ);
        return t;
    }
    // A function's name without a call is a value: its reference is recorded and the function
    // itself is pushed.
    if (auto it = cur().funcs.find(name); it != cur().funcs.end()) {
        refFunc(it->second, id->Pos, name);
        return pushFunc(it->second);
    }
    return undefined(name, id->Pos);
}

// Picks the instruction by the type the operand turned out to have, not by want. With a float
// wanted, -2 pushes 2.0 and then negates it with FNEG.
support::Result<Type> gen::unary(const ast::Unary* u, Type want) {
    if (u->Op == "!") {
        auto t = value(u->X, NoType);
        if (!t) return t;
        if (t.value() != TypeBool) {
            return Errorf(u->Pos, "operator ! needs a bool, got %s", t.value());
        }
        emit(NOT);
        return TypeBool;
    }
    // Refused before the operand is compiled, because the literal alone would pass as a byte. -0
    // is refused as well.
    if (ast::Is<ast::IntLit>(u->X) && want == TypeByte) {
        return Errorf(u->Pos, "a byte cannot be negative (0..255)");
    }
    auto t = value(u->X, want);
    if (!t) return t;
    switch (t.value()) {
        case TypeInt:
            emit(NEG);
            return TypeInt;
        case TypeByte:
            // NEG works on the integer that holds the byte, so TO_BYTE must follow before the
            // result may be called a byte.
            emit(NEG);
            emit(TO_BYTE);
            return TypeByte;
        case TypeFloat:
            emit(FNEG);
            return TypeFloat;
        default:
            return Errorf(u->Pos, "cannot negate %s", An(t.value()));
    }
}

// Leaves one str per part on the stack, in order, and CONCAT joins as many as its operand says;
// three parts give CONCAT 3. Each part must therefore add exactly one str, whichever branch turns
// it into text.
support::Result<Type> gen::interp(const ast::Interp* in) {
    for (const ast::Expr* part : in->Parts) {
        auto t = value(part, NoType);
        if (!t) return t;
        // Negative types are markers and not types of values, so there would be nothing on the
        // stack to turn into text.
        if (t.value() < 0) Faultf("a text part without a value");
        if (std::string show = HtmlShow(*this, t.value()); !show.empty()) {
            callInternal("html.mivo", show, ast::Start(part));
        } else if (IsQmat(*this, t.value())) {
            QmatShow(*this, ast::Start(part));
        } else if (t.value() != TypeStr) {
            // Carries the static type of the part, which tells the instruction how to read what is
            // on the stack. A str needs no step.
            emit(TO_STR, 0, t.value());
        }
    }
    emit(CONCAT, static_cast<int64_t>(in->Parts.size()));
    return TypeStr;
}

// ---- valueOfType

support::Error gen::valueAs(const ast::Expr* e, Type want, std::string_view format) {
    auto r = value(e, want);
    if (!r) return r.error();
    if (r.value() != want) return Errorf(ast::Start(e), format, r.value());
    return {};
}

// Demands exactly the wanted type. name appears in the messages and has no part in the check. The
// special cases come before the general message, so a new one belongs above the last return.
support::Error gen::valueOfType(const ast::Expr* e, Type want, const std::string& name) {
    auto r = value(e, want);
    if (!r) return r.error();
    const Type t = r.value();
    if (t == want) return {};
    const lexer::Pos at = ast::Start(e);
    // Catches a forgotten call: a function that gives an int, written where an int is wanted.
    if (t.IsFunc() && t.Sig().Result == want) {
        const std::string d = describe(e);
        return Errorf(at, "%s is a function (%s); to use its result, call it: %s(...)", d, An(t),
                      d);
    }
    // The value is known only as a trait, while the target is an obj that claims that trait. The
    // opposite direction is accepted in value and never arrives here as a mismatch.
    if (t.IsTrait() && want.IsObj() && want.Is(t)) {
        return Errorf(at,
                      "cannot assign %s to %s, which has type %s: getting the obj back from a "
                      "trait isn't available yet; use the %s's methods",
                      t, name, want, t);
    }
    // An obj that claims the trait would have come back from value as the trait, so this one
    // doesn't claim it.
    if (want.IsTrait() && t.IsObj()) {
        return Errorf(at,
                      "cannot assign %s to %s, which is %s: %s is not %s (to make it one: obj "
                      "%s: %s { ... })",
                      t, name, An(want), t, An(want), t, want);
    }
    return Errorf(at, "cannot assign %s to %s, which has type %s", t, name, want);
}

// ---- Built-in calls

support::Error gen::call(const ast::Call* c) {
    const std::string& name = c->Name;
    if (completing(c->Pos)) return completeNames();
    if (name == "print") return print(c);
    // These calls do nothing but give a value, so they are refused before an argument is compiled.
    if (IsOneOf(name, {"len", "has", "convert", "file", "folder", "flag", "schema"})) {
        return Errorf(c->Pos, "the result of %s is not used", name);
    }
    if (name == "error") {
        return Errorf(c->Pos,
                      "the error made here is not used; to raise it, write throw error(...)");
    }
    if (IsOneOf(name, {"union", "intersect", "diff"})) {
        return Errorf(c->Pos, "%s is a method of sets and lists: write a.%s(b)", name, name);
    }
    if (IsOneOf(name, {"date", "time", "datetime", "buffer", "http"})) {
        return Errorf(c->Pos, "the %s made here is not used", name);
    }
    if (name == "remove") return removeStmt(c);
    if (name == "free") return freeStmt(c);
    if (name == "prompt") {
        // Waits for a line and drops it.
        auto r = prompt(c, TypeStr);
        if (!r) return r.error();
        // Uses the operands of the other drops below: the number of words, then the type if it is
        // counted. A str takes two words.
        emit(DROP, 2, 0, TypeStr);
        return {};
    }
    if (name == "fill") return fillCall(c);
    if (name == "spawn") return spawnCall(c);
    if (name == "wait") return waitCall(c, true).error();
    if (name == "shell") return ShellCall(*this, c, true).error();
    if (NotYetBuilt(Pending::Call, name)) return notYet(c->Pos, name);
    // taken says whether the name belonged to this group at all; r has a meaning only when it is
    // true. The pairs from bridgeCall and callVariable are read the same way.
    if (auto [r, taken] = internalCall(c); taken) {
        if (!r) return r.error();
        if (r.value() != NoValue) {
            // An unused result has to leave the stack, or the values under it would no longer be
            // where later code expects them. A counted type is passed along with the drop and
            // other types are passed as 0.
            emit(DROP, r->Words(), 0, r->Counted() ? r.value() : Type(0));
        }
        return {};
    }
    if (auto [r, taken] = bridgeCall(c, true); taken) return r ? support::Error() : r.error();
    // Making an obj has no use as a statement, so this stops before the name is looked up as a
    // variable or a function.
    if (cur().objs.contains(name)) return Errorf(c->Pos, "the %s made here is not used", name);
    // Comes before the functions, so a variable holding a function wins over a function of the
    // same name, as in ident.
    if (auto [r, applied] = callVariable(c, true); applied) return r.error();
    if (auto it = cur().funcs.find(name); it != cur().funcs.end()) {
        if (auto err = callFunc(c, it->second)) return err;
        const Type r = p->Funcs.at(it->second).Result;
        if (r != NoValue) emit(DROP, r.Words(), 0, r.Counted() ? r : Type(0));
        return {};
    }
    return Errorf(c->Pos, "unknown function %q", name);
}

// Compiles a call whose result is used, in much the same order as call. want matters to convert,
// prompt and flag; the others find their type without it.
support::Result<Type> gen::callValue(const ast::Call* c, Type want) {
    const std::string& name = c->Name;
    if (completing(c->Pos)) return completeNames();
    if (name == "error") return errorValue(c);
    if (name == "file") return pathValue(c, TypeFile);
    if (name == "folder") return pathValue(c, TypeFolder);
    if (name == "spawn") {
        return Errorf(c->Pos,
                      "spawn starts work beside the program and gives nothing back; to gather "
                      "results, use wait(list, function)");
    }
    if (name == "fill") {
        return Errorf(c->Pos,
                      "fill sets an object's fields and gives nothing back; write it on its own "
                      "line: fill(x, data)");
    }
    if (IsOneOf(name, {"union", "intersect", "diff"})) {
        return Errorf(c->Pos, "%s is a method of sets and lists: write a.%s(b)", name, name);
    }
    if (name == "len") return lenValue(c);
    if (name == "has") return hasValue(c);
    if (name == "convert") return convert(c, want);
    if (name == "prompt") return prompt(c, want);
    // flag gives an index into the program's Flags. The index becomes the operand of FLAG, and the
    // type is read from the entry, not from want.
    if (name == "flag") {
        auto i = flag(c, want);
        if (!i) return i.error();
        emit(FLAG, i.value());
        return p->Flags[static_cast<size_t>(i.value())].Type;
    }
    if (name == "wait") return waitCall(c, false);
    if (IsOneOf(name, {"date", "time", "datetime"})) return DateMake(*this, c);
    if (name == "buffer") return BufNew(*this, c);
    if (name == "schema") return SchemaCall(*this, c);
    if (name == "vec") return VecCall(*this, c);
    if (name == "qmat") return QmatCall(*this, c);
    if (name == "shell") return ShellCall(*this, c, false);
    // Inside the library http is not this built-in and goes on to the lookups below. inferCall has
    // the same condition, and the two must stay alike.
    if (name == "http" && !inLibrary()) return HttpNew(*this, c);
    if (NotYetBuilt(Pending::Call, name)) return notYet(c->Pos, name);
    if (auto [r, taken] = internalCall(c); taken) {
        // The call has been compiled by now, but the error ends the compilation of the expression,
        // so the absent value is not used.
        if (r && r.value() == NoValue) return Errorf(c->Pos, "%s does not return a value", name);
        return r;
    }
    if (auto [r, taken] = bridgeCall(c, false); taken) return r;
    // An obj's name used as a call builds the obj. It is tried before variables and functions of
    // the same name.
    if (auto [t, ok] = objNamed("", name); ok) return construct(t, c->Args, c->Pos);
    if (auto [r, applied] = callVariable(c, false); applied) return r;
    if (auto it = cur().funcs.find(name); it != cur().funcs.end()) {
        // Tested before callFunc so that no code is emitted for a call that can't be used here.
        if (p->Funcs.at(it->second).Result == NoValue) {
            return Errorf(c->Pos, "%s does not return a value", name);
        }
        if (auto err = callFunc(c, it->second)) return err;
        return p->Funcs.at(it->second).Result;
    }
    // Keeps a reserved word that has no value form from being reported as an unknown function.
    if (Startup().IsReserved(name)) return Errorf(c->Pos, "%s does not return a value", name);
    return Errorf(c->Pos, "unknown function %q", name);
}

// Compiles the one argument and picks the instruction by its static type. Values with a text form
// of their own are turned into a str first and share PRINT_STR.
support::Error gen::print(const ast::Call* c) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "print expects 1 argument, got %d", c->Args.size());
    }
    auto r = value(c->Args[0], NoType);
    if (!r) return r.error();
    const Type t = r.value();
    // HtmlShow gives the name of the library function that makes the text, or an empty name when
    // the type isn't one of its own. This comes before the switch, whose default would otherwise
    // take such an obj.
    if (std::string show = HtmlShow(*this, t); !show.empty()) {
        callInternal("html.mivo", show, c->Pos);
        emit(PRINT_STR, 0);
        return {};
    }
    if (IsQmat(*this, t)) {
        QmatShow(*this, c->Pos);
        emit(PRINT_STR, 0);
        return {};
    }
    switch (t) {
        case TypeStr:
            emit(PRINT_STR, 0);
            break;
        // Also covers paths, json and dates: they become text through TO_STR, which needs to be
        // told the type.
        case TypeFile:
        case TypeFolder:
        case TypeJSON:
        case TypeDate:
        case TypeTime:
        case TypeDatetime:
            emit(TO_STR, 0, t);
            emit(PRINT_STR, 0);
            break;
        case TypeBool:
            emit(PRINT_BOOL);
            break;
        case TypeFloat:
            emit(PRINT_FLOAT);
            break;
        case TypeInt:
        // A byte is held as an int, so both print alike.
        case TypeByte:
            emit(PRINT_INT);
            break;
        default:
            if (t < 0) Faultf("print of no value");
            // Lists, maps, objs and other types without a case pass their type as the operand, so
            // the printing can follow their structure.
            emit(PRINT_VALUE, t);
            break;
    }
    return {};
}

// Pushes the code and then the message, the order in which MAKE_ERROR finds them, and gives the
// instruction the position of the call.
support::Result<Type> gen::errorValue(const ast::Call* c) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos, "error expects 2 arguments (a code and a message), got %d",
                      c->Args.size());
    }
    const ast::Expr* code = c->Args[0];
    const ast::Expr* message = c->Args[1];
    // A code written as a literal is checked now; any other code when the program runs.
    if (auto [literal, isLiteral] = constInt(code); isLiteral && literal < 100) {
        return Errorf(ast::Start(code),
                      "error codes below 100 are reserved for Mivo's own errors; use 100 or more");
    }
    auto ct = value(code, TypeInt);
    if (!ct) return ct;
    if (ct.value() != TypeInt) {
        return Errorf(ast::Start(code), "an error code must be an int, got %s", ct.value());
    }
    auto mt = value(message, TypeStr);
    if (!mt) return mt;
    if (mt.value() != TypeStr) {
        return Errorf(ast::Start(message), "an error message must be a str, got %s", mt.value());
    }
    emit(MAKE_ERROR, at(c->Pos));
    return TypeError;
}

// Serves both file and folder; t selects the messages and becomes the result. The argument's code
// is all that is emitted, so a path differs from a str by its static type alone.
support::Result<Type> gen::pathValue(const ast::Call* c, Type t) {
    const bool isFile = t == TypeFile;
    if (c->Args.size() != 1) {
        return Errorf(c->Pos,
                      isFile ? "file expects 1 argument (the file's path, e.g. "
                               "file(\"notes.txt\")), got %d"
                             : "folder expects 1 argument (the folder's path, e.g. "
                               "folder(\"data\")), got %d",
                      c->Args.size());
    }
    auto r = value(c->Args[0], TypeStr);
    if (!r) return r;
    if (r.value() != TypeStr) {
        return Errorf(ast::Start(c->Args[0]),
                      isFile ? "the path of a file must be a str, got %s"
                             : "the path of a folder must be a str, got %s",
                      r.value());
    }
    // The value is the path text itself.
    return t;
}

// ---- infer

inferred gen::infer(const ast::Expr* e) {
    // Works out the type an expression has when nothing particular is wanted. The answer holds the
    // type, whether it is a number literal that may still take another type, and an error. value
    // relies on it to decide about boxing, so it has to agree with the types value0 returns.
    switch (e->Kind) {
        case ast::NodeKind::IntLit:
            // lit is what lets a later step turn 2 into a float or a byte. Text and bool never
            // need it.
            return {TypeInt, true, {}};
        case ast::NodeKind::FloatLit:
            return {TypeFloat, true, {}};
        case ast::NodeKind::StringLit:
        case ast::NodeKind::Interp:
            return {TypeStr, false, {}};
        case ast::NodeKind::IsExpr:
            return {TypeBool, false, {}};
        case ast::NodeKind::Ident:
            return inferName(ast::As<ast::Ident>(e));
        case ast::NodeKind::Call:
            return inferCall(ast::As<ast::Call>(e));
        case ast::NodeKind::Unary: {
            const auto* u = ast::As<ast::Unary>(e);
            if (u->Op == "!") return {TypeBool, false, {}};
            // Passes lit through a minus, so -2 can still become a float.
            return infer(u->X);
        }
        case ast::NodeKind::Binary:
            return inferBinary(ast::As<ast::Binary>(e));
        case ast::NodeKind::Index:
            return inferIndex(ast::As<ast::Index>(e));
        case ast::NodeKind::Field:
            return inferField(ast::As<ast::Field>(e));
        case ast::NodeKind::AppendSlot: {
            const auto* s = ast::As<ast::AppendSlot>(e);
            const std::string d = describe(s->X);
            return {
                NoType, false,
                Errorf(s->Pos, "%s[] can only be assigned to: %s[] = value adds an element", d, d)};
        }
        case ast::NodeKind::ModuleRef: {
            const auto* r = ast::As<ast::ModuleRef>(e);
            return {NoType, false,
                    Errorf(r->Pos,
                           "an imported file is not a value; use one of its names: (import "
                           "%q).name",
                           r->Path)};
        }
        case ast::NodeKind::Range:
            return {NoType, false,
                    Errorf(ast::As<ast::Range>(e)->Pos,
                           "a range can only be walked: (0..5).walk(i) { ... }")};
        case ast::NodeKind::MethodCall: {
            const auto* mc = ast::As<ast::MethodCall>(e);
            // A receiver that names an imported file gives its index in mods; a negative result
            // means an ordinary value, which goes to inferMethod.
            if (int m = moduleOf(mc->X, false); m >= 0) {
                // An imported function that gives nothing gives no value, not a str.
                const module& from = (*mods)[m];
                if (auto it = from.funcs.find(mc->Name); it != from.funcs.end()) {
                    return {p->Funcs.at(it->second).Result, false, {}};
                }
            }
            return inferMethod(mc);
        }
        case ast::NodeKind::CallValue: {
            const auto* cv = ast::As<ast::CallValue>(e);
            inferred f = infer(cv->Fn);
            if (f.err) return f;
            if (!f.t.IsFunc()) {
                return {NoType, false,
                        Errorf(cv->Pos, "%s is %s, not a function", describe(cv->Fn), An(f.t))};
            }
            // The result may be NoValue, which callers such as value check for before they box
            // anything.
            return {f.t.Sig().Result, false, {}};
        }
        case ast::NodeKind::ListLit: {
            // With no type wanted the elements must settle the type themselves. An empty list
            // can't, and the error that comes back is what value looks for before it lets an
            // optional's element type decide.
            auto t = listElemType(ast::As<ast::ListLit>(e), NoType);
            if (!t) return {NoType, false, t.error()};
            return {ListOf(t.value()), false, {}};
        }
        case ast::NodeKind::MapLit: {
            auto t = mapType(ast::As<ast::MapLit>(e), NoType);
            if (!t) return {NoType, false, t.error()};
            return {t.value(), false, {}};
        }
        case ast::NodeKind::SetLit: {
            auto t = setType(ast::As<ast::SetLit>(e), NoType);
            if (!t) return {NoType, false, t.error()};
            return {t.value(), false, {}};
        }
        case ast::NodeKind::ObjLit: {
            auto t = resolveType(ast::As<ast::ObjLit>(e)->Type);
            if (!t) return {NoType, false, t.error()};
            return {t.value(), false, {}};
        }
        case ast::NodeKind::FuncLit:
            // The empty hint says that nothing is known about the function wanted here.
            return inferArg(e, lambdaHintT{});
        default:
            Faultf("unexpected expression");
    }
}

// Gives the type of a name in the same order as ident, without judging whether the place allows
// it. nil counts as an error and null as json here; ident refuses them where they don't fit.
inferred gen::inferName(const ast::Ident* id) {
    const std::string& name = id->Name;
    // A type asked for before the code is compiled reaches the completion point too.
    if (completing(id->Pos) && !cur().consts.contains(name) && name != "true" && name != "false" &&
        name != "nil" && name != "null") {
        return {NoType, false, completeNames()};
    }
    if (name == "true" || name == "false") return {TypeBool, false, {}};
    if (name == "nil") return {TypeError, false, {}};
    if (name == "null") return {TypeJSON, false, {}};
    if (auto it = cur().consts.find(name); it != cur().consts.end()) {
        return {it->second.typ, false, {}};
    }
    // While locksAhead is set, a lock whose declaration hasn't been compiled yet is found too, by
    // folding it early. Locks already compiled were found just above.
    if (const constant* c = locksAhead ? lockAhead(mod, name) : nullptr) return {c->typ, false, {}};
    if (variable* v = lookup(name)) {
        // Must be the narrowed type, because ident unwraps a narrowed optional when it loads it.
        return {narrowedType(v), false, {}};
    }
    if (auto it = cur().funcs.find(name); it != cur().funcs.end()) {
        const Func& f = p->Funcs.at(it->second);
        return {FuncOf(f.Params, f.Result), false, {}};
    }
    return {NoType, false, undefined(name, id->Pos)};
}

// Finds the result type of a call from its name, mostly without looking at the arguments; mistakes
// in those come out when the call is compiled. The built-ins come first, as in callValue.
inferred gen::inferCall(const ast::Call* c) {
    const std::string& name = c->Name;
    if (completing(c->Pos)) return {NoType, false, completeNames()};
    // Built-ins whose type is the same for all arguments. The str of prompt is the answer when
    // nothing else is wanted, and convert gives the marker OpenConvert because its target comes
    // from the context.
    static const std::pair<std::string_view, Type> fixed[] = {
        {"has", TypeBool},          {"len", TypeInt},       {"vec", TypeVec},
        {"file", TypeFile},         {"folder", TypeFolder}, {"error", TypeError},
        {"shell", TypeStr},         {"prompt", TypeStr},    {"schema", TypeJSON},
        {"convert", OpenConvert},   {"date", TypeDate},     {"time", TypeTime},
        {"datetime", TypeDatetime}, {"buffer", TypeBuffer},
    };
    for (const auto& [n, t] : fixed) {
        if (n == name) return {t, false, {}};
    }
    if (name == "wait") return inferWait(c);
    if (name == "qmat") return {internalMod("qmat.mivo").objs.at("qmatrix"), false, {}};
    if (name == "http" && !inLibrary()) {
        return {LibraryObj(*this, "http.mivo", "client"), false, {}};
    }
    if (NotYetBuilt(Pending::Call, name)) return {NoType, false, notYet(c->Pos, name)};
    if (auto [t, taken] = inferInternal(c); taken) return {t, false, {}};
    if (lib != nullptr) {
        for (const LibraryBridge& b : lib->bridges) {
            if (b.call != name) continue;
            // A bridge without a function stands for a variable of its module, so the variable's
            // type is the answer. If that variable isn't there, the type is left open as NoType.
            if (b.func.empty()) {
                const module& m = internalMod(b.module);
                const variable* v = m.hasVars ? m.vars.find(b.variable) : nullptr;
                return {v != nullptr ? v->typ : NoType, false, {}};
            }
            return {p->Funcs.at(internalFunc(b.module, b.func)).Result, false, {}};
        }
    }
    module& m = cur();
    if (auto it = m.objs.find(name); it != m.objs.end()) return {it->second, false, {}};
    // callValue refuses these as plain calls with a hint to write a.union(b). Giving them a type
    // here lets that hint be reached instead of the unknown function error below.
    if (IsOneOf(name, {"union", "intersect", "diff"}) && !c->Args.empty()) {
        inferred first = infer(c->Args[0]);
        first.lit = false;
        return first;
    }
    // The type of a flag comes from its default; a default that flagDefault can't read leaves str.
    if (name == "flag" && c->Args.size() == 2) {
        if (std::optional<Flag> f = flagDefault(c->Args[1], NoType)) return {f->Type, false, {}};
        return {TypeStr, false, {}};
    }
    variable* v = lookup(name);
    // A narrowed optional is called as the function it holds.
    if (const Type t = v != nullptr ? narrowedType(v) : Type(NoType);
        t.IsFunc() && t.Sig().Result != NoValue) {
        return {t.Sig().Result, false, {}};
    }
    if (auto it = m.funcs.find(name); it != m.funcs.end()) {
        // A function without a result falls through, so that the message below can tell it from a
        // name that doesn't exist.
        if (Type r = p->Funcs.at(it->second).Result; r != NoValue) return {r, false, {}};
    }
    // The name exists but gives nothing, which deserves another message than a name nobody
    // declared.
    if (m.funcs.contains(name) || m.objs.contains(name) || v || Startup().IsReserved(name)) {
        return {NoType, false, Errorf(c->Pos, "%s does not return a value", name)};
    }
    return {NoType, false, Errorf(c->Pos, "unknown function %q", name)};
}

inferred gen::inferBinary(const ast::Binary* b) {
    const std::string& op = b->Op;
    // A shift keeps the type of its left side; the count on the right has no say, and lit passes
    // through.
    if (op == "<<" || op == ">>") return infer(b->X);
    if (op == "??") {
        inferred x = infer(b->X);
        x.lit = false;
        if (!x.err && x.t.IsOptional()) x.t = x.t.Elem();
        return x;
    }
    if (IsOneOf(op, {"+", "-", "*", "/", "%", "&", "|", "^"})) {
        inferred x = infer(b->X);
        if (x.err) return x;
        inferred y = infer(b->Y);
        if (y.err) return y;
        // Two literals stay a literal, so 1 + 2 can still become a float; 1 + 2.5 is a float
        // already. With one literal the other side decides: 2 * x is a float when x is one.
        if (x.lit && y.lit) {
            return {x.t == TypeFloat || y.t == TypeFloat ? TypeFloat : TypeInt, true, {}};
        }
        return {x.lit ? y.t : x.t, false, {}};
    }
    // The operators left over, such as comparisons, give a bool whatever their sides are.
    return {TypeBool, false, {}};
}

// Gives the element type. The refusals for sets and optionals come before the general one because
// their messages say more.
inferred gen::inferIndex(const ast::Index* x) {
    inferred in = infer(x->X);
    if (in.err) return in;
    const Type t = in.t;
    // What lies inside a json is known only when the program runs, so an element is again a json.
    if (t == TypeJSON) return {TypeJSON, false, {}};
    if (t.IsSet()) return {NoType, false, noSetIndex(x->Pos, x->X)};
    if (t.IsOptional()) return {NoType, false, maybeNil(x->X, t)};
    if (t == TypeVec) return {TypeFloat, false, {}};
    if (t.IsList() || t.IsMap()) return {t.Elem(), false, {}};
    return {NoType, false,
            Errorf(x->Pos, "cannot index %s; only lists and maps have elements", An(t))};
}

// Handles two meanings of a dot: a field of a value, and a name of an imported file. moduleOf
// tells them apart, and functions of a file are tried before its locks and variables.
inferred gen::inferField(const ast::Field* f) {
    if (completing(f->Pos)) return {NoType, false, completeMember(f->X)};
    if (GrpcName(*this, f->X)) return {TypeInt, false, {}};
    if (auto t = inferMethodValue(f)) return {*t, false, {}};
    const int m = moduleOf(f->X, false);
    if (m >= 0) {
        const module& from = (*mods)[m];
        if (auto it = from.funcs.find(f->Name); it != from.funcs.end()) {
            const Func& fn = p->Funcs.at(it->second);
            return {FuncOf(fn.Params, fn.Result), false, {}};
        }
    }
    if (m < 0) {
        inferred x = infer(f->X);
        if (!x.err && x.t.IsObj()) {
            for (const ObjField& field : x.t.Obj()->Fields) {
                if (field.Name == f->Name) return {field.Type, false, {}};
            }
            // A field the obj doesn't have still gets str and no error, so a caller can't take
            // this answer as proof that the field exists.
            return {TypeStr, false, {}};
        }
        if (support::Error err = receiverError(f->X, x)) return {NoType, false, err};
    } else {
        const module& from = (*mods)[m];
        if (auto it = from.consts.find(f->Name); it != from.consts.end()) {
            return {it->second.typ, false, {}};
        }
        if (const constant* c = locksAhead ? lockAhead(m, f->Name) : nullptr) {
            return {c->typ, false, {}};
        }
        if (const variable* v = from.vars.find(f->Name)) return {v->typ, false, {}};
        // In the same way, a name the file doesn't have gets str without an error.
        return {TypeStr, false, {}};
    }
    // Reached when receiverError accepts a receiver that isn't an obj: message is a str and
    // another name is an int.
    return {f->Name == "message" ? TypeStr : TypeInt, false, {}};
}

// ---- Locked constants

namespace {

// what is put into the middle of the sentence, so it should read as its subject: "the variable x",
// "a call of f" or "this".
support::Error lockMessage(lexer::Pos pos, const std::string& what) {
    return Errorf(pos,
                  "the value of a lock must be known when compiling (literals, other locked "
                  "values and operators on them); %s isn't",
                  what);
}

folded fold(Type t, int64_t num) {
    folded f;
    f.t = t;
    f.c.num = num;
    return f;
}

}  // namespace

// Works out an expression while compiling and emits no code. It takes literals, known locks,
// operators and texts made of these; anything else ends in lockMessage. As in value, want is a
// hint that steers number literals, and the caller compares the type that comes back.
support::Result<folded> gen::constValue(const ast::Expr* e, Type want) {
    switch (e->Kind) {
        case ast::NodeKind::Ident: {
            const auto* id = ast::As<ast::Ident>(e);
            if (id->Name == "true" || id->Name == "false") {
                return fold(TypeBool, id->Name == "true" ? 1 : 0);
            }
            if (auto it = cur().consts.find(id->Name); it != cur().consts.end()) {
                return folded{it->second.typ, it->second};
            }
            if (const constant* c = locksAhead ? lockAhead(mod, id->Name) : nullptr) {
                return folded{c->typ, *c};
            }
            // The name does exist, so the error says that its value isn't known yet instead of
            // calling it undefined.
            if (lookup(id->Name) != nullptr)
                return lockMessage(id->Pos, "the variable " + id->Name);
            return undefined(id->Name, id->Pos);
        }
        case ast::NodeKind::IntLit: {
            const auto* n = ast::As<ast::IntLit>(e);
            if (want == TypeByte) {
                if (n->Value > 255) {
                    return Errorf(n->Pos, "%d does not fit in a byte (0..255)", n->Value);
                }
                return fold(TypeByte, n->Value);
            }
            if (want == TypeFloat) return fold(TypeFloat, floatBits(static_cast<double>(n->Value)));
            return fold(TypeInt, n->Value);
        }
        case ast::NodeKind::FloatLit:
            return fold(TypeFloat, floatBits(ast::As<ast::FloatLit>(e)->Value));
        case ast::NodeKind::StringLit: {
            folded f = fold(TypeStr, 0);
            f.c.str = ast::As<ast::StringLit>(e)->Value;
            return f;
        }
        case ast::NodeKind::Unary: {
            const auto* u = ast::As<ast::Unary>(e);
            if (u->Op == "!") {
                auto x = constValue(u->X, NoType);
                if (!x) return x;
                if (x->t != TypeBool) {
                    return Errorf(u->Pos, "operator ! needs a bool, got %s", x->t);
                }
                return fold(TypeBool, x->c.num == 0 ? 1 : 0);
            }
            if (ast::Is<ast::IntLit>(u->X) && want == TypeByte) {
                return Errorf(u->Pos, "a byte cannot be negative (0..255)");
            }
            auto x = constValue(u->X, want);
            if (!x) return x;
            // Unsigned arithmetic wraps where a signed negation of the smallest int64 would
            // overflow, which C++ leaves undefined.
            const uint64_t bits = static_cast<uint64_t>(x->c.num);
            switch (x->t) {
                case TypeInt:
                    return fold(TypeInt, static_cast<int64_t>(0 - bits));
                case TypeByte:
                    // Keeps the low eight bits: a locked byte of 1 gives 255, and 0 stays 0.
                    return fold(TypeByte, static_cast<int64_t>((0 - bits) & 0xff));
                case TypeFloat:
                    // Flips the sign bit of the raw float. Subtracting from zero would turn 0.0
                    // into 0.0, while this gives -0.0.
                    return fold(TypeFloat, static_cast<int64_t>(bits ^ (uint64_t(1) << 63)));
                default:
                    return Errorf(u->Pos, "cannot negate %s", An(x->t));
            }
        }
        case ast::NodeKind::Binary:
            return foldBinary(ast::As<ast::Binary>(e), want);
        case ast::NodeKind::Field: {
            const auto* f = ast::As<ast::Field>(e);
            if (int m = moduleOf(f->X, false); m >= 0) {
                const module& from = (*mods)[m];
                // Another file's lock must be public. A private one falls through to the general
                // message, which doesn't say that the name exists.
                if (auto it = from.consts.find(f->Name);
                    it != from.consts.end() && it->second.pub) {
                    return folded{it->second.typ, it->second};
                }
                if (const constant* c = locksAhead ? lockAhead(m, f->Name) : nullptr; c && c->pub) {
                    return folded{c->typ, *c};
                }
            }
            return lockMessage(ast::Start(e), describe(f->X) + "." + f->Name);
        }
        case ast::NodeKind::Interp: {
            folded out = fold(TypeStr, 0);
            for (const ast::Expr* part : ast::As<ast::Interp>(e)->Parts) {
                auto x = constValue(part, NoType);
                if (!x) return x;
                // num means something different for each type, so each needs its own way to text:
                // a bool becomes a word, a float is rebuilt from its bits, and int and byte take
                // the default as plain numbers.
                switch (x->t) {
                    case TypeBool:
                        out.c.str += x->c.num != 0 ? "true" : "false";
                        break;
                    case TypeStr:
                        out.c.str += x->c.str;
                        break;
                    case TypeFloat:
                        floatfmt::AppendFormat(out.c.str, std::bit_cast<double>(x->c.num));
                        break;
                    default:
                        out.c.str += std::to_string(x->c.num);
                        break;
                }
            }
            return out;
        }
        case ast::NodeKind::Call:
            // Calls are not folded, even when their arguments are literals.
            return lockMessage(ast::As<ast::Call>(e)->Pos,
                               "a call of " + ast::As<ast::Call>(e)->Name);
        case ast::NodeKind::MethodCall:
            return lockMessage(ast::As<ast::MethodCall>(e)->Pos,
                               "a call of " + ast::As<ast::MethodCall>(e)->Name);
        default:
            return lockMessage(ast::Start(e), "this");
    }
}

// Folds the module's lock declarations in their order, each seeing only the locks before it,
// as its top-level code will; a declaration that fails there is left out here. A test file
// also sees the locks of the module under test.
const constant* gen::lockAhead(int m, const std::string& name) {
    module& target = (*mods)[m];
    // 0 means not folded yet, 1 in progress, 2 done. State 1 stops endless recursion: with A = B
    // declared before B = 2, folding A asks for B, comes back here, skips the loop and finds
    // nothing. A is left out and B is still recorded.
    if (target.aheadState == 0) {
        target.aheadState = 1;
        // constValue finds names through mod, so it must point at the module being folded, which
        // may not be the one being compiled. The loop has no return; one added there would have to
        // put back mod, file and completeAt first.
        const int was = mod;
        const std::string wasFile = file;
        // Completion answers from the top-level code, where the declarations compile.
        const lexer::Pos wasAt = completeAt;
        mod = m;
        file = target.Name;
        completeAt = {};
        for (const ast::Stmt* s : target.AST->Stmts) {
            const auto* d = ast::As<ast::VarDecl>(s);
            // When a name is declared twice the first declaration counts, as the later ones are
            // skipped.
            if (d == nullptr || !d->Lock || d->Type == nullptr || target.ahead.contains(d->Name)) {
                continue;
            }
            // A lock's type is a plain basic one; anything else fails where it is declared.
            const ast::TypeExpr* te = d->Type;
            if (!te->Module.empty() || te->Key || te->Elem || te->Set || te->Fn || te->Tuple ||
                te->Optional) {
                continue;
            }
            const Type t = Startup().Basic(te->Name);
            if (t != TypeInt && t != TypeFloat && t != TypeByte && t != TypeBool && t != TypeStr) {
                continue;
            }
            auto v = constValue(d->Value, t);
            // The error is dropped without a word, because lockDecl meets the same declaration
            // later and reports it there.
            if (!v || v->t != t) continue;
            // The folded value may be a copy of another lock, with that lock's position and
            // visibility, so these are set again from this declaration.
            constant c = v->c;
            c.typ = t;
            c.pos = d->Pos;
            c.pub = d->Pub;
            target.ahead.emplace(d->Name, std::move(c));
        }
        mod = was;
        file = wasFile;
        completeAt = wasAt;
        target.aheadState = 2;
    }
    if (auto it = target.ahead.find(name); it != target.ahead.end()) return &it->second;
    // Sees is the index of another module plus one, and 0 stands for none: 4 means module 3. The
    // second test keeps a module that sees itself from calling this without end.
    if (target.Sees == 0 || target.Sees - 1 == m) return nullptr;
    return lockAhead(target.Sees - 1, name);
}

// Emits the instruction for a folded value. A float's num already holds raw bits, so converting it
// with floatBits here would corrupt it.
void gen::pushConst(const constant& c) {
    if (c.typ == TypeStr) {
        emit(PUSH_STR, intern(c.str));
    } else if (c.typ == TypeFloat) {
        emit(PUSH_FLOAT, c.num);
    } else {
        emit(PUSH_INT, c.num);
    }
}

// Compiles a lock by recording its value; no code is emitted, and each use pushes the constant
// through pushConst. The checks run first, so a declaration that fails leaves consts unchanged.
support::Error gen::lockDecl(const ast::VarDecl* d) {
    if (auto err = checkName(d->Name, d->Pos)) return err;
    auto t = resolveType(d->Type);
    if (!t) return t.error();
    const Type lt = t.value();
    if (lt != TypeInt && lt != TypeFloat && lt != TypeByte && lt != TypeBool && lt != TypeStr) {
        return Errorf(d->Type->Pos,
                      "only int, float, byte, bool and str values can be locked, not %s", An(lt));
    }
    // Passing the declared type lets a float lock be written as 2 and be kept as 2.0.
    auto v = constValue(d->Value, lt);
    if (!v) return v.error();
    if (v->t != lt) {
        return Errorf(ast::Start(d->Value), "cannot assign %s to %s, which has type %s", v->t,
                      d->Name, lt);
    }
    // When the value is another lock, v carries that lock's pos and pub. Without the lines below,
    // a private copy of a public lock would be public too.
    constant c = v->c;
    c.typ = lt;
    c.pos = d->Pos;
    c.pub = d->Pub;
    cur().consts[d->Name] = std::move(c);
    // The name now stands for the lock, so marks left under it in ended and freed must not apply
    // any more.
    ended.erase(d->Name);
    freed.erase(d->Name);
    return {};
}

// ---- Tuples

support::Result<Type> gen::resolveTuple(const ast::TypeExpr* t) {
    std::vector<Type> elems;
    for (const ast::TypeExpr* e : *t->Tuple) {
        auto et = resolveType(e);
        if (!et) return et;
        elems.push_back(et.value());
    }
    return TupleType(elems);
}

}  // namespace mivo::ir
