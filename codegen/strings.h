#pragma once
// Text equality, byte order and the UTF-8 check of built programs: three leaf routines on
// texts given as address and byte length.
#include <string>

#include "codegen/registry.h"

namespace mivo::codegen {

// Emits str_eq, str_less or utf8_valid and answers true; false for any other name.
bool stringRoutine(runtime& rt, const std::string& name);

}  // namespace mivo::codegen
