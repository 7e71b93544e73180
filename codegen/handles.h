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

// Emits the handle routine of that name (handle_open, handle_read, ..., rel_handle,
// show_handle), or hands a handle primitive (os_hopen, os_pread, ...) to the target; false for
// every other name.
bool handleRoutine(runtime& rt, const std::string& name);

// FILE_OPEN, HANDLE_IO and HANDLE.
bool handleOp(ir::Op op);

// Emits one handle instruction whose operand words lie on the machine stack; position loads
// r8, r9 with the instruction's position text.
void handleCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
                const std::function<void()>& position);

}  // namespace mivo::codegen
