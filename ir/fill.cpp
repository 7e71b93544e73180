// fill(object, data): sets the fields of an existing obj from a JSON object through a function
// written once per obj type into fill.mivo.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

static int64_t fillFunc(gen& g, Type t, std::unordered_set<int64_t>& met);

support::Error gen::fillCall(const ast::Call* c) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos,
                      "fill expects 2 arguments (an object, and the JSON to fill it from), got %d",
                      c->Args.size());
    }
    inferred o = inferFixed(c->Args[0]);
    if (o.err) return o.err;
    if (!o.t.IsObj() || o.t.IsTuple()) {
        return Errorf(ast::Start(c->Args[0]), "fill sets the fields of an object; %s is %s",
                      describe(c->Args[0]), An(o.t));
    }
    std::unordered_set<int64_t> seen;
    if ((o.t.Obj()->Opaque && !inLibrary()) || !jsonableIn(o.t, seen)) {
        return Errorf(ast::Start(c->Args[0]),
                      "fill works on objects JSON can describe; %s has fields it can't (as for "
                      "convert)",
                      o.t);
    }
    inferred d = inferFixed(c->Args[1]);
    if (d.err) return d.err;
    const ast::Expr* data = c->Args[1];
    if (d.t == TypeStr) {
        auto* conv = makeNode<ast::Call>();
        conv->Name = "convert";
        conv->Args = {c->Args[1]};
        conv->Pos = ast::Start(c->Args[1]);
        data = conv;
    } else if (d.t != TypeJSON) {
        return Errorf(ast::Start(c->Args[1]),
                      "fill fills from JSON: a json, or a str of JSON text, got %s", d.t);
    }
    std::unordered_set<int64_t> met;
    const int64_t index = fillFunc(*this, o.t, met);
    auto r = shieldedCall(index, {c->Args[0], data}, c->Pos, true);
    return r ? support::Error() : r.error();
}

// Every obj field is filled in place, so the values the JSON does not name survive in it; a
// field whose obj type is being written further up (reachable only through an optional, a list
// or a map, which convert) can't come back here, so `met` only guards the walk.
static int64_t fillFunc(gen& g, Type t, std::unordered_set<int64_t>& met) {
    const std::string key = support::Format("%s", t);
    if (auto it = g.written.find("fill.mivo " + key); it != g.written.end()) return it->second;
    met.insert(t.n);
    const std::string who = An(t);
    std::string text = "fn fill_N__(o: T__, j: json) {\n";
    text += support::Format(
        "    if j.kind() != \"object\" {\n        __fail(11, \"cannot fill %s from a json "
        "${j.kind()}\")\n    }\n",
        who);
    text += "    e: error = nil\n";
    const std::vector<ObjField> fields = t.Obj()->Fields;
    for (size_t i = 0; i < fields.size(); i++) {
        const ObjField& f = fields[i];
        std::string set;
        if (f.Type == TypeJSON) {
            set = support::Format("o.%s = v%d", f.Name, i);
        } else if (f.Type.IsObj() && !f.Type.IsTuple() && !met.contains(f.Type.n)) {
            const int64_t inner = fillFunc(g, f.Type, met);
            std::string name = g.p->Funcs.at(inner).Name;
            name = name.substr(name.rfind('.') + 1);
            set = support::Format("%s(o.%s, v%d)", name, f.Name, i);
        } else {
            set = support::Format("o.%s = convert(v%d)", f.Name, i);
        }
        if (f.Type.IsOptional()) {
            text += support::Format(
                "    if has(j, \"%s\") && j[\"%s\"].kind() == \"null\" {\n        o.%s = nil\n    "
                "}\n",
                f.Name, f.Name, f.Name);
        }
        text += support::Format(
            "    if has(j, \"%s\") && j[\"%s\"].kind() != \"null\" {\n        v%d: json = "
            "j[\"%s\"]\n        try e {\n            %s\n        }\n        if e != nil {\n      "
            "      __fail(11, \"cannot fill %s of %s: ${e.message}\")\n        }\n    }\n",
            f.Name, f.Name, i, f.Name, set, f.Name, who);
    }
    text += "}\n";
    met.erase(t.n);
    return g.writeFuncs("fill.mivo", key, std::move(text), {{"T__", t}});
}

}  // namespace mivo::ir
