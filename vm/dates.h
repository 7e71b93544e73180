#pragma once
// The text forms of date, time and datetime values: YYYY-MM-DD, HH:MM:SS with ".mmm" when the
// milliseconds are not 0, and both joined by a blank. The compiler folds constant dates with
// the same calendar, and built programs print the same texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "ir/types.h"

namespace mivo::vm {

// Days since 1970-01-01 of a proleptic Gregorian date, exact for every year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
struct Civil {
    int64_t year, month, day;
};
Civil CivilFromDays(int64_t z);

// Appends the text of a value of type t (date, time; any other type reads as datetime).
void AppendDate(std::string& out, ir::Type t, int64_t v);

struct DateResult {
    int64_t value = 0;
    bool ok = false;
};
// Reads a value of type t from a text; blanks and tabs at both ends are dropped and the
// calendar is checked. A malformed text and out-of-range parts both give ok false.
DateResult ParseDate(ir::Type t, std::string_view text);

}  // namespace mivo::vm
