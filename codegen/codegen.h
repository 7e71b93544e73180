#pragma once
// The code generator: a compiled program becomes an assembled program for a target.
#include <string>

#include "asm/program.h"
#include "ir/program.h"
#include "support/result.h"

namespace mivo::codegen {

support::Result<assembler::Program> Generate(const ir::Program& program, const std::string& target);

// Built programs count their live objects and report the ones never freed. Off at start;
// once on, it stays on for the rest of the process.
void SetMemoryCheck();
bool MemoryCheck();

}  // namespace mivo::codegen
