// The tls module's public-key half through test bridges: big numbers, RSA, P-256 and P-384
// against libcrypto and Python's cryptography, the reading of certificates (every one of
// Debian's bundle), and the check of a server's chain with its messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ir/library.h"
#include "ir/testing.h"
#include "support/format.h"
#include "vm/certs_testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

// Compiles the program with the bridges and runs it; with text set, the library's fast_
// functions run their Mivo text instead of the native code.
testing::Outcome run(const std::string& program, bool text = false) {
    // A program that can't be parsed or compiled records a failure here and returns an empty
    // outcome, so the caller goes on and its own comparison of the output usually fails too. The
    // failure message for a parse error is the program itself.
    auto parsed = ir::testing::ParseModules({{"main.mivo", program}});
    EXPECT_TRUE(parsed.ok()) << program;
    if (!parsed.ok()) return {};
    ir::LibrarySetup setup;
    setup.table = &testing::TlsTestTable();
    setup.bridges = testing::TlsBridges();
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    // error() is only asked for when the compile failed, so the ternary keeps a good result from
    // being read as an error.
    EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().Message());
    if (!c.result.ok()) return {};
    ir::Program p = std::move(c.result).value();
    if (text) {
        // The flag is cleared on the compiled program, after the library is in it, so both modes
        // go through the same parse and compile and differ only in which body a fast_ function
        // runs.
        for (ir::Func& f : p.Funcs) f.Fast = false;
    }
    return testing::Run(p);
}

// The output of a command.
std::string output(const std::string& cmd) {
    // Only standard output is caught. The exit status isn't looked at, and a command that can't
    // start gives an empty text, so a caller must check for itself that something came back, or
    // two empty texts could compare as equal.
    std::string out;
    std::FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// A newline at the end adds no empty line: "a\nb\n" gives two lines. An empty text gives none, so
// the callers that take .at(0) throw when their command printed nothing.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The certificates and signatures of testdata/certs_peer.py, made once for all tests.
class Certs : public ::testing::Test {
  protected:
    // gtest runs this once before the first test of the class. The script writes its PEM files
    // into dir_ and prints key=value lines, which fill the manifest; the tests then only read
    // both.
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time from deleting each other's
        // directory in the next step.
        dir_ = ::testing::TempDir() + "mivo_certs_" + std::to_string(getpid());
        output("rm -rf " + dir_ + " && mkdir -p " + dir_);
        for (const std::string& l :
             lines(output("/usr/bin/python3 " MIVO_VM_TESTDATA "/certs_peer.py " + dir_))) {
            // The split is at the first '=', because a value may hold more of them: a pin ends in
            // base64 padding, so "pin.self=sha256//...=" must keep its last character. Lines
            // without '=' are passed over.
            const size_t eq = l.find('=');
            if (eq != std::string::npos) manifest_[l.substr(0, eq)] = l.substr(eq + 1);
        }
    }
    static void TearDownTestSuite() { output("rm -rf " + dir_); }
    static std::string path(const std::string& name) { return dir_ + "/" + name; }
    // A missing key marks the test as failed but doesn't stop it; the empty text then goes into
    // the program. Callers therefore ask only for keys that their case really uses.
    static std::string get(const std::string& key) {
        auto it = manifest_.find(key);
        EXPECT_NE(it, manifest_.end()) << key;
        return it == manifest_.end() ? "" : it->second;
    }
    // These are static because gtest makes a new fixture object for each test, while the files and
    // the manifest must outlive them all.
    static inline std::string dir_;
    static inline std::map<std::string, std::string> manifest_;
};

