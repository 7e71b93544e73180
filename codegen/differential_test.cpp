// A generated table of integer arithmetic, comparisons, and division and remainder by many
// constants, run in the interpreter and as built executables with and without the virtual
// stack: all three must print the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/walk_testing.h"
#include "support/format.h"
#include "vm/vm.h"

namespace mivo::codegen {
namespace {

using namespace testing;
using support::Format;

// Dividends at the int limits, around the divisors and at the 32-bit boundaries; the smallest
// int has no literal of its own.
const std::vector<std::string> kValues = {
    "0",
    "1",
    "-1",
    "7",
    "-7",
    "8",
    "-8",
    "100",
    "-100",
    "2147483647",
    "-2147483648",
    "2147483648",
    "4294967295",
    "12345678901234567",
    "-98765432109876",
    "9223372036854775807",
    "-9223372036854775807 - 1",
    "-9223372036854775807",
};

// Positive, negative, powers of two, 1, -1, the 32-bit limits and beyond.
const std::vector<std::string> kDivisors = {
    "1",
    "2",
    "3",
    "5",
    "7",
    "8",
    "10",
    "16",
    "25",
    "1000",
    "1024",
    "65537",
    "2147483647",
    "2147483648",
    "3000000000",
    "4611686018427387904",
    "9223372036854775807",
    "-1",
    "-2",
    "-3",
    "-7",
    "-8",
    "-1000",
    "-2147483648",
    "-2147483649",
    "-9223372036854775807",
};

std::string program() {
    std::string src;
    for (size_t i = 0; i < kValues.size(); i++) src += Format("v%d: int = %s\n", i, kValues[i]);
    for (size_t i = 0; i < kValues.size(); i++) {
        for (const std::string& d : kDivisors) {
            // From a slot and from a register (the result of an addition).
            src += Format("print(v%d / %s)\nprint(v%d %% %s)\n", i, d, i, d);
            src += Format("print((v%d + 0) / %s)\nprint((v%d - 0) %% %s)\n", i, d, i, d);
        }
        // The smallest int as divisor, from a variable.
        src += Format("print(v%d / v16)\nprint(v%d %% v16)\n", i, i);
    }
    const char* ops[] = {"+", "-", "*", "&", "|", "^", "<", "<=", ">", ">=", "==", "!="};
    for (size_t i = 0; i < kValues.size(); i += 2) {
        for (size_t j = 1; j < kValues.size(); j += 3) {
            for (const char* op : ops) {
                src += Format("print(v%d %s v%d)\n", i, op, j);
                src += Format("print(v%d %s 5)\nprint(v%d %s -3000000000)\n", i, op, i, op);
            }
            src += Format("print(-v%d)\nprint(!(v%d < v%d))\n", i, i, j);
        }
    }
    // Comparisons that feed a jump, with and without their negation.
    src +=
        "n: int = 0\nk: int = 0\nwhile k < 40 {\n  if !(k % 3 == 0) {\n    n = n + k\n  }\n"
        "  if k / 4 >= 7 {\n    n = n - 1\n  }\n  k = k + 1\n}\nprint(n)\n";
    // A loop nest whose variables live in registers: more of them than there are registers,
    // division by constants, and values that pass the 32-bit limits.
    src +=
        "s1: int = 0\ns2: int = 1\ns3: int = 2\ns4: int = 3\ns5: int = 4\ns6: int = 5\n"
        "p: int = 0\nwhile p < 30 {\n  q: int = p * 1000003\n  while q > 0 {\n"
        "    s1 = s1 + q % 7\n    q = q / 3\n  }\n  s2 = s2 * 3 % 1000003\n"
        "  s3 = s3 ^ (p * 2654435761)\n  s4 = s4 - p / -4\n  s5 = (s5 + s6) & 65535\n"
        "  s6 = s6 + s1 - s2\n  p = p + 1\n}\n"
        "print(s1)\nprint(s2)\nprint(s3)\nprint(s4)\nprint(s5)\nprint(s6)\nprint(p)\n";
    return src;
}

std::string interpreted(const ir::Program& p) {
    std::FILE* out = std::tmpfile();
    std::FILE* in = std::tmpfile();
    auto err = vm::RunWith(p, {}, in, out);
    EXPECT_FALSE(err) << err.Message();
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::fclose(out);
    std::fclose(in);
    return text;
}

TEST(Differential, ArithmeticComparisonsAndDivisionByConstantsMatchTheInterpreter) {
    auto compiled = Compile(program());
    ASSERT_FALSE(compiled.error()) << compiled.error().Message();
    const std::string want = interpreted(compiled.value());
    ASSERT_FALSE(want.empty());
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "without the virtual stack" : "with the virtual stack");
        SetNoVirtualStack(off);
        auto bytes = BuildELF(compiled.value());
        SetNoVirtualStack(false);
        ASSERT_FALSE(bytes.error()) << bytes.error().Message();
        const testing::Run r = RunELF(bytes.value());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        if (r.out == want) continue;
        // The first line that differs, with the source line that printed it.
        size_t line = 0, at = 0;
        while (at < want.size() && at < r.out.size() && want[at] == r.out[at]) {
            if (want[at] == '\n') line++;
            at++;
        }
        ADD_FAILURE() << "output line " << line + 1 << " differs";
    }
}

}  // namespace
}  // namespace mivo::codegen
