// The comparison of secrets in built programs: its answers, and the emitted loop, which
// branches on the lengths alone and never on the bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

TEST(SameBytes, TheLoopBranchesOnTheLengthsAlone) {
    Harness h;
    h.rt.call("same_bytes");
    ASSERT_FALSE(h.Finish());
    const auto lines = RoutineLines(h.p, "mivo_same_bytes");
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
    for (const std::string& l : RoutineLines(h.p, "mivo_verify")) {
        same += l.find("call mivo_same_bytes") != std::string::npos;
        eq += l.find("call mivo_str_eq") != std::string::npos;
    }
    EXPECT_EQ(same, 1);
    EXPECT_EQ(eq, 1);  // the scheme name, which is no secret
}

// Both variants of the SHA-256 block and the choice between them (kind 0) give the same
// digests across the block boundaries; the fast one only where this processor has it.
TEST(Sha256Block, EachVariantHashes) {
    struct Case {
        int length;
        const char* digest;
    };
    const Case cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {3, "2fe3269fa210706de21ff97cc964590ec5bddd6677885fc55cfa6bfd94924822"},
        {55, "7cda990214cc40c5e59b2a5f09f1c34da7ea4a7d44479d36b150ea7c04aa009a"},
        {56, "642b572edefc37c5664b4b95a7a83bdc5617dc06b241bfac5c8094b10fec734e"},
        {63, "125d5830922e3666b5891332b54f12d328861b7ec30fec51a03fa27bbe549642"},
        {64, "15c32cfa73534b3c34a1244e4331e3757b34daf267f6a7322d471c849e3a5c65"},
        {65, "ddd761939cd192b02ac5b652b6f4763b0351e0c40a325432c318b0aab6c4afc5"},
        {119, "a1913d07c18ff09efb38be9e5317b92e7a4cf103f6fb7448257c30c7cab59462"},
        {120, "f9fe9011baded2c49c901e5d4d74f66a00f057070e9e9d641b566eeea45f3be3"},
        {1000, "4256460c8769ec1a1d2a8e3edeeda0d3cc4fbc30b3c0f6a2b53da3ef9f60ea5e"},
    };
    const bool fast = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx");
    for (int kind : {0, 1, 2}) {
        if (kind == 2 && !fast) continue;
        Harness h;
        h.t().SubImm(rsp, 32);
        h.t().MovImm(rax, kind);
        h.t().StoreRIP("mivo_sha256_kind", rax);
        std::string want;
        for (const Case& c : cases) {
            std::string message;
            for (int i = 0; i < c.length; i++) message += char('a' + (i * 7) % 26);
            h.lit(message);
            h.t().Mov(rcx, rdx);
            h.t().Mov(r8, rsp);
            h.rt.call("hash3");
            h.t().Mov(rax, rsp);
            h.t().MovImm(rdx, 32);
            h.printTextAndLength();
            want += "[";
            for (int i = 0; i < 32; i++)
                want += char(std::stoi(std::string(c.digest + 2 * i, 2), nullptr, 16));
            want += "]32\n";
        }
        Ran r = h.Run();
        ASSERT_EQ(r.status, 0) << r.error << r.err;
        EXPECT_EQ(r.out, want) << "kind " << kind;
    }
}

}  // namespace
}  // namespace mivo::codegen
