/*
 * Checks the start-up tables against fixed counts, names and type numbers, so a change to the
 * vocabulary has to be repeated here on purpose. Each test reads the one shared object that
 * Startup returns and changes nothing in it, so the tests do not depend on their order. The type
 * numbers are the delicate part, because they hold only if the tables are built before anything
 * else interns a type.
 */
#include "ir/startup.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mivo::ir {
namespace {

// Nothing in this binary interns a type before the tables are built, so these are the first
// composite types of the process, whatever the other tests make afterwards.
TEST(Startup, FirstCompositeTypes) {
    const StartupTables& t = Startup();
    // With 17 basic types numbered from 0, the first composite type gets 17 and the second 18.
    EXPECT_EQ(t.StrList, kBasicTypes + 0);
    EXPECT_EQ(t.IntList, kBasicTypes + 1);
    // Asking for the same list again must find the interned type, not make a new number.
    EXPECT_EQ(ListOf(TypeStr), 17);
    EXPECT_EQ(ListOf(TypeInt), 18);
    EXPECT_EQ(Type(17).String(), "[str]");
    EXPECT_EQ(Type(18).String(), "[int]");
    // The same address shows that a second call does not build the tables again.
    EXPECT_EQ(&Startup(), &t);
}

TEST(Startup, ModuleItems) {
    const StartupTables& t = Startup();
    EXPECT_EQ(t.ModuleNames.size(), 15u);
    // Equal sizes for the list and the map mean that no module is listed twice.
    EXPECT_EQ(t.ModuleItems.size(), 15u);
    size_t total = 0;
    for (const std::string& m : t.ModuleNames) {
        const std::vector<Item>* items = t.Items(m);
        ASSERT_NE(items, nullptr) << m;
        total += items->size();
        for (const Item& item : *items) {
            EXPECT_EQ(item.Kind, "function");
            // The name is the word between the module's dot and the opening parenthesis.
            EXPECT_EQ(item.Detail.rfind(m + "." + item.Name + "(", 0), 0u) << item.Detail;
        }
    }
    // The sum over all modules, so an item added to or taken from any of them shows up here.
    EXPECT_EQ(total, 64u);

    const std::vector<Item>& crypto = *t.Items("crypto");
    ASSERT_EQ(crypto.size(), 11u);
    EXPECT_EQ(crypto.front().Name, "md5");  // table order; completion sorts by name
    std::vector<std::string> names;
    for (const Item& item : crypto) names.push_back(item.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.front(), "crc32");
    EXPECT_EQ(names.back(), "verify");
    EXPECT_EQ(crypto[6].Detail, "crypto.crc32(data): int (a checksum, as zip and gzip use)");

    for (const char* m : {"stdout", "stderr"}) {
        ASSERT_EQ(t.Items(m)->size(), 1u);
        EXPECT_EQ(t.Items(m)->front().Name, "write");
    }
    EXPECT_EQ(t.Items("env")->back().Detail,
              "env.os(): str, the system: \"windows\", \"linux\" or \"macos\"");
    EXPECT_EQ(t.Items("tcp")->back().Name, "serve");
    EXPECT_EQ(t.Items("http")->size(), 16u);
    // Counting from 0 in table order, which starts with get, bytes is item 11.
    EXPECT_EQ((*t.Items("http"))[11].Detail,
              "http.bytes(data: [byte], kind: str = \"application/octet-stream\"): http.response");
    // Unknown names, a different case and an empty name all give null, not an empty list.
    EXPECT_EQ(t.Items("math"), nullptr);
    EXPECT_EQ(t.Items("Date"), nullptr);
    EXPECT_EQ(t.Items(""), nullptr);
}

TEST(Startup, SmallSets) {
    const StartupTables& t = Startup();
    for (const char* op : {"==", "!=", "<", "<=", ">", ">="}) EXPECT_TRUE(t.AssertOps.contains(op));
    // Operators outside the comparison set must stay out of it.
    for (const char* op : {"&&", "||", "+", "is"}) EXPECT_FALSE(t.AssertOps.contains(op));
    EXPECT_EQ(t.AssertOps.size(), 6u);
    for (const char* m : {"gzip", "gunzip", "deflate", "inflate"}) {
        EXPECT_TRUE(t.OpenCompression.contains(m));
    }
    EXPECT_FALSE(t.OpenCompression.contains("zlib"));
    EXPECT_EQ(t.OpenCompression.size(), 4u);
}

TEST(Startup, ReservedAndBasicNames) {
    const StartupTables& t = Startup();
    ASSERT_EQ(t.ReservedNames.size(), 49u);
    EXPECT_EQ(t.Reserved.size(), 49u);  // no name twice
    EXPECT_EQ(t.ReservedNames.front(), "int");
    EXPECT_EQ(t.ReservedNames.back(), "qmat");
    for (const char* name : {"print", "len", "self", "wait", "convert", "json", "null", "schema"}) {
        EXPECT_TRUE(t.IsReserved(name)) << name;
    }
    // Names match exactly and by case, so Int is free although int is reserved.
    for (const char* name : {"main", "list", "Int", "map"}) EXPECT_FALSE(t.IsReserved(name));

    EXPECT_EQ(t.BasicTypes.size(), 17u);
    for (int64_t i = 0; i < kBasicTypes; i++) EXPECT_EQ(t.Basic(kBasicNames[i]), i);
    // The two tables differ: vec is both reserved and a basic type, while qmat is reserved but
    // gives NoType.
    EXPECT_EQ(t.Basic("vec"), TypeVec);
    EXPECT_EQ(t.Basic("list"), NoType);
    EXPECT_EQ(t.Basic("qmat"), NoType);
}

}  // namespace
}  // namespace mivo::ir
