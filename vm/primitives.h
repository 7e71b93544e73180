#pragma once
// The primitive instructions that work on the operand stack alone. Internal to package vm.
#include "vm/machine.h"
#include "vm/value.h"

namespace mivo::vm {

// Runs NOW, GETENV, IS_WINDOWS, FSQRT, STDERR, ENVIRON or SYS_OFFSET on the stack whose top is
// sp; gives the new top. CONCURRENT belongs to the scheduler's ops; FIND, UTF8_VALID and
// F32_BITS to the text ops.
Value* RunPrimitive(const Code& in, Value* sp, Run& run);

}  // namespace mivo::vm
