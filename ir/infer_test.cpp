// Type inference, seen through the operand typing of +: a bool on the left and the inferred
// expression on the right make the message name the type inference gave, without the
// expression being compiled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/testing.h"

namespace mivo::ir {
namespace {

using testing::File;

std::string errorOf(const std::vector<File>& files) {
    auto modules = testing::ParseModules(files);
    if (!modules) return modules.error().Message();
    auto r = CompileModules(modules.value());
    return r.ok() ? "(compiled)" : r.error().Message();
}

TEST(Infer, Types) {
    struct Case {
        const char* expr;
        const char* want;  // the inferred type, or the whole message with its position
    };
    const Case cases[] = {
        // Method calls, by the receiver's kind.
        {"h.read()", "str"},
        {"h.size()", "int"},
        {"h.map()", "buffer"},
        {"t.read(1)", "str"},
        {"tcp.connect(\"x\")", "tcp"},
        {"v.bytes()", "buffer"},
        {"v.index(1)", "int"},
        {"v.scale(2.0)", "vec"},
        {"pr.wait()", "int"},
        {"pr.read()", "str"},
        {"shell.start(\"ls\")", "process"},
        {"fi.open()", "handle"},
        {"j.kind()", "str"},
        {"s.csv()", "[[str]]"},
        {"rows.csv()", "str"},
        {"xs.part(0, 1)", "[int]"},
        {"xs.filter(keep)", "[int]"},
        {"xs.sum()", "int"},
        {"xs.mean()", "float"},
        {"xs.index(3)", "int"},
        {"xs.sort()", "[int]"},
        {"xs.join(\",\")", "str"},
        {"st.union(st)", "{int}"},
        {"s.split(\",\")", "[str]"},
        {"s.index(\"a\")", "int"},
        {"s.upper()", "str"},
        {"uuid.v4()", "str"},
        {"fo.size()", "str"},  // a folder has no size: its methods decide first
        {"fo.anything()", "str"},
        {"lib.half(4)", "int"},
        {"lib.Nothing()", "str"},
        // Calls through values, literals, and the built-ins typed by their arguments.
        {"g(1)", "str"},
        {"[1, 2.5]", "[float]"},
        {"[b8, 1]", "[byte]"},
        {"{\"a\": 1}", "{str: int}"},
        {"{1, 2}", "{int}"},
        {"flag(\"x\", 1.5)", "float"},
        {"flag(\"x\", -3)", "int"},
        {"flag(\"x\", xs)", "str"},
        {"prompt()", "str"},
        {"len(s) << 2", "int"},
        {"-s8", "byte"},
        // Errors that inference itself gives.
        {"q.d()", "4:14: undefined variable q"},
        {"q.d().e()", "4:14: undefined variable q"},
        {"xs.nope()", "4:17: a [int] has no methods"},
        {"xs.size()",
         "4:17: xs is a [int]; .size() works on files, e.g. file(\"notes.txt\").size()"},
        {"b8.hex()", "4:17: a byte has no methods"},
        {"xs[0](1)", "4:19: xs[...] is an int, not a function"},
        {"[]",
         "4:14: the type of an empty list is unknown here; declare it first, e.g. x: "
         "[int] = []"},
        {"{}",
         "4:14: the type of an empty map or set is unknown here; declare it first, "
         "e.g. x: {str: int} = {} or x: {str} = {}"},
        {"{2.5: 1}",
         "4:15: a float cannot be a map key (nan is not equal to itself, so it could "
         "never be found again); keys can be int, byte, bool or str"},
    };
    for (const Case& c : cases) {
        const std::string lib = "pub fn half(n: int): int {\n  return n / 2\n}\n";
        const std::string src =
            "import \"lib\"\n"
            "fn keep(n: int): bool => n > 0\n"
            "fn probe(bo: bool, h: handle, t: tcp, v: vec, pr: process, fi: file, fo: folder, "
            "j: json, s: str, xs: [int], st: {int}, rows: [[str]], g: fn(int): str, b8: byte, "
            "s8: byte) {\n"
            "  print(bo + " +
            std::string(c.expr) + ")\n}\n";
        std::string want = c.want;
        if (want[0] < '0' || want[0] > '9') {
            want =
                "4:12: operator + needs both sides to have the same type, got bool "
                "and " +
                want;
        }
        EXPECT_EQ(errorOf({{"lib.mivo", lib}, {"main.mivo", src}}), want) << c.expr;
    }
}

}  // namespace
}  // namespace mivo::ir
