#pragma once
// The code generator: a compiled program becomes an assembled program for a target. The
// program carries its whole runtime: every routine it reaches is emitted as machine code of
// its own, so the executable links nothing.
#include <string>

#include "asm/program.h"
#include "ir/program.h"
#include "support/result.h"

namespace mivo::codegen {

// The assembled program for "linux" or "windows": the entry _start with the top-level code,
// the functions, the runtime routines the program reaches, the literal texts and the
// call-site table. Any other target gives "unknown target %q (supported: %v)"; a fault of
// the generator itself, such as an operation or routine that has no emitter yet, gives an
// error that begins with "codegen: ".
support::Result<assembler::Program> Generate(const ir::Program& program, const std::string& target);

// Built programs count their live objects and report the ones never freed. Off at start;
// once on, it stays on for the rest of the process.
void SetMemoryCheck();
bool MemoryCheck();

// True when MIVO_NOVSTACK had a non-empty value at start-up: code is generated without the
// virtual stack (the built programs behave the same).
bool NoVirtualStack();
// Switches the virtual stack off or on again for the generations that follow (tests).
void SetNoVirtualStack(bool off);

}  // namespace mivo::codegen
