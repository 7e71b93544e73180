// CRC-32 of built programs on both of its paths: folded with PCLMULQDQ (natively and on an
// emulated processor that has it) and through the tables (MIVO_NOAVX, a processor without
// it), each against a bit-at-a-time reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

uint32_t reference(std::string_view s) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
        c ^= b;
        for (int j = 0; j < 8; j++) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
    }
    return ~c;
}

bool hostHasPclmul() {
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    return (c & 2) != 0;
}

// Every length to 300 from an aligned and an odd start, and the lengths about the steps of 64
// and 16 bytes further up; then the whole block.
std::vector<std::pair<size_t, size_t>> slices(size_t size) {
    std::vector<std::pair<size_t, size_t>> s;
    for (size_t n = 0; n <= 300; n++) {
        s.push_back({0, n});
        s.push_back({3, n});
    }
    for (size_t n : {511, 512, 513, 1023, 1024, 1039, 1040, 1041, 4095, 4096, 4097})
        s.push_back({7, n});
    s.push_back({0, size});
    return s;
}

// One program making every call, then printing which path the probe chose: 1 folding, 2 the
// tables. The first run writes it; later runs start the same file.
struct crcProgram {
    std::string data;
    std::string want;  // the CRCs, a line each
    Harness h;
    bool written = false;

    crcProgram() {
        std::mt19937_64 g(32);
        for (int i = 0; i < 5000; i++) data.push_back(char(g()));
        h.rt.os->envStart(h.p);
        h.p.Data.Ascii("crc_data", data);
        Text& t = h.t();
        for (auto [at, n] : slices(data.size())) {
            want += std::to_string(reference(data.substr(at, n))) + "\n";
            t.LeaRIP(rsi, "crc_data");
            t.AddImm(rsi, int32_t(at));
            t.MovImm(rdx, int32_t(n));
            h.rt.call("crc32");
            h.printInt();
        }
        t.LoadRIP(rax, "mivo_clmul");
        h.printInt();
    }

    // Runs the program, through the emulator and its options when prefix has them.
    Ran run(const Start& how, const std::vector<std::string>& prefix = {}) {
        if (!written) {
            written = true;
            if (prefix.empty()) return h.Run(how);
            EXPECT_EQ(h.Run(how).error, "");
        }
        if (prefix.empty()) return testing::Exec(h.Path(), how);
        Start via = how;
        via.args.assign(prefix.begin() + 1, prefix.end());
        via.args.push_back(h.Path());
        return testing::Exec(prefix[0], via);
    }
};

TEST(Crc32, BothPathsMatchTheReference) {
    crcProgram prog;
    const std::string host = hostHasPclmul() ? "1\n" : "2\n";
    const std::string qemu = "/usr/bin/qemu-x86_64";
    const bool emulated = testing::Exec(qemu, {.args = {"-version"}}).status == 0;
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> prefix;
        std::string path;
    } cases[] = {
        {{}, {}, host},
        {{"MIVO_NOAVX=1"}, {}, "2\n"},
        {{"MIVO_NOAVX=0"}, {}, host},
        {{}, {qemu, "-cpu", "Westmere"}, "1\n"},
        {{}, {qemu, "-cpu", "Nehalem"}, "2\n"},
    };
    for (const Case& c : cases) {
        if (!c.prefix.empty() && !emulated) continue;
        const Ran r = prog.run({.env = c.env}, c.prefix);
        const std::string what =
            (c.prefix.empty() ? "native" : c.prefix.back()) + " " + (c.env.empty() ? "" : c.env[0]);
        EXPECT_EQ(r.error, "") << what;
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_TRUE(r.out == prog.want + c.path) << what << ": " << r.out.substr(0, 200);
    }
}

}  // namespace
}  // namespace mivo::codegen
