#pragma once
// Whole files in built programs: the path copy, file error messages, reading, writing, adding,
// testing, measuring and deleting whole files, and the lowering of those operations.
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Registers the whole-file routines (cpath, file_error, file_read, file_put, file_size,
// file_delete, file_exists, write_all, temp_name, text_lines, line_text) and the file
// primitives the target emits (os_open, os_stat, ...).
void fileRoutines(routineFamily& f);

// Emits one whole-file instruction whose operand words lie on the machine stack; position
// loads r8, r9 with the instruction's position text.
void fileCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
              const std::function<void()>& position);

}  // namespace mivo::codegen
