#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ir/program.h"
#include "support/result.h"

namespace mivo::vm {

// The interpreter's run-time failure: Msg is the whole line to print.
class RuntimeError : public support::ErrorInfo {
  public:
    explicit RuntimeError(std::string msg) : Msg(std::move(msg)) {}
    std::string Message() const override { return Msg; }
    std::string Msg;
};

// Runs the program outside the sandbox with the program's arguments as its flags.
support::Error RunWith(const ir::Program& program, const std::vector<std::string>& args,
                       std::FILE* input, std::FILE* output);

// Runs the program in the sandbox; place turns a refusal message into a position text.
support::Error RunSandboxed(const ir::Program& program, std::FILE* input, std::FILE* output,
                            const std::function<std::string(const std::string&)>& place);

}  // namespace mivo::vm
