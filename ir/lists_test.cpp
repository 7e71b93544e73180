// The list and set methods and the template writer, through CompileModules: which functions
// get written into lists.mivo, and the compile errors of each method family.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// Compiles small programs with testing::CompileMain and checks either which functions were written
// or the exact text of the compile error. The success tests compare the program's files and the
// names that written keeps, those under lists. and fill. in the order of p.Funcs, so a changed
// order fails as well as a changed set. The failure tests run tables that pair a program with its
// whole message, position included, so a changed word or column fails the row.
std::vector<std::string> written(const Program& p) {
    std::vector<std::string> names;
    for (const Func& f : p.Funcs) {
        if (f.Name.starts_with("lists.") || f.Name.starts_with("fill.")) names.push_back(f.Name);
    }
    return names;
}

// The number in a name counts written functions over the whole compilation, not per method: in the
// last case map takes 0 and filter then takes 1. A function is reused when the method and the type
// match. In the third case a.has(1) gives lists.has_0, c.has("x") gives lists.has_1 for str, and
// a.has(3) adds nothing. len writes nothing, so the first case has no lists.mivo at all.
TEST(TemplateWriter, WritesOnceForEachKeyAndNumbersAcrossTheCompilation) {
    struct Case {
        std::string program;
        std::vector<std::string> files;
        std::vector<std::string> funcs;
    } cases[] = {
        {"xs: [int] = [1]\nprint(len(xs))\n", {"main.mivo"}, {}},
        {"a: [int] = [1]\nb: [int] = [2]\nprint(a.has(1))\nprint(b.has(2))\n",
         {"lists.mivo", "main.mivo"},
         {"lists.has_0"}},
        {"a: [int] = [1]\nc: [str] = "
         "[\"x\"]\nprint(a.has(1))\nprint(c.has(\"x\"))\nprint(a.has(3))\n",
         {"lists.mivo", "main.mivo"},
         {"lists.has_0", "lists.has_1"}},
        {"a: [int] = [2, 1]\nc: [str] = "
         "[\"x\"]\nprint(a.sort())\nprint(c.sort())\nprint(a.sort())\n",
         {"lists.mivo", "main.mivo"},
         {"lists.sort_0", "lists.sort_1"}},
        // Two maps with the same function type share one written function.
        {"fn d(n: int): int {\n    return n * 2\n}\na: [int] = [1]\nb: [int] = [2]\n"
         "print(a.map(d))\nprint(b.map(fn(n) => n + 1))\nprint(a.filter(fn(n) => n > 0))\n",
         {"lists.mivo", "main.mivo"},
         {"lists.map_0", "lists.filter_1"}},
    };
    for (const Case& c : cases) {
        auto r = testing::CompileMain(c.program);
        // ASSERT rather than EXPECT, because the checks below read the program inside r, and a
        // failed compilation has none.
        ASSERT_TRUE(r.ok()) << c.program << r.error().Message();
        EXPECT_EQ(r->Files, c.files) << c.program;
        EXPECT_EQ(written(r.value()), c.funcs) << c.program;
    }
}

// Positions are line:column, counted from 1. A wrong receiver or a wrong number of arguments is
// reported at the method's name, a wrong argument at the argument: in print(words.has(5)) the name
// starts at column 13 and the 5 stands at column 17. Method calls written as statements have their
// own rows, since dropping the new list is an error too.
TEST(ListMethods, CompileErrors) {
    struct Case {
        std::string program;
        std::string want;
    } cases[] = {
        {"flags: [bool] = [true]\nprint(flags.sum())\n",
         "2:13: sum works on lists of ints and floats; flags is a [bool]"},
        {"fs: [float] = [1.5]\nprint(fs.unique())\n",
         "2:10: unique works on lists of ints, bytes, bools and strs (as sets do); fs is a "
         "[float]"},
        {"xs: [[int]] = [[1]]\nprint(xs.has([1]))\n",
         "2:10: has works on lists of numbers, bools and strs; xs is a [[int]]"},
        {"xs: [int] = [1]\nprint(xs.has())\n", "2:10: has takes 1 argument, got 0"},
        {"xs: [int] = [1]\nprint(xs.min(1))\n", "2:10: min takes nothing, got 1"},
        {"xs: [int] = [1]\nxs.reverse()\n",
         "2:4: reverse gives a new list and leaves xs as it is: write xs = xs.reverse()"},
        {"xs: [int] = [1]\nxs.union([2])\n",
         "2:4: union gives a new list and leaves xs as it is: write xs = xs.union(...)"},
        {"xs: [int] = [1]\nxs.max()\n", "2:4: the result of max is not used"},
        {"words: [str] = [\"a\"]\nprint(words.has(5))\n",
         "2:17: has of a [str] needs a str, got int"},
        {"xs: [int] = [1]\nprint(xs.union([\"a\"]))\n",
         "2:16: union of a [int] needs a [int], got [str]"},
        {"a: [int] = [3]\na.sort()\n",
         "2:3: sort gives a new list and leaves a as it is: write a = a.sort()"},
        {"flags: [bool] = [true]\nprint(flags.sort())\n",
         "2:13: sort of a [bool] needs a function that says which comes first, fn(bool, bool): "
         "bool: write fn first(a: bool, b: bool): bool { ... }, then flags.sort(first)"},
        {"xs: [int] = [1]\nprint(xs.sort(1, 2))\n",
         "2:10: sort takes nothing, or a function that says which element comes first, got 2 "
         "arguments"},
        {"fn f(a: int): bool {\n    return true\n}\nxs: [int] = [1]\nprint(xs.sort(f))\n",
         "5:15: sort of a [int] needs a function that says whether its first argument comes "
         "before its second, fn(int, int): bool, got fn(int): bool"},
        {"fn show(n: int) {\n}\nnums: [int] = [1]\nprint(nums.map(show))\n",
         "4:16: map needs a function that takes an int and gives the new element, fn(x: int): "
         "type, got fn(int)"},
        {"fn double(n: int): int {\n    return n\n}\nnums: [int] = "
         "[1]\nprint(nums.filter(double))\n",
         "5:19: filter needs a function that says whether to keep an element, fn(x: int): bool, "
         "got fn(int): int"},
        {"nums: [int] = [1]\nprint(nums.map())\n",
         "2:12: map takes a function that gives the new element for each one: nums.map(fn(n) => "
         "n * 2); got 0 arguments"},
        {"nums: [int] = [1]\nnums.filter(fn(n) => n > 0)\n",
         "2:6: filter gives a new list and leaves nums as it is: use its result, out: [int] = "
         "nums.filter(...)"},
        {"s: {str} = {\"a\"}\nt: {int} = {1}\nprint(s.union(t))\n",
         "3:15: union needs another {str}, got {int}"},
        {"s: {str} = {\"a\"}\nprint(s.diff())\n",
         "2:9: diff takes 1 argument (another set), got 0"},
        {"s: {str} = {\"a\"}\ns.intersect(s)\n",
         "2:3: intersect gives a new set and leaves s as it is: write s = s.intersect(...)"},
    };
    for (const Case& c : cases) {
        auto r = testing::CompileMain(c.program);
        // A program that compiles has no error to read, so the test ends here instead of going on
        // to r.error().
        ASSERT_FALSE(r.ok()) << c.program;
        EXPECT_EQ(r.error().Message(), c.want) << c.program;
    }
}

