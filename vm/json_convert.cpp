// Typed values into JSON nodes and back (TO_JSON and FROM_JSON), led by the static type.
#include <unordered_set>

#include "lexer/errors.h"
#include "support/format.h"
#include "ir/dates.h"
#include "vm/json.h"
#include "vm/machine.h"

namespace mivo::vm {

namespace {

Value stringNode(Value text) {
    JsonV* j = NewJson(JsonString);
    j->ref = std::move(text);
    return Value::Adopt(&j->h);
}

// The type as conversion messages name it: "an int", "a byte (0..255)", "a [int]", "an Order".
std::string target(ir::Type t) {
    const std::string_view name = TypeName(t);
    if (!name.empty()) return std::string(name);
    return lexer::An(t.String());
}

// The member named key of an object, or null.
const Entry* member(const MapV* m, std::string_view key) {
    if (!m) return nullptr;
    // Small objects (most records) are faster to scan than to hash.
    if (m->entries.size() <= 8) {
        for (const Entry& e : m->entries) {
            if (!e.removed() && e.key.s() == key) return &e;
        }
        return nullptr;
    }
    const MapV::Found f = m->find(MakeStr(key));
    return f.found ? &m->entries[static_cast<size_t>(f.pos)] : nullptr;
}

JsonResult toJson(Run& run, const Value& v, ir::Type t, int level) {
    JsonResult r;
    if (level > kJsonMaxDepth) {
        r.msg = JsonNestingMessage();
        return r;
    }
    const Shape& sh = run.display.Types().Of(t);
    switch (sh.kind) {
        case ShapeKind::Int:
        case ShapeKind::Byte:
            r.value = JsonCell(JsonInt, v.i);
            return r;
        case ShapeKind::Bool:
            r.value = JsonCell(JsonBool, v.i != 0);
            return r;
        case ShapeKind::Float:
            r.value = JsonCell(JsonFloat, v.i);
            return r;
        case ShapeKind::Str:
        case ShapeKind::File:
        case ShapeKind::Folder:
            r.value = stringNode(Value::Share(v.p));
            return r;
        case ShapeKind::Date:
        case ShapeKind::Time:
        case ShapeKind::Datetime: {
            std::string text;
            ir::AppendDate(text, t, v.i);
            r.value = stringNode(MakeStr(text));
            return r;
        }
        case ShapeKind::Json:
            return JsonCopy(AsJson(v), level);
        case ShapeKind::Optional:
            if (!v.p) {
                r.value = JsonCell(JsonNull);
                return r;
            }
            if (sh.boxed)
                return toJson(run, reinterpret_cast<const ObjV*>(v.p)->f()[0], sh.elem, level);
            return toJson(run, v, sh.elem, level);
        case ShapeKind::List: {
            List* l = new List;
            l->widen();
            JsonV* j = NewJson(JsonArray);
            j->ref = Value::Adopt(&l->h);
            r.value = Value::Adopt(&j->h);
            const List* from = reinterpret_cast<const List*>(v.p);
            const size_t n = from ? from->size() : 0;
            l->vs.reserve(n);
            for (size_t k = 0; k < n; k++) {
                JsonResult e = from->small ? toJson(run, Value(from->raw[k]), sh.elem, level + 1)
                                           : toJson(run, from->vs[k], sh.elem, level + 1);
                if (!e.msg.empty() || !e.fault.empty()) return e;
                l->vs.push_back(std::move(e.value));
            }
            return r;
        }
        case ShapeKind::Set:
        case ShapeKind::Map: {
            const bool isSet = sh.kind == ShapeKind::Set;
            const MapV* from = reinterpret_cast<const MapV*>(v.p);
            List* l = nullptr;
            MapV* m = nullptr;
            JsonV* j = NewJson(isSet ? JsonArray : JsonObject);
            if (isSet) {
                l = new List;
                l->widen();
                j->ref = Value::Adopt(&l->h);
            } else {
                m = new MapV(true);
                j->ref = Value::Adopt(&m->h);
            }
            r.value = Value::Adopt(&j->h);
            if (!from) return r;
            for (const Entry& e : from->entries) {
                if (e.removed()) continue;
                JsonResult c = toJson(run, isSet ? e.key : e.val, sh.elem, level + 1);
                if (!c.msg.empty() || !c.fault.empty()) return c;
                if (isSet) {
                    l->vs.push_back(std::move(c.value));
                } else {
                    m->set(e.key, std::move(c.value));
                }
            }
            return r;
        }
        case ShapeKind::Obj: {
            const ObjV* o = reinterpret_cast<const ObjV*>(v.p);
            MapV* m = new MapV(true);
            JsonV* j = NewJson(JsonObject);
            j->ref = Value::Adopt(&m->h);
            r.value = Value::Adopt(&j->h);
            if (!o) return r;
            const auto& fields = sh.obj->Fields;
            const size_t n = std::min<size_t>(fields.size(), o->n);
            for (size_t k = 0; k < n; k++) {
                JsonResult c = toJson(run, o->f()[k], fields[k].Type, level + 1);
                if (!c.msg.empty() || !c.fault.empty()) return c;
                m->set(MakeStr(fields[k].Name), std::move(c.value));
            }
            return r;
        }
        default:
            r.fault = support::Format("vm: %s values do not convert to json", t.String());
            return r;
    }
}

// The value read through CONVERT's rules from a cell of type `from`.
JsonResult convertAs(Run& run, Value v, ir::Type from, ir::Type to) {
    return run.display.Convert(v, from, to);
}

JsonResult fromJson(Run& run, const JsonV* j, ir::Type t, int level) {
    JsonResult r;
    if (level > kJsonMaxDepth) {
        // Only a tree a program put together can be this deep; reading it would take the
        // C++ stack with it.
        r.msg = JsonNestingMessage();
        return r;
    }
    const Shape& sh = run.display.Types().Of(t);
    const uint8_t kind = JsonKindOf(j);
    const auto refuse = [&]() {
        r.msg = "cannot convert a json ";
        r.msg += JsonKindName(kind);
        r.msg += " to ";
        r.msg += target(t);
        return std::move(r);
    };
    switch (sh.kind) {
        case ShapeKind::Optional: {
            if (kind == JsonNull) return r;
            JsonResult e = fromJson(run, j, sh.elem, level);
            if (!e.msg.empty() || !e.fault.empty() || !sh.boxed) return e;
            ObjV* box = AllocObj(t.Box(), 1);
            box->f()[0] = std::move(e.value);
            e.value = Value::Adopt(&box->h);
            return e;
        }
        case ShapeKind::Json:
            r.value = j ? Value::Share(const_cast<Heap*>(&j->h)) : JsonCell(JsonNull);
            return r;
        case ShapeKind::Str:
            r.value = kind == JsonString ? j->ref : MakeStr(JsonText(j, false));
            return r;
        case ShapeKind::File:
        case ShapeKind::Folder:
            if (kind != JsonString) return refuse();
            r.value = j->ref;
            return r;
        case ShapeKind::Date:
        case ShapeKind::Time:
        case ShapeKind::Datetime:
            if (kind != JsonString) return refuse();
            return convertAs(run, j->ref, ir::TypeStr, t);
        case ShapeKind::Bool:
            if (kind != JsonBool) return refuse();
            r.value = Value(j->n);
            return r;
        case ShapeKind::Int:
        case ShapeKind::Byte:
        case ShapeKind::Float:
            if (kind == JsonInt) return convertAs(run, Value(j->n), ir::TypeInt, t);
            if (kind != JsonFloat) return refuse();
            if (sh.kind == ShapeKind::Float) {
                r.value = Value(j->n);
                return r;
            }
            return convertAs(run, Value(j->n), ir::TypeFloat, t);
        case ShapeKind::List: {
            if (kind != JsonArray) return refuse();
            List* l = new List;
            r.value = Value::Adopt(&l->h);
            const List* from = reinterpret_cast<const List*>(j->ref.p);
            const size_t n = from ? from->size() : 0;
            for (size_t k = 0; k < n; k++) {
                JsonResult e =
                    fromJson(run, from->small ? nullptr : AsJson(from->vs[k]), sh.elem, level + 1);
                if (!e.msg.empty() || !e.fault.empty()) return e;
                l->add(std::move(e.value));
            }
            return r;
        }
        case ShapeKind::Set: {
            if (kind != JsonArray) return refuse();
            MapV* m = new MapV(sh.elem == ir::TypeStr);
            r.value = Value::Adopt(&m->h);
            const List* from = reinterpret_cast<const List*>(j->ref.p);
            const size_t n = from ? from->size() : 0;
            for (size_t k = 0; k < n; k++) {
                JsonResult e =
                    fromJson(run, from->small ? nullptr : AsJson(from->vs[k]), sh.elem, level + 1);
                if (!e.msg.empty() || !e.fault.empty()) return e;
                // An element already there keeps its first place.
                m->set(std::move(e.value), Value());
            }
            return r;
        }
        case ShapeKind::Map: {
            if (kind != JsonObject) return refuse();
            MapV* m = new MapV(true);
            r.value = Value::Adopt(&m->h);
            const MapV* from = reinterpret_cast<const MapV*>(j->ref.p);
            if (!from) return r;
            for (const Entry& e : from->entries) {
                if (e.removed()) continue;
                JsonResult c = fromJson(run, AsJson(e.val), sh.elem, level + 1);
                if (!c.msg.empty() || !c.fault.empty()) return c;
                m->set(e.key, std::move(c.value));
            }
            return r;
        }
        case ShapeKind::Obj: {
            if (kind != JsonObject) return refuse();
            if (static_cast<size_t>(t.n) >= run.layouts.size() || !run.layouts[t.n].ready) {
                r.fault =
                    support::Format("vm: the obj type %s was not prepared for json", t.String());
                return r;
            }
            ObjV* o = NewObj(run, t);
            r.value = Value::Adopt(&o->h);
            const MapV* from = reinterpret_cast<const MapV*>(j->ref.p);
            const auto& fields = sh.obj->Fields;
            const size_t n = std::min<size_t>(fields.size(), o->n);
            for (size_t k = 0; k < n; k++) {
                const ir::ObjField& f = fields[k];
                const Entry* e = member(from, f.Name);
                if (!e) {
                    if (f.Default || f.Type.IsOptional()) continue;
                    r.value = Value();
                    r.msg = "cannot convert a json object to " + target(t) + ": it has no key \"" +
                            f.Name + "\"";
                    return r;
                }
                const JsonV* mj = AsJson(e->val);
                if (f.Default && f.Type != ir::TypeJSON && JsonKindOf(mj) == JsonNull) continue;
                JsonResult c = fromJson(run, mj, f.Type, level + 1);
                if (!c.msg.empty() || !c.fault.empty()) return c;
                o->f()[k] = std::move(c.value);
            }
            return r;
        }
        default:
            r.fault = support::Format("vm: json does not convert to %s values", t.String());
            return r;
    }
}

// Walks the types FROM_JSON into t can make, preparing every obj type once.
support::Error prepare(Run& run, ir::Type t, std::unordered_set<int64_t>& seen) {
    if (t < ir::kBasicTypes) return {};
    if (!ir::Known(t))
        return support::NewError(support::Format("vm: malformed program: type %d is unknown", t.n));
    if (!seen.insert(t.n).second) return {};
    if (t.IsObj()) {
        if (auto err = PrepareObj(run, t)) return err;
        for (const ir::ObjField& f : t.Obj()->Fields) {
            if (auto err = prepare(run, f.Type, seen)) return err;
        }
        return {};
    }
    if (t.IsList() || t.IsOptional() || t.IsMap()) return prepare(run, t.Elem(), seen);
    if (t.IsSet()) return prepare(run, t.Key(), seen);
    return {};
}

}  // namespace

JsonResult ToJson(Run& run, const Value& v, ir::Type t, int level) {
    return toJson(run, v, t, level);
}

JsonResult FromJson(Run& run, const JsonV* node, ir::Type t) {
    return fromJson(run, node, t, 1);
}

support::Error PrepareJsonTarget(Run& run, ir::Type t) {
    std::unordered_set<int64_t> seen;
    return prepare(run, t, seen);
}

}  // namespace mivo::vm