TEST_F(Certs, ChainsOfEveryKindAreAcceptedAndBrokenOnesFailWithTheirMessage) {
    // Without this stop, a script that failed would show up as dozens of wrong messages further
    // down instead of one clear cause.
    ASSERT_FALSE(get("th").empty()) << "the peer script made nothing";
    // Rows give the fields in this order and may stop early; the defaults then mean the label's
    // own files, signature and scheme, with no pins and no trusted file.
    struct Case {
        std::string label;  // the files label.chain.pem and label.roots.pem
        std::string host;
        std::string want;
        std::string sig = "";      // the signature's key in the manifest, if not sig.label
        std::string scheme = "";   // a scheme in place of the manifest's
        std::string pins = "[]";   // a Mivo list
        std::string trusted = "";  // a file of trusted certificates
        std::string roots = "";    // a file of roots in place of label.roots.pem
    };
    const std::string host = "a.example.test";
    const std::string what = "the certificate of a.example.test";
    const std::string pinSelf = get("pin.self");
    // The order matters: each row prints one line, and the loop at the end uses the line's index
    // to find its row again. Most refusals are checked by their whole message, so a changed
    // wording in the module must be changed here too.
    const Case cases[] = {
        {"rsa2048", host, "accepted"},
        {"rsa3072", host, "accepted"},
        {"rsa4096", host, "accepted"},
        {"p256", host, "accepted"},
        {"p384", host, "accepted"},
        // The intermediate sent by the server; a wildcard name and an address.
        {"mid", "b.example.test", "accepted"},
        {"mid", "10.0.0.1", "accepted"},
        {"nomid", "b.example.test",
         "the certificate of b.example.test isn't signed by an authority this computer trusts "
         "(self-signed? use trust(\"its.pem\") or pin(...))"},
        {"expired", host, what + " expired on 2020-01-01"},
        {"early", host, what + " isn't valid until 2030-01-01"},
        {"name", host, what + " isn't for that name (it is for b.example.test, 10.0.0.1)"},
        {"client", host, what + " isn't meant for servers"},
        {"critical", host, what + " has a critical extension Mivo doesn't know (2a0304)"},
        {"issuer", host,
         what + " isn't signed by an authority this computer trusts (self-signed? use "
                "trust(\"its.pem\") or pin(...))"},
        {"badsig", host,
         what + " isn't signed by an authority this computer trusts (self-signed? use "
                "trust(\"its.pem\") or pin(...))",
         "sig.cv", "1027"},
        {"cv", host,
         "the TLS handshake with a.example.test:443 failed: the server doesn't hold the key of "
         "its certificate (its signature doesn't fit)",
         "sig.badcv"},
        {"cv", host,
         "cannot check the certificate of a.example.test: its key (ec256) or signature (2052) "
         "is of a kind Mivo can't check yet",
         "", "2052"},
        {"ed25519", host,
         "cannot check the certificate of a.example.test: its key (the key type 2b6570) or "
         "signature (2055) is of a kind Mivo can't check yet"},
        {"p521", host,
         "cannot check the certificate of a.example.test: its key (the curve 2b81040023) or "
         "signature (1539) is of a kind Mivo can't check yet"},
        {"shortkey", host,
         "cannot check the certificate of a.example.test: its key (an EC key that can't be read) "
         "or signature (1027) is of a kind Mivo can't check yet"},
        {"sha224", host,
         "cannot check the certificate of a.example.test: it is signed with an algorithm Mivo "
         "can't check yet (2a8648ce3d040301)"},
        {"notca", host, what + " is signed by a certificate that isn't an authority"},
        {"oldmid", host,
         what + " is signed by an authority whose certificate expired on 2019-06-30"},
        {"deep", host, what + " has too long a chain of authorities"},
        {"cv", host,
         "cannot check the certificate of a.example.test: found no trusted authorities on this "
         "computer (looked in the test's roots); give them with SSL_CERT_FILE, or use trust(...) "
         "or pin(...)",
         "", "", "[]", "", "none.pem"},
        // Self-signed and expired, for another name: trusted or pinned it is accepted.
        {"self", host, what + " expired on " + get("self.after"), "", "", "[]", "", "none.pem"},
        {"self", host, "accepted", "", "", "[]", "self.pem"},
        {"self", host, "accepted", "", "", "[\"" + pinSelf + "\"]"},
        {"p256", host,
         "the key of a.example.test is " + get("pin.p256") + ", not the pinned " + pinSelf, "", "",
         "[\"" + pinSelf + "\"]"},
        {"p256", host,
         "the key of a.example.test is " + get("pin.p256") + ", which isn't one of the pinned keys",
         "", "", "[\"" + pinSelf + "\", \"" + get("pin.p384") + "\"]"},
        {"", host,
         "the TLS handshake with a.example.test:443 failed: the server sent no certificate",
         "sig.cv", "1027", "[]", "", "none.pem"},
    };
    // All rows go into one program, so the compile is paid once for each mode and not once for
    // each row.
    std::string program, want;
    for (const Case& c : cases) {
        // An empty label stands for a server that sends no certificate. That row names its
        // signature, scheme and roots itself, so the word "none" put in here never reaches the
        // manifest as a key.
        const std::string label = c.label.empty() ? "none" : c.label;
        const std::string chain = c.label.empty() ? "none.pem" : label + ".chain.pem";
        const std::string roots = c.roots.empty() ? label + ".roots.pem" : c.roots;
        // get is called only for the key that is used. The badsig row, for example, borrows
        // "sig.cv" and gives its own scheme, so it needs neither a sig.badsig nor a scheme.badsig
        // in the manifest.
        const std::string sig = get(c.sig.empty() ? "sig." + label : c.sig);
        const std::string scheme = c.scheme.empty() ? get("scheme." + label) : c.scheme;
        // Without a trusted file the call gets an empty Mivo string literal; otherwise it gets an
        // expression that reads the file while the program runs.
        const std::string trusted =
            c.trusted.empty() ? "\"\"" : "file(\"" + path(c.trusted) + "\").read()";
        // Host, signature and paths are put between quotes as they are, so none may hold a quote.
        // The scheme and the pins go in bare, as a Mivo number and a Mivo list.
        program += "print(check(\"" + c.host + "\", file(\"" + path(chain) + "\").read(), " +
                   scheme + ", \"" + sig + "\", " + c.pins + ", " + trusted + ", file(\"" +
                   path(roots) + "\").read()))\n";
        want += c.want + "\n";
    }
    // The natives, and the text that built programs run.
    for (bool text : {false, true}) {
        const testing::Outcome o = run(program, text);
        EXPECT_EQ(o.err, "");
        const std::vector<std::string> got = lines(o.out), wanted = lines(want);
        // This must stop the test: the loop below indexes wanted and cases by the lines of got. A
        // run that breaks off early gives fewer lines, and the output printed here shows how far
        // it came.
        ASSERT_EQ(got.size(), wanted.size()) << o.out;
        for (size_t k = 0; k < got.size(); k++) {
            // Comparing line by line, not as one text, lets a failure name the row and the host it
            // belongs to.
            EXPECT_EQ(got[k], wanted[k])
                << cases[k].label << " for " << cases[k].host << (text ? " (text)" : "");
        }
    }
}

