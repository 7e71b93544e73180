/*
 * Turns runtime values into display text, converts values from one type to another and parses text
 * into values. A cell is read by the ir::Type passed along with it, which Shapes resolves to a
 * Shape telling how to follow it. Show feeds one recursive template that writes to either kind of
 * sink, and ToStr uses the same template for types it has no shorter way for. Convert chooses its
 * rule by the pair of shapes and hands most parsing of text to ReadAs. Containers being shown sit
 * in path_, which the nested calls share; a conversion that cannot be done comes back as a message
 * in Converted.
 */
#include "vm/show.h"

#include <charconv>
#include <cmath>

#include "floatfmt/floatfmt.h"
#include "ir/dates.h"
#include "support/format.h"
#include "vm/buffer.h"
#include "vm/handle.h"
#include "vm/json.h"
#include "vm/tcp.h"

namespace mivo::vm {

namespace {

// Deeper than this, display writes "..." instead of recursing further: a value can reach
// itself through fields, and a very deep one must not exhaust the C++ stack.
constexpr size_t kMaxDepth = 1000;

template <class W>
void writeInt(W& w, int64_t n) {
    // The longest int64_t text is -9223372036854775808, 20 characters, so to_chars has room for
    // any n and its error code needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    w.Write(buf, static_cast<size_t>(r.ptr - buf));
}

template <class W>
void writeFloat(W& w, int64_t bits) {
    // A float travels as the 64 bits of its cell; memcpy reinterprets them without breaking the
    // aliasing rules, where a cast would convert the number instead.
    double d;
    std::memcpy(&d, &bits, sizeof d);
    char buf[floatfmt::kMaxText];
    // FormatTo fills buf and gives the length while the arguments are evaluated, so the text is
    // complete before Write reads it.
    w.Write(buf, floatfmt::FormatTo(d, buf));
}

std::string floatText(double d) {
    return floatfmt::Format(d);
}

// Strips spaces and tabs only. A line end stays, so parseInt refuses "12\n".
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A decimal integer with an optional sign that fits in 64 bits.
bool parseInt(std::string_view s, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    uint64_t n = 0;
    // The magnitude may reach 2^63 for a negative number but only 2^63 - 1 otherwise, as the two's
    // complement range is lopsided.
    const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests n * 10 + digit > limit without computing it, since the product could wrap. With
        // the positive limit and n = 922337203685477580, the digit 7 gives a bound equal to n and
        // passes; the digit 8 gives a bound one lower and is refused.
        if (n > (limit - digit) / 10) return false;
        n = n * 10 + digit;
    }
    // The negation is done unsigned because the magnitude 2^63 has no positive int64_t; 0 - n
    // wraps to the bit pattern of the lowest one.
    out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
    return true;
}

// The view borrows the vector's memory, so it holds only while the vector lives and is not
// resized.
std::string_view byteView(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isByteList(const Shape& s, Shapes& shapes) {
    return s.kind == ShapeKind::List && shapes.Of(s.elem).kind == ShapeKind::Byte;
}

}  // namespace

// Builds the Shape of t and stores it in byType_ under the type's number. A negative or unknown
// type, or a composite kind without a case here, gives the shared other_ and stores nothing.
// Shapes sit behind unique_ptr, so a reference handed out stays valid when byType_ grows; show
// relies on this, holding one while it recurses into types that may be new.
const Shape& Shapes::make(ir::Type t) {
    if (t < 0 || !ir::Known(t)) return other_;
    auto shape = std::make_unique<Shape>();
    if (t < ir::kBasicTypes) {
        // The number of a basic type is used as its kind, so the ShapeKind values of the basic
        // types must keep the same numbers as the ir types.
        shape->kind = static_cast<ShapeKind>(t.n);
    } else {
        const ir::Composite c = t.Composite();
        shape->elem = c.elem;
        shape->key = c.key;
        switch (c.kind) {
            case ir::KindList:
                shape->kind = ShapeKind::List;
                break;
            case ir::KindMap:
                shape->kind = ShapeKind::Map;
                break;
            case ir::KindSet:
                shape->kind = ShapeKind::Set;
                // A composite set keeps its member type in key; elem repeats it, so both fields
                // name the member's type.
                shape->elem = c.key;
                break;
            case ir::KindObj:
                shape->kind = ShapeKind::Obj;
                shape->obj = t.Obj();
                break;
            case ir::KindFunc:
                shape->kind = ShapeKind::Func;
                break;
            case ir::KindTrait:
                shape->kind = ShapeKind::Trait;
                break;
            case ir::KindOptional:
                shape->kind = ShapeKind::Optional;
                shape->boxed = t.Boxed();
                break;
            default:
                return other_;
        }
    }
    if (static_cast<size_t>(t.n) >= byType_.size()) byType_.resize(static_cast<size_t>(t.n) + 1);
    byType_[t.n] = std::move(shape);
    return *byType_[t.n];
}

template <class W>
void Display::unbuilt(W& w, std::string_view what) {
    if (Fault.empty()) Fault = support::Format("vm: the display of %s is not built yet", what);
    w.Write("?", 1);
}

// Writes v as type t and recurses for what it contains. nested is true inside a container or an
// object, where strings get quotes: the str a shows as a alone but as ["a"] in a list. Kinds that
// hold no other values return from the first switch; the rest break out of it to the nil, trait
// and cycle checks below.
template <class W>
void Display::show(W& w, const Value& v, ir::Type t, bool nested) {
    const Shape& sh = shapes_.Of(t);
    switch (sh.kind) {
        case ShapeKind::Optional:
            if (!v.p) {
                w.Write("nil", 3);
            } else if (sh.boxed) {
                show(w, reinterpret_cast<const ObjV*>(v.p)->f()[0], sh.elem, nested);
            } else {
                show(w, v, sh.elem, nested);
            }
            return;
        case ShapeKind::Error: {
            if (!v.p) {
                w.Write("nil", 3);
                return;
            }
            const ErrV* e = reinterpret_cast<const ErrV*>(v.p);
            w.Write("error ", 6);
            writeInt(w, e->code);
            w.Write(": ", 2);
            w.Write(e->msg.s());
            return;
        }
        case ShapeKind::Map:
        case ShapeKind::Set:
        case ShapeKind::List:
        case ShapeKind::Obj:
        case ShapeKind::Trait:
            break;
        case ShapeKind::Json: {
            // A string on its own shows its text; anything else, and a string inside a
            // container, its compact JSON text.
            const JsonV* j = AsJson(v);
            if (!nested && JsonKindOf(j) == JsonString) {
                w.Write(j->ref.s());
                return;
            }
            std::string text;
            WriteJson(text, j, false, 0);
            w.Write(text);
            return;
        }
        case ShapeKind::File:
            w.Write("file(\"", 6);
            w.Write(v.s());
            w.Write("\")", 2);
            return;
        case ShapeKind::Folder:
            w.Write("folder(\"", 8);
            w.Write(v.s());
            w.Write("\")", 2);
            return;
        case ShapeKind::Str:
            if (nested) {
                w.Put('"');
                w.Write(v.s());
                w.Put('"');
            } else {
                w.Write(v.s());
            }
            return;
        case ShapeKind::Bool:
            if (v.i != 0)
                w.Write("true", 4);
            else
                w.Write("false", 5);
            return;
        case ShapeKind::Float:
            writeFloat(w, v.i);
            return;
        case ShapeKind::Date:
        case ShapeKind::Time:
        case ShapeKind::Datetime: {
            std::string text;
            ir::AppendDate(text, t, v.i);
            w.Write(text);
            return;
        }
        case ShapeKind::Buffer: {
            std::string text;
            AppendBufText(text, AsBuf(v));
            w.Write(text);
            return;
        }
        case ShapeKind::Tcp:
        case ShapeKind::Process: {
            const TcpV* c = AsTcp(v);
            w.Write(sh.kind == ShapeKind::Tcp ? "tcp(" : "process(");
            if (c) w.Write(c->name);
            w.Put(')');
            return;
        }
        case ShapeKind::Vec: {
            const std::string text =
                support::Format("vec(%d)", static_cast<int64_t>(BufBytes(v).size() / 4));
            w.Write(text);
            return;
        }
        case ShapeKind::Handle: {
            const HandleV* h = AsHandle(v);
            w.Write("handle(", 7);
            if (h) w.Write(h->path);
            w.Put(')');
            return;
        }
        case ShapeKind::Func: {
            const ObjV* o = reinterpret_cast<const ObjV*>(v.p);
            // Field 0 of a function's object holds its name; no object, no fields or an empty name
            // all show as plain fn.
            const std::string_view name = o && o->n > 0 ? o->f()[0].s() : std::string_view();
            if (name.empty()) {
                w.Write("fn", 2);
            } else {
                w.Write("fn ", 3);
                w.Write(name);
            }
            return;
        }
        case ShapeKind::Int:
        case ShapeKind::Byte:
        case ShapeKind::Other:
            writeInt(w, v.i);
            return;
    }

    // Containers and objects: a reference is expected; the compiler never leaves one nil
    // outside an optional, but a zero cell still shows as nil rather than crashing.
    if (!v.p) {
        w.Write("nil", 3);
        return;
    }
    // The object's own type replaces the trait. This has to come before the path check and the
    // push: the inner call gets the same pointer, and would find it on the path and write "...".
    if (sh.kind == ShapeKind::Trait) {
        show(w, v, reinterpret_cast<const ObjV*>(v.p)->t, nested);
        return;
    }
    if (sh.kind == ShapeKind::Obj && sh.obj->Opaque) {
        w.Write(sh.obj->Name);
        return;
    }
    // The path holds only the containers now open, not all that were seen. A list that contains
    // itself shows as [...], while one list held twice by another is written out both times.
    for (const Heap* h : path_) {
        if (h == v.p) {
            w.Write("...", 3);
            return;
        }
    }
    if (path_.size() >= kMaxDepth) {
        w.Write("...", 3);
        return;
    }
    // Pushed here and popped after the switch, so no case below may return: a pointer left behind
    // would make later displays of that container come out as "...".
    path_.push_back(v.p);
    switch (sh.kind) {
        case ShapeKind::Map:
        case ShapeKind::Set: {
            const MapV* m = reinterpret_cast<const MapV*>(v.p);
            const bool isMap = sh.kind == ShapeKind::Map;
            w.Put('{');
            bool first = true;
            for (const Entry& e : m->entries) {
                // Removed entries stay in the entries vector, so they are skipped before the
                // separator is written; first, not the index, decides about the comma.
                if (e.removed()) continue;
                if (!first) w.Write(", ", 2);
                first = false;
                show(w, e.key, sh.key, true);
                if (isMap) {
                    w.Write(": ", 2);
                    show(w, e.val, sh.elem, true);
                }
            }
            w.Put('}');
            break;
        }
        case ShapeKind::List: {
            const List* l = reinterpret_cast<const List*>(v.p);
            w.Put('[');
            const size_t n = l->size();
            // A small list keeps its elements as packed bytes in raw and has no cells for them, so
            // each byte is put into a temporary cell to be shown.
            if (l->small) {
                Value cell;
                for (size_t k = 0; k < n; k++) {
                    if (k) w.Write(", ", 2);
                    cell.i = l->raw[k];
                    show(w, cell, sh.elem, true);
                }
            } else {
                for (size_t k = 0; k < n; k++) {
                    if (k) w.Write(", ", 2);
                    show(w, l->vs[k], sh.elem, true);
                }
            }
            w.Put(']');
            break;
        }
        default: {
            const ObjV* o = reinterpret_cast<const ObjV*>(v.p);
            const auto& fields = sh.obj->Fields;
            w.Write(sh.obj->Name);
            w.Write(" {", 2);
            // Stops at the shorter of the declared fields and those the object really has, so
            // neither array is read past its end.
            const size_t n = std::min<size_t>(fields.size(), o->n);
            bool first = true;
            for (size_t k = 0; k < n; k++) {
                if (fields[k].Unshown) continue;
                if (!first) w.Write(", ", 2);
                first = false;
                w.Write(fields[k].Name);
                w.Write(": ", 2);
                show(w, o->f()[k], fields[k].Type, true);
            }
            w.Put('}');
            break;
        }
    }
    path_.pop_back();
}

// The two Show overloads are where the template gets instantiated for its sinks; another kind of
// sink needs an overload here too.
void Display::Show(Output& w, const Value& v, ir::Type t, bool nested) {
    show(w, v, t, nested);
}

void Display::Show(TextWriter& w, const Value& v, ir::Type t, bool nested) {
    show(w, v, t, nested);
}

// A str comes back as the same value. Numbers and bools are formatted directly, which spares them
// the TextWriter; all other types take their top-level display text.
Value Display::ToStr(const Value& v, ir::Type t) {
    const Shape& sh = shapes_.Of(t);
    switch (sh.kind) {
        case ShapeKind::Str:
            return v;
        case ShapeKind::Int:
        case ShapeKind::Byte:
        case ShapeKind::Other: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, v.i);
            return MakeStr(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
        }
        case ShapeKind::Float: {
            char buf[floatfmt::kMaxText];
            return MakeStr(std::string_view(buf, floatfmt::FormatTo(v.f(), buf)));
        }
        case ShapeKind::Bool:
            return MakeStr(v.i != 0 ? "true" : "false");
        default: {
            TextWriter w;
            show(w, v, t, false);
            return MakeStr(w.text);
        }
    }
}

