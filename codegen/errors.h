#pragma once
// Raised errors of built programs: the error object (a counted object of 40 bytes: code,
// message address and length, position address and length), `mivo_make_error`, `mivo_raise`,
// the raisers of the core language's errors, the display of an error value, and unwinding to
// the innermost try.
#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/registry.h"

namespace mivo::codegen {

// Registers the error routines (make_error, raise, throw, too_deep, div_zero, shift_error,
// index_error, user_error, nil_code, nil_message, show_error, the key_error_ family) and those
// of unwinding (unwind, is_object).
void errorRoutines(routineFamily& f);

// The end of a raiser that composed its message into the buffer kept at rbp + m, written
// up to rdi, with the position kept at rbp + p (address) and rbp + p - 8 (length).
void raiseNew(runtime& rt, int64_t code, int32_t m, int32_t p);
// The end of a raiser of a fixed message; the position arrives in rsi/rdx.
void raiseConst(runtime& rt, int64_t code, std::string_view name, std::string_view text);

}  // namespace mivo::codegen
