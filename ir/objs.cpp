// Objs: their declarations (fields, defaults, methods, the init rules, containment cycles),
// and what code does with an object: literals, construction through init, reading and setting
// fields, and method calls.
#include <algorithm>
#include <map>
#include <set>

#include "ir/calls.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// The names library modules give some of their objs, and whether programs see their fields.
struct libraryRename {
    // The name declareObj builds from the module's base name and the declared name, as it is
    // before renaming.
    std::string_view formed;
    std::string_view name;
    // Makes objField refuse the fields outside library code and list the methods instead.
    bool opaque;
};

// For example, obj client in the library module http first gets the name http.client and then
// becomes http, with its fields still usable.
constexpr libraryRename kRenames[] = {
    {"http.client", "http", false},
    {"db.conn", "db", true},
    {"html.htmlnode", "html", true},
    {"qmat.qmatrix", "qmat", true},
};

// Fields of library objs that a display leaves out: a handler that logs its request would
// otherwise write every client's session ID (a bearer credential) and data.
struct unshownField {
    // Compared with the obj's name after renaming, so an entry must use the final name.
    std::string_view obj;
    std::string_view field;
};

constexpr unshownField kUnshown[] = {
    {"http.server", "sessions"},
    {"http.session", "id"},
    {"http.session", "data"},
};

bool unshown(std::string_view obj, std::string_view field) {
    return std::any_of(std::begin(kUnshown), std::end(kUnshown),
                       [&](const unshownField& u) { return u.obj == obj && u.field == field; });
}

// Looks inside function literals as well, since a literal in init can reach self too. The walk
// stops at the first use found.
bool usesSelf(ast::Node* n) {
    bool found = false;
    ast::Inspect(n, [&](ast::Node* x) {
        if (found) return false;
        if (const auto* id = ast::As<ast::Ident>(x); id && id->Name == "self") found = true;
        return !found;
    });
    return found;
}

// Skips function literals: a return inside one ends the literal, not init.
bool hasReturn(ast::Node* n) {
    bool found = false;
    ast::Inspect(n, [&](ast::Node* x) {
        if (found || ast::Is<ast::FuncLit>(x)) return false;
        if (ast::Is<ast::ReturnStmt>(x)) found = true;
        return !found;
    });
    return found;
}

// Takes out of mustSet every field that init sets first, before anything else uses self.
void initSets(const ast::FuncDecl* init, std::map<std::string, lexer::Pos>& mustSet) {
    if (init->Body == nullptr) return;
    for (ast::Stmt* s : init->Body->Stmts) {
        if (mustSet.empty()) return;
        if (const auto* a = ast::As<ast::Assign>(s)) {
            const auto* f = ast::As<ast::Field>(a->Target);
            const auto* self = f ? ast::As<ast::Ident>(f->X) : nullptr;
            // Counts when the target is a field still owed and the value doesn't use self. Other
            // assignments to self, even to a field with a default, fall through to the check below
            // and end the scan.
            if (self && self->Name == "self" && mustSet.contains(f->Name) && !usesSelf(a->Value)) {
                mustSet.erase(f->Name);
                continue;
            }
        }
        // Statements without self or a return are passed over. A return ends the scan because init
        // could leave there with later fields still unset. An assignment inside an if doesn't
        // count, as it may not run.
        if (usesSelf(s) || hasReturn(s)) return;
    }
}

bool emptyList(const ast::Expr* e) {
    const auto* l = ast::As<ast::ListLit>(e);
    return l != nullptr && l->Elems.empty();
}

// An empty {} is parsed as a map literal even where a set is meant, so both kinds are accepted for
// either type.
bool emptyHashed(const ast::Expr* e) {
    if (const auto* m = ast::As<ast::MapLit>(e)) return m->Keys.empty();
    if (const auto* s = ast::As<ast::SetLit>(e)) return s->Elems.empty();
    return false;
}

const ast::Call* callNamed(const ast::Expr* e, std::string_view name) {
    const auto* c = ast::As<ast::Call>(e);
    return c != nullptr && c->Name == name ? c : nullptr;
}

// The index of the field in o.Fields, or -1 when the obj has none of that name.
int64_t fieldIndex(const Obj& o, std::string_view name) {
    for (size_t k = 0; k < o.Fields.size(); k++) {
        if (o.Fields[k].Name == name) return static_cast<int64_t>(k);
    }
    return -1;
}

}  // namespace

// Takes the last part of the path without its extension: lib/shapes.mivo gives shapes. Trailing
// slashes go first, so a/b/ gives b, and a path with nothing left gives a dot.
std::string moduleBase(const std::string& name) {
    std::string_view path = name;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    if (path.ends_with(".mivo")) path.remove_suffix(5);
    if (path.empty()) return ".";
    return std::string(path);
}

