/*
 * Checks the JSON reader, writer, deep copy, typed conversions and interpreter instructions by
 * comparing exact texts and messages. Text goes through JsonParse into a tree of JsonV nodes held
 * by a Value, and JsonText turns the tree back into text, so many checks are round trips through
 * that pair. Failures come back inside a JsonResult, as msg or, for the typed conversions, also as
 * fault, so a caller looks at those before using value. The JsonConvert fixture supplies the Run
 * that FromJson, ToJson and the display need, and PrepareJsonTarget has to accept a type before
 * FromJson is given it. The last tests drive the same operations as instructions, first in a whole
 * program and then singly through JsonStep.
 */
#include "vm/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include "vm/machine.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

// The compact text of a text read back, or the reader's message.
std::string reread(std::string_view text) {
    JsonResult r = JsonParse(text);
    // An empty msg is the sign of success, so it has to be looked at before the value: a refused
    // text leaves a null value behind.
    if (!r.msg.empty()) return r.msg;
    return JsonText(AsJson(r.value), false);
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int k = 0; k < n; k++) out += s;
    return out;
}

// Fixes both the wording and the position of the reader's messages. Lines and columns start at 1,
// and columns count bytes: in the row with \xc3\xa9 the two bytes of one letter take columns 3 and
// 4, so the control character is at 5. A number that is too large is reported at its first
// character and a bad escape at its backslash, whereas a malformed number is reported where the
// next digit was expected.
TEST(JsonParse, Messages) {
    struct Case {
        std::string input;
        std::string want;  // after "cannot convert to json: "
    };
    // The row with a NUL byte passes its length, 4, because a std::string built from a plain
    // literal would stop at the NUL and leave a valid "[1]".
    const Case cases[] = {
        {"{\"a\": 1,}", "expected a key in quotes at line 1, column 9"},
        {"{1:2}", "expected a key in quotes at line 1, column 2"},
        {"{", "expected a key in quotes at line 1, column 2"},
        {"", "unexpected end of the text at line 1, column 1"},
        {" \t\r\n ", "unexpected end of the text at line 2, column 2"},
        {"[", "unexpected end of the text at line 1, column 2"},
        {"{\"a\":", "unexpected end of the text at line 1, column 6"},
        {"[1,]", "unexpected character at line 1, column 4"},
        {"[1 2]", "expected ',' or ']' at line 1, column 4"},
        {"[1", "expected ',' or ']' at line 1, column 3"},
        {"{\"a\" 1}", "expected ':' at line 1, column 6"},
        {"{\"a\"", "expected ':' at line 1, column 5"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1, column 8"},
        {"{\"a\":1", "expected ',' or '}' at line 1, column 7"},
        {"-", "invalid number at line 1, column 2"},
        {"1.", "invalid number at line 1, column 3"},
        {"1.e5", "invalid number at line 1, column 3"},
        {"1e", "invalid number at line 1, column 3"},
        {"[1e+]", "invalid number at line 1, column 5"},
        {"-a", "invalid number at line 1, column 2"},
        {".5", "unexpected character at line 1, column 1"},
        {"+1", "unexpected character at line 1, column 1"},
        {"01", "text after the json value at line 1, column 2"},
        {"-01", "text after the json value at line 1, column 3"},
        {"1e400", "number too large at line 1, column 1"},
        {"[1, -1e400]", "number too large at line 1, column 5"},
        {"\"abc", "unterminated string at line 1, column 5"},
        {"\"a\tb\"", "control character in a string at line 1, column 3"},
        {"[\"\xc3\xa9\x01\"]", "control character in a string at line 1, column 5"},
        {"\"a\\x\"", "invalid escape at line 1, column 3"},
        {"\"\\u12\"", "invalid escape at line 1, column 2"},
        {"\"\\u12G4\"", "invalid escape at line 1, column 2"},
        {"\"ab\\", "invalid escape at line 1, column 4"},
        {"\"\\ud83d\\u12\"", "invalid escape at line 1, column 8"},
        {"tru", "unexpected character at line 1, column 1"},
        {"[nul]", "unexpected character at line 1, column 2"},
        {"True", "unexpected character at line 1, column 1"},
        {"truex", "text after the json value at line 1, column 5"},
        {"{\"a\":1}\n\n  x", "text after the json value at line 3, column 3"},
        {"[\n1,\n?]", "unexpected character at line 3, column 1"},
        {"'a'", "unexpected character at line 1, column 1"},
        {"\xef\xbb\xbf{}", "unexpected character at line 1, column 1"},
        {"[1]\f", "text after the json value at line 1, column 4"},
        {std::string("[1]\0", 4), "text after the json value at line 1, column 4"},
        {"{\"a\":1}}", "text after the json value at line 1, column 8"},
    };
    for (const Case& c : cases) {
        JsonResult r = JsonParse(c.input);
        EXPECT_EQ(r.msg, "cannot convert to json: " + c.want) << c.input;
        // A failure hands out no partial tree, even when the error comes after a complete value,
        // as in "01".
        EXPECT_EQ(r.value.p, nullptr) << c.input;
    }
}

TEST(JsonParse, NestingLimit) {
    // The outermost value is level 1: 1000 arrays put the number at level 1001.
    EXPECT_EQ(reread(repeat("[", 1000) + "1" + repeat("]", 1000)),
              "cannot convert to json: nested too deep (more than 1000 levels) at line 1, column "
              "1001");
    // Objects count towards the same limit as arrays. Each opening {"k": is 5 bytes, so 1000 of
    // them fill 5000 columns and the refused null starts at 5001.
    EXPECT_EQ(reread(repeat("{\"k\":", 1000) + "null" + repeat("}", 1000)),
              "cannot convert to json: nested too deep (more than 1000 levels) at line 1, column "
              "5001");
    // The largest accepted depth with a scalar inside: 999 arrays and the number make exactly 1000
    // levels.
    const std::string deep = repeat("[", 999) + "1" + repeat("]", 999);
    EXPECT_EQ(reread(deep), deep);
    // Here 1000 arrays are accepted because the innermost one is empty, so nothing sits at level
    // 1001.
    const std::string empties = repeat("[", 1000) + repeat("]", 1000);
    EXPECT_EQ(reread(empties), empties);
    // Far deeper input fails at the limit instead of recursing on.
    EXPECT_EQ(reread(repeat("[", 200000)),
              "cannot convert to json: nested too deep (more than 1000 levels) at line 1, column "
              "1001");
}

// Covers how a number's spelling picks its kind. A fraction or an exponent makes it a float, even
// for whole values such as 1E2. Plain digits stay an int as long as they fit 64 signed bits, and
// one step past either end turns them into a float instead of an error. Too small a magnitude
// becomes a signed zero, while too large a one is refused, as the Messages test shows.
TEST(JsonParse, Numbers) {
    struct Case {
        std::string input;
        // Not looked at in a row whose input is refused; such a row holds the expected message in
        // written.
        uint8_t kind;
        std::string written;
    };
    const Case cases[] = {
        {"9223372036854775807", JsonInt, "9223372036854775807"},
        {"-9223372036854775808", JsonInt, "-9223372036854775808"},
        {"9223372036854775808", JsonFloat, "9.223372036854776e+18"},
        {"-9223372036854775809", JsonFloat, "-9.223372036854776e+18"},
        {"00000", JsonInt, "cannot convert to json: text after the json value at line 1, column 2"},
        {"-0", JsonInt, "0"},
        {"-0.0", JsonFloat, "-0.0"},
        {"1.0", JsonFloat, "1.0"},
        {"2.5", JsonFloat, "2.5"},
        {"1E2", JsonFloat, "100.0"},
        {"1e21", JsonFloat, "1e+21"},
        {"1e-7", JsonFloat, "1e-07"},
        {"0.1e1", JsonFloat, "1.0"},
        {"123456789012345678901234567890", JsonFloat, "1.2345678901234568e+29"},
        {"1e-400", JsonFloat, "0.0"},
        {"-1e-400", JsonFloat, "-0.0"},
        {"1.7976931348623157e308", JsonFloat, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        JsonResult r = JsonParse(c.input);
        // The "00000" row ends here: the first zero is already a complete number, so the second
        // one is text after the value. Going on would read the kind through a null value.
        if (!r.msg.empty()) {
            EXPECT_EQ(r.msg, c.written) << c.input;
            continue;
        }
        EXPECT_EQ(AsJson(r.value)->kind, c.kind) << c.input;
        EXPECT_EQ(JsonText(AsJson(r.value), false), c.written) << c.input;
    }
    Value negZero = JsonParse("-0.0").value;
    // A float is kept as its bit pattern in the integer n, so a set sign bit shows as a negative
    // integer. Comparing as doubles would not do, since -0.0 equals 0.0.
    EXPECT_LT(AsJson(negZero)->n, 0);  // the sign bit is kept
}

TEST(JsonParse, Strings) {
    struct Case {
        std::string input;
        std::string bytes;
    };
    const Case cases[] = {
        {"\"\"", ""},
        {"\"plain\"", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!"},
        {R"("\ud83d")", "\xef\xbf\xbd"},
        {R"("\ud83d\u0041")",
         "\xef\xbf\xbd"
         "A"},
        {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud83dx")", "\xef\xbf\xbdx"},
        {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        // Bytes that are not UTF-8, and DEL, pass through unchecked.
        {"\"\xff\xfe\x7f\"", "\xff\xfe\x7f"},
    };
    for (const Case& c : cases) {
        JsonResult r = JsonParse(c.input);
        // An ASSERT rather than an EXPECT, since the lines below read through the value, which is
        // null after a failure.
        ASSERT_EQ(r.msg, "") << c.input;
        const JsonV* j = AsJson(r.value);
        EXPECT_EQ(j->kind, JsonString) << c.input;
        EXPECT_EQ(j->ref.s(), c.bytes) << c.input;
    }
}

// A repeated key overwrites the value but keeps the position of its first appearance: a is written
// as 3 and still comes before b.
TEST(JsonParse, RepeatedKeyKeepsFirstPlace) {
    EXPECT_EQ(reread(R"({"a": 1, "b": 2, "a": 3})"), R"({"a":3,"b":2})");
    JsonResult r = JsonParse(R"({"a": 1, "b": 2, "a": 3})");
    const MapV* m = reinterpret_cast<const MapV*>(AsJson(r.value)->ref.p);
    // The text has three members but two distinct keys, so the map counts two live entries.
    EXPECT_EQ(m->live, 2);
    EXPECT_TRUE(m->strKeys);
}

// Compact text has no spaces at all; pretty text indents by two spaces a level and puts one space
// after a colon. Empty arrays and objects stay on one line as [] and {} in both. Members keep the
// order in which they were read, so z, a, m is not sorted.
TEST(JsonWrite, CompactAndPretty) {
    struct Case {
        std::string input;
        std::string compact;
        std::string pretty;
    };
    const Case cases[] = {
        {R"({ "id": 7, "items": [ {"name": "tea", "count": 2} ], "paid": true })",
         R"({"id":7,"items":[{"name":"tea","count":2}],"paid":true})",
         "{\n  \"id\": 7,\n  \"items\": [\n    {\n      \"name\": \"tea\",\n      \"count\": 2\n"
         "    }\n  ],\n  \"paid\": true\n}"},
        {"[]", "[]", "[]"},
        {"{}", "{}", "{}"},
        {" [ [ ] , { } ] ", "[[],{}]", "[\n  [],\n  {}\n]"},
        {"{\"a\":[]}", "{\"a\":[]}", "{\n  \"a\": []\n}"},
        {"\"x\"", "\"x\"", "\"x\""},
        {"null", "null", "null"},
        {"[false, true, null, -12]", "[false,true,null,-12]",
         "[\n  false,\n  true,\n  null,\n  -12\n]"},
        {R"({"z": 1, "a": 2, "m": 3})", R"({"z":1,"a":2,"m":3})",
         "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}"},
    };
    for (const Case& c : cases) {
        JsonResult r = JsonParse(c.input);
        ASSERT_EQ(r.msg, "") << c.input;
        EXPECT_EQ(JsonText(AsJson(r.value), false), c.compact) << c.input;
        EXPECT_EQ(JsonText(AsJson(r.value), true), c.pretty) << c.input;
        // Both forms read back to the same tree.
        EXPECT_EQ(reread(JsonText(AsJson(r.value), true)), c.compact) << c.input;
    }
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"\x01/\xc3\xa9", "\"\\u0001/\xc3\xa9\""},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\"\\", R"("\"\\")"},
        {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
        {"\xff", "\"\xff\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        WriteJsonString(out, c.text);
        EXPECT_EQ(out, c.want);
        // What is written reads back to the same bytes.
        JsonResult r = JsonParse(out);
        ASSERT_EQ(r.msg, "");
        EXPECT_EQ(AsJson(r.value)->ref.s(), c.text);
    }
}

// JSON has no spelling for NaN or the infinities, so they are written as null. The reader cannot
// produce them, hence the cells are built by hand from the bits of the double.
TEST(JsonWrite, FloatsWithoutJsonText) {
    const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (double d : cases) {
        Value v = JsonCell(JsonFloat, FloatBits(d));
        EXPECT_EQ(JsonText(AsJson(v), false), "null");
    }
    EXPECT_EQ(JsonText(AsJson(JsonCell(JsonFloat, FloatBits(1.0))), false), "1.0");
    // A zero cell reads as null rather than crashing.
    EXPECT_EQ(JsonText(nullptr, true), "null");
}

TEST(JsonWrite, DeepTreeWithoutRecursion) {
    // Programs can nest nodes past the reading limit; the writer takes any depth.
    Value root = JsonCell(JsonNull);
    for (int k = 0; k < 100000; k++) {
        // Each pass wraps the tree so far in a one-element list and puts that list under a new
        // array node, adding one level without going through the reader and its limit.
        List* l = new List;
        l->add(std::move(root));
        JsonV* j = NewJson(JsonArray);
        j->ref = Value::Adopt(&l->h);
        root = Value::Adopt(&j->h);
    }
    const std::string text = JsonText(AsJson(root), false);
    // 100000 opening and 100000 closing brackets plus the four letters of null.
    EXPECT_EQ(text.size(), 100000u * 2 + 4);
    // Looks at the very middle: offset 99998 is two brackets before null, and 8 characters take in
    // the two brackets after it.
    EXPECT_EQ(text.substr(99998, 8), "[[null]]");
    // Copying refuses what is too deep.
    EXPECT_EQ(JsonCopy(AsJson(root), 1).msg, "json nested too deep (more than 1000 levels)");
}

// A copy must be equal in text yet share no container with its source, because lists and maps can
// be changed in place through a pointer.
TEST(JsonCopy, DeepAndIndependent) {
    JsonResult r = JsonParse(R"({"a": [1, {"b": "x"}], "c": null})");
    ASSERT_EQ(r.msg, "");
    // The second argument is the level at which the copied value is going to sit; 1 means that it
    // is the outermost.
    JsonResult c = JsonCopy(AsJson(r.value), 1);
    ASSERT_EQ(c.msg, "");
    EXPECT_NE(c.value.p, r.value.p);
    EXPECT_EQ(JsonText(AsJson(c.value), false), R"({"a":[1,{"b":"x"}],"c":null})");
    // Changing the copy's array leaves the original alone.
    const JsonV* a = AsJson(reinterpret_cast<MapV*>(AsJson(c.value)->ref.p)->entries[0].val);
    // Adds through the copy's own list. Entry 0 is the member "a", as the map keeps the order of
    // the text. A copy that shared its lists would show the 5 in the original too.
    reinterpret_cast<List*>(a->ref.p)->add(JsonCell(JsonInt, 5));
    EXPECT_EQ(JsonText(AsJson(r.value), false), R"({"a":[1,{"b":"x"}],"c":null})");
    EXPECT_EQ(JsonText(AsJson(c.value), false), R"({"a":[1,{"b":"x"},5],"c":null})");
    // 1000 levels copy; the copy of a value at level 2 may have 999.
    const std::string deep = repeat("[", 1000) + repeat("]", 1000);
    JsonResult d = JsonParse(deep);
    EXPECT_EQ(JsonCopy(AsJson(d.value), 1).msg, "");
    // Starting at level 2, the same 1000 arrays would reach level 1001.
    EXPECT_EQ(JsonCopy(AsJson(d.value), 2).msg, "json nested too deep (more than 1000 levels)");
}

// The JSON parsing test suite: y_ files must be read, n_ files refused, i_ files either way
// without a crash.
TEST(JsonParse, TestSuite) {
    // Where this reader's rules decide against the suite's verdict.
    const std::set<std::string> differs = {
        // Strings are bytes: UTF-8 is not checked, so invalid sequences are read.
    };
    const std::filesystem::path dir = MIVO_JSON_SUITE;
    // Stops here when the folder is absent, because directory_iterator would throw on it.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        // Opened as binary so that the reader gets the bytes of the file unchanged, with no
        // translation of line ends.
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        JsonResult r = JsonParse(text);
        const bool ok = r.msg.empty();
        seen++;
        if (ok) {
            // Whatever is read writes a text that reads back to the same text.
            const std::string once = JsonText(AsJson(r.value), false);
            // The file's own spacing and number spelling are lost on reading, so the comparison is
            // with the first written text, not with the file.
            EXPECT_EQ(reread(once), once) << name;
        }
        // A name listed in differs turns the expected verdict round. Files starting with i match
        // neither branch below, so for them it is enough that reading ends and that what was read
        // round-trips.
        const bool flipped = differs.count(name) > 0;
        if (name[0] == 'y') {
            EXPECT_EQ(ok, !flipped) << name << ": " << r.msg;
        } else if (name[0] == 'n') {
            EXPECT_EQ(ok, flipped) << name;
        }
    }
    // Keeps an empty or badly incomplete folder from passing, since the loop would then have
    // checked little or nothing.
    EXPECT_GT(seen, 300);
}

// Typed conversions, run against a run of an empty program.
class JsonConvert : public ::testing::Test {
  protected:
    JsonConvert() : run(program, stdin, stdout) {}

    // For inputs that are meant to be valid. It uses EXPECT because ASSERT needs a function
    // returning void, so after a failure the caller goes on with a null value.
    Value parse(std::string_view text) {
        JsonResult r = JsonParse(text);
        EXPECT_EQ(r.msg, "") << text;
        // The move is spelled out because a member of a local variable is not moved implicitly on
        // return.
        return std::move(r.value);
    }
    // The value converted from the text to t, shown; or the conversion's message.
    std::string from(std::string_view text, ir::Type t) {
        // The target type is prepared before the text is even parsed, so a type that is turned
        // down gives its message whatever the text holds.
        if (auto err = PrepareJsonTarget(run, t)) return err.Message();
        Value j = parse(text);
        JsonResult r = FromJson(run, AsJson(j), t);
        if (!r.fault.empty()) return r.fault;
        if (!r.msg.empty()) return r.msg;
        TextWriter w;
        // With false as the last argument an outermost string is shown bare, as in hi; strings
        // inside lists, maps and objects still get quotes.
        run.display.Show(w, r.value, t, false);
        return w.text;
    }
    // The way back: a typed value to compact JSON text, or the fault or message. The result is
    // taken to start at level 1.
    std::string to(const Value& v, ir::Type t) {
        JsonResult r = ToJson(run, v, t, 1);
        if (!r.fault.empty()) return r.fault;
        if (!r.msg.empty()) return r.msg;
        return JsonText(AsJson(r.value), false);
    }

    // Has to stay declared before run: members are built in declaration order, and run is
    // constructed from program.
    ir::Program program;
    vm::Run run;
};

// An object type with the three sorts of field the conversions tell apart: x and y are required,
// label has a default, and note and count are optional. The static local registers it once, so the
// tests that call this share one type.
ir::Type pointType() {
    static const ir::Type t = [] {
        auto o = std::make_unique<ir::Obj>();
        o->Name = "Point";
        ir::ObjField x;
        x.Name = "x";
        x.Type = ir::TypeInt;
        ir::ObjField y;
        y.Name = "y";
        y.Type = ir::TypeFloat;
        ir::ObjField label;
        label.Name = "label";
        label.Type = ir::TypeStr;
        // A default has to be put in place before the next line can set its text through the
        // arrow.
        label.Default = ir::ObjDefault{};
        label.Default->Str = "none";
        ir::ObjField note;
        note.Name = "note";
        note.Type = ir::OptionOf(ir::TypeStr);
        ir::ObjField count;
        count.Name = "count";
        count.Type = ir::OptionOf(ir::TypeInt);
        // This order is also the order of the slots: the ToJson test fills x, y and label as slots
        // 0, 1 and 2, and the members are written in the same order.
        o->Fields = {x, y, label, note, count};
        return ir::RegisterObj(std::move(o));
    }();
    return t;
}

TEST_F(JsonConvert, FromJson) {
    const ir::Type point = pointType();
    struct Case {
        std::string text;
        ir::Type t;
        std::string want;
    };
    const Case cases[] = {
        {"2.9", ir::TypeInt, "2"},
        {"-2.9", ir::TypeInt, "-2"},
        {"7", ir::TypeFloat, "7.0"},
        {"2.5", ir::TypeFloat, "2.5"},
        {"255", ir::TypeByte, "255"},
        {"300", ir::TypeByte, "cannot convert 300 to a byte (0..255)"},
        {"-0.5", ir::TypeByte, "0"},
        {"256.5", ir::TypeByte, "cannot convert 256.5 to a byte (0..255)"},
        {"1e300", ir::TypeInt, "cannot convert 1e+300 to an int"},
        {"\"x\"", ir::TypeInt, "cannot convert a json string to an int"},
        {"true", ir::TypeInt, "cannot convert a json bool to an int"},
        {"1", ir::TypeBool, "cannot convert a json number to a bool"},
        {"true", ir::TypeBool, "true"},
        {"\"hi\"", ir::TypeStr, "hi"},
        {"[1, \"a\"]", ir::TypeStr, "[1,\"a\"]"},
        {"{\"a\": null}", ir::TypeStr, "{\"a\":null}"},
        {"\"a.txt\"", ir::TypeFile, "file(\"a.txt\")"},
        {"3", ir::TypeFile, "cannot convert a json number to a file"},
        {"\"2024-02-29\"", ir::TypeDate, "2024-02-29"},
        {"\"2023-02-29\"", ir::TypeDate, "cannot convert \"2023-02-29\" to a date"},
        {"\"12:30:05\"", ir::TypeTime, "12:30:05"},
        {"[1, 2, 3]", ir::ListOf(ir::TypeInt), "[1, 2, 3]"},
        {"[1, \"a\"]", ir::ListOf(ir::TypeInt), "cannot convert a json string to an int"},
        {"{}", ir::ListOf(ir::TypeInt), "cannot convert a json object to a [int]"},
        {"[[1], [], [2, 3]]", ir::ListOf(ir::ListOf(ir::TypeByte)), "[[1], [], [2, 3]]"},
        {"[3, 1, 3, 2]", ir::SetOf(ir::TypeInt), "{3, 1, 2}"},
        {"[\"b\", \"a\", \"b\"]", ir::SetOf(ir::TypeStr), "{\"b\", \"a\"}"},
        {"{\"b\": 1, \"a\": 2.5}", ir::MapOf(ir::TypeStr, ir::TypeFloat),
         "{\"b\": 1.0, \"a\": 2.5}"},
        {"[1]", ir::MapOf(ir::TypeStr, ir::TypeInt), "cannot convert a json array to a {str: int}"},
        {"null", ir::OptionOf(ir::TypeInt), "nil"},
        {"4", ir::OptionOf(ir::TypeInt), "4"},
        {"\"s\"", ir::OptionOf(ir::TypeStr), "s"},
        {"[null, 1]", ir::ListOf(ir::OptionOf(ir::TypeInt)), "[nil, 1]"},
        {"\"x\"", ir::OptionOf(ir::TypeInt), "cannot convert a json string to an int"},
        {"{\"x\": 1, \"y\": 2, \"extra\": []}", point,
         "Point {x: 1, y: 2.0, label: \"none\", note: nil, count: nil}"},
        {"{\"y\": 2, \"x\": 1, \"label\": null, \"note\": \"n\", \"count\": 3}", point,
         "Point {x: 1, y: 2.0, label: \"none\", note: \"n\", count: 3}"},
        {"{\"x\": 1, \"y\": 2, \"label\": \"L\"}", point,
         "Point {x: 1, y: 2.0, label: \"L\", note: nil, count: nil}"},
        {"{\"x\": 1}", point, "cannot convert a json object to a Point: it has no key \"y\""},
        {"{\"x\": 1, \"y\": \"no\"}", point, "cannot convert a json string to a float"},
        {"[]", point, "cannot convert a json array to a Point"},
        {"[{\"x\": 1, \"y\": 2}]", ir::ListOf(point),
         "[Point {x: 1, y: 2.0, label: \"none\", note: nil, count: nil}]"},
        {"{\"x\": 1, \"y\": 2}", ir::TypeJSON, "{\"x\":1,\"y\":2}"},
    };
    for (const Case& c : cases) EXPECT_EQ(from(c.text, c.t), c.want) << c.text;
}

// Runs the conversion on a thread with a 64 KB stack, which one call per level would overflow
// at 1000 levels (all the more under ASan): the conversions keep their open levels in a vector.
JsonResult onSmallStack(const std::function<JsonResult()>& convert) {
    // A thread function gets a single pointer, so the conversion and the place for its result
    // travel together. The job lives on the caller's stack, which is why the join must come before
    // the function returns or reads r.
    struct job {
        const std::function<JsonResult()>* convert;
        JsonResult r;
    } work{&convert, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    const int made = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            job* w = static_cast<job*>(arg);
            w->r = (*w->convert)();
            return nullptr;
        },
        &work);
    pthread_attr_destroy(&attr);
    if (made != 0) {
        // Reported as a fault so that the callers' checks fail. There is no thread to join in this
        // case.
        work.r.fault = "no thread";
        return std::move(work.r);
    }
    pthread_join(thread, nullptr);
    return std::move(work.r);
}

// [[...[7]...]], the deepest the limit allows: 999 lists around an int.
ir::Type deepestListType() {
    ir::Type deep = ir::TypeInt;
    for (int k = 1; k < kJsonMaxDepth; k++) deep = ir::ListOf(deep);
    return deep;
}

TEST_F(JsonConvert, DeepestTreeOnASmallStack) {
    const ir::Type deep = deepestListType();
    // Done on the normal stack, ahead of the conversion; the small stack is meant for FromJson and
    // ToJson alone.
    ASSERT_FALSE(PrepareJsonTarget(run, deep));
    // One bracket fewer than the limit, because the 7 takes the last level: 999 arrays and the
    // number make 1000.
    const std::string text = repeat("[", kJsonMaxDepth - 1) + "7" + repeat("]", kJsonMaxDepth - 1);
    const Value j = parse(text);
    JsonResult r = onSmallStack([&] { return FromJson(run, AsJson(j), deep); });
    ASSERT_EQ(r.msg, "");
    ASSERT_EQ(r.fault, "");
    // And back, as deep, to the same text.
    const Value typed = std::move(r.value);
    r = onSmallStack([&] { return ToJson(run, typed, deep, 1); });
    ASSERT_EQ(r.msg, "");
    ASSERT_EQ(r.fault, "");
    EXPECT_EQ(JsonText(AsJson(r.value), false), text);
    // Started one level down, the conversion to json refuses the int at the bottom.
    r = onSmallStack([&] { return ToJson(run, typed, deep, 2); });
    EXPECT_EQ(r.msg, JsonNestingMessage());
}

TEST_F(JsonConvert, ObjectWithManyMembers) {
    // Beyond a handful of members the lookup goes through the map's index.
    std::string text = "{";
    // Makes 42 members in all, 40 of them unknown to Point. The trailing comma of the last pass is
    // completed by the "y" member, and y comes before x to show that fields are found by key and
    // not by position.
    for (int k = 0; k < 40; k++)
        text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
    text += "\"y\": 1.5, \"x\": 9}";
    EXPECT_EQ(from(text, pointType()),
              "Point {x: 9, y: 1.5, label: \"none\", note: nil, count: nil}");
}

// Builds typed values by hand, in the layouts the conversion expects, and checks the JSON text
// they give.
TEST_F(JsonConvert, ToJson) {
    const ir::Type point = pointType();
    List* bytes = new List;
    for (int64_t b : {1, 2, 255}) bytes->add(Value(b));
    EXPECT_EQ(to(Value::Adopt(&bytes->h), ir::ListOf(ir::TypeByte)), "[1,2,255]");

    List* texts = new List;
    texts->add(MakeStr("a\"b"));
    // An empty Value in a list of str is the empty string, so it is written as "". The same empty
    // Value as an optional str is nil and gives null, further down.
    texts->add(Value());
    EXPECT_EQ(to(Value::Adopt(&texts->h), ir::ListOf(ir::TypeStr)), R"(["a\"b",""])");

    // The constructor argument tells whether the keys are strings. The NaN value is written as
    // null, just as in a tree built directly.
    MapV* m = new MapV(true);
    m->set(MakeStr("z"), Value(FloatBits(1.0)));
    m->set(MakeStr("a"), Value(FloatBits(std::nan(""))));
    EXPECT_EQ(to(Value::Adopt(&m->h), ir::MapOf(ir::TypeStr, ir::TypeFloat)),
              R"({"z":1.0,"a":null})");

    // A set is a map whose values are left empty. It is written as an array in insertion order,
    // hence 3 before 1.
    MapV* s = new MapV(false);
    s->set(Value(3), Value());
    s->set(Value(1), Value());
    EXPECT_EQ(to(Value::Adopt(&s->h), ir::SetOf(ir::TypeInt)), "[3,1]");

    // Dates are days since 1970-01-01: 2024-01-01 is day 19723, and 59 days later is February 29.
    EXPECT_EQ(to(Value(19782), ir::TypeDate), "\"2024-02-29\"");
    // Times are milliseconds since midnight: 12 hours are 43200000, 34 minutes 2040000 and 56.789
    // seconds 56789, together 45296789.
    EXPECT_EQ(to(Value(45296789), ir::TypeTime), "\"12:34:56.789\"");
    EXPECT_EQ(to(Value(1), ir::TypeBool), "true");
    EXPECT_EQ(to(MakeStr("p/q"), ir::TypeFolder), "\"p/q\"");
    EXPECT_EQ(to(Value(), ir::OptionOf(ir::TypeStr)), "null");
    // An optional str is held in a one-slot object, which keeps nil apart from an empty string.
    // The object built next relies on that layout.
    ASSERT_TRUE(ir::OptionOf(ir::TypeStr).Boxed());
    ObjV* text = AllocObj(ir::OptionOf(ir::TypeStr).Box(), 1);
    text->f()[0] = MakeStr("s");
    EXPECT_EQ(to(Value::Adopt(&text->h), ir::OptionOf(ir::TypeStr)), "\"s\"");
    // An optional list is passed as the list itself, without a box, unlike the optional str above
    // and the optional int below.
    List* nested = new List;
    nested->add(Value::Adopt(&(new List)->h));
    EXPECT_EQ(to(Value::Adopt(&nested->h), ir::OptionOf(ir::ListOf(ir::ListOf(ir::TypeInt)))),
              "[[]]");
    ObjV* box = AllocObj(ir::OptionOf(ir::TypeInt).Box(), 1);
    box->f()[0] = Value(5);
    EXPECT_EQ(to(Value::Adopt(&box->h), ir::OptionOf(ir::TypeInt)), "5");

    // Slots 3 and 4 are left unset, so the two optional fields are nil and come out as null rather
    // than being left out.
    ObjV* p = AllocObj(point, 5);
    p->f()[0] = Value(1);
    p->f()[1] = Value(FloatBits(0.5));
    p->f()[2] = MakeStr("L");
    EXPECT_EQ(to(Value::Adopt(&p->h), point),
              R"({"x":1,"y":0.5,"label":"L","note":null,"count":null})");

    // A json value is copied, not shared.
    Value j = parse("[1]");
    JsonResult c = ToJson(run, j, ir::TypeJSON, 1);
    EXPECT_NE(c.value.p, j.p);
    EXPECT_EQ(JsonText(AsJson(c.value), false), "[1]");
    // Deeper than the limit fails.
    Value deep = parse(repeat("[", 1000) + repeat("]", 1000));
    // The typed list takes level 1 and pushes the 1000 arrays inside it down to levels 2 to 1001,
    // one too many.
    List* outer = new List;
    outer->add(std::move(deep));
    EXPECT_EQ(to(Value::Adopt(&outer->h), ir::ListOf(ir::TypeJSON)),
              "json nested too deep (more than 1000 levels)");
}

