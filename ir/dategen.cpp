// The compiler's side of date, time and datetime: making values from numbers, the type-level
// functions (now, utc, parse) and every method of a value. Constant values fold here with the
// calendar of ir/dates; everything else becomes a call into the dates library module.
#include <optional>

#include "ir/calls.h"
#include "ir/dates.h"
#include "ir/startup.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

constexpr const char* kDates = "dates.mivo";

// Which of the three kinds have an entry: bit 0 date, bit 1 time, bit 2 datetime.
constexpr int kD = 1, kT = 2, kDT = 4;

struct partRow {
    std::string_view name;
    int64_t number;
    int kinds;
    std::string_view plural;  // the unit that adds it, for messages; empty for none
};
// The numbers are the part codes that lowerDateMethod passes to get in the dates module, so both
// sides must agree on them. Codes 9 and 10 are also in use, for the date and the time of a
// datetime, and have no row here.
constexpr partRow kParts[] = {
    {"year", 0, kD | kDT, "years"},     {"month", 1, kD | kDT, "months"},
    {"day", 2, kD | kDT, "days"},       {"hour", 3, kT | kDT, "hours"},
    {"minute", 4, kT | kDT, "minutes"}, {"second", 5, kT | kDT, "seconds"},
    {"milli", 6, kT | kDT, "millis"},   {"weekday", 7, kD | kDT, ""},
    {"yearday", 8, kD | kDT, ""},
};

struct unitRow {
    std::string_view name;
    int64_t number;
    int kinds;
};
// These codes are separate from those of kParts: day is part 2 but days is unit 3. They go to add,
// span and since in the dates module.
constexpr unitRow kUnits[] = {
    {"years", 0, kD | kDT},   {"months", 1, kD | kDT}, {"weeks", 2, kD | kDT},
    {"days", 3, kD | kDT},    {"hours", 4, kT | kDT},  {"minutes", 5, kT | kDT},
    {"seconds", 6, kT | kDT}, {"millis", 7, kT | kDT},
};

constexpr const char* kNumberNames[] = {"year",   "month",  "day",  "hour",
                                        "minute", "second", "milli"};
// Values for the numbers a call leaves out, in the slot order of kNumberNames. A time does not
// take the first three, so they stay at 1970, 1, 1.
constexpr int64_t kDefaults[] = {1970, 1, 1, 0, 0, 0, 0};

const partRow* partNamed(std::string_view name) {
    for (const partRow& r : kParts) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

const unitRow* unitNamed(std::string_view name) {
    for (const unitRow& r : kUnits) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// Whatever is neither a date nor a time counts as a datetime, so t must already be known to be one
// of the three.
int kindBit(Type t) {
    return t == TypeDate ? kD : t == TypeTime ? kT : kDT;
}

// The kind argument of the dates module, counted from TypeDate, which gives 0. The date and time
// branch of lowerDateMethod writes a datetime's kind as a literal 2, so the order of the three
// type ids matters.
int64_t kindOf(Type t) {
    return int64_t(t) - int64_t(TypeDate);
}

bool isDateName(std::string_view name) {
    return name == "date" || name == "time" || name == "datetime";
}

// The first argument position of a type's numbers: time(...) starts at the hour.
size_t firstNumber(Type t) {
    // In time(9, 30) the 9 therefore lands in slot 3 and the 30 in slot 4.
    return t == TypeTime ? 3 : 0;
}

}  // namespace

// A type-level name: date, time or datetime as a plain name that no variable bears.
Type DateTypeNamed(const gen& g, const ast::Expr* x) {
    // NoType means that x is to be treated as an ordinary expression. The lookup lets a variable
    // called date or time hide the type.
    const auto* id = ast::As<ast::Ident>(x);
    if (id == nullptr || !isDateName(id->Name) || g.lookup(id->Name) != nullptr) return NoType;
    return Startup().Basic(id->Name);
}

// Numbers can be left out from the end only: a time may drop second and milli, a datetime
// everything after the day. The code that fills the seven slots relies on this check having
// passed.
support::Error DateArgCount(Type t, size_t n, lexer::Pos pos) {
    const std::string name = t.String();
    if (t == TypeDate && n != 3) {
        return Errorf(pos, "date expects 3 arguments (year, month, day), got %d", n);
    }
    if (t == TypeTime && (n < 2 || n > 4)) {
        return Errorf(pos, "time expects 2 to 4 arguments (hour, minute, second, milli), got %d",
                      n);
    }
    if (t == TypeDatetime && (n < 3 || n > 7)) {
        return Errorf(pos,
                      "datetime expects 3 to 7 arguments (year, month, day, hour, minute, "
                      "second, milli), got %d",
                      n);
    }
    return {};
}

// Has three outcomes: an error when constant numbers name no real date or time, an empty optional
// when some argument is not a constant int, and otherwise the finished value. DateArgCount must
// have passed first, or the index into parts could run past its seven places. For time(9, 30)
// parts becomes 1970, 1, 1, 9, 30, 0, 0 and the value is 34200000 milliseconds.
support::Result<std::optional<int64_t>> ConstDate(gen& g, const ast::Call* c, Type t) {
    int64_t parts[7];
    std::copy(std::begin(kDefaults), std::end(kDefaults), parts);
    for (size_t i = 0; i < c->Args.size(); i++) {
        auto f = g.constValue(c->Args[i], TypeInt);
        // A constant of another type is not an error here. DateMake then compiles the argument
        // itself and reports its type at the argument's own position.
        if (!f || f->t != TypeInt) return std::optional<int64_t>();
        parts[firstNumber(t) + i] = f->c.num;
    }
    const std::string problem =
        DateProblem(t, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]);
    if (!problem.empty()) return Errorf(c->Pos, "%s", problem);
    return std::optional<int64_t>(
        MakeDate(t, parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]));
}

