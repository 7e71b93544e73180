// The routines every target supplies, one suite run for each target: what they keep, what they
// leave in their registers and what they do, the same on Linux and on Windows (under wine64).
// What only one target does is tested in codegen/linux/ and codegen/windows/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"
#include "tests/need.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Lines;
using testing::Ran;

#define ASSERT_RAN(r) ASSERT_TRUE((r).error.empty()) << (r).error

class Targets : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (windows()) {
            MIVO_NEED(!testing::WinePrefix().empty(),
                      "no wine prefix: MIVO_WINEPREFIX names none (ctest makes one)");
        }
    }
    bool windows() const { return std::string(GetParam()) == "windows"; }
    Harness harness() const { return Harness(false, GetParam()); }
};

TEST_P(Targets, ExitStatuses) {
    for (bool fail : {false, true}) {
        Harness h = harness();
        h.print("before\n");
        // An operand stack left uneven must not matter to either end.
        h.t().Push(rax);
        if (fail) {
            h.rt.call("exit1");
            h.print("never\n");
        }
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "before\n");
        EXPECT_EQ(r.status, fail ? 1 : 0);
    }
}

TEST_P(Targets, SystemMemory) {
    Harness h = harness();
    Text& t = h.t();
    // Too much for any system: 0, never a negative number.
    t.MovAbs(rcx, int64_t(1) << 62);
    h.rt.call("os_alloc");
    h.printInt();
    // Two pages, zeroed and writable.
    t.MovImm(rcx, 8192);
    h.rt.call("os_alloc");
    t.Mov(r12, rax);
    t.Load(rax, r12, 8184);
    h.printInt();
    t.StoreImm(r12, 8184, 9);
    t.Load(rax, r12, 8184);
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "0\n0\n9\n");
}

TEST_P(Targets, WritersPassTheBytesAndKeepTheirRegisters) {
    Harness h = harness();
    Text& t = h.t();
    const std::string text = "a\nb\xff\xfe\r\nh\xc3\xa9\n";
    h.lit(text);
    t.MovImm(rbx, 77);
    t.MovImm(r12, 0x1234);
    t.MovImm(r8, 8);
    t.MovImm(r9, 9);
    t.MovImm(r10, 10);
    h.rt.call("write");
    h.rt.call("write_err");
    h.rt.call("write");
    const Reg kept[] = {rsi, rdx, rbx, r12, r8, r9, r10};
    for (Reg r : kept) t.Push(r);
    for (int i = 0; i < 7; i++) {
        t.Load(rax, rsp, 8 * (6 - i));
        h.printInt();
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    ASSERT_GT(r.out.size(), 2 * text.size());
    EXPECT_EQ(r.out.substr(0, 2 * text.size()), text + text);
    EXPECT_EQ(r.err, text);
    auto regs = Lines(r.out.substr(2 * text.size()));
    ASSERT_EQ(regs.size(), 7u);
    // rsi still points at the text: the writers wrote it again from there.
    EXPECT_EQ(regs[1], std::to_string(text.size()));
    EXPECT_EQ(regs[2], "77");
    EXPECT_EQ(regs[3], "4660");
    EXPECT_EQ(regs[4], "8");
    EXPECT_EQ(regs[5], "9");
    EXPECT_EQ(regs[6], "10");
}

TEST_P(Targets, RandomFillsEveryByte) {
    // Under wine the large case is smaller: the bytes pass through wine's pipes.
    const int64_t sizes[] = {0, 1, 33, windows() ? 1 << 20 : 5 << 20};
    Harness h = harness();
    Text& t = h.t();
    for (int64_t size : sizes) {
        t.MovAbs(rcx, size + 1);
        h.rt.call("alloc");
        t.Mov(r12, rax);
        t.Mov(rdi, rax);
        t.MovAbs(rcx, size);
        h.rt.call("os_random");
        // rdi ends after the last byte filled (on Linux rcx at 0).
        t.Push(rcx);
        t.Mov(rax, rdi);
        t.Sub(rax, r12);
        h.printInt();
        t.Pop(rax);
        h.printInt();
        t.Mov(rsi, r12);
        t.MovAbs(rdx, size + 1);
        h.rt.call("write");
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    size_t at = 0;
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::string head = std::to_string(size) + "\n";
        ASSERT_EQ(r.out.substr(at, head.size()), head);
        at += head.size();
        const size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        if (!windows()) {
            EXPECT_EQ(r.out.substr(at, end - at), "0");
        }
        at = end + 1;
        std::string bytes = r.out.substr(at, size_t(size));
        at += size_t(size);
        // The byte after the area is left alone.
        ASSERT_LT(at, r.out.size());
        ASSERT_EQ(r.out[at], '\0');
        at++;
        if (size >= 1 << 20) {
            // About one byte in 256 is 0; a part left unfilled would show as a run of zeros.
            int64_t zeros = 0;
            for (char b : bytes) zeros += b == 0;
            EXPECT_GT(zeros, size / 256 / 2);
            EXPECT_LT(zeros, size / 256 * 2);
            EXPECT_EQ(bytes.find(std::string(64, '\0')), std::string::npos);
        }
    }
    EXPECT_EQ(at, r.out.size());
}

TEST_P(Targets, NowIsTheSystemTime) {
    Harness h = harness();
    h.rt.call("os_now");
    h.printInt();
    ASSERT_FALSE(h.Finish());
    auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    auto before = ms();
    Ran r = h.Run();
    auto after = ms();
    ASSERT_RAN(r);
    int64_t now = std::stoll(r.out);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST_P(Targets, PauseSleepsTheTimeAsked) {
    for (int ms : {0, 300}) {
        SCOPED_TRACE(ms);
        Harness h = harness();
        h.t().MovImm(rax, ms);
        h.rt.call("pause");
        h.print("woke\n");
        ASSERT_FALSE(h.Finish());
        auto start = std::chrono::steady_clock::now();
        Ran r = h.Run();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "woke\n");
        EXPECT_GE(took, ms);
        // Wine's own start-up is measured too, so there only the lower bound is tight.
        if (!windows()) {
            EXPECT_LT(took, ms + 2000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, Targets, ::testing::Values("linux", "windows"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace mivo::codegen
