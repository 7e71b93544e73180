/*
 * Checks the calendar arithmetic and the text forms of the date types with GoogleTest, mostly by
 * looping over tables of inputs and literal results. Day numbers are tested in both directions,
 * problem texts word for word, and datetimes are written and read back across the years 1 to 9999.
 * A date value counts days from 1970-01-01, a time value milliseconds from midnight, and a
 * datetime value milliseconds from 1970-01-01 00:00:00. The tests share no state, so their order
 * does not matter.
 */
#include "ir/dates.h"

#include <gtest/gtest.h>

namespace mivo::ir {
namespace {

TEST(Dates, DayNumbers) {
    struct Case {
        int64_t y, m, d, days;
    };
    // The rows sit on edges: the day after a leap day, the day before the epoch, and the years 0
    // and -1. Year 0 counts as a leap year, so 0001-01-01 lies 366 days after 0000-01-01: -719528
    // + 366 = -719162.
    const Case cases[] = {{1970, 1, 1, 0},    {2000, 3, 1, 11017},     {2024, 2, 29, 19782},
                          {1, 1, 1, -719162}, {9999, 12, 31, 2932896}, {1969, 12, 31, -1},
                          {0, 1, 1, -719528}, {-1, 12, 31, -719529}};
    for (const Case& c : cases) {
        EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
        const Civil back = CivilFromDays(c.days);
        EXPECT_EQ(back.year, c.y);
        EXPECT_EQ(back.month, c.m);
        EXPECT_EQ(back.day, c.d);
    }
    // 1900 divides by 100 but not by 400, so it has no February 29; 2000 divides by 400 and has
    // one.
    EXPECT_FALSE(IsLeap(1900));
    EXPECT_TRUE(IsLeap(2000));
    EXPECT_EQ(MonthDays(2023, 2), 28);
    EXPECT_EQ(MonthDays(2024, 4), 30);
}

TEST(Dates, Problems) {
    struct Case {
        Type t;
        int64_t y, m, d, h, mi, s, ms;
        std::string want;
    };
    // The row with year 0, month 13 and day 40 has three bad parts and expects only the year to be
    // named. Parts that the type does not use are ignored: hour 99 passes for a date, and year 0
    // passes for a time.
    const Case cases[] = {
        {TypeDate, 2023, 2, 30, 0, 0, 0, 0, "invalid date: day 30 is not in February 2023 (1..28)"},
        {TypeDate, 1900, 2, 29, 0, 0, 0, 0, "invalid date: day 29 is not in February 1900 (1..28)"},
        {TypeDate, 0, 13, 40, 0, 0, 0, 0, "invalid date: year 0 is not 1..9999"},
        {TypeDate, 2024, 13, 1, 0, 0, 0, 0, "invalid date: month 13 is not 1..12"},
        {TypeDate, 2024, 1, 1, 99, 0, 0, 0, ""},
        {TypeTime, 0, 0, 0, 24, 0, 0, 0, "invalid time: hour 24 is not 0..23"},
        {TypeTime, 0, 0, 0, 23, -1, 0, 0, "invalid time: minute -1 is not 0..59"},
        {TypeDatetime, 2024, 1, 1, 0, 0, 60, 0, "invalid time: second 60 is not 0..59"},
        {TypeDatetime, 2024, 1, 1, 0, 0, 0, 1000, "invalid time: milli 1000 is not 0..999"},
        {TypeDatetime, 2024, 2, 30, 24, 0, 0, 0,
         "invalid date: day 30 is not in February 2024 (1..29)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateProblem(c.t, c.y, c.m, c.d, c.h, c.mi, c.s, c.ms), c.want);
    }
    // 12 * 3600000 + 34 * 60000 + 56 * 1000 + 789 = 45296789.
    EXPECT_EQ(MakeDate(TypeTime, 0, 0, 0, 12, 34, 56, 789), 45296789);
    EXPECT_EQ(MakeDate(TypeDatetime, 2024, 1, 15, 8, 0, 0, 250), 1705305600250);
    EXPECT_EQ(FormatDate(TypeDate, 19782), "2024-02-29");
}

TEST(Dates, Text) {
    struct Case {
        Type t;
        int64_t v;
        std::string want;
    };
    // Formatting does not stop at the range that parsing accepts: day 2932897 gives a five-digit
    // year, and a negative year is written without padding. Datetime -1 needs division that rounds
    // down, giving day -1 with 86399999 ms and not day 0 with -1 ms.
    const Case cases[] = {
        {TypeDate, 0, "1970-01-01"},
        {TypeDate, -1, "1969-12-31"},
        {TypeDate, 11017, "2000-03-01"},
        {TypeDate, -719162, "0001-01-01"},
        {TypeDate, 2932896, "9999-12-31"},
        {TypeDate, 2932897, "10000-01-01"},
        {TypeDate, -719529, "-1-12-31"},
        {TypeTime, 45296789, "12:34:56.789"},
        {TypeTime, 45296500, "12:34:56.500"},
        {TypeTime, 45296000, "12:34:56"},
        {TypeTime, 5, "00:00:00.005"},
        {TypeDatetime, -1, "1969-12-31 23:59:59.999"},
        {TypeDatetime, 1705276800000, "2024-01-15 00:00:00"},
    };
    for (const Case& c : cases) {
        // AppendDate adds to what is there, so each case needs its own empty string.
        std::string out;
        AppendDate(out, c.t, c.v);
        EXPECT_EQ(out, c.want) << c.v;
    }
}

TEST(Dates, Parse) {
    struct Case {
        Type t;
        std::string text;
        bool ok;
        int64_t want;
    };
    // Fields need their full width, seconds may be left out, and a datetime without a time means
    // midnight. Fraction digits after the third are cut, not rounded: .123456789 gives 123 ms,
    // while .5 gives 500. Nine digits are accepted and ten refused.
    const Case cases[] = {
        {TypeDate, " \t2024-02-29 ", true, 19782},
        {TypeDate, "2024-2-29", false, 0},
        {TypeDate, "2023-02-29", false, 0},
        {TypeDate, "1900-02-29", false, 0},
        {TypeDate, "2000-02-29", true, 11016},
        {TypeDate, "0000-01-01", false, 0},
        {TypeDate, "2024-13-01", false, 0},
        {TypeDate, "2024-01-+1", false, 0},
        {TypeTime, "07:05", true, 25500000},
        {TypeTime, "7:05", false, 0},
        {TypeTime, "07:05:", false, 0},
        {TypeTime, "07:05:09.", false, 0},
        {TypeTime, "07:05:09.1234567890", false, 0},
        {TypeTime, "24:00", false, 0},
        {TypeTime, "07:05:09.123456789", true, 25509123},
        {TypeTime, "07:05:09.5", true, 25509500},
        {TypeTime, "07:05:09.25", true, 25509250},
        {TypeTime, "07:60", false, 0},
        {TypeDatetime, "2024-01-15", true, 1705276800000},
        {TypeDatetime, "2024-01-15T08:00", true, 1705305600000},
        {TypeDatetime, "2024-01-15 08:00:00.250", true, 1705305600250},
        {TypeDatetime, "2024-01-15_08:00", false, 0},
        {TypeDatetime, "2024-01-15 ", true, 1705276800000},  // the blank is trimmed
    };
    for (const Case& c : cases) {
        const DateResult r = ParseDate(c.t, c.text);
        EXPECT_EQ(r.ok, c.ok) << c.text;
        // The value is compared only for texts that should parse; after a failure just ok counts.
        if (c.ok) {
            EXPECT_EQ(r.value, c.want) << c.text;
        }
    }
    // Every text written reads back to the same value.
    for (int64_t day = -719162; day <= 2932896; day += 997) {
        // The remainder of a negative product is negative in C++, so 86400000 is added and the
        // remainder taken again, which keeps the time inside its day. For day -719162 the first
        // remainder is -79043878, and the time becomes 7356122 ms.
        const int64_t v = day * 86400000 + (day * 7919 % 86400000 + 86400000) % 86400000;
        std::string text;
        AppendDate(text, TypeDatetime, v);
        const DateResult r = ParseDate(TypeDatetime, text);
        ASSERT_TRUE(r.ok) << text;
        EXPECT_EQ(r.value, v) << text;
    }
}

}  // namespace
}  // namespace mivo::ir
