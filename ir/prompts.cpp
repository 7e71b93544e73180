// What the user gives a program: prompt(text) reads one line of console input as the type the
// context wants, and flag(name, default) declares a command-line flag whose value the program
// reads. Flags are collected at compile time, so the whole command line is checked against the
// list before the program's first instruction runs.
#include <bit>

#include "ir/gen.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

// Leaves the text to show on the stack, then emits the PROMPT that reads the line; the type
// returned is the one the caller goes on with.
support::Result<Type> gen::prompt(const ast::Call* c, Type want) {
    // A negative want is a context that names no type; the line is then read as a str.
    Type t = want < 0 ? TypeStr : want;
    if (t != TypeInt && t != TypeByte && t != TypeBool && t != TypeStr && t != TypeFloat) {
        return Errorf(c->Pos, "prompt reads a str, int, float, byte or bool, not %s", An(t));
    }
    if (c->Args.size() > 1) {
        return Errorf(c->Pos, "prompt expects at most 1 argument (the text to show), got %d",
                      c->Args.size());
    }
    if (c->Args.empty()) {
        // PROMPT must find the same stack whether or not a text was given, so a call without one
        // still pushes a str.
        emit(PUSH_STR, intern(""));
    } else {
        auto r = value(c->Args[0], TypeStr);
        if (!r) return r;
        if (r.value() != TypeStr) {
            return Errorf(ast::Start(c->Args[0]), "the text of prompt must be a str, got %s",
                          r.value());
        }
    }
    // Arg holds the position text for a read that fails, B the type to read.
    emit(PROMPT, at(c->Pos), t);
    return t;
}

// The ranges are plain ASCII, so an accented letter is refused. "dry-run" and "log_2" pass; "2nd"
// and "-v" fail on their first character.
bool validFlagName(std::string_view name) {
    if (name.empty()) return false;
    auto letter = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    if (!letter(name[0])) return false;
    for (char ch : name) {
        if (!letter(ch) && !(ch >= '0' && ch <= '9') && ch != '-' && ch != '_') return false;
    }
    return true;
}

// Reads the default off the syntax tree and emits no code; nullopt means it is not a plain
// literal. The name is left for gen::flag to fill in. want decides only how a whole number is
// stored.
std::optional<Flag> flagDefault(const ast::Expr* d, Type want) {
    Flag f;
    if (const auto* s = ast::As<ast::StringLit>(d)) {
        f.Type = TypeStr;
        f.Str = s->Value;
        return f;
    }
    // true and false arrive as identifiers. Another name has no value known at compile time, so it
    // can't be a default.
    if (const auto* id = ast::As<ast::Ident>(d)) {
        if (id->Name != "true" && id->Name != "false") return std::nullopt;
        f.Type = TypeBool;
        f.Num = id->Name == "true" ? 1 : 0;
        return f;
    }
    if (auto [n, ok] = constInt(d); ok) {
        // Where a float is wanted, 3 is stored as the bits of 3.0, so that Num always matches
        // Type.
        if (want == TypeFloat) {
            f.Type = TypeFloat;
            f.Num = std::bit_cast<int64_t>(static_cast<double>(n));
        } else {
            f.Type = want == TypeByte ? TypeByte : TypeInt;
            f.Num = n;
        }
        return f;
    }
    const ast::Expr* x = d;
    bool negated = false;
    // Only one minus is taken off, so what follows it must be the float literal itself.
    if (const auto* u = ast::As<ast::Unary>(d); u && u->Op == "-") {
        x = u->X;
        negated = true;
    }
    if (const auto* fl = ast::As<ast::FloatLit>(x)) {
        f.Type = TypeFloat;
        uint64_t bits = std::bit_cast<uint64_t>(fl->Value);
        // Flipping the top bit negates the float exactly: 1.5 becomes -1.5, and 0.0 becomes -0.0.
        if (negated) bits ^= uint64_t(1) << 63;
        f.Num = static_cast<int64_t>(bits);
        return f;
    }
    return std::nullopt;
}

// Returns the flag's index in p->Flags and emits nothing itself. Using a flag again with the same
// type and default gives the same index, so each name is in the list once.
support::Result<int64_t> gen::flag(const ast::Call* c, Type want) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos,
                      "flag expects 2 arguments (a name and a default value, e.g. flag(\"port\", "
                      "8080)), got %d",
                      c->Args.size());
    }
    const auto* name = ast::As<ast::StringLit>(c->Args[0]);
    if (name == nullptr) {
        return Errorf(ast::Start(c->Args[0]),
                      "the name of a flag must be written in quotes, e.g. flag(\"port\", 8080)");
    }
    if (!validFlagName(name->Value)) {
        return Errorf(name->Pos,
                      "%q is not a valid flag name: use letters, digits, - and _, starting with a "
                      "letter (\"port\" is written --port on the command line)",
                      name->Value);
    }
    const ast::Expr* d = c->Args[1];
    std::optional<Flag> f = flagDefault(d, want);
    if (!f) {
        return Errorf(ast::Start(d),
                      "the default of a flag must be written directly, like 8080, 1.5, \"guest\" "
                      "or false");
    }
    // flagDefault takes the type byte from the context without checking the range, so 300 is
    // stopped here.
    if (f->Type == TypeByte && (f->Num < 0 || f->Num > 255)) {
        return Errorf(ast::Start(d), "%d does not fit in a byte (0..255)", f->Num);
    }
    f->Name = name->Value;
    for (size_t i = 0; i < p->Flags.size(); i++) {
        const Flag& old = p->Flags[i];
        if (old.Name != f->Name) continue;
        // Num stays 0 for a str and Str stays empty for the other types, so one comparison serves
        // them all. Floats are compared by their bits, which makes 0.0 and -0.0 different
        // defaults.
        if (old.Type == f->Type && old.Num == f->Num && old.Str == f->Str) {
            return static_cast<int64_t>(i);
        }
        return Errorf(name->Pos,
                      "flag --%s is already used at %s as %s with default %s; use the same type "
                      "and default there, or another name",
                      old.Name, flagPos[old.Name], An(old.Type), old.Default());
    }
    // This must come before the push_back, which moves the name out of f. The position kept is
    // that of the first use, for the message above.
    flagPos[f->Name] = name->Pos;
    p->Flags.push_back(std::move(*f));
    return static_cast<int64_t>(p->Flags.size()) - 1;
}

}  // namespace mivo::ir
