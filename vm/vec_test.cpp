// The vector and matrix kernels: exp against the language's own x.exp(), the settings of the
// worker count, the products' sameness on any number of workers, and the faults that guard
// the kernels against a library that passes a matrix its bytes cannot hold.
#include "vm/vec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ir/compile.h"
#include "ir/testing.h"
#include "vm/buffer.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

// The float64s a program prints, one a line.
std::vector<double> printed(const std::string& text) {
    auto mods = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(mods);
    auto p = ir::CompileModules(mods.value());
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    testing::Outcome o = testing::Run(p.value());
    EXPECT_EQ(o.err, "");
    std::vector<double> out;
    size_t start = 0;
    while (start < o.out.size()) {
        const size_t end = o.out.find('\n', start);
        out.push_back(std::strtod(o.out.substr(start, end - start).c_str(), nullptr));
        start = end + 1;
    }
    return out;
}

TEST(Vec, ExpIsTheLanguagesOwn) {
    std::vector<double> xs = {0.0,    -0.0,   1.0,    -1.0,   1e-9,     -1e-9,   3.7e-9,
                              0.5,    -0.5,   709.78, 709.79, -745.13,  -745.14, 88.72,
                              -88.72, 1e-300, -708.4, -709.1, 2.5e-308, 700.0};
    std::mt19937_64 rng(43);
    std::uniform_real_distribution<double> wide(-745.0, 709.0), narrow(-20.0, 20.0);
    for (int k = 0; k < 300; k++) xs.push_back(k % 2 ? wide(rng) : narrow(rng));
    std::string text = "xs: [float] = [";
    for (size_t k = 0; k < xs.size(); k++) {
        char num[40];
        std::snprintf(num, sizeof num, "%.17g", xs[k]);
        text += (k ? ", " : "") + std::string(num);
        if (!std::strpbrk(num, ".e")) text += ".0";
    }
    text += "]\nxs.walk(x) {\n    print(x.exp())\n}\n";
    const std::vector<double> want = printed(text);
    ASSERT_EQ(want.size(), xs.size());
    for (size_t k = 0; k < xs.size(); k++) {
        EXPECT_EQ(std::bit_cast<uint64_t>(Exp(xs[k])), std::bit_cast<uint64_t>(want[k]))
            << "exp(" << xs[k] << ")";
    }
}

TEST(Vec, MulThreadsSetting) {
    struct Case {
        const char* value;
        int64_t want;  // 0: the default
    };
    const Case cases[] = {{"1", 1},
                          {"2", 2},
                          {"500", 64},
                          {"+7", 7},
                          {"0", 0},
                          {"-3", 0},
                          {"4x", 0},
                          {"", 0},
                          {"x", 0},
                          {" 3", 0},
                          {"99999999999999999999999", 64}};
    unsetenv("MIVO_THREADS");
    const int64_t dflt = MulThreads();
    EXPECT_GE(dflt, 1);
    EXPECT_LE(dflt, 64);
    for (const Case& c : cases) {
        setenv("MIVO_THREADS", c.value, 1);
        EXPECT_EQ(MulThreads(), c.want ? c.want : dflt) << "MIVO_THREADS=" << c.value;
    }
    unsetenv("MIVO_THREADS");
}

