// AES-128-GCM in built programs: the published test cases, random keys, nonces and lengths
// against Python's cryptography package in both directions, and the switch that sends a
// program to the library's own code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

// Drives the generated gcm routine from built programs and compares what they print with known
// answers. Each Seal describes one call; run puts a list of them into a single program, executes
// it and cuts its output back into one hex string a call, the result followed by its 16-byte tag.
// The tests feed it fixed cases or random ones, the latter sealed by Python first and then opened
// again from the sealed bytes. Tests that expect a real result ask hasAesni beforehand, because
// the routine answers 0 on a processor without the instructions.
struct Seal {
    std::string key, nonce, aad, data;
    // When set, data is the ciphertext without its tag. The routine does not judge a tag: it
    // returns the plaintext and the tag it computed, for the caller to compare.
    bool open = false;
};

// One program making every call; a result prints as "[bytes]length", the refusal as "none".
// With noAesni the word that the probe sets is 2 before the first call.
std::vector<std::string> run(const std::vector<Seal>& calls, bool noAesni = false) {
    Harness h(true);
    Text& t = h.t();
    if (noAesni) {
        // Asking for the routine first brings in the mivo_aesni word that the store below refers
        // to. The routine probes only while that word is 0, so a 2 skips cpuid and leads straight
        // to the refusal.
        h.rt.need("gcm");
        t.MovImm(rax, 2);
        t.StoreRIP("mivo_aesni", rax);
    }
    for (size_t i = 0; i < calls.size(); i++) {
        const Seal& c = calls[i];
        // All calls share one program, so the index keeps their labels apart.
        const auto name = [&](const char* what) { return "gc" + std::to_string(i) + what; };
        // Data labels may not be empty: one spare byte after each text.
        h.p.Data.Ascii(name("k"), c.key);
        h.p.Data.Ascii(name("n"), c.nonce);
        h.p.Data.Ascii(name("a"), c.aad + "!");
        h.p.Data.Ascii(name("d"), c.data + "!");
        t.LeaRIP(rsi, name("k"));
        t.LeaRIP(rdi, name("n"));
        t.LeaRIP(r8, name("a"));
        // The lengths come from the original texts, so the spare byte is never part of the input.
        t.MovImm(r9, int32_t(c.aad.size()));
        t.LeaRIP(rdx, name("d"));
        t.MovImm(rcx, int32_t(c.data.size()));
        t.MovImm(r10, c.open ? 1 : 0);
        h.rt.call("gcm");
        const std::string some = ".Lgt_some" + std::to_string(i),
                          next = ".Lgt_next" + std::to_string(i);
        t.Test(rax, rax);
        t.Jcc(Cond::NE, some);
        h.print("none\n");
        t.Jmp(next);
        t.Label(some);
        // One copy is kept for unref whatever the printing does to rax; the second makes the
        // pushes 16 bytes, which leaves the stack alignment as it was.
        t.Push(rax);
        t.Push(rax);
        // The routine returns only a pointer, so the length is worked out here: the data plus the
        // tag.
        t.MovImm(rdx, int32_t(c.data.size() + 16));
        h.printTextAndLength();
        t.Pop(rax);
        t.Pop(rax);
        // Gives up the new string. The refusal jumps past this, as there is no object to release.
        h.rt.call("unref");
        t.Label(next);
    }
    const Ran r = h.Run();
    EXPECT_RAN_CLEANLY(r);
    std::vector<std::string> out;
    // Results are raw bytes that may themselves contain a bracket or a newline, so records are cut
    // by the length each call must give, not by searching for separators.
    std::string rest = r.out;
    for (const Seal& c : calls) {
        if (rest.rfind("none\n", 0) == 0) {
            out.push_back("none");
            rest = rest.substr(5);
            continue;
        }
        const size_t n = c.data.size() + 16;
        const std::string tail = "]" + std::to_string(n) + "\n";
        // The size is tested first, which keeps the indexing and substr in range. For empty data n
        // is 16 and the tail is "]16" and a newline, so the record takes 21 bytes.
        if (rest.size() < n + 1 + tail.size() || rest[0] != '[' ||
            rest.substr(n + 1, tail.size()) != tail) {
            ADD_FAILURE() << "unexpected output " << Hex(rest);
            // Leaves fewer results than calls, so callers have to check the size before they index
            // by call.
            break;
        }
        out.push_back(Hex(rest.substr(1, n)));
        rest = rest.substr(n + 1 + tail.size());
    }
    EXPECT_EQ(rest, "");
    return out;
}

