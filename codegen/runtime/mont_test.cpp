// Montgomery multiplication and the modular add and subtract of built programs: the limbs they
// give against Python's big integers on random operands of 1 to 64 limbs, the limb loop's
// results for operands that the path through words cannot take, the edge cases of the final
// subtraction, and a listing in which no jump depends on the limbs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"
#include "ir/types.h"
#include "support/format.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;
using Limbs = std::vector<uint64_t>;

constexpr uint64_t kMask = 0x3FFFFFFF;

struct Op {
    std::string routine;  // bn_mont, bn_addm or bn_subm
    Limbs a, b, m;
    // Operands outside the limbs' ranges: the result is the limb loop's, as the interpreter
    // computes it, whether or not it is the product modulo m.
    bool limbLoop = false;
};

// -m^-1 modulo 2^30, by Newton's iteration on the low limb.
uint64_t negInverse(uint64_t m0) {
    uint64_t x = 1;
    for (int i = 0; i < 5; i++) x = x * (2 - m0 * x);
    return (0 - x) & kMask;
}

std::string listText(const Limbs& l) {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); i++) s += (i ? ", " : "") + std::to_string(l[i]);
    return s + "]";
}

// Runs every op in one program (a memory-check build, so a result that is not a well-formed
// [int] list shows as a leak or a crash) and gives one line per op.
std::string runOps(const std::vector<Op>& ops) {
    Harness h(true);
    Text& t = h.t();
    for (size_t i = 0; i < ops.size(); i++) {
        const Op& o = ops[i];
        const auto name = [&](const char* what) { return support::Format("bn%d_%s", i, what); };
        // Data blocks may not be empty: one spare word after each operand.
        for (auto [what, limbs] : {std::pair{"a", o.a}, {"b", o.b}, {"m", o.m}}) {
            limbs.push_back(0);
            h.p.Data.Quads(name(what), limbs);
        }
        t.LeaRIP(rsi, name("a"));
        t.LeaRIP(rdi, name("b"));
        t.LeaRIP(rdx, name("m"));
        t.MovImm(rcx, int32_t(o.m.size()));
        t.MovAbs(r8, int64_t(o.m.empty() ? 0 : negInverse(o.m[0])));
        // The routines keep rbx and r12 to r15.
        t.MovAbs(rbx, 0x1111);
        t.MovAbs(r12, 0x2222);
        t.MovAbs(r15, 0x5555);
        h.rt.call(o.routine);
        t.Push(rax);
        t.Push(rax);
        h.rt.call(h.rt.show(ir::ListOf(ir::TypeInt)));
        h.rt.call("newline");
        t.Mov(rax, rbx);
        t.Add(rax, r12);
        t.Add(rax, r15);
        h.printInt();
        t.Pop(rax);
        t.Pop(rax);
        h.rt.call("unref");
    }
    const Ran r = h.Run();
    EXPECT_RAN_CLEANLY(r);
    return r.out;
}

