// Name lookup in built programs against the DNS server of the interpreter's tests (a Python
// one on 127.0.0.1, vm/testdata/dns_peer.py): a connect to port 0 says whether the name had an
// address without connecting anywhere. And the check of a kept connection for bytes waiting on
// it, as the interpreter and built programs make it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codegen/walk_testing.h"
#include "ir/library.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::codegen {
namespace {

using codegen::testing::BuildELF;
using codegen::testing::Compile;
using codegen::testing::RunELF;

TEST(BuiltNameLookup, AnswersAreTakenOnlyWhenTheyAnswerThisQuestion) {
    struct Case {
        const char* name;
        bool found;
    } cases[] = {
        {"plain.test", true},    {"Plain.Test.", true}, {"cname.test", true},
        {"wrongid.test", false}, {"nx.test", false},    {"trunc.test", false},
        {"query.test", false},   {"other.test", false}, {"short.test", false},
        {"silent.test", false},  // no answer within the 3 seconds of a question
    };
    std::string source = "e: error = nil\n";
    std::string want;
    for (const Case& c : cases) {
        source +=
            std::string("try e {\n    c: tcp = tcp.connect(\"") + c.name + "\", 0)\n}\nprint(e)\n";
        want += std::string("error 14: cannot connect to ") + c.name +
                ":0: " + (c.found ? "the port must be 1 to 65535" : "no address found") + "\n";
    }
    auto prog = Compile(source);
    ASSERT_TRUE(prog.ok()) << prog.error().Message();
    auto elf = BuildELF(prog.value());
    ASSERT_TRUE(elf.ok()) << elf.error().Message();

    // The peer answers exactly one question a name and ends by itself.
    const std::string cmd = "exec /usr/bin/python3 " MIVO_VM_TESTDATA "/dns_peer.py " +
                            std::to_string(std::size(cases));
    std::FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
    const std::string dns = "127.0.0.1:" + std::string(line, strcspn(line, "\n"));
    setenv("MIVO_DNS", dns.c_str(), 1);
    auto r = RunELF(elf.value());
    unsetenv("MIVO_DNS");
    pclose(peer);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
}

// A server port where nothing listens refuses the question: no address.
TEST(BuiltNameLookup, ARefusedQuestionGivesNoAddress) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    close(s);
    auto prog = Compile(
        "e: error = nil\ntry e {\n    c: tcp = tcp.connect(\"plain.test\", 80)\n}\nprint(e)\n");
    ASSERT_TRUE(prog.ok()) << prog.error().Message();
    auto elf = BuildELF(prog.value());
    ASSERT_TRUE(elf.ok()) << elf.error().Message();
    const std::string dns = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    setenv("MIVO_DNS", dns.c_str(), 1);
    auto r = RunELF(elf.value());
    unsetenv("MIVO_DNS");
    EXPECT_EQ(r.out, "error 14: cannot connect to plain.test:80: no address found\n") << r.err;
}

// A connection is quiet only while nothing waits to be read on it: bytes on the socket, bytes
// received and not given out, the peer's end, or the connection closed all say otherwise.
TEST(Connections, QuietOnlyWhenNothingWaitsToBeRead) {
    ir::LibraryTable table = ir::StandardLibrary();
    table.push_back({"quiet.mivo", "fn quiet(c: tcp): bool => __quiet(c)\n", {}});
    const std::string program =
        "l: tcp.listener = tcp.listen(\"127.0.0.1\", 0)\n"
        "c: tcp = tcp.connect(\"127.0.0.1\", l.port())\n"
        "s: tcp = l.accept()\n"
        "print(\"fresh: ${quiet(c)}\")\n"
        "s.write(\"abc\")\n"
        "wait(0.1)\n"
        "print(\"bytes on the socket: ${quiet(c)}\")\n"
        "print(c.read(1))\n"
        "print(\"bytes not given out: ${quiet(c)}\")\n"
        "print(c.read(2))\n"
        "print(\"all given out: ${quiet(c)}\")\n"
        "s.close()\n"
        "wait(0.1)\n"
        "print(\"the peer's end: ${quiet(c)}\")\n"
        "c.close()\n"
        "print(\"closed: ${quiet(c)}\")\n";
    const std::string want =
        "fresh: true\nbytes on the socket: false\na\nbytes not given out: false\nbc\n"
        "all given out: true\nthe peer's end: false\nclosed: false\n";
    auto parsed = ir::testing::ParseModules({{"main.mivo", program}});
    ASSERT_TRUE(parsed.ok());
    ir::LibrarySetup setup;
    setup.table = &table;
    setup.bridges = {{"quiet", "quiet.mivo", "quiet", ""}};
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    ASSERT_TRUE(c.result.ok()) << c.result.error().Message();
    const vm::testing::Outcome ran = vm::testing::Run(c.result.value());
    EXPECT_EQ(ran.out, want) << "mivo run " << ran.err;
    auto elf = BuildELF(c.result.value());
    ASSERT_TRUE(elf.ok()) << elf.error().Message();
    const testing::Run r = RunELF(elf.value());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << "built";
}

}  // namespace
}  // namespace mivo::codegen
