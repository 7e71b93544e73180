// Built-in calls that read containers and errors: len, has and remove, and the fields of an
// error value.
#include "ir/domains.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// Compiles field reads and the built-ins len, has and remove, choosing instructions by the
// operand's type. field tries the meanings of a dotted name in a fixed order: completion, gRPC
// constant, module member, method value, trait or object field, and last the two fields of an
// error. The built-ins check their argument count first and compile the container before the key
// or index. Where a type must be known before code is emitted, infer is asked, and its failure is
// left for the later compile step to report.
support::Result<Type> gen::field(const ast::Field* f) {
    if (completing(f->Pos)) return completeMember(f->X);
    if (GrpcName(*this, f->X)) return GrpcConst(*this, f);
    if (int m = moduleOf(f->X, true); m >= 0) {
        // A pub function of the module is a value like any function of this one.
        const module& from = (*mods)[m];
        // A function that is not pub fails this test and goes on to moduleVar like any other name.
        if (auto it = from.funcs.find(f->Name); it != from.funcs.end() && funcPub.at(it->second)) {
            refFunc(it->second, f->Pos, f->Name);
            return pushFunc(it->second);
        }
        return moduleVar(m, f);
    }
    // Three outcomes: an error, a type when the field was compiled as a method value, or neither,
    // and then the search goes on.
    if (auto [t, err] = methodValue(f, true); err || t) {
        if (err) return err;
        return *t;
    }
    if (inferred x = infer(f->X); !x.err) {
        if (x.t.IsTrait()) return traitField(x.t, f->Name, f->Pos, f->X);
        if (x.t.IsObj()) return objFieldRead(f, x.t);
    }
    // Tested before the operand is compiled, so walk used as a value gets its own hint instead of
    // the general field error.
    if (f->Name == "walk") {
        return Errorf(f->Pos, "walk is a statement of its own: %s.walk(x) { ... }", describe(f->X));
    }
    auto r = value(f->X, NoType);
    if (!r) return r;
    const Type t = r.value();
    // An optional is turned away before the error fields are tried, so its value has to be checked
    // for nil first.
    if (t.IsOptional()) return maybeNil(f->X, t);
    if (t == TypeError) {
        if (f->Name == "code") {
            emit(ERR_CODE, at(f->Pos));
            return TypeInt;
        }
        if (f->Name == "message") {
            emit(ERR_MESSAGE, at(f->Pos));
            return TypeStr;
        }
        return Errorf(f->Pos, "an error has only .code and .message, not .%s", f->Name);
    }
    return Errorf(f->Pos, "only errors have fields (.code and .message); %s is %s", describe(f->X),
                  An(t));
}

support::Result<Type> gen::lenValue(const ast::Call* c) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "len expects 1 argument, got %d", c->Args.size());
    }
    const ast::Expr* x = c->Args[0];
    const inferred in = infer(x);
    // json, vec, str and buffer have their own length instructions. Other types, and an operand
    // that could not be inferred, go on to container.
    if (!in.err) {
        if (in.t == TypeJSON) {
            if (auto r = value(x, NoType); !r) return r;
            emit(JSON_LEN, at(c->Pos));
            return TypeInt;
        }
        if (in.t == TypeVec) return VecLen(*this, x, c->Pos);
        if (in.t == TypeStr) {
            if (auto r = value(x, TypeStr); !r) return r;
            emit(STR, 0, int64_t(StrSub::Len));
            return TypeInt;
        }
        if (in.t == TypeBuffer) {
            if (auto r = value(x, TypeBuffer); !r) return r;
            emit(BUF, at(c->Pos), int64_t(BufSub::Len));
            return TypeInt;
        }
    }
    auto ct = container(x);
    if (!ct) return ct;
    const Type t = ct.value();
    // Whatever container accepts that is not a list is measured with MAP_LEN; the type goes along
    // with the instruction.
    emit(t.IsList() ? LIST_LEN : MAP_LEN, 0, 0, t);
    return TypeInt;
}

support::Result<Type> gen::hasValue(const ast::Call* c) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos,
                      "has expects 2 arguments (a map and a key, or a set and an element), got %d",
                      c->Args.size());
    }
    const ast::Expr* x = c->Args[0];
    auto r = value(x, NoType);
    if (!r) return r;
    Type t = r.value();
    if (t == TypeJSON) {
        // Membership in a json asks its object.
        emit(JSON_INNER, at(c->Pos), int64_t(JsonKind::Object));
        // From here the json counts as a map from str to json, so it passes the test below and its
        // key is compiled as a str.
        t = MapOf(TypeStr, TypeJSON);
    }
    if (!t.IsMap() && !t.IsSet()) {
        return Errorf(ast::Start(x), "%s is %s, not a map or set", describe(x), An(t));
    }
    if (auto err = key(c->Args[1], t)) return err;
    // Sets share MAP_HAS with maps; the type passed along tells them apart.
    emit(MAP_HAS, 0, t);
    return TypeBool;
}

support::Error gen::removeStmt(const ast::Call* c) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos,
                      "remove expects 2 arguments (a list and an index, a map and a key, or a "
                      "set and an element), got %d",
                      c->Args.size());
    }
    const ast::Expr* x = c->Args[0];
    if (inferred in = infer(x); !in.err && in.t == TypeJSON) {
        if (auto r = value(x, NoType); !r) return r.error();
        // jsonIndex compiles the key or index and calls back with the inner type, so this lambda
        // adds only the final removal. The 1 is the width of a json element, in the place where a
        // typed list passes Elem().Words().
        auto r = jsonIndex(c->Args[1], c->Pos, [&](Type inner) -> support::Result<Type> {
            if (inner.IsMap()) {
                emit(MAP_REMOVE, at(c->Pos), inner);
            } else {
                emit(LIST_REMOVE, at(c->Pos), 1, inner);
            }
            return NoValue;
        });
        // The statement has no value, so only the error of the result is passed on.
        return r ? support::Error() : r.error();
    }
    auto ct = container(x);
    if (!ct) return ct.error();
    const Type t = ct.value();
    if (t.IsList()) {
        if (auto err = index(c->Args[1])) return err;
        // List elements can differ in width, so the instruction is given the number of words to
        // take out.
        emit(LIST_REMOVE, at(c->Pos), t.Elem().Words(), t);
        return {};
    }
    // Maps and sets both end here: the key or element is compiled against t, then removed by the
    // same instruction.
    if (auto err = key(c->Args[1], t)) return err;
    emit(MAP_REMOVE, at(c->Pos), t);
    return {};
}

}  // namespace mivo::ir