// The same ops through Python's integers: pow(R, -1, m) for the Montgomery factor.
std::string oracle(const std::vector<Op>& ops) {
    std::string script =
        "import sys\n"
        "def v(l): return sum(x << (30 * k) for k, x in enumerate(l))\n"
        "def out(x, n): print('[' + ', '.join(str((x >> (30 * k)) & 0x3FFFFFFF) for k in "
        "range(n)) + ']'); print(0x1111 + 0x2222 + 0x5555)\n"
        "L = 0x3FFFFFFF\n"
        "def limbs(a, b, m, inv):\n"
        "    n = len(m); t = [0] * (n + 2)\n"
        "    for i in range(n):\n"
        "        c = 0\n"
        "        for j in range(n): c += t[j] + a[j] * b[i]; t[j] = c & L; c >>= 30\n"
        "        s = c + t[n]; t[n] = s & L; t[n + 1] = s >> 30\n"
        "        f = (t[0] * inv) & L; c = (t[0] + f * m[0]) >> 30\n"
        "        for j in range(1, n): c += f * m[j] + t[j]; t[j - 1] = c & L; c >>= 30\n"
        "        s = c + t[n]; t[n - 1] = s & L; t[n] = (s >> 30) + t[n + 1]; t[n + 1] = 0\n"
        "    d = []; borrow = 0\n"
        "    for k in range(n): x = t[k] - m[k] - borrow; d.append(x & L); borrow = int(x < 0)\n"
        "    r = d if t[n] or not borrow else t[:n]\n"
        "    print('[' + ', '.join(map(str, r)) + ']'); print(0x1111 + 0x2222 + 0x5555)\n";
    for (const Op& o : ops) {
        const std::string a = "v(" + listText(o.a) + ")", b = "v(" + listText(o.b) + ")",
                          m = "v(" + listText(o.m) + ")", n = std::to_string(o.m.size());
        if (o.limbLoop)
            script += "limbs(" + listText(o.a) + ", " + listText(o.b) + ", " + listText(o.m) +
                      ", " + std::to_string(negInverse(o.m[0])) + ")\n";
        else if (o.routine == "bn_mont")
            script += "out(" + a + " * " + b + " * pow(1 << (30 * " + n + "), -1, " + m + ") % " +
                      m + ", " + n + ")\n";
        else
            script += "out((" + a + (o.routine == "bn_addm" ? " + " : " - ") + b + ") % " + m +
                      ", " + n + ")\n";
    }
    const std::string path =
        ::testing::TempDir() + "mont_oracle_" + std::to_string(getpid()) + ".py";
    std::ofstream(path) << script;
    FILE* f = popen(("python3 " + path).c_str(), "r");
    if (!f) return "python3 did not start";
    std::string out;
    char buf[4096];
    for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, k);
    EXPECT_EQ(pclose(f), 0) << "python3 failed";
    return out;
}

// A random number of n limbs below the bound (itself of n limbs with a non-zero top limb).
Limbs below(std::mt19937_64& g, const Limbs& bound) {
    Limbs x(bound.size());
    // The top limb is drawn with the bits of the bound's, so that half the draws or more fit.
    uint64_t topMask = 0;
    while (topMask < bound.back()) topMask = topMask * 2 + 1;
    for (;;) {
        for (auto& l : x) l = g() & kMask;
        x.back() &= topMask;
        for (size_t k = x.size(); k-- > 0;) {
            if (x[k] != bound[k]) {
                if (x[k] < bound[k]) return x;
                break;
            }
        }
    }
}

Limbs minusOne(Limbs x) {
    for (auto& l : x) {
        if (l) {
            l--;
            break;
        }
        l = kMask;
    }
    return x;
}

// The limbs of a number written in hexadecimal, n of them.
Limbs fromHex(const std::string& hex, size_t n) {
    Limbs l(n, 0);
    size_t bit = 0;
    for (size_t k = hex.size(); k-- > 0; bit += 4) {
        const uint64_t d = std::stoul(hex.substr(k, 1), nullptr, 16);
        l[bit / 30] |= (d << (bit % 30)) & kMask;
        if (bit % 30 > 26) l[bit / 30 + 1] |= d >> (30 - bit % 30);
    }
    return l;
}

