#pragma once
// Test support: modules parsed from source texts, as the module loader would hand them over.
#include <string>
#include <vector>

#include "ir/compile.h"
#include "lexer/lexer.h"
#include "parser/parser.h"

namespace mivo::ir::testing {

struct File {
    std::string name;
    std::string text;
};

// The files become modules in the order given, the main file last; an import path names the
// earlier file of that name, with ".mivo" added when it is missing.
inline support::Result<std::vector<Module>> ParseModules(const std::vector<File>& files) {
    std::vector<Module> out;
    for (const File& f : files) {
        auto tokens = lexer::Tokenize(f.text);
        if (!tokens) return tokens.error();
        auto tree = parser::Parse(tokens.value());
        if (!tree) return tree.error();
        Module m;
        m.Name = f.name;
        m.AST = std::make_shared<ast::Program>(std::move(tree).value());
        for (const ast::Import* imp : m.AST->Imports) {
            std::string want = imp->Path;
            if (!want.ends_with(".mivo")) want += ".mivo";
            for (size_t i = 0; i < out.size(); i++) {
                if (out[i].Name == want) m.Imports[imp->Path] = static_cast<int>(i);
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

// The code part of a listing: the lines after "code:".
inline std::string CodeOf(const Program& p) {
    const std::string listing = Listing(p);
    return listing.substr(listing.find("code:\n") + 6);
}

// The program of one main file.
inline support::Result<Program> CompileMain(const std::string& text) {
    auto parsed = ParseModules({{"main.mivo", text}});
    if (!parsed) return parsed.error();
    return CompileModules(std::move(parsed).value());
}

}  // namespace mivo::ir::testing
