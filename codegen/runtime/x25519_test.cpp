// X25519 in built programs, each variant of the ladder on its own where this processor runs it:
// the published vectors (one application, the Diffie-Hellman example and the iterated one to
// 1,000), random keys against Python's cryptography package, the inputs the function ignores or
// reduces, field products of extreme limbs, and a listing in which no jump reads the scalar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"
#include "tests/need.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

const char *const kAlice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                  *const kAlicePub =
                      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

struct Call {
    std::string scalar, point;  // bytes; an empty point is the base point
};

// The values of mivo_x25519_kind that this processor runs: mul and adc, and mulx where it has
// BMI2 and ADX.
std::vector<int> variants() {
    if (hasMulx()) return {1, 2};
    return {1};
}

// Makes the program use the variant kind (0: the one the probe picks).
void force(Harness& h, int kind) {
    if (kind == 0) return;
    h.rt.need("x25519");
    h.t().MovImm(rax, kind);
    h.t().StoreRIP("mivo_x25519_kind", rax);
}

// Runs each call in one program and gives the results in hex; the program prints each result
// between brackets with its length, which must be 32.
std::vector<std::string> run(const std::vector<Call>& calls, int iterate = 0, int kind = 0) {
    Harness h(true);
    Text& t = h.t();
    force(h, kind);
    for (size_t i = 0; i < calls.size(); i++) {
        const std::string sname = "xs" + std::to_string(i), pname = "xp" + std::to_string(i);
        h.p.Data.Ascii(sname, calls[i].scalar);
        if (!calls[i].point.empty()) h.p.Data.Ascii(pname, calls[i].point);
        t.LeaRIP(rsi, sname);
        if (calls[i].point.empty())
            t.Xor32(rdi, rdi);
        else
            t.LeaRIP(rdi, pname);
        t.MovAbs(rbx, 0x1234);
        h.rt.call("x25519");
        t.Push(rax);
        t.Push(rax);
        t.MovImm(rdx, 32);
        h.printTextAndLength();
        t.Mov(rax, rbx);
        h.printInt();
        t.Pop(rax);
        t.Pop(rax);
        h.rt.call("unref");
    }
    // k, u = x25519(k, u), k, starting from both 9: r12 = k, r13 = u.
    if (iterate > 0) {
        h.p.Data.Ascii("xi_nine", std::string(1, 9) + std::string(31, 0));
        t.LeaRIP(r12, "xi_nine");
        t.Mov(r13, r12);
        t.MovImm(r14, iterate);
        t.Label(".Lxt_loop");
        t.Mov(rsi, r12);
        t.Mov(rdi, r13);
        h.rt.call("x25519");
        t.Mov(r15, rax);
        t.Mov(rax, r13);
        h.rt.call("unref");
        t.Mov(r13, r12);
        t.Mov(r12, r15);
        t.SubImm(r14, 1);
        t.Jcc(Cond::NE, ".Lxt_loop");
        t.Mov(rax, r12);
        t.MovImm(rdx, 32);
        h.printTextAndLength();
        t.Mov(rax, r12);
        h.rt.call("unref");
        t.Mov(rax, r13);
        h.rt.call("unref");
    }
    const Ran r = h.Run();
    EXPECT_RAN_CLEANLY(r);
    std::vector<std::string> out;
    std::string rest = r.out;
    for (size_t i = 0; i < calls.size() + (iterate > 0); i++) {
        if (rest.size() < 34 || rest[0] != '[' || rest[33] != ']') {
            ADD_FAILURE() << "unexpected output " << Hex(rest);
            break;
        }
        out.push_back(Hex(rest.substr(1, 32)));
        const std::string tail = i < calls.size() ? "32\n4660\n" : "32\n";
        EXPECT_EQ(rest.substr(34, tail.size()), tail);
        rest = rest.substr(34 + tail.size());
    }
    EXPECT_EQ(rest, "");
    return out;
}

TEST(X25519, PublishedVectors) {
    struct Case {
        std::string scalar, point, want;
    };
    const std::string alice = kAlice,
                      bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                      alicePub = kAlicePub,
                      bobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
                      shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {alice, "", alicePub},
        {bob, "", bobPub},
        {alice, bobPub, shared},
        {bob, alicePub, shared},
    };
    std::vector<Call> calls;
    for (const Case& c : cases) calls.push_back({Unhex(c.scalar), Unhex(c.point)});
    std::vector<int> kinds = variants();
    kinds.push_back(0);
    for (const int kind : kinds) {
        const auto got = run(calls, 0, kind);
        ASSERT_EQ(got.size(), std::size(cases)) << kind;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i], cases[i].want) << kind << " " << i;
    }
}