// The mask must stay equal to the one gcm tests, with all its bits required; otherwise tests would
// be skipped needlessly or would meet "none" where they expect a result.
bool hasAesni() {
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    return (c & 0x2000202) == 0x2000202;
}

TEST(Gcm, PublishedCases) {
    if (!hasAesni()) GTEST_SKIP() << "no AES-NI here";
    const std::string zeroKey(16, 0), zeroNonce(12, 0);
    const std::string key = Unhex("feffe9928665731c6d6a8f9467308308"),
                      nonce = Unhex("cafebabefacedbaddecaf888");
    const std::string plain = Unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
    const std::string cipher =
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
        "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985";
    const std::string aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    struct Case {
        Seal in;
        std::string want;
    };
    // The 64-byte text takes one four-block step. Its first 60 bytes take three single blocks and
    // a 12-byte part instead, and the 20 bytes of additional data make one whole block and a
    // padded one of 4 bytes.
    const Case cases[] = {
        {{zeroKey, zeroNonce, "", ""}, "58e2fccefa7e3061367f1d57a4e7455a"},
        {{zeroKey, zeroNonce, "", std::string(16, 0)},
         "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {{zeroKey, zeroNonce, "", Unhex("0388dace60b6a392f328c2b971b2fe78"), true},
         std::string(32, '0') + "ab6e47d42cec13bdf53a67b21257bddf"},
        {{key, nonce, "", plain}, cipher + "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {{key, nonce, aad, plain.substr(0, 60)},
         cipher.substr(0, 120) + "5bc94fbc3221a5db94fae95ae7121a47"},
        {{key, nonce, aad, Unhex(cipher.substr(0, 120)), true},
         Hex(plain.substr(0, 60)) + "5bc94fbc3221a5db94fae95ae7121a47"},
    };
    std::vector<Seal> calls;
    for (const Case& c : cases) calls.push_back(c.in);
    const auto got = run(calls);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], cases[i].want) << i;
}

// Seals every call, checks the results against Python's AESGCM, then opens each ciphertext and
// checks that it gives back the plaintext and the same tag.
void againstPython(const std::vector<Seal>& calls) {
    // Hex carries arbitrary bytes through the script's source. encrypt returns the ciphertext with
    // the tag appended, the same layout as the routine's result.
    std::string script =
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "def seal(k, n, a, d): print(AESGCM(bytes.fromhex(k)).encrypt(bytes.fromhex(n), "
        "bytes.fromhex(d), bytes.fromhex(a)).hex())\n";
    for (const Seal& s : calls)
        script += "seal('" + Hex(s.key) + "', '" + Hex(s.nonce) + "', '" + Hex(s.aad) + "', '" +
                  Hex(s.data) + "')\n";
    // A file of its own for each test, since ctest runs them side by side.
    const std::string path = ::testing::TempDir() + "gcm_oracle_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(path) << script;
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    FILE* f = popen((std::string(python) + " " + path).c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string want;
    char buf[4096];
    for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) want.append(buf, k);
    // A missing interpreter or package shows up here as a failed exit status, not as a confusing
    // mismatch further down.
    ASSERT_EQ(pclose(f), 0) << "python3 failed";
    const auto sealed = run(calls);
    std::string got;
    for (const std::string& r : sealed) got += r + "\n";
    EXPECT_EQ(got, want);
    std::vector<Seal> opens;
    for (size_t i = 0; i < calls.size() && i < sealed.size(); i++) {
        Seal o = calls[i];
        // Two hex digits a byte: 5 bytes of data seal to 42 digits, of which the first 10 are
        // ciphertext and the last 32 the tag. The size is still the plaintext's, as data is
        // replaced only afterwards.
        o.data = Unhex(sealed[i].substr(0, 2 * o.data.size()));
        o.open = true;
        opens.push_back(o);
    }
    const auto opened = run(opens);
    ASSERT_EQ(opened.size(), opens.size());
    // The tag is the same in both directions because GHASH always runs over the ciphertext.
    for (size_t i = 0; i < opened.size(); i++)
        EXPECT_EQ(opened[i], Hex(calls[i].data) + sealed[i].substr(2 * calls[i].data.size())) << i;
}

std::string randomBytes(std::mt19937_64& g, size_t n) {
    std::string s(n, 0);
    for (char& c : s) c = char(g());
    return s;
}