// Gives a Mivo expression, not bytes: "0b" becomes "0b".unhex() in the program's text. The
// argument must be plain hex digits, since nothing is escaped.
std::string hexArg(const std::string& h) {
    return "\"" + h + "\".unhex()";
}

TEST(BigNumbers, PowersAndCurveEdgesGiveTheSameInNativesAndText) {
    // The order of P-256's group, then its field prime and the two coordinates of its base point
    // G. They serve as expected values, since the public key of the scalar 1 is G itself, and as
    // limits, since a scalar or a coordinate must lie below them.
    const std::string n256 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
    const std::string p256 = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
    const std::string gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
    const std::string gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    // The base point of P-384, x followed by y with 96 hex digits each, in the joined form that
    // ecPublic is expected to give.
    const std::string g384 =
        "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e38"
        "72760ab73617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d"
        "7a431d7c90ea0e5f";
    // Scalars for P-256 are written in full width, 64 digits or 32 bytes; the row for P-384 pads
    // its own to 96 digits.
    const std::string one = std::string(62, '0') + "01";
    const std::string two = std::string(62, '0') + "02";
    const std::string h = std::string(64, '5');
    // A 2048-bit odd modulus, a base below it and a long exponent; the power is Python's.
    std::string mod = "c5", base = "3b", exp = "01";
    const char* hex = "0123456789abcdef";
    // The digits follow a fixed formula, so each run tests the same numbers. For k = 0 the modulus
    // gets "35" and for k = 1 "a2", so it starts c535a2. With the first byte it has 256 bytes, and
    // its first byte c5 is above the base's 3b, which keeps the base below the modulus.
    for (int k = 0; k < 255; k++) {
        mod += std::string{hex[(k * 7 + 3) % 16], hex[(k * 13 + 5) % 16]};
        base += std::string{hex[(k * 11 + 1) % 16], hex[(k * 5 + 9) % 16]};
        // The exponent stops after 40 rounds, at 41 bytes with its first one: long enough to go
        // through many squarings, yet much shorter than the modulus.
        if (k < 40) exp += std::string{hex[(k * 3 + 2) % 16], hex[(k * 9 + 4) % 16]};
    }
    // The last digit is set to an odd one whatever the formula gave, because modexp is expected to
    // give nothing for an even modulus, as the row with 0c shows.
    mod.back() = '7';
    // The format pads to 512 digits, the 256 bytes of the modulus, because modexp gives its result
    // as wide as the modulus, leading zeros included.
    const std::string power = lines(output("/usr/bin/python3 -c \"print('%0512x' % pow(0x" + base +
                                           ", 0x" + exp + ", 0x" + mod + "))\""))
                                  .at(0);
    // The arguments that most ecdsa rows share after the curve: G as the public key and the hash
    // h. It ends in a comma so that a row only adds r and s.
    const std::string g = hexArg(gx) + ", " + hexArg(gy) + ", " + hexArg(h) + ", ";
    // The small modexp rows can be followed by hand: 3^5 = 243 = 22 * 11 + 1, so the result is 01.
    // The modulus 00000b gives three bytes, 000003, and an empty exponent counts as 0 and gives 1.
    // An even modulus, a base not below the modulus and an empty modulus are all expected to give
    // an empty text.
    struct Case {
        std::string call;
        std::string want;
    } cases[] = {
        {"modexp(" + hexArg(base) + ", " + hexArg(exp) + ", " + hexArg(mod) + ").hex()", power},
        {"modexp(\"03\".unhex(), \"05\".unhex(), \"0b\".unhex()).hex()", "01"},
        {"modexp(\"03\".unhex(), \"01\".unhex(), \"00000b\".unhex()).hex()", "000003"},
        {"modexp(\"03\".unhex(), \"\", \"0b0b\".unhex()).hex()", "0001"},
        {"modexp(\"03\".unhex(), \"05\".unhex(), \"0c\".unhex()).hex()", ""},
        {"modexp(\"0b\".unhex(), \"05\".unhex(), \"0b\".unhex()).hex()", ""},
        {"modexp(\"\", \"05\".unhex(), \"\").hex()", ""},
        {"ecPublic(256, " + hexArg(one) + ").hex()", gx + gy},
        {"ecPublic(384, " + hexArg(std::string(94, '0') + "01") + ").hex()", g384},
        {"ecPublic(256, " + hexArg(std::string(64, '0')) + ").hex()", ""},
        {"ecPublic(256, " + hexArg(n256) + ").hex()", ""},
        // r or s of 0 or of the order, a key off the curve or not below p, another curve.
        {"ecdsa(256, " + g + "\"\", " + hexArg(one) + ")", "false"},
        {"ecdsa(256, " + g + hexArg(n256) + ", " + hexArg(one) + ")", "false"},
        {"ecdsa(256, " + g + hexArg(one) + ", " + hexArg(n256) + ")", "false"},
        {"ecdsa(256, " + hexArg(gx) + ", " + hexArg(one) + ", " + hexArg(h) + ", " + hexArg(one) +
             ", " + hexArg(one) + ")",
         "false"},
        {"ecdsa(256, " + hexArg(p256) + ", " + hexArg(gy) + ", " + hexArg(h) + ", " + hexArg(one) +
             ", " + hexArg(one) + ")",
         "false"},
        {"ecdsa(521, " + g + hexArg(one) + ", " + hexArg(one) + ")", "false"},
        // ECDH with d = 2 gives the x of 2G; a point not 0x04 or off the curve gives nothing.
        {"p256(" + hexArg(two) + ", " + hexArg("04" + gx + gy) + ").hex() == ecPublic(256, " +
             hexArg(two) + ").hex().part(0, 64)",
         "true"},
        {"p256(" + hexArg(one) + ", \"\").hex()", "04" + gx + gy},
        {"p256(" + hexArg(two) + ", " + hexArg("02" + gx + gy) + ").hex()", ""},
        {"p256(" + hexArg(two) + ", " + hexArg("04" + gx + gx) + ").hex()", ""},
    };
    std::string program, want;
    for (const Case& c : cases) {
        program += "print(" + c.call + ")\n";
        want += c.want + "\n";
    }
    for (bool text : {false, true}) {
        // Both modes are held to the same expected text, so a difference between the native code
        // and the Mivo text fails in at least one of them, also in the refusals at the edges.
        const testing::Outcome o = run(program, text);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, want) << (text ? "text" : "natives");
    }
}

