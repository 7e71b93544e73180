#pragma once
// The interpreter's file, handle and folder instructions. Internal to package vm.
#include <string>

#include "ir/program.h"
#include "vm/filekind.h"
#include "vm/handle.h"
#include "vm/machine.h"
#include "vm/value.h"

namespace mivo::vm {

// Runs an op of the Files group of the op table on the stack whose top is *sp, popping its
// operands and pushing its result; a failure to raise comes back with its code and message
// (code 0: none).
FileFailure FileStep(const ir::Instr& in, Value*& sp);
// The folder instructions (DIR_MAKE to DIR_LIST), the same way.
FileFailure FolderStep(const ir::Instr& in, Value*& sp);

// Pops the top cell.
inline Value Pop(Value*& sp) {
    --sp;
    return std::move(*sp);
}

}  // namespace mivo::vm