// Tries to fold first. When that gives no value, it emits code that computes the numbers, has the
// dates module check them, and then either makes the value or fails with the text of the problem.
support::Result<Type> DateMake(gen& g, const ast::Call* c) {
    const Type t = Startup().Basic(c->Name);
    if (auto err = DateArgCount(t, c->Args.size(), c->Pos)) return err;
    auto folded = ConstDate(g, c, t);
    if (!folded) return folded.error();
    // A date, time or datetime is a plain integer at run time, so a folded one needs a single
    // push.
    if (folded->has_value()) {
        g.emit(PUSH_INT, **folded);
        return t;
    }
    // The scope covers the seven slots and the problem variable. The work sits in a lambda so that
    // its early error returns still reach closeScope below.
    g.openScope();
    auto made = [&]() -> support::Result<Type> {
        const int64_t slots = g.reserve(7);
        for (size_t i = 0; i < 7; i++) {
            const size_t first = firstNumber(t);
            // For time(h, m) first is 3: slots 0 to 2 get the defaults, slots 3 and 4 get h and m,
            // and slots 5 and 6 get 0.
            if (i >= first && i - first < c->Args.size()) {
                const ast::Expr* arg = c->Args[i - first];
                auto r = g.value(arg, TypeInt);
                if (!r) return r;
                if (r.value() != TypeInt) {
                    return Errorf(ast::Start(arg), "the %s of %s must be an int, got %s",
                                  kNumberNames[i], t.String(), r.value());
                }
            } else {
                g.emit(PUSH_INT, kDefaults[i]);
            }
            // The numbers go through slots because they are needed twice, by check and by make.
            // Compiling the arguments again would run their side effects a second time.
            g.emit(STORE_INT, slots + int64_t(i), int64_t(StoreSub::Fills));
        }
        // Keeps the text that check returns, since it is used both in the comparison and as the
        // message of FAIL.
        variable* problem = g.ownVar(g.scopes.back(), "date problem", TypeStr, c->Pos);
        // Pushes the eight arguments that check and make share: the kind, then the seven numbers
        // from year to milli.
        auto loadAll = [&] {
            g.emit(PUSH_INT, kindOf(t));
            for (int64_t i = 0; i < 7; i++) g.emit(LOAD_INT, slots + i);
        };
        loadAll();
        g.callInternal(kDates, "check", c->Pos);
        g.store(problem, false);
        g.load(problem);
        g.emit(PUSH_STR, g.intern(""));
        g.emit(STR_EQ);
        // The target is not known yet. The returned index lets the Arg be filled in once the
        // failing branch begins.
        const int64_t bad = g.emit(JUMP_IF_FALSE);
        loadAll();
        g.callInternal(kDates, "make", c->Pos);
        // Skips the failing branch. Without this jump a value that was just made would run on into
        // FAIL.
        const int64_t end = g.emit(JUMP);
        // Code.size() is the index of the next instruction, so the jump lands on the load of the
        // problem text.
        g.p->Code[bad].Arg = static_cast<int64_t>(g.p->Code.size());
        g.load(problem);
        g.emit(FAIL, g.at(c->Pos), 12);
        g.p->Code[end].Arg = static_cast<int64_t>(g.p->Code.size());
        return t;
    }();
    g.closeScope();
    return made;
}

