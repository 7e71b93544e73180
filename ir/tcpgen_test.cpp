// The compile errors of the tcp module, connections, processes and shell, and what the calls
// compile to.
#include <gtest/gtest.h>

#include <string>

#include "ir/library.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// Compiles short programs that use tcp, processes and shell, and checks either the exact error
// they give or the texts found in their code listing. Each program goes through this helper, which
// parses it as main.mivo and compiles it against the standard library. The first test reads the
// error out of the result; the other two need a result without an error and search the code part
// of its listing. A text that does not parse is recorded as a test failure, and an empty module
// list is compiled in its place, since a failed parse has no value to move out.
LibraryCompile compile(const std::string& text) {
    LibrarySetup setup;
    setup.table = &StandardLibrary();
    auto parsed = testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    return CompileWithLibrary(setup,
                              parsed.ok() ? std::move(parsed).value() : std::vector<Module>{});
}

// Each case pairs a program with its whole message, position included, so a change of wording or
// of column fails the test. Lines and columns count from 1. A wrong call is reported at the called
// name and a wrong type at the argument: in tcp.dial("h", 1) the d of dial is the fifth character,
// hence 1:5.
TEST(TcpLowering, Errors) {
    const std::string conn = "c: tcp = tcp.connect(\"h\", 1)\n";
    const std::string proc = "p: process = shell.start([\"cat\"])\n";
    struct Case {
        std::string program;
        std::string want;
    } cases[] = {
        {"tcp.dial(\"h\", 1)\n",
         "1:5: tcp has no function dial (it has connect, listen and serve)"},
        {"c: tcp = tcp.connect(\"h\")\n",
         "1:14: connect expects 2 arguments (host, port) or 3 (host, port, the seconds to wait), "
         "got 1"},
        {"tcp.connect(\"h\", 1)\n", "1:5: the connection made here is not used"},
        {"c: tcp = tcp.connect(1, 1)\n", "1:22: the host of connect must be a str, got int"},
        {"c: tcp = tcp.connect(\"h\", \"1\")\n",
         "1:27: the port of connect must be an int, got str"},
        {"c: tcp = tcp.connect(\"h\", 1, \"2\")\n",
         "1:30: the time to wait is in seconds, an int or a float, got str"},
        {"l: tcp.listener = tcp.listen(\"h\", 1, 2)\n",
         "1:23: tcp.listen expects 1 argument (the port) or 2 (the host, the port), got 3"},
        {"tcp.listen(1)\n", "1:5: the listener made here is not used"},
        {"tcp.serve(1)\n",
         "1:5: tcp.serve expects 2 to 4 arguments ([the host,] the port or a listener, the "
         "handler: fn(tcp)[, how many clients]), got 1"},
        {"tcp.serve(1, 2)\n", "1:14: the handler of tcp.serve must be a fn(tcp), got int"},
        {"x: int = tcp.serve(1, fn(c: tcp) {\n})\n", "1:14: tcp.serve does not return a value"},
        {conn + "c.alpn(\"h2\")\n",
         "2:3: a tcp connection has no method alpn (it has write, read, line, timeout, peer, "
         "secure, insecure, trust, pin and close)"},
        {conn + "c.write()\n", "2:3: write expects 1 argument (what to send), got 0"},
        {conn + "c.close(1)\n", "2:3: close takes no arguments, got 1"},
        {conn + "c.read()\n", "2:3: the result of read is not used"},
        {conn + "x: int = c.close()\n", "2:12: close does not return a value"},
        {conn + "x: int = c.read(4)\n", "2:12: read gives a str, a [byte] or a buffer, not an int"},
        {conn + "x: [byte] = c.line()\n", "2:15: line gives a str, not a [byte]"},
        {conn + "x: str = c.read(\"4\")\n", "2:17: how many bytes to read must be an int, got str"},
        {conn + "c.write(4)\n", "2:9: write sends a str, a [byte] or a buffer, not an int"},
        {conn + "c.secure(1)\n", "2:10: secure needs the server's name (a str), got int"},
        {conn + "c.trust(true)\n", "2:9: trust needs a file's path (a str), got bool"},
        {conn + "c.pin([\"a\"])\n", "2:7: pin needs a pin (a str), got [str]"},
        {proc + "p.peer()\n",
         "2:3: a process has no method peer (it has write, read, line, timeout, close, wait and "
         "kill)"},
        {proc + "x: int = p.kill()\n", "2:12: kill does not return a value"},
        {"x: str = shell(1)\n",
         "1:16: shell runs a command, a str (shell(\"ls -la\")), or a program and its arguments, "
         "a [str] (shell([\"git\", \"status\"])); got int"},
        {"x: str = shell(\"a\", \"b\")\n",
         "1:10: shell expects 1 argument (a command, or a list of the program and its "
         "arguments), got 2"},
        {"p: process = shell.run([\"a\"])\n",
         "1:20: shell has no function run (it has start; shell(command) runs a command)"},
        {"shell.start([\"a\"])\n", "1:7: the process started here is not used"},
        {"p: process = shell.start(\"a\")\n",
         "1:26: start takes a program and its arguments, a [str] (shell.start([\"python3\", "
         "\"server.py\"])); got str"},
    };
    // A program that compiles ends the whole test here, because there is no error to read from its
    // result; the cases after it are then not run. A wrong message only marks its own case and the
    // loop goes on.
    for (const Case& c : cases) {
        LibraryCompile r = compile(c.program);
        ASSERT_FALSE(r.result.ok()) << c.program;
        EXPECT_EQ(r.result.error().Message(), c.want) << c.program;
    }
}