// The inversions that signing and the affine coordinates rest on, against Python's.
TEST(BigNumbers, InversesModuloTheFieldsAndOrdersAreWhatPythonFinds) {
    const testing::InverseProgram c = testing::InverseCases(
        output("/usr/bin/python3 " MIVO_VM_TESTDATA "/certs_peer.py inverses"));
    // If Python printed nothing, an empty program output could match an empty expectation; this
    // stops the test before that.
    ASSERT_FALSE(c.want.empty());
    const testing::Outcome o = run(c.program);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.want);
}

TEST(Certificates, EveryCertificateOfDebiansBundleReadsAsPythonReadsIt) {
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    // The file is opened only to learn whether it can be read. A system without this bundle skips
    // the test instead of failing it.
    if (std::FILE* f = std::fopen(bundle, "r")) {
        std::fclose(f);
    } else {
        GTEST_SKIP() << "no " << bundle;
    }
    const std::string want =
        output(std::string("/usr/bin/python3 " MIVO_VM_TESTDATA "/certs_peer.py bundle ") + bundle);
    // A floor against a script that fails early: without it, two empty or very short texts could
    // agree and the test would pass having read next to nothing.
    ASSERT_GT(lines(want).size(), 100u);
    // The bundle is read and taken apart by Mivo itself, and the whole output is compared with
    // Python's, so the order of the certificates counts as well.
    const testing::Outcome o =
        run(std::string("bundle(file(\"") + bundle + "\").read()).walk(l) {\n    print(l)\n}\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, want);
}

TEST(Certificates, DerThatCantBeReadAndFilesAndPinsThatArentWhatTheyShouldBe) {
    // File names are added straight to this, so it relies on the directory ending in a slash.
    const std::string dir = ::testing::TempDir();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the program reads it.
    std::ofstream(dir + "mivo_none.pem") << "no certificates here\n";
    std::ofstream(dir + "mivo_bad.pem")
        << "-----BEGIN CERTIFICATE-----\nMAM=\n-----END CERTIFICATE-----\n";
    // The first rows break DER's lengths. In 3005020100 the header promises 5 bytes and 3 follow,
    // so it ends too early; in 3082ff the length itself should take two bytes and only one is
    // there, so the length can't be read.
    struct Case {
        std::string call;
        std::string want;
    } cases[] = {
        {"parse(\"30\".unhex())", "invalid certificate: it ends too early"},
        {"parse(\"3005020100\".unhex())", "invalid certificate: it ends too early"},
        {"parse(\"3084000000010000\".unhex())", "invalid certificate: a length that can't be read"},
        {"parse(\"3080\".unhex())", "invalid certificate: a length that can't be read"},
        {"parse(\"3082ff\".unhex())", "invalid certificate: a length that can't be read"},
        // A validity whose first time has only 10 digits.
        {"parse("
         "\"302f3025020101300030003018170a39393031303130303030170a393930313031303030303000300030030"
         "6012a030100\".unhex())",
         "invalid certificate: a time that can't be read"},
        {"trustFile(\"" + dir + "mivo_none.pem\")",
         "no certificates in " + dir +
             "mivo_none.pem (it should have -----BEGIN CERTIFICATE----- blocks)"},
        {"trustFile(\"" + dir + "mivo_bad.pem\")", "invalid certificate: it ends too early"},
        {"trustFile(\"" + dir + "mivo_missing.pem\")",
         "file not found: " + dir + "mivo_missing.pem"},
        {"pinKey(\"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\")", "good"},
        {"pinKey(\"sha1//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\")",
         "invalid pin \"sha1//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\": it is sha256// and "
         "the "
         "base64 of 32 bytes (the error of a wrong pin shows the right one)"},
        {"pinKey(\"sha256//47DEQpj8HBSa\")",
         "invalid pin \"sha256//47DEQpj8HBSa\": it is sha256// and the base64 of 32 bytes (the "
         "error of a wrong pin shows the right one)"},
        {"pinKey(\"sha256//not base64!\")",
         "invalid pin \"sha256//not base64!\": it is sha256// and the base64 of 32 bytes (the "
         "error of a wrong pin shows the right one)"},
    };
    std::string program, want;
    for (const Case& c : cases) {
        // Each case prints exactly one line, either the result of the call or the message of the
        // error that try put into e. This keeps the output in step with want.
        program += "e: error = nil\ntry e {\n    print(" + c.call +
                   ")\n}\nif e != nil {\n    print(e.message)\n}\n";
        want += c.want + "\n";
    }
    // One e for the whole program.
    for (size_t at = program.find("e: error = nil\n", 1); at != std::string::npos;
         at = program.find("e: error = nil\n", at + 1)) {
        // The 15 characters are the declaration with its newline. The search began at 1, so the
        // declaration at position 0 stays and the later ones become assignments. They must still
        // set nil, or the error of one case would be printed again after the next.
        program.replace(at, 15, "e = nil\n");
    }
    const testing::Outcome o = run(program);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, want);
}

