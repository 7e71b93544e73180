#pragma once
// The date routines of built programs: civil, days_from and month_days (the calendar),
// date_text, show_date, show_time and show_datetime (the text of a value), parse_value_date,
// parse_value_time and parse_value_datetime (reading one), and zone_file (the bytes of the
// time-zone file that the dates library reads at start).
#include <cstdint>
#include <string>

#include "codegen/registry.h"

namespace mivo::codegen {

// Registers the date routines.
void dateRoutines(routineFamily& f);

// The unsigned division of src by a constant: rax = the quotient, rdx = the remainder, rcx =
// the divisor.
void udiv(assembler::Program& p, assembler::Reg src, int64_t divisor);
// rax (0 to 99) becomes two digits at [rdi] and rdi moves past them; changes rax, rcx, rdx.
void twoDigits(assembler::Program& p);

}  // namespace mivo::codegen
