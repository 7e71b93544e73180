// The big-number instructions as built programs run them: a small library text calls __mont,
// __addm and __subm the way the tls module does, and a built program, the interpreter and
// Python's big integers must agree on random operands of 1 to 64 limbs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codegen/walk_testing.h"
#include "ir/library.h"
#include "ir/testing.h"
#include "vm/bignum_testing.h"
#include "vm/testing.h"

namespace mivo::codegen {
namespace {

using vm::testing::LimbList;
using vm::testing::Limbs;
using vm::testing::LimbsForPython;
using vm::testing::NegInverse;
// Cuts a random 64-bit draw down to one limb. It has to match the 30 bits per limb that the Python
// script below assumes in its shifts and its own mask.
constexpr int64_t kMask = vm::testing::kLimbMask;

// The wrappers give the test program ordinary functions to call. The file name and the function
// names are repeated in the bridges below and must stay the same in both places.
const ir::LibraryTable kBig = {
    {"big.mivo",
     "fn mont(a: [int], b: [int], m: [int], inv: int): [int] => __mont(a, b, m, inv)\n"
     "fn addm(a: [int], b: [int], m: [int]): [int] => __addm(a, b, m)\n"
     "fn subm(a: [int], b: [int], m: [int]): [int] => __subm(a, b, m)\n",
     {}},
};

// Writes two texts side by side, a Mivo program and a Python script, that print the same results
// in the same order. Each size adds four lines: mont, addm, subm and subm with its operands
// swapped.
TEST(BigInstructions, BuiltProgramsTheInterpreterAndPythonAgree) {
    // The fixed seed gives the same operands on each run, so a failure can be repeated.
    std::mt19937_64 rng(37);
    // Prints a number as a list of 30-bit limbs, lowest first, in the form Mivo prints a list:
    // limbs(2**30 + 5, 2) gives [5, 1].
    std::string program, script =
                             "def limbs(x, n):\n    return '[' + ', '.join(str((x >> (30 * i)) & "
                             "0x3FFFFFFF) for i in "
                             "range(n)) + ']'\n";
    // Sizes 1 to 8 one by one, then 15, 22 and so on in steps of 7 up to 64: 16 sizes, so 64 lines
    // of output.
    for (int n = 1; n <= 64; n += (n < 8 ? 1 : 7)) {
        Limbs m(n), a(n), b(n);
        for (int k = 0; k < n; k++) {
            m[k] = int64_t(rng()) & kMask;
            a[k] = int64_t(rng()) & kMask;
            b[k] = int64_t(rng()) & kMask;
        }
        // An odd modulus shares no factor with the power of two that mont divides by; with an even
        // one Python's pow(..., -1, m) would raise an error.
        m[0] |= 1;
        // The set top bit keeps the modulus at its full n limbs, and keeps the two remainders
        // below from dividing by zero.
        m[n - 1] |= 1 << 29;
        // A top limb below the modulus's top limb makes the whole number smaller than the modulus,
        // whatever the lower limbs hold.
        a[n - 1] = int64_t(rng() % uint64_t(m[n - 1]));
        b[n - 1] = int64_t(rng() % uint64_t(m[n - 1]));
        const std::string ns = std::to_string(n);
        const std::string args = LimbList(a) + ", " + LimbList(b) + ", " + LimbList(m);
        program += "print(mont(" + args + ", " + std::to_string(NegInverse(m[0])) + "))\n";
        program += "print(addm(" + args + "))\nprint(subm(" + args + "))\n";
        // Unless a equals b, one of the two orders goes below zero and needs the modulus added
        // back.
        program += "print(subm(" + LimbList(b) + ", " + LimbList(a) + ", " + LimbList(m) + "))\n";
        script += "print(limbs(" + LimbsForPython(a) + " * " + LimbsForPython(b) +
                  " * pow(1 << (30 * " + ns + "), -1, " + LimbsForPython(m) + ") % " +
                  LimbsForPython(m) + ", " + ns + "))\n";
        script += "print(limbs((" + LimbsForPython(a) + " + " + LimbsForPython(b) + ") % " +
                  LimbsForPython(m) + ", " + ns + "))\n";
        // Python's % gives a result from 0 up for a positive modulus: (3 - 5) % 7 is 5.
        script += "print(limbs((" + LimbsForPython(a) + " - " + LimbsForPython(b) + ") % " +
                  LimbsForPython(m) + ", " + ns + "))\n";
        script += "print(limbs((" + LimbsForPython(b) + " - " + LimbsForPython(a) + ") % " +
                  LimbsForPython(m) + ", " + ns + "))\n";
    }
    testing::Scratch s;
    // The temporary stream closes at the end of this statement, so the script is completely on
    // disk before Python starts.
    std::ofstream(s.dir + "/oracle.py") << script;
    testing::Shell("/usr/bin/python3 '" + s.dir + "/oracle.py' > '" + s.dir + "/want'");
    const std::string want = testing::ReadAll(s.dir + "/want");
    // If Python is missing or fails, there is nothing to compare with, and the test stops here.
    ASSERT_FALSE(want.empty());

    auto parsed = ir::testing::ParseModules({{"main.mivo", program}});
    ASSERT_TRUE(parsed.ok());
    ir::LibrarySetup setup;
    setup.table = &kBig;
    setup.bridges = {{"mont", "big.mivo", "mont", ""},
                     {"addm", "big.mivo", "addm", ""},
                     {"subm", "big.mivo", "subm", ""}};
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    ASSERT_TRUE(c.result.ok()) << c.result.error().Message();
    // The interpreter and the built program start from the same compiled result, so a mismatch in
    // only one of them points to that one's own handling of the instructions.
    EXPECT_EQ(vm::testing::Run(c.result.value()).out, want) << "mivo run";
    auto elf = testing::BuildELF(c.result.value());
    ASSERT_TRUE(elf.ok()) << elf.error().Message();
    const testing::Run r = testing::RunELF(elf.value());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << "built";
}

}  // namespace
}  // namespace mivo::codegen
