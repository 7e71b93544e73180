// The methods of a str and join on a [str]: each call becomes one STR instruction whose B names
// the method. Both ways of running carry the sub-operations out, so their numbers are fixed.
#include <array>

#include "ir/calls.h"
#include "ir/startup.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Checks the methods called on a str, and join on a [str], and writes their code. The table at the
// end sends such calls to inferText, which names the result type, and to lowerText, which reports
// wrong calls and emits the instructions. For most names lowerText follows a row of textMethod's
// table: the receiver is evaluated first, then the arguments from left to right, then one STR that
// works on them. A few forms with fewer arguments are adjusted before the count is checked.
struct TextMethod {
    std::string_view name;
    StrSub id;
    // Only the first argc entries count; the rest are left as default types and are not read.
    std::array<Type, 2> args;
    int argc;
    Type result;
};

// Finds the row of a method, or null for an unknown name. The table is static, so the returned
// pointer stays valid, and it is built at the first call because its rows ask Startup() for the
// list type.
const TextMethod* textMethod(std::string_view name) {
    static const TextMethod table[] = {
        {"upper", StrSub::Upper, {}, 0, TypeStr},
        {"lower", StrSub::Lower, {}, 0, TypeStr},
        {"trim", StrSub::Trim, {}, 0, TypeStr},
        {"contains", StrSub::Contains, {TypeStr}, 1, TypeBool},
        {"starts", StrSub::Starts, {TypeStr}, 1, TypeBool},
        {"ends", StrSub::Ends, {TypeStr}, 1, TypeBool},
        {"index", StrSub::Index, {TypeStr}, 1, TypeInt},
        {"split", StrSub::Split, {TypeStr}, 1, Startup().StrList},
        {"chars", StrSub::Chars, {}, 0, Startup().StrList},
        {"replace", StrSub::Replace, {TypeStr, TypeStr}, 2, TypeStr},
        {"part", StrSub::Part, {TypeInt, TypeInt}, 2, TypeStr},
        {"lpad", StrSub::Lpad, {TypeInt, TypeStr}, 2, TypeStr},
        {"rpad", StrSub::Rpad, {TypeInt, TypeStr}, 2, TypeStr},
        {"category", StrSub::Category, {}, 0, TypeStr},
    };
    for (const TextMethod& m : table) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// Names that belong to files. None of them is in the table above, so testing them first takes no
// method away from a str and only gives a more helpful message.
bool textFileMethod(std::string_view name) {
    for (std::string_view n : {"add", "read", "size", "write", "delete", "exists"}) {
        if (n == name) return true;
    }
    return false;
}

}  // namespace

// Evaluates argument i and checks its type; an empty error means it fits. The wanted type is
// passed to value, but the type that comes back is still compared, as it may differ. The index
// counts from 0 and the message from 1.
static support::Error strArg(gen& g, const ast::MethodCall* c, size_t i, Type want) {
    const ast::Expr* arg = c->Args[i];
    auto r = g.value(arg, want);
    if (!r) return r.error();
    if (r.value() != want) {
        return Errorf(ast::Start(arg), "argument %d of %s must be %s, got %s", i + 1, c->Name,
                      An(want), r.value());
    }
    return {};
}

