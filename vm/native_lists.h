#pragma once
// The written list functions that the interpreter runs natively: a sort without a function of
// the element types that sort alone. Internal to package vm.
#include "ir/program.h"
#include "vm/value.h"

namespace mivo::vm {

// Whether a function marked to run natively is one of these.
bool NativeListFunc(const ir::Func& f);
// Pops the function's argument from the operand stack at top and pushes its result.
void RunNativeList(const ir::Func& f, Value*& top);

}  // namespace mivo::vm