// Converts v, giving either a value or a msg that says why it cannot be done. The order of the
// tests matters: special pairs are taken out first, and the tests at the end read the cell as a
// plain number.
Converted Display::Convert(const Value& v, ir::Type from, ir::Type to) {
    Converted out;
    const Shape& fs = shapes_.Of(from);
    const Shape& ts = shapes_.Of(to);
    const auto isText = [](ShapeKind k) {
        return k == ShapeKind::Str || k == ShapeKind::File || k == ShapeKind::Folder;
    };
    // These three kinds share one string cell, so the value passes through as it is. Tested later,
    // a file turned into a str would become its display text, file("..."), instead of its path.
    if (isText(fs.kind) && isText(ts.kind)) {
        out.value = v;
        return out;
    }
    if (ts.kind == ShapeKind::Buffer) {
        // From a str or a [byte]: the bytes a write of that value appends.
        if (isText(fs.kind)) {
            out.value = BufCell(v.s());
        } else {
            std::vector<uint8_t> scratch;
            const List* l = reinterpret_cast<const List*>(v.p);
            out.value = l ? BufCell(byteView(l->bytes(scratch))) : BufCell({});
        }
        return out;
    }
    // Comes before the general case for str, which would give the buffer's display text rather
    // than its bytes. Any target other than str is taken to be a [byte].
    if (fs.kind == ShapeKind::Buffer) {
        const std::string_view bytes = BufBytes(v);
        if (ts.kind == ShapeKind::Str) {
            out.value = MakeStr(bytes);
        } else {
            List* l = new List;
            l->raw.assign(bytes.begin(), bytes.end());
            out.value = Value::Adopt(&l->h);
        }
        return out;
    }
    if (ts.kind == ShapeKind::Str) {
        // A [byte] becomes the characters its bytes stand for, not the text [104, 105] that ToStr
        // would give.
        if (isByteList(fs, shapes_)) {
            const List* l = reinterpret_cast<const List*>(v.p);
            if (!l || l->size() == 0) return out;
            const size_t n = l->size();
            Str* s = AllocStr(n);
            // The packed form is copied in one go; otherwise each element has a cell of its own,
            // of which the low eight bits are taken.
            if (l->small) {
                std::memcpy(s->data(), l->raw.data(), n);
            } else {
                for (size_t k = 0; k < n; k++) s->data()[k] = static_cast<char>(l->vs[k].i & 0xFF);
            }
            out.value = Value::Adopt(&s->h);
            return out;
        }
        out.value = ToStr(v, from);
        if (!Fault.empty()) out.fault = Fault;
        return out;
    }
    if (fs.kind == ShapeKind::Str) {
        const std::string_view text = v.s();
        if (isByteList(ts, shapes_)) {
            List* l = new List;
            l->raw.assign(text.begin(), text.end());
            out.value = Value::Adopt(&l->h);
            return out;
        }
        ReadResult r = ReadAs(text, to);
        if (r.ok) {
            out.value = std::move(r.value);
        } else {
            // The message quotes the text as it was given, before ReadAs trims it, and ends with
            // the phrase from TypeName: cannot convert "x" to an int.
            out.msg = "cannot convert \"";
            out.msg += text;
            out.msg += "\" to ";
            out.msg += TypeName(to);
        }
        return out;
    }
    if (ts.kind == ShapeKind::Float) {
        // A double has 53 bits of precision, so larger integers may be rounded: 2^53 + 1 becomes
        // 2^53.
        out.value = Value(FloatBits(static_cast<double>(v.i)));
        return out;
    }
    if (fs.kind == ShapeKind::Float) {
        const double d = v.f();
        // -2^63 is exact as a double; 2^63 is the first value out of range.
        if (std::isnan(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            out.msg = support::Format("cannot convert %s to %s", floatText(d), TypeName(to));
            return out;
        }
        // The cast drops the fraction towards zero, and the byte range is tested afterwards: 255.9
        // gives 255 and -0.5 gives 0, while 256.0 is refused.
        const int64_t n = static_cast<int64_t>(d);
        if (ts.kind == ShapeKind::Byte && (n < 0 || n > 255)) {
            out.msg = support::Format("cannot convert %s to a byte (0..255)", floatText(d));
            return out;
        }
        out.value = Value(n);
        return out;
    }
    if (ts.kind == ShapeKind::Byte && (v.i < 0 || v.i > 255)) {
        out.msg = support::Format("cannot convert %d to a byte (0..255)", v.i);
        return out;
    }
    if (ts.kind == ShapeKind::Bool && v.i != 0 && v.i != 1) {
        out.msg = support::Format("cannot convert %d to a bool (only 0 and 1 can be)", v.i);
        return out;
    }
    // What is left shares the integer cell, such as a byte or a bool turned into an int, so the
    // cell is passed on unchanged.
    out.value = v;
    return out;
}

// Parses text as a value of type t; ok tells whether it worked, and value means something only
// then. Strings, files, folders, dates and times get the text exactly as given, which is why they
// are handled before the trimming.
ReadResult ReadAs(std::string_view text, ir::Type t) {
    ReadResult r;
    switch (t.n) {
        case ir::TypeStr:
        case ir::TypeFile:
        case ir::TypeFolder:
            r.value = MakeStr(text);
            r.ok = true;
            return r;
        case ir::TypeDate:
        case ir::TypeTime:
        case ir::TypeDatetime: {
            const ir::DateResult d = ir::ParseDate(t, text);
            // The value is stored even when parsing failed, so callers have to look at ok first.
            r.value = Value(d.value);
            r.ok = d.ok;
            return r;
        }
        default:
            break;
    }
    text = trimBlanks(text);
    switch (t.n) {
        case ir::TypeInt:
        case ir::TypeByte: {
            int64_t n = 0;
            // A byte is parsed as a full integer and then limited, so "+7" is accepted while "-1"
            // and "256" are not.
            r.ok = parseInt(text, n) && (t != ir::TypeByte || (n >= 0 && n <= 255));
            if (r.ok) r.value = Value(n);
            return r;
        }
        case ir::TypeFloat: {
            const floatfmt::ParseResult f = floatfmt::Parse(text);
            r.ok = f.ok;
            if (r.ok) r.value = Value(FloatBits(f.value));
            return r;
        }
        // Any type not handled above is read as a bool, with exactly true or false accepted. For
        // false only ok is set, and value stays as ReadResult made it.
        default:
            if (text == "true") {
                r.value = Value(1);
                r.ok = true;
            } else if (text == "false") {
                r.ok = true;
            }
            return r;
    }
}

// Gives the type with its article, ready to follow "cannot convert ... to". Types without a phrase
// give an empty view. The views point to literals, so they may be kept.
std::string_view TypeName(ir::Type t) {
    switch (t.n) {
        case ir::TypeInt:
            return "an int";
        case ir::TypeByte:
            return "a byte (0..255)";
        case ir::TypeFloat:
            return "a float";
        case ir::TypeBool:
            return "a bool";
        case ir::TypeDate:
            return "a date";
        case ir::TypeTime:
            return "a time";
        case ir::TypeDatetime:
            return "a datetime";
        default:
            return "";
    }
}

// Phrases for input that does not parse. Unlike TypeName it has none for dates and times, which
// give an empty view.
std::string_view Expectation(ir::Type t) {
    switch (t.n) {
        case ir::TypeInt:
            return "expected an int";
        case ir::TypeByte:
            return "expected a byte (0..255)";
        case ir::TypeFloat:
            return "expected a float";
        case ir::TypeBool:
            return "expected true or false";
        default:
            return "";
    }
}

// Appends to what out already holds, so text can be built up piece by piece without a temporary
// string.
void AppendInt(std::string& out, int64_t n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace mivo::vm