static support::Result<Type> lowerText(gen& g, const ast::MethodCall* c, Type t, Type,
                                       bool asStmt) {
    const std::string& name = c->Name;
    // Handled wholly by MatchesMethod, which is told whether the call is a statement and so has to
    // deal with an unused result itself.
    if (name == "matches" && t == TypeStr) return MatchesMethod(g, c, asStmt);
    if (name == "join") {
        // Reached for a list of another type, and also for a str, whose entry without a name
        // passes on join too.
        if (t != Startup().StrList) {
            return Errorf(c->Pos, "join works on a [str]; %s is %s", describe(c->X), An(t));
        }
        if (c->Args.size() != 1) {
            return Errorf(c->Pos,
                          "join expects 1 argument (what goes between the parts, e.g. \", \"), "
                          "got %d",
                          c->Args.size());
        }
        if (asStmt) return Errorf(c->Pos, "the result of join is not used");
        if (auto r = g.value(c->X, NoType); !r) return r;
        if (auto err = strArg(g, c, 0, TypeStr)) return err;
        g.emit(STR, 0, int64_t(StrSub::Join));
        return TypeStr;
    }
    if (textFileMethod(name)) {
        return Errorf(c->Pos, "%s is a str; .%s() works on files, e.g. file(\"notes.txt\").%s()",
                      describe(c->X), name, name);
    }
    const TextMethod* m = textMethod(name);
    if (m == nullptr) {
        return Errorf(c->Pos, "a str has no method %s (it has %s)", name,
                      "upper, lower, trim, contains, starts, ends, index, split, chars, category, "
                      "replace, part, lpad, rpad, matches, hex, base64, base64url, unhex, "
                      "unbase64, unbase64url, gzip, gunzip, deflate and inflate");
    }
    const size_t given = c->Args.size();
    StrSub id = m->id;
    size_t argc = static_cast<size_t>(m->argc);
    const bool pad = name == "lpad" || name == "rpad";
    if (name == "split" && given == 0) {
        // Without an argument, split becomes another operation, Fields, and takes nothing beyond
        // the receiver.
        id = StrSub::Fields;
        argc = 0;
    }
    // A pad with only a width passes the count check with argc lowered to 1, and the missing fill
    // is pushed later.
    const bool blankFill = pad && given == 1;
    if (blankFill) argc = 1;
    if (given != argc) {
        if (name == "split") {
            return Errorf(c->Pos,
                          "split expects 0 arguments (split at spaces) or 1 (what to split at), "
                          "got %d",
                          given);
        }
        if (pad) {
            return Errorf(c->Pos,
                          "%s expects 1 argument (the width) or 2 (the width and what to fill "
                          "with), got %d",
                          name, given);
        }
        return Errorf(c->Pos, "%s expects %d argument%s, got %d", name, argc, argc == 1 ? "" : "s",
                      given);
    }
    // Tested before the receiver is evaluated, so a refused statement emits no code.
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (auto r = g.value(c->X, TypeStr); !r) return r;
    for (size_t i = 0; i < argc; i++) {
        if (auto err = strArg(g, c, i, m->args[i])) return err;
    }
    // Must come after the arguments, in the place of the second one: "ab".lpad(5) emits the
    // receiver, 5 and " ", just as "ab".lpad(5, " ") does.
    if (blankFill) g.emit(PUSH_STR, g.intern(" "));
    // Only part carries its source position in the instruction; the others carry 0 there.
    g.emit(STR, id == StrSub::Part ? g.at(c->Pos) : 0, int64_t(id));
    return m->result;
}

namespace {

// The results of the text methods by name; a name not listed gives a str.
inferred inferText(gen&, const ast::MethodCall* c, Type) {
    const std::string& name = c->Name;
    if (IsOneOf(name, {"contains", "starts", "ends"})) return {TypeBool, false, {}};
    if (name == "index") return {TypeInt, false, {}};
    if (name == "split" || name == "chars") return {ListOf(TypeStr), false, {}};
    return {TypeStr, false, {}};
}

// matches has an entry of its own because inferText would take its result for a str, while it
// gives a bool.
constexpr BuiltinCall kTextCalls[] = {
    {.recv = Receiver::Str, .name = "matches", .gives = TypeBool, .lower = lowerText},
    {.recv = Receiver::Str, .infer = inferText, .lower = lowerText},
    {.recv = Receiver::List, .name = "join", .gives = TypeStr, .lower = lowerText},
};

}  // namespace

// Filled in at compile time, so code that runs during static initialization already finds the
// entries.
constinit const std::span<const BuiltinCall> TextCalls = kTextCalls;

}  // namespace mivo::ir
