#pragma once
// The calendar of the three date types and their text forms: YYYY-MM-DD, HH:MM:SS with ".mmm"
// when the milliseconds are not 0, and both joined by a blank. The compiler folds constant
// dates with it, the interpreter prints and reads dates with it, and the dates library and the
// built programs' routines follow the same rules.
#include <cstdint>
#include <string>
#include <string_view>

#include "ir/types.h"

namespace mivo::ir {

// Days since 1970-01-01 of a proleptic Gregorian date, exact for every year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
struct Civil {
    int64_t year, month, day;
};
Civil CivilFromDays(int64_t z);
bool IsLeap(int64_t y);
int64_t MonthDays(int64_t y, int64_t m);

// Why these parts make no value of type t (date, time; any other type reads as datetime), or
// the empty text; the first problem only, in the order year, month, day, hour, minute, second,
// milli.
std::string DateProblem(Type t, int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t s,
                        int64_t ms);
// The value of parts that DateProblem accepts.
int64_t MakeDate(Type t, int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t s,
                 int64_t ms);

// The text of a value of type t; AppendDate writes it at the end of out.
std::string FormatDate(Type t, int64_t v);
void AppendDate(std::string& out, Type t, int64_t v);

struct DateResult {
    int64_t value = 0;
    bool ok = false;
};
// Reads a value of type t from a text; blanks and tabs at both ends are dropped and the
// calendar is checked. A malformed text and out-of-range parts both give ok false.
DateResult ParseDate(Type t, std::string_view text);

}  // namespace mivo::ir
