/*
 * Loads a file and what it imports, depth first, into one list of modules. Load parses a text and
 * calls resolve for each path it refers to; resolve reuses a module already in the list or reads
 * the file and calls Load again. A module joins the list only after its imports, so they have
 * lower indexes. Two stacks of the files being loaded reveal circular imports, and index_ maps
 * finished paths to their modules.
 */
#include "mivo/loader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "support/path.h"

namespace mivo {

namespace {

// An error of the main file stays as it is; a positioned error of any other file becomes a
// file error naming that file, so the message shows where it arose.
support::Error wrapFor(const std::string& name, bool main, support::Error err) {
    // An error that already names a file is left alone, so the innermost file's name is kept. One
    // without a position passes through unchanged too.
    if (main || !err || err.As<lexer::FileError>() || !err.As<lexer::Error>()) return err;
    return support::MakeError<lexer::FileError>(name, std::move(err));
}

// Pops the loading stacks on every way out of a load.
struct LoadingGuard {
    // Both vectors must have had their entry pushed before the guard is made, since it pops one
    // from each.
    std::vector<std::string>& paths;
    std::vector<std::string>& names;
    ~LoadingGuard() {
        paths.pop_back();
        names.pop_back();
    }
};

}  // namespace

support::Result<std::string> AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return support::CleanPath(path);
    char buf[4096];
    // A working folder whose path does not fit the buffer makes getcwd fail, and that comes back
    // as an error too.
    if (!::getcwd(buf, sizeof buf)) {
        return support::NewError(std::string("getwd: ") + std::strerror(errno));
    }
    return support::JoinPath(buf, path);
}

// Compares whole parts, not characters, so "/app" and "/apple" have nothing in common. From
// "/app/src" to "/app/lib/u.mivo" one part is shared, one ".." leaves src, and the result is
// "../lib/u.mivo".
std::string RelativePath(const std::string& base, const std::string& target) {
    auto parts = [](const std::string& p) {
        std::vector<std::string_view> out;
        std::string_view rest(p);
        while (!rest.empty()) {
            const size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            // Skipping empty parts drops the one before the leading slash, so "/" has no parts at
            // all.
            if (!part.empty()) out.push_back(part);
            // Must come before the next line: npos + 1 wraps to 0, which would remove nothing and
            // loop for ever.
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        return out;
    };
    const auto b = parts(base), t = parts(target);
    size_t common = 0;
    while (common < b.size() && common < t.size() && b[common] == t[common]) common++;
    std::string out;
    for (size_t i = common; i < b.size(); i++) out += out.empty() ? ".." : "/..";
    for (size_t i = common; i < t.size(); i++) {
        if (!out.empty()) out += '/';
        out += t[i];
    }
    return out.empty() ? "." : out;
}

std::string Loader::DisplayPath(const std::string& path) const {
    return RelativePath(root_, path);
}

support::Result<int> Loader::Load(const std::string& path, const std::string& name,
                                  const std::string& text, bool main) {
    // A piece of the tokens at a time: the whole list of a large file would take several
    // times the file's size beside its tree.
    lexer::TokenStream tokens(text);
    auto tree = parser::Parse(tokens);
    // A parse error leaves before the stacks are touched, so nothing has to be popped.
    if (!tree) return wrapFor(name, main, tree.error());

    // Pushed before the imports are resolved, so that an import leading back to this file is found
    // on the stack.
    loading_.push_back(path);
    loadingNames_.push_back(name);
    LoadingGuard guard{loading_, loadingNames_};

    ir::Module mod;
    mod.AST = std::make_shared<ast::Program>(std::move(tree).value());
    // Imports are relative to the file that holds them: "../v" in /app/lib/u.mivo means
    // /app/v.mivo.
    const std::string dir = support::PathDir(path);
    for (const ast::Import* imp : mod.AST->Imports) {
        if (auto err = resolve(mod, dir, imp->Path, imp->PathPos, main)) return err;
    }
    for (const ast::ModuleRef* ref : mod.AST->Inline) {
        if (auto err = resolve(mod, dir, ref->Path, ref->Pos, main)) return err;
    }
    mod.Name = name;
    mod.Path = path;
    // The module stays a local until here, because nested loads append to mods_ and could move its
    // elements. If app imports b and b imports d, the indexes are d 0, b 1, app 2.
    mods_.push_back(std::move(mod));
    const int at = static_cast<int>(mods_.size()) - 1;
    index_[path] = at;
    return at;
}

support::Error Loader::resolve(ir::Module& mod, const std::string& dir,
                               const std::string& importPath, lexer::Pos pos, bool main) {
    // The key is the path as written, so "lib" and "lib.mivo" are two entries that lead to the
    // same module.
    if (mod.Imports.contains(importPath)) return {};
    const std::string file = importPath.ends_with(".mivo") ? importPath : importPath + ".mivo";
    const std::string full = support::JoinPath(dir, file);
    const std::string self = loadingNames_.back();
    // This check needs only the stack, as a file still being loaded is not yet in index_. With
    // app.mivo and b.mivo on it, an import of app matches at i = 0 and gives "app.mivo -> b.mivo
    // -> app.mivo"; files below the match are left out.
    for (size_t i = 0; i < loading_.size(); i++) {
        if (loading_[i] != full) continue;
        std::string chain;
        for (size_t k = i; k < loadingNames_.size(); k++) chain += loadingNames_[k] + " -> ";
        chain += loadingNames_[i];
        return wrapFor(self, main, lexer::Errorf(pos, "circular import: %s", chain));
    }
    if (auto found = index_.find(full); found != index_.end()) {
        mod.Imports[importPath] = found->second;
        return {};
    }
    const std::string display = DisplayPath(full);
    auto text = read_(full);
    if (!text) {
        return wrapFor(self, main,
                       lexer::Errorf(pos, "cannot read the imported file %s", display));
    }
    auto loaded = Load(full, display, text.value(), false);
    // Passed on as it is: the nested Load has already named the file where needed.
    if (!loaded) return loaded.error();
    mod.Imports[importPath] = loaded.value();
    return {};
}

}  // namespace mivo