// Shows how a json value prints: a string is bare or quoted according to the last argument, while
// strings inside a container are quoted even when it is false.
TEST_F(JsonConvert, Display) {
    Value s = parse("\"hi\"");
    TextWriter w;
    run.display.Show(w, s, ir::TypeJSON, false);
    w.Write("|", 1);
    run.display.Show(w, s, ir::TypeJSON, true);
    w.Write("|", 1);
    run.display.Show(w, parse("{\"a\": [1, 2.0, \"x\"]}"), ir::TypeJSON, false);
    EXPECT_EQ(w.text, R"(hi|"hi"|{"a":[1,2.0,"x"]})");
    EXPECT_EQ(run.display.Fault, "");
}

// The instructions in the interpreter loop.
TEST(JsonOps, InTheLoop) {
    testing::Builder b;
    b.PushStr(R"({"a": [1, 2.5, "x"], "b": {}})");
    b.Op(ir::JSON_PARSE, b.At(1, 5));
    // A json value uses the same load and store instructions as a str; slot 0 holds the parsed
    // object for the rest of the program.
    b.Op(ir::STORE_STR, 0);
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::JSON_LEN, b.At(2, 1));
    b.Op(ir::PRINT_INT);
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::TO_STR, 0, ir::TypeJSON);
    b.Op(ir::PRINT_STR);
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::JSON_PRETTY);
    b.Op(ir::PRINT_STR);
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::JSON_KIND);
    b.Op(ir::PRINT_STR);
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::JSON_IS, 0, JsonObject);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::LOAD_STR, 0);
    b.Op(ir::JSON_IS, 0, JsonArray);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::JSON_NULL);
    b.Op(ir::TO_STR, 0, ir::TypeJSON);
    b.Op(ir::PRINT_STR);
    // A caught failure, then an uncaught one.
    const int64_t tryAt = b.Op(ir::TRY_BEGIN, 0);
    b.Op(ir::LOAD_STR, 0);
    // Fails, because slot 0 holds an object and an array is asked for. Control goes to CATCH, and
    // the DROP, TRY_END and JUMP that follow are the path of a success.
    b.Op(ir::JSON_INNER, b.At(3, 7), JsonArray);
    b.Op(ir::DROP);
    b.Op(ir::TRY_END);
    const int64_t skip = b.Op(ir::JUMP, 0);
    // The handler's address is not known when TRY_BEGIN is emitted, so its operand is filled in
    // here. The jump over the handler is patched the same way once the handler is complete.
    b.Patch(tryAt, b.Here());
    b.Op(ir::CATCH);
    b.Op(ir::ERR_MESSAGE, b.At(3, 7));
    b.Op(ir::PRINT_STR);
    b.Patch(skip, b.Here());
    b.PushStr("[1, 2");
    // Outside the try block, so this failure ends the run. The position given by At, 4:9, appears
    // in front of the message, whereas the column 6 inside it is the end of the five-character
    // text.
    b.Op(ir::JSON_PARSE, b.At(4, 9));
    b.Op(ir::HALT);
    b.p.Slots = 1;
    testing::Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.out,
              "2\n"
              R"({"a":[1,2.5,"x"],"b":{}})"
              "\n{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {}\n}\n"
              "object\ntrue\nfalse\nnull\n"
              "expected a json array, but this is a json object\n");
    EXPECT_TRUE(o.runtime);
    EXPECT_EQ(o.err,
              "main.mivo:4:9: runtime error: cannot convert to json: expected ',' or ']' at line "
              "1, column 6");
}

