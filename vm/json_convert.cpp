// Typed values into JSON nodes and back (TO_JSON and FROM_JSON), led by the static type.
#include <unordered_set>
#include <vector>

#include "ir/dates.h"
#include "lexer/errors.h"
#include "support/format.h"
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

enum class step { ready, failed, opened };

// A json array or object being filled from a list, set, map or obj while its elements are
// converted. The conversion keeps one per open level in a vector, not on the machine stack;
// each holds its node, so a conversion that fails frees what it had made.
struct pendingNode {
    const Shape* sh = nullptr;
    int level = 0;
    Value out;                   // the node so far
    List* list = nullptr;        // its array, for lists and sets
    MapV* map = nullptr;         // its object, for maps and objs
    const Heap* from = nullptr;  // the container converted
    size_t next = 0;             // the next element, entry or field
    Value key;                   // the member the value being converted goes to
};

// Converts one value: a leaf gives its node in r (ready), a failure its message (failed), and
// a container opens its node on top of the stack (opened) for the loop to fill.
step beginNode(Run& run, const Value& value, ir::Type t, int level, std::vector<pendingNode>& open,
               JsonResult& r) {
    const Value* v = &value;
    for (;;) {
        if (level > kJsonMaxDepth) {
            r.msg = JsonNestingMessage();
            return step::failed;
        }
        const Shape& sh = run.display.Types().Of(t);
        const auto opened = [&](JsonKind kind) {
            pendingNode p;
            p.sh = &sh;
            p.level = level;
            p.from = v->p;
            JsonV* j = NewJson(kind);
            if (kind == JsonArray) {
                p.list = new List;
                p.list->widen();
                j->ref = Value::Adopt(&p.list->h);
            } else {
                p.map = new MapV(true);
                j->ref = Value::Adopt(&p.map->h);
            }
            p.out = Value::Adopt(&j->h);
            open.push_back(std::move(p));
            return step::opened;
        };
        switch (sh.kind) {
            case ShapeKind::Int:
            case ShapeKind::Byte:
                r.value = JsonCell(JsonInt, v->i);
                return step::ready;
            case ShapeKind::Bool:
                r.value = JsonCell(JsonBool, v->i != 0);
                return step::ready;
            case ShapeKind::Float:
                r.value = JsonCell(JsonFloat, v->i);
                return step::ready;
            case ShapeKind::Str:
            case ShapeKind::File:
            case ShapeKind::Folder:
                r.value = stringNode(Value::Share(v->p));
                return step::ready;
            case ShapeKind::Date:
            case ShapeKind::Time:
            case ShapeKind::Datetime: {
                std::string text;
                ir::AppendDate(text, t, v->i);
                r.value = stringNode(MakeStr(text));
                return step::ready;
            }
            case ShapeKind::Json:
                r = JsonCopy(AsJson(*v), level);
                return r.msg.empty() && r.fault.empty() ? step::ready : step::failed;
            case ShapeKind::Optional:
                if (!v->p) {
                    r.value = JsonCell(JsonNull);
                    return step::ready;
                }
                if (sh.boxed) v = &reinterpret_cast<const ObjV*>(v->p)->f()[0];
                t = sh.elem;
                continue;
            case ShapeKind::List: {
                step s = opened(JsonArray);
                const List* from = reinterpret_cast<const List*>(v->p);
                if (from) open.back().list->vs.reserve(from->size());
                return s;
            }
            case ShapeKind::Set:
                return opened(JsonArray);
            case ShapeKind::Map:
            case ShapeKind::Obj:
                return opened(JsonObject);
            default:
                r.fault = support::Format("vm: %s values do not convert to json", t.String());
                return step::failed;
        }
    }
}

// The next element of an open container to convert, in child and type; false when every one
// is done.
bool nextElement(pendingNode& p, Value& child, ir::Type& type) {
    if (!p.from) return false;
    switch (p.sh->kind) {
        case ShapeKind::List: {
            const List* from = reinterpret_cast<const List*>(p.from);
            if (p.next >= from->size()) return false;
            child = from->small ? Value(from->raw[p.next]) : from->vs[p.next];
            type = p.sh->elem;
            p.next++;
            return true;
        }
        case ShapeKind::Set:
        case ShapeKind::Map: {
            const MapV* from = reinterpret_cast<const MapV*>(p.from);
            while (p.next < from->entries.size() && from->entries[p.next].removed()) p.next++;
            if (p.next >= from->entries.size()) return false;
            const Entry& e = from->entries[p.next++];
            if (p.sh->kind == ShapeKind::Set) {
                child = e.key;
            } else {
                child = e.val;
                p.key = e.key;
            }
            type = p.sh->elem;
            return true;
        }
        default: {  // an obj, field by field
            const ObjV* o = reinterpret_cast<const ObjV*>(p.from);
            const auto& fields = p.sh->obj->Fields;
            const size_t n = std::min<size_t>(fields.size(), o->n);
            if (p.next >= n) return false;
            child = o->f()[p.next];
            p.key = MakeStr(fields[p.next].Name);
            type = fields[p.next].Type;
            p.next++;
            return true;
        }
    }
}

