// The interpreter's Montgomery product and modular add and subtract against Python's big
// integers on random operands of 1 to 64 limbs, and the edges of their final steps.
#include "vm/bignum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vm/bignum_testing.h"

namespace mivo::vm {
namespace {

using testing::LimbList;
using testing::Limbs;
using testing::LimbsForPython;
using testing::NegInverse;
constexpr int64_t kMask = testing::kLimbMask;

// Builds 192 cases, three operations for each width, and gathers one Python print and one line of
// our own result per case. Python runs once on the whole script and the two texts are compared.
TEST(BigSteps, AgreeWithPythonOnRandomOperands) {
    // The fixed seed gives the same operands on each run.
    std::mt19937_64 rng(36);
    struct op {
        int kind;  // 0 mont, 1 addm, 2 subm
        Limbs a, b, m;
    };
    std::vector<op> ops;
    for (int n = 1; n <= 64; n++) {
        for (int kind = 0; kind < 3; kind++) {
            Limbs m(n), a(n), b(n);
            for (int k = 0; k < n; k++) m[k] = int64_t(rng()) & kMask;
            // Montgomery reduction needs an odd modulus, or m[0] has no inverse modulo 2^30.
            m[0] |= 1;
            m[n - 1] |= 1 << 29;
            // Below m: the top limb one less than m's (or zero).
            for (int k = 0; k < n; k++) {
                a[k] = int64_t(rng()) & kMask;
                b[k] = int64_t(rng()) & kMask;
            }
            // The remainder is at most m's top limb minus 2, so a is below m whatever its lower
            // limbs hold.
            a[n - 1] = m[n - 1] > 1 ? int64_t(rng() % uint64_t(m[n - 1] - 1)) : 0;
            b[n - 1] = m[n - 1] > 1 ? int64_t(rng() % uint64_t(m[n - 1] - 1)) : 0;
            ops.push_back({kind, a, b, m});
        }
    }
    // limbs() prints in the same form as LimbList, brackets and ", " included, since the
    // comparison is on text.
    std::string script =
        "def limbs(x, n):\n    return '[' + ', '.join(str((x >> (30 * i)) & 0x3FFFFFFF) for i in "
        "range(n)) + ']'\n";
    std::string got;
    for (const op& o : ops) {
        const size_t n = o.m.size();
        const std::string a = LimbsForPython(o.a), b = LimbsForPython(o.b), m = LimbsForPython(o.m);
        Limbs r;
        if (o.kind == 0) {
            r = BigMont(o.a, o.b, o.m, NegInverse(o.m[0]));
            script += "print(limbs(" + a + " * " + b + " * pow(1 << (30 * " + std::to_string(n) +
                      "), -1, " + m + ") % " + m + ", " + std::to_string(n) + "))\n";
        } else {
            r = o.kind == 1 ? BigAddm(o.a, o.b, o.m) : BigSubm(o.a, o.b, o.m);
            // Python's % takes the sign of the modulus, so (3 - 5) % 7 is 5, the value BigSubm has
            // to give.
            script += "print(limbs((" + a + (o.kind == 1 ? " + " : " - ") + b + ") % " + m + ", " +
                      std::to_string(n) + "))\n";
        }
        got += LimbList(r) + "\n";
    }
    const std::string path =
        ::testing::TempDir() + "mivo_bignum_oracle_" + std::to_string(getpid()) + ".py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before python3 opens it.
    std::ofstream(path) << script;
    std::string want;
    if (std::FILE* f = popen(("/usr/bin/python3 " + path).c_str(), "r")) {
        char buf[4096];
        for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) want.append(buf, k);
        pclose(f);
    }
    std::remove(path.c_str());
    // Without output from python3 there is nothing to compare; stop here rather than report a long
    // mismatch.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

TEST(BigSteps, FinalStepsAtTheirEdges) {
    const Limbs m = {0x3FFFFFFD, 0x3FFFFFFF, 0x155};
    const Limbs zero = {0, 0, 0}, one = {1, 0, 0};
    const Limbs below = {0x3FFFFFFC, 0x3FFFFFFF, 0x155};  // m - 1
    // The row 3 · 5 with modulus 7 can be checked by hand: 2^30 mod 7 is 1, so dividing by R
    // changes nothing and 15 gives 1.
    struct Case {
        std::string what;
        Limbs got, want;
    } cases[] = {
        {"a + b equal to m", BigAddm(below, one, m), zero},
        {"a + b just below m", BigAddm(Limbs{0x3FFFFFFB, 0x3FFFFFFF, 0x155}, one, m), below},
        {"a + b past 2^90 and back", BigAddm(below, below, m), {0x3FFFFFFB, 0x3FFFFFFF, 0x155}},
        {"a - b with a below b", BigSubm(zero, one, m), below},
        {"a - b equal", BigSubm(m, m, m), zero},
        {"a - 0", BigSubm(one, zero, m), one},
        {"3 · 5 / R mod 7", BigMont(Limbs{3}, Limbs{5}, Limbs{7}, NegInverse(7)), {1}},
        {"R-form 1 times 1", BigMont(Limbs{6}, Limbs{6}, Limbs{7}, NegInverse(7)), {1}},
        {"a list shorter than m counts as zeros", BigAddm(Limbs{1}, Limbs{}, m), one},
    };
    for (const Case& c : cases) EXPECT_EQ(LimbList(c.got), LimbList(c.want)) << c.what;
}

}  // namespace
}  // namespace mivo::vm
