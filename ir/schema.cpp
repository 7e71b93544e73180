// schema(T): the JSON Schema of an obj type, written as text while the program compiles and
// parsed into a json value where the call runs. An obj that can contain itself is described
// once under "$defs" and referred to by "$ref".
#include <functional>
#include <map>
#include <set>

#include "ir/domains.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// The obj types a walk from t reaches: through lists, sets, optionals and map values.
void walkObjs(Type t, std::set<int64_t>& walked, const std::function<void(Type)>& visit) {
    // Element chains are walked in a loop; only obj fields branch.
    for (;;) {
        // For a map, Elem is the type of its values; the keys are not followed, since value()
        // accepts only str keys.
        if (t.IsList() || t.IsSet() || t.IsOptional() || t.IsMap()) {
            t = t.Elem();
            continue;
        }
        break;
    }
    if (!t.IsObj()) return;
    // The visit comes before the test for a repeat, so an obj is reported each time it is met.
    // Callers must put up with repeats.
    visit(t);
    // An obj already expanded is not entered again, which ends the walk on types that contain
    // themselves.
    if (!walked.insert(t).second) return;
    for (const ObjField& f : t.Obj()->Fields) walkObjs(f.Type, walked, visit);
}

// An obj is recursive when a walk from one of its fields comes back to it. With Tree {kids:
// [Tree], info: Info}, Tree is in the result and Info is not; two objs that hold each other are
// both in it.
std::set<int64_t> recursiveObjs(Type root) {
    std::set<int64_t> all, walked;
    walkObjs(root, walked, [&](Type t) { all.insert(t); });
    std::set<int64_t> out;
    for (int64_t n : all) {
        const Type t(n);
        for (const ObjField& f : t.Obj()->Fields) {
            std::set<int64_t> fresh;
            bool found = false;
            walkObjs(f.Type, fresh, [&](Type v) { found = found || v == t; });
            if (found) out.insert(n);
        }
    }
    return out;
}

std::string quoteJSON(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            out += support::Format("\\u%04x", static_cast<int>(c));
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

// Collects the definitions while the root is written. defs[i], texts[i] and names[defs[i]] belong
// together, and taken holds the names already given out. SchemaCall fills the members by position,
// so their order matters.
struct schemaWriter {
    Type root;
    std::set<int64_t> recursive;
    std::map<int64_t, std::string> names;
    std::set<std::string> taken;
    std::vector<Type> defs;
    std::vector<std::string> texts;

    // Writes an obj out in full, even a recursive one; the choice between this and a "$ref" is
    // made in value().
    support::Result<std::string> object(Type t, lexer::Pos pos) {
        const Obj* o = t.Obj();
        std::string out = "{\"type\":\"object\"";
        if (!o->Doc.empty()) out += ",\"description\":" + quoteJSON(o->Doc);
        out += ",\"properties\":{";
        std::string required;
        bool first = true;
        for (const ObjField& f : o->Fields) {
            auto v = value(f.Type, f.Pos);
            if (!v) {
                // Only the inner message is kept, without its position. Each level wraps the error
                // at its own pos, so the one reported in the end is the argument of schema(...),
                // with the path of fields in the text.
                const auto* inner = v.error().As<lexer::Error>();
                return Errorf(pos, "schema: field %s of %s: %s", f.Name, o->Name,
                              inner != nullptr ? inner->Msg : v.error().Message());
            }
            std::string text = v.value();
            if (!f.Doc.empty()) {
                // The description is put in before the closing brace, which relies on value()
                // returning an object that ends in "}". The "{}" of a json field has no members
                // yet, so it gets no comma.
                text.pop_back();
                if (text != "{") text += ",";
                text += "\"description\":" + quoteJSON(f.Doc) + "}";
            }
            if (!first) out += ",";
            first = false;
            out += quoteJSON(f.Name) + ":" + text;
            // A field with a default may be left out. An optional field without one is still
            // required, though its value may be null.
            if (!f.Default) {
                if (!required.empty()) required += ",";
                required += quoteJSON(f.Name);
            }
        }
        return out + "},\"required\":[" + required + "],\"additionalProperties\":false}";
    }

    // The schema of a type at the place where it is used. It may add to defs and texts on the way.
    support::Result<std::string> value(Type t, lexer::Pos pos) {
        switch (static_cast<int64_t>(t)) {
            case TypeInt:
                return std::string("{\"type\":\"integer\"}");
            case TypeByte:
                return std::string("{\"type\":\"integer\",\"minimum\":0,\"maximum\":255}");
            case TypeBool:
                return std::string("{\"type\":\"boolean\"}");
            case TypeStr:
            case TypeFile:
            case TypeFolder:
                return std::string("{\"type\":\"string\"}");
            case TypeFloat:
                return std::string("{\"type\":\"number\"}");
            case TypeJSON:
                return std::string("{}");
            case TypeDate:
                return std::string("{\"type\":\"string\",\"format\":\"date\"}");
            case TypeTime:
                return std::string("{\"type\":\"string\",\"format\":\"time\"}");
            case TypeDatetime:
                return std::string("{\"type\":\"string\",\"format\":\"date-time\"}");
            default:
                break;
        }
        if (t.IsList() || t.IsSet()) {
            auto e = value(t.Elem(), pos);
            if (!e) return e;
            return "{\"type\":\"array\",\"items\":" + e.value() +
                   (t.IsSet() ? ",\"uniqueItems\":true}" : "}");
        }
        if (t.IsMap()) {
            // The member names of a JSON object are strings, so a map with other keys has no
            // schema.
            if (t.Key() != TypeStr) {
                return Errorf(pos, "a map in JSON has str keys, not %s", t.Key());
            }
            auto e = value(t.Elem(), pos);
            if (!e) return e;
            return "{\"type\":\"object\",\"additionalProperties\":" + e.value() + "}";
        }
        if (t.IsOptional()) {
            auto r = value(t.Elem(), pos);
            if (!r) return r;
            const std::string& e = r.value();
            const std::string head = "{\"type\":\"";
            // A simple type gets null added to its "type": byte? becomes
            // {"type":["integer","null"],"minimum":0,"maximum":255}. Objects, arrays and
            // references go into "anyOf" below.
            if (e.starts_with(head) && !e.starts_with("{\"type\":\"object\"") &&
                !e.starts_with("{\"type\":\"array\"")) {
                // head ends with the opening quote of the type's name, so size - 1 starts the copy
                // at that quote and close ends it at the other.
                const size_t close = e.find('"', head.size());
                return "{\"type\":[" + e.substr(head.size() - 1, close + 1 - (head.size() - 1)) +
                       ",\"null\"]" + e.substr(close + 1);
            }
            // "{}" accepts null already.
            if (e == "{}") return e;
            return "{\"anyOf\":[" + e + ",{\"type\":\"null\"}]}";
        }
        if (t.IsObj() && !t.IsTuple() && !t.Obj()->Opaque) {
            // An obj that can't contain itself is written out at each use, which is bound to end.
            if (!recursive.contains(t)) return object(t, pos);
            // The root is the whole document, so it is referred to as "#" and needs no entry in
            // "$defs".
            if (t == root) return std::string("{\"$ref\":\"#\"}");
            auto known = names.find(t);
            if (known == names.end()) {
                std::string base = t.Obj()->Name;
                for (char& c : base) {
                    if (c == '.') c = '_';
                }
                std::string name = base;
                // Different objs can end up with the same base, for instance once dots are
                // replaced; the second is then called base_2, the next base_3.
                for (int k = 2; taken.contains(name); k++) name = support::Format("%s_%d", base, k);
                taken.insert(name);
                // The name must be known before object() runs: a field that leads back to t then
                // finds it and becomes a "$ref" instead of recursing without end. The iterator
                // stays valid while nested calls add names, as std::map does not move its entries.
                known = names.emplace(t, name).first;
                defs.push_back(t);
                // The slot is taken now because nested objs append to texts too, and this keeps it
                // in step with defs. It is kept as an index since growing the vector would
                // invalidate a reference.
                texts.emplace_back();
                const size_t slot = texts.size() - 1;
                auto text = object(t, pos);
                if (!text) return text;
                texts[slot] = text.value();
            }
            return "{\"$ref\":" + quoteJSON("#/$defs/" + known->second) + "}";
        }
        if (t.IsObj()) return Errorf(pos, "%s can't be JSON", t);
        return Errorf(pos, "%s can't be JSON", An(t));
    }
};

}  // namespace

