// The tls module's record cipher and key exchange in a built program, through test bridges:
// sealing and opening against SP 800-38D, and X25519 against RFC 7748, with the processor's
// AES instructions, and again under qemu as a processor without them, where the text's own
// table-driven AES and GHASH run.
#include <gtest/gtest.h>

#include <string>

#include "codegen/walk_testing.h"
#include "ir/library.h"
#include "ir/testing.h"
#include "tests/need.h"
#include "vm/certs_testing.h"

namespace mivo::codegen {
namespace {

using namespace testing;

// Runs sealing, opening and key exchange inside a built ELF and compares all it prints with the
// expected text. The fixture turns the case table into one source program, extending want_ in step
// with the prints, then compiles and builds it afresh for each test. Its two tests differ in the
// processor that runs the program: the host's, or one emulated by qemu. The last test stands apart
// and takes both its program and its answers from a Python script's output.
support::Result<ir::Program> compileWithTls(const std::string& source) {
    auto modules = ir::testing::ParseModules({{"main.mivo", source}});
    if (!modules) return modules.error();
    ir::LibrarySetup setup;
    // The program calls the first name of a row and reaches the tls.mivo function in the third:
    // seal runs fast_seal.
    setup.table = &ir::StandardLibrary();
    setup.bridges = {{"seal", "tls.mivo", "fast_seal", ""},
                     {"open", "tls.mivo", "fast_open", ""},
                     {"x25519", "tls.mivo", "x25519", ""}};
    return std::move(ir::CompileWithLibrary(setup, modules.value()).result);
}

// Hex keeps arbitrary bytes out of the source text; the built program decodes them as it runs.
std::string lit(const std::string& hex) {
    return "\"" + hex + "\".unhex()";
}

// Every field is hex. sealed is the ciphertext followed by the 16-byte tag: 60 bytes of plain seal
// to 76, and an empty plain leaves the tag alone.
struct Case {
    std::string key, nonce, aad, plain, sealed;
};

const Case kCases[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
    {"8edb224a6b248a1e924e8fd0ae2e1a94", "92a3305f188cb610900f9e34", "3e14934c867ee057ba72499bfa",
     "7fae886dc6507795ec745c4c3fcb2eb2c7",
     "867467a9932e64f41f7209748a8460e0fe71e634c7af03fae5ae45db3e48db1c3d"},
};

class BuiltTls : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string text;
        for (const Case& c : kCases) {
            const std::string args = lit(c.key) + ", " + lit(c.nonce) + ", " + lit(c.aad) + ", ";
            text += "print(seal(" + args + lit(c.plain) + ").hex())\n";
            text += "print(open(" + args + lit(c.sealed) + ").hex())\n";
            // One bit of the tag changed: nothing opens.
            std::string bad = c.sealed;
            // The last digit becomes 0, or 1 where it was 0, so it always changes and the length
            // stays the same: 455a turns into 4550.
            bad.back() = bad.back() == '0' ? '1' : '0';
            text += "print(open(" + args + lit(bad) + ") == \"\")\n";
            // One line for each print above, in the same order; an empty plain still adds its
            // blank line.
            want_ += c.sealed + "\n" + c.plain + "\ntrue\n";
        }
        const std::string alice =
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
        const std::string bob = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
        text += "print(x25519(" + lit(alice) + ", \"\").hex())\n";
        text += "print(x25519(" + lit(alice) + ", " + lit(bob) + ").hex())\n";
        want_ +=
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a\n"
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742\n";
        auto program = compileWithTls(text);
        ASSERT_FALSE(program.error()) << program.error().Message();
        auto elf = BuildELF(program.value());
        ASSERT_FALSE(elf.error()) << elf.error().Message();
        // A fatal failure above keeps the test body from running, so no test starts with an empty
        // elf_.
        elf_ = elf.value();
    }
    std::string elf_, want_;
};

TEST_F(BuiltTls, SealOpenAndX25519) {
    const testing::Run r = RunELF(elf_);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want_);
}

TEST_F(BuiltTls, WithoutAesInstructions) {
    MIVO_NEED(Shell("command -v qemu-x86_64 >/dev/null") == 0, "qemu-x86_64 is not installed");
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    WriteAll(s.dir + "/p", elf_, 0755);
    // d opens a single quote that each use closes after the file name, so a directory with spaces
    // stays one shell word.
    const std::string d = "'" + s.dir + "/";
    const int status =
        Shell("qemu-x86_64 -cpu Nehalem " + d + "p' >" + d + "out' 2>" + d + "err' </dev/null");
    EXPECT_EQ(ReadAll(s.dir + "/err"), "");
    EXPECT_EQ(status, 0);
    // The expected text is that of the native run, so both implementations must agree on every
    // byte.
    EXPECT_EQ(ReadAll(s.dir + "/out"), want_);
}

// The inversions under signing and the affine coordinates, against Python's, as built
// programs run them.
TEST(BuiltTlsNumbers, InversesModuloTheFieldsAndOrdersAreWhatPythonFinds) {
    Scratch s;
    ASSERT_FALSE(s.dir.empty());
    ASSERT_EQ(Shell("/usr/bin/python3 " MIVO_VM_TESTDATA "/certs_peer.py inverses >'" + s.dir +
                    "/cases'"),
              0);
    const vm::testing::InverseProgram c = vm::testing::InverseCases(ReadAll(s.dir + "/cases"));
    // Without this check, a script that wrote nothing could let an empty expectation match an
    // empty output.
    ASSERT_FALSE(c.want.empty());
    auto modules = ir::testing::ParseModules({{"main.mivo", c.program}});
    ASSERT_TRUE(modules.ok());
    ir::LibrarySetup setup;
    // The table and bridges come from the vm tests' helpers here, not from compileWithTls, because
    // the generated program is written against them.
    setup.table = &vm::testing::TlsTestTable();
    setup.bridges = vm::testing::TlsBridges();
    auto program = std::move(ir::CompileWithLibrary(setup, modules.value()).result);
    ASSERT_FALSE(program.error()) << program.error().Message();
    auto elf = BuildELF(program.value());
    ASSERT_FALSE(elf.error()) << elf.error().Message();
    const testing::Run r = RunELF(elf.value());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
}

}  // namespace
}  // namespace mivo::codegen
