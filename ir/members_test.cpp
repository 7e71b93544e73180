// The member lists of built-in types that completion offers.
#include "ir/members.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivo::ir {
namespace {

// Reduces the items from builtinMembers to their names or to one member's detail text and compares
// those with the expected completion list. Order counts, since names keeps the order of the items.
// ByType compares whole lists for a range of types, while CountsAndDetails samples longer ones by
// size, first or last item, and detail.
std::vector<std::string> names(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const Item& i : items) out.push_back(i.Name);
    return out;
}

// Gives the detail of the first item with that name. A missing member gives "(none)", so a failure
// shows that it was absent rather than an empty text.
std::string detail(const std::vector<Item>& items, const std::string& name) {
    for (const Item& i : items) {
        if (i.Name == name) return i.Detail;
    }
    return "(none)";
}

using Names = std::vector<std::string>;

// The list rows show how the element type decides: ints get all sixteen members, bools lose sum,
// min, max and mean, floats lose unique and the set operations, dates lose has and index, and a
// list of lists keeps none of these.
TEST(BuiltinMembers, ByType) {
    struct Case {
        Type t;
        Names want;
    } cases[] = {
        {ListOf(TypeInt),
         {"part", "walk", "map", "filter", "has", "index", "sort", "reverse", "unique", "union",
          "intersect", "diff", "sum", "min", "max", "mean"}},
        {ListOf(TypeBool),
         {"part", "walk", "map", "filter", "has", "index", "sort", "reverse", "unique", "union",
          "intersect", "diff"}},
        {ListOf(TypeFloat),
         {"part", "walk", "map", "filter", "has", "index", "sort", "reverse", "sum", "min", "max",
          "mean"}},
        {ListOf(TypeDate),
         {"part", "walk", "map", "filter", "sort", "reverse", "unique", "union", "intersect",
          "diff"}},
        {ListOf(ListOf(TypeInt)), {"part", "walk", "map", "filter", "sort", "reverse"}},
        {TypeTime,
         {"hour", "minute", "second", "milli", "hours", "minutes", "seconds", "millis", "format",
          "until", "since"}},
        {SetOf(TypeStr), {"walk", "union", "intersect", "diff"}},
        {TypeError, {"code", "message"}},
        {TypeInt, {}},
        {TypeBool, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(builtinMembers(c.t)), c.want) << c.t;
}

TEST(BuiltinMembers, CountsAndDetails) {
    const auto str = builtinMembers(TypeStr);
    EXPECT_EQ(str.size(), 25u);
    EXPECT_EQ(str.back().Name, "inflate");
    const auto strs = builtinMembers(ListOf(TypeStr));
    EXPECT_EQ(strs.back().Name, "join");
    EXPECT_EQ(detail(builtinMembers(ListOf(TypeInt)), "sort"), "sort(): [int]");
    // A [bool] can't be sorted without a function that says which comes first, so its detail shows
    // that parameter, while the detail for [int] shows none.
    EXPECT_EQ(detail(builtinMembers(ListOf(TypeBool)), "sort"),
              "sort(before: fn(bool, bool): bool): [bool]");
    EXPECT_EQ(detail(builtinMembers(ListOf(TypeInt)), "filter"),
              "filter(keep: fn(int): bool): [int]");
    EXPECT_EQ(detail(builtinMembers(SetOf(TypeInt)), "diff"), "diff(other: {int}): {int}");
    EXPECT_EQ(detail(builtinMembers(TypeDatetime), "since"),
              "since(other: datetime).<unit>(): int");
    EXPECT_EQ(names(builtinMembers(TypeDatetime)).size(), 9u + 8u + 3u + 6u + 2u);
    EXPECT_EQ(builtinMembers(TypeError).front().Kind, "field");
    EXPECT_EQ(builtinMembers(TypeFile).front().Kind, "method");
    EXPECT_EQ(names(builtinMembers(ListOf(TypeByte))).back(), "inflate");
}

}  // namespace
}  // namespace mivo::ir
