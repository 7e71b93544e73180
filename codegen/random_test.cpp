// The generator routines of built programs against the numbers of tests/rng_reference.py, an
// independent model of the same rules (the interpreter's tests pin the same numbers).
#include "codegen/random.h"

#include <gtest/gtest.h>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Ran;

TEST(RandomRoutines, SeedZeroGivesTheReferenceState) {
    Harness h;
    h.t().Xor32(rax, rax);
    h.rt.call("rng_seed");
    for (int k = 0; k < 4; k++) {
        h.t().LeaRIP(rdi, "mivo_rng");
        h.t().Load(rax, rdi, 8 * k);
        h.printInt();
    }
    h.t().LoadRIP(rax, "mivo_rng_on");
    h.printInt();
    Ran r = h.Run();
    ASSERT_EQ(r.error, "");
    // rng_reference.py state 0, as signed numbers.
    EXPECT_EQ(r.out,
              "-2152535657050944081\n7960286522194355700\n487617019471545679\n"
              "-537132696929009172\n1\n");
}

TEST(RandomRoutines, SeedFortyTwoDrawsTheReferenceNumbers) {
    Harness h;
    h.t().MovImm(rax, 42);
    h.rt.call("rng_seed");
    // rng_reference.py ints 42 1 1000 3: 84, 379, 681.
    for (int k = 0; k < 3; k++) {
        h.t().MovImm(rax, 1000);
        h.rt.call("rng_below");
        h.t().AddImm(rax, 1);
        h.printInt();
    }
    // Below(1) is 0 after one draw; a float's bits stay below those of 1.0.
    h.t().MovImm(rax, 1);
    h.rt.call("rng_below");
    h.printInt();
    h.rt.call("rng_float");
    h.t().MovAbs(rcx, int64_t(0x3ff0000000000000ULL));
    h.t().Cmp(rax, rcx);
    h.t().SetCC(Cond::L, al);
    h.t().MovzxByte(rax, al);
    h.printInt();
    Ran r = h.Run();
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.out, "84\n379\n681\n0\n1\n");
}

TEST(RandomRoutines, AnUnseededProgramSeedsFromTheSystem) {
    Harness h;
    h.rt.call("rng_next");
    h.printInt();
    h.t().LoadRIP(rax, "mivo_rng_on");
    h.printInt();
    const Ran a = h.Run();
    ASSERT_EQ(a.error, "");
    const Ran b = testing::Exec(h.Path(), {});
    EXPECT_NE(a.out, b.out);
    EXPECT_EQ(a.out.substr(a.out.size() - 2), "1\n");
}

}  // namespace
}  // namespace mivo::codegen
