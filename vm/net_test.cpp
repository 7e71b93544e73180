// Name lookup of net.mivo against a real DNS server on 127.0.0.1 (a Python one, see
// testdata/dns_peer.py), written-out addresses, and the Windows command lines of shell.mivo.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ir/library.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

testing::Outcome runWith(const std::string& text, std::vector<ir::LibraryBridge> bridges) {
    auto parsed = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return {};
    ir::LibrarySetup setup;
    setup.table = &ir::StandardLibrary();
    setup.bridges = std::move(bridges);
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().Message());
    if (!c.result.ok()) return {};
    return testing::Run(c.result.value());
}

// Each name's answer, one per line.
std::string lookups(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += "print(lookup(\"" + n + "\"))\n";
    return runWith(text, {{"lookup", "net.mivo", "resolve", ""}}).out;
}

// The peer answers exactly `questions` questions and ends, so closing it never waits.
class DnsPeer : public ::testing::Test {
  protected:
    void Start(int questions) {
        const std::string cmd =
            "exec /usr/bin/python3 " MIVO_VM_TESTDATA "/dns_peer.py " + std::to_string(questions);
        peer_ = popen(cmd.c_str(), "r");
        ASSERT_NE(peer_, nullptr);
        char line[32] = {};
        ASSERT_NE(fgets(line, sizeof line, peer_), nullptr);
        const std::string dns = "127.0.0.1:" + std::string(line, strcspn(line, "\n"));
        setenv("MIVO_DNS", dns.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MIVO_DNS");
        if (peer_) pclose(peer_);  // the peer ends by itself after its questions
    }
    std::FILE* peer_ = nullptr;
};

TEST_F(DnsPeer, AnswersAreTakenOnlyWhenTheyAnswerThisQuestion) {
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {"plain.test", "167838211"},   // 10.1.2.3
        {"Plain.Test.", "167838211"},  // lowered, the trailing dot dropped
        {"cname.test", "168364039"},   // the A record after the CNAME: 10.9.8.7
        {"wrongid.test", "-1"},        // another id
        {"nx.test", "-1"},             // response code 3
        {"trunc.test", "-1"},          // cut short by the server
        {"query.test", "-1"},          // a question, not an answer
        {"other.test", "-1"},          // an answer to another question
        {"short.test", "-1"},          // the datagram ends inside the record
    };
    std::vector<std::string> names;
    std::string want;
    for (const Case& c : cases) {
        names.push_back(c.name);
        want += c.want + "\n";
    }
    Start(static_cast<int>(names.size()));
    EXPECT_EQ(lookups(names), want);
}

TEST_F(DnsPeer, ASilentServerGivesNoAddress) {
    Start(1);
    EXPECT_EQ(lookups({"silent.test"}), "-1\n");
}

TEST(NameLookup, WrittenAddressesNeedNoLookup) {
    // No server is asked: MIVO_DNS points at a port where nothing answers.
    setenv("MIVO_DNS", "127.0.0.1:9", 1);
    EXPECT_EQ(lookups({"10.0.0.1", "010.0.0.1", "localhost", "LocalHost.", "255.255.255.255"}),
              "167772161\n167772161\n2130706433\n2130706433\n4294967295\n");
    unsetenv("MIVO_DNS");
    EXPECT_EQ(runWith("print(ip(\"1.2.3\"))\nprint(ip(\"1.2.3.256\"))\nprint(ip(\"1.2.3.4.5\"))\n"
                      "print(ip(\"1..3.4\"))\nprint(ip(\"a.b.c.d\"))\nprint(ip(\"1.2.3.0004\"))\n",
                      {{"ip", "net.mivo", "parse_ip", ""}})
                  .out,
              "-1\n-1\n-1\n-1\n-1\n-1\n");
}

TEST(NameLookup, ListenArguments) {
    EXPECT_EQ(runWith("print(on(\"\", 8080))\nprint(on(\"0.0.0.0\", 8080))\n"
                      "print(on(\"localhost\", 8080))\nprint(on(\"127.0.0.1\", 8080))\n",
                      {{"on", "net.mivo", "listen_on", ""}})
                  .out,
              "8080\n8080\n421112953511824\n421112953511824\n");
}

// The command line a Windows program splits back into the same arguments, and the targets
// that can't be quoted for it.
TEST(ShellLines, WindowsQuotingRoundTrips) {
    const std::string text =
        "print(line([\"prog\", \"a b\", \"\", \"say \\\"hi\\\"\", \"end\\\\\", \"x\\\\\\\"y\"]))\n"
        "e: error = nil\n"
        "try e {\n    print(line([\"run.BAT\", \"x\"]))\n}\nprint(e)\n"
        "try e {\n    print(line([\"c:\\\\tools\\\\go.cmd\"]))\n}\nprint(e)\n";
    EXPECT_EQ(runWith(text, {{"line", "shell.mivo", "windows_line", ""}}).out,
              "prog \"a b\" \"\" \"say \\\"hi\\\"\" end\\ \"x\\\\\\\"y\"\n"
              "error 16: cannot run run.BAT: a batch file runs through cmd.exe; run it as a "
              "command instead\n"
              "error 16: cannot run c:\\tools\\go.cmd: a batch file runs through cmd.exe; run it "
              "as a command instead\n");
    EXPECT_EQ(runWith("m: {str: str} = {\"SystemRoot\": \"D:\\\\Win Dows\"}\nprint(cmd(m))\n"
                      "n: {str: str} = {}\nprint(cmd(n))\n",
                      {{"cmd", "shell.mivo", "system_cmd", ""}})
                  .out,
              "D:\\Win Dows\\System32\\cmd.exe\nC:\\Windows\\System32\\cmd.exe\n");
}

}  // namespace
}  // namespace mivo::vm
