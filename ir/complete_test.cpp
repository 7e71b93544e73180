// Completion items and navigation references as an editor-mode compilation leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ir/compile.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// Compiles small programs through AnalyzeAt and checks what the editor gets back: completion items
// at a cursor, and references from names to declarations. Sources are parsed by modules(), and the
// results are flattened into strings so that a test can compare whole entries. itemsAt() passes a
// cursor and reads Program.Completion, while refsOf() passes an empty position and reads
// Program.Refs. In both, main.mivo has to be the last file. Positions are line and column, both
// counted from 1.
std::vector<Module> modules(const std::vector<testing::File>& files) {
    auto parsed = testing::ParseModules(files);
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    return parsed.ok() ? std::move(parsed).value() : std::vector<Module>{};
}

// The items at the position of main.mivo, each as "name kind detail".
std::vector<std::string> itemsAt(const std::string& main, lexer::Pos at,
                                 std::vector<testing::File> more = {}) {
    more.push_back({"main.mivo", main});
    Analysis a = AnalyzeAt(modules(more), at);
    std::vector<std::string> out;
    // The list returned is never empty: it holds "(none)", or the mode word followed by the items.
    // Tests may therefore read element 0 directly, and items begin at index 1.
    if (!a.program.Completion) return {"(none)"};
    out.push_back(a.program.Completion->Member ? "member" : "names");
    for (const Item& it : a.program.Completion->Items) {
        out.push_back(it.Name + " " + it.Kind + " " + it.Detail);
    }
    return out;
}

