// Optional types: the type ?T, making a ?T out of a T, reading the T back out, the default
// operator ??, comparisons with nil, and the error for using a value that may be nil where its
// element is wanted. A boxed optional (an uncounted or two-word element) is a reference to a
// one-field box object; any other optional is the element's own reference. Nil is the null
// reference in both.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

bool isNil(const ast::Expr* e) {
    const auto* id = ast::As<ast::Ident>(e);
    return id != nullptr && id->Name == "nil";
}

bool ordering(std::string_view op) {
    return op == "<" || op == "<=" || op == ">" || op == ">=";
}

}  // namespace

support::Result<Type> gen::resolveOptional(const ast::TypeExpr* t) {
    auto inner = resolveType(t->Elem);
    if (!inner) return inner;
    if (inner->IsOptional()) {
        return Errorf(t->Pos, "%s is optional already: one ? is enough", inner.value());
    }
    if (inner.value() == TypeError) {
        return Errorf(t->Pos, "an error can be nil already: write error, not ?error");
    }
    return OptionOf(inner.value());
}

support::Result<Type> gen::wrap(const ast::Expr* e, Type opt) {
    const Type elem = opt.Elem();
    const bool boxed = opt.Boxed();
    // The box is made first, so that the value lands on top of it for OBJ_INIT.
    if (boxed) emit(NEW_OBJ, 0, opt.Box());
    auto r = value(e, elem);
    if (!r) return r;
    if (r.value() != elem) {
        return Errorf(ast::Start(e), "this is %s, and %s is wanted (%s or nil)", An(r.value()),
                      An(opt), An(elem));
    }
    if (boxed) emit(OBJ_INIT, opt.Box(), 0, elem);
    return opt;
}

void gen::unwrap(Type opt) {
    if (opt.Boxed()) emit(GET_FIELD, opt.Box(), 0, opt.Elem());
}

support::Result<Type> gen::orElse(const ast::Binary* b) {
    const inferred x = inferFixed(b->X);
    if (x.err) return x.err;
    if (!x.t.IsOptional()) {
        return Errorf(ast::Start(b->X),
                      "?? gives a default for an optional value, and %s is %s: it can't be nil",
                      describe(b->X), An(x.t));
    }
    const Type opt = x.t;
    const Type elem = opt.Elem();
    const Type counted = opt.Counted() ? opt : Type(0);
    if (auto r = value(b->X, opt); !r) return r;
    emit(DUP, 0, 0, counted);
    emit(IS_NIL, 0, 1);
    const int64_t test = emit(JUMP_IF_FALSE);
    emit(DROP, 1, 0, counted);
    auto d = value(b->Y, elem);
    if (!d) return d;
    if (d.value() != elem) {
        return Errorf(ast::Start(b->Y), "the default after ?? is for %s, so it is %s; got %s",
                      describe(b->X), An(elem), An(d.value()));
    }
    const int64_t jump = emit(JUMP);
    p->Code[test].Arg = static_cast<int64_t>(p->Code.size());
    unwrap(opt);
    p->Code[jump].Arg = static_cast<int64_t>(p->Code.size());
    return elem;
}

std::pair<support::Result<Type>, bool> gen::nilCompare(const ast::Binary* b) {
    const bool leftNil = isNil(b->X);
    const ast::Expr* subject = leftNil ? b->Y : b->X;
    const ast::Expr* other = leftNil ? b->X : b->Y;
    inferred s = infer(subject);
    if (s.err) return {Type(NoType), false};
    // A variable narrowed to its element is still compared with nil as the optional it was
    // declared, so a check repeated where it is known not to be nil still compiles.
    variable* narrowedVar = nullptr;
    if (const auto* id = ast::As<ast::Ident>(subject); id && isNil(other)) {
        if (variable* v = lookup(id->Name); v && v->typ.IsOptional() && !s.t.IsOptional()) {
            narrowedVar = v;
            s.t = v->typ;
        }
    }
    const auto mixed = [&](const ast::Expr* x, Type t) {
        const std::string d = describe(x);
        return Errorf(b->Pos,
                      "%s is %s: compare it with nil, or check it first (if %s != nil) and then "
                      "compare",
                      d, An(t), d);
    };
    if (s.t.IsOptional()) {
        if (!isNil(other)) return {mixed(subject, s.t), true};
        if (ordering(b->Op)) {
            return {
                Errorf(b->Pos, "operator %s does not work on nil: compare with == or !=", b->Op),
                true};
        }
        if (narrowedVar != nullptr) {
            refVar(narrowedVar, ast::As<ast::Ident>(subject)->Pos);
            load(narrowedVar);
        } else if (auto r = value(subject, s.t); !r) {
            return {r, true};
        }
        emit(IS_NIL, 0, 1);
        if (b->Op == "!=") emit(NOT);
        return {TypeBool, true};
    }
    if (const inferred o = infer(other); !o.err && o.t.IsOptional()) {
        if (isNil(subject)) return {Type(NoType), false};
        return {mixed(other, o.t), true};
    }
    return {Type(NoType), false};
}

support::Error maybeNil(const ast::Expr* e, Type t) {
    const lexer::Pos at = ast::Start(e);
    if (const auto* f = ast::As<ast::Field>(e)) {
        if (const auto* x = ast::As<ast::Ident>(f->X)) {
            return Errorf(at,
                          "%s.%s is %s and may be nil: give a default (%s.%s ?? ...), or put it in "
                          "a variable and check it (v: %s = %s.%s, then if v != nil { ... })",
                          x->Name, f->Name, An(t), x->Name, f->Name, t.String(), x->Name, f->Name);
        }
    }
    const std::string d = describe(e);
    if (d == "this") {
        return Errorf(at,
                      "this is %s and may be nil: put it in a variable and check it (if v != nil "
                      "{ ... }), or give a default with ??",
                      An(t));
    }
    return Errorf(at,
                  "%s is %s and may be nil: check it first (if %s != nil { ... }), or give a "
                  "default (%s ?? ...)",
                  d, An(t), d, d);
}

}  // namespace mivo::ir
