// The date routines of built programs: the calendar (day numbers to civil dates and back, the
// length of a month), the text of date, time and datetime values, their parsers, and the read
// of the time-zone file that the dates library makes at start. The texts are the
// interpreter's, character for character.
#include "codegen/dates.h"

#include <string>

namespace mivo::codegen {

using namespace assembler;

// src is copied to rax before rdx and rcx are overwritten, so it may be any register. Div takes
// rdx:rax as its dividend, hence the cleared rdx. The divisor must be positive and fit 32 bits, as
// it is narrowed below.
void udiv(Program& p, Reg src, int64_t divisor) {
    Text& t = p.Text;
    if (src != rax) t.Mov(rax, src);
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, static_cast<int32_t>(divisor));
    t.Div(rcx);
}

// The quotient by 10 is the tens digit and the remainder the units: 47 gives 4 and 7. There is no
// range test, so 100 would write ':' as its first character.
void twoDigits(Program& p) {
    Text& t = p.Text;
    udiv(p, rax, 10);
    t.AddImm(rax, '0');
    t.StoreByte(rdi, 0, rax);
    t.AddImm(rdx, '0');
    t.StoreByte(rdi, 1, rdx);
    t.AddImm(rdi, 2);
}

namespace {

// rax = rax divided by the divisor rounded down, rdx = what is left (0 to the divisor - 1), for
// a negative rax too; rcx = the divisor.
void floorDivide(Text& t, int32_t divisor, const std::string& done) {
    // IDiv rounds toward zero and gives the remainder the dividend's sign. A negative remainder
    // therefore means the quotient is one too high: -1 by 146097 gives 0 and -1, corrected to -1
    // and 146096.
    t.MovImm(rcx, divisor);
    t.Cqo();
    t.IDiv(rcx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NS, done);
    t.Dec(rax);
    t.Add(rdx, rcx);
    t.Label(done);
}

// dst += the days of the whole years before year yoe of an era: yoe * 365 + yoe / 4 - yoe / 100
// (changes rax, rcx, rdx).
void eraYearDays(Program& p, Reg dst, Reg yoe) {
    // dst and yoe must differ from each other and from rax, rcx and rdx, since yoe is read again
    // after those change. The term for 400 years is left out because yoe stays below 400. For yoe
    // = 399 the sum is 145635 + 99 - 3 = 145731.
    Text& t = p.Text;
    t.MovImm(rcx, 365);
    t.Mov(rax, yoe);
    t.IMul(rax, rcx);
    t.Add(dst, rax);
    t.Mov(rax, yoe);
    t.ShrImm(rax, 2);
    t.Add(dst, rax);
    udiv(p, yoe, 100);
    t.Sub(dst, rax);
}

void civil(Program& p) {
    Text& t = p.Text;
    routineHead(
        t, "civil",
        "rax = day number -> r8 = year, r9 = month, r10 = day (changes rax, rcx, rdx, r11)");
    // The shift moves day 0 to 1 March of year 0, so a leap day falls at the end of its counted
    // year. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, which ends as 1 January
    // 1970.
    t.MovImm(rcx, 719468);
    t.Add(rax, rcx);
    // Rounding down keeps doe in 0..146096 for days before the shifted origin too, so the unsigned
    // divisions that follow are valid. An era is 400 years, 146097 days.
    floorDivide(t, 146097, ".Lcv_era");
    t.Comment("era in r11, doe in r8");
    t.Mov(r11, rax);
    t.Mov(r8, rdx);
    t.Comment("yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365");
    // r9 gathers the sum while r8 keeps doe unchanged, as doe is the dividend of three divisions
    // and is needed again for doy. For doe = 135080: (135080 - 92 + 3 - 0) / 365 = 369.
    t.Mov(r9, r8);
    udiv(p, r8, 1460);
    t.Sub(r9, rax);
    udiv(p, r8, 36524);
    t.Add(r9, rax);
    udiv(p, r8, 146096);
    t.Sub(r9, rax);
    udiv(p, r9, 365);
    t.Mov(r9, rax);
    t.Comment("doy = doe - (365 * yoe + yoe / 4 - yoe / 100)");
    t.Xor32(r10, r10);
    eraYearDays(p, r10, r9);
    t.Sub(r8, r10);
    t.Comment("mp = (5 * doy + 2) / 153; day = doy - (153 * mp + 2) / 5 + 1");
    // mp counts months from March = 0. (153 * mp + 2) / 5 is the number of days before month mp:
    // 0, 31, 61 and so on. With doy = 306, mp is 1532 / 153 = 10 and the day is 306 - 306 + 1 = 1.
    t.ImulImm(rax, r8, 5);
    t.AddImm(rax, 2);
    udiv(p, rax, 153);
    t.Mov(r10, rax);
    t.MovImm(rcx, 153);
    t.IMul(rax, rcx);
    t.AddImm(rax, 2);
    udiv(p, rax, 5);
    t.Sub(r8, rax);
    t.Inc(r8);
    t.Comment("month = mp + 3, or mp - 9 from January on");
    t.AddImm(r10, 3);
    t.CmpImm(r10, 12);
    t.Jcc(Cond::LE, ".Lcv_month");
    t.SubImm(r10, 12);
    t.Label(".Lcv_month");
    t.Comment("year = yoe + era * 400, plus 1 for January and February");
    t.MovImm(rcx, 400);
    t.Mov(rax, r11);
    t.IMul(rax, rcx);
    t.Add(rax, r9);
    // The month is already in 1..12 here. January and February close a year counted from March, so
    // they belong to the next calendar year.
    t.CmpImm(r10, 2);
    t.Jcc(Cond::G, ".Lcv_year");
    t.Inc(rax);
    t.Label(".Lcv_year");
    // The order matters: r10 holds the month and r8 the day, so each is moved on before its
    // register is overwritten. The yoe in r9 has been used by now.
    t.Mov(r9, r10);
    t.Mov(r10, r8);
    t.Mov(r8, rax);
    t.Ret();
}

void daysFrom(Program& p) {
    Text& t = p.Text;
    routineHead(
        t, "days_from",
        "r8 = year (1..9999), r9 = month, r10 = day -> rax = day number (changes rcx, rdx, r8, r9, "
        "r11)");
    t.Comment("January and February count as months 13 and 14 of the year before");
    // The inverse of civil, with the same years counted from March. For 1 January 1970 the year
    // becomes 1969 and the month 13, then 10 after the subtraction; era 4, yoe 369 and doy 306
    // lead back to day number 0.
    t.CmpImm(r9, 2);
    t.Jcc(Cond::G, ".Ldf_march");
    t.Dec(r8);
    t.AddImm(r9, 12);
    t.Label(".Ldf_march");
    t.SubImm(r9, 3);
    t.Comment("era in r11, yoe in r8 (the year is not negative here)");
    // The division is unsigned. Year 1 may drop to 0 for January and February, but year 0 would
    // drop to -1 and give a wrong era, so callers must keep to the stated range.
    udiv(p, r8, 400);
    t.Mov(r11, rax);
    t.Mov(r8, rdx);
    t.Comment("doy = (153 * mp + 2) / 5 + day - 1");
    t.MovImm(rcx, 153);
    t.Mov(rax, r9);
    t.IMul(rax, rcx);
    t.AddImm(rax, 2);
    udiv(p, rax, 5);
    t.Add(rax, r10);
    t.Dec(rax);
    t.Mov(r9, rax);
    t.Comment("doe = yoe * 365 + yoe / 4 - yoe / 100 + doy");
    // r9 already holds doy, so adding the days of the whole years to it gives doe.
    eraYearDays(p, r9, r8);
    t.MovImm(rcx, 146097);
    t.Mov(rax, r11);
    t.IMul(rax, rcx);
    t.Add(rax, r9);
    t.SubImm(rax, 719468);
    t.Ret();
}

void monthDays(Program& p) {
    Text& t = p.Text;
    routineHead(t, "month_days",
                "r8 = year (> 0), r9 = month -> rax = its days (changes rcx, rdx)");
    t.CmpImm(r9, 2);
    t.Jcc(Cond::E, ".Lmd_feb");
    t.Comment("31 days, less one for April, June, September and November (bits of 0xA50)");
    // Shifting by the month brings its bit to the bottom: for 9, 0xA50 >> 9 is 5, its low bit is
    // 1, and 31 - 1 = 30. The month isn't checked here; parseDate does that before its call.
    t.Mov(rcx, r9);
    t.MovImm(rax, 0xA50);
    t.ShrCL(rax);
    t.AndImm(rax, 1);
    t.Neg(rax);
    t.AddImm(rax, 31);
    t.Ret();
    t.Label(".Lmd_feb");
    t.Mov(rax, r8);
    // The jump uses the flags of the And. A year not divisible by 4 has 28 days in February, one
    // divisible by 4 but not by 100 has 29, and a century needs 400: 1900 gives 28, 2000 gives 29.
    t.AndImm(rax, 3);
    t.Jcc(Cond::NE, ".Lmd_not");
    udiv(p, r8, 100);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lmd_leap");
    udiv(p, r8, 400);
    t.Test(rdx, rdx);
    t.Jcc(Cond::NE, ".Lmd_not");
    t.Label(".Lmd_leap");
    t.MovImm(rax, 29);
    t.Jmp(".Lmd_done");
    t.Label(".Lmd_not");
    t.MovImm(rax, 28);
    t.Label(".Lmd_done");
    t.Ret();
}

void dateText(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(
        t, "date_text",
        "rax = value, rcx = 0 date, 1 time, 2 datetime, rdi = where to write -> rdi = the end");
    // The frame: the kind, the value (a datetime's time of day, once split off its day), the
    // day of the month.
    constexpr Slot kKind = -8, kTimeOfDay = -16, kDayOfMonth = -24;
    enter(p, 32);
    t.Store(rbp, kKind, rcx);
    t.Store(rbp, kTimeOfDay, rax);
    // A date's value is already a day number, so it goes to civil undivided.
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ldt_day");
    t.Comment("a datetime: the day (rounded down) and the time of day");
    // Leaves the day in rax for civil and the milliseconds within it in rdx. A datetime of -1
    // gives day -1 and 86399999, the text 1969-12-31 23:59:59.999. rcx is overwritten, so the kind
    // is loaded again.
    floorDivide(t, 86400000, ".Ldt_split");
    t.Store(rbp, kTimeOfDay, rdx);
    // A time outside one day, which no checked constructor makes, goes round like the
    // interpreter's.
    t.Load(rcx, rbp, kKind);
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::E, ".Ldt_clock");
    t.Label(".Ldt_day");
    rt.call("civil");
    // The day and month are put away because writing the year uses the registers. The push is
    // matched by the pop after the year, on both paths.
    t.Store(rbp, kDayOfMonth, r10);
    t.Push(r9);
    t.Comment("the year: four digits, or a plain number outside 0..9999");
    t.MovImm(rcx, 9999);
    // The comparison is unsigned, so a negative year takes the plain number path as well.
    t.Cmp(r8, rcx);
    t.Jcc(Cond::A, ".Ldt_far");
    udiv(p, r8, 100);
    // twoDigits changes rdx, so the last two digits wait on the stack: 2024 is written as 20, then
    // 24.
    t.Push(rdx);
    twoDigits(p);
    t.Pop(rax);
    twoDigits(p);
    t.Jmp(".Ldt_md");
    t.Label(".Ldt_far");
    t.Mov(rax, r8);
    rt.call("itoa");
    t.Label(".Ldt_md");
    t.StoreByteImm(rdi, 0, '-');
    t.Inc(rdi);
    t.Pop(rax);
    twoDigits(p);
    t.StoreByteImm(rdi, 0, '-');
    t.Inc(rdi);
    t.Load(rax, rbp, kDayOfMonth);
    twoDigits(p);
    t.Load(rcx, rbp, kKind);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ldt_done");
    t.StoreByteImm(rdi, 0, ' ');
    t.Inc(rdi);
    t.Label(".Ldt_clock");
    t.Comment("HH:MM:SS, and .mmm if there are milliseconds");
    t.Load(rax, rbp, kTimeOfDay);
    // The time of day is below 86400000, so the hours are 0 to 23 and need no remainder step.
    udiv(p, rax, 3600000);
    twoDigits(p);
    const std::pair<int64_t, int64_t> fields[] = {{60000, 60}, {1000, 60}};
    for (const auto& [unit, range] : fields) {
        t.StoreByteImm(rdi, 0, ':');
        t.Inc(rdi);
        t.Load(rax, rbp, kTimeOfDay);
        // The first quotient is the total of whole units and the remainder of the second division
        // is the field. At 13:45:30, 49530000 / 60000 = 825, and 825 mod 60 = 45 minutes.
        udiv(p, rax, unit);
        udiv(p, rax, range);
        t.Mov(rax, rdx);
        twoDigits(p);
    }
    t.Load(rax, rbp, kTimeOfDay);
    udiv(p, rax, 1000);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Ldt_done");
    t.StoreByteImm(rdi, 0, '.');
    t.Mov(rax, rdx);
    // The hundreds digit goes right after the point and twoDigits writes the rest, so 7
    // milliseconds become ".007".
    udiv(p, rax, 100);
    t.AddImm(rax, '0');
    t.StoreByte(rdi, 1, rax);
    t.AddImm(rdi, 2);
    t.Mov(rax, rdx);
    twoDigits(p);
    t.Label(".Ldt_done");
    leave(p);
}