std::string fieldNames(const Obj& o) {
    if (o.Fields.empty()) return "no fields";
    std::string out;
    for (size_t k = 0; k < o.Fields.size(); k++) {
        if (k) out += ", ";
        out += o.Fields[k].Name;
    }
    return out;
}

// Leaves out init and names starting with two underscores. Sorting keeps the message the same
// whatever order Methods is walked in.
std::string methodNames(const Obj& o) {
    std::vector<std::string> names;
    for (const auto& [name, index] : o.Methods) {
        if (name != "init" && !name.starts_with("__")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (size_t k = 0; k < names.size(); k++) {
        if (k) out += ", ";
        out += names[k];
    }
    return out;
}

// ---- Declarations

namespace {

// A library obj that an abandoned attempt of the same compilation declared gets its record
// back, filled anew, so that restarts leave nothing behind in the registry.
Type registerObj(std::unique_ptr<Obj> o, std::unordered_map<std::string, Type>* earlier) {
    // Without a map of earlier objs, as for program modules, a new record is registered each time.
    // With one, a known name keeps its Type and just the record behind it is replaced.
    if (earlier == nullptr) return RegisterObj(std::move(o));
    if (auto it = earlier->find(o->Name); it != earlier->end()) {
        *it->second.Obj() = std::move(*o);
        return it->second;
    }
    // Copied before the move below, after which o no longer holds the obj.
    std::string name = o->Name;
    const Type t = RegisterObj(std::move(o));
    earlier->emplace(std::move(name), t);
    return t;
}

}  // namespace

// Makes the name and its Type known and nothing more. Traits and fields are added by objFields and
// methods by objMethods, so all objs must be declared before those run, or a field couldn't name
// an obj that comes later.
support::Error gen::declareObj(const ast::ObjDecl* d) {
    module& m = cur();
    const std::string& name = d->Name;
    if (Startup().IsReserved(name)) {
        return Errorf(d->Pos, "%s is a built-in name and cannot be an obj type", name);
    }
    if (Startup().Basic(name) != NoType) return Errorf(d->Pos, "%s is a built-in type", name);
    // objPos holds the positions of traits as well as objs, so traits tells which of the two took
    // the name.
    if (auto it = m.objPos.find(name); it != m.objPos.end()) {
        if (m.traits.contains(name)) {
            return Errorf(d->Pos, "%s is already a trait (declared at %s)", name, it->second);
        }
        return Errorf(d->Pos, "obj %s is already declared at %s", name, it->second);
    }
    if (auto it = m.names.find(name); it != m.names.end()) {
        return Errorf(d->Pos, "%s is an imported file (import at %s) and cannot be an obj type",
                      name, it->second->Pos);
    }
    auto o = std::make_unique<Obj>();
    // Objs of the main file keep their bare name; Circle in shapes.mivo becomes shapes.Circle.
    o->Name = mod == mainModule() ? name : moduleBase(m.Name) + "." + name;
    if (m.Internal) {
        for (const libraryRename& r : kRenames) {
            if (o->Name == r.formed) {
                o->Name = r.name;
                o->Opaque = r.opaque;
            }
        }
        // Ten is the length of http.grpc_, so http.grpc_x becomes grpc.x.
        if (o->Name.starts_with("http.grpc_")) o->Name = "grpc." + o->Name.substr(10);
    }
    o->Pub = d->Pub;
    o->File = mod;
    o->Doc = d->Doc;
    // Known from the start, so that literals and defaults of objs declared later can ask.
    for (const ast::FuncDecl* f : d->Methods) o->HasInit = o->HasInit || f->Name == "init";
    const Type t = registerObj(std::move(o), m.Internal ? libraryObjs : nullptr);
    // Keyed by the name as declared, not by o->Name, so lookups within the module don't depend on
    // the renaming above.
    m.objs[name] = t;
    m.objPos[name] = d->Pos;
    objDecl[t] = d->Pos;
    objAst[t] = d;
    return {};
}

support::Error gen::objFields(const ast::ObjDecl* d) {
    const Type t = cur().objs.at(d->Name);
    Obj* o = t.Obj();
    for (const ast::TypeExpr* te : d->Traits) {
        auto tt = resolveType(te);
        if (!tt) return tt.error();
        if (!tt->IsTrait()) {
            return Errorf(te->Pos,
                          "%s is not a trait; after obj %s: come the traits it is (obj %s: Shape "
                          "{ ... })",
                          te->String(), d->Name, d->Name);
        }
        // The resolved types are compared, not the written names.
        if (std::find(o->Traits.begin(), o->Traits.end(), tt.value()) != o->Traits.end()) {
            return Errorf(te->Pos, "%s is listed twice", te->String());
        }
        o->Traits.push_back(tt.value());
    }
    // Offsets count words and follow the order of declaration: fields of 1, 2 and 1 words start at
    // 0, 1 and 3.
    int64_t offset = 0;
    for (const ast::ObjFieldDecl& fd : d->Fields) {
        for (const ObjField& seen : o->Fields) {
            if (seen.Name == fd.Name) {
                return Errorf(fd.Pos, "field %s appears twice in obj %s (first at %s)", fd.Name,
                              d->Name, seen.Pos);
            }
        }
        auto ft = resolveType(fd.Type);
        if (!ft) return ft.error();
        ObjField f;
        f.Name = fd.Name;
        f.Type = ft.value();
        f.Offset = offset;
        f.Pos = fd.Pos;
        f.Doc = fd.Doc;
        f.Unshown = cur().Internal && unshown(o->Name, f.Name);
        offset += f.Type.Words();
        o->Fields.push_back(std::move(f));
        // Comes after push_back because refField reads the field from o->Fields and ignores an
        // index past its end.
        refField(t, static_cast<int64_t>(o->Fields.size()) - 1, fd.Pos);
    }
    // Recorded once the fields are known, so that the hover text lists them.
    refType(t, d->Pos, d->Name);
    return {};
}

// Works out the field defaults, then registers each method as a function with self in front, and
// last checks that init leaves no field unset. objFields must have run, since the k-th declared
// field is paired with o->Fields[k]. Returns the method declarations in order.
support::Result<std::vector<const ast::FuncDecl*>> gen::objMethods(const ast::ObjDecl* d) {
    const Type t = cur().objs.at(d->Name);
    Obj* o = t.Obj();
    std::map<std::string, lexer::Pos> members;
    // Fields and methods share one set of names, so a method can't repeat a field. callers of
    // x.name therefore never have to choose between the two.
    for (const ObjField& f : o->Fields) members.emplace(f.Name, f.Pos);

    for (size_t k = 0; k < d->Fields.size(); k++) {
        const ast::ObjFieldDecl& fd = d->Fields[k];
        if (fd.Default == nullptr) continue;
        ObjField& f = o->Fields[k];
        if (f.Type.IsOptional()) {
            // Accepted but not recorded, as an optional field starts as nil without it.
            if (const auto* id = ast::As<ast::Ident>(fd.Default); id && id->Name == "nil") continue;
            return Errorf(ast::Start(fd.Default),
                          "an optional field starts as nil: give it a value after making the "
                          "object (or make it %s, with this default)",
                          An(f.Type.Elem()));
        }
        // Defaults are worked out before the top-level code declares the locks they may name.
        locksAhead = true;
        auto def = objDefault(fd.Default, f.Name, f.Type);
        // Cleared before the error check, so that a failed default doesn't leave it set for later
        // code.
        locksAhead = false;
        if (!def) return def.error();
        f.Default = std::move(def).value();
    }

    std::vector<const ast::FuncDecl*> out;
    const ast::FuncDecl* init = nullptr;
    for (const ast::FuncDecl* md : d->Methods) {
        if (auto it = members.find(md->Name); it != members.end()) {
            return Errorf(md->Pos, "%s is already a field or method of obj %s (at %s)", md->Name,
                          d->Name, it->second);
        }
        members.emplace(md->Name, md->Pos);
        if (md->Name == "init") {
            if (md->Result != nullptr) {
                return Errorf(md->Pos,
                              "init makes the object and returns nothing: write fn init(...) { "
                              "... } without a result type");
            }
            init = md;
        }
        Func f;
        f.Name = (inLibrary() ? o->Name : d->Name) + "." + md->Name;
        // self takes slot 0, so the declared parameters start at 1. paramDefaults is given that 1,
        // and callWithSelf adds it to the argument's index.
        f.Params.push_back(t);
        f.ParamNames.push_back("self");
        for (const ast::Param& prm : md->Params) {
            if (prm.Name == "self") {
                return Errorf(prm.Pos,
                              "self is given to every method by itself; don't list it as a "
                              "parameter");
            }
            auto pt = resolveType(prm.Type);
            if (!pt) return pt.error();
            f.Params.push_back(pt.value());
            f.ParamNames.push_back(prm.Name);
        }
        f.Result = NoValue;
        if (md->Result != nullptr) {
            auto rt = resolveType(md->Result);
            if (!rt) return rt.error();
            f.Result = rt.value();
        }
        // The slot the function will get from the push_back below; nothing else may be appended to
        // p->Funcs before that.
        const auto index = static_cast<int64_t>(p->Funcs.size());
        if (auto err = paramDefaults(index, md->Params, f.Params, 1)) return err;
        p->Funcs.push_back(std::move(f));
        // funcPos, funcMod and funcPub run parallel to p->Funcs. Leaving one out would shift the
        // entries of all later functions.
        funcPos.push_back(md->Pos);
        funcMod.push_back(mod);
        funcPub.push_back(o->Pub);
        methodOf[index] = t;
        o->Methods[md->Name] = index;
        out.push_back(md);
    }

    if (init != nullptr) {
        // Collects the fields init has to set itself: those of obj or trait type without a
        // default. Optional fields start as nil, and a field of another type without a default is
        // an error at once.
        std::map<std::string, lexer::Pos> mustSet;
        for (const ObjField& f : o->Fields) {
            if (f.Default) continue;
            if (f.Type.IsObj() || f.Type.IsTrait()) {
                mustSet.emplace(f.Name, f.Pos);
            } else if (!f.Type.IsOptional()) {
                return Errorf(f.Pos,
                              "obj %s has init, so each field needs a default (it is set before "
                              "init runs): %s: %s = ...",
                              d->Name, f.Name, f.Type);
            }
        }
        // Whatever stays in mustSet is a field that init doesn't set in time.
        initSets(init, mustSet);
        // In field order, so the message names the same field every time.
        for (const ObjField& f : o->Fields) {
            if (mustSet.contains(f.Name)) {
                return Errorf(f.Pos,
                              "%s has no default, so init must set it first: self.%s = ... at "
                              "the start of init, before anything else uses self",
                              f.Name, f.Name);
            }
        }
    }
    return out;
}

// Turns a default into a stored value that needs no code to run. The cases go by the field's type:
// empty collections, obj literals, function names, an empty buffer, dates, and last the plain
// constants. Empty collections are recorded as a mark in Empty rather than as a value.
support::Result<ObjDefault> gen::objDefault(const ast::Expr* e, const std::string& field, Type t) {
    const lexer::Pos at = ast::Start(e);
    ObjDefault d;
    if (t.IsList() && emptyList(e)) {
        d.Empty = true;
        return d;
    }
    if ((t.IsMap() || t.IsSet()) && emptyHashed(e)) {
        d.Empty = true;
        return d;
    }
    if (const auto* lit = ast::As<ast::ObjLit>(e); lit && (t.IsObj() || t.IsTrait())) {
        auto lt = resolveType(lit->Type);
        if (!lt) return lt.error();
        const Type l = lt.value();
        // The literal must be of the field's own type, or of an obj that has the trait when the
        // field is a trait: Circle{...} is accepted for a Shape field.
        if (!(l == t || (t.IsTrait() && l.IsObj() && l.Is(t)))) {
            return Errorf(lit->Pos, "the default of %s must be %s, got %s", field, An(t), l);
        }
        const Obj* o = l.Obj();
        if (o->HasInit) {
            return Errorf(lit->Pos,
                          "%s has init, so it can't be a field's default (init would "
                          "have to run)",
                          o->Name);
        }
        std::set<int64_t> named;
        for (size_t k = 0; k < lit->Names.size(); k++) {
            const int64_t idx = fieldIndex(*o, lit->Names[k]);
            if (idx < 0) {
                return Errorf(lit->NamePos[k], "%s has no field %s (it has %s)", An(o->Name),
                              lit->Names[k], fieldNames(*o));
            }
            const ObjField& f = o->Fields[idx];
            // Nested literals go through the same rules, so a fixed value is required at any
            // depth.
            auto inner = objDefault(lit->Values[k], f.Name, f.Type);
            if (!inner) return inner.error();
            d.Fields[idx] = std::move(inner).value();
            named.insert(idx);
        }
        // The fields that need a value are read from the declaration: an obj declared later
        // has its defaults recorded only when its own methods pass comes.
        const ast::ObjDecl* decl = objAst.count(l) ? objAst.at(l) : nullptr;
        for (size_t k = 0; k < o->Fields.size(); k++) {
            const ObjField& f = o->Fields[k];
            const bool hasDefault = f.Default || (decl && decl->Fields.at(k).Default != nullptr);
            if (named.contains(static_cast<int64_t>(k)) || hasDefault || f.Type.IsOptional()) {
                continue;
            }
            return Errorf(lit->Pos, "%s needs a value for %s (it has no default)", An(o->Name),
                          f.Name);
        }
        // The obj is recorded when the field is a trait, because its type alone doesn't tell which
        // obj to make. Otherwise the field's type says it and Obj stays 0. objCycles relies on
        // this to find objs made through trait fields.
        d.Obj = t.IsTrait() ? l : Type(0);
        return d;
    }
    if (t.IsFunc()) {
        const auto* id = ast::As<ast::Ident>(e);
        // Only a plain name of a function in the current module is found here; a function literal
        // or any other expression ends in the error below.
        auto it = id ? cur().funcs.find(id->Name) : cur().funcs.end();
        if (it == cur().funcs.end()) {
            return Errorf(at, "the default of %s field must be the name of a function", An(t));
        }
        const Func& f = p->Funcs.at(it->second);
        const Type ft = FuncOf(f.Params, f.Result);
        // Parameters and result must match the field's type exactly, with no conversion.
        if (ft != t) return Errorf(at, "the default of %s must be %s, got %s", field, An(t), ft);
        d.Num = it->second;
        d.Str = f.Name;
        // Each new object of the type gets the function without an instruction naming it.
        reachFunc(it->second);
        return d;
    }
    if (t == TypeBuffer) {
        if (const ast::Call* c = callNamed(e, "buffer"); c && c->Args.empty()) {
            d.Empty = true;
            return d;
        }
    }
    if (t.IsDate()) {
        // The call has to be named like the type itself, so a date field takes date(...) and not
        // datetime(...).
        const ast::Call* c = callNamed(e, t.String());
        if (c == nullptr) {
            return Errorf(at, "the default of %s must be %s, made like %s(...) of fixed numbers",
                          field, An(t), t.String());
        }
        if (auto err = DateArgCount(t, c->Args.size(), c->Pos)) return err;
        auto folded = ConstDate(*this, c, t);
        if (!folded) return folded.error();
        // folded has two layers: an error for a date that can't be made, and an empty value when
        // the call isn't made of fixed values.
        if (!folded->has_value()) {
            return Errorf(at,
                          "a field's default must be a fixed value (literals, locked values and "
                          "operators on them), [] or {}, or an obj made of those");
        }
        d.Num = **folded;
        return d;
    }
    if (t != TypeInt && t != TypeByte && t != TypeBool && t != TypeStr && t != TypeFloat) {
        return Errorf(at,
                      "a field's default must be a fixed value, [] or {}, or an obj made of "
                      "those; %s field can't have this one",
                      An(t));
    }
    auto f = constValue(e, t);
    if (!f) {
        return Errorf(at,
                      "a field's default must be a fixed value (literals, locked values and "
                      "operators on them), [] or {}, or an obj made of those");
    }
    if (f->t != t) return Errorf(at, "the default of %s must be %s, got %s", field, An(t), f->t);
    d.Num = f->c.num;
    d.Str = f->c.str;
    return d;
}

// Walks the objs depth first to find one that would have to contain itself. Returns the file and
// the error. Without a cycle the error is empty and the file is 0, which is also a real index, so
// callers must test the error.
std::pair<int, support::Error> gen::objCycles() {
    enum mark { unvisited, onPath, done };
    std::unordered_map<Type, mark> marks;
    std::pair<int, support::Error> failure{0, {}};
    std::function<bool(Type, std::vector<std::string>&)> visit =
        [&](Type t, std::vector<std::string>& path) -> bool {
        const Obj* o = t.Obj();
        const mark m = marks[t];
        // All that this obj contains was walked before, so an obj shared by many fields is visited
        // once.
        if (m == done) return true;
        if (m == onPath) {
            // Reaching an obj still on the path closes a cycle. With A holding a B and B holding
            // an A, the path is A, B when A comes up again, and the chain reads A -> B -> A.
            std::string chain;
            for (const std::string& name : path) chain += name + " -> ";
            chain += o->Name;
            auto pos = objDecl.find(t);
            failure = {static_cast<int>(o->File),
                       Errorf(pos == objDecl.end() ? lexer::Pos{} : pos->second,
                              "obj %s contains itself (%s), so it could never be made; hold the "
                              "others in a list or map: [%s] = []",
                              o->Name, chain, o->Name)};
            return false;
        }
        // A default that is an obj literal given to a trait-typed field (in the field's own
        // default or in one nested in it) makes that obj with every object of t.
        std::function<bool(const ObjDefault&, std::vector<std::string>&)> made =
            [&](const ObjDefault& d, std::vector<std::string>& path) -> bool {
            if (d.Obj != 0 && d.Obj.IsObj() && !visit(d.Obj, path)) return false;
            for (const auto& [k, inner] : d.Fields) {
                if (!made(inner, path)) return false;
            }
            return true;
        };
        // Marked before its fields are walked, so that a field leading back to t is seen as a
        // cycle instead of recursing without end.
        marks[t] = onPath;
        path.push_back(o->Name);
        for (const ObjField& f : o->Fields) {
            // A list or map of the obj can start empty, so a field leads on when its type is
            // itself an obj, or when its default makes one.
            if (f.Type.IsObj() && !visit(f.Type, path)) return false;
            if (f.Default && !made(*f.Default, path)) return false;
        }
        path.pop_back();
        marks[t] = done;
        return true;
    };
    // Goes by module and statement order rather than by the hash maps, so the same program gets
    // the same error each time.
    for (const module& m : *mods) {
        for (const ast::Stmt* s : m.AST->Stmts) {
            const auto* d = ast::As<ast::ObjDecl>(s);
            if (d == nullptr) continue;
            auto it = m.objs.find(d->Name);
            if (it == m.objs.end()) continue;
            std::vector<std::string> path;
            if (!visit(it->second, path)) return failure;
        }
    }
    return failure;
}

// Without a module name the obj is looked up in the current module, whether it is pub or not. With
// one, the name leads to its import, the import's path to a module index, and the obj there must
// be pub. An unknown module, an unknown obj and one that isn't pub all give false, with no
// difference between them.
std::pair<Type, bool> gen::objNamed(const std::string& moduleName, const std::string& name) {
    module& m = cur();
    if (moduleName.empty()) {
        auto it = m.objs.find(name);
        if (it == m.objs.end()) return {0, false};
        return {it->second, true};
    }
    auto imp = m.names.find(moduleName);
    if (imp == m.names.end()) return {0, false};
    auto idx = m.Imports.find(imp->second->Path);
    if (idx == m.Imports.end()) return {0, false};
    const module& from = (*mods)[idx->second];
    auto it = from.objs.find(name);
    if (it == from.objs.end() || !it->second.Obj()->Pub) return {0, false};
    return {it->second, true};
}

// ---- Objects in code

support::Result<Type> gen::objLit(const ast::ObjLit* lit) {
    auto rt = resolveType(lit->Type);
    if (!rt) return rt;
    const Type t = rt.value();
    const std::string written = lit->Type->String();
    if (!t.IsObj() || t.IsTuple()) {
        return Errorf(lit->Pos, "%s is not an obj type; only objs are made with %s { ... }",
                      written, written);
    }
    const Obj* o = t.Obj();
    if (o->HasInit) {
        // A method of t itself may write the plain literal, for which init doesn't run; elsewhere
        // the caller is sent to the form that runs init.
        auto owner = methodOf.find(fn);
        if (owner == methodOf.end() || owner->second != t) {
            return Errorf(lit->Pos, "%s has init: make one with %s(...), so that init runs",
                          o->Name, written);
        }
    }
    // The new object stays on the stack while the fields are set: each value is pushed above it
    // and stored by OBJ_INIT, and what is left at the end is the literal's value.
    emit(NEW_OBJ, 0, t);
    std::map<std::string, lexer::Pos> given;
    for (size_t k = 0; k < lit->Names.size(); k++) {
        const std::string& name = lit->Names[k];
        if (auto it = given.find(name); it != given.end()) {
            return Errorf(lit->NamePos[k], "%s is given twice (first at %s)", name, it->second);
        }
        given.emplace(name, lit->NamePos[k]);
        const int64_t idx = fieldIndex(*o, name);
        if (idx < 0) {
            return Errorf(lit->NamePos[k], "%s has no field %s (it has %s)", An(o->Name), name,
                          fieldNames(*o));
        }
        refField(t, idx, lit->NamePos[k]);
        const Type ft = o->Fields[idx].Type;
        // The field's type is passed as the wanted one, so that a literal such as [] can take its
        // type from the field. The result is still checked, since a wanted type doesn't force one.
        auto vt = value(lit->Values[k], ft);
        if (!vt) return vt;
        if (vt.value() != ft) {
            return Errorf(ast::Start(lit->Values[k]), "the field %s of %s is %s, got %s", name,
                          An(o->Name), An(ft), vt.value());
        }
        emit(OBJ_INIT, t, idx, ft);
    }
    // Runs after the loop, when it is known which fields were given. Fields with a default and
    // optional fields may be left out.
    for (const ObjField& f : o->Fields) {
        if (given.contains(f.Name) || f.Default || f.Type.IsOptional()) continue;
        return Errorf(lit->Pos, "%s needs a value for %s (it has no default)", An(o->Name), f.Name);
    }
    return t;
}

// Compiles the form Name(args), which makes the object and runs its init. An obj without init is
// refused, as its fields are given by name in a literal instead.
support::Result<Type> gen::construct(Type t, const std::vector<ast::Expr*>& args, lexer::Pos pos) {
    const Obj* o = t.Obj();
    refType(t, pos, o->Name);
    if (!o->HasInit) {
        return Errorf(pos, "%s has no init; make one with %s { field: value, ... }", o->Name,
                      o->Name);
    }
    emit(NEW_OBJ, 0, t);
    // init takes one copy of the object as self and returns nothing, so the second copy remains as
    // the value of the expression.
    emit(DUP, 0, 0, t);
    if (auto err = callWithSelf(o->Methods.at("init"), args, pos)) return err;
    return t;
}

// Expects the receiver on the stack already, as slot 0 of the call. Pushes the arguments above it,
// with those left out filled in by withDefaults, and then calls.
support::Error gen::callWithSelf(int64_t index, const std::vector<ast::Expr*>& args,
                                 lexer::Pos pos) {
    auto list = withDefaults(index, args, 1, pos, p->Funcs.at(index).Name);
    if (!list) return list.error();
    for (size_t k = 0; k < list->size(); k++) {
        const ast::Expr* arg = (*list)[k];
        // Looked up anew for each argument: if value adds a function to p->Funcs, a reference held
        // across that call could dangle. The 1 skips self.
        const Type want = p->Funcs.at(index).Params.at(k + 1);
        auto t = value(arg, want);
        if (!t) return t.error();
        if (t.value() != want) {
            const Func& f = p->Funcs.at(index);
            return Errorf(ast::Start(arg), "argument %s of %s must be %s, got %s",
                          f.ParamNames.at(k + 1), f.Name, An(want), t.value());
        }
    }
    emit(CALL, index, at(pos));
    return {};
}

// A method of a library obj: the receiver and the arguments are evaluated first, each into a
// variable of its own, so their errors keep their own lines; only the call into library code
// runs inside the shield, which raises its errors again at the program's call.
support::Error gen::shieldedMethod(int64_t index, const ast::MethodCall* c) {
    auto list = withDefaults(index, c->Args, 1, c->Pos, p->Funcs.at(index).Name);
    if (!list) return list.error();
    const std::vector<const ast::Expr*>& args = list.value();
    // Evaluates slot i of the call, where 0 is the receiver. Params counts self too, so it takes i
    // as it is, while args takes i - 1: slot 2 uses args[1] and Params[2].
    auto one = [&](size_t i) -> support::Error {
        if (i == 0) {
            auto r = value(c->X, NoType);
            return r ? support::Error() : r.error();
        }
        const ast::Expr* arg = args[i - 1];
        const Type want = p->Funcs.at(index).Params.at(i);
        auto t = value(arg, want);
        if (!t) return t.error();
        if (t.value() != want) {
            const Func& f = p->Funcs.at(index);
            return Errorf(ast::Start(arg), "argument %s of %s must be %s, got %s",
                          f.ParamNames.at(i), f.Name, An(want), t.value());
        }
        return {};
    };
    auto where = [&](size_t i) { return i == 0 ? ast::Start(c->X) : ast::Start(args[i - 1]); };
    // One slot more than the arguments, for the receiver.
    return heldCall(index, args.size() + 1, one, where, c->Pos);
}

// Compiles x.name(args) for an object, where name is a method or a field holding a function. Other
// names end in one of the two errors at the bottom, which tell a plain field from an unknown name.
static support::Result<Type> objMethod(gen& g, const ast::MethodCall* c, Type t, bool asStmt) {
    const Obj* o = t.Obj();
    if (auto err = DbArgs(g, c, t)) return err;
    auto m = o->Methods.find(c->Name);
    const int64_t fi = fieldIndex(*o, c->Name);
    if (m == o->Methods.end() && fi >= 0 && o->Fields[fi].Type.IsFunc()) {
        const Type ft = o->Fields[fi].Type;
        // Handed to callValue instead of being run here, so that callValue decides when the
        // function is fetched from the object.
        auto push = [&]() -> support::Error {
            auto r = g.value(c->X, NoType);
            if (!r) return r.error();
            g.emit(GET_FIELD, t, fi, ft);
            return {};
        };
        return g.callValue(ft, c->Args, c->Pos, asStmt, push, describe(c->X) + "." + c->Name);
    }
    if (m != o->Methods.end()) {
        const int64_t index = m->second;
        const Type result = g.p->Funcs.at(index).Result;
        if (!asStmt && result == NoValue) {
            return Errorf(c->Pos, "%s does not return a value", g.p->Funcs.at(index).Name);
        }
        // Program code calling into a library obj goes through the shield. Calls within the
        // library, and calls to the program's own objs, push the receiver and then the arguments
        // directly.
        if (InternalType(g, t) && !g.inLibrary()) {
            g.refFunc(index, c->Pos, c->Name);
            if (auto err = g.shieldedMethod(index, c)) return err;
        } else {
            auto r = g.value(c->X, NoType);
            if (!r) return r;
            g.refFunc(index, c->Pos, c->Name);
            if (auto err = g.callWithSelf(index, c->Args, c->Pos)) return err;
        }
        // A statement must leave nothing on the stack, so an unused result is dropped by its width
        // in words. Its type goes along only when it is a counted one.
        if (asStmt && result != NoValue) {
            g.emit(DROP, result.Words(), 0, result.Counted() ? result : Type(0));
        }
        return result;
    }
    if (fi < 0) return Errorf(c->Pos, "%s has no method %s", An(o->Name), c->Name);
    return Errorf(c->Pos, "%s is a field of %s, not a method: use %s.%s", c->Name, o->Name,
                  describe(c->X), c->Name);
}

// Finds the index of a field for both reading and setting, and records the reference. x is used
// for the error text alone; no code is emitted for it here.
support::Result<int64_t> gen::objField(Type t, const std::string& name, lexer::Pos pos,
                                       const ast::Expr* x) {
    const Obj* o = t.Obj();
    // Tested before the lookup, so even a name that exists is refused and the answer lists the
    // methods.
    if (o->Opaque && !inLibrary()) {
        return Errorf(pos, "%s has no fields to use; it has methods: %s", An(o->Name),
                      methodNames(*o));
    }
    if (const int64_t k = fieldIndex(*o, name); k >= 0) {
        refField(t, k, pos);
        return k;
    }
    if (o->Methods.contains(name)) {
        return Errorf(pos, "%s is a method of %s; call it: %s.%s()", name, o->Name, describe(x),
                      name);
    }
    return Errorf(pos, "%s has no field %s (it has %s)", An(o->Name), name, fieldNames(*o));
}

// The name is checked before the receiver is compiled, so an unknown field emits no code.
// GET_FIELD then takes the object from the stack and leaves the field's value.
support::Result<Type> gen::objFieldRead(const ast::Field* f, Type t) {
    auto k = objField(t, f->Name, f->Pos, f->X);
    if (!k) return k.error();
    auto r = value(f->X, NoType);
    if (!r) return r;
    const Type ft = t.Obj()->Fields.at(k.value()).Type;
    emit(GET_FIELD, t, k.value(), ft);
    return ft;
}

support::Error gen::setField(const ast::Assign* a, const ast::Field* f, Type t) {
    auto k = objField(t, f->Name, f->Pos, f->X);
    if (!k) return k.error();
    // The object is pushed before the new value, so its expression runs first, and SET_FIELD finds
    // the value on top of the object.
    auto r = value(f->X, NoType);
    if (!r) return r.error();
    const Obj* o = t.Obj();
    const Type ft = o->Fields.at(k.value()).Type;
    auto vt = value(a->Value, ft);
    if (!vt) return vt.error();
    if (vt.value() != ft) {
        return Errorf(ast::Start(a->Value), "the field %s of %s is %s, got %s", f->Name,
                      An(o->Name), An(ft), vt.value());
    }
    emit(SET_FIELD, t, k.value(), ft);
    return {};
}

namespace {

// The result of the obj's method or function field of that name; a name it lacks is guessed a
// str. The library's renamed html setters and a socket's typed sends give nothing; a socket's
// read keeps its ?str here.
inferred inferObjMethod(gen& g, const ast::MethodCall* c, Type t) {
    const std::string& name = c->Name;
    const Obj* o = t.Obj();
    if (HtmlMethod(g, c, t)->Name != name) return {NoValue, false, {}};
    auto result = [&](int64_t fn) -> inferred {
        return {g.p->Funcs.at(static_cast<size_t>(fn)).Result, false, {}};
    };
    // NoType is passed because inference has no wanted type to choose by. If the changed name
    // isn't a method of the obj, the lookup goes on with the name as written.
    if (const std::string& sname = SocketMethod(g, c, t, NoType)->Name; sname != name) {
        if (auto it = o->Methods.find(sname); it != o->Methods.end()) return result(it->second);
    }
    if (auto it = o->Methods.find(name); it != o->Methods.end()) return result(it->second);
    for (const ObjField& f : o->Fields) {
        // A field of another type can't be called, so it is passed over here and objMethod reports
        // it when the call is compiled.
        if (f.Name == name && f.Type.IsFunc()) return {f.Type.Sig().Result, false, {}};
    }
    return {TypeStr, false, {}};
}

support::Result<Type> lowerObjMethod(gen& g, const ast::MethodCall* c, Type t, Type want,
                                     bool asStmt) {
    // SocketMethod sees the call first, with the wanted type, and HtmlMethod gets its result, so
    // objMethod works with the final name. inferObjMethod asks the same two helpers and must stay
    // in step with this, or the inferred type would differ from the compiled one.
    auto r = objMethod(g, HtmlMethod(g, SocketMethod(g, c, t, want), t), t, asStmt);
    if (!r) return htmlNames(r.error());
    return r;
}

constexpr BuiltinCall kObjCalls[] = {
    {.recv = Receiver::Obj, .infer = inferObjMethod, .lower = lowerObjMethod},
};

}  // namespace

// constinit fixes the span at compile time, so it is ready before static constructors in other
// files run.
constinit const std::span<const BuiltinCall> ObjCalls = kObjCalls;

}  // namespace mivo::ir
