// JSON values in the compiler: which types go into and come out of a json, expressions
// compiled where a json is wanted (literals written with list and map syntax, null, any
// convertible value), conversions between str and json, reaching inside a json with j[key]
// and j[i], and changing one in place (j[k] = v, j[] = v) or walking it.
#include <unordered_map>

#include "ir/calls.h"
#include "ir/subops.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Whether values of type t can become json, and equally whether a json can become one.
bool jsonable(Type t, std::unordered_set<int64_t>& seen) {
    // The basic types listed here answer at once; lists, optionals, sets, maps and objs are judged
    // below by what they contain.
    switch (t.n) {
        case TypeInt:
        case TypeByte:
        case TypeBool:
        case TypeStr:
        case TypeFloat:
        case TypeFile:
        case TypeFolder:
        case TypeJSON:
        case TypeDate:
        case TypeTime:
        case TypeDatetime:
            return true;
        default:
            break;
    }
    if (t < kBasicTypes || !Known(t)) return false;
    if (t.IsList() || t.IsOptional()) return jsonable(t.Elem(), seen);
    if (t.IsSet()) return jsonable(t.Key(), seen);
    // Keys must be str, so {str: int} passes and {int: str} doesn't, whatever its values are.
    if (t.IsMap()) return t.Key() == TypeStr && jsonable(t.Elem(), seen);
    if (t.IsObj()) {
        // A type met again while its fields are checked counts as convertible, so a
        // recursive type ends the walk.
        if (!seen.insert(t.n).second) return true;
        // A single field that can't be converted refuses the whole obj, and through the recursion
        // whatever contains it.
        for (const ObjField& f : t.Obj()->Fields) {
            if (!jsonable(f.Type, seen)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

// Pass an empty set for each new question. An obj type stays in seen even when it turned out not
// to be convertible, so asking again with the same set would answer true for it.
bool jsonableIn(Type t, std::unordered_set<int64_t>& seen) {
    return jsonable(t, seen);
}

bool fromJsonableIn(Type t, std::unordered_set<int64_t>& seen) {
    return jsonable(t, seen);
}

// Compiles e so that a json is left on the stack. The result tells whether that json is fresh:
// true when it was just made here, false when it may still belong to something else, such as a
// variable. jsonElem relies on this to decide on a copy.
support::Result<bool> gen::jsonValue(const ast::Expr* e) {
    if (const auto* c = ast::As<ast::Call>(e); c && c->Name == "convert" && c->Args.size() == 1) {
        // The argument's type is worked out separately because convert returns the type asked for,
        // not the one it started from. Converting what is already a json doesn't count as making a
        // new one.
        const inferred in = infer(c->Args[0]);
        if (in.err) return in.err;
        auto r = convert(c, TypeJSON);
        if (!r) return r.error();
        return in.t != TypeJSON;
    }
    // The literal is built as a list of json and wrapped at the end. For [1, 2] that is NEW_LIST,
    // then 1, TO_JSON and LIST_PUSH, the same for 2, and last JSON_WRAP with the array kind.
    if (const auto* l = ast::As<ast::ListLit>(e)) {
        const Type lt = ListOf(TypeJSON);
        emit(NEW_LIST, 0, 0, lt);
        for (const ast::Expr* x : l->Elems) {
            if (auto err = jsonElem(x, ast::Start(x))) return err;
            emit(LIST_PUSH, 0, 1, lt);
        }
        emit(JSON_WRAP, 0, int64_t(JsonKind::Array));
        return true;
    }
    if (const auto* id = ast::As<ast::Ident>(e); id && id->Name == "null") {
        emit(JSON_NULL);
        return true;
    }
    // Only the literal is refused. A set held in a variable goes through value below, where
    // jsonable accepts it if its elements can be converted.
    if (const auto* s = ast::As<ast::SetLit>(e)) {
        return Errorf(s->Pos, "a json value can't be a set; write a list: [a, b]");
    }
    if (const auto* m = ast::As<ast::MapLit>(e)) {
        const Type mt = MapOf(TypeStr, TypeJSON);
        emit(NEW_MAP, 0, mt);
        std::unordered_map<std::string, lexer::Pos> first;
        for (size_t k = 0; k < m->Keys.size(); k++) {
            const ast::Expr* key = m->Keys[k];
            const lexer::Pos at = ast::Start(key);
            // Only literal keys can be compared while compiling: {"a": 1, "a": 2} is refused at
            // the second "a". Keys that are worked out at run time are not checked for repeats
            // here.
            if (auto [text, isLiteral] = literalKey(key); isLiteral) {
                auto [it, added] = first.emplace(std::move(text), at);
                if (!added) {
                    return Errorf(at, "duplicate key %s in this json object (first at %s)",
                                  it->first, it->second);
                }
            }
            auto kt = value(key, TypeStr);
            if (!kt) return kt.error();
            // A successful value call may still have given another type than the one wanted, so
            // the type it returns is checked as well.
            if (kt.value() != TypeStr) {
                return Errorf(at, "the keys of a json object are strs, got %s", kt.value());
            }
            if (auto err = jsonElem(m->Values[k], ast::Start(m->Values[k]))) return err;
            emit(MAP_PUSH, 0, mt);
        }
        emit(JSON_WRAP, 0, int64_t(JsonKind::Object));
        return true;
    }
    // Everything else is compiled with the type it has by itself and then converted. An int
    // variable gives its load and TO_JSON; a json variable needs no conversion and is reported as
    // not fresh.
    auto r = value(e, NoType);
    if (!r) return r.error();
    const Type t = r.value();
    if (t == TypeJSON) return false;
    std::unordered_set<int64_t> seen;
    if (!jsonableIn(t, seen)) return Errorf(ast::Start(e), "%s can't be a json value", An(t));
    emit(TO_JSON, at(ast::Start(e)), t);
    return true;
}

// Compiles a value that goes into an array or object. One that was already a json gets a
// JSON_COPY, so the container doesn't take in the json its source still holds; a fresh one needs
// none.
support::Error gen::jsonElem(const ast::Expr* e, lexer::Pos pos) {
    auto fresh = jsonValue(e);
    if (!fresh) return fresh.error();
    if (!fresh.value()) emit(JSON_COPY, at(pos));
    return {};
}

// Expects the json to be on the stack already. The index type picks the container: j["a"] emits
// JSON_INNER for an object and then the key, j[0] JSON_INNER for an array and then the position.
// The callback then emits the read or write for that container type.
support::Result<Type> gen::jsonIndex(const ast::Expr* idx, lexer::Pos pos,
                                     const jsonAccessor& access) {
    // The type has to be known before any code is emitted, since JSON_INNER comes ahead of the
    // index and its operand depends on that type.
    const inferred in = infer(idx);
    if (in.err) return in.err;
    if (in.t == TypeInt) {
        emit(JSON_INNER, at(pos), int64_t(JsonKind::Array));
        if (auto err = index(idx)) return err;
        return access(ListOf(TypeJSON));
    }
    if (in.t == TypeStr) {
        emit(JSON_INNER, at(pos), int64_t(JsonKind::Object));
        auto kt = value(idx, TypeStr);
        if (!kt) return kt;
        return access(MapOf(TypeStr, TypeJSON));
    }
    return Errorf(ast::Start(idx),
                  "a json is indexed with a str (a key of an object) or an int (a position in an "
                  "array), got %s",
                  in.t);
}

// Reads one element. It doesn't compile ix->X, so the caller must have pushed the json first;
// jsonSetElem pushes it itself.
support::Result<Type> gen::jsonIndexValue(const ast::Index* ix) {
    return jsonIndex(ix->Idx, ix->Pos, [&](Type inner) -> support::Result<Type> {
        if (inner.IsMap()) {
            emit(MAP_GET, at(ix->Pos), inner);
        } else {
            emit(LIST_GET, at(ix->Pos), 1, inner);
        }
        return TypeJSON;
    });
}

// Handles j[] = v: the json is pushed and opened as an array before the new value is compiled, so
// the value lies on top for LIST_APPEND.
support::Error gen::jsonAppend(const ast::AppendSlot* slot, const ast::Expr* v) {
    auto x = value(slot->X, NoType);
    if (!x) return x.error();
    emit(JSON_INNER, at(slot->Pos), int64_t(JsonKind::Array));
    if (auto err = jsonElem(v, slot->Pos)) return err;
    emit(LIST_APPEND, 0, 1, ListOf(TypeJSON));
    return {};
}

support::Error gen::jsonSetElem(const ast::Index* ix, const ast::Expr* v) {
    auto x = value(ix->X, NoType);
    if (!x) return x.error();
    const lexer::Pos q = ix->Pos;
    // The new value is compiled inside the callback so that its code follows the container and the
    // index, the order in which the set instructions find all three.
    auto r = jsonIndex(ix->Idx, q, [&](Type inner) -> support::Result<Type> {
        if (auto err = jsonElem(v, q)) return err;
        if (inner.IsMap()) {
            emit(MAP_SET, 0, inner);
        } else {
            emit(LIST_SET, at(q), 1, inner);
        }
        return NoValue;
    });
    return r ? support::Error{} : r.error();
}

// What the json holds is known only at run time, so the number of loop variables decides: two mean
// the keys and values of an object, otherwise an array is walked. The json must be on the stack
// already.
Type gen::jsonWalkInner(const ast::WalkStmt* s) {
    if (s->Vars.size() == 2) {
        emit(JSON_INNER, at(s->Pos), int64_t(JsonKind::Object));
        return MapOf(TypeStr, TypeJSON);
    }
    emit(JSON_INNER, at(s->Pos), int64_t(JsonKind::Array));
    return ListOf(TypeJSON);
}

support::Result<Type> gen::convertJson(const ast::Call* c, Type from, Type want) {
    std::unordered_set<int64_t> seen;
    if (want == TypeJSON) {
        // A str is parsed as JSON text here, so converting "[1]" gives an array. The same str
        // written where a json is wanted goes through jsonValue and stays a str.
        if (from == TypeStr) {
            emit(JSON_PARSE, at(c->Pos));
            return TypeJSON;
        }
        if (!jsonableIn(from, seen)) {
            return Errorf(c->Pos, "convert can't turn %s into a json", An(from));
        }
        emit(TO_JSON, at(c->Pos), from);
        return TypeJSON;
    }
    if (!fromJsonableIn(want, seen)) {
        return Errorf(c->Pos, "convert can't turn a json into %s (maps need str keys)", An(want));
    }
    emit(FROM_JSON, at(c->Pos), 0, want);
    return want;
}

// All checks come before g.value, so a refused call emits nothing. The receiver is pushed and then
// replaced by a str, for kind and pretty alike.
static support::Result<Type> lowerJson(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    if (name != "kind" && name != "pretty") {
        return Errorf(c->Pos,
                      "a json has no method %s (it has kind and pretty; walk it with .walk)", name);
    }
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    g.emit(name == "kind" ? JSON_KIND : JSON_PRETTY);
    return TypeStr;
}

namespace {

// The entry names no method, which is why lowerJson itself sorts out kind, pretty and unknown
// names.
constexpr BuiltinCall kJsonCalls[] = {
    {.recv = Receiver::JSON, .gives = TypeStr, .lower = lowerJson},
};

}  // namespace

// With constinit the span is set at compile time, so code that runs during static initialization
// elsewhere can already use it.
constinit const std::span<const BuiltinCall> JsonCalls = kJsonCalls;

}  // namespace mivo::ir
