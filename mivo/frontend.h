#pragma once
// The front-end entry points of the toolchain: source text in, compiled program out.
#include <string>

#include "ir/program.h"
#include "support/result.h"

namespace mivo {

// Loads the main file and its imports and compiles them into one program.
support::Result<ir::Program> Frontend(const std::string& path, const std::string& source);
// As Frontend, with the sandbox's refusals of imports.
support::Result<ir::Program> Sandboxed(const std::string& path, const std::string& source);
// The executable's bytes for the target.
support::Result<std::string> Build(const ir::Program& program, const std::string& target);
// The position text for a sandbox refusal that has none of its own.
std::string SandboxPlace(const std::string& path, const std::string& source,
                         const std::string& message);

}  // namespace mivo
