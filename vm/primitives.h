#pragma once
// The primitive instructions that work on the operand stack alone. Internal to package vm.
#include "vm/machine.h"
#include "vm/value.h"

namespace mivo::vm {

// The ops RunPrimitive serves.
// CONCURRENT belongs to the scheduler's ops; FIND, UTF8_VALID and F32_BITS to the text ops.
inline constexpr ir::Op kStackPrimitives[] = {ir::NOW,    ir::GETENV,  ir::IS_WINDOWS,
                                              ir::FSQRT,  ir::STDERR,  ir::ENVIRON,
                                              ir::SYS_OFFSET};

// Runs one of them on the stack whose top is sp; gives the new top.
Value* RunPrimitive(const Code& in, Value* sp, Run& run);

}  // namespace mivo::vm
