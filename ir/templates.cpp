// The template writer: functions that the compiler writes from Mivo source with type
// placeholders, once per combination of types, into a library module of their own.
#include "ir/gen.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "support/format.h"

namespace mivo::ir {

namespace {

// Turns a source text with placeholder type names into functions of a library module, once for
// each module name and key. The text is parsed, its placeholders are bound to real types in the
// tree, and its functions are declared as if they stood in that module. The caller gets the index
// of the first function, and a repeated request gets the same index from the written map. Binding
// has to come before declaring.
void bindTypes(ast::TypeExpr* t, const std::unordered_map<std::string, Type>& types) {
    if (t == nullptr || t->Known != 0) return;
    if (t->Module.empty() && !t->Name.empty()) {
        if (auto it = types.find(t->Name); it != types.end()) {
            // Stored one higher than the type's number, so that 0 can mean not bound yet.
            t->Known = it->second.n + 1;
            return;
        }
    }
    bindTypes(t->Key, types);
    bindTypes(t->Elem, types);
    for (ast::TypeExpr* p : t->Params) bindTypes(p, types);
    bindTypes(t->Result, types);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains the searched text is
        // not replaced again. The searched text must not be empty.
        at += to.size();
    }
    return text;
}

}  // namespace

int64_t gen::writeFuncs(const std::string& moduleName, const std::string& key, std::string text,
                        const std::unordered_map<std::string, Type>& types) {
    const std::string full = moduleName + " " + key;
    if (auto it = written.find(full); it != written.end()) return it->second;
    const int target = internalMod(moduleName).index;
    // The number of texts written so far makes the names unique: with two entries in written, N__
    // becomes 2 throughout the text.
    text = replaceAll(std::move(text), "N__", std::to_string(written.size()));

    auto tokens = lexer::Tokenize(text);
    if (!tokens) Faultf("%s: %s", moduleName, tokens.error().Message());
    auto tree = parser::Parse(tokens.value());
    if (!tree) Faultf("%s: %s", moduleName, tree.error().Message());
    // The tree is kept because decls holds pointers into it after this call returns. Owning it by
    // pointer keeps its address when templateTrees grows.
    templateTrees.push_back(std::make_unique<ast::Program>(std::move(tree).value()));
    const ast::Program& prog = *templateTrees.back();

    const int before = mod;
    const std::string beforeFile = file;
    // Puts the caller's module and file back on every return. It refers to beforeFile, which must
    // therefore be declared before it.
    struct restore {
        gen& g;
        int m;
        const std::string& f;
        ~restore() {
            g.mod = m;
            g.file = f;
        }
    } back{*this, before, beforeFile};
    mod = target;
    file = moduleName;

    int64_t first = -1;
    for (ast::Stmt* s : prog.Stmts) {
        auto* f = ast::As<ast::FuncDecl>(s);
        if (f == nullptr)
            Faultf("%s: a template holds a statement that is no function", moduleName);
        for (ast::Param& prm : f->Params) bindTypes(prm.Type, types);
        bindTypes(f->Result, types);
        if (f->Body != nullptr) {
            ast::Inspect(f->Body, [&](ast::Node* n) {
                if (auto* d = ast::As<ast::VarDecl>(n)) bindTypes(d->Type, types);
                return true;
            });
        }
        // Read before declaring, so it is the position the new function will take.
        const int64_t index = static_cast<int64_t>(p->Funcs.size());
        if (auto err = declareFunc(f)) Faultf("%s: %s", moduleName, err.Message());
        decls.push_back(f);
        if (first < 0) first = index;
    }
    if (first < 0) Faultf("%s: a template without functions", moduleName);
    written.emplace(full, first);
    return first;
}

}  // namespace mivo::ir
