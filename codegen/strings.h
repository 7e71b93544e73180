#pragma once
// Text equality, byte order and the UTF-8 check of built programs: three leaf routines on
// texts given as address and byte length.
#include <string>

#include "codegen/registry.h"

namespace mivo::codegen {

// Registers str_eq, str_less and utf8_valid.
void stringRoutines(routineFamily& f);

}  // namespace mivo::codegen