// Certificates with bytes changed, cut or doubled read or fail with a message of their own; none
// stops the run.
TEST(Certificates, DamagedCertificatesFailCleanly) {
    // If the file is missing, the text stays empty, neither marker is found and the test is
    // skipped below.
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const size_t from = text.find("-----BEGIN CERTIFICATE-----");
    const size_t to = text.find("-----END CERTIFICATE-----");
    if (from == std::string::npos || to == std::string::npos) GTEST_SKIP() << "no bundle";
    // 28 is the 27 characters of the BEGIN line and its newline, so the body starts with the first
    // base64 digit.
    std::string body = text.substr(from + 28, to - from - 28);
    // Without its line breaks the base64 is a single word, which the shell hands to Python as one
    // argument.
    std::erase(body, '\n');
    const std::string der = lines(output("/usr/bin/python3 -c 'import base64,sys; "
                                         "print(base64.b64decode(sys.argv[1]).hex())' " +
                                         body))
                                .at(0);
    // Makes sure that a real certificate came back, more than 100 bytes in hex, before random
    // places in it are chosen.
    ASSERT_GT(der.size(), 200u);
    // The fixed seed gives the same damage in each run, so a failure can be repeated. Adding or
    // removing a call to rng shifts all the cases after it.
    std::mt19937 rng(124);
    std::string program = "n: int = 0\n";
    const int count = 300;
    for (int k = 0; k < count; k++) {
        std::string d = der;
        // A byte index doubled into an index of hex digits: byte 5 starts at digit 10. The offset
        // must stay even, or a cut could leave half a byte and the damage would be to the hex and
        // not to the certificate.
        const size_t at = 2 * (rng() % (d.size() / 2));
        switch (k % 3) {
            case 0:  // a byte changed
                // The new byte can happen to equal the old one; the certificate then still reads,
                // which counts as a good outcome below.
                d.replace(at, 2, support::Format("%02x", int(rng() % 256)));
                break;
            case 1:  // cut short
                // The offset can be 0, so an empty certificate is a possible case too.
                d.resize(at);
                break;
            default:  // a piece doubled
                // Copies 1 to 8 bytes in front of themselves, which makes the contents longer than
                // the lengths around them say. Near the end substr takes only what is left.
                d.insert(at, d.substr(at, 2 * (1 + rng() % 8)));
        }
        // A certificate that reads and one that is refused with the module's own message both add
        // to n. Any other result is printed, so it spoils the output and shows what it was.
        program += "r: str = parse(" + hexArg(d) +
                   ")\nif r == \"parsed\" || r.starts(\"invalid certificate: \") {\n    n = n + "
                   "1\n} else {\n    print(r)\n}\n";
        // Only the first round may declare r; rfind finds the declaration just added, and later
        // rounds turn its 9 characters into an assignment.
        program.replace(program.rfind("r: str = "), 9, k == 0 ? "r: str = " : "r = ");
    }
    program += "print(n)\n";
    const testing::Outcome o = run(program);
    EXPECT_EQ(o.err, "");
    // The output is the count alone only if each of the 300 cases was counted and the run reached
    // its end.
    EXPECT_EQ(o.out, std::to_string(count) + "\n");
}

