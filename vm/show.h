#pragma once
// The display of values (what print, interpolation and conversion to str write), the
// conversions of CONVERT, and the reading of a typed value from a text that prompts, flags
// and conversions share. Built programs follow the same rules character for character.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ir/types.h"
#include "vm/io.h"
#include "vm/value.h"

namespace mivo::vm {

// What display and conversion need to know of a type, looked up once per type and run: the
// type registries take a lock on every question, which a display of a long list must not pay
// per element.
enum class ShapeKind : uint8_t {
    Int,
    Byte,
    Bool,
    Str,
    Float,
    Error,
    File,
    Json,
    Date,
    Time,
    Datetime,
    Buffer,
    Tcp,
    Handle,
    Folder,
    Process,
    Vec,
    List,
    Map,
    Set,
    Obj,
    Func,
    Trait,
    Optional,
    Other,  // a number that names no type
};

struct Shape {
    ShapeKind kind = ShapeKind::Other;
    ir::Type elem = 0;             // list element, map value, set element, optional element
    ir::Type key = 0;              // map key, set element
    bool boxed = false;            // an optional whose values sit in a one-field box
    const ir::Obj* obj = nullptr;  // an obj type's record
};

class Shapes {
  public:
    const Shape& Of(ir::Type t) {
        if (t >= 0 && static_cast<size_t>(t.n) < byType_.size() && byType_[t.n])
            return *byType_[t.n];
        return make(t);
    }

  private:
    const Shape& make(ir::Type t);

    std::vector<std::unique_ptr<Shape>> byType_;
    Shape other_;
};

// The result of a conversion: the value, or the message of error 11. A fault is a gap of the
// toolchain (a kind of value whose support has not been built), not an error of the program.
struct Converted {
    Value value;
    std::string msg;
    std::string fault;
};

// The display routine of one run, with its type facts.
class Display {
  public:
    // Writes the display of v read as type t; nested is true for elements, keys, map values
    // and fields. A value of a kind this interpreter cannot show yet leaves Fault set.
    void Show(Output& w, const Value& v, ir::Type t, bool nested);
    void Show(TextWriter& w, const Value& v, ir::Type t, bool nested);
    // The display text as a str cell; a str is shared, not copied.
    Value ToStr(const Value& v, ir::Type t);
    // CONVERT's conversion of v from one type to another.
    Converted Convert(const Value& v, ir::Type from, ir::Type to);

    Shapes& Types() { return shapes_; }

    std::string Fault;

  private:
    template <class W>
    void show(W& w, const Value& v, ir::Type t, bool nested);
    template <class W>
    void unbuilt(W& w, std::string_view what);

    Shapes shapes_;
    std::vector<const Heap*> path_;  // the containers being shown, to cut cycles short
};

// Reads a value of a basic type from a text: a str as it is; dates by their text forms; ints,
// bytes, floats and bools after dropping blanks and tabs at both ends.
struct ReadResult {
    Value value;
    bool ok = false;
};
ReadResult ReadAs(std::string_view text, ir::Type t);

// "an int", "a byte (0..255)", "a float", "a bool", "a date", "a time", "a datetime"; empty
// for other types.
std::string_view TypeName(ir::Type t);
// "expected an int", "expected a byte (0..255)", "expected a float", "expected true or false";
// empty for other types.
std::string_view Expectation(ir::Type t);

// Appends the decimal text of n.
void AppendInt(std::string& out, int64_t n);

}  // namespace mivo::vm
