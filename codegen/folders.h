#pragma once
// Folders, renames, permission bits and file times in built programs: the lowering of the
// folder instructions, the routines that are the same on every target, and the display of
// file and folder values.
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Registers the folder routines (dir_make, dir_list, file_time, show_file, ...) and the folder
// primitives the target emits (os_list, os_mtime, dir_clear, ...).
void folderRoutines(routineFamily& f);

// Emits one folder instruction whose operand words lie on the machine stack; position loads
// r8, r9 with the instruction's position text.
void folderCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
                const std::function<void()>& position);

}  // namespace mivo::codegen