TEST(X25519, IteratedOnceAndAThousandTimes) {
    for (const int kind : variants()) {
        EXPECT_EQ(run({}, 1, kind),
                  std::vector<std::string>{
                      "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"})
            << kind;
        EXPECT_EQ(run({}, 1000, kind),
                  std::vector<std::string>{
                      "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"})
            << kind;
    }
}

// The probe picks mulx exactly where the processor has both BMI2 and ADX: here, and under
// qemu as processors with neither, with BMI2 alone and with both, each time with the right key.
TEST(X25519, ProbeChoosesByTheProcessor) {
    Harness h;
    Text& t = h.t();
    h.p.Data.Ascii("xp_scalar", Unhex(kAlice));
    t.LeaRIP(rsi, "xp_scalar");
    t.Xor32(rdi, rdi);
    h.rt.call("x25519");
    t.Push(rax);
    t.Push(rax);
    t.MovImm(rdx, 32);
    h.printTextAndLength();
    t.Pop(rax);
    t.Pop(rax);
    h.rt.call("unref");
    t.LoadRIP(rax, "mivo_x25519_kind");
    h.printInt();
    const Ran r = h.Run();
    EXPECT_RAN_CLEANLY(r);
    const std::string key = "[" + Unhex(kAlicePub) + "]32\n";
    EXPECT_EQ(r.out, key + (hasMulx() ? "2\n" : "1\n"));
    MIVO_NEED(std::system("command -v qemu-x86_64 >/dev/null") == 0,
              "qemu-x86_64 is not installed");
    for (const auto& [cpu, kind] :
         {std::pair{"Nehalem", "1"}, {"Haswell", "1"}, {"Broadwell", "2"}}) {
        FILE* f = popen(
            ("qemu-x86_64 -cpu " + std::string(cpu) + " '" + h.Path() + "' 2>/dev/null").c_str(),
            "r");
        ASSERT_NE(f, nullptr);
        std::string out;
        char buf[256];
        for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, k);
        EXPECT_EQ(pclose(f), 0) << cpu;
        EXPECT_EQ(Hex(out), Hex(key + kind + "\n")) << cpu;
    }
}

// What the Python script prints.
std::string python(const std::string& script) {
    // ctest runs the tests side by side: each writes a script of its own name.
    const std::string path = ::testing::TempDir() + "x25519_oracle_" + std::to_string(getpid()) +
                             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".py";
    std::ofstream(path) << script;
    const char* python = std::ifstream("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    FILE* f = popen((std::string(python) + " " + path).c_str(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "no python3";
        return "";
    }
    std::string want;
    char buf[4096];
    for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) want.append(buf, k);
    EXPECT_EQ(pclose(f), 0) << "python3 failed";
    return want;
}

// What Python's cryptography package gives for the calls, one hex line each; an all-zero
// shared value, which it refuses, prints as zeros.
std::string oracle(const std::vector<Call>& calls) {
    std::string script =
        "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, "
        "X25519PublicKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "def go(k, u):\n"
        "  key = X25519PrivateKey.from_private_bytes(bytes.fromhex(k))\n"
        "  if not u: print(key.public_key().public_bytes(s.Encoding.Raw, "
        "s.PublicFormat.Raw).hex()); return\n"
        "  try: print(key.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(u))).hex())\n"
        "  except ValueError: print('00' * 32)\n";
    for (const Call& c : calls) script += "go('" + Hex(c.scalar) + "', '" + Hex(c.point) + "')\n";
    return python(script);
}

std::string lines(const std::vector<std::string>& results) {
    std::string out;
    for (const std::string& r : results) out += r + "\n";
    return out;
}

TEST(X25519, RandomKeysAgainstPython) {
    std::mt19937_64 g(25519);
    auto bytes = [&] {
        std::string s(32, 0);
        for (char& c : s) c = char(g());
        return s;
    };
    std::vector<Call> calls;
    // Random points have their top bit set half the time: both sides ignore it.
    for (int i = 0; i < 24; i++) calls.push_back({bytes(), i % 3 == 0 ? "" : bytes()});
    const std::string want = oracle(calls);
    for (const int kind : variants()) EXPECT_EQ(lines(run(calls, 0, kind)), want) << kind;
}

