// The record cipher, the key exchange and the key schedule of tls.mivo through test bridges:
// the native twins and the table-driven text against SP 800-38D and RFC 7748, the schedule
// against the secrets of RFC 8448's simple 1-RTT handshake, and the AES_GCM and X25519
// instructions on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/library.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

const std::vector<ir::LibraryBridge> kBridges = {
    {"seal", "tls.mivo", "fast_seal", ""},
    {"open", "tls.mivo", "fast_open", ""},
    {"gcm", "tls.mivo", "gcm", ""},
    {"x25519", "tls.mivo", "x25519", ""},
    {"label", "tls.mivo", "expand_label", ""},
    {"extract", "tls.mivo", "extract", ""},
    {"derived", "tls.mivo", "derived", ""},
    {"nonce", "tls.mivo", "record_nonce", ""},
    {"p256", "tls.mivo", "fast_p256", ""},
    {"alpn", "tls.mivo", "alpn", ""},
    {"protocol", "tls.mivo", "protocol", ""},
    {"taken", "net.mivo", "taken", ""},
    {"serve", "tls.mivo", "serve_secure", ""},
    {"me", "tls.mivo", "", "me"},
};

testing::Outcome run(const std::string& text) {
    auto parsed = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return {};
    ir::LibrarySetup setup;
    setup.table = &ir::StandardLibrary();
    setup.bridges = kBridges;
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().Message());
    if (!c.result.ok()) return {};
    return testing::Run(c.result.value());
}

std::string lit(const std::string& hex) {
    return "\"" + hex + "\".unhex()";
}

struct GcmCase {
    std::string name, key, nonce, aad, plain, sealed;
};

// SP 800-38D's AES-128 cases with a 96-bit nonce, and Python's AESGCM over lengths around
// the block size.
const GcmCase kGcm[] = {
    {"empty", "00000000000000000000000000000000", "000000000000000000000000", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"one zero block", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
    {"60 bytes with additional data", "feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
    {"15 bytes", "52f22665a60c12d289185d950ee88136", "09166f6b113d178d6c0fd390", "",
     "1ff239a1a095f20f9395650cf9380b",
     "e92ecba2165dc732c38ebeaaf0d8858dcce333e8e04194eff026d8f4c3d099"},
    {"17 bytes", "8edb224a6b248a1e924e8fd0ae2e1a94", "92a3305f188cb610900f9e34",
     "3e14934c867ee057ba72499bfa", "7fae886dc6507795ec745c4c3fcb2eb2c7",
     "867467a9932e64f41f7209748a8460e0fe71e634c7af03fae5ae45db3e48db1c3d"},
    {"33 bytes", "121e836b2ac15726ee7d6b0af6ab13c3", "8e92cae0d15057b159987f94",
     "1d7e0f37c44921bd3f6564eadf7f142a",
     "cc7411d717f14579b2aa100fbbb34fa593feaed27248b762e3ab5805f0765a2b9c",
     "0836c4c0f3aec0a386b75fa75e458de878ed2d2e620945d455376bc1753c4983bebfe7364843ff38932872f9"
     "4b80d8b963"},
};

TEST(TlsCipher, SealAndOpenMatchTheVectorsNativelyAndInTheText) {
    std::string text = "r: [str] = []\n";
    std::string want;
    for (const GcmCase& c : kGcm) {
        const std::string args = lit(c.key) + ", " + lit(c.nonce) + ", " + lit(c.aad) + ", ";
        text += "print(seal(" + args + lit(c.plain) + ").hex())\n";
        text += "r = gcm(" + args + lit(c.plain) + ", false)\n";
        text += "print(\"${r[0].hex()}${r[1].hex()}\")\n";
        text += "print(open(" + args + lit(c.sealed) + ").hex())\n";
        text += "r = gcm(" + args + lit(c.sealed.substr(0, c.sealed.size() - 32)) + ", true)\n";
        text += "print(\"${r[0].hex()}${r[1].hex()}\")\n";
        want += c.sealed + "\n" + c.sealed + "\n" + c.plain + "\n" + c.plain +
                c.sealed.substr(c.sealed.size() - 32) + "\n";
    }
    const testing::Outcome o = run(text);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, want);
}

TEST(TlsCipher, OpenRefusesAnyChangedBit) {
    const GcmCase& c = kGcm[2];
    const std::string sealed = c.sealed;
    // One bit flipped in the first byte of the ciphertext, in the last byte of the tag, in
    // the additional data; and a text shorter than a tag.
    auto flip = [](std::string hex, size_t at) {
        const char digits[] = "0123456789abcdef";
        const int v = std::stoi(hex.substr(at, 1), nullptr, 16) ^ 1;
        hex[at] = digits[v];
        return hex;
    };
    const std::string cases[][2] = {
        {c.aad, flip(sealed, 1)},
        {c.aad, flip(sealed, sealed.size() - 1)},
        {flip(c.aad, 0), sealed},
        {c.aad, sealed.substr(0, 30)},
    };
    std::string text;
    for (const auto& k : cases) {
        text += "print(open(" + lit(c.key) + ", " + lit(c.nonce) + ", " + lit(k[0]) + ", " +
                lit(k[1]) + ") == \"\")\n";
    }
    const testing::Outcome o = run(text);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "true\ntrue\ntrue\ntrue\n");
}

