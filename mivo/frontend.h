#pragma once
// The front-end entry points of the toolchain: a source file and every file it imports are
// loaded and compiled into one program.
#include <functional>
#include <string>

#include "ir/compile.h"
#include "ir/program.h"
#include "lexer/token.h"
#include "support/result.h"

namespace mivo {

// Reads a whole file by path.
using ReadFunc = std::function<support::Result<std::string>(const std::string& path)>;

support::Result<ir::Program> Frontend(const std::string& path, const std::string& source);
support::Result<ir::Program> FrontendIn(const std::string& dir, const std::string& name,
                                        const std::string& source);
support::Result<ir::Program> FrontendRead(const std::string& dir, const std::string& name,
                                          const std::string& source, const ReadFunc& read);
// As Frontend, for a program that is only run: library functions it can't reach are left
// without bodies (ir::CompileToRun). No read means the platform's.
support::Result<ir::Program> FrontendToRun(const std::string& path, const std::string& source,
                                           const ReadFunc& read = nullptr);
// As FrontendToRun, emptying the source once it is parsed: a large file's text need not stay
// through the compile.
support::Result<ir::Program> FrontendToRun(const std::string& path, std::string&& source);
// Editor mode: errors are collected; `at` (line 0 for none) is the completion position. A
// loading error gives an empty program and that error.
ir::Analysis Analyze(const std::string& dir, const std::string& name, const std::string& source,
                     const ReadFunc& read);
ir::Analysis Complete(const std::string& dir, const std::string& name, const std::string& source,
                      const ReadFunc& read, lexer::Pos at);
// The test file compiled with a call of the test function appended to its top-level code.
support::Result<ir::Program> TestProgram(const std::string& dir, const std::string& name,
                                         const std::string& source, const std::string& test);

// As FrontendToRun, with the sandbox's refusals of imports: a sandboxed program is only run.
support::Result<ir::Program> Sandboxed(const std::string& path, const std::string& source);
// The executable's bytes for the target.
support::Result<std::string> Build(const ir::Program& program, const std::string& target);
// The position text for a sandbox refusal that has none of its own.
std::string SandboxPlace(const std::string& path, const std::string& source,
                         const std::string& message);

}  // namespace mivo