TEST(Certificates, NamesFitByWholeNameOneWildcardLabelOrAddress) {
    // The rows fix the rules: a wildcard stands for exactly one label that isn't empty, so
    // a.example.test fits but a.b.example.test, example.test and .example.test don't. Upper case
    // and a dot at the host's end make no difference. An address fits only through ips, even when
    // names holds the same text.
    struct Case {
        std::string host;
        std::string names, ips;
        bool want;
    } cases[] = {
        {"a.example.test", "[\"*.example.test\"]", "[]", true},
        {"A.Example.Test.", "[\"*.example.test\"]", "[]", true},
        {"a.b.example.test", "[\"*.example.test\"]", "[]", false},
        {"example.test", "[\"*.example.test\"]", "[]", false},
        {".example.test", "[\"*.example.test\"]", "[]", false},
        {"example.test", "[\"www.example.test\", \"example.test\"]", "[]", true},
        {"10.0.0.1", "[\"10.0.0.1\"]", "[]", false},
        {"10.0.0.1", "[]", "[\"10.0.0.1\"]", true},
        {"10.0.0.2", "[]", "[\"10.0.0.1\"]", false},
        {"host.test", "[]", "[\"10.0.0.1\"]", false},
    };
    std::string program, want;
    for (const Case& c : cases) {
        program += "print(fits(\"" + c.host + "\", " + c.names + ", " + c.ips + "))\n";
        want += c.want ? "true\n" : "false\n";
    }
    const testing::Outcome o = run(program);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, want);
}

