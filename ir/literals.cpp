// The types of list, map and set literals written without a declared type: the wanted type
// when the context gives one, else the common type of the elements, where a number literal
// takes the type of its first typed partner.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

support::Result<Type> gen::commonType(const std::vector<ast::Expr*>& list) {
    bool anyFloat = false;
    for (const ast::Expr* e : list) {
        inferred in = infer(e);
        if (in.err) return in.err;
        if (!in.lit && in.t >= 0) return in.t;
        if (in.lit && in.t == TypeFloat) anyFloat = true;
    }
    return anyFloat ? TypeFloat : TypeInt;
}

support::Result<Type> gen::listElemType(const ast::ListLit* l, Type want) {
    if (want.IsList()) return want.Elem();
    if (l->Elems.empty()) {
        return Errorf(l->Pos,
                      "the type of an empty list is unknown here; declare it first, e.g. x: [int] "
                      "= []");
    }
    return commonType(l->Elems);
}

support::Result<Type> gen::mapType(const ast::MapLit* m, Type want) {
    if (want.IsMap()) return want;
    if (m->Keys.empty()) {
        return Errorf(m->Pos,
                      "the type of an empty map or set is unknown here; declare it first, e.g. x: "
                      "{str: int} = {} or x: {str} = {}");
    }
    auto k = commonType(m->Keys);
    if (!k) return k;
    if (!k->CanBeKey()) return keyTypeError(ast::Start(m->Keys[0]), k.value());
    auto v = commonType(m->Values);
    if (!v) return v;
    return MapOf(k.value(), v.value());
}

support::Result<Type> gen::setType(const ast::SetLit* s, Type want) {
    if (want.IsSet()) return want;
    auto e = commonType(s->Elems);
    if (!e) return e;
    if (!e->CanBeKey()) {
        // A set literal always has an element; the position is the literal's otherwise.
        return setElemError(s->Elems.empty() ? s->Pos : ast::Start(s->Elems[0]), e.value());
    }
    return SetOf(e.value());
}

}  // namespace mivo::ir