TEST(TlsKeyExchange, X25519AndP256) {
    const std::string alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const std::string bob = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const std::string text = "print(x25519(" + lit(alice) + ", \"\").hex())\n" + "print(x25519(" +
                             lit(alice) + ", " + lit(bob) + ").hex())\n" +
                             // The point 0 has small order: the result is all zeros.
                             "print(x25519(" + lit(alice) + ", " + lit(std::string(64, '0')) +
                             ").hex())\n" +
                             // Two P-256 keys agree, and a point off the curve gives nothing.
                             "a: str = " + lit(std::string(62, '0') + "07") + "\n" +
                             "b: str = " + lit(std::string(62, '0') + "0b") + "\n" +
                             "print(p256(a, p256(b, \"\")) == p256(b, p256(a, \"\")))\n" +
                             "print(len(p256(a, \"\").hex()))\n" + "print(p256(a, " +
                             lit("04" + std::string(128, '0')) + ") == \"\")\n";
    const testing::Outcome o = run(text);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a\n"
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742\n" +
                  std::string(64, '0') + "\ntrue\n130\ntrue\n");
}

TEST(TlsKeySchedule, TheSecretsOfRfc8448) {
    // The simple 1-RTT handshake: its (EC)DHE secret, and its server handshake traffic
    // secret with the key, IV and finished key that follow from it.
    const std::string shared = "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d";
    const std::string server = "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38";
    const std::string text =
        "z: str = " + lit(std::string(64, '0')) + "\n" + "early: str = extract(z, z)\n" +
        "print(early.hex())\n" + "print(derived(early).hex())\n" +
        "hs: str = extract(derived(early), " + lit(shared) + ")\n" + "print(hs.hex())\n" +
        "print(extract(derived(hs), z).hex())\n" + "s: str = " + lit(server) + "\n" +
        "print(label(s, \"key\", \"\", 16).hex())\n" + "print(label(s, \"iv\", \"\", 12).hex())\n" +
        "print(label(s, \"finished\", \"\", 32).hex())\n" +
        // The sequence number goes into the IV's last 8 bytes.
        "print(nonce(label(s, \"iv\", \"\", 12), 258).hex())\n";
    const testing::Outcome o = run(text);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a\n"
              "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba\n"
              "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac\n"
              "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919\n"
              "3fce516009c21727d0f2e4e86ee403bc\n"
              "5d313eb2671276ee13000b30\n"
              "008d3b66f816ea559f96b537e885c31fc068bf492c652f01f288a1d8cdc19fc8\n"
              "5d313eb2671276ee13000a32\n");
}

// ALPN as the http module uses it: the server's order wins, a server with an offer refuses a
// client that speaks none of it, and either side without an offer settles on nothing.
TEST(TlsAlpn, TheServersOrderWins) {
    const std::string text = R"(l: tcp.listener = tcp.listen("127.0.0.1", 0)
x: str = l.secure("", "")
told: [str] = []
fn server(l: tcp.listener, offer: str, told: [str]) {
    c: tcp = taken(l)
    alpn(c, offer)
    e: error = nil
    try e {
        serve(c, me())
    }
    if e != nil {
        told[] = e.message.split("failed: ")[1]
        c.close()
        return
    }
    c.write("server [${protocol(c)}]\n")
    c.close()
}
fn client(port: int, offer: str) {
    c: tcp = tcp.connect("127.0.0.1", port)
    if offer != "" {
        alpn(c, offer)
    }
    c.insecure()
    e: error = nil
    try e {
        c.secure("localhost")
    }
    if e != nil {
        print(e.message.split("failed: ")[1])
        return
    }
    print("client [${protocol(c)}], ${c.line()}")
    c.close()
}
[["h2,http/1.1", "http/1.1,h2"], ["http/1.1,h2", "h2,http/1.1"], ["h2,http/1.1", "spdy/3"], ["", "h2"], ["h2", ""]].walk(k) {
    spawn(server, l, k[0], told)
    client(l.port(), k[1])
    wait()
}
print(told)
)";
    const testing::Outcome o = run(text);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "client [h2], server [h2]\n"
              "client [http/1.1], server [http/1.1]\n"
              "the server said no_application_protocol (120)\n"
              "client [], server []\n"
              "client [], server []\n"
              "[\"the client speaks none of h2,http/1.1 (no_application_protocol)\"]\n");
}

// The instructions themselves: AES_GCM opening gives the plain text and the tag it should
// carry, without comparing; X25519 of a short scalar gives zeros.
TEST(TlsInstructions, OpeningGivesThePlainTextAndItsTag) {
    const GcmCase& c = kGcm[2];
    auto unhex = [](const std::string& h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2) {
            out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        }
        return out;
    };
    const std::string sealed = unhex(c.sealed);
    testing::Builder b;
    for (const std::string& s :
         {unhex(c.key), unhex(c.nonce), unhex(c.aad), sealed.substr(0, sealed.size() - 16)}) {
        b.PushStr(s);
    }
    b.PushInt(1);
    b.Op(ir::AES_GCM);
    b.PushStr(unhex(c.plain) + sealed.substr(sealed.size() - 16));
    b.Op(ir::STR_EQ);
    b.Op(ir::PRINT_BOOL);
    b.PushStr(std::string(31, '\1'));
    b.PushStr("");
    b.Op(ir::X25519);
    b.PushStr(std::string(32, '\0'));
    b.Op(ir::STR_EQ);
    b.Op(ir::PRINT_BOOL);
    b.Op(ir::HALT);
    const testing::Outcome o = testing::Run(b.p);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "true\ntrue\n");
}

}  // namespace
}  // namespace mivo::vm
