// The registry of built-in calls: every row reachable, every module complete, and the tests of
// where a row applies.
#include "ir/calls.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace mivo::ir {
namespace {

// A row whose module or kind and name another row has already would never be found.
TEST(BuiltinCalls, EveryRowIsReachable) {
    std::set<std::string> seen;
    for (const BuiltinCall& row : BuiltinCalls()) {
        const std::string key = std::string(row.module) + "/" +
                                std::to_string(static_cast<int>(row.recv)) + "/" +
                                std::string(row.name);
        EXPECT_TRUE(seen.insert(key).second) << "two rows for " << key;
        EXPECT_NE(row.lower, nullptr) << key;
        EXPECT_TRUE(row.module.empty() != (row.recv == Receiver::None)) << key;
    }
}

// Every name after a module's dot gets that module's lowering (and so its own error), and the
// module is a module in the same places whatever the name.
TEST(BuiltinCalls, ModulesTakeEveryName) {
    std::map<std::string_view, Where> where;
    std::set<std::string_view> whole;
    for (const BuiltinCall& row : BuiltinCalls()) {
        if (row.module.empty()) continue;
        auto [it, fresh] = where.emplace(row.module, row.where);
        EXPECT_EQ(it->second, row.where) << row.module << "." << row.name;
        if (row.name.empty()) whole.insert(row.module);
    }
    for (const auto& [module, w] : where) EXPECT_TRUE(whole.contains(module)) << module;
    EXPECT_EQ(where.size(), 16u);
}

TEST(BuiltinCalls, WhereRowsApply) {
    const Type rows = ListOf(ListOf(TypeStr));
    struct Case {
        Receiver recv;
        std::string_view module, name;
        Type t;
        bool inLibrary, found;
    } cases[] = {
        {Receiver::None, "random", "int", NoType, false, true},
        {Receiver::None, "random", "nothing", NoType, true, true},
        {Receiver::None, "html", "parse", NoType, false, true},
        {Receiver::None, "html", "parse", NoType, true, false},
        {Receiver::None, "grpc", "connect", NoType, true, false},
        {Receiver::None, "json", "parse", NoType, false, false},
        {Receiver::Bytes, "", "gzip", NoType, false, true},
        {Receiver::Bytes, "", "inflate_zlib", NoType, false, false},
        {Receiver::Bytes, "", "inflate_zlib", NoType, true, true},
        {Receiver::Bytes, "", "upper", NoType, false, false},
        {Receiver::List, "", "csv", rows, false, true},
        {Receiver::List, "", "csv", ListOf(TypeInt), false, false},
        {Receiver::List, "", "upper", ListOf(TypeStr), false, false},
        {Receiver::Set, "", "union", NoType, false, true},
        {Receiver::Set, "", "sort", NoType, false, false},
        {Receiver::Str, "", "anything", TypeStr, false, true},
        {Receiver::Plain, "", "size", TypeInt, false, false},
    };
    for (const Case& c : cases) {
        const BuiltinCall* row = c.module.empty() ? FindMethod(c.recv, c.name, c.t, c.inLibrary)
                                                  : FindModuleCall(c.module, c.name, c.inLibrary);
        EXPECT_EQ(row != nullptr, c.found) << c.module << " " << c.name << " " << c.inLibrary;
    }
}

TEST(BuiltinCalls, ReceiverKinds) {
    EXPECT_EQ(ReceiverOf(TypeStr), Receiver::Str);
    EXPECT_EQ(ReceiverOf(TypeDatetime), Receiver::Date);
    EXPECT_EQ(ReceiverOf(MapOf(TypeStr, TypeInt)), Receiver::Plain);
    EXPECT_EQ(ReceiverOf(NoValue), Receiver::None);
    EXPECT_TRUE(BytesLike(ListOf(TypeByte)));
    EXPECT_FALSE(BytesLike(ListOf(TypeInt)));
}

}  // namespace
}  // namespace mivo::ir