// Names other than "date" and "time" count as datetime. The numbers are the kinds that date_text
// takes in rcx.
int32_t kindNamed(std::string_view type) {
    return type == "date" ? 0 : type == "time" ? 1 : 2;
}

void showDate(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    routineHead(t, name, "rax = value; writes its text");
    constexpr Slot kText = -48;  // the text, in the 48 bytes of the frame
    enter(p, 48);
    // The text is built in this frame and gets no terminator; its length is the end that date_text
    // leaves in rdi minus the start.
    t.Lea(rdi, rbp, kText);
    t.MovImm(rcx, kindNamed(std::string_view(name).substr(5)));
    rt.call("date_text");
    t.Lea(rsi, rbp, kText);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    rt.call("out");
    leave(p);
}

// The slots of a parse routine's parts.
constexpr Slot kYear = -8, kMonth = -16, kDay = -24, kHour = -32, kMinute = -40, kSecond = -48,
               kMilli = -56;

void parseDate(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    const std::string type = name.substr(std::string_view("parse_value_").size());
    const bool hasDate = type != "time", hasTime = type != "date";
    const std::string stem = ".L" + name;
    const std::string fail = stem + "_fail", check = stem + "_check";
    routineHead(t, name,
                "rsi, rdx = text -> rax = the " + type + ", rcx = 1; or rcx = 0 if it isn't one");
    enter(p, 64);
    // The length tests below work on the trimmed text, so this must come first.
    rt.call("trim");
    // A text may stop early, as in "08:30" or a datetime with just its date; the parts it leaves
    // out then count as zero.
    for (int32_t slot : {kHour, kMinute, kSecond, kMilli}) t.StoreImm(rbp, slot, 0);
    // Emits the reading of a fixed number of digits into a slot. A character below '0' wraps to a
    // huge unsigned value, so one test refuses it along with those above '9'. The length isn't
    // checked here: the caller must have done so for pos + count.
    auto digitsAt = [&](int32_t slot, int32_t pos, int count) {
        t.Xor32(rax, rax);
        for (int j = 0; j < count; j++) {
            t.LoadByte(r8, rsi, pos + j);
            t.SubImm(r8, '0');
            t.CmpImm(r8, 9);
            t.Jcc(Cond::A, fail);
            t.ImulImm(rax, rax, 10);
            t.Add(rax, r8);
        }
        t.Store(rbp, slot, rax);
    };
    auto expect = [&](int32_t pos, char c) {
        t.LoadByte(r8, rsi, pos);
        t.CmpImm(r8, c);
        t.Jcc(Cond::NE, fail);
    };
    if (hasDate) {
        // A date has exactly 10 characters, while a datetime may go on with a time.
        t.CmpImm(rdx, 10);
        t.Jcc(type == "date" ? Cond::NE : Cond::L, fail);
        digitsAt(kYear, 0, 4);
        expect(4, '-');
        digitsAt(kMonth, 5, 2);
        expect(7, '-');
        digitsAt(kDay, 8, 2);
    }
    if (hasDate && hasTime) {
        const std::string sep = stem + "_sep";
        // A datetime of exactly 10 characters is midnight of that day.
        t.CmpImm(rdx, 10);
        t.Jcc(Cond::E, check);
        t.LoadByte(r8, rsi, 10);
        t.CmpImm(r8, ' ');
        t.Jcc(Cond::E, sep);
        t.CmpImm(r8, 'T');
        t.Jcc(Cond::NE, fail);
        t.Label(sep);
        // Moves past the date and its separator, so the time code uses the same offsets for both
        // types. "2024-05-01 08:30" leaves 5 characters; a bare separator leaves 0 and fails the
        // next length test.
        t.AddImm(rsi, 11);
        t.SubImm(rdx, 11);
    }
    if (hasTime) {
        t.CmpImm(rdx, 5);
        t.Jcc(Cond::L, fail);
        digitsAt(kHour, 0, 2);
        expect(2, ':');
        digitsAt(kMinute, 3, 2);
        t.CmpImm(rdx, 5);
        t.Jcc(Cond::E, check);
        // Lengths 6 and 7 are an unfinished seconds part.
        t.CmpImm(rdx, 8);
        t.Jcc(Cond::L, fail);
        expect(5, ':');
        digitsAt(kSecond, 6, 2);
        t.CmpImm(rdx, 8);
        t.Jcc(Cond::E, check);
        // Length 9 would be a point with no digit after it; 18 is the point and nine digits.
        t.CmpImm(rdx, 10);
        t.Jcc(Cond::L, fail);
        t.CmpImm(rdx, 18);
        t.Jcc(Cond::G, fail);
        expect(8, '.');
        t.Comment("1 to 9 digits; the first three are the milliseconds");
        const std::string frac = stem + "_frac";
        t.MovImm(rcx, 9);
        t.Label(frac);
        // Checks the digits after the third too, though they don't change the value. The first
        // pass needs no bounds test, as the length is at least 10 here.
        loadByteAt(t, r8, r9, rsi, rcx);
        t.SubImm(r8, '0');
        t.CmpImm(r8, 9);
        t.Jcc(Cond::A, fail);
        t.Inc(rcx);
        t.Cmp(rcx, rdx);
        t.Jcc(Cond::L, frac);
        t.Xor32(rax, rax);
        for (int i = 0; i < 3; i++) {
            const std::string pad = stem + "_pad" + std::to_string(i);
            // A missing digit just multiplies by 10, so ".5" becomes 5, 50, 500. Further digits
            // are cut, not rounded: ".1239" gives 123.
            t.ImulImm(rax, rax, 10);
            t.CmpImm(rdx, 9 + i);
            t.Jcc(Cond::LE, pad);
            t.LoadByte(r8, rsi, 9 + i);
            t.SubImm(r8, '0');
            t.Add(rax, r8);
            t.Label(pad);
        }
        t.Store(rbp, kMilli, rax);
    }
    t.Label(check);
    if (hasDate) {
        // Year 0 is refused because days_from needs a year of at least 1.
        t.Load(r8, rbp, kYear);
        t.Test(r8, r8);
        t.Jcc(Cond::E, fail);
        t.Load(r9, rbp, kMonth);
        // After the subtraction month 0 wraps to a huge unsigned value, so one comparison refuses
        // both 0 and 13 and up.
        t.Mov(rcx, r9);
        t.Dec(rcx);
        t.CmpImm(rcx, 11);
        t.Jcc(Cond::A, fail);
        rt.call("month_days");
        // Loaded after the call because month_days changes rcx. rax holds the month's length:
        // 2023-02-29 fails as 29 > 28.
        t.Load(rcx, rbp, kDay);
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, fail);
        t.Cmp(rcx, rax);
        t.Jcc(Cond::G, fail);
    }
    if (hasTime) {
        const std::pair<int32_t, int32_t> limits[] = {{kHour, 23}, {kMinute, 59}, {kSecond, 59}};
        // The parts come from digits and can't be negative, so the upper limits are enough. 24:00
        // and a second of 60 are refused.
        for (const auto& [slot, top] : limits) {
            t.Load(rax, rbp, slot);
            t.CmpImm(rax, top);
            t.Jcc(Cond::G, fail);
        }
    }
    t.Comment("the value");
    // A time has no day part, so the sum at the end must start from zero.
    t.Xor32(rax, rax);
    if (hasDate) {
        t.Load(r8, rbp, kYear);
        t.Load(r9, rbp, kMonth);
        t.Load(r10, rbp, kDay);
        rt.call("days_from");
        if (hasTime) {
            t.MovImm(rcx, 86400000);
            t.IMul(rax, rcx);
        }
    }
    if (hasTime) {
        // The milliseconds of the whole days wait in r11 while rax builds the time of day. 08:30
        // becomes 510 minutes, 30600 seconds, 30600000 milliseconds.
        t.Mov(r11, rax);
        t.Load(rax, rbp, kHour);
        t.ImulImm(rax, rax, 60);
        t.Load(rcx, rbp, kMinute);
        t.Add(rax, rcx);
        t.ImulImm(rax, rax, 60);
        t.Load(rcx, rbp, kSecond);
        t.Add(rax, rcx);
        t.MovImm(rcx, 1000);
        t.IMul(rax, rcx);
        t.Load(rcx, rbp, kMilli);
        t.Add(rax, rcx);
        t.Add(rax, r11);
    }
    t.MovImm(rcx, 1);
    leave(p);
    // rax holds no usable value on this path; callers must look at rcx first.
    t.Label(fail);
    t.Xor32(rcx, rcx);
    leave(p);
}

