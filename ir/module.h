#pragma once
// One loaded source file as the compiler sees it.
#include <memory>
#include <string>
#include <unordered_map>

#include "ast/ast.h"

namespace mivo::ir {

struct Module {
    // The name used in messages: the main file's name as given, another file's path relative
    // to the main file's folder ("/" separators), or a library module's file name.
    std::string Name;
    std::shared_ptr<ast::Program> AST;
    // Each import path as written (and each module reference path) to its module's index.
    std::unordered_map<std::string, int> Imports;
    bool Internal = false;  // a library module
    bool Bare = false;      // the module under test: only its lock declarations run
    int Sees = 0;           // 0, or 1 plus the index of the module whose names it sees
    std::string Path;       // absolute, "/" separators
};

}  // namespace mivo::ir
