#pragma once
// The folder walks of built Windows programs, beside the plain folder primitives. Internal to
// the Windows target.
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"

namespace mivo::codegen::winfolders {

// The walks under a folder's clear and copy and a file's copy (dir_clear, dir_copy, file_copy
// and their steps); false for any other name.
bool walkRoutine(assembler::Program& p, runtime& rt, const std::string& name);

}  // namespace mivo::codegen::winfolders
