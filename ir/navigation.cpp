// References of functions, methods, obj types, traits and fields, with their hover texts.
#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

// Builds hover texts and records where functions, types, fields and trait methods are used,
// through ref with the declaring file and position. The ref methods do nothing unless keepsListing
// is set and the code lies outside the library, and those that take an index drop one that is out
// of range. signature, objInfo and traitInfo make the texts, and objItemInfo adds the parameters
// of init to an obj's text.
std::string gen::signature(int64_t index) {
    const Func& f = p->Funcs.at(index);
    std::string params;
    for (size_t i = 0; i < f.ParamNames.size(); i++) {
        if (i == 0 && f.ParamNames[i] == "self") continue;
        if (!params.empty()) params += ", ";
        params += paramText(index, i);
    }
    std::string name = f.Name;
    if (auto it = methodOf.find(index); it != methodOf.end()) {
        const size_t dot = f.Name.rfind('.');
        // Keeps the part after the last dot and puts the type's own name in front of it.
        name = it->second.String() + "." +
               (dot == std::string::npos ? f.Name : f.Name.substr(dot + 1));
    }
    std::string header = support::Format("fn %s(%s)", name, params);
    if (f.Result != NoValue) header += ": " + f.Result.String();
    return header;
}

void gen::refFunc(int64_t index, lexer::Pos use, std::string_view name) {
    if (!keepsListing || inLibrary() || index < 0 || index >= static_cast<int64_t>(funcPos.size()))
        return;
    ref(use, name, funcMod.at(index), funcPos.at(index), signature(index));
}

void gen::refType(Type t, lexer::Pos use, std::string_view name) {
    if (!keepsListing || inLibrary()) return;
    if (t.IsObj() && !t.IsTuple()) {
        const Obj* o = t.Obj();
        // A type without a recorded declaration still gets its hover text, with an empty position.
        auto it = objDecl.find(t);
        ref(use, name, o->File, it == objDecl.end() ? lexer::Pos{} : it->second, objInfo(t));
    } else if (t.IsTrait()) {
        const Trait* r = t.Trait();
        ref(use, name, r->File, r->Pos, traitInfo(t));
    }
}

void gen::refField(Type obj, int64_t field, lexer::Pos use) {
    if (!keepsListing || inLibrary() || !obj.IsObj() || obj.IsTuple()) return;
    const Obj* o = obj.Obj();
    if (o->Tuple || field < 0 || field >= static_cast<int64_t>(o->Fields.size())) return;
    const ObjField& f = o->Fields[static_cast<size_t>(field)];
    ref(use, f.Name, o->File, f.Pos, support::Format("%s.%s: %s", o->Name, f.Name, f.Type));
}

void gen::refTraitMethod(Type trait, size_t method, lexer::Pos use) {
    if (!keepsListing || inLibrary() || !trait.IsTrait()) return;
    const Trait* r = trait.Trait();
    if (method >= r->Methods.size()) return;
    const TraitMethod& m = r->Methods[method];
    // Takes off the leading "fn " to put the trait's name in: fn area(): float of Shape becomes fn
    // Shape.area(): float.
    ref(use, m.Name, r->File, m.Pos, "fn " + r->Name + "." + m.Signature().substr(3));
}

std::string objInfo(Type t) {
    const Obj* o = t.Obj();
    // An opaque obj shows its name alone, so hovering doesn't reveal fields that programs can't
    // use.
    if (o->Fields.empty() || o->Opaque) return "obj " + o->Name;
    std::string out = "obj " + o->Name + " {\n";
    for (size_t i = 0; i < o->Fields.size(); i++) {
        if (i) out += "\n";
        out += support::Format("    %s: %s", o->Fields[i].Name, o->Fields[i].Type);
    }
    return out + "\n}";
}

std::string traitInfo(Type t) {
    const Trait* r = t.Trait();
    if (r->Methods.empty()) return "trait " + r->Name;
    std::string out = "trait " + r->Name + " {\n";
    for (size_t i = 0; i < r->Methods.size(); i++) {
        if (i) out += "\n";
        out += "    " + r->Methods[i].Signature();
    }
    return out + "\n}";
}

std::string gen::objItemInfo(const std::string& name, Type t) {
    std::string out = objInfo(t);
    const Obj* o = t.Obj();
    if (o->HasInit) {
        if (auto it = o->Methods.find("init"); it != o->Methods.end()) {
            const std::string header = signature(it->second);
            if (const size_t paren = header.find('('); paren != std::string::npos) {
                // Cut from the first parenthesis on and put behind the type's name, so an init
                // with the parameter r: float reads as Circle(r: float), the way it is called.
                out += "\n" + name + header.substr(paren);
            }
        }
    }
    return out;
}

}  // namespace mivo::ir