// Matches the whole "name kind detail" string, so a changed signature or detail fails just like a
// missing name.
bool holds(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The cursor 5:7 is the start of zz, a name that is declared nowhere. The order check starts at k
// = 2 because element 0 is the mode word. Comparing whole strings agrees with the order of names
// since the space after a name sorts before letters and digits: "count variable" comes before
// "count2 function".
TEST(Complete, Names) {
    const auto items = itemsAt(
        "count: int = 1\nfn count2(n: int = 2): int {\n    return n\n}\nprint(zz)\n", {5, 7});
    ASSERT_GT(items.size(), 1u);
    EXPECT_EQ(items[0], "names");
    EXPECT_TRUE(holds(items, "count variable count: int"));
    EXPECT_TRUE(holds(items, "count2 function fn count2(n: int = 2): int"));
    EXPECT_TRUE(holds(items, "print function print(value)"));
    EXPECT_TRUE(holds(items, "nil value nil: no error, no object"));
    // Sorted by name, each once, nothing hidden.
    for (size_t k = 2; k < items.size(); k++) EXPECT_LT(items[k - 1], items[k]);
    for (const std::string& it : items) EXPECT_FALSE(it.starts_with("__")) << it;
}

TEST(Complete, Members) {
    const std::string objs =
        "obj P {\n    x: int = 0\n    fn init(x: int) {\n        self.x = x\n    }\n"
        "    fn norm(): float {\n        return 1.0\n    }\n}\np: P = P(1)\n";
    EXPECT_EQ(
        itemsAt(objs + "print(p.zz)\n", {11, 9}),
        (std::vector<std::string>{"member", "norm method fn P.norm(): float", "x field x: int"}));
    const auto nums = itemsAt("nums: [int] = [1]\nprint(nums.zz)\n", {2, 12});
    EXPECT_EQ(nums[0], "member");
    EXPECT_TRUE(holds(nums, "sort method sort(): [int]"));
    // down() is already applied here, so it must be missing from the list while step and walk
    // remain.
    const auto range = itemsAt("print((1..10).down().zz)\n", {1, 22});
    EXPECT_EQ(range, (std::vector<std::string>{
                         "member", "step method step(n: int): count n at a time",
                         "walk method walk(i) { ... }: each number, the end included"}));
    // hidden has no pub, so area has to be the only item.
    const auto mod = itemsAt("import \"geo\"\nprint(geo.zz)\n", {2, 11},
                             {{"geo.mivo",
                               "pub fn area(w: int): int {\n    return w\n}\n"
                               "fn hidden(): int {\n    return 0\n}\n"}});
    EXPECT_EQ(mod, (std::vector<std::string>{"member", "area function fn geo.area(w: int): int"}));
}

// The cursor 2:7 lies on the literal 1 of main.mivo, where nothing is completed; the unfinished zz
// is in the imported file, at 4:7.
TEST(Complete, OnlyInTheEditedFile) {
    EXPECT_EQ(
        itemsAt("import \"geo\"\nprint(1)\n", {2, 7},
                {{"geo.mivo", "pub fn area(w: int): int {\n    return w\n}\nprint(zz)\n"}})[0],
        "(none)");
}

// Each reference as "position length declaring-file@declaration info".
std::vector<std::string> refsOf(const std::vector<testing::File>& files) {
    Analysis a = AnalyzeAt(modules(files), {});
    EXPECT_FALSE(a.error) << a.error.Message();
    std::vector<std::string> got;
    for (const Ref& r : a.program.Refs) {
        // File indexes follow the order of the list: with geo.mivo and main.mivo, main.mivo is 1
        // and references made inside geo.mivo, which is 0, are skipped.
        if (r.File != static_cast<int64_t>(files.size()) - 1) continue;  // only main.mivo's
        got.push_back(r.Pos.String() + " " + std::to_string(r.Len) + " " +
                      std::to_string(r.DefFile) + "@" + r.Def.String() + " " + r.Info);
    }
    return got;
}

TEST(References, DeclarationsAndUses) {
    struct Case {
        std::string name;
        std::vector<testing::File> files;  // main.mivo last
        std::vector<std::string> want;     // each recorded exactly once
    };
    const std::string shape = "obj P {\n    x: int = 0\n}\n";
    const std::string info = "obj P {\n    x: int\n}";
    const Case cases[] = {
        {"fields, types and calls",
         {{"main.mivo", shape + "fn twice(p: P): int {\n    return p.x * 2\n}\n"
                                "print(twice(P { x: 1 }))\n"}},
         {"1:5 1 0@1:5 " + info, "2:5 1 0@2:5 P.x: int", "4:4 5 0@4:4 fn twice(p: P): int",
          "4:13 1 0@1:5 " + info, "5:14 1 0@2:5 P.x: int", "7:7 5 0@4:4 fn twice(p: P): int",
          "7:13 1 0@1:5 " + info, "7:17 1 0@2:5 P.x: int"}},
        {"function values",
         {{"geo.mivo", "pub fn area(w: int): int {\n    return w\n}\n"},
          {"main.mivo",
           "import \"geo\"\nfn inc(n: int): int {\n    return n + 1\n}\n"
           "f: fn(int): int = inc\ng: fn(int): int = geo.area\nprint(f(1) + g(2))\n"}},
         {"5:19 3 1@2:4 fn inc(n: int): int", "6:19 3 0@1:1 import \"geo.mivo\"",
          "6:23 4 0@1:8 fn geo.area(w: int): int"}},
        {"method values",
         {{"main.mivo",
           "obj Q {\n    fn get(): int {\n        return 1\n    }\n}\n"
           "h: fn(Q): int = Q.get\nprint(h(Q {}))\n"}},
         {"1:5 1 0@1:5 obj Q", "2:8 3 0@2:8 fn Q.get(): int", "6:17 1 0@1:5 obj Q",
          "6:19 3 0@2:8 fn Q.get(): int"}},
        {"traits and their methods",
         {{"main.mivo",
           "trait Shape {\n    fn area(): int\n    fn name(): str {\n        return \"s\"\n    "
           "}\n}\nn: fn(Shape): str = Shape.name\n"}},
         {"1:7 5 0@1:7 trait Shape {\n    fn area(): int\n    fn name(): str\n}",
          "2:8 4 0@2:8 fn Shape.area(): int", "3:8 4 0@3:8 fn Shape.name(): str",
          "7:21 5 0@1:7 trait Shape {\n    fn area(): int\n    fn name(): str\n}",
          "7:27 4 0@3:8 fn Shape.name(): str"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = refsOf(c.files);
        for (const std::string& w : c.want) {
            // Exactly one match is required, so a reference recorded twice fails as well as a
            // missing one. References that are not in want are ignored.
            EXPECT_EQ(std::count(got.begin(), got.end(), w), 1) << c.name << ": " << w << "\n"
                                                                << ::testing::PrintToString(got);
        }
    }
}

}  // namespace
}  // namespace mivo::ir