// Scalars and points at the ends of their ranges, where carries run the length of a number
// and the final reduction has to choose: every scalar against every point.
TEST(X25519, EdgeInputsAgainstPython) {
    auto le = [](std::initializer_list<std::pair<int, int>> bytes, int fill) {
        std::string s(32, char(fill));
        for (auto [i, v] : bytes) s[size_t(i)] = char(v);
        return s;
    };
    const std::string rnd =
        Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    const std::string scalars[] = {
        le({}, 0),            // clamped to 2^254
        le({}, 0xFF),         // every bit the clamp keeps
        le({{31, 0x80}}, 0),  // only the ignored top bit
        le({{0, 0x40}, {31, 0xC0}}, 0x77),
    };
    const std::string points[] = {
        "",
        le({{31, 0x7F}}, 0xFF),                     // 2^255 - 1 = p + 18
        le({}, 0xFF),                               // the same with the top bit set
        le({{0, 0xED}, {31, 0x7F}}, 0xFF),          // p, which is 0
        le({{0, 0xEF}, {31, 0x7F}}, 0xFF),          // p + 2
        le({{0, 0xEC}, {31, 0x7F}}, 0xFF),          // p - 1
        le({{0, 0xEC}, {31, 0xFF}}, 0xFF),          // p - 1 with the top bit set
        le({{0, 0x09}, {31, 0x80}}, 0),             // 9 with the top bit set
        le({{31, 0x40}}, 0),                        // 2^254
        le({{0, 0}}, 0xFF).replace(31, 1, "\x7f"),  // 2^255 - 256
        rnd.substr(0, 31) + "\xff",
    };
    std::vector<Call> calls;
    for (const std::string& k : scalars)
        for (const std::string& u : points) calls.push_back({k, u});
    const std::string want = oracle(calls);
    for (const int kind : variants()) EXPECT_EQ(lines(run(calls, 0, kind)), want) << kind;
}

