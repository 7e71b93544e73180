// Name lookup in built programs against the DNS server of the interpreter's tests (a Python
// one on 127.0.0.1, vm/testdata/dns_peer.py): a connect to port 0 says whether the name had an
// address without connecting anywhere.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codegen/walk_testing.h"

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

}  // namespace
}  // namespace mivo::codegen
