#pragma once
// The primitive instructions that work on the operand stack alone. Internal to package vm.
#include "vm/machine.h"
#include "vm/value.h"

namespace mivo::vm {

// Runs an op of the Primitives group of the op table on the stack whose top is sp; gives the
// new top.
Value* RunPrimitive(const Code& in, Value* sp, Run& run);

}  // namespace mivo::vm
