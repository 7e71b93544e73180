// The numeric kernels' leaf routines on their own: the choice of the AVX2 kernels by processor
// and environment (natively and on emulated processors without and with AVX2), the pool size
// from the affinity mask and MIVO_THREADS, and the bits of mivo_half and mivo_vexp at the ends
// of their ranges.
#include <gtest/gtest.h>
#include <sched.h>

#include <bit>
#include <fstream>
#include <string>
#include <vector>

#include "codegen/runtime/numeric.h"
#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

bool hostHasAvx2() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("flags")) {
            return line.find(" avx2") != std::string::npos &&
                   line.find(" f16c") != std::string::npos;
        }
    }
    return false;
}

// A program that prints what the routine leaves in rax, called twice.
Ran runTwice(const std::string& routine, const Start& how,
             const std::vector<std::string>& prefix = {}) {
    Harness h;
    h.rt.os->envStart(h.p);
    for (int i = 0; i < 2; i++) {
        h.rt.call(routine);
        h.printInt();
    }
    const Ran native = h.Run(how);
    if (prefix.empty()) return native;
    // The same executable again, through the prefix (an emulator or taskset).
    Start via = how;
    via.args.assign(prefix.begin() + 1, prefix.end());
    via.args.push_back(h.Path());
    return testing::Exec(prefix[0], via);
}

TEST(Qavx, ProcessorAndEnvironmentChooseTheKernels) {
    const std::string host = hostHasAvx2() ? "1\n1\n" : "0\n0\n";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> prefix;
        std::string want;
    } cases[] = {
        {{}, {}, host},
        {{"MIVO_NOAVX=1"}, {}, "0\n0\n"},
        {{"MIVO_NOAVX=no"}, {}, "0\n0\n"},
        {{"MIVO_NOAVX=0"}, {}, host},
        {{"MIVO_NOAVX=00"}, {}, host},
        {{"MIVO_NOAVX="}, {}, host},
        {{"MIVO_NOAVXX=1"}, {}, host},
        // The first entry decides.
        {{"MIVO_NOAVX=0", "MIVO_NOAVX=1"}, {}, host},
        {{}, {"/usr/bin/qemu-x86_64", "-cpu", "Westmere"}, "0\n0\n"},
        {{}, {"/usr/bin/qemu-x86_64", "-cpu", "Haswell"}, "1\n1\n"},
        {{"MIVO_NOAVX=1"}, {"/usr/bin/qemu-x86_64", "-cpu", "Haswell"}, "0\n0\n"},
    };
    for (const Case& c : cases) {
        const Ran r = runTwice("qavx", Start{.env = c.env}, c.prefix);
        EXPECT_EQ(r.out, c.want) << (c.prefix.empty() ? "native" : c.prefix.back()) << " "
                                 << (c.env.empty() ? "" : c.env[0]);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(OsCpus, HalfTheAffinityMaskOrMivoThreads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::string half = std::to_string((CPU_COUNT(&set) + 1) / 2) + "\n";
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> prefix;
        std::string want;
    } cases[] = {
        {{}, {}, half + half},
        {{"MIVO_THREADS=3", "MIVO_THREADS=5"}, {}, "5\n5\n"},
        {{"MIVO_THREADS=0"}, {}, half + half},
        {{"MIVO_THREADS="}, {}, half + half},
        {{"MIVO_THREADS= 4"}, {}, half + half},
        {{"MIVO_THREADS=6abc"}, {}, "6\n6\n"},
        {{"MIVO_THREADS=100"}, {}, "100\n100\n"},
        {{"MIVO_THREADS=99999999999999999999"}, {}, "9999999\n9999999\n"},
        {{}, {"/usr/bin/taskset", "-c", "0"}, "1\n1\n"},
        {{}, {"/usr/bin/taskset", "-c", "0,1,2"}, "2\n2\n"},
    };
    for (const Case& c : cases) {
        const Ran r = runTwice("os_cpus", Start{.env = c.env}, c.prefix);
        EXPECT_EQ(r.out, c.want) << (c.env.empty() ? "" : c.env.back());
    }
}