TEST(Gcm, RandomLengthsAgainstPython) {
    if (!hasAesni()) GTEST_SKIP() << "no AES-NI here";
    // A fixed seed repeats the same inputs on each run. The braces below are evaluated left to
    // right, so key, nonce, additional data and data draw from the generator in that order.
    std::mt19937_64 g(38);
    std::vector<Seal> calls;
    // A length of 255, for example, passes through every path: one step of 128 bytes, one of 64,
    // three single blocks and a part of 15.
    const size_t lengths[] = {0, 1, 5, 15, 16, 17, 31, 32, 33, 47, 64, 100, 255, 1024, 1500};
    for (size_t d : lengths)
        for (size_t a : {size_t(0), size_t(5), size_t(13 + d % 40)})
            calls.push_back(
                {randomBytes(g, 16), randomBytes(g, 12), randomBytes(g, a), randomBytes(g, d)});
    againstPython(calls);
}

// The data goes eight blocks at a time, then four, then one at a time: every length up to 130
// bytes, and 4k - 1, 4k and 4k + 1 blocks (and a byte either side of 4k) further up.
TEST(Gcm, WideStepBoundariesAgainstPython) {
    if (!hasAesni()) GTEST_SKIP() << "no AES-NI here";
    std::mt19937_64 g(4);
    std::vector<size_t> lengths;
    for (size_t d = 0; d <= 130; d++) lengths.push_back(d);
    // For k = 2 these are 112, 127, 128, 129 and 144: 128 is the first length to take the
    // eight-block step, while 127 takes the four-block one, three single blocks and a part.
    for (size_t k : {2, 3, 4, 5, 16})
        for (size_t d : {64 * k - 16, 64 * k - 1, 64 * k, 64 * k + 1, 64 * k + 16})
            lengths.push_back(d);
    std::vector<Seal> calls;
    for (size_t d : lengths)
        for (size_t a : {size_t(0), size_t(1 + d % 70)})
            calls.push_back(
                {randomBytes(g, 16), randomBytes(g, 12), randomBytes(g, a), randomBytes(g, d)});
    againstPython(calls);
}

// A processor model without AES-NI and PCLMULQDQ, and one with them, under the emulator.
TEST(Gcm, TheProbeUnderQemu) {
    if (std::system("qemu-x86_64 -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no qemu-user";
    Harness h;
    const Seal s{std::string(16, 0), std::string(12, 0), "", ""};
    h.p.Data.Ascii("gq_k", s.key);
    h.p.Data.Ascii("gq_n", s.nonce + "!");
    Text& t = h.t();
    t.LeaRIP(rsi, "gq_k");
    t.LeaRIP(rdi, "gq_n");
    // Additional data and data have length 0, so these pointers only need to be valid labels;
    // nothing is read through them.
    t.LeaRIP(r8, "gq_n");
    t.Xor32(r9, r9);
    t.LeaRIP(rdx, "gq_n");
    t.Xor32(rcx, rcx);
    t.Xor32(r10, r10);
    h.rt.call("gcm");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lgq_some");
    h.print("none\n");
    t.Jmp(".Lgq_end");
    t.Label(".Lgq_some");
    t.MovImm(rdx, 16);
    h.printTextAndLength();
    t.Label(".Lgq_end");
    // This run is on the host, where the output depends on the processor, so only the error is
    // checked. The emulator then runs the program at h.Path().
    ASSERT_EQ(h.Run().error, "");
    for (auto [cpu, want] :
         {std::pair{"Nehalem", std::string("none\n")},
          {"Westmere", "[" + Unhex("58e2fccefa7e3061367f1d57a4e7455a") + "]16\n"}}) {
        FILE* f = popen(("qemu-x86_64 -cpu " + std::string(cpu) + " " + h.Path()).c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string out;
        char buf[256];
        for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, k);
        EXPECT_EQ(pclose(f), 0) << cpu;
        EXPECT_EQ(out, want) << cpu;
    }
}

// Needs no hasAesni check, since the preset word decides before any probe. The second call shows
// that the refusal lasts for the whole process.
TEST(Gcm, TheSwitchLeavesItToTheLibrary) {
    const Seal s{std::string(16, 0), std::string(12, 0), "", "abc"};
    EXPECT_EQ(run({s, s}, true), (std::vector<std::string>{"none", "none"}));
}

}  // namespace
}  // namespace mivo::codegen
