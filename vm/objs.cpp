// Objects in the interpreter: the layouts of obj types, new objects with their field defaults,
// and the method tables that calls through traits look in.
#include "support/format.h"
#include "vm/buffer.h"
#include "vm/machine.h"

namespace mivo::vm {

namespace {

support::Error bad(std::string what) {
    return support::NewError("vm: malformed program: " + what);
}

// A default of an obj or trait field can only be written as an obj literal, so it makes an
// object even when the literal names no field (and its Fields are empty).
bool makesObj(ir::Type type, const ir::ObjDefault& d) {
    return !d.Fields.empty() || d.Obj != 0 || type.IsObj() || type.IsTrait();
}

Value defaultValue(const Run& run, ir::Type type, const ir::ObjDefault& d) {
    if (makesObj(type, d)) {
        const int64_t t = d.Obj != 0 ? d.Obj.n : type.n;
        ObjV* o = NewObj(run, t);
        for (const auto& [k, inner] : d.Fields) {
            o->f()[k] = defaultValue(run, run.layouts[t].types[k], inner);
        }
        return Value::Adopt(&o->h);
    }
    if (type.IsFunc()) {
        // A function object of its own, not the shared one of that function.
        ObjV* o = AllocObj(0, 1);
        o->f()[0] = MakeStr(d.Str);
        o->f()[0].i = d.Num;
        return Value::Adopt(&o->h);
    }
    if (!d.Empty) {
        Value v = MakeStr(d.Str);
        v.i = d.Num;
        return v;
    }
    if (type.IsList()) return Value::Adopt(&(new List())->h);
    // Each object gets a buffer of its own.
    if (type == ir::TypeBuffer) return BufCell({});
    // Maps and sets.
    const ir::Type key = type.Key();
    return Value::Adopt(&(new MapV(key == ir::TypeStr))->h);
}

// What defaultValue makes, for the kinds NewObj makes itself.
enum Made : uint8_t { kMadeOther, kMadePlain, kMadeList, kMadeMap, kMadeStrMap };

uint8_t madeOf(ir::Type type, const ir::ObjDefault& d) {
    if (makesObj(type, d) || type.IsFunc()) return kMadeOther;
    if (!d.Empty) return d.Str.empty() ? kMadePlain : kMadeOther;
    if (type.IsList()) return kMadeList;
    if (type == ir::TypeBuffer) return kMadeOther;
    return type.Key() == ir::TypeStr ? kMadeStrMap : kMadeMap;
}

}  // namespace

support::Error PrepareObj(Run& run, ir::Type t) {
    if (t < ir::kBasicTypes || !ir::Known(t) || !t.IsObj()) {
        return bad(support::Format("type %d is no obj type", t.n));
    }
    if (static_cast<size_t>(t.n) >= run.layouts.size()) run.layouts.resize(t.n + 1);
    if (run.layouts[t.n].ready) return {};
    const ir::Obj* o = t.Obj();
    ObjLayout layout;
    layout.ready = true;
    layout.n = static_cast<uint32_t>(o->Fields.size());
    std::vector<ir::Type> inner;
    for (size_t k = 0; k < o->Fields.size(); k++) {
        const ir::ObjField& f = o->Fields[k];
        layout.types.push_back(f.Type);
        if (!f.Default) continue;
        layout.defaults.emplace_back(static_cast<uint32_t>(k), &*f.Default);
        layout.made.push_back(madeOf(f.Type, *f.Default));
        // Defaults written as obj literals make objects of their own types.
        std::vector<std::pair<ir::Type, const ir::ObjDefault*>> work{{f.Type, &*f.Default}};
        while (!work.empty()) {
            auto [ft, d] = work.back();
            work.pop_back();
            if (!makesObj(ft, *d)) continue;
            const ir::Type made = d->Obj != 0 ? d->Obj : ft;
            inner.push_back(made);
            const ir::Obj* mo = made.Obj();
            for (const auto& [k2, d2] : d->Fields) {
                if (k2 < 0 || static_cast<size_t>(k2) >= mo->Fields.size()) {
                    return bad("a default names a field its obj does not have");
                }
                work.emplace_back(mo->Fields[k2].Type, &d2);
            }
        }
    }
    run.layouts[t.n] = std::move(layout);
    for (ir::Type m : inner) {
        if (auto err = PrepareObj(run, m)) return err;
    }
    return {};
}

support::Result<int64_t> PrepareTraitCall(Run& run, ir::Type trait, int64_t method) {
    if (trait < ir::kBasicTypes || !ir::Known(trait) || !trait.IsTrait()) {
        return bad(support::Format("type %d is no trait", trait.n));
    }
    const ir::Trait* tr = trait.Trait();
    if (method < 0 || static_cast<size_t>(method) >= tr->Methods.size()) {
        return bad(support::Format("%s has no method %d", tr->Name, method));
    }
    const ir::TraitMethod& m = tr->Methods[method];
    TraitCall call;
    call.params = static_cast<int64_t>(m.Params.size());
    for (ir::Type impl : tr->Impls) {
        const auto& methods = impl.Obj()->Methods;
        auto it = methods.find(m.Name);
        if (it == methods.end() || it->second < 0 ||
            static_cast<size_t>(it->second) >= run.program.Funcs.size()) {
            return bad(support::Format("%s lists no function for %s", impl.Obj()->Name, m.Name));
        }
        call.impls.emplace_back(impl.n, it->second);
    }
    run.traitCalls.push_back(std::move(call));
    return static_cast<int64_t>(run.traitCalls.size()) - 1;
}

ObjV* NewObj(const Run& run, int64_t t) {
    const ObjLayout& layout = run.layouts[t];
    ObjV* o = AllocObj(t, layout.n);
    for (size_t j = 0; j < layout.defaults.size(); j++) {
        const auto& [k, d] = layout.defaults[j];
        Value& field = o->f()[k];
        switch (layout.made[j]) {
            case kMadePlain:
                field.i = d->Num;
                break;
            case kMadeList:
                field = Value::Adopt(&(new List())->h);
                break;
            case kMadeMap:
                field = Value::Adopt(&(new MapV(false))->h);
                break;
            case kMadeStrMap:
                field = Value::Adopt(&(new MapV(true))->h);
                break;
            default:
                field = defaultValue(run, layout.types[k], *d);
        }
    }
    return o;
}

}  // namespace mivo::vm
