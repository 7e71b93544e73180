// The operands of the run-time tests that is compiles to, which the listing does not show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/testing.h"

namespace mivo::ir {
namespace {

// A program that fails to compile records the failure and comes back empty, so the tests check the
// number of instructions with ASSERT_EQ before they index into them.
Program compile(const std::string& src) {
    auto modules = testing::ParseModules({{"main.mivo", src}});
    EXPECT_TRUE(modules.ok());
    auto p = CompileModules(modules.value());
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(p).value() : Program{};
}

// The pointers lead into p.Code, so p must outlive the result and stay unchanged.
std::vector<const Instr*> ops(const Program& p, Op op) {
    std::vector<const Instr*> out;
    for (const Instr& in : p.Code) {
        if (in.Op == op) out.push_back(&in);
    }
    return out;
}

TEST(Is, JsonKinds) {
    const Program p = compile(
        "j: json = null\n"
        "a: [bool] = [j is null, j is bool, j is int, j is float, j is str, j is [json],\n"
        "    j is {str: json}]\n");
    auto tests = ops(p, JSON_IS);
    ASSERT_EQ(tests.size(), 7u);
    // Pins the kind numbers as well as the order: j is null must carry 0 and j is {str: json} must
    // carry 6.
    for (size_t i = 0; i < tests.size(); i++) EXPECT_EQ(tests[i]->B, int64_t(i)) << i;
}

TEST(Is, ObjTypesInSourceOrder) {
    const Program p = compile(
        "trait Shape {\n  fn area(): float\n}\n"
        "obj Circle: Shape {\n  r: float\n  fn area(): float => self.r\n}\n"
        "obj Square: Shape {\n  side: float\n  fn area(): float => self.side\n}\n"
        "s: Shape = Square{side: 1.0}\n"
        "b: bool = s is Circle\n"
        "match s {\n  Square, Circle { print(1) }\n  else { print(2) }\n}\n");
    auto tests = ops(p, IS_OBJ);
    // The first test comes from s is Circle, the other two from the single case Square, Circle, in
    // the order written there. The else adds none.
    const char* want[] = {"Circle", "Square", "Circle"};
    ASSERT_EQ(tests.size(), 3u);
    for (size_t i = 0; i < tests.size(); i++) {
        const Type t = tests[i]->B;
        ASSERT_TRUE(t.IsObj()) << i;
        EXPECT_EQ(t.Obj()->Name, want[i]) << i;
    }
}

}  // namespace
}  // namespace mivo::ir
