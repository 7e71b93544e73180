// convert(x): a value turned into the type the context wants. The general pairs compile to one
// CONVERT instruction; the pairs that go through JSON, vectors or the dates module need those
// values and say so until they compile.
#include "ir/domains.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

bool numeric(Type t) {
    return t == TypeInt || t == TypeByte || t == TypeFloat;
}

bool byteList(Type t) {
    return t.IsList() && t.Elem() == TypeByte;
}

// One direction of the pairs that CONVERT joins.
bool convertsTo(Type a, Type b) {
    if (a == TypeStr) {
        switch (b) {
            case TypeInt:
            case TypeByte:
            case TypeBool:
            case TypeFloat:
            case TypeFile:
            case TypeFolder:
            case TypeDate:
            case TypeTime:
            case TypeDatetime:
            case TypeBuffer:
                return true;
            default:
                return byteList(b);
        }
    }
    if (a == TypeBuffer) return byteList(b);
    if (numeric(a)) return numeric(b);
    if (a == TypeBool) return b == TypeInt || b == TypeByte;
    return false;
}

}  // namespace

bool convertible(Type a, Type b) {
    return a == b || convertsTo(a, b) || convertsTo(b, a);
}

support::Error openConvert(lexer::Pos pos) {
    return Errorf(pos,
                  "nothing says what to convert to here; put the result into a variable of the "
                  "type you want, e.g. n: int = convert(text)");
}

inferred gen::inferFixed(const ast::Expr* e, const lambdaHintT* hint) {
    inferred i = hint != nullptr ? inferArg(e, *hint) : infer(e);
    if (i.err) return i;
    if (i.t == OpenConvert) i.err = openConvert(ast::Start(e));
    // Inference names no type for a call that gives nothing, or that it cannot type; compiling
    // it as a value says what is wrong. Every caller refuses these types, so the code this
    // leaves behind is never used.
    if (i.t == NoValue || i.t == NoType) {
        if (auto r = value(e, NoType); !r) i.err = r.error();
    }
    return i;
}

support::Result<Type> gen::convert(const ast::Call* c, Type want) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "convert expects 1 argument (the value to convert), got %d",
                      c->Args.size());
    }
    if (want == NoType || want == OpenConvert) return openConvert(c->Pos);
    auto r = value(c->Args[0], NoType);
    if (!r) return r;
    const Type d = r.value();
    if (d == want) return want;
    if (want == TypeJSON || (d == TypeJSON && want != TypeVec)) return convertJson(c, d, want);
    if (want == TypeVec || d == TypeVec) return VecConvert(*this, c, d, want);
    if (want == TypeJSON || d == TypeJSON) return notYet(c->Pos, "convert to or from a json");
    if ((d == TypeInt && want == TypeDatetime) || (d == TypeDatetime && want == TypeInt)) {
        UnixConvert(*this, d, c->Pos);
        return want;
    }
    if (((d == TypeDate || d == TypeTime) && want == TypeInt) ||
        (d == TypeInt && (want == TypeDate || want == TypeTime))) {
        return Errorf(c->Pos,
                      "convert can't turn %s into %s; only a datetime and an int (Unix seconds) "
                      "convert, e.g. dt.date() gives its date",
                      An(d), An(want));
    }
    if (!convertible(d, want)) {
        return Errorf(c->Pos, "convert can't turn %s into %s", An(d), An(want));
    }
    emit(CONVERT, at(c->Pos), d, want);
    return want;
}

}  // namespace mivo::ir
