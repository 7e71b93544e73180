// The comparison of secrets in built programs: its answers, and the emitted loop, which
// branches on the lengths alone and never on the bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Ran;

// The listing lines of one routine, from its label to its last ret.
std::vector<std::string> routineLines(const Program& p, const std::string& name) {
    std::istringstream in(p.Listing());
    std::vector<std::string> lines;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == name + ":")
            inside = true;
        else if (inside && !line.empty() && line[0] != ' ' && line[0] != '.')
            break;
        if (inside) lines.push_back(line);
    }
    return lines;
}

TEST(SameBytes, TheLoopBranchesOnTheLengthsAlone) {
    Harness h;
    h.rt.call("same_bytes");
    ASSERT_FALSE(h.Finish());
    const auto lines = routineLines(h.p, "mivo_same_bytes");
    ASSERT_FALSE(lines.empty());
    // Every conditional jump reads flags that only a test of the lengths set; the bytes go
    // through xor and or into r8 and leave it through sete, never through a jump.
    std::string flags;
    int jumps = 0;
    for (const std::string& raw : lines) {
        if (raw.find_first_not_of(' ') == std::string::npos) continue;
        const std::string l = raw.substr(raw.find_first_not_of(' '));
        const std::string op = l.substr(0, l.find(' '));
        if (op == "cmp" || op == "test" || op == "xor" || op == "or" || op == "and" ||
            op == "add" || op == "sub") {
            flags = l;
        } else if (op[0] == 'j' && op != "jmp") {
            jumps++;
            EXPECT_TRUE(flags == "cmp rcx, rdx" || flags == "test rcx, rcx")
                << l << " after " << flags;
        }
        EXPECT_EQ(op.find("cmov"), std::string::npos) << l;
    }
    EXPECT_EQ(jumps, 2);
}

TEST(SameBytes, Answers) {
    struct Case {
        std::string a, b;
        int64_t want;
    };
    const Case cases[] = {
        {"", "", 1},
        {"", "a", 0},
        {"secret", "secret", 1},
        {"secret", "secre", 0},
        {"xecret", "secret", 0},
        {"secrex", "secret", 0},
        {std::string(300, 'k'), std::string(300, 'k'), 1},
    };
    for (const Case& c : cases) {
        Harness h;
        h.lit(c.a);
        h.t().Push(rsi);
        h.t().Push(rdx);
        h.lit(c.b);
        h.t().Mov(rdi, rsi);
        h.t().Pop(rcx);
        h.t().Pop(rsi);
        h.rt.call("same_bytes");
        h.printInt();
        Ran r = h.Run();
        ASSERT_EQ(r.status, 0) << r.error << r.err;
        EXPECT_EQ(r.out, std::to_string(c.want) + "\n") << c.a << " / " << c.b;
    }
}

TEST(Verify, TheKeyIsComparedBySameBytes) {
    Harness h;
    h.rt.call("verify");
    ASSERT_FALSE(h.Finish());
    int same = 0, eq = 0;
    for (const std::string& l : routineLines(h.p, "mivo_verify")) {
        same += l.find("call mivo_same_bytes") != std::string::npos;
        eq += l.find("call mivo_str_eq") != std::string::npos;
    }
    EXPECT_EQ(same, 1);
    EXPECT_EQ(eq, 1);  // the scheme name, which is no secret
}

}  // namespace
}  // namespace mivo::codegen
