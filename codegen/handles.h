#pragma once
// Open file handles in built programs: opening, positioned reads and writes, the size, cutting,
// syncing, byte-range locks, closing, display and release, and the lowering of FILE_OPEN,
// HANDLE_IO and HANDLE.
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Registers the handle routines (handle_open, handle_read, ..., rel_handle, show_handle) and
// the handle primitives the target emits (os_hopen, os_pread, ...).
void handleRoutines(routineFamily& f);

// Emits one handle instruction whose operand words lie on the machine stack; position loads
// r8, r9 with the instruction's position text.
void handleCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
                const std::function<void()>& position);

}  // namespace mivo::codegen