TEST(Certificates, RootsComeFromTheFileSslCertFileNamesOrTheFirstBundleThatExists) {
    const std::string dir = ::testing::TempDir();
    const std::string two = dir + "mivo_two_roots.pem";
    {
        std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        const std::string end = "-----END CERTIFICATE-----\n";
        const size_t first = text.find(end);
        // Passes a failed search on as it is, because npos + 1 would wrap round to 0 and start
        // again at the beginning.
        const size_t second = first == std::string::npos ? first : text.find(end, first + 1);
        if (second == std::string::npos) GTEST_SKIP() << "no bundle to take two roots from";
        // Everything up to the end of the second END line is kept, so the new file holds exactly
        // two certificates.
        std::ofstream(two) << text.substr(0, second + end.size());
    }
    // The expected line is the number of certificates, twice, and then the places that were looked
    // in. A file named by SSL_CERT_FILE that doesn't exist gives 0 and only its own name: the
    // system's bundles aren't tried in its place.
    struct Case {
        const char* env;  // SSL_CERT_FILE, or nothing
        std::string want;
    } cases[] = {
        {two.c_str(), "2 2 " + two},
        {"/nonexistent/roots.pem", "0 0 /nonexistent/roots.pem"},
        {nullptr,
         "144 144 /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
         "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem, "
         "/etc/ssl/cert.pem"},
    };
    const std::string count =
        output("grep -c 'BEGIN CERTIFICATE' /etc/ssl/certs/ca-certificates.crt");
    const std::string inBundle = count.substr(0, count.find('\n'));
    // The first 7 characters, "144 144", only hold the place for this machine's own count, which
    // grep found in the bundle. The index 2 ties this to the row without SSL_CERT_FILE, so a new
    // row must not go in before it.
    cases[2].want.replace(0, 7, inBundle + " " + inBundle);
    for (const Case& c : cases) {
        if (c.env) {
            setenv("SSL_CERT_FILE", c.env, 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
        const testing::Outcome o = run("print(roots())\n");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, c.want + "\n") << (c.env ? c.env : "no SSL_CERT_FILE");
    }
    // Leaves the variable unset for the tests that run later in this process.
    unsetenv("SSL_CERT_FILE");
}

// Splits at white space of any length, so an empty field would vanish and move the ones after it.
// The callers read f[0] without a check, so a record must hold at least its kind.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

// A hex text with its first digit changed.
std::string flipped(std::string h) {
    // The result differs from the input and keeps its length: "0f" becomes "1f" and "a3" becomes
    // "03". A forgery made this way is refused for its value, not for its size. The text must not
    // be empty.
    h[0] = h[0] == '0' ? '1' : '0';
    return h;
}

// Keys and signatures from Python; Mivo's signatures go back to Python to be verified.
class Signatures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        records_ = lines(output("/usr/bin/python3 " MIVO_VM_TESTDATA "/certs_peer.py sigs"));
    }
    static inline std::vector<std::string> records_;
};

TEST_F(Signatures, PythonsVerifyInMivoAndForgeriesDoNot) {
    std::string program, want;
    for (const std::string& r : records_) {
        const std::vector<std::string> f = fields(r);
        if (f[0] == "ecsig") {
            // Each record is used twice, as it came and with the first digit of its hash changed;
            // the key, r and s stay the same, so only the hash can make the second one fail.
            for (bool forged : {false, true}) {
                program += "print(ecdsa(" + f[1] + ", " + hexArg(f[2]) + ", " + hexArg(f[3]) +
                           ", " + hexArg(forged ? flipped(f[5]) : f[5]) + ", " + hexArg(f[6]) +
                           ", " + hexArg(f[7]) + "))\n";
                want += forged ? "false\n" : "true\n";
            }
        } else if (f[0] == "weaksig") {
            // Refused before any power: the signature counts as not verifying.
            for (const char* how : {"pss", "pkcs1"}) {
                // The same weak record goes through both RSA checks, since neither may accept it.
                program += std::string("print(") + how + "(" + hexArg(f[1]) + ", " + hexArg(f[2]) +
                           ", " + f[3] + ", " + hexArg(f[4]) + ", " + hexArg(f[5]) + "))\n";
                want += "false\n";
            }
        } else if (f[0] == "psssig" || f[0] == "pkcs1sig") {
            for (bool forged : {false, true}) {
                // The two RSA kinds have the same fields and differ only in the function called.
                // The forged call changes f[4] and leaves the key and the rest alone.
                program += std::string("print(") + (f[0] == "psssig" ? "pss" : "pkcs1") + "(" +
                           hexArg(f[1]) + ", " + hexArg(f[2]) + ", " + f[3] + ", " +
                           hexArg(forged ? flipped(f[4]) : f[4]) + ", " + hexArg(f[5]) + "))\n";
                want += forged ? "false\n" : "true\n";
            }
        }
    }
    // With no records both the program and want would be empty, and the comparison would pass
    // without checking a signature.
    ASSERT_FALSE(program.empty()) << "the peer script made nothing";
    for (bool text : {false, true}) {
        const testing::Outcome o = run(program, text);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, want) << (text ? "text" : "natives");
    }
}

