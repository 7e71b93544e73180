#pragma once
// The interpreter's file, handle and folder instructions. Internal to package vm.
#include <string>

#include "ir/program.h"
#include "vm/filekind.h"
#include "vm/handle.h"
#include "vm/machine.h"
#include "vm/value.h"

namespace mivo::vm {

// The ops FileStep serves.
inline constexpr ir::Op kFileOps[] = {
    ir::FILE_READ,  ir::FILE_WRITE, ir::FILE_ADD,   ir::FILE_EXISTS, ir::FILE_DELETE,
    ir::FILE_SIZE,  ir::FILE_OPEN,  ir::HANDLE_IO,  ir::HANDLE,      ir::DIR_MAKE,
    ir::DIR_DELETE, ir::DIR_IS,     ir::RENAME,     ir::FILE_MODE,   ir::FILE_TIME,
    ir::FILE_TOUCH, ir::UNLINK,     ir::FILE_CHMOD, ir::DIR_LIST};

// Runs one of them on the stack whose top is *sp, popping its operands and pushing its
// result; a failure to raise comes back with its code and message (code 0: none).
FileFailure FileStep(const ir::Instr& in, Value*& sp);
// The folder instructions (DIR_MAKE to DIR_LIST), the same way.
FileFailure FolderStep(const ir::Instr& in, Value*& sp);

// Pops the top cell.
inline Value Pop(Value*& sp) {
    --sp;
    return std::move(*sp);
}

}  // namespace mivo::vm