Value bufOf(const std::vector<uint8_t>& bytes) {
    return BufCell(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// x: cols float32s of moderate size.
std::vector<uint8_t> randomVec(int64_t cols, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> g;
    std::vector<uint8_t> b(static_cast<size_t>(cols) * 4);
    for (int64_t k = 0; k < cols; k++) {
        const float f = g(rng);
        std::memcpy(b.data() + 4 * k, &f, 4);
    }
    return b;
}

TEST(Vec, ProductsAreTheSameOnAnyNumberOfWorkers) {
    // Scales of every block set to 1/64 so no sum overflows into infinities.
    const int64_t rows = 300, cols = 4096;
    for (int64_t ggml : {8, 12, 14}) {
        const BlockShape s = BlockOf(ggml);
        std::vector<uint8_t> m = randomBytes(size_t(rows * cols / s.values * s.bytes), ggml);
        const int scaleAt = ggml == 14 ? 208 : 0;
        for (size_t b = 0; b < m.size(); b += size_t(s.bytes)) {
            m[b + scaleAt] = 0x00;
            m[b + scaleAt + 1] = 0x24;  // 2^-6 as a half
            if (ggml == 12) m[b + 3] = 0x24;
        }
        std::string first;
        for (const char* threads : {"1", "2", "64"}) {
            setenv("MIVO_THREADS", threads, 1);
            Value args[5] = {bufOf(m), Value(ggml), Value(rows), Value(cols),
                             bufOf(randomVec(cols, 7))};
            KernelResult r = QmatOp(1, args);
            ASSERT_EQ(r.fault, "");
            const std::string got(BufBytes(r.value));
            ASSERT_EQ(got.size(), size_t(rows * 4));
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << "type " << ggml << " with " << threads << " workers";
        }
    }
    unsetenv("MIVO_THREADS");
}

// Every kernel the processor runs gives the plain kernel's bits for the matrix m times a
// random x.
void expectKernelsAgree(int64_t ggml, const std::vector<uint8_t>& m, int64_t rows, int64_t cols,
                        const char* threads, uint64_t seed) {
    setenv("MIVO_THREADS", threads, 1);
    std::string plain;
    for (Q8Kernel k : {Q8Kernel::Plain, Q8Kernel::Avx2, Q8Kernel::VexVnni, Q8Kernel::EvexVnni}) {
        if (!Q8KernelRuns(k)) continue;
        Value args[5] = {bufOf(m), Value(ggml), Value(rows), Value(cols),
                         bufOf(randomVec(cols, seed))};
        KernelResult r = QmatMulWith(k, args);
        ASSERT_EQ(r.fault, "");
        const std::string got(BufBytes(r.value));
        ASSERT_EQ(got.size(), size_t(rows * 4));
        if (k == Q8Kernel::Plain) plain = got;
        EXPECT_EQ(got, plain) << "type " << ggml << ", kernel " << int(k) << ", " << rows
                              << " rows of " << cols << " on " << threads << " workers";
    }
}

TEST(Vec, EveryQ8KernelGivesThePlainBits) {
    // Row counts that leave rows beside the groups of four and stretches of 16 that end short,
    // and blocks whose weights are -128 or whose scales are infinite, NaN or subnormal.
    struct Case {
        int64_t rows, cols;
        const char* threads;
    };
    const Case cases[] = {{7, 64, "1"}, {301, 4096, "1"}, {301, 4096, "3"}, {1031, 1024, "64"}};
    const uint16_t oddScales[] = {0x7C00, 0xFC00, 0x7E00, 0x0001, 0x8000, 0x3C00};
    for (const Case& c : cases) {
        std::vector<uint8_t> m = randomBytes(size_t(c.rows * c.cols / 32 * 34), uint64_t(c.rows));
        for (size_t b = 0, k = 0; b < m.size(); b += 34, k++) {
            const uint16_t d = k % 97 < 6 ? oddScales[k % 97] : 0x2400;  // 2^-6
            m[b] = uint8_t(d);
            m[b + 1] = uint8_t(d >> 8);
            if (k % 5 == 0) m[b + 2 + k % 32] = 0x80;
        }
        expectKernelsAgree(8, m, c.rows, c.cols, c.threads, 11);
    }
    unsetenv("MIVO_THREADS");
}

TEST(Vec, EveryQ4KKernelGivesThePlainBits) {
    // Rows beside the groups of four and short last stretches; every 6-bit scale and minimum
    // pattern drawn at random, with blocks whose d or dmin is infinite, NaN, subnormal or
    // negative zero, and blocks of all-15 or all-0 nibbles.
    struct Case {
        int64_t rows, cols;
        const char* threads;
    };
    const Case cases[] = {{7, 256, "1"}, {301, 4096, "1"}, {301, 4096, "3"}, {1031, 1024, "64"}};
    const uint16_t oddScales[] = {0x7C00, 0xFC00, 0x7E00, 0x0001, 0x8000, 0x3C00, 0xBC00};
    for (const Case& c : cases) {
        std::vector<uint8_t> m =
            randomBytes(size_t(c.rows * c.cols / 256 * 144), uint64_t(c.rows + 12));
        for (size_t b = 0, k = 0; b < m.size(); b += 144, k++) {
            const uint16_t d = k % 53 < 7 ? oddScales[k % 53] : 0x2400;  // 2^-6
            const uint16_t dmin = k % 59 < 7 ? oddScales[k % 59] : 0x2000;
            m[b] = uint8_t(d);
            m[b + 1] = uint8_t(d >> 8);
            m[b + 2] = uint8_t(dmin);
            m[b + 3] = uint8_t(dmin >> 8);
            if (k % 11 == 3) std::memset(m.data() + b + 16, k % 2 ? 0xFF : 0x00, 128);
        }
        expectKernelsAgree(12, m, c.rows, c.cols, c.threads, 13);
    }
    unsetenv("MIVO_THREADS");
}

// A Q8_0 matrix of rows x cols with moderate scales, and its product with x on the calling
// task alone.
struct q8Case {
    std::vector<uint8_t> m, x;
    int64_t rows, cols;
    std::string want;
};

q8Case q8Product(int64_t rows, int64_t cols, uint64_t seed) {
    q8Case c{randomBytes(size_t(rows * cols / 32 * 34), seed), randomVec(cols, seed), rows, cols,
             ""};
    for (size_t b = 0; b < c.m.size(); b += 34) {
        c.m[b] = 0x00;
        c.m[b + 1] = 0x24;
    }
    setenv("MIVO_THREADS", "1", 1);
    Value args[5] = {bufOf(c.m), Value(int64_t(8)), Value(rows), Value(cols), bufOf(c.x)};
    c.want = std::string(BufBytes(QmatOp(1, args).value));
    return c;
}

std::string q8Run(const q8Case& c) {
    Value args[5] = {bufOf(c.m), Value(int64_t(8)), Value(c.rows), Value(c.cols), bufOf(c.x)};
    KernelResult r = QmatOp(1, args);
    EXPECT_EQ(r.fault, "");
    return std::string(BufBytes(r.value));
}

TEST(Vec, BackToBackProductsOnChangingWorkerCounts) {
    // Workers that wake late for one product, or are still leaving it, must take no rows of
    // the next, whose shape and worker count differ: 33 rows end in a short stretch, 4096 rows
    // of 4096 want all 64 workers, 128 rows of 4096 only two.
    const q8Case shapes[] = {q8Product(33, 16384, 1), q8Product(4096, 4096, 2),
                             q8Product(128, 4096, 3), q8Product(1031, 1024, 4)};
    const char* threads[] = {"64", "2", "3", "64", "1", "5"};
    for (int k = 0; k < 60; k++) {
        const q8Case& c = shapes[k % 4];
        setenv("MIVO_THREADS", threads[k % 6], 1);
        EXPECT_EQ(q8Run(c), c.want)
            << "product " << k << ": " << c.rows << " rows on " << threads[k % 6] << " workers";
    }
    unsetenv("MIVO_THREADS");
}

TEST(Vec, ProductsFromSeveralThreadsAtOnce) {
    // Interpreters on several threads share the one pool; each product keeps its own rows.
    const q8Case shapes[] = {q8Product(300, 4096, 5), q8Product(1031, 1024, 6),
                             q8Product(64, 8192, 7)};
    setenv("MIVO_THREADS", "4", 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; t++) {
        callers.emplace_back([&, t] {
            for (int k = 0; k < 40; k++) {
                const q8Case& c = shapes[(t + k) % 3];
                Value args[5] = {bufOf(c.m), Value(int64_t(8)), Value(c.rows), Value(c.cols),
                                 bufOf(c.x)};
                if (BufBytes(QmatOp(1, args).value) != c.want) wrong++;
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    unsetenv("MIVO_THREADS");
}

TEST(Vec, KernelsFaultOnShapesTheBytesCannotHold) {
    struct Case {
        const char* name;
        int64_t b, ggml, rows, cols, bytes, xlen;
    };
    const Case cases[] = {
        // A row count whose product with the row size wraps to the buffer's 4 bytes.
        {"wrapping rows", 1, 0, 4611686018427387905, 1, 4, 4},
        {"one byte short", 1, 8, 2, 32, 67, 128},
        {"unknown type", 1, 3, 1, 32, 34, 128},
        {"columns not whole blocks", 1, 8, 1, 31, 34, 124},
        {"columns beyond 2^31", 1, 0, 0, int64_t(1) << 31, 0, 0},
        {"negative rows", 1, 0, -1, 1, 0, 4},
        {"x too short", 1, 0, 1, 2, 8, 4},
        {"tmul wrapping rows", 2, 0, 4611686018427387905, 1, 4, 4},
        {"tmul w too short", 2, 0, 2, 1, 8, 4},
    };
    for (const Case& c : cases) {
        std::vector<Value> args;
        args.push_back(bufOf(std::vector<uint8_t>(size_t(c.bytes))));
        if (c.b == 1) args.emplace_back(c.ggml);
        args.emplace_back(c.rows);
        args.emplace_back(c.cols);
        args.push_back(bufOf(std::vector<uint8_t>(size_t(c.xlen))));
        KernelResult r = QmatOp(c.b, args.data());
        EXPECT_TRUE(r.fault.starts_with("vm: QMAT_OP")) << c.name << ": " << r.fault;
    }
    // More bytes than the rows need are fine: a program may append to its buffer.
    Value args[5] = {bufOf(std::vector<uint8_t>(12)), Value(int64_t(0)), Value(int64_t(2)),
                     Value(int64_t(1)), bufOf(std::vector<uint8_t>(4))};
    EXPECT_EQ(QmatOp(1, args).fault, "");
    EXPECT_TRUE(QmatRow(std::string_view("abcd", 4), 0, 1, 1).fault.starts_with("vm: fast_qrow"));
    EXPECT_TRUE(QmatRow(std::string_view("abcd", 4), 0, 1, -1).fault.starts_with("vm: fast_qrow"));
}

}  // namespace
}  // namespace mivo::vm