JsonResult toJson(Run& run, const Value& root, ir::Type t, int level) {
    std::vector<pendingNode> open;
    JsonResult r;
    step s = beginNode(run, root, t, level, open, r);
    for (;;) {
        if (s == step::failed) return r;
        if (s == step::ready) {
            if (open.empty()) return r;
            pendingNode& p = open.back();
            if (p.list) {
                p.list->vs.push_back(std::move(r.value));
            } else {
                p.map->set(std::move(p.key), std::move(r.value));
            }
            r = JsonResult{};
        }
        pendingNode& top = open.back();
        Value child;
        ir::Type type;
        if (nextElement(top, child, type)) {
            s = beginNode(run, child, type, top.level + 1, open, r);
            continue;
        }
        r.value = std::move(top.out);
        open.pop_back();
        s = step::ready;
    }
}

// The value read through CONVERT's rules from a cell of type `from`.
JsonResult convertAs(Run& run, Value v, ir::Type from, ir::Type to) {
    return run.display.Convert(v, from, to);
}

// A list, set, map or obj being filled while its elements are converted, or the box of an
// optional waiting for its value. The conversion keeps one per open level in a vector, not on
// the machine stack, so no tree is too deep for it; the containers are held here, so a
// conversion that fails frees what it had made.
struct pending {
    const JsonV* j = nullptr;
    ir::Type t;
    const Shape* sh = nullptr;
    int level = 0;
    Value out;         // the container so far
    size_t next = 0;   // the next element, entry or field to look at
    size_t at = 0;     // the entry or field the value being converted goes to
    bool box = false;  // an optional's box: t is the optional type
};

std::string refusal(uint8_t kind, ir::Type t) {
    std::string msg = "cannot convert a json ";
    msg += JsonKindName(kind);
    msg += " to ";
    msg += target(t);
    return msg;
}

// Converts one node: a leaf gives its value in r (ready), a refusal its message (failed), and
// a container is opened on top of the stack (opened) for the loop to fill.
step begin(Run& run, const JsonV* j, ir::Type t, int level, std::vector<pending>& open,
           JsonResult& r) {
    for (;;) {
        if (level > kJsonMaxDepth) {
            r.msg = JsonNestingMessage();
            return step::failed;
        }
        const Shape& sh = run.display.Types().Of(t);
        const uint8_t kind = JsonKindOf(j);
        const auto refuse = [&] {
            r.msg = refusal(kind, t);
            return step::failed;
        };
        const auto converted = [&](JsonResult c) {
            r = std::move(c);
            return r.msg.empty() && r.fault.empty() ? step::ready : step::failed;
        };
        const auto opened = [&](Value container) {
            pending p;
            p.j = j;
            p.t = t;
            p.sh = &sh;
            p.level = level;
            p.out = std::move(container);
            open.push_back(std::move(p));
            return step::opened;
        };
        switch (sh.kind) {
            case ShapeKind::Optional:
                if (kind == JsonNull) return step::ready;
                if (sh.boxed) {
                    pending p;
                    p.t = t;
                    p.box = true;
                    open.push_back(std::move(p));
                }
                t = sh.elem;
                continue;
            case ShapeKind::Json:
                r.value = j ? Value::Share(const_cast<Heap*>(&j->h)) : JsonCell(JsonNull);
                return step::ready;
            case ShapeKind::Str:
                r.value = kind == JsonString ? j->ref : MakeStr(JsonText(j, false));
                return step::ready;
            case ShapeKind::File:
            case ShapeKind::Folder:
                if (kind != JsonString) return refuse();
                r.value = j->ref;
                return step::ready;
            case ShapeKind::Date:
            case ShapeKind::Time:
            case ShapeKind::Datetime:
                if (kind != JsonString) return refuse();
                return converted(convertAs(run, j->ref, ir::TypeStr, t));
            case ShapeKind::Bool:
                if (kind != JsonBool) return refuse();
                r.value = Value(j->n);
                return step::ready;
            case ShapeKind::Int:
            case ShapeKind::Byte:
            case ShapeKind::Float:
                if (kind == JsonInt) return converted(convertAs(run, Value(j->n), ir::TypeInt, t));
                if (kind != JsonFloat) return refuse();
                if (sh.kind == ShapeKind::Float) {
                    r.value = Value(j->n);
                    return step::ready;
                }
                return converted(convertAs(run, Value(j->n), ir::TypeFloat, t));
            case ShapeKind::List:
                if (kind != JsonArray) return refuse();
                return opened(Value::Adopt(&(new List)->h));
            case ShapeKind::Set:
                if (kind != JsonArray) return refuse();
                return opened(Value::Adopt(&(new MapV(sh.elem == ir::TypeStr))->h));
            case ShapeKind::Map:
                if (kind != JsonObject) return refuse();
                return opened(Value::Adopt(&(new MapV(true))->h));
            case ShapeKind::Obj:
                if (kind != JsonObject) return refuse();
                if (static_cast<size_t>(t.n) >= run.layouts.size() || !run.layouts[t.n].ready) {
                    r.fault = support::Format("vm: the obj type %s was not prepared for json",
                                              t.String());
                    return step::failed;
                }
                return opened(Value::Adopt(&NewObj(run, t)->h));
            default:
                r.fault = support::Format("vm: json does not convert to %s values", t.String());
                return step::failed;
        }
    }
}

