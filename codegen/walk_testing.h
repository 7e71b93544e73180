#pragma once
// Test support for the instruction walk: programs compiled from source texts, generated,
// written as executables and run.
#include <string>

#include "asm/program.h"
#include "ir/program.h"
#include "support/result.h"

namespace mivo::codegen::testing {

// The program of one main file, main.mivo.
support::Result<ir::Program> Compile(const std::string& source);

// Generate for linux and the ELF writer: the executable's bytes.
support::Result<std::string> BuildELF(const ir::Program& program);

struct Run {
    std::string out, err;
    int status = -1;  // the exit status, or 128 + the signal
};
// Writes the executable into a fresh folder and runs it with empty input.
Run RunELF(const std::string& bytes);

// A fresh folder under the system's temporary folder, removed with the object.
struct Scratch {
    std::string dir;
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// Runs a shell command; its exit status.
int Shell(const std::string& command);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data, int mode = 0644);

}  // namespace mivo::codegen::testing
