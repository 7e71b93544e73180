/*
 * Checks the type operands of collection instructions at load time and leaves the answer in Code's
 * a, so that running them needs no further look at the type. The rest serves the running program:
 * texts for failed lookups, and set operations and walk copies that return new cells for the
 * caller to own.
 */
#include "vm/collections.h"

#include "support/format.h"

namespace mivo::vm {

namespace {

// The operand may be any number, so basic and unknown types are ruled out before the member test
// is called on it.
bool isType(ir::Type t, bool (ir::Type::*is)() const) {
    return t >= ir::kBasicTypes && ir::Known(t) && (t.*is)();
}

support::Error badType(const ir::Instr& in, const char* want) {
    return support::NewError(support::Format("vm: malformed program: %s with type %d: not %s",
                                             ir::String(in.Op), in.B, want));
}

}  // namespace

support::Error LoadCollection(const ir::Instr& in, Code& c) {
    const ir::Type t = in.B;
    switch (in.Op) {
        case ir::NEW_MAP:
        case ir::MAP_PUSH:
        case ir::MAP_SET:
        case ir::MAP_GET:
        case ir::MAP_HAS:
        case ir::MAP_REMOVE:
            if (!isType(t, &ir::Type::Hashed)) return badType(in, "a map or set");
            // Key() is asked only after the Hashed check above has passed.
            if (in.Op == ir::NEW_MAP) c.a = t.Key() == ir::TypeStr;
            if (in.Op == ir::MAP_PUSH || in.Op == ir::MAP_SET) c.a = t.IsSet();
            return {};
        case ir::SET_UNION:
        case ir::SET_INTERSECT:
        case ir::SET_DIFF:
            if (!isType(t, &ir::Type::IsSet)) return badType(in, "a set");
            return {};
        case ir::WALK_COPY:
        case ir::WALK_GET:
            if (isType(t, &ir::Type::IsList)) {
                c.a = WalkList;
            } else if (isType(t, &ir::Type::IsMap)) {
                c.a = WalkMap;
            } else if (isType(t, &ir::Type::IsSet)) {
                c.a = WalkSet;
            } else {
                return badType(in, "a list, map or set");
            }
            return {};
        default:
            return {};
    }
}

std::string IndexMessage(int64_t n, size_t size) {
    return support::Format("index %d out of range (length %d)", n, size);
}

std::string PartMessage(int64_t a, int64_t b, size_t size) {
    return support::Format("part(%d, %d) is out of range (length %d)", a, b, size);
}

std::string MissingMessage(Display& d, const Value& key, ir::Type container) {
    const bool set = isType(container, &ir::Type::IsSet);
    TextWriter w;
    w.Write(set ? "element " : "key ");
    d.Show(w, key, container.Key(), true);
    w.Write(" not found");
    // A member of a local isn't moved on return by itself; without the move the text would be
    // copied.
    return std::move(w.text);
}

// The result lists a's keys in a's order, then for a union the keys only b has: {3, 1} with {2, 1}
// gives {3, 1, 2}. The caller owns the new set and must release it.
MapV* SetOp(int op, const MapV& a, const MapV& b) {
    MapV* out = new MapV(a.strKeys);
    for (const Entry& e : a.entries) {
        // Removed entries stay in the vector until the map compacts, so a direct loop has to skip
        // them.
        if (e.removed()) continue;
        const bool inB = op != ir::SET_UNION && b.find(e.key).found;
        if (op == ir::SET_UNION || (op == ir::SET_INTERSECT && inB) ||
            (op == ir::SET_DIFF && !inB)) {
            out->set(e.key, Value());
        }
    }
    // Setting a key that came from a changes nothing in the order, so no check for duplicates is
    // needed.
    if (op == ir::SET_UNION) {
        for (const Entry& e : b.entries) {
            if (!e.removed()) out->set(e.key, Value());
        }
    }
    return out;
}

// The kind has to be the one LoadCollection settled for this collection, as the cast trusts it.
// Maps and sets are both MapV and share one path.
Value WalkCopy(const Value& collection, int64_t kind) {
    if (kind == WalkList) {
        return Value::Adopt(&reinterpret_cast<const List*>(collection.p)->copy()->h);
    }
    return Value::Adopt(&reinterpret_cast<const MapV*>(collection.p)->walkCopy()->h);
}

}  // namespace mivo::vm
