// The compiler's entry and driver: the attempts over library modules, the passes over all
// modules in their fixed order, and what becomes of compile errors in each mode.
#include "ir/compile.h"

#include <array>
#include <string_view>
#include <unordered_set>

#include "ir/gen.h"
#include "ir/library.h"
#include "ir/startup.h"
#include "ir/subops.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "support/format.h"

namespace mivo::ir {

namespace {

// Below this many instructions the code grows as it goes: a small program's few pages are
// not worth a guess.
constexpr size_t kReservedCode = size_t{1} << 16;

// A parsed library text with its parts: the parts' nodes live in their own trees, which the
// module's tree keeps alive.
struct libraryTree {
    ast::Program main;
    std::vector<ast::Program> parts;
};

ast::Program parseLibrary(std::string_view name, std::string_view text) {
    lexer::TokenStream tokens(text);
    auto tree = parser::Parse(tokens);
    if (!tree) Faultf("%s: %s", name, tree.error().Message());
    return std::move(tree).value();
}

Module libraryModule(const LibraryText& lib) {
    auto holder = std::make_shared<libraryTree>();
    holder->main = parseLibrary(lib.name, lib.text);
    for (const auto& [partName, partText] : lib.parts) {
        holder->parts.push_back(parseLibrary(partName, partText));
        const ast::Program& part = holder->parts.back();
        holder->main.Stmts.insert(holder->main.Stmts.end(), part.Stmts.begin(), part.Stmts.end());
    }
    Module m;
    m.Name = std::string(lib.name);
    m.AST = std::shared_ptr<ast::Program>(holder, &holder->main);
    m.Internal = true;
    return m;
}

// One attempt's outcome: the program (absent when the attempt was abandoned, or stopped in
// normal mode), the error, and the library module it asked for.
struct attempt {
    std::unique_ptr<Program> program;
    support::Error error;
    std::string need;
};

// The statements of a module's top-level code that run: all of them, not copied (a large
// file's list is megabytes), or for the module under test of a test file only its lock
// declarations, gathered in locks.
const std::vector<ast::Stmt*>& topLevel(const module& m, std::vector<ast::Stmt*>& locks) {
    if (!m.Bare) return m.AST->Stmts;
    for (ast::Stmt* s : m.AST->Stmts) {
        if (const auto* d = ast::As<ast::VarDecl>(s); d && d->Lock) locks.push_back(s);
    }
    return locks;
}

// The driver over all modules of one attempt. In normal mode an error means no program.
support::Error compileModules(const std::vector<Module>& modules, bool partial, lexer::Pos at,
                              Program& prog, const LibrarySetup& setup,
                              std::unordered_map<std::string, Type>& libraryObjs) {
    std::vector<module> mods(modules.size());
    gen g;
    g.p = &prog;
    g.lib = &setup;
    g.libraryObjs = &libraryObjs;
    g.fn = -1;
    g.completeAt = at;
    g.mods = &mods;
    g.reachedOnly = setup.reachedOnly;
    g.keepsListing = !setup.reachedOnly;
    for (const Module& m : modules) prog.Files.push_back(m.Name);
    for (size_t i = 0; i < modules.size(); i++) {
        static_cast<Module&>(mods[i]) = modules[i];
        mods[i].index = static_cast<int>(i);
        if (!mods[i].AST) Faultf("module %s has no syntax tree", mods[i].Name);
        if (mods[i].Internal) g.internal[mods[i].Name] = static_cast<int>(i);
    }
    // Room for a large program's code at once: growth by doubling would leave its code in the
    // heap about twice over, and room past the end is never touched. A tree takes a few dozen
    // bytes for each instruction made from it; one per 16 bytes leaves room to spare.
    size_t treeBytes = 0;
    for (const Module& m : modules) treeBytes += m.AST->Nodes.Used();
    if (treeBytes / 16 > kReservedCode) prog.Code.reserve(treeBytes / 16);
    const int count = static_cast<int>(mods.size());
    auto enter = [&](int m) {
        g.mod = m;
        g.file = mods[m].Name;
    };

    // Pass 1: import names, obj and trait types.
    for (int m = 0; m < count; m++) {
        enter(m);
        g.share(mods[m]);
        if (auto err = g.importNames(mods[m])) return g.wrapIn(err, m);
        for (const ast::Stmt* s : mods[m].AST->Stmts) {
            support::Error err;
            if (const auto* o = ast::As<ast::ObjDecl>(s)) err = g.declareObj(o);
            if (const auto* t = ast::As<ast::TraitDecl>(s)) err = g.declareTrait(t);
            if (err) return g.wrapIn(err, m);
        }
    }
    // Pass 2: fields and the traits objs claim; trait methods.
    for (int m = 0; m < count; m++) {
        enter(m);
        for (const ast::Stmt* s : mods[m].AST->Stmts) {
            support::Error err;
            if (const auto* o = ast::As<ast::ObjDecl>(s)) err = g.objFields(o);
            if (const auto* t = ast::As<ast::TraitDecl>(s)) err = g.traitMethods(t);
            if (err) return g.wrapIn(err, m);
        }
    }
    // Pass 3: functions.
    for (int m = 0; m < count; m++) {
        enter(m);
        g.share(mods[m]);
        for (const ast::Stmt* s : mods[m].AST->Stmts) {
            if (const auto* f = ast::As<ast::FuncDecl>(s)) {
                if (auto err = g.declareFunc(f)) return g.wrapIn(err, m);
                g.decls.push_back(f);
            }
        }
    }
    // Pass 4: obj methods.
    for (int m = 0; m < count; m++) {
        enter(m);
        for (const ast::Stmt* s : mods[m].AST->Stmts) {
            if (const auto* o = ast::As<ast::ObjDecl>(s)) {
                auto methods = g.objMethods(o);
                if (!methods) return g.wrapIn(methods.error(), m);
                g.decls.insert(g.decls.end(), methods->begin(), methods->end());
            }
        }
    }
    if (auto [m, err] = g.objCycles(); err) return g.wrapIn(err, m);
    // Pass 5: trait conformance.
    for (int m = 0; m < count; m++) {
        enter(m);
        for (const ast::Stmt* s : mods[m].AST->Stmts) {
            if (const auto* o = ast::As<ast::ObjDecl>(s)) {
                if (auto err = g.checkTraits(o)) return g.wrapIn(err, m);
            }
        }
    }

    // Errors from here on are collected in editor mode.
    g.partial = partial;

    // Pass 6: the top-level code of every module, in one frame.
    for (int m = 0; m < count; m++) {
        enter(m);
        g.scopes.clear();
        g.marks.clear();
        g.ended.clear();
        g.freed.clear();
        g.globals.clear();
        g.openScope();
        g.share(mods[m]);
        std::vector<ast::Stmt*> locks;
        if (auto err = g.stmts(topLevel(mods[m], locks)); err && !g.note(err)) {
            return g.wrapIn(err, m);
        }
        mods[m].vars = std::move(g.scopes.front());
        mods[m].hasVars = true;
        mods[m].pubVars = std::move(g.pubVars);
        g.pubVars.clear();
    }
    g.scopes.clear();
    g.marks.clear();

    if (auto err = g.resolveDefaults(); err && !g.note(err)) return g.wrapIn(err, g.mod);

    // The modules' top-level variables live to the end of the program.
    for (const module& m : mods) {
        for (const variable* v : m.vars.vars()) {
            if (v->typ.Counted()) {
                g.emit(DROP_VAR, v->slot, int64_t(DropVarSub::AtEnd), v->typ, v->name);
            }
        }
    }
    g.emit(HALT);
    prog.Slots = g.maxSlots;

    // Function bodies, also those added while bodies compile. When only what is reached is
    // lowered, a library function waits until code lowered before it names it; the rounds
    // end when one lowers nothing new. The program's own functions all compile, in their
    // order, so their errors come as they always do.
    std::vector<bool> lowered;
    for (bool again = true; again;) {
        again = false;
        for (size_t w = 0; w < g.decls.size(); w++) {
            if (lowered.size() <= w) lowered.resize(w + 1);
            const int64_t index = static_cast<int64_t>(w);
            if (lowered[w] || (g.reachedOnly && mods[g.funcMod[w]].Internal && !g.isReached(index)))
                continue;
            lowered[w] = true;
            again = g.reachedOnly;
            enter(g.funcMod[w]);
            const bool afterErrors = !prog.Errors.empty();
            auto err = g.guarded(afterErrors, [&] { return g.function(index, g.decls[w]); });
            if (err && !g.note(err)) return g.wrapIn(err, g.mod);
        }
    }
    for (size_t w = 0; w < g.decls.size(); w++) {
        if (!lowered[w]) g.noBody(static_cast<int64_t>(w));
    }
    if (!prog.Errors.empty()) return prog.Errors.front();
    return {};
}

void tryCompile(const std::vector<Module>& list, bool partial, lexer::Pos at,
                const LibrarySetup& setup, std::unordered_map<std::string, Type>& libraryObjs,
                attempt& out) {
    out.program = std::make_unique<Program>();
    try {
        out.error = compileModules(list, partial, at, *out.program, setup, libraryObjs);
        if (out.error && !partial) out.program.reset();
    } catch (const needModule& n) {
        out.program.reset();
        out.error = {};
        out.need = n.name;
    }
}

// Attempts until one asks for no missing library module. Faults pass through; `out` keeps
// the last attempt, so the caller still has the program built so far. The obj types that the
// library modules declared in an abandoned attempt are declared again by the next one, which
// takes over their records instead of registering new ones.
int compileAll(const std::vector<Module>& modules, bool partial, lexer::Pos at,
               const LibrarySetup& setup, attempt& out) {
    const LibraryTable& table = *setup.table;
    std::unordered_set<std::string> needed(setup.preload.begin(), setup.preload.end());
    std::unordered_map<std::string, Type> libraryObjs;
    for (int attempts = 1;; attempts++) {
        std::vector<Module> list;
        for (const LibraryText& lib : table) {
            if (needed.contains(lib.name)) list.push_back(libraryModule(lib));
        }
        const int shift = static_cast<int>(list.size());
        for (const Module& m : modules) {
            Module copy = m;
            for (auto& [path, index] : copy.Imports) index += shift;
            if (copy.Sees > 0) copy.Sees += shift;
            list.push_back(std::move(copy));
        }
        out = attempt{};
        tryCompile(list, partial, at, setup, libraryObjs, out);
        if (out.need.empty()) return attempts;
        // A request the table can't meet would start the same attempt forever.
        bool known = false;
        for (const LibraryText& lib : table) known = known || lib.name == out.need;
        if (!known || !needed.insert(out.need).second) {
            Faultf("no library module %s to compile into the program", out.need);
        }
    }
}

support::Error faultError(std::string_view text) {
    return support::NewError("ir: " + std::string(text));
}

}  // namespace

const support::Error& completionFound() {
    static const support::Error sentinel = support::NewError("ir: completion found");
    return sentinel;
}

LibraryCompile CompileWithLibrary(const LibrarySetup& setup, const std::vector<Module>& modules) {
    attempt a;
    int attempts = 0;
    support::Error fault;
    try {
        attempts = compileAll(modules, false, {}, setup, a);
    } catch (const InternalError& e) {
        fault = faultError(e.Text());
    } catch (const std::exception& e) {
        fault = faultError(e.what());
    }
    if (fault) return {std::move(fault), attempts};
    if (a.error) return {a.error, attempts};
    return {std::move(*a.program), attempts};
}

support::Result<Program> CompileModules(const std::vector<Module>& modules) {
    LibrarySetup setup;
    setup.table = &StandardLibrary();
    return std::move(CompileWithLibrary(setup, modules).result);
}

support::Result<Program> CompileToRun(const std::vector<Module>& modules) {
    LibrarySetup setup;
    setup.table = &StandardLibrary();
    setup.reachedOnly = true;
    return std::move(CompileWithLibrary(setup, modules).result);
}

Analysis AnalyzeAt(const std::vector<Module>& modules, lexer::Pos at) {
    attempt a;
    Analysis out;
    LibrarySetup setup;
    setup.table = &StandardLibrary();
    try {
        compileAll(modules, true, at, setup, a);
        out.error = a.error;
    } catch (const InternalError& e) {
        out.error = faultError(e.Text());
    } catch (const std::exception& e) {
        out.error = faultError(e.what());
    }
    if (a.program) out.program = std::move(*a.program);
    return out;
}

// ---- The driver's operations on gen

support::Error gen::wrapIn(support::Error err, int m) const {
    if (!err || m == mainModule()) return err;
    if (dynamic_cast<const lexer::Error*>(err.get()) == nullptr) return err;
    return support::MakeError<lexer::FileError>((*mods)[m].Name, std::move(err));
}

bool gen::note(const support::Error& err) {
    if (!partial || p->Completion || err.get() == completionFound().get() ||
        p->Errors.size() >= 50) {
        return false;
    }
    support::Error e = wrapIn(err, mod);
    const std::string text = e.Message();
    for (const support::Error& seen : p->Errors) {
        if (seen.Message() == text) return true;
    }
    p->Errors.push_back(std::move(e));
    return true;
}

support::Error gen::stmtOn(ast::Stmt* s) {
    const size_t openScopes = scopes.size();
    const size_t openMarks = marks.size();
    const bool afterErrors = !p->Errors.empty();
    support::Error err = guarded(afterErrors, [&] { return stmt(s); });
    if (!err) return {};
    if (!note(err)) return err;
    while (scopes.size() > openScopes) scopes.pop_back();
    if (marks.size() > openMarks) marks.resize(openMarks);
    // A declaration whose value failed still declares its variable, so that later uses of it
    // report nothing more.
    if (const auto* d = ast::As<ast::VarDecl>(s);
        d && !d->Lock && d->Type && lookup(d->Name) == nullptr && !checkName(d->Name, d->Pos)) {
        if (auto t = resolveType(d->Type)) (void)newVar(d->Name, t.value(), d->Pos);
    }
    return {};
}

void gen::share(module& m) {
    if (m.Sees == 0) return;
    const module& seen = (*mods)[m.Sees - 1];
    for (const auto& [name, index] : seen.funcs) m.funcs.emplace(name, index);
    for (const auto& [name, t] : seen.objs) {
        if (m.objs.emplace(name, t).second) m.objPos[name] = seen.objPos.at(name);
    }
    for (const auto& [name, t] : seen.traits) {
        if (m.traits.emplace(name, t).second) m.objPos[name] = seen.objPos.at(name);
    }
    for (const auto& [name, c] : seen.consts) m.consts.emplace(name, c);
}

namespace {

// The name an import gets without `as`: the path without ".mivo", its last element.
std::string importBaseName(std::string_view path) {
    if (path.ends_with(".mivo")) path.remove_suffix(5);
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

int64_t codePoints(std::string_view text) {
    int64_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

bool plainName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

support::Error gen::importNames(module& m) {
    for (const ast::Import* imp : m.AST->Imports) {
        std::string name = imp->As;
        if (name.empty()) {
            name = importBaseName(imp->Path);
            if (!plainName(name)) {
                return lexer::Errorf(imp->PathPos,
                                     "the file name %q can't be used as a name in code; give it "
                                     "one: import %q as name",
                                     name, imp->Path);
            }
        }
        if (Startup().IsReserved(name)) {
            return lexer::Errorf(imp->Pos,
                                 "%s is a built-in name; give the import another: import %q as "
                                 "name",
                                 name, imp->Path);
        }
        if (auto it = m.names.find(name); it != m.names.end()) {
            return lexer::Errorf(imp->Pos,
                                 "two imports are named %s (the other at %s); give one another "
                                 "name: import %q as name",
                                 name, it->second->Pos, imp->Path);
        }
        m.names.emplace(name, imp);
        if (auto it = m.Imports.find(imp->Path);
            it != m.Imports.end() && !m.Internal && keepsListing) {
            Ref r;
            r.File = m.index;
            r.Pos = {imp->PathPos.Line, imp->PathPos.Col + 1};
            r.Len = codePoints(imp->Path);
            r.DefFile = it->second;
            r.Def = {1, 1};
            r.Info = support::Format("import %q", (*mods)[it->second].Name);
            p->Refs.push_back(std::move(r));
        }
    }
    return {};
}

support::Error gen::undefined(const std::string& name, lexer::Pos pos) {
    module& m = cur();
    if (m.funcs.contains(name)) {
        return lexer::Errorf(pos, "%s is a function; call it with %s(...)", name, name);
    }
    if (auto it = m.names.find(name); it != m.names.end()) {
        return lexer::Errorf(pos,
                             "%s is an imported file (import at %s); use one of its names: "
                             "%s.name",
                             name, it->second->Pos, name);
    }
    if (auto it = freed.find(name); it != freed.end()) {
        return lexer::Errorf(pos, "undefined variable %s (it was freed at %s)", name, it->second);
    }
    if (auto it = globals.find(name); fn >= 0 && it != globals.end()) {
        return lexer::Errorf(pos,
                             "undefined variable %s: a function can't see the program's "
                             "variables (%s is declared at %s); pass it as an argument",
                             name, name, it->second);
    }
    if (auto it = ended.find(name); it != ended.end()) {
        return lexer::Errorf(pos,
                             "undefined variable %s (the one declared at %s was inside a block "
                             "that has ended)",
                             name, it->second);
    }
    return lexer::Errorf(pos, "undefined variable %s", name);
}

module& gen::internalMod(const std::string& name) {
    auto it = internal.find(name);
    if (it == internal.end()) throw needModule{name};
    return (*mods)[it->second];
}

support::Error notYet(lexer::Pos pos, std::string_view what) {
    return lexer::Errorf(pos, "%s isn't available yet", what);
}

namespace {

// Everything a program may name before its module is built; each use is refused at its
// position with "... isn't available yet", never as an unknown name. A module that lands takes
// its rows out.
constexpr std::array<std::pair<Pending, std::string_view>, 0> kNotYetBuilt = {};

}  // namespace

bool NotYetBuilt(Pending kind, std::string_view name) {
    const size_t dot = name.find('.');
    for (const auto& [k, n] : kNotYetBuilt) {
        if (k != kind) continue;
        if (n == name) return true;
        if (dot != std::string_view::npos && n.ends_with(".*") &&
            n.substr(0, n.size() - 1) == name.substr(0, dot + 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace mivo::ir