// Handles calls on the type name itself. The name is checked before the use of the result and the
// arguments, so an unknown function is reported as such even when the call is a bare statement.
static support::Result<Type> dateStatic(gen& g, const ast::MethodCall* c, Type t, bool asStmt) {
    const std::string& name = c->Name;
    if (name != "now" && name != "parse" && !(name == "utc" && t == TypeDatetime)) {
        return Errorf(c->Pos, "%s has no function %s (it has %s)", t.String(), name,
                      t == TypeDatetime ? "now, utc and parse" : "now and parse");
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (name == "parse") {
        if (c->Args.size() != 1) {
            return Errorf(c->Pos, "parse expects 1 argument (the text), got %d", c->Args.size());
        }
        auto r = g.value(c->Args[0], TypeStr);
        if (!r) return r;
        if (r.value() != TypeStr) {
            return Errorf(ast::Start(c->Args[0]), "parse reads a str, got %s", r.value());
        }
        // Parsing is a CONVERT from str to t and not a call into the dates module.
        g.emit(CONVERT, g.at(c->Pos), TypeStr, t);
        return t;
    }
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
    }
    if (name == "utc") {
        g.callInternal(kDates, "utc", c->Pos);
        return TypeDatetime;
    }
    // The arguments of now are the kind and then the zone. The utc branch above passes neither.
    g.emit(PUSH_INT, kindOf(t));
    g.loadInternal(kDates, "zone");
    g.callInternal(kDates, "now", c->Pos);
    return t;
}

// Called once a part or unit is known not to fit t. Every row of kParts and kUnits includes
// datetime, so t is a date or a time here, and the final message can speak of a time.
static support::Error noPart(Type t, std::string_view name, lexer::Pos pos) {
    if (t == TypeDate) {
        return Errorf(pos,
                      "a date has no %s: it is a day without a time; for one with a time, make a "
                      "datetime with d.at(t)",
                      name);
    }
    return Errorf(pos,
                  "a time has no %s: it is a time of day without a date (it goes round at "
                  "midnight); use a datetime for both",
                  name);
}

// How a message names the argument of a wrongly used part.
static std::string argText(const ast::Expr* e) {
    if (const auto* id = ast::As<ast::Ident>(e)) return id->Name;
    if (const auto* n = ast::As<ast::IntLit>(e)) return std::to_string(n->Value);
    // A negative number is a Unary around a literal, so -3 needs its own case to be shown as
    // written. Anything more complex becomes the placeholder n.
    if (const auto* u = ast::As<ast::Unary>(e); u && u->Op == "-") {
        if (const auto* n = ast::As<ast::IntLit>(u->X)) return "-" + std::to_string(n->Value);
    }
    return "n";
}

// The one argument of a method, compiled wanting `want`; `what` describes it for messages.
static support::Error dateArg(gen& g, const ast::MethodCall* c, Type want, std::string_view what,
                              bool asStmt) {
    // On success the argument's value is on top of the stack, so callers emit whatever belongs
    // below it first.
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "%s expects 1 argument (%s), got %d", c->Name, what, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", c->Name);
    auto r = g.value(c->Args[0], want);
    if (!r) return r.error();
    if (r.value() != want) {
        return Errorf(ast::Start(c->Args[0]), "%s takes %s, got %s", c->Name, what, r.value());
    }
    return {};
}

// Emits nothing, so it can run before the receiver is compiled.
static support::Error dateNoArgs(const ast::MethodCall* c, bool asStmt) {
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", c->Name, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", c->Name);
    return {};
}

