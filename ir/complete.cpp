// Completion for editors: when the compiler reaches the node at the editor's cursor, it gathers
// what may stand there, stores it in Program.Completion and ends the compilation with the
// completion sentinel.
#include <algorithm>

#include "ir/gen.h"
#include "ir/members.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

namespace {

// Gathers the names, types or members that may stand at the editor's cursor. The compiler asks
// completing() whether a node is the one at the cursor, then calls the gatherer that fits the
// place: names, types, a file's types or members. Each gatherer builds a raw item list and hands
// it to complete(), which sorts, filters and stores it and returns the sentinel as an error. That
// error has to be passed up unchanged, since it is what stops the compilation. Only
// completeMember() can end otherwise, with the error of an expression it can't infer.
constexpr std::string_view kBuiltins[][3] = {
    {"print", "function", "print(value)"},
    {"prompt", "function", "prompt(text): str (or the type it is assigned to)"},
    {"flag", "function", "flag(name, default): the default's type"},
    {"file", "function", "file(path): file"},
    {"free", "function", "free(variable)"},
    {"convert", "function", "convert(value): the type it is assigned to"},
    {"len", "function", "len(list or map or set or str or buffer): int"},
    {"remove", "function", "remove(list, index) / remove(map, key) / remove(set, value)"},
    {"has", "function", "has(map, key) / has(set, value): bool"},
    {"union", "function", "union(a, b): set"},
    {"intersect", "function", "intersect(a, b): set"},
    {"diff", "function", "diff(a, b): set"},
    {"error", "function", "error(code, message): error"},
    {"buffer", "function", "buffer() / buffer(bytes): buffer"},
    {"wait", "function",
     "wait(list, f[, at once]): a list of f's results / wait(seconds) / wait()"},
    {"spawn", "function", "spawn(f, arguments...): f runs beside the program"},
    {"fill", "function", "fill(object, json): sets its fields from the JSON's keys"},
    {"schema", "function", "schema(ObjType): json, its JSON Schema (for AI tools and answers)"},
    {"shell", "function", "shell(command) / shell([program, arguments...]): str, what it wrote"},
    {"true", "value", "true: bool"},
    {"false", "value", "false: bool"},
    {"nil", "value", "nil: no error, no object"},
};

// Members that library objs keep for their own machinery.
constexpr std::string_view kHiddenMembers[] = {"aim", "chain", "hop", "once", "send", "target"};

// Asked only for objs of library modules; a program's own obj may have a field called send and
// still see it listed.
bool hiddenMember(std::string_view name) {
    return std::find(std::begin(kHiddenMembers), std::end(kHiddenMembers), name) !=
           std::end(kHiddenMembers);
}

// Sorted by name for a stable listing: the function index order is the declaration order.
template <class Map>
std::vector<std::pair<std::string, typename Map::mapped_type>> sortedEntries(const Map& m) {
    std::vector<std::pair<std::string, typename Map::mapped_type>> out(m.begin(), m.end());
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace

bool gen::completing(lexer::Pos pos) {
    return completeAt.Line != 0 && pos == completeAt && !inLibrary() && mod == mainModule();
}

support::Error gen::complete(bool member, std::vector<Item> items) {
    // The sort must be stable: items of one name stay in the order they were gathered, and the
    // loop below keeps the first. Gatherers therefore push what hides before what is hidden, e.g.
    // a variable print before the builtin print.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.Name < b.Name; });
    std::vector<Item> kept;
    for (Item& it : items) {
        // Names that start with two underscores are never offered, whichever gatherer supplied
        // them.
        if (it.Name.starts_with("__")) continue;
        // After the sort equal names are neighbours, so comparing with the last kept item finds
        // every duplicate.
        if (!kept.empty() && kept.back().Name == it.Name) continue;
        kept.push_back(std::move(it));
    }
    p->Completion = Completion{member, std::move(kept)};
    return completionFound();
}

// The objs and traits of the current module, public or not. The basic type names come along only
// where a type is expected: completeTypes() asks for them, completeNames() does not.
std::vector<Item> gen::typeItems(bool builtins) {
    std::vector<Item> items;
    const module& m = cur();
    for (const auto& [name, t] : sortedEntries(m.objs)) {
        items.push_back({name, "type", objItemInfo(name, t)});
    }
    for (const auto& [name, t] : sortedEntries(m.traits)) {
        items.push_back({name, "type", traitInfo(t)});
    }
    if (builtins) {
        for (std::string_view name : kBasicNames) {
            items.push_back({std::string(name), "type", "a built-in type"});
        }
    }
    return items;
}

support::Error gen::completeNames() {
    std::vector<Item> items;
    // Walks from the last scope to the first, so that an inner variable is pushed before an outer
    // one of the same name and survives in complete(). Counting from size() and reading i - 1
    // keeps the unsigned index from wrapping and handles an empty list.
    for (size_t i = scopes.size(); i > 0; i--) {
        for (const variable* v : scopes[i - 1].vars()) {
            if (!plainName(v->name)) continue;
            items.push_back({v->name, "variable", support::Format("%s: %s", v->name, v->typ)});
        }
    }
    const module& m = cur();
    for (const auto& [name, c] : sortedEntries(m.consts)) {
        items.push_back({name, "value", support::Format("lock %s: %s", name, c.typ)});
    }
    for (const auto& [name, index] : sortedEntries(m.funcs)) {
        items.push_back({name, "function", signature(index)});
    }
    for (Item& it : typeItems(false)) items.push_back(std::move(it));
    for (const auto& [name, imp] : sortedEntries(m.names)) {
        items.push_back({name, "file", support::Format("import %q", imp->Path)});
    }
    // Pushed after the program's own names, so a function or variable that shares a builtin's name
    // is the one listed.
    for (const auto& b : kBuiltins) {
        items.push_back({std::string(b[0]), std::string(b[1]), std::string(b[2])});
    }
    for (const std::string& name : Startup().ModuleNames) {
        // A module's name counts as the module only while lookup() finds nothing under it;
        // completeMember() applies the same test before it lists a module's items.
        if (lookup(name) != nullptr) continue;
        items.push_back({name, "module", name + ": built in"});
    }
    return complete(false, std::move(items));
}

support::Error gen::completeTypes() {
    std::vector<Item> items = typeItems(true);
    // Imported files are offered beside the types because their types are written through the
    // file's name.
    for (const auto& [name, imp] : sortedEntries(cur().names)) {
        items.push_back({name, "file", "an imported file: " + name + ".Type"});
    }
    return complete(false, std::move(items));
}

// Types of another file, for a cursor behind that file's name, hence member = true and public
// types only. m indexes *mods without a check, so it must be a valid module index.
support::Error gen::completeModuleTypes(int m) {
    std::vector<Item> items;
    const module& from = (*mods)[m];
    for (const auto& [name, t] : sortedEntries(from.objs)) {
        if (t.Obj()->Pub) items.push_back({name, "type", objItemInfo(name, t)});
    }
    for (const auto& [name, t] : sortedEntries(from.traits)) {
        if (t.Trait()->Pub) items.push_back({name, "type", traitInfo(t)});
    }
    return complete(true, std::move(items));
}

// Tries the meanings of the expression before the dot in turn: a built-in module, a range, an
// imported file and last a plain value. The first that fits decides the list.
support::Error gen::completeMember(const ast::Expr* x) {
    if (const auto* id = ast::As<ast::Ident>(x); id && lookup(id->Name) == nullptr) {
        if (const std::vector<Item>* items = Startup().Items(id->Name)) {
            return complete(true, *items);
        }
    }
    // A range offers only what has not been applied yet: (1..10).down() still has step and walk,
    // but no second down.
    if (auto spec = rangeOf(x); spec && spec->r != nullptr) {
        std::vector<Item> items;
        items.push_back({"walk", "method", "walk(i) { ... }: each number, the end included"});
        if (!spec->down) items.push_back({"down", "method", "down(): count down, (10..0).down()"});
        if (spec->step == nullptr) {
            items.push_back({"step", "method", "step(n: int): count n at a time"});
        }
        return complete(true, std::move(items));
    }
    // A negative index means that x names no file, and the expression is then treated as a value.
    if (int m = moduleOf(x, false); m >= 0) {
        std::vector<Item> items;
        const module& from = (*mods)[m];
        for (const auto& [name, index] : sortedEntries(from.funcs)) {
            // Being public is not enough: the function must also belong to module m, so an entry
            // that points to another module's function is left out.
            if (funcPub.at(index) && funcMod.at(index) == m) {
                items.push_back({name, "function", signature(index)});
            }
        }
        if (from.hasVars) {
            for (const variable* v : from.vars.vars()) {
                if (from.pubVars.contains(v->name) && plainName(v->name)) {
                    items.push_back(
                        {v->name, "variable", support::Format("%s: %s", v->name, v->typ)});
                }
            }
        }
        for (const auto& [name, c] : sortedEntries(from.consts)) {
            if (c.pub)
                items.push_back({name, "value", support::Format("lock %s: %s", name, c.typ)});
        }
        for (const auto& [name, t] : sortedEntries(from.objs)) {
            if (t.Obj()->Pub) items.push_back({name, "type", objItemInfo(name, t)});
        }
        for (const auto& [name, t] : sortedEntries(from.traits)) {
            if (t.Trait()->Pub) items.push_back({name, "type", traitInfo(t)});
        }
        return complete(true, std::move(items));
    }
    // Only the type is needed, so the expression is inferred and not compiled as a value. If that
    // fails, its error is returned and no completion is stored.
    inferred i = infer(x);
    if (i.err) return i.err;
    return complete(true, members(i.t));
}

std::vector<Item> gen::members(Type t) {
    std::vector<Item> items;
    if (t.IsObj()) {
        const Obj* o = t.Obj();
        // The range test comes first because File is used as an index right after it; an obj whose
        // File lies outside the modules counts as not from a library.
        const bool library = o->File >= 0 && o->File < static_cast<int64_t>(mods->size()) &&
                             (*mods)[static_cast<size_t>(o->File)].Internal;
        const bool showFields = !o->Opaque && !(library && o->Name == "http");
        if (showFields) {
            for (const ObjField& f : o->Fields) {
                if (library && hiddenMember(f.Name)) continue;
                items.push_back({f.Name, "field", support::Format("%s: %s", f.Name, f.Type)});
            }
        }
        for (const auto& [name, index] : o->Methods) {
            // init runs when the obj is made, as in P(1), and so is not offered on a value.
            if (name == "init" || (library && hiddenMember(name))) continue;
            items.push_back({name, "method", signature(index)});
        }
        return items;
    }
    if (t.IsTrait()) {
        const Trait* r = t.Trait();
        for (const TraitMethod& m : r->Methods) {
            // Drops the leading "fn " of the signature to put the trait's name in front: area of
            // Shape turns from "fn area(): int" into "fn Shape.area(): int".
            items.push_back({m.Name, "method", "fn " + r->Name + "." + m.Signature().substr(3)});
        }
        return items;
    }
    return builtinMembers(t);
}

}  // namespace mivo::ir