TEST(X25519, IgnoredAndReducedInputs) {
    const std::string k = Unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
    std::string kBits = k;  // bits 0, 1, 2 and 255 changed, bit 254 cleared
    kBits[0] = char(kBits[0] ^ 7);
    kBits[31] = char((kBits[31] ^ 0x80) & ~0x40);
    std::string u = Unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
    std::string uTop = u;
    uTop[31] = char(uTop[31] | 0x80);
    // p + 9 = 2^255 - 10 and the base point 9.
    std::string p9(32, char(0xFF));
    p9[0] = char(0xF6);
    p9[31] = 0x7F;
    const std::string nine = std::string(1, 9) + std::string(31, 0);
    const std::string zero(32, 0), one = std::string(1, 1) + std::string(31, 0);
    for (const int kind : variants()) {
        const auto got =
            run({{k, u}, {kBits, u}, {k, uTop}, {k, p9}, {k, nine}, {k, ""}, {k, zero}, {k, one}},
                0, kind);
        ASSERT_EQ(got.size(), 8u);
        EXPECT_EQ(got[0], "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
        EXPECT_EQ(got[1], got[0]);
        EXPECT_EQ(got[2], got[0]);
        EXPECT_EQ(got[3], got[4]);
        EXPECT_EQ(got[4], got[5]);
        EXPECT_EQ(got[6], Hex(zero));
        EXPECT_EQ(got[7], Hex(zero));
    }
}

// The field routines of each variant on numbers whose limbs are all ones, zeros, or near p,
// where every carry chain runs its whole length: each product and square of the table, below
// 2^256 and equal modulo p to what Python computes.
TEST(X25519, FieldProductsOfExtremeLimbs) {
    const uint64_t ones = ~uint64_t(0), top = ones >> 1;
    std::vector<std::array<uint64_t, 4>> values = {
        {0, 0, 0, 0},
        {1, 0, 0, 0},
        {ones, ones, ones, ones},       // 2^256 - 1
        {ones - 18, ones, ones, top},   // p
        {ones - 19, ones, ones, top},   // p - 1
        {ones - 37, ones, ones, ones},  // 2^256 - 38, which is 0 modulo p
        {0, 0, 0, uint64_t(1) << 63},   // 2^255
        // Times a low limb of all ones, its top limb has the high half 2^63 - 1, and the carry
        // into that sets OF.
        {ones, ones, ones, uint64_t(1) << 63},
        {ones, 0, ones, 0},
        {0, ones, 0, ones},
        {ones, ones, 0, 0},
    };
    std::mt19937_64 g(255);
    for (int i = 0; i < 4; i++) values.push_back({g(), g(), g(), g()});
    auto hex = [](const std::array<uint64_t, 4>& v) {
        std::string s;
        for (const uint64_t l : v)
            for (int b = 0; b < 8; b++) s += char(l >> (8 * b));
        return Hex(s);
    };
    std::string script = "p = 2**255 - 19\nv = [";
    for (const auto& v : values)
        script += "int.from_bytes(bytes.fromhex('" + hex(v) + "'), 'little'), ";
    script +=
        "]\nfor a in v:\n  print((a * a % p).to_bytes(32, 'little').hex())\n"
        "  for b in v: print((a * b % p).to_bytes(32, 'little').hex())\n";
    const std::string want = python(script);
    // x below 2^256 as a number below p: at most two subtractions.
    auto reduced = [](std::string bytes) {
        const uint8_t p[32] = {0xED, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
        for (int k = 0; k < 2; k++) {
            int cmp = 0;
            for (int i = 31; i >= 0 && cmp == 0; i--)
                cmp = int(uint8_t(bytes[size_t(i)])) - int(p[i]);
            if (cmp < 0) break;
            int borrow = 0;
            for (size_t i = 0; i < 32; i++) {
                const int d = int(uint8_t(bytes[i])) - int(p[i]) - borrow;
                bytes[i] = char(d & 0xFF);
                borrow = d < 0;
            }
        }
        return Hex(bytes);
    };
    for (const int kind : variants()) {
        const char* mul = kind == 2 ? "mivo_f25519_mul_adx" : "mivo_f25519_mul";
        const char* sqr = kind == 2 ? "mivo_f25519_sqr_adx" : "mivo_f25519_sqr";
        Harness h;
        Text& t = h.t();
        h.rt.need("x25519");
        h.p.Data.Quads("xf_out", std::vector<uint64_t>(4, 0));
        for (size_t i = 0; i < values.size(); i++)
            h.p.Data.Quads("xf" + std::to_string(i),
                           std::vector<uint64_t>(values[i].begin(), values[i].end()));
        auto product = [&](const char* routine, size_t a, size_t b) {
            t.LeaRIP(rsi, "xf" + std::to_string(a));
            t.LeaRIP(rdi, "xf" + std::to_string(b));
            t.LeaRIP(r8, "xf_out");
            t.Call(routine);
            t.LeaRIP(rax, "xf_out");
            t.MovImm(rdx, 32);
            h.printTextAndLength();
        };
        for (size_t a = 0; a < values.size(); a++) {
            product(sqr, a, a);
            for (size_t b = 0; b < values.size(); b++) product(mul, a, b);
        }
        const Ran r = h.Run();
        EXPECT_RAN_CLEANLY(r);
        std::string got, rest = r.out;
        while (rest.size() >= 37 && rest[0] == '[' && rest.substr(33, 4) == "]32\n") {
            got += reduced(rest.substr(1, 32)) + "\n";
            rest = rest.substr(37);
        }
        EXPECT_EQ(rest, "") << kind;
        EXPECT_EQ(got, want) << kind;
    }
}

TEST(X25519, NoJumpReadsTheScalarOrThePoint) {
    Harness h;
    h.rt.call("x25519");
    ASSERT_FALSE(h.Finish());
    // The multiplications and the squarings are straight-line code; the ladder's jumps test
    // whether a point was given and the counter at rbp - 24.
    for (const char* routine :
         {"mivo_f25519_mul", "mivo_f25519_sqr", "mivo_f25519_mul_adx", "mivo_f25519_sqr_adx"}) {
        const std::vector<std::string> body = RoutineLines(h.p, routine);
        EXPECT_GT(body.size(), 50u) << routine;
        for (const std::string& l : body) {
            const size_t at = l.find_first_not_of(' ');
            EXPECT_NE(at == std::string::npos ? ' ' : l[at], 'j') << routine << ": " << l;
        }
    }
    // Each conditional jump with the last instruction before it that sets the flags.
    auto jumps = [&](const std::string& routine) {
        std::vector<std::string> out;
        std::string flags;
        for (const std::string& raw : RoutineLines(h.p, routine)) {
            if (raw.empty() || raw[0] != ' ') continue;
            const std::string l = raw.substr(raw.find_first_not_of(' '));
            const std::string op = l.substr(0, l.find(' '));
            if (op == "cmp" || op == "test" || op == "sub" || op == "add" || op == "and" ||
                op == "xor" || op == "or" || op == "neg" || op == "shr" || op == "sar" ||
                op == "shl" || op == "imul")
                flags = l;
            else if (op[0] == 'j' && op != "jmp")
                out.push_back(flags + " / " + l);
            EXPECT_EQ(op.find("cmov"), std::string::npos) << l;
        }
        return out;
    };
    for (const std::string label : {".Lxw", ".Lxa"}) {
        std::vector<std::string> want = {"test rdi, rdi / jne " + label + "_point",
                                         "sub rax, 1 / jns " + label + "_bit"};
        // The inversion's runs of squarings.
        for (int i = 0; i < 8; i++)
            want.push_back("sub rax, 1 / jns " + label + "_sq" + std::to_string(i));
        EXPECT_EQ(jumps(label == ".Lxw" ? "mivo_x25519_plain" : "mivo_x25519_adx"), want);
    }
    // The variant's choice reads the kept kind and cpuid alone.
    const std::vector<std::string> probe = {
        "cmp rax, 2 / je mivo_x25519_adx", "cmp rax, 1 / je mivo_x25519_plain",
        "cmp rax, 7 / jl .Lx25519_kind", "cmp rbx, 524544 / jne .Lx25519_kind"};
    EXPECT_EQ(jumps("mivo_x25519"), probe);
}

}  // namespace
}  // namespace mivo::codegen