// Tries the name as a part, then as a unit, then as one of the other methods. The branches push
// what the function in the dates module expects, mostly the kind, the receiver and then any
// extras. That order is the argument order, so a changed push needs the same change in the module.
static support::Result<Type> lowerDateMethod(gen& g, const ast::MethodCall* c, Type t, Type,
                                             bool asStmt) {
    const std::string& name = c->Name;
    const int64_t k = kindOf(t);
    // Delayed in a lambda because the kind usually has to be pushed below the receiver.
    auto receiver = [&]() -> support::Error {
        auto r = g.value(c->X, t);
        return r ? support::Error() : r.error();
    };
    if (const partRow* part = partNamed(name)) {
        // An argument to a reading method suggests that adding was meant. For d.day(3) the message
        // proposes d.days(3). This comes before the kind check, so a part that t lacks gets this
        // hint too.
        if (!c->Args.empty() && !part->plural.empty()) {
            const std::string recv = describe(c->X), n = argText(c->Args[0]);
            return Errorf(c->Pos, "%s() reads the %s; to add %s, write %s.%s(%s)", name, name,
                          part->plural, recv, part->plural, n);
        }
        if ((part->kinds & kindBit(t)) == 0) return noPart(t, name, c->Pos);
        if (auto err = dateNoArgs(c, asStmt)) return err;
        g.emit(PUSH_INT, k);
        if (auto err = receiver()) return err;
        g.emit(PUSH_INT, part->number);
        g.callInternal(kDates, "get", c->Pos);
        return TypeInt;
    }
    if (const unitRow* unit = unitNamed(name)) {
        if ((unit->kinds & kindBit(t)) == 0) return noPart(t, name, c->Pos);
        // Without a number the call looks like an attempt to count, so the message points to
        // until.
        if (c->Args.empty()) {
            return Errorf(c->Pos, "%s(n) adds %s; to count them, use until: a.until(b).%s()", name,
                          name, name);
        }
        // Checked before dateArg, whose message for an unused result is more general and would not
        // show how to assign the new value.
        if (asStmt) {
            const std::string recv = describe(c->X);
            return Errorf(c->Pos,
                          "the result of %s is not used: it gives a new %s; write %s = %s.%s(...)",
                          name, t.String(), recv, recv, name);
        }
        // add receives the kind, the value, the unit code and the amount, in this order.
        g.emit(PUSH_INT, k);
        if (auto err = receiver()) return err;
        g.emit(PUSH_INT, unit->number);
        if (auto err = dateArg(g, c, TypeInt, "how many, an int", asStmt)) return err;
        g.callInternal(kDates, "add", c->Pos);
        return t;
    }
    // The two need a unit after them: in a.until(b).days() the outer call is days, and DateSpan
    // compiles the pair. A lone until is refused here.
    if (name == "until" || name == "since") {
        const std::string recv = describe(c->X);
        return Errorf(c->Pos, "%s needs a unit to count in: %s.%s(x).days()", name, recv, name);
    }
    if (name == "format") {
        g.emit(PUSH_INT, k);
        if (auto err = receiver()) return err;
        if (auto err = dateArg(g, c, TypeStr, "a pattern, a str like \"DD.MM.YYYY\"", asStmt)) {
            return err;
        }
        g.callInternal(kDates, "format", c->Pos);
        return TypeStr;
    }
    // Everything a time can do has been handled above, so the branches below deal with a date or a
    // datetime.
    if (t == TypeTime) {
        return Errorf(c->Pos, "a time has no method %s (it has %s)", name,
                      "hour, minute, second, milli, hours, minutes, seconds, millis, until, "
                      "since and format");
    }
    if (name == "at" && t == TypeDate) {
        // combine gets just the date and the time. No kind is pushed, because at exists for a date
        // alone.
        if (auto err = receiver()) return err;
        if (auto err = dateArg(g, c, TypeTime, "a time", asStmt)) return err;
        g.callInternal(kDates, "combine", c->Pos);
        return TypeDatetime;
    }
    if ((name == "date" || name == "time") && t == TypeDatetime) {
        if (auto err = dateNoArgs(c, asStmt)) return err;
        g.emit(PUSH_INT, 2);
        if (auto err = receiver()) return err;
        // Codes 9 and 10 continue the part numbers of kParts. Having no row there, the names date
        // and time pass partNamed and arrive here.
        g.emit(PUSH_INT, name == "date" ? 9 : 10);
        g.callInternal(kDates, "get", c->Pos);
        return name == "date" ? TypeDate : TypeTime;
    }
    const bool sameType = name == "first" || name == "last";
    const bool clock = name == "past" || name == "future";
    // These six names are passed on unchanged as function names, so the dates module must have a
    // function for each. past and future take the zone as a further argument after the receiver.
    if (sameType || clock || name == "leap" || name == "weekend") {
        if (auto err = dateNoArgs(c, asStmt)) return err;
        g.emit(PUSH_INT, k);
        if (auto err = receiver()) return err;
        if (clock) g.loadInternal(kDates, "zone");
        g.callInternal(kDates, name, c->Pos);
        return sameType ? t : TypeBool;
    }
    return Errorf(c->Pos, "%s has no method %s (it has %s)", An(t), name,
                  t == TypeDate
                      ? "year, month, day, weekday, yearday, years, months, weeks, days, until, "
                        "since, first, last, leap, weekend, past, future, at and format"
                      : "year, month, day, hour, minute, second, milli, weekday, yearday, years, "
                        "months, weeks, days, hours, minutes, seconds, millis, until, since, "
                        "first, last, leap, weekend, past, future, date, time and format");
}