TEST(BigNumbers, AgainstPythonOnRandomOperands) {
    std::mt19937_64 g(37);
    std::vector<Limbs> moduli;
    for (size_t n : {1, 2, 3, 4, 7, 8, 9, 11, 13, 16, 17, 31, 32, 33, 47, 63, 64}) {
        Limbs m(n);
        for (auto& l : m) l = g() & kMask;
        m[0] |= 1;
        // Moduli with a full top limb and with a small one: the top limb decides how often
        // the final subtraction is needed.
        m[n - 1] = (n % 2) ? (m[n - 1] | 0x20000000) : (m[n - 1] & 0xFFF) | 1;
        moduli.push_back(m);
    }
    // Moduli of 9 and 13 limbs below 2^256 and 2^384 take the path through 64-bit words: the
    // fields and orders of P-256 and P-384, and others with a full and a small top word.
    for (const char* hex :
         {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
          "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
          "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
          "ffffffff",
          "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196a"
          "ccc52973"}) {
        moduli.push_back(fromHex(hex, std::string_view(hex).size() == 64 ? 9 : 13));
    }
    for (size_t n : {9, 13}) {
        // The bits of the top limb below 2^(64 w): 16 of 9 limbs, 24 of 13.
        const int high = 64 * int(30 * n / 64) - 30 * int(n - 1);
        for (bool full : {true, false}) {
            Limbs m(n);
            for (auto& l : m) l = g() & kMask;
            m[0] |= 1;
            m[n - 1] = full ? (m[n - 1] & ((1u << high) - 1)) | (1u << (high - 1)) : 1;
            moduli.push_back(m);
        }
    }
    std::vector<Op> ops;
    for (const Limbs& m : moduli) {
        const size_t n = m.size();
        const Limbs top = minusOne(m);
        const Limbs zero(n, 0);
        for (const char* r : {"bn_mont", "bn_addm", "bn_subm"}) {
            for (int k = 0; k < 3; k++) ops.push_back({r, below(g, m), below(g, m), m});
            ops.push_back({r, top, top, m});
            ops.push_back({r, zero, top, m});
            ops.push_back({r, top, zero, m});
        }
    }
    EXPECT_EQ(runOps(ops), oracle(ops));
}

// The fields of P-256 and P-384 with operands that the word path cannot take: each must give
// what the limb loop gives.
TEST(BigNumbers, OperandsOutOfRangeTakeTheLimbLoop) {
    std::mt19937_64 g(61);
    std::vector<Op> ops;
    for (const char* hex :
         {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
          "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000"
          "ffffffff"}) {
        const size_t n = std::string_view(hex).size() == 64 ? 9 : 13;
        const Limbs m = fromHex(hex, n);
        // The bits of the top limb below 2^(64 w).
        const uint64_t high = uint64_t(1) << (64 * (30 * n / 64) - 30 * (n - 1));
        const Limbs a = below(g, m), b = below(g, m);
        const auto with = [](Limbs l, size_t k, uint64_t limb) {
            l[k] = limb;
            return l;
        };
        const Limbs bigM = with(m, n - 1, high);
        size_t odd = 1;
        while (m[odd] % 2 == 0) odd++;
        // m with its lowest limb below 2^30 - 1 one more.
        Limbs above = m;
        for (auto& l : above) {
            if (l < kMask) {
                l++;
                break;
            }
        }
        const Op cases[] = {
            {"bn_mont", with(a, 3, a[3] | 0x40000000), b, m},
            {"bn_mont", a, with(b, n - 2, b[n - 2] + 0x40000000), m},
            // A limb of m at 2^30 or more over an odd limb, a and b still below m limb by limb.
            {"bn_mont", a, b, with(m, odd - 1, m[odd - 1] | 0x40000000)},
            {"bn_mont", m, b, m},
            {"bn_mont", a, above, m},
            // m from 2^(64 w) on; a's top limb there while m's is below.
            {"bn_mont", a, b, bigM},
            {"bn_mont", with(a, n - 1, high), b, with(m, n - 1, high - 1)},
            {"bn_mont", with(bigM, 0, 5), with(bigM, 1, 7), bigM},
        };
        for (Op o : cases) {
            o.limbLoop = true;
            ops.push_back(o);
        }
    }
    EXPECT_EQ(runOps(ops), oracle(ops));
}

