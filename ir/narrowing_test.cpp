// What conditions prove about optional and trait variables, and which blocks count as always
// leaving: small functions compiled whole, each either compiling or failing where a variable
// is used before it is known not to be nil.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/testing.h"

namespace mivo::ir {
namespace {

std::string errorOf(const std::string& src) {
    auto modules = testing::ParseModules({{"main.mivo", src}});
    if (!modules) return modules.error().Message();
    auto r = CompileModules(modules.value());
    return r.ok() ? "(compiled)" : r.error().Message();
}

// The message for x, of type ?int, used as an int at that position.
std::string nilAt(const std::string& pos) {
    return pos +
           ": x is a ?int and may be nil: check it first (if x != nil { ... }), or give a default "
           "(x ?? ...)";
}

const char* const kShapes =
    "trait Shape {\n  fn area(): float\n}\n"
    "obj Circle: Shape {\n  r: float\n  fn area(): float => self.r\n}\n";

TEST(Narrowing, Conditions) {
    struct Case {
        const char* body;  // the body of fn f(x: ?int, y: ?int)
        std::string want;
    };
    const Case cases[] = {
        {"  if x != nil {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  if nil != x {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  if x == nil {\n  } else {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  if nil == x {\n    print(x + 1)\n  }\n", nilAt("3:11")},
        {"  if !(x == nil) {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  if !(x != nil) {\n  } else {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  if !!(x != nil) {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  if x != nil && y != nil {\n    print(x + y)\n  }\n", "(compiled)"},
        {"  if x != nil && y != nil {\n  } else {\n    print(x + 1)\n  }\n", nilAt("4:11")},
        {"  if x == nil || y == nil {\n  } else {\n    print(x + y)\n  }\n", "(compiled)"},
        {"  if x != nil || y != nil {\n    print(x + 1)\n  }\n", nilAt("3:11")},
        {"  if !(x == nil || y == nil) {\n    print(x + y)\n  }\n", "(compiled)"},
        {"  if true && x != nil {\n    print(x + 1)\n  }\n", "(compiled)"},
        {"  b: bool = x != nil\n  if b {\n    print(x + 1)\n  }\n", nilAt("4:11")},
        // A narrowed variable is narrowed again by its declared type, and each end takes back
        // only its own narrowing.
        {"  if x != nil {\n    if x != nil {\n    }\n    print(x + 1)\n  }\n", "(compiled)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(std::string("fn f(x: ?int, y: ?int) {\n") + c.body + "}\n"), c.want)
            << c.body;
    }
}

TEST(Narrowing, EarlyExits) {
    struct Case {
        const char* exit;  // the block of if x == nil { ... } before print(x + 1)
        bool narrows;
    };
    const Case cases[] = {
        {"return", true},
        {"throw error(100, \"no x\")", true},
        {"if true {\n  return\n} else {\n  throw error(100, \"no\")\n}", true},
        {"while true {\n}", true},
        {"match 1 {\n  1 {\n    return\n  }\n  else {\n    return\n  }\n}", true},
        {"print(1)\nreturn", true},
        {"if true {\n  return\n}", false},
        {"while true {\n  stop\n}", false},
        {"match 1 {\n  1 {\n    return\n  }\n}", false},
        {"print(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const std::string src = std::string("fn f(x: ?int) {\n  if x == nil {\n") + c.exit +
                                "\n  }\n  print(x + 1)\n}\n";
        const std::string got = errorOf(src);
        if (c.narrows) {
            EXPECT_EQ(got, "(compiled)") << src;
        } else {
            EXPECT_NE(got.find("x is a ?int and may be nil"), std::string::npos) << src << got;
        }
    }
    // Inside loops, skip and stop as the last statement leave too.
    for (const char* leave : {"skip", "stop"}) {
        const std::string src =
            std::string("xs: [?int] = [1, nil]\nxs.walk(x) {\n  if x == nil {\n    ") + leave +
            "\n  }\n  print(x + 1)\n}\n";
        EXPECT_EQ(errorOf(src), "(compiled)") << src;
    }
}

TEST(Narrowing, TraitToObj) {
    struct Case {
        const char* body;  // the body of fn f(s: Shape, o: ?Shape, n: int)
        std::string want;
    };
    const Case cases[] = {
        {"  if s is Circle {\n    print(s.r)\n  }\n", "(compiled)"},
        {"  if !(s is Circle) {\n  } else {\n    print(s.r)\n  }\n", "(compiled)"},
        {"  if s is Circle && s.r > 1.0 {\n  }\n", "(compiled)"},
        {"  if !(s is Circle) {\n    return\n  }\n  c: Circle = s\n", "(compiled)"},
        {"  if o != nil && o is Circle {\n    print(o.r)\n  }\n", "(compiled)"},
        {"  if s is Circle || n > 1 {\n    print(s.r)\n  }\n",
         "10:13: s is a Shape, a trait: only its methods can be used, not fields (it has area)"},
    };
    for (const Case& c : cases) {
        const std::string src =
            std::string(kShapes) + "fn f(s: Shape, o: ?Shape, n: int) {\n" + c.body + "}\n";
        EXPECT_EQ(errorOf(src), c.want) << c.body;
    }
}

// In editor mode a statement that fails is reported and compilation goes on: narrowings that
// the failed part had made must not outlive it.
TEST(Narrowing, TakenBackAfterErrors) {
    const char* const conds[] = {
        "x != nil && nope",
        "x == nil || nope",
        "x != nil && nope > x",
    };
    for (const char* cond : conds) {
        for (const char* stmt : {"if", "while"}) {
            const std::string src =
                std::string("x: ?int = 1\n") + stmt + " " + cond + " {\n}\nprint(x + 1)\n";
            auto modules = testing::ParseModules({{"main.mivo", src}});
            ASSERT_TRUE(modules.ok()) << src;
            Analysis a = AnalyzeAt(modules.value(), lexer::Pos{});
            std::vector<std::string> got;
            for (const auto& e : a.program.Errors) got.push_back(e.Message());
            ASSERT_EQ(got.size(), 2u) << src;
            EXPECT_NE(got[0].find("undefined variable nope"), std::string::npos) << got[0];
            EXPECT_EQ(got[1], nilAt("4:7")) << src;
        }
    }
}

}  // namespace
}  // namespace mivo::ir