// System call numbers of x86-64 Linux, used after zoneFile has turned other systems away.
constexpr int32_t kSysRead = 0, kSysOpen = 2, kSysClose = 3, kSysFstat = 5;
constexpr int32_t kZoneLimit = 1 << 20;
constexpr int32_t kPathLimit = 4096;

// The bytes of a regular file of at most 1 MiB, for the dates library's zone. Anything else
// (no file, a device, a FIFO, a bigger file, a path with a ".." part) gives the empty text,
// so the start of a program can't hang on a strange TZ or leave the zone folder.
void zoneFile(Program& p, runtime& rt) {
    Text& t = p.Text;
    // Declared ahead of the platform test because both branches refer to it.
    rt.ascii("mivo_empty", "");
    routineHead(t, "zone_file",
                "rsi, rdx = path -> rax, rdx = the zone file's bytes (a new string), or \"\"");
    if (rt.os->Name() != "linux") {
        // Windows programs take their zone from the system.
        t.LeaRIP(rax, "mivo_empty");
        t.Xor32(rdx, rdx);
        t.Ret();
        return;
    }
    // The frame: the path (two words), the file's descriptor, the new text, the bytes read,
    // its capacity; the stat record at rbp-208, the path with its NUL below it.
    constexpr Slot kPathText = -8, kPathLength = -16, kFd = -24, kText = -32, kGot = -40,
                   kCapacity = -48;
    // The path buffer ends where the stat record begins, and the frame is sized to reach down to
    // it.
    const int32_t stat = -208, path = stat - kPathLimit;
    enter(p, -path);
    t.Store(rbp, kPathText, rsi);
    t.Store(rbp, kPathLength, rdx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lzf_none");
    // Lengths from 4095 up are refused, so the path and its NUL fit the 4096-byte buffer.
    t.MovImm(rcx, kPathLimit - 1);
    t.Cmp(rdx, rcx);
    t.Jcc(Cond::AE, ".Lzf_none");
    t.Comment("refuse a NUL and a \"..\" part; r9 = 1 at the start of a part");
    t.Xor32(rcx, rcx);
    t.MovImm(r9, 1);
    t.Label(".Lzf_scan");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Lzf_copy");
    loadByteAt(t, rax, r10, rsi, rcx);
    // open would end the path at a NUL and so see another path than the one scanned here.
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lzf_none");
    t.Test(r9, r9);
    t.Jcc(Cond::E, ".Lzf_inside");
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Lzf_inside");
    t.Comment("a part that begins with two dots and ends after them");
    // r11 is the number of bytes left, this one included, so the bytes after it are read just when
    // they exist. "a/../b" and "a/.." are refused; "a/..b" passes.
    t.Mov(r11, rdx);
    t.Sub(r11, rcx);
    t.CmpImm(r11, 2);
    t.Jcc(Cond::L, ".Lzf_inside");
    t.LoadByte(r8, r10, 1);
    t.CmpImm(r8, '.');
    t.Jcc(Cond::NE, ".Lzf_inside");
    t.CmpImm(r11, 2);
    t.Jcc(Cond::E, ".Lzf_none");
    t.LoadByte(r8, r10, 2);
    t.CmpImm(r8, '/');
    t.Jcc(Cond::E, ".Lzf_none");
    t.Label(".Lzf_inside");
    // The next byte starts a part if this one is a slash.
    t.Xor32(r9, r9);
    t.CmpImm(rax, '/');
    t.Jcc(Cond::NE, ".Lzf_step");
    t.MovImm(r9, 1);
    t.Label(".Lzf_step");
    t.Inc(rcx);
    t.Jmp(".Lzf_scan");
    t.Label(".Lzf_copy");
    t.Lea(rdi, rbp, path);
    t.Mov(rcx, rdx);
    t.RepMovsb();
    // RepMovsb leaves rdi just past the copy, where the NUL belongs.
    t.StoreByteImm(rdi, 0, 0);
    t.Comment("open without blocking, so a FIFO can't stop the start");
    t.Lea(rdi, rbp, path);
    t.MovImm(rsi, 0x80800);  // O_RDONLY | O_NONBLOCK | O_CLOEXEC
    t.Xor32(rdx, rdx);
    t.MovImm(rax, kSysOpen);
    t.Syscall();
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lzf_none");
    // System calls overwrite rax, rcx and r11, so the descriptor and the other lasting values are
    // kept in the frame.
    t.Store(rbp, kFd, rax);
    t.Mov(rdi, rax);
    t.Lea(rsi, rbp, stat);
    t.MovImm(rax, kSysFstat);
    t.Syscall();
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lzf_close");
    t.Comment("a regular file of at most 1 MiB");
    // The file type sits in the top bits of the mode, and 0x8000 is a regular file.
    t.Load32(rax, rbp, stat + 24);
    t.AndImm(rax, 0xF000);
    t.CmpImm(rax, 0x8000);
    t.Jcc(Cond::NE, ".Lzf_close");
    t.Load(rcx, rbp, stat + 48);
    // Unsigned, so a negative size is refused too.
    t.CmpImm(rcx, kZoneLimit);
    t.Jcc(Cond::A, ".Lzf_close");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lzf_close");
    t.Comment("one byte more than its size, to see a file that grew meanwhile");
    t.Inc(rcx);
    t.Store(rbp, kCapacity, rcx);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kText, rax);
    t.StoreImm(rbp, kGot, 0);
    // A read may return fewer bytes than asked for, so reading goes on to the end of the file. For
    // a size of 100 the capacity is 101: 100 bytes and then a read of 0 succeed, while a full
    // buffer means the file grew.
    t.Label(".Lzf_read");
    t.Load(rdi, rbp, kFd);
    t.Load(rsi, rbp, kText);
    t.Load(rcx, rbp, kGot);
    t.Add(rsi, rcx);
    t.Load(rdx, rbp, kCapacity);
    t.Sub(rdx, rcx);
    t.Jcc(Cond::E, ".Lzf_grew");
    t.MovImm(rax, kSysRead);
    t.Syscall();
    t.CmpImm(rax, -4);  // EINTR: again
    t.Jcc(Cond::E, ".Lzf_read");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lzf_got");
    t.Jcc(Cond::S, ".Lzf_grew");
    t.Load(rcx, rbp, kGot);
    t.Add(rcx, rax);
    t.Store(rbp, kGot, rcx);
    t.Jmp(".Lzf_read");
    t.Label(".Lzf_grew");
    // A file that grew or a failed read gives length 0; partial bytes are not handed out. The
    // descriptor is still closed below.
    t.StoreImm(rbp, kGot, 0);
    t.Label(".Lzf_got");
    t.Load(rdi, rbp, kFd);
    t.MovImm(rax, kSysClose);
    t.Syscall();
    // The result is loaded after the close, whose system call overwrites rax.
    t.Load(rax, rbp, kText);
    t.Load(rdx, rbp, kGot);
    leave(p);
    // Reached with an open descriptor, so it closes that before joining the path that has none.
    t.Label(".Lzf_close");
    t.Load(rdi, rbp, kFd);
    t.MovImm(rax, kSysClose);
    t.Syscall();
    t.Label(".Lzf_none");
    t.LeaRIP(rax, "mivo_empty");
    t.Xor32(rdx, rdx);
    leave(p);
}

}  // namespace

// The names must match those given to rt.call, since the routines call one another by them.
void dateRoutines(routineFamily& f) {
    f.add("civil", [](runtime& rt) { civil(*rt.p); });
    f.add("days_from", [](runtime& rt) { daysFrom(*rt.p); });
    f.add("month_days", [](runtime& rt) { monthDays(*rt.p); });
    f.add("date_text", [](runtime& rt) { dateText(*rt.p, rt); });
    // showDate and parseDate take the type from the name after its prefix, so one emitter serves
    // three routines and the prefixes must stay as they are.
    for (std::string_view n : {"show_date", "show_time", "show_datetime"})
        f.add(n, [](runtime& rt, const std::string& name) { showDate(*rt.p, rt, name); });
    for (std::string_view n : {"parse_value_date", "parse_value_time", "parse_value_datetime"})
        f.add(n, [](runtime& rt, const std::string& name) { parseDate(*rt.p, rt, name); });
    f.add("zone_file", [](runtime& rt) { zoneFile(*rt.p, rt); });
}

}  // namespace mivo::codegen
