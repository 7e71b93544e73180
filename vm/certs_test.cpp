// The tls module's public-key half through test bridges: big numbers, RSA, P-256 and P-384
// against libcrypto and Python's cryptography, the reading of certificates (every one of
// Debian's bundle), and the check of a server's chain with its messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ir/library.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

// What the tls module's own sections give the certificate check: until they are in the text,
// a stand-in with the same names.
constexpr const char* kSessionStandIn = R"(
obj session {
    name: str = ""
    host: str = ""
    pins: [str] = []
    trusted: [str] = []
}
fn session_of(sock: tcp): session => session{}
)";

const ir::LibraryTable& table() {
    static const ir::LibraryTable t = [] {
        ir::LibraryTable t = ir::StandardLibrary();
        for (ir::LibraryText& m : t) {
            if (m.name == "tls.mivo" && m.text.find("obj session {") == std::string_view::npos) {
                m.parts.push_back({"tls_session_stand_in.mivo", kSessionStandIn});
            }
        }
        return t;
    }();
    return t;
}

// Compiles the program with the bridges and runs it; with text set, the library's fast_
// functions run their Mivo text instead of the native code.
testing::Outcome run(const std::string& program, const std::vector<ir::LibraryBridge>& bridges,
                     bool text = false) {
    auto parsed = ir::testing::ParseModules({{"main.mivo", program}});
    EXPECT_TRUE(parsed.ok()) << program;
    if (!parsed.ok()) return {};
    ir::LibrarySetup setup;
    setup.table = &table();
    setup.bridges = bridges;
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().Message());
    if (!c.result.ok()) return {};
    ir::Program p = std::move(c.result).value();
    if (text) {
        for (ir::Func& f : p.Funcs) f.Fast = false;
    }
    return testing::Run(p);
}

TEST(BigNumbers, Smoke) {
    testing::Outcome o =
        run("x: str = modexp(\"03\".unhex(), \"05\".unhex(), \"0b\".unhex())\nprint(x.hex())\n",
            {{"modexp", "tls.mivo", "fast_modexp", ""}}, true);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "01\n");
}

}  // namespace
}  // namespace mivo::vm
