#pragma once
// The compiler's entry: every loaded module of one program, the main module last, becomes one
// Program. The library modules the program needs are put in front of the loaded modules by
// the entry itself; the caller passes only what the module loader read.
#include <vector>

#include "ir/module.h"
#include "ir/program.h"
#include "lexer/token.h"
#include "support/result.h"

namespace mivo::ir {

// Compiles the modules, stopping at the first error. A compile error in the main module is a
// lexer::Error; one in another module is a lexer::FileError whose File is that module's Name.
// A fault of the compiler itself comes back as a plain error whose text begins with "ir: ".
// The records passed in are not changed.
support::Result<Program> CompileModules(const std::vector<Module>& modules);

// As CompileModules, for a program that is only run: a library function that no compiled code
// can reach gets no body, and a library module only such functions would ask for is left out.
// The run does what the whole program's would, and its errors are the same; its listing is
// not the program's listing, so nothing prints or builds it.
support::Result<Program> CompileToRun(const std::vector<Module>& modules);

// What an editor-mode compilation gives: the program built so far, always, and the error that
// ended the compilation or else the first one collected (empty when there was none). The
// collected errors, at most 50 distinct texts, are in program.Errors.
struct Analysis {
    Program program;
    support::Error error;
};

// Compiles the modules in editor mode: errors in top-level statements and function bodies are
// collected and compilation goes on; errors in declarations still stop it. `at` is the
// completion position (line 0: none).
Analysis AnalyzeAt(const std::vector<Module>& modules, lexer::Pos at);

}  // namespace mivo::ir