// Compiles a pair such as a.until(b).days(), where c is the call of days and inner the call of
// until. It pushes the kind, a, b and the unit code, then calls span for until or since for since.
// The result is a plain int.
support::Result<Type> DateSpan(gen& g, const ast::MethodCall* c, const ast::MethodCall* inner,
                               Type t, bool asStmt) {
    const std::string& how = inner->Name;
    if (inner->Args.size() != 1) {
        return Errorf(inner->Pos, "%s expects 1 argument (the other %s), got %d", how, t.String(),
                      inner->Args.size());
    }
    const unitRow* unit = unitNamed(c->Name);
    if (unit == nullptr) {
        return Errorf(c->Pos, "%s(...) is counted in a unit, like %s(x).days(); %s is not one", how,
                      how, c->Name);
    }
    if ((unit->kinds & kindBit(t)) == 0) return noPart(t, c->Name, c->Pos);
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments here: %s(x).%s() counts the %s", c->Name, how,
                      c->Name, c->Name);
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", c->Name);
    g.emit(PUSH_INT, kindOf(t));
    if (auto a = g.value(inner->X, NoType); !a) return a;
    auto b = g.value(inner->Args[0], t);
    if (!b) return b;
    // Both ends must be of the same type: a date counted until a datetime is refused, not
    // converted.
    if (b.value() != t) {
        return Errorf(ast::Start(inner->Args[0]), "%s needs another %s, got %s", how, t.String(),
                      b.value());
    }
    g.emit(PUSH_INT, unit->number);
    g.callInternal(kDates, how == "until" ? "span" : "since", c->Pos);
    return TypeInt;
}

// A datetime from Unix seconds and back, through the local clock.
void UnixConvert(gen& g, Type from, lexer::Pos pos) {
    // The value to convert must already be on the stack, as nothing here pushes it. The zone goes
    // on top of it as the second argument.
    g.loadInternal(kDates, "zone");
    g.callInternal(kDates, from == TypeInt ? "from_unix" : "to_unix", pos);
}

// Recognises a unit call whose receiver is itself an until or since call, and gives the type of
// the innermost value. An inference error gives NoType, like any other shape that does not match.
Type SpanDates(gen& g, const ast::MethodCall* c) {
    const auto* inner = ast::As<ast::MethodCall>(c->X);
    if (inner == nullptr || (inner->Name != "until" && inner->Name != "since")) return NoType;
    inferred i = g.infer(inner->X);
    return !i.err && i.t.IsDate() ? i.t : NoType;
}

namespace {

inferred inferDateType(gen& g, const ast::MethodCall* c, Type) {
    return {DateTypeNamed(g, c->X), false, {}};
}

// Must agree with the types that lowerDateMethod returns, so a new method needs a line in both.
inferred inferDateMethod(gen&, const ast::MethodCall* c, Type t) {
    const std::string& name = c->Name;
    if (partNamed(name)) return {TypeInt, false, {}};
    if (unitNamed(name) || name == "first" || name == "last") return {t, false, {}};
    if (IsOneOf(name, {"leap", "weekend", "past", "future"})) return {TypeBool, false, {}};
    if (name == "format") return {TypeStr, false, {}};
    if (name == "at") return {TypeDatetime, false, {}};
    if (name == "date") return {TypeDate, false, {}};
    if (name == "time") return {TypeTime, false, {}};
    // Unknown names also end up as int. Refusing them is left to lowerDateMethod.
    return {TypeInt, false, {}};
}

support::Result<Type> lowerDateType(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    return dateStatic(g, c, DateTypeNamed(g, c->X), asStmt);
}

// The entries carry no method name, so dateStatic and lowerDateMethod check the names themselves
// and can list the valid ones in their messages.
constexpr BuiltinCall kDateCalls[] = {
    {.module = "date", .infer = inferDateType, .lower = lowerDateType},
    {.module = "time", .infer = inferDateType, .lower = lowerDateType},
    {.module = "datetime", .infer = inferDateType, .lower = lowerDateType},
    {.recv = Receiver::Date, .infer = inferDateMethod, .lower = lowerDateMethod},
};

}  // namespace

constinit const std::span<const BuiltinCall> DateCalls = kDateCalls;

}  // namespace mivo::ir