// Without pin or secure in the program, c.read(4) becomes a TCP_READ instruction; the next test
// has the same call go to the tls module instead.
TEST(TcpLowering, WhatCallsBecome) {
    LibraryCompile r = compile(
        "c: tcp = tcp.connect(\"h\", 80, 1.5)\nb: buffer = c.read(4)\nc.timeout(2)\n"
        "p: process = shell.start([\"cat\"])\np.wait()\nl: tcp.listener = tcp.listen(0)\n"
        "tcp.serve(l, fn(x: tcp) {\n})\n");
    // Must stop the test on failure, as the next line takes the compiled program out of the
    // result.
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    // These are plain substring searches over the whole code, so neither their order nor the call
    // they come from is checked. A short text such as CALL is also found inside a longer
    // instruction name.
    for (std::string want :
         {"CALL", "TCP_CONNECT", "TCP_READ n", "TCP timeout", "TCP wait", "CONVERT", "FMUL"}) {
        EXPECT_NE(code.find(want), std::string::npos) << want << "\n" << code;
    }
    // The served listener goes to serving, the limit a 0 that says none.
    EXPECT_NE(code.find("net.serving"), std::string::npos) << code;
}

// With TLS in the program, a connection's reads, writes and close are the tls module's, which
// falls back to the plain connection; timeout and peer stay instructions.
TEST(TcpLowering, ConnectionsGoThroughTheTlsModule) {
    LibraryCompile r = compile(
        "c: tcp = tcp.connect(\"h\", 443)\nc.pin(\"p\")\nc.secure(\"h\")\nc.write(\"x\")\n"
        "a: str = c.read(4)\nb: [byte] = c.read()\nd: str = c.line()\nc.timeout(1)\n"
        "e: str = c.peer()\nc.close()\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    for (std::string want :
         {"tls.pin, at main.mivo:2:3", "; tls.mivo: roots", "tls.secure, at main.mivo:3:3",
          "tls.t_write, at main.mivo:4:3", "tls.t_read, at main.mivo:5:12",
          "tls.t_all, at main.mivo:6:15", "tls.t_line, at main.mivo:7:12",
          "TCP timeout  ; at main.mivo:8:3", "tls.t_close, at main.mivo:10:3"}) {
        // The cut to 6000 characters only shortens the failure message; the search itself covers
        // all the code.
        EXPECT_NE(code.find(want), std::string::npos) << want << "\n" << code.substr(0, 6000);
    }
}

}  // namespace
}  // namespace mivo::ir