// A's function calls B's, so B's is written first and takes number 0, and A's takes 1. The later
// fill(a.one, j) finds B's function already written and adds no third one.
TEST(Fill, WritesTheInnerTypeFirstAndFillsEveryObjFieldInPlace) {
    auto r = testing::CompileMain(
        "obj B {\n    x: json\n}\nobj A {\n    one: B\n    two: B\n}\na: A = A{one: B{x: 1}, two: "
        "B{x: 2}}\nj: json = 1\nfill(a, j)\nfill(a.one, j)\n");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Files, (std::vector<std::string>{"fill.mivo", "main.mivo"}));
    EXPECT_EQ(written(r.value()), (std::vector<std::string>{"fill.fill_0", "fill.fill_1"}));
    // A's function calls B's for both fields, not a conversion for the second.
    const std::string code = testing::CodeOf(r.value());
    size_t calls = 0;
    // Each search starts one character after the last match, so the loop moves on and ends when
    // find gives npos.
    for (size_t at = code.find("; fill.fill_0, at"); at != std::string::npos;
         at = code.find("; fill.fill_0, at", at + 1)) {
        calls++;
    }
    // Two of the calls come from A's function, for one and two; the third is the program's own
    // fill(a.one, j).
    EXPECT_EQ(calls, 3u) << code;
    EXPECT_EQ(code.find("CONVERT"), std::string::npos) << code;
}

TEST(Fill, CompileErrors) {
    const std::string decl = "obj U {\n    id: json\n}\nu: U = U{id: 1}\nj: json = 1\n";
    struct Case {
        std::string program;
        std::string want;
    } cases[] = {
        {"fill(u)\n",
         "6:1: fill expects 2 arguments (an object, and the JSON to fill it from), got 1"},
        {"n: int = 1\nfill(n, j)\n", "7:6: fill sets the fields of an object; n is an int"},
        {"fill(u, 5)\n", "6:9: fill fills from JSON: a json, or a str of JSON text, got int"},
        {"x: int = fill(u, j)\n",
         "6:10: fill sets an object's fields and gives nothing back; write it on its own line: "
         "fill(x, data)"},
    };
    for (const Case& c : cases) {
        auto r = testing::CompileMain(decl + c.program);
        ASSERT_FALSE(r.ok()) << c.program;
        EXPECT_EQ(r.error().Message(), c.want) << c.program;
    }
    auto r = testing::CompileMain(
        "obj F {\n    f: fn(int)\n}\nfn g(n: int) {\n}\nx: F = F{f: g}\nj: json = "
        "1\nfill(x, j)\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "8:6: fill works on objects JSON can describe; F has fields it can't (as for "
              "convert)");
}

// The literal 1 is passed where a float is wanted and 2 where a byte is wanted. Success alone is
// checked here, not which functions get written.
TEST(ListMethods, AnIntWhereAFloatIsWantedPassesTheArgumentTest) {
    auto r =
        testing::CompileMain("fs: [float] = [1.5]\nprint(fs.has(1))\nb: [byte] = [2]\nprint(b.has(2))\n");
    EXPECT_TRUE(r.ok()) << r.error().Message();
}

}  // namespace
}  // namespace mivo::ir