// The routine with rax (or xmm0) = in; prints rax (or xmm0's bits).
std::string bitsOf(const std::string& routine, uint64_t in, bool xmm) {
    Harness h;
    Text& t = h.t();
    t.MovAbs(rax, int64_t(in));
    if (xmm) t.MovqToX(xmm0, rax);
    h.rt.call(routine);
    if (xmm) t.MovqFromX(rax, xmm0);
    h.printInt();
    return h.Run().out;
}

std::string word(uint64_t bits) {
    return std::to_string(int64_t(bits)) + "\n";
}

TEST(Half, EveryKindOfNumber) {
    struct Case {
        uint64_t in;
        double want;
    } cases[] = {
        {0x3c00, 1.0},       {0xc000, -2.0},       {0x3555, 0.333251953125},
        {0x7bff, 65504.0},   {0x0400, 0x1p-14},    {0x03ff, 1023 * 0x1p-24},
        {0x0001, 0x1p-24},   {0x0000, 0.0},        {0x8000, -0.0},
        {0x7c00, 1.0 / 0.0}, {0xfc00, -1.0 / 0.0}, {0xabcd3c00, 1.0},  // bits above 15 are not read
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitsOf("half", c.in, false), word(std::bit_cast<uint64_t>(c.want))) << c.in;
    }
    for (uint64_t nan : {0x7e00, 0x7c01, 0xfe01}) {
        EXPECT_EQ(bitsOf("half", nan, false), word(0x7ff8000000000001)) << nan;
    }
}

TEST(Vexp, EndsOfTheRange) {
    struct Case {
        double x;
        uint64_t want;
    } cases[] = {
        {0.0, std::bit_cast<uint64_t>(1.0)},
        {-0.0, std::bit_cast<uint64_t>(1.0)},
        {0x1p-29, std::bit_cast<uint64_t>(1.0000000018626451)},
        {0x1p-28, std::bit_cast<uint64_t>(1.0000000037252903)},
        {1.0, std::bit_cast<uint64_t>(2.718281828459045)},
        {-1.0, std::bit_cast<uint64_t>(0.36787944117144233)},
        {10.0, std::bit_cast<uint64_t>(22026.465794806718)},
        {-740.0, 0x55},
        {-745.1332191019411, 0x1},
        {-746.0, 0},
        {1.0 / 0.0, 0x7ff0000000000000},
        {-1.0 / 0.0, 0},
        {709.8, 0x7ff0000000000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitsOf("vexp", std::bit_cast<uint64_t>(c.x), true), word(c.want)) << c.x;
    }
    // The overflow bound itself stays finite; a NaN comes back with its own bits.
    const std::string top = bitsOf("vexp", std::bit_cast<uint64_t>(709.782712893384), true);
    EXPECT_LT(std::stoll(top), int64_t(0x7ff0000000000000));
    EXPECT_GT(std::stoll(top), int64_t(0x7fe0000000000000));
    EXPECT_EQ(bitsOf("vexp", 0xfff8000000000123, true), word(0xfff8000000000123));
}

}  // namespace
}  // namespace mivo::codegen

namespace mivo::codegen {
namespace {

// A count whose 4n bytes wrap is out of memory, never a small vec that the kernel overruns.
TEST(NewVec, CountsThatWrapAreOutOfMemory) {
    struct Case {
        int64_t n;
        std::string out, err;
        int status;
    } cases[] = {
        {3, "12\n", "", 0},
        {0, "0\n", "", 0},
        {int64_t(1) << 61, "", "runtime error: out of memory\n", 1},
        {int64_t(0x4000000000000001), "", "runtime error: out of memory\n", 1},
        {-1, "", "runtime error: out of memory\n", 1},
    };
    for (const Case& c : cases) {
        Harness h;
        Text& t = h.t();
        t.SubImm(rsp, 16);
        t.MovAbs(rcx, c.n);
        newVec(h.rt, -8);
        t.Load(rax, rbp, -8);
        t.Load(rax, rax, 8);
        h.printInt();
        const Ran r = h.Run();
        EXPECT_EQ(r.out, c.out) << c.n;
        EXPECT_EQ(r.err, c.err) << c.n;
        EXPECT_EQ(r.status, c.status) << c.n;
    }
}

}  // namespace
}  // namespace mivo::codegen