TEST(BigNumbers, EdgeCases) {
    const Limbs m = {0x3FFFFFFD, 0x3FFFFFFF, 0x155};  // 2^68 + ... - 3
    const Limbs one = {1, 0, 0};
    struct Case {
        Op op;
        std::string want;
    };
    const Case cases[] = {
        // 2^30 is 1 modulo 7, so 3 × 5 × R^-1 is 15 mod 7.
        {{"bn_mont", {3}, {5}, {7}}, "[1]"},
        {{"bn_mont", {6}, {6}, {7}}, "[1]"},
        // An empty modulus gives an empty list.
        {{"bn_mont", {}, {}, {}}, "[]"},
        {{"bn_addm", {}, {}, {}}, "[]"},
        {{"bn_subm", {}, {}, {}}, "[]"},
        // a + b = m gives zero limbs; m - 1 stays.
        {{"bn_addm", {0x3FFFFFFC, 0x3FFFFFFF, 0x100}, {1, 0, 0x55}, m}, "[0, 0, 0]"},
        {{"bn_addm", {0x3FFFFFFB, 0x3FFFFFFF, 0x100}, {1, 0, 0x55}, m},
         "[1073741820, 1073741823, 341]"},
        // A carry into t[n] is always subtracted.
        {{"bn_addm",
          {0x3FFFFFFE, 0x3FFFFFFF, 0x3FFFFFFF},
          {0x3FFFFFFE, 0x3FFFFFFF, 0x3FFFFFFF},
          {0x3FFFFFFF, 0x3FFFFFFF, 0x3FFFFFFF}},
         "[1073741821, 1073741823, 1073741823]"},
        {{"bn_subm", m, m, m}, "[0, 0, 0]"},
        {{"bn_subm", {0, 0, 0}, one, m}, "[1073741820, 1073741823, 341]"},
        {{"bn_subm", one, {0, 0, 0}, m}, "[1, 0, 0]"},
    };
    std::vector<Op> ops;
    std::string want;
    for (const Case& c : cases) {
        ops.push_back(c.op);
        want += c.want + "\n" + std::to_string(0x1111 + 0x2222 + 0x5555) + "\n";
    }
    EXPECT_EQ(runOps(ops), want);
}

TEST(BigNumbers, NoJumpDependsOnTheLimbs) {
    for (const std::string name : {"bn_mont", "bn_addm", "bn_subm"}) {
        Harness h;
        h.rt.call(name);
        ASSERT_FALSE(h.Finish());
        const auto lines = RoutineLines(h.p, "mivo_" + name);
        ASSERT_FALSE(lines.empty()) << name;
        // Each conditional jump closes a loop over the limb count: it reads the flags of a
        // compare of a counter with n (rcx), or of the count of limbs left in rcx, and of
        // nothing else.
        std::string flags;
        int jumps = 0;
        for (const std::string& raw : lines) {
            if (raw.find_first_not_of(' ') == std::string::npos || raw[0] != ' ') continue;
            const std::string l = raw.substr(raw.find_first_not_of(' '));
            const std::string op = l.substr(0, l.find(' '));
            if (op == "cmp" || op == "test" || op == "xor" || op == "or" || op == "and" ||
                op == "add" || op == "sub" || op == "neg" || op == "sar" || op == "shr" ||
                op == "inc" || op == "dec" || op == "imul" || op == "shl") {
                flags = l;
            } else if (op[0] == 'j' && op != "jmp") {
                jumps++;
                // bn_mont also picks its path by the limb count (9 and 13 go through words)
                // and leaves the words when an operand is out of range, which the library's
                // never are.
                EXPECT_TRUE(flags == "cmp rdx, rcx" || flags == "cmp rax, rcx" ||
                            flags == "dec rcx" || flags == "cmp rax, 9" || flags == "cmp rax, 13" ||
                            flags == "shr r8, 30")
                    << name << ": " << l << " after " << flags;
            }
            EXPECT_EQ(op.find("cmov"), std::string::npos) << l;
        }
        EXPECT_EQ(jumps, name == "bn_mont" ? 9 : name == "bn_addm" ? 3 : 2) << name;
    }
}

}  // namespace
}  // namespace mivo::codegen