// The next element of an open container to convert, in child and type; false when every one
// is done, or with a message in r when an obj misses a field that must be there.
bool nextChild(pending& p, const JsonV*& child, ir::Type& type, JsonResult& r) {
    switch (p.sh->kind) {
        case ShapeKind::List:
        case ShapeKind::Set: {
            const List* from = reinterpret_cast<const List*>(p.j->ref.p);
            const size_t n = from ? from->size() : 0;
            if (p.next >= n) return false;
            child = from->small ? nullptr : AsJson(from->vs[p.next]);
            type = p.sh->elem;
            p.next++;
            return true;
        }
        case ShapeKind::Map: {
            const MapV* from = reinterpret_cast<const MapV*>(p.j->ref.p);
            if (!from) return false;
            while (p.next < from->entries.size() && from->entries[p.next].removed()) p.next++;
            if (p.next >= from->entries.size()) return false;
            p.at = p.next++;
            child = AsJson(from->entries[p.at].val);
            type = p.sh->elem;
            return true;
        }
        default: {  // an obj, field by field
            const MapV* from = reinterpret_cast<const MapV*>(p.j->ref.p);
            const ObjV* o = reinterpret_cast<const ObjV*>(p.out.p);
            const auto& fields = p.sh->obj->Fields;
            const size_t n = std::min<size_t>(fields.size(), o->n);
            for (; p.next < n; p.next++) {
                const ir::ObjField& f = fields[p.next];
                const Entry* e = member(from, f.Name);
                if (!e) {
                    if (f.Default || f.Type.IsOptional()) continue;
                    r.msg = "cannot convert a json object to " + target(p.t) +
                            ": it has no key \"" + f.Name + "\"";
                    return false;
                }
                const JsonV* mj = AsJson(e->val);
                if (f.Default && f.Type != ir::TypeJSON && JsonKindOf(mj) == JsonNull) continue;
                p.at = p.next++;
                child = mj;
                type = f.Type;
                return true;
            }
            return false;
        }
    }
}

// Puts a converted element into its open container.
void deliver(pending& p, Value v) {
    switch (p.sh->kind) {
        case ShapeKind::List:
            reinterpret_cast<List*>(p.out.p)->add(std::move(v));
            return;
        case ShapeKind::Set:
            // An element already there keeps its first place.
            reinterpret_cast<MapV*>(p.out.p)->set(std::move(v), Value());
            return;
        case ShapeKind::Map: {
            const MapV* from = reinterpret_cast<const MapV*>(p.j->ref.p);
            reinterpret_cast<MapV*>(p.out.p)->set(from->entries[p.at].key, std::move(v));
            return;
        }
        default:
            reinterpret_cast<ObjV*>(p.out.p)->f()[p.at] = std::move(v);
            return;
    }
}

JsonResult fromJson(Run& run, const JsonV* root, ir::Type t, int level) {
    std::vector<pending> open;
    JsonResult r;
    step s = begin(run, root, t, level, open, r);
    for (;;) {
        if (s == step::failed) return r;
        if (s == step::ready) {
            if (open.empty()) return r;
            if (open.back().box) {
                ObjV* box = AllocObj(open.back().t.Box(), 1);
                box->f()[0] = std::move(r.value);
                r.value = Value::Adopt(&box->h);
                open.pop_back();
                continue;
            }
            deliver(open.back(), std::move(r.value));
            r = JsonResult{};
        }
        pending& top = open.back();
        const JsonV* child = nullptr;
        ir::Type type;
        if (nextChild(top, child, type, r)) {
            s = begin(run, child, type, top.level + 1, open, r);
            continue;
        }
        if (!r.msg.empty()) return r;
        r.value = std::move(top.out);
        open.pop_back();
        s = step::ready;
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
