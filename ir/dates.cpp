/*
 * Calendar arithmetic, checking, parsing and printing for dates, times and datetimes held as one
 * integer. A date counts days from 1970-01-01, a time counts milliseconds from midnight, and a
 * datetime counts milliseconds from 1970-01-01 00:00. DaysFromCivil and CivilFromDays convert
 * between days and year, month and day, and the other functions build on them. MakeDate does no
 * checking, so numbers from outside go through DateProblem first, while ParseDate checks its own
 * fields.
 */
#include "ir/dates.h"

#include "support/format.h"

namespace mivo::ir {

namespace {

constexpr int64_t kDayMs = 86400000;

// C++ division rounds toward zero, which would put moments before 1970 on the wrong day: -1 /
// 86400000 is 0, but the day wanted is -1.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
    return q;
}

// Writes just the last two digits, which is why appendDay splits a year such as 2024 into 20 and
// 24.
void two(std::string& out, int64_t n) {
    out.push_back(static_cast<char>('0' + n / 10 % 10));
    out.push_back(static_cast<char>('0' + n % 10));
}

void appendDay(std::string& out, int64_t days) {
    const Civil c = CivilFromDays(days);
    if (c.year >= 0 && c.year <= 9999) {
        two(out, c.year / 100);
        two(out, c.year % 100);
    } else {
        out += std::to_string(c.year);
    }
    out.push_back('-');
    two(out, c.month);
    out.push_back('-');
    two(out, c.day);
}

void appendTime(std::string& out, int64_t ms) {
    two(out, ms / 3600000);
    out.push_back(':');
    two(out, ms / 60000 % 60);
    out.push_back(':');
    two(out, ms / 1000 % 60);
    // Milliseconds appear only when they are not zero, with three digits: 5 is written as .005.
    if (ms % 1000 != 0) {
        const int64_t frac = ms % 1000;
        out.push_back('.');
        out.push_back(static_cast<char>('0' + frac / 100));
        two(out, frac % 100);
    }
}

// The digits of text[from, to) as a number; false when the field is empty or holds anything else.
bool field(std::string_view text, size_t from, size_t to, int64_t& out) {
    if (from >= to || to > text.size()) return false;
    int64_t n = 0;
    for (size_t k = from; k < to; k++) {
        const char c = text[k];
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

struct Parts {
    int64_t y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
};

// The length test comes first so that t[4] and t[7] exist when they are read.
bool dateForm(std::string_view t, Parts& p) {
    return t.size() == 10 && t[4] == '-' && t[7] == '-' && field(t, 0, 4, p.y) &&
           field(t, 5, 7, p.m) && field(t, 8, 10, p.d);
}

bool timeForm(std::string_view t, Parts& p) {
    if (t.size() < 5 || t[2] != ':' || !field(t, 0, 2, p.h) || !field(t, 3, 5, p.mi)) return false;
    if (t.size() == 5) return true;
    if (t.size() < 8 || t[5] != ':' || !field(t, 6, 8, p.s)) return false;
    if (t.size() == 8) return true;
    // At most 18 characters leaves up to nine digits after the point, a number that fits easily in
    // the int64_t of field.
    if (t.size() < 10 || t.size() > 18 || t[8] != '.') return false;
    int64_t ignored;
    // Three digits count, but the whole fraction must consist of digits, so 10:00:00.123x is
    // refused.
    if (!field(t, 9, t.size(), ignored)) return false;
    std::string digits(t.substr(9));
    // Padding gives short fractions their place value: .5 becomes 500 and is read as 500
    // milliseconds. Longer ones are cut, not rounded, so .1239 gives 123.
    digits += "00";
    return field(digits, 0, 3, p.ms);
}

bool dateOK(const Parts& p) {
    return p.y >= 1 && p.y <= 9999 && p.m >= 1 && p.m <= 12 && p.d >= 1 &&
           p.d <= MonthDays(p.y, p.m);
}

// No lower bounds are needed, because field accepts no minus sign.
bool timeOK(const Parts& p) {
    return p.h <= 23 && p.mi <= 59 && p.s <= 59 && p.ms <= 999;
}

int64_t timeValue(const Parts& p) {
    return (p.h * 3600 + p.mi * 60 + p.s) * 1000 + p.ms;
}

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};

}  // namespace

bool IsLeap(int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int64_t MonthDays(int64_t y, int64_t m) {
    switch (m) {
        case 2:
            return IsLeap(y) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        // Months outside 1..12 also get 31, so callers test the month first.
        default:
            return 31;
    }
}

// A time skips the calendar checks and a date stops before the clock checks. The month is tested
// before the day because both MonthDays and kMonthNames[m - 1] depend on it. For 30 February 2023
// the text ends in (1..28).
std::string DateProblem(Type t, int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t s,
                        int64_t ms) {
    if (t != TypeTime) {
        if (y < 1 || y > 9999) return support::Format("invalid date: year %d is not 1..9999", y);
        if (m < 1 || m > 12) return support::Format("invalid date: month %d is not 1..12", m);
        if (d < 1 || d > MonthDays(y, m)) {
            return support::Format("invalid date: day %d is not in %s %d (1..%d)", d,
                                   kMonthNames[m - 1], y, MonthDays(y, m));
        }
        if (t == TypeDate) return "";
    }
    const struct {
        const char* name;
        int64_t v, top;
    } parts[] = {{"hour", h, 23}, {"minute", mi, 59}, {"second", s, 59}, {"milli", ms, 999}};
    for (const auto& part : parts) {
        if (part.v < 0 || part.v > part.top) {
            return support::Format("invalid time: %s %d is not 0..%d", part.name, part.v, part.top);
        }
    }
    return "";
}

int64_t MakeDate(Type t, int64_t y, int64_t m, int64_t d, int64_t h, int64_t mi, int64_t s,
                 int64_t ms) {
    const int64_t clock = (h * 3600 + mi * 60 + s) * 1000 + ms;
    if (t == TypeDate) return DaysFromCivil(y, m, d);
    if (t == TypeTime) return clock;
    return DaysFromCivil(y, m, d) * kDayMs + clock;
}

std::string FormatDate(Type t, int64_t v) {
    std::string out;
    AppendDate(out, t, v);
    return out;
}

// Counts years from March, so that a leap day is the last day of its year and January and February
// belong to the year before. For 1970-01-01 this gives y 1969, mp 10, era 4, yoe 369, doy 306 and
// doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    int64_t mp;
    if (m <= 2) {
        y -= 1;
        mp = m + 9;
    } else {
        mp = m - 3;
    }
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // The quotient is the number of days before month mp: 0 for March, 31 for April, 61 for May.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Civil CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    // Dividing by 365 alone would come out too high late in the era, so the leap days passed so
    // far are taken off first. For day 0, doe is 135080 and yoe comes out as 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

void AppendDate(std::string& out, Type t, int64_t v) {
    if (t == TypeDate) {
        appendDay(out, v);
    } else if (t == TypeTime) {
        // Only 0..86399999 comes from the checked constructors; anything else wraps into a day.
        appendTime(out, v - floorDiv(v, kDayMs) * kDayMs);
    } else {
        // Rounding down keeps the clock part in 0..86399999: -1 gives day -1 and prints as
        // 1969-12-31 23:59:59.999.
        const int64_t days = floorDiv(v, kDayMs);
        appendDay(out, days);
        out.push_back(' ');
        appendTime(out, v - days * kDayMs);
    }
}

// A failure returns the default DateResult without a reason. Blanks and tabs around the text are
// ignored.
DateResult ParseDate(Type t, std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    Parts p;
    if (t == TypeDate) {
        if (!dateForm(text, p) || !dateOK(p)) return {};
        return {DaysFromCivil(p.y, p.m, p.d), true};
    }
    if (t == TypeTime) {
        if (!timeForm(text, p) || !timeOK(p)) return {};
        return {timeValue(p), true};
    }
    if (text.size() < 10 || !dateForm(text.substr(0, 10), p)) return {};
    // A date alone is accepted as a datetime and means midnight, since the clock fields of p start
    // at 0. With a separator a time must follow, so 2024-01-01T fails.
    if (text.size() > 10) {
        if (text[10] != ' ' && text[10] != 'T') return {};
        if (!timeForm(text.substr(11), p)) return {};
    }
    if (!dateOK(p) || !timeOK(p)) return {};
    return {DaysFromCivil(p.y, p.m, p.d) * kDayMs + timeValue(p), true};
}

}  // namespace mivo::ir
