#pragma once
// The interpreter: runs a compiled program on a stack of value cells. Output goes through a
// 4096-byte buffer that is flushed when the run ends (and before an error line is made), input
// through a 4096-byte read buffer.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ir/program.h"
#include "support/result.h"

namespace mivo::vm {

// The interpreter's run-time failure: Msg is the whole line to print, "file:line:col: runtime
// error: message" for codes below 100, "file:line:col: error N: message" from 100 up, or
// "error: " and the message for a wrong command-line flag of the program. Any other failure of
// a run is a fault of the toolchain ("vm: ...") or a failed write of the output.
class RuntimeError : public support::ErrorInfo {
  public:
    explicit RuntimeError(std::string msg) : Msg(std::move(msg)) {}
    std::string Message() const override { return Msg; }
    std::string Msg;
};

// Runs the program outside the sandbox. args are the program's own arguments, read as its
// flags before anything runs; a program without flags ignores them.
support::Error RunWith(const ir::Program& program, const std::vector<std::string>& args,
                       std::FILE* input, std::FILE* output);

// Runs the program in the sandbox with no arguments; place turns a refusal message into a
// position text for refused instructions that carry none.
support::Error RunSandboxed(const ir::Program& program, std::FILE* input, std::FILE* output,
                            const std::function<std::string(const std::string&)>& place);

}  // namespace mivo::vm
