#pragma once
// Whole files in built programs: the path copy, file error messages, reading, writing, adding,
// testing, measuring and deleting whole files, and the lowering of those operations.
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "codegen/routine.h"
#include "ir/program.h"

namespace mivo::codegen {

// Registers the whole-file routines (cpath, file_error, file_read, file_put, file_size,
// file_delete, file_exists, write_all, temp_name, text_lines, line_text) and the file
// primitives the target emits (os_open, os_stat, ...).
void fileRoutines(routineFamily& f);

// What the file, folder and handle routines emit alike, in a frame on rbp.

// In line: the path in rsi, rdx as a NUL-terminated copy from mivo_cpath, kept in the slot and
// in rdi; a path without one (a NUL inside it) goes to `bad`.
void pathCopy(runtime& rt, Slot copy, const std::string& bad);
// In line: gives the block in the slot back, keeping rax and rcx.
void freeKeepingResult(runtime& rt, Slot at);
// In line: rax = -kind: raises the file error of operation op with the path and the position
// kept in the slots path and pos (texts, their lengths one word lower).
void raiseFileError(runtime& rt, int64_t op, Slot path, Slot pos);

// Emits one whole-file instruction whose operand words lie on the machine stack; position
// loads r8, r9 with the instruction's position text.
void fileCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
              const std::function<void()>& position);

}  // namespace mivo::codegen