// The text checks its CRT signature with the public exponent before it gives it out: a key whose
// primes don't make its modulus (a damaged file) signs nothing.
TEST_F(Signatures, ATextSignatureThatDoesntCheckOutIsRefused) {
    for (const std::string& r : records_) {
        const std::vector<std::string> f = fields(r);
        if (f[0] != "rsa") continue;
        std::string args;
        // Fields 2 to 9 are the key's eight arguments. f[5] takes the place of f[6], so the key
        // holds one prime twice and the product no longer fits the modulus.
        for (size_t k = 2; k < 10; k++) args += hexArg(k == 6 ? f[5] : f[k]) + ", ";
        const testing::Outcome o =
            run("e: error = nil\ntry e {\n    s: str = pssSign(" + args + "256, " +
                    hexArg(std::string(64, 'a')) + ")\n}\nprint(\"${e.code} ${e.message}\")\n",
                true);
        // e is declared outside the try so that it can be read after it. Both the code and the
        // message are compared, and the program's error output appears only if they differ.
        EXPECT_EQ(o.out, "14 an RSA signature didn't check out\n") << o.err;
        // One damaged key is enough; the FAIL below is reached only when no record was an RSA key.
        return;
    }
    FAIL() << "the peer script made no RSA key";
}

TEST_F(Signatures, MivosVerifyInPython) {
    // Built by repeating one hex digit: 64 digits are 256 bits. Signing takes a finished hash, so
    // it needs no message behind it.
    const std::string hash256(64, 'a'), hash384(96, 'b'), hash512(128, 'c');
    std::string program, wantKeys;
    for (const std::string& r : records_) {
        const std::vector<std::string> f = fields(r);
        if (f[0] == "ec") {
            program += "print(ecPublic(" + f[1] + ", " + hexArg(f[2]) + ").hex())\n";
            // ecPublic gives x and y joined without a separator, so the expected line is the
            // record's two coordinates put together.
            wantKeys += f[3] + f[4] + "\n";
            for (const std::string& h : {hash256, hash384}) {
                const std::string hb = h.size() == 64 ? "256" : "384";
                // The program prints a whole record for the Python check: kind, curve, public key,
                // hash size, hash and signature. Everything but the signature is fixed here;
                // ${s.hex()} is filled in when the program runs.
                program += "s: str = ecdsaSign(" + f[1] + ", " + hexArg(f[2]) + ", " + hexArg(h) +
                           ")\nprint(\"ec " + f[1] + " " + f[3] + " " + f[4] + " " + hb + " " + h +
                           " ${s.hex()}\")\n";
                // Turns the declaration just added into an assignment, since s is declared once in
                // front of the finished program.
                program.replace(program.rfind("s: str ="), 8, "s = ");
            }
        } else if (f[0] == "rsa") {
            for (const std::string& h : {hash256, hash384, hash512}) {
                // Each hex digit holds 4 bits, so 96 digits give "384".
                const std::string hb = std::to_string(h.size() * 4);
                std::string args;
                for (size_t k = 2; k < 10; k++) args += hexArg(f[k]) + ", ";
                program += "s = pssSign(" + args + hb + ", " + hexArg(h) + ")\nprint(\"pss " +
                           f[2] + " " + f[3] + " " + hb + " " + h + " ${s.hex()}\")\n";
            }
        }
    }
    program = "s: str = \"\"\n" + program;
    for (bool text : {false, true}) {
        const testing::Outcome o = run(program, text);
        ASSERT_EQ(o.err, "") << (text ? "text" : "natives");
        std::string keys, sigs;
        for (const std::string& l : lines(o.out)) {
            (l.starts_with("ec ") || l.starts_with("pss ") ? sigs : keys) += l + "\n";
        }
        EXPECT_EQ(keys, wantKeys);
        const std::string file = ::testing::TempDir() + "mivo_sigs_" + std::to_string(getpid());
        // The temporary stream closes at the end of the statement, so Python finds the complete
        // file on its standard input.
        std::ofstream(file) << sigs;
        const std::string verdicts =
            output("/usr/bin/python3 " MIVO_VM_TESTDATA "/certs_peer.py verify < " + file);
        std::remove(file.c_str());
        std::string allOk;
        // Python is expected to answer "ok" once for each signature line, in order.
        for (size_t k = 0; k < lines(sigs).size(); k++) allOk += "ok\n";
        // Two EC keys with two hashes each and three RSA keys with three hashes each make 13
        // signatures. The fixed number catches missing records, which the comparison below would
        // not, and must change with the keys the script makes.
        EXPECT_EQ(lines(sigs).size(), 2u * 2 + 3u * 3) << o.out;
        EXPECT_EQ(verdicts, allOk) << (text ? "text" : "natives") << sigs;
    }
}

}  // namespace
}  // namespace mivo::vm
