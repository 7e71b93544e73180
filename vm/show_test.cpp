/*
 * Pins the exact text Display writes for many kinds of value, the results and messages of its
 * conversions, and how it copes with values that contain themselves or nest very deeply. Small
 * helpers build the heap cells by hand, without running a program, and each check passes the type
 * separately, because a cell alone does not say how it should be read. Conversion results go back
 * through the same display helper, so a break in display can also surface as a failing conversion.
 */
#include "vm/show.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vm/buffer.h"

namespace mivo::vm {
namespace {

// Builds a new Display for each call, so neither a Fault nor cached type facts carry over from one
// check to the next. A Fault fails the test, but the text written so far is still returned for
// comparison. With nested left false, a str comes out bare; inside a container it gets quotes.
std::string shown(const Value& v, ir::Type t, bool nested = false) {
    Display d;
    TextWriter w;
    d.Show(w, v, t, nested);
    EXPECT_EQ(d.Fault, "");
    return w.text;
}

Value str(std::string_view s) {
    return MakeStr(s);
}

// Items go in one by one through add rather than straight into storage, so the list can choose its
// own form for the values it receives. The finished cell is then handed over to the returned
// Value.
Value list(std::vector<Value> items) {
    List* l = new List;
    for (Value& v : items) l->add(std::move(v));
    return Value::Adopt(&l->h);
}

// Appends entries directly, in the order given, and raises live by hand because no insert method
// does it here. Nothing looks for equal keys, so callers must pass distinct ones. Pass textKeys as
// true for str keys and false for number keys. A set uses the same cell with an empty Value beside
// each key.
Value mapOf(bool textKeys, std::vector<std::pair<Value, Value>> entries) {
    MapV* m = new MapV(textKeys);
    for (auto& [k, v] : entries) {
        m->entries.push_back(Entry{std::move(k), std::move(v)});
        m->live++;
    }
    return Value::Adopt(&m->h);
}

// Besides ordinary objects, this also builds the one-field box of an optional int and, with type
// 0, function values. The field count comes from the vector, so the caller must pass one value per
// field of the type, in the order of declaration.
Value obj(ir::Type t, std::vector<Value> fields) {
    ObjV* o = AllocObj(t, static_cast<uint32_t>(fields.size()));
    for (size_t k = 0; k < fields.size(); k++) o->f()[k] = std::move(fields[k]);
    return Value::Adopt(&o->h);
}

// The third argument is a fixed source position. The expected displays hold only the code and the
// message, so the position must not leak into them.
Value err(int64_t code, std::string_view msg) {
    ErrV* e = new ErrV(code, MakeStr(msg), MakeStr("main.mivo:1:1"));
    return Value::Adopt(&e->h);
}

// A float is stored as its bit pattern, so only the type passed along distinguishes it from an
// int.
Value flt(double d) {
    return Value(FloatBits(d));
}

// Fills the record before giving it up to RegisterObj. Field order here is the order the display
// must follow. Callers can still reach the record through Obj() on the returned type, as the tests
// do to mark or add fields.
ir::Type registerObj(const std::string& name, std::vector<std::pair<std::string, ir::Type>> fields,
                     bool opaque = false) {
    auto o = std::make_unique<ir::Obj>();
    o->Name = name;
    o->Opaque = opaque;
    for (auto& [n, t] : fields) {
        ir::ObjField f;
        f.Name = n;
        f.Type = t;
        o->Fields.push_back(f);
    }
    return ir::RegisterObj(std::move(o));
}

TEST(Show, Values) {
    const ir::Type point = registerObj("Point", {{"x", ir::TypeInt}, {"y", ir::TypeInt}});
    const ir::Type empty = registerObj("Empty", {});
    const ir::Type conn = registerObj("Conn", {{"fd", ir::TypeInt}}, true);
    const ir::Type line = registerObj("Line", {{"from", point}, {"label", ir::TypeStr}});
    const ir::Type keeper = registerObj(
        "Keeper",
        {{"id", ir::TypeStr}, {"n", ir::TypeInt}, {"key", ir::TypeStr}, {"m", ir::TypeInt}});
    // Hiding the first and third fields checks that separators depend on the fields already
    // written, not on the field index. A comma placed before every index above 0 would give
    // "Keeper {, n: 1, m: 2}" instead of "Keeper {n: 1, m: 2}".
    keeper.Obj()->Fields[0].Unshown = true;
    keeper.Obj()->Fields[2].Unshown = true;
    auto trait = std::make_unique<ir::Trait>();
    trait->Name = "Shape";
    const ir::Type shape = ir::RegisterTrait(std::move(trait));
    const ir::Type optInt = ir::OptionOf(ir::TypeInt);
    const ir::Type optPoint = ir::OptionOf(point);
    const ir::Type fnType = ir::FuncOf({ir::TypeInt}, ir::TypeInt);
    // An optional int needs a box, since every int, 0 included, is a real value and could not be
    // told from nil. An optional obj needs none: the object itself is the value and an empty Value
    // is nil.
    const ir::Type optBox = optInt.Box();

    struct Case {
        std::string name;
        Value v;
        ir::Type t;
        std::string want;
    };
    // Dates count days from 1970-01-01, so 19782 is 2024-02-29. Times count milliseconds: 12 *
    // 3600000 + 34 * 60000 + 56 * 1000 + 789 = 45296789, and the fraction is dropped when it is
    // zero. Datetime -1 is one millisecond before 1970, which needs rounding down rather than
    // toward zero. For functions, the first field of a named one points to its name, while a
    // lambda has a number alone.
    const Case cases[] = {
        {"texts in a list", list({str("a"), str("b")}), ir::ListOf(ir::TypeStr), "[\"a\", \"b\"]"},
        {"a text alone", str("a"), ir::TypeStr, "a"},
        {"quotes and line feeds unescaped", list({str("say \"hi\"\n")}), ir::ListOf(ir::TypeStr),
         "[\"say \"hi\"\n\"]"},
        {"a map in insertion order", mapOf(true, {{str("x"), Value(1)}, {str("y"), Value(2)}}),
         ir::MapOf(ir::TypeStr, ir::TypeInt), "{\"x\": 1, \"y\": 2}"},
        {"a set in insertion order",
         mapOf(false, {{Value(3), Value()}, {Value(1), Value()}, {Value(2), Value()}}),
         ir::SetOf(ir::TypeInt), "{3, 1, 2}"},
        {"an empty list", list({}), ir::ListOf(ir::TypeInt), "[]"},
        {"an empty map", mapOf(false, {}), ir::MapOf(ir::TypeInt, ir::TypeInt), "{}"},
        {"a list in byte form", list({Value(1), Value(255), Value(0)}), ir::ListOf(ir::TypeByte),
         "[1, 255, 0]"},
        {"a widened list", list({Value(1), Value(300), Value(-1)}), ir::ListOf(ir::TypeInt),
         "[1, 300, -1]"},
        {"bools in byte form", list({Value(1), Value(0)}), ir::ListOf(ir::TypeBool),
         "[true, false]"},
        {"optional ints", list({Value(), obj(optBox, {Value(3)})}), ir::ListOf(optInt), "[nil, 3]"},
        {"an optional obj holds the object", obj(point, {Value(1), Value(2)}), optPoint,
         "Point {x: 1, y: 2}"},
        {"a nil optional", Value(), optPoint, "nil"},
        {"a nil error", Value(), ir::TypeError, "nil"},
        {"an error", err(100, "boom"), ir::TypeError, "error 100: boom"},
        {"errors in a list", list({err(2, "index 5 out of range (length 1)"), Value()}),
         ir::ListOf(ir::TypeError), "[error 2: index 5 out of range (length 1), nil]"},
        {"an obj", obj(point, {Value(1), Value(2)}), point, "Point {x: 1, y: 2}"},
        {"an obj without fields", obj(empty, {}), empty, "Empty {}"},
        {"an opaque obj", obj(conn, {Value(4)}), conn, "Conn"},
        {"unshown fields, the first among them",
         obj(keeper, {str("s1"), Value(1), str("s2"), Value(2)}), keeper, "Keeper {n: 1, m: 2}"},
        {"nested fields", obj(line, {obj(point, {Value(0), Value(-1)}), str("l")}), line,
         "Line {from: Point {x: 0, y: -1}, label: \"l\"}"},
        {"a trait value shows its object", obj(point, {Value(5), Value(6)}), shape,
         "Point {x: 5, y: 6}"},
        {"a lambda", obj(0, {Value(7)}), fnType, "fn"},
        {"a named function", obj(0, {Value::Share(str("f").p, 3)}), fnType, "fn f"},
        {"a file", str("a/b.txt"), ir::TypeFile, "file(\"a/b.txt\")"},
        {"a folder in a list", list({str("tmp")}), ir::ListOf(ir::TypeFolder), "[folder(\"tmp\")]"},
        {"bools", Value(1), ir::TypeBool, "true"},
        {"one", flt(1.0), ir::TypeFloat, "1.0"},
        {"a sum", flt(0.1 + 0.2), ir::TypeFloat, "0.30000000000000004"},
        {"a large float", flt(1e19), ir::TypeFloat, "1e+19"},
        {"floats in a list", list({flt(-0.0), flt(2.5)}), ir::ListOf(ir::TypeFloat), "[-0.0, 2.5]"},
        {"a date", Value(19782), ir::TypeDate, "2024-02-29"},
        {"a time", Value(45296789), ir::TypeTime, "12:34:56.789"},
        {"a datetime", Value(-1), ir::TypeDatetime, "1969-12-31 23:59:59.999"},
        {"dates in a map", mapOf(false, {{Value(0), Value(45296000)}}),
         ir::MapOf(ir::TypeDate, ir::TypeTime), "{1970-01-01: 12:34:56}"},
        {"bytes", Value(200), ir::TypeByte, "200"},
        {"the smallest int", Value(std::numeric_limits<int64_t>::min()), ir::TypeInt,
         "-9223372036854775808"},
    };
    // Each case is shown at the top level, which is why "a" appears without quotes alone but with
    // them in a list. The case name labels a failure.
    for (const Case& c : cases) EXPECT_EQ(shown(c.v, c.t), c.want) << c.name;
}

// A value that reaches itself shows a finite text.
TEST(Show, Cycles) {
    auto o = std::make_unique<ir::Obj>();
    o->Name = "Node";
    const ir::Type node = ir::RegisterObj(std::move(o));
    const ir::Type next = ir::OptionOf(node);
    ir::ObjField f;
    f.Name = "next";
    f.Type = next;
    // The field is added after registration because its type is an optional of Node itself, which
    // cannot be formed until Node has a type number.
    node.Obj()->Fields.push_back(f);
    Value a = obj(node, {Value()});
    // The copy stored in the field refers to the same object, so the object now keeps itself
    // alive. Display must notice on reaching the field that this object is already being shown,
    // and write "..." there.
    reinterpret_cast<ObjV*>(a.p)->f()[0] = a;
    EXPECT_EQ(shown(a, node), "Node {next: ...}");
    // Break the cycle so the object is freed.
    reinterpret_cast<ObjV*>(a.p)->f()[0] = Value();

    // A very long chain shows without exhausting the C++ stack, and frees without it too.
    Value head;
    // Each step moves the old head into the new object's only field, so the last object made is
    // the outermost one, with 200000 levels in all.
    for (int k = 0; k < 200000; k++) head = obj(node, {std::move(head)});
    const std::string text = shown(head, node);
    EXPECT_EQ(text.substr(0, 24), "Node {next: Node {next: ");
    // No object here contains itself, so these dots come from a limit on depth. The test leaves
    // the limit's value open and checks only the first two levels, 12 characters each.
    EXPECT_NE(text.find("..."), std::string::npos);
}

TEST(Show, ToStrSharesTexts) {
    Display d;
    Value s = str("shared");
    Value t = d.ToStr(s, ir::TypeStr);
    // Comparing pointers rather than texts proves that the cell was shared; an equal copy would
    // fail.
    EXPECT_EQ(t.p, s.p);
    EXPECT_EQ(d.ToStr(Value(-12), ir::TypeInt).s(), "-12");
    EXPECT_EQ(d.ToStr(Value(0), ir::TypeBool).s(), "false");
    EXPECT_EQ(d.ToStr(str("p"), ir::TypeFile).s(), "file(\"p\")");
    EXPECT_EQ(d.ToStr(list({str("a")}), ir::ListOf(ir::TypeStr)).s(), "[\"a\"]");
}

TEST(Show, Convert) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ir::Type bytes = ir::ListOf(ir::TypeByte);
    struct Case {
        Value v;
        ir::Type from, to;
        std::string want;  // the result's display as `to`, or the message
        bool fails;
    };
    // Floats lose their fraction before the range check: 255.9 gives 255 and -0.5 gives 0, but
    // 256.0 is refused. For int, -2^63 fits while 2^63 is one too large. 9007199254740993 is 2^53
    // + 1, which a double cannot hold, so it becomes 9007199254740992. A list element read as a
    // byte keeps its low eight bits: 360 - 256 = 104, the letter h. A leading line feed is refused
    // because only blanks and tabs are dropped.
    const Case cases[] = {
        {str(" 42 "), ir::TypeStr, ir::TypeInt, "42", false},
        {str("+7"), ir::TypeStr, ir::TypeInt, "7", false},
        {str("-9223372036854775808"), ir::TypeStr, ir::TypeInt, "-9223372036854775808", false},
        {str("9223372036854775808"), ir::TypeStr, ir::TypeInt,
         "cannot convert \"9223372036854775808\" to an int", true},
        {str("42x"), ir::TypeStr, ir::TypeInt, "cannot convert \"42x\" to an int", true},
        {str(""), ir::TypeStr, ir::TypeInt, "cannot convert \"\" to an int", true},
        {str("0x10"), ir::TypeStr, ir::TypeInt, "cannot convert \"0x10\" to an int", true},
        {str("1_000"), ir::TypeStr, ir::TypeInt, "cannot convert \"1_000\" to an int", true},
        {str("\n5"), ir::TypeStr, ir::TypeInt, "cannot convert \"\n5\" to an int", true},
        {str("255"), ir::TypeStr, ir::TypeByte, "255", false},
        {str("256"), ir::TypeStr, ir::TypeByte, "cannot convert \"256\" to a byte (0..255)", true},
        {str(" true\t"), ir::TypeStr, ir::TypeBool, "true", false},
        {str("True"), ir::TypeStr, ir::TypeBool, "cannot convert \"True\" to a bool", true},
        {str("1e3"), ir::TypeStr, ir::TypeFloat, "1000.0", false},
        {str("inf"), ir::TypeStr, ir::TypeFloat, "cannot convert \"inf\" to a float", true},
        {str(" 2024-02-29"), ir::TypeStr, ir::TypeDate, "2024-02-29", false},
        {str("2023-02-29"), ir::TypeStr, ir::TypeDate, "cannot convert \"2023-02-29\" to a date",
         true},
        {str("x.txt"), ir::TypeStr, ir::TypeFile, "file(\"x.txt\")", false},
        {str("x.txt"), ir::TypeFile, ir::TypeStr, "x.txt", false},
        {Value(256), ir::TypeInt, ir::TypeByte, "cannot convert 256 to a byte (0..255)", true},
        {Value(-1), ir::TypeInt, ir::TypeByte, "cannot convert -1 to a byte (0..255)", true},
        {Value(255), ir::TypeInt, ir::TypeByte, "255", false},
        {Value(1), ir::TypeBool, ir::TypeByte, "1", false},
        {flt(255.9), ir::TypeFloat, ir::TypeByte, "255", false},
        {flt(-0.5), ir::TypeFloat, ir::TypeByte, "0", false},
        {flt(256.0), ir::TypeFloat, ir::TypeByte, "cannot convert 256.0 to a byte (0..255)", true},
        {flt(-2.9), ir::TypeFloat, ir::TypeInt, "-2", false},
        {flt(nan), ir::TypeFloat, ir::TypeInt, "cannot convert nan to an int", true},
        {flt(1e19), ir::TypeFloat, ir::TypeInt, "cannot convert 1e+19 to an int", true},
        {flt(9223372036854775808.0), ir::TypeFloat, ir::TypeInt,
         "cannot convert 9.223372036854776e+18 to an int", true},
        {flt(-9223372036854775808.0), ir::TypeFloat, ir::TypeInt, "-9223372036854775808", false},
        {flt(1e300), ir::TypeFloat, ir::TypeByte, "cannot convert 1e+300 to a byte (0..255)", true},
        {Value(2), ir::TypeInt, ir::TypeBool, "cannot convert 2 to a bool (only 0 and 1 can be)",
         true},
        {Value(1), ir::TypeByte, ir::TypeBool, "true", false},
        {Value(1), ir::TypeBool, ir::TypeInt, "1", false},
        {Value(-3), ir::TypeInt, ir::TypeFloat, "-3.0", false},
        {Value(9007199254740993), ir::TypeInt, ir::TypeFloat, "9007199254740992.0", false},
        {flt(0.5), ir::TypeFloat, ir::TypeStr, "0.5", false},
        {list({Value(104), Value(105)}), bytes, ir::TypeStr, "hi", false},
        {list({Value(360), Value(105)}), ir::ListOf(ir::TypeByte), ir::TypeStr, "hi", false},
        {str("hi"), ir::TypeStr, bytes, "[104, 105]", false},
        {list({str("a")}), ir::ListOf(ir::TypeStr), ir::TypeStr, "[\"a\"]", false},
        {str("hi\n"), ir::TypeStr, ir::TypeBuffer, "buffer(68 69 0a)", false},
        {str(""), ir::TypeStr, ir::TypeBuffer, "buffer()", false},
        {list({Value(0), Value(255)}), bytes, ir::TypeBuffer, "buffer(00 ff)", false},
        {list({}), bytes, ir::TypeBuffer, "buffer()", false},
        {BufCell("hi"), ir::TypeBuffer, ir::TypeStr, "hi", false},
        {BufCell(std::string_view("\xff\0", 2)), ir::TypeBuffer, bytes, "[255, 0]", false},
        {BufCell(""), ir::TypeBuffer, bytes, "[]", false},
    };
    for (const Case& c : cases) {
        Display d;
        const Converted r = d.Convert(c.v, c.from, c.to);
        // Must be empty even where the conversion is expected to fail: a refused value is reported
        // in msg, while fault means the toolchain lacks support.
        EXPECT_EQ(r.fault, "");
        if (c.fails) {
            EXPECT_EQ(r.msg, c.want) << c.want;
        } else {
            EXPECT_EQ(r.msg, "") << c.want;
            // The result is shown as the target type, so a wrong kind of cell shows up as a wrong
            // text.
            EXPECT_EQ(shown(r.value, c.to), c.want);
        }
    }
}

// Invalid UTF-8 survives the round trip between [byte] and str unchanged.
TEST(Show, ByteListRoundTrip) {
    const ir::Type bytes = ir::ListOf(ir::TypeByte);
    Display d;
    // The length is given because the text contains a zero byte; without it the string would end
    // after two bytes.
    const std::string raw("\xff\xfe\x00z", 4);
    Converted s =
        d.Convert(list({Value(0xff), Value(0xfe), Value(0), Value('z')}), bytes, ir::TypeStr);
    EXPECT_EQ(s.value.s(), raw);
    Converted back = d.Convert(s.value, ir::TypeStr, bytes);
    const List* l = reinterpret_cast<const List*>(back.value.p);
    ASSERT_NE(l, nullptr);
    // The bytes must come back in the compact form, whose storage the next check reads directly.
    EXPECT_TRUE(l->small);
    EXPECT_EQ(std::string(l->raw.begin(), l->raw.end()), raw);
    // The empty text gives an empty list, not a nil one.
    Converted none = d.Convert(Value(), ir::TypeStr, bytes);
    EXPECT_EQ(shown(none.value, bytes), "[]");
}

TEST(Show, VecsByTheirLength) {
    // Twelve bytes display as three elements, so a vec element takes four bytes. An empty Value
    // counts as length 0.
    EXPECT_EQ(shown(BufCell(std::string(12, '\0')), ir::TypeVec), "vec(3)");
    EXPECT_EQ(shown(Value(), ir::TypeVec), "vec(0)");
}

}  // namespace
}  // namespace mivo::vm