// The argument is a type name that is looked up, not a value to evaluate. The schema is complete
// at compile time; the running program only parses its text.
support::Result<Type> SchemaCall(gen& g, const ast::Call* c) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos,
                      "schema expects 1 argument (an obj type, e.g. schema(Invoice)), got %d",
                      c->Args.size());
    }
    const ast::Expr* arg = c->Args[0];
    const lexer::Pos pos = ast::Start(arg);
    Type t = NoType;
    if (const auto* id = ast::As<ast::Ident>(arg)) {
        if (auto [found, ok] = g.objNamed("", id->Name); ok) t = found;
    } else if (const auto* sel = ast::As<ast::Field>(arg)) {
        const auto* m = ast::As<ast::Ident>(sel->X);
        // A variable of that name hides the module, and then the dot reads a field of the variable
        // instead of naming a type.
        if (m != nullptr && g.lookup(m->Name) == nullptr) {
            if (auto [found, ok] = g.objNamed(m->Name, sel->Name); ok) t = found;
        }
    }
    if (t == NoType) return Errorf(pos, "schema takes the name of an obj type: schema(Invoice)");
    if (t.IsTuple() || t.Obj()->Opaque) return Errorf(pos, "%s has no schema", t);
    schemaWriter w{t, recursiveObjs(t), {}, {}, {}, {}};
    // object() and not value(), which for a recursive root would return nothing but {"$ref":"#"}.
    auto text = w.object(t, pos);
    if (!text) return text.error();
    std::string out = text.value();
    // The definitions are complete only after the root is written. Its last brace is removed to
    // add "$defs", and "}}" closes both.
    if (!w.defs.empty()) {
        out.pop_back();
        out += ",\"$defs\":{";
        for (size_t i = 0; i < w.defs.size(); i++) {
            if (i > 0) out += ",";
            out += quoteJSON(w.names[w.defs[i]]) + ":" + w.texts[i];
        }
        out += "}}";
    }
    // Interning stores the text once, however many calls ask for the same schema. JSON_PARSE turns
    // it into the json value the call returns.
    g.emit(PUSH_STR, g.intern(out));
    g.emit(JSON_PARSE, g.at(c->Pos));
    return TypeJSON;
}

}  // namespace mivo::ir