// Runs single instructions through JsonStep without a program around them, which gives direct
// access to the resulting value and its pointers.
TEST(JsonOps, Step) {
    ir::Program program;
    vm::Run run(program, stdin, stdout);
    const auto step = [&](ir::Op op, int64_t b, Value v) {
        ir::Instr in;
        in.Op = op;
        in.B = b;
        return JsonStep(run, in, std::move(v));
    };
    const auto json = [](std::string_view text) { return JsonParse(text).value; };
    struct Case {
        ir::Op op;
        int64_t b;
        std::string input;
        std::string want;  // the result shown as json, an int, a bool; or the message
    };
    // JSON_LEN counts direct elements, so a nested array is one, and a repeated key counts once.
    // JSON_IS keeps ints and floats apart, so 2 is not a JsonFloat, although the messages and
    // JSON_KIND call both a number.
    const Case cases[] = {
        {ir::JSON_LEN, 0, "[1, [2, 3], 4]", "3"},
        {ir::JSON_LEN, 0, R"({"a": 1, "a": 2, "b": 3})", "2"},
        {ir::JSON_LEN, 0, "5", "expected a json array or object, but this is a json number"},
        {ir::JSON_LEN, 0, "\"abc\"", "expected a json array or object, but this is a json string"},
        {ir::JSON_INNER, JsonObject, "[]", "expected a json object, but this is a json array"},
        {ir::JSON_INNER, JsonArray, "null", "expected a json array, but this is a json null"},
        {ir::JSON_IS, JsonInt, "2", "1"},
        {ir::JSON_IS, JsonInt, "2.0", "0"},
        {ir::JSON_IS, JsonFloat, "2", "0"},
        {ir::JSON_IS, JsonFloat, "2.0", "1"},
        {ir::JSON_IS, JsonNull, "null", "1"},
        {ir::JSON_IS, JsonString, "\"\"", "1"},
        {ir::JSON_KIND, 0, "true", "bool"},
        {ir::JSON_KIND, 0, "1.5", "number"},
        {ir::JSON_KIND, 0, "{}", "object"},
    };
    for (const Case& c : cases) {
        JsonResult r = step(c.op, c.b, json(c.input));
        std::string got = r.msg;
        if (got.empty()) {
            // JSON_KIND yields a string, while the other instructions in the table yield an
            // integer, with 0 and 1 standing for false and true.
            got = c.op == ir::JSON_KIND ? std::string(r.value.s()) : std::to_string(r.value.i);
        }
        EXPECT_EQ(got, c.want) << ir::String(c.op) << " " << c.input;
    }

    // JSON_INNER and JSON_WRAP share the container, never copy it.
    Value arr = json("[1, 2]");
    JsonResult inner = step(ir::JSON_INNER, JsonArray, arr);
    ASSERT_EQ(inner.msg, "");
    EXPECT_EQ(inner.value.p, AsJson(arr)->ref.p);
    // Adds through the unwrapped list and then reads arr: the new element shows up there because
    // both lead to the same list.
    reinterpret_cast<List*>(inner.value.p)->add(JsonCell(JsonBool, 1));
    EXPECT_EQ(JsonText(AsJson(arr), false), "[1,2,true]");
    JsonResult wrapped = step(ir::JSON_WRAP, JsonArray, inner.value);
    // Wrapping makes a json value around the list it is given, so the pointer is still the one
    // that came out of JSON_INNER.
    EXPECT_EQ(AsJson(wrapped.value)->ref.p, inner.value.p);
    EXPECT_EQ(JsonText(AsJson(wrapped.value), false), "[1,2,true]");
    JsonResult obj = step(ir::JSON_WRAP, JsonObject, Value::Adopt(&(new MapV(true))->h));
    EXPECT_EQ(JsonText(AsJson(obj.value), false), "{}");
    EXPECT_EQ(JsonText(AsJson(step(ir::JSON_COPY, 0, arr).value), false), "[1,2,true]");
}

}  // namespace
}  // namespace mivo::vm
