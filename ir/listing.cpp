// The IR listing: `mivo ir` prints it, the code generator puts each line into its assembly
// listing, and the sandbox reads a refused instruction's position back from its line.
#include <bit>
#include <charconv>
#include <cstdio>

#include "floatfmt/floatfmt.h"
#include "ir/program.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

namespace {

// The longest value, the smallest int64_t, takes 20 characters, so 24 are enough and the
// conversion cannot fail. to_chars writes no terminating zero, which is why the end comes from
// r.ptr.
void appendInt(std::string& out, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The listing float form of the float whose bits are given.
std::string floatText(int64_t bits) {
    // A float travels as the bits of a double in an int64_t; bit_cast reads them back unchanged,
    // where a plain conversion would turn the bit pattern into a huge number.
    return floatfmt::FormatListing(std::bit_cast<double>(bits));
}

bool inRange(int64_t i, size_t size) {
    return i >= 0 && static_cast<uint64_t>(i) < size;
}

// Builds one line. Operands outside their tables cannot come from the compiler; they print
// as a visible marker so that a listing made while debugging still comes out whole.
class Line {
  public:
    // Keeps references to the program and the instruction, so a Line must not outlive either. It
    // builds one line and is then used up, as Build moves the text out.
    Line(const Program& p, const Instr& in) : p_(p), in_(in) {}

    std::string Build();

  private:
    void name() { out_ += kOps[in_.Op].name; }
    void num(int64_t v) {
        out_ += ' ';
        appendInt(out_, v);
    }
    void comment() { out_ += "  ; "; }
    void text(int64_t index) {
        if (inRange(index, p_.Strings.size())) {
            out_ += p_.Strings[index];
        } else {
            missing("string", index);
        }
    }
    void quoted(int64_t index) {
        if (inRange(index, p_.Strings.size())) {
            out_ += support::Quote(p_.Strings[index]);
        } else {
            missing("string", index);
        }
    }
    // A position is an index into the string table, not a line number. In the forms that print one
    // it is the last thing on the line, so a reader can take all that follows as the position.
    void at(int64_t index) {
        out_ += "at ";
        text(index);
    }
    void type(int64_t t) { out_ += Type(t).String(); }
    void funcName(int64_t f) {
        if (inRange(f, p_.Funcs.size())) {
            out_ += p_.Funcs[f].Name;
        } else {
            missing("function", f);
        }
    }
    void sub(int64_t n) {
        const std::string_view word = SubOpName(kOps[in_.Op].names, n);
        if (word.empty()) {
            missing("sub-operation", n);
        } else {
            out_ += word;
        }
    }
    // Index 7 outside the string table, for example, prints as <no string 7>.
    void missing(const char* what, int64_t n) {
        out_ += "<no ";
        out_ += what;
        out_ += ' ';
        appendInt(out_, n);
        out_ += '>';
    }
    void field();
    void traitMethod();

    const Program& p_;
    const Instr& in_;
    std::string out_;
};

void Line::field() {
    const Type obj = in_.Arg;
    // Known has to come first: the operand may be a number that belongs to no type, and only a
    // known obj type may be asked for its fields.
    if (Known(obj) && obj.IsObj() && inRange(in_.B, obj.Obj()->Fields.size())) {
        out_ += obj.Obj()->Fields[in_.B].Name;
    } else {
        missing("field", in_.B);
    }
}

// The trait comes from T and the method's index from Arg, unlike field, which takes the type from
// Arg and the index from B.
void Line::traitMethod() {
    const Type trait = in_.T;
    if (Known(trait) && trait.IsTrait() && inRange(in_.Arg, trait.Trait()->Methods.size())) {
        out_ += trait.Trait()->Methods[in_.Arg].Name;
    } else {
        missing("method", in_.Arg);
    }
}

// The form in the operation's kOps row decides which operands are printed and how, since Arg, B
// and T mean different things from one operation to the next. A new form needs a case here, or its
// operands are left out of the line.
std::string Line::Build() {
    // This must come before name and the switch, as both index kOps with the opcode.
    if (in_.Op >= kOpCount) return String(in_.Op);
    name();
    switch (kOps[in_.Op].form) {
        case Form::Name:
            break;
        case Form::Int:
            num(in_.Arg);
            break;
        case Form::Str:
            num(in_.Arg);
            comment();
            quoted(in_.Arg);
            break;
        case Form::Float:
            out_ += ' ';
            out_ += floatText(in_.Arg);
            break;
        case Form::Var:
        case Form::Global:
        case Form::DropVar:
            num(in_.Arg);
            comment();
            out_ += p_.NoteOf(in_);
            // B is read as a StoreSub for Var and as a DropVarSub for DropVar, so its value alone
            // is not enough; without the check on the form, one kind of note could appear on the
            // other's line. Global gets neither note.
            if (StoreSub(in_.B) == StoreSub::Replaces && kOps[in_.Op].form == Form::Var) {
                out_ += " (replaces)";
            }
            if (DropVarSub(in_.B) == DropVarSub::AtEnd && kOps[in_.Op].form == Form::DropVar) {
                out_ += ", at the end";
            }
            break;
        case Form::TypeArg:
            comment();
            type(in_.Arg);
            break;
        case Form::TypeB:
            comment();
            type(in_.B);
            break;
        case Form::Words:
            comment();
            appendInt(out_, in_.B);
            out_ += "-word elements";
            break;
        case Form::WordsAt:
            comment();
            appendInt(out_, in_.B);
            out_ += "-word elements, ";
            at(in_.Arg);
            break;
        case Form::TypeAt:
            comment();
            type(in_.B);
            out_ += ", ";
            at(in_.Arg);
            break;
        case Form::CallValue:
            comment();
            type(in_.T);
            out_ += ", ";
            at(in_.B);
            break;
        case Form::Convert:
            comment();
            type(in_.B);
            out_ += " -> ";
            type(in_.T);
            out_ += ", ";
            at(in_.Arg);
            break;
        case Form::FromJSON:
            comment();
            out_ += "-> ";
            type(in_.T);
            out_ += ", ";
            at(in_.Arg);
            break;
        case Form::TryBegin:
            num(in_.Arg);
            [[fallthrough]];
        case Form::TryEnd:
            comment();
            out_ += "handler in slots ";
            appendInt(out_, in_.B);
            out_ += '-';
            // A handler takes six slots in a row from B on, so B = 3 prints 3-8. TRY_BEGIN and
            // TRY_END share this text; TRY_BEGIN prints its Arg first.
            appendInt(out_, in_.B + 5);
            break;
        case Form::Flag:
            num(in_.Arg);
            comment();
            out_ += "--";
            if (inRange(in_.Arg, p_.Flags.size())) {
                out_ += p_.Flags[in_.Arg].Name;
            } else {
                missing("flag", in_.Arg);
            }
            break;
        case Form::Field:
            num(in_.B);
            comment();
            type(in_.Arg);
            out_ += '.';
            field();
            break;
        case Form::PushFunc:
            num(in_.Arg);
            comment();
            funcName(in_.Arg);
            break;
        case Form::Call:
            num(in_.Arg);
            comment();
            funcName(in_.Arg);
            out_ += ", ";
            at(in_.B);
            break;
        case Form::Func:
            num(in_.Arg);
            comment();
            funcName(in_.Arg);
            out_ += ", ";
            // With no such function the count is 0, next to the marker that funcName has already
            // printed.
            appendInt(out_, inRange(in_.Arg, p_.Funcs.size()) ? p_.Funcs[in_.Arg].Slots : 0);
            out_ += " slots";
            break;
        case Form::Ret:
            comment();
            appendInt(out_, in_.B);
            out_ += "-word result";
            break;
        case Form::CallTrait:
            out_ += ' ';
            type(in_.T);
            out_ += '.';
            traitMethod();
            comment();
            at(in_.B);
            break;
        case Form::Fail:
            num(in_.B);
            comment();
            at(in_.Arg);
            break;
        case Form::StrOp:
            out_ += ' ';
            sub(in_.B);
            // Part is the one string sub-operation whose Arg is printed as a position.
            if (in_.B == int64_t(StrSub::Part)) {
                comment();
                at(in_.Arg);
            }
            break;
        case Form::JSONWrap:
            // A kind other than array or object has no word: the blank stays alone.
            out_ += ' ';
            // Asks SubOpName directly instead of going through sub, which would print the marker
            // for a kind without a word.
            out_ += SubOpName(SubNames::JSONKind, in_.B);
            break;
        case Form::JSONInner:
            out_ += ' ';
            out_ += SubOpName(SubNames::JSONKind, in_.B);
            comment();
            at(in_.Arg);
            break;
        case Form::SubAt:
            out_ += ' ';
            sub(in_.B);
            comment();
            at(in_.Arg);
            break;
        case Form::Sub:
            out_ += ' ';
            sub(in_.B);
            break;
        case Form::Hash:
            out_ += ' ';
            // Here the sub-operation is in Arg and not in B as in the other forms; B tells whether
            // the hash is keyed.
            sub(in_.Arg);
            if (HashKeySub(in_.B) == HashKeySub::Hmac) out_ += "  ; HMAC";
            break;
        case Form::At:
            comment();
            at(in_.Arg);
            break;
    }
    // out_ is a member, so a plain return would copy it.
    return std::move(out_);
}

}  // namespace

// Adds up words, not parameters: a type may take more than one, so the sum can differ from
// Params.size(). No parameters give 0.
int64_t Func::ArgWords() const {
    int64_t words = 0;
    for (Type t : Params) words += t.Words();
    return words;
}

// Num is read according to the type: zero or not for a bool, the bits of a double for a float, and
// the number itself in the default case. Only a str takes its value from Str.
std::string Flag::Default() const {
    switch (Type) {
        case TypeBool:
            return Num != 0 ? "true" : "false";
        case TypeStr:
            return support::Quote(Str);
        case TypeFloat:
            return floatText(Num);
        default:
            return std::to_string(Num);
    }
}

std::string Program::FlagList() const {
    std::string out;
    for (size_t i = 0; i < Flags.size(); i++) {
        if (i) out += ", ";
        out += "--";
        out += Flags[i].Name;
    }
    return out;
}

std::string Program::Format(const Instr& in) const {
    return Line(*this, in).Build();
}

// The index in front of each string is the one instructions print as their operand, so PUSH_STR 3
// can be looked up there. The flags section is left out when there are no flags.
std::string Program::String() const {
    std::string out = "strings:\n";
    for (size_t i = 0; i < Strings.size(); i++) {
        out += "  ";
        appendInt(out, static_cast<int64_t>(i));
        out += "  ";
        out += support::Quote(Strings[i]);
        out += '\n';
    }
    out += "slots: ";
    appendInt(out, Slots);
    out += '\n';
    if (!Flags.empty()) {
        out += "flags:\n";
        for (size_t i = 0; i < Flags.size(); i++) {
            const Flag& f = Flags[i];
            out += support::Format("  %d  --%s %s = %s\n", i, f.Name, f.Type.String(), f.Default());
        }
    }
    out += "code:\n";
    char index[32];
    for (size_t i = 0; i < Code.size(); i++) {
        // At least four digits, zero-padded; larger indexes keep all their digits.
        std::snprintf(index, sizeof index, "  %04zu  ", i);
        out += index;
        out += Format(Code[i]);
        out += '\n';
    }
    return out;
}

}  // namespace mivo::ir
