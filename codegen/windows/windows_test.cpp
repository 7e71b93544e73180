// The Windows target's routines in real executables under wine64: start-up and imports,
// output, input, the command line, the environment, the clock, the local offset, sleeping and
// random bytes. Where the system cannot be made to misbehave (a console, a refused generator,
// a 49-day sleep), the test replaces the function behind an import cell with a stub of its
// own that records what it was asked and answers as the case needs.
#include "codegen/windows/windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/runtime/testing.h"
#include "codegen/walk_testing.h"
#include "link/pe.h"
#include "tests/need.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Ran;
using testing::Start;

#define ASSERT_RAN(r) ASSERT_TRUE((r).error.empty()) << (r).error
#define NEED_WINE()                           \
    MIVO_NEED(!testing::WinePrefix().empty(), \
              "no wine prefix: MIVO_WINEPREFIX names none (ctest makes one)")

std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; k++) cp = cp << 6 | (s[i + k] & 0x3F);
        if (cp >= 0x10000) {
            out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return out;
}

// Defines the units as data, 0-terminated.
void wideData(Harness& h, const std::string& sym, const std::u16string& units) {
    std::string bytes;
    for (char16_t u : units + u'\0') {
        bytes += char(u & 0xFF);
        bytes += char(u >> 8);
    }
    h.p.Data.Ascii(sym, bytes);
}

// A log of numbers that stubs append to: test_log_n entries at test_log.
void logData(Harness& h) {
    h.p.Data.Quads("test_log", std::vector<uint64_t>(64, 0));
    h.p.Data.Quad("test_log_n", 0);
}

// Appends r to the log; changes rax, r10 and r11.
void logReg(Text& t, Reg r) {
    t.LoadRIP(rax, "test_log_n");
    t.Mov(r11, rax);
    t.ShlImm(r11, 3);
    t.LeaRIP(r10, "test_log");
    t.Add(r11, r10);
    t.Store(r11, 0, r);
    t.Inc(rax);
    t.StoreRIP("test_log_n", rax);
}

// Prints every logged number on a line of its own, then empties the log.
void printLog(Harness& h) {
    Text& t = h.t();
    std::string loop = h.rt.uniq(".Lt_log"), end = h.rt.uniq(".Lt_log");
    t.Xor32(r12, r12);
    t.Label(loop);
    t.LoadRIP(rax, "test_log_n");
    t.Cmp(r12, rax);
    t.Jcc(Cond::AE, end);
    t.Mov(rax, r12);
    t.ShlImm(rax, 3);
    t.LeaRIP(rcx, "test_log");
    t.Add(rax, rcx);
    t.Load(rax, rax, 0);
    h.printInt();
    t.Inc(r12);
    t.Jmp(loop);
    t.Label(end);
    t.Xor32(rax, rax);
    t.StoreRIP("test_log_n", rax);
}

// Emits a stub (jumped over) and points the function's import cell at it. body sees the
// call's registers; it returns with ret.
template <class F>
void stub(Harness& h, std::string_view dll, const std::string& func, F body) {
    Text& t = h.t();
    importOnce(h.p, dll, func);
    std::string label = "test_stub_" + func, over = h.rt.uniq(".Lt_over");
    t.Jmp(over);
    t.Label(label);
    body(t);
    t.Ret();
    t.Label(over);
    t.LeaRIP(rax, label);
    t.StoreRIP("__imp_" + func, rax);
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// ---- Start-up and imports

// The imports of a PE file as objdump lists them: "dll: function" in table order.
std::vector<std::string> importsOf(const std::string& dump) {
    std::vector<std::string> out;
    std::string dll;
    for (const std::string& l : lines(dump)) {
        if (auto at = l.find("DLL Name: "); at != std::string::npos) {
            dll = l.substr(at + 10);
        } else if (!dll.empty() && l.size() > 2 && l[0] == '\t' && isxdigit(l[1])) {
            out.push_back(dll + ": " + l.substr(l.find_last_of(' ') + 1));
        } else if (l.empty()) {
            dll.clear();
        }
    }
    return out;
}

std::string objdump(const std::vector<uint8_t>& pe) {
    testing::Scratch s;
    testing::WriteAll(s.dir + "/p.exe", std::string(pe.begin(), pe.end()));
    testing::Shell("objdump -p '" + s.dir + "/p.exe' > '" + s.dir + "/dump' 2>&1");
    return testing::ReadAll(s.dir + "/dump");
}

const std::vector<std::string> kStartImports = {
    "kernel32.dll: GetStdHandle",        "kernel32.dll: WriteFile",
    "kernel32.dll: ExitProcess",         "kernel32.dll: VirtualAlloc",
    "kernel32.dll: GetConsoleMode",      "kernel32.dll: WriteConsoleW",
    "kernel32.dll: MultiByteToWideChar", "kernel32.dll: GetLastError"};

TEST(WindowsStart, HelloIsAConsoleProgramWithTheStartImports) {
    MIVO_NEED(testing::Shell("command -v objdump >/dev/null") == 0, "no objdump");
    auto program = testing::Compile("print(\"Hello\")\nprint(\"Hello\")\n");
    ASSERT_FALSE(program.error()) << program.error().Message();
    auto generated = Generate(program.value(), "windows");
    ASSERT_FALSE(generated.error()) << generated.error().Message();
    auto pe = link::PE(generated.value());
    ASSERT_FALSE(pe.error()) << pe.error().Message();
    const std::string dump = objdump(*pe);
    EXPECT_NE(dump.find("Subsystem\t\t00000003\t(Windows CUI)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ImageBase\t\t0000000140000000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("relocations stripped"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Entry 5 0000000000000000 00000000 Base Relocation"), std::string::npos);
    EXPECT_EQ(importsOf(dump), kStartImports);

    NEED_WINE();
    testing::Scratch s;
    testing::WriteAll(s.dir + "/hello.exe", std::string(pe->begin(), pe->end()), 0755);
    Ran r = testing::Exec(s.dir + "/hello.exe", {});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "Hello\nHello\n");
    EXPECT_EQ(r.status, 0);
}

TEST(WindowsStart, CommandLineAddsItsFunctionsOnce) {
    MIVO_NEED(testing::Shell("command -v objdump >/dev/null") == 0, "no objdump");
    Harness h(false, "windows");
    h.p.Data.Quad("mivo_argc", 0);
    h.p.Data.Quad("mivo_argv", 0);
    h.rt.os->args(h.p, h.rt);
    h.rt.call("environ");
    ASSERT_FALSE(h.Finish());
    auto pe = link::PE(h.p);
    ASSERT_FALSE(pe.error()) << pe.error().Message();
    std::vector<std::string> want = kStartImports;
    // The DLLs in the order of their first import, each one's functions in first-use order.
    want.insert(want.end(),
                {"kernel32.dll: GetCommandLineW", "kernel32.dll: WideCharToMultiByte",
                 "kernel32.dll: GetEnvironmentStringsW", "kernel32.dll: FreeEnvironmentStringsW",
                 "shell32.dll: CommandLineToArgvW"});
    EXPECT_EQ(importsOf(objdump(*pe)), want);
}

TEST(WindowsStart, ExitStatuses) {
    NEED_WINE();
    for (bool fail : {false, true}) {
        Harness h(false, "windows");
        h.print("before\n");
        // An operand stack left uneven must not matter to either end.
        h.t().Push(rax);
        if (fail) h.rt.call("exit1");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "before\n");
        EXPECT_EQ(r.status, fail ? 1 : 0);
    }
}

TEST(WindowsMemory, SystemMemory) {
    NEED_WINE();
    Harness h(false, "windows");
    Text& t = h.t();
    t.MovAbs(rcx, int64_t(1) << 62);
    h.rt.call("os_alloc");
    h.printInt();
    t.MovImm(rcx, 8192);
    h.rt.call("os_alloc");
    t.Mov(r12, rax);
    t.Load(rax, r12, 8184);
    h.printInt();
    t.StoreImm(r12, 8184, 9);
    t.Load(rax, r12, 8184);
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "0\n0\n9\n");
}

// ---- Output

TEST(WindowsOutput, PipesGetTheBytesUnchanged) {
    NEED_WINE();
    Harness h(false, "windows");
    Text& t = h.t();
    const std::string text = "a\nb\xff\xfe\r\nh\xc3\xa9\n";
    h.lit(text);
    t.MovImm(rbx, 77);
    t.MovImm(r12, 0x1234);
    t.MovImm(r8, 8);
    t.MovImm(r9, 9);
    t.MovImm(r10, 10);
    h.rt.call("write");
    h.rt.call("write_err");
    // The writers keep the registers their Linux twins keep.
    const Reg kept[] = {rsi, rdx, rbx, r12, r8, r9, r10};
    for (Reg r : kept) t.Push(r);
    for (int i = 0; i < 7; i++) {
        t.Load(rax, rsp, 8 * (6 - i));
        h.printInt();
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    ASSERT_GT(r.out.size(), text.size());
    EXPECT_EQ(r.out.substr(0, text.size()), text);
    EXPECT_EQ(r.err, text);
    auto regs = lines(r.out.substr(text.size()));
    ASSERT_EQ(regs.size(), 7u);
    EXPECT_EQ(regs[1], std::to_string(text.size()));
    EXPECT_EQ(regs[2], "77");
    EXPECT_EQ(regs[3], "4660");
    EXPECT_EQ(regs[4], "8");
    EXPECT_EQ(regs[5], "9");
    EXPECT_EQ(regs[6], "10");
}

TEST(WindowsOutput, ConsolePiecesEndBeforeACharacter) {
    NEED_WINE();
    struct Case {
        const char* name;
        std::string text;
        std::string want;  // per WriteConsoleW call: its unit count and first unit
    };
    const std::string check = "\xe2\x9c\x93";  // U+2713, three bytes
    const Case cases[] = {
        {"nothing", "", ""},
        {"one piece", std::string(1024, 'a'), "1024 97\n"},
        {"two pieces", std::string(1025, 'a'), "1024 97\n1 97\n"},
        {"a character across the cut", std::string(1023, 'a') + check + std::string(974, 'b'),
         "1023 97\n975 10003\n"},
        {"no character start in reach", "a" + std::string(1100, '\x80'), ""},
    };
    Harness h(false, "windows");
    Text& t = h.t();
    logData(h);
    stub(h, "kernel32.dll", "WriteConsoleW", [](Text& t) {
        logReg(t, r8);
        t.Load16(rcx, rdx, 0);
        logReg(t, rcx);
        t.Store32(r9, 0, r8);
        t.MovImm(rax, 1);
    });
    for (const Case& c : cases) {
        t.MovImm(rax, 1);
        t.StoreRIP("stdout_console", rax);
        h.lit(c.text);
        h.rt.call("write");
        t.Xor32(rax, rax);
        t.StoreRIP("stdout_console", rax);
        printLog(h);
        h.print("--\n");
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    auto got = lines(r.out);
    size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pieces;
        for (; at < got.size() && got[at] != "--"; at += 2) {
            ASSERT_LT(at + 1, got.size());
            pieces.push_back(got[at] + " " + got[at + 1]);
        }
        at++;
        if (std::string(c.name) == "no character start in reach") {
            // The first piece is a whole 1024 bytes even so; the rest follows in a second.
            ASSERT_EQ(pieces.size(), 2u);
            continue;
        }
        std::string joined;
        for (auto& p : pieces) joined += p + "\n";
        EXPECT_EQ(joined, c.want);
    }
}

TEST(WindowsOutput, FilesTakeBigWritesInPiecesUntilAllIsTaken) {
    NEED_WINE();
    // A writer that takes at most 0x30000000 bytes a call and never reads them.
    Harness h(false, "windows");
    Text& t = h.t();
    logData(h);
    h.p.Data.Quad("test_real", 0);
    t.LoadRIP(rax, "__imp_WriteFile");
    t.StoreRIP("test_real", rax);
    stub(h, "kernel32.dll", "WriteFile", [](Text& t) {
        logReg(t, r8);
        t.Mov(rax, r8);
        t.MovImm(rcx, 0x30000000);
        t.Cmp(rax, rcx);
        t.Jcc(Cond::BE, ".Lt_took");
        t.Mov(rax, rcx);
        t.Label(".Lt_took");
        t.Store32(r9, 0, rax);
        t.MovImm(rax, 1);
    });
    t.Xor32(rsi, rsi);
    t.MovAbs(rdx, (int64_t(5) << 30) + 7);
    h.rt.call("write");
    t.LoadRIP(rax, "test_real");
    t.StoreRIP("__imp_WriteFile", rax);
    printLog(h);
    Ran r = h.Run();
    ASSERT_RAN(r);
    // 5 GiB + 7: never more than 1 GiB asked at once, the rest asked again after each part.
    std::vector<std::string> want;
    int64_t left = (int64_t(5) << 30) + 7;
    while (left > 0) {
        int64_t ask = std::min<int64_t>(left, 1 << 30);
        want.push_back(std::to_string(ask));
        left -= std::min<int64_t>(ask, 0x30000000);
    }
    EXPECT_EQ(lines(r.out), want);
    EXPECT_EQ(r.status, 0);
}

// A failed write is kept: nothing more goes to that output, the program goes on, and its end
// reports the failure with status 1.
TEST(WindowsOutput, AFailedWriteEndsWithStatus1) {
    NEED_WINE();
    struct Case {
        const char* name;
        bool console;
    } cases[] = {{"file", false}, {"console", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, "windows");
        Text& t = h.t();
        h.print("kept\n");
        if (c.console) {
            stub(h, "kernel32.dll", "WriteConsoleW", [](Text& t) { t.MovImm(rax, 0); });
            t.MovImm(rax, 1);
            t.StoreRIP("stdout_console", rax);
        } else {
            // A handle the system refuses: the write fails for real.
            t.Xor32(rax, rax);
            t.StoreRIP("stdout_handle", rax);
        }
        h.print("lost\n");
        h.rt.writeErr("test_after", "after\n");
        h.rt.call("write_check");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "kept\n");
        if (c.console) {
            EXPECT_TRUE(r.err.starts_with("after\nmivo: writing the output: ")) << r.err;
        } else {
            EXPECT_EQ(r.err, "after\nmivo: writing the output: Bad file descriptor\n");
        }
        EXPECT_EQ(r.status, 1);
    }
}

// ---- Input

// Reads with the size until a read gives 0 or less, writing "[bytes]" for each, then the 0.
void echoReads(Harness& h, const std::vector<int32_t>& sizes) {
    Text& t = h.t();
    t.SubImm(rsp, 4096);
    for (int32_t size : sizes) {
        t.Mov(rsi, rsp);
        t.MovImm(rdx, size);
        h.rt.call("read");
        t.Push(rax);
        t.Push(rax);
        h.print("[");
        t.Pop(rdx);
        t.Lea(rsi, rsp, 8);
        h.rt.call("write");
        h.print("]");
        t.Pop(rax);
        h.printInt();
    }
}

TEST(WindowsInput, PipesGiveTheBytesUnchanged) {
    NEED_WINE();
    Harness h(false, "windows");
    Text& t = h.t();
    t.SubImm(rsp, 4096);
    t.Label(".Lt_more");
    t.Mov(rsi, rsp);
    t.MovImm(rdx, 4096);
    h.rt.call("read");
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Lt_end");
    t.Mov(rsi, rsp);
    t.Mov(rdx, rax);
    h.rt.call("write");
    t.Jmp(".Lt_more");
    t.Label(".Lt_end");
    h.printInt();
    std::string input = "crlf\r\nbad \xff\xfe\n\x1a at the start\n";
    for (int i = 0; i < 3000; i++) input += "line " + std::to_string(i) + "\n";
    Ran r = h.Run({.input = input});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, input + "0\n");
}

TEST(WindowsInput, ConsoleUnitsBecomeUtf8) {
    NEED_WINE();
    // What the console hands out, read by read: a count, then the units; a count of 0 makes
    // the call fail.
    const std::vector<std::u16string> reads = {
        u"ab\xD83D",     // ends with a high surrogate: held for the next read
        u"\xDE00\r\n",   // its low half: the character arrives whole
        u"x\x1A\r\n",    // Ctrl-Z after other characters is a character
        u"\xD83D",       // only a high surrogate: the routine reads on
        u"\xDE00",       //
        u"\x1A\r\n",     // Ctrl-Z first: the end
        u"caf\xE9\r\n",  // an accented letter
        u"a\xD83D",      //
        u"",             // the console fails while a high surrogate waits
    };
    Harness h(false, "windows");
    Text& t = h.t();
    logData(h);
    std::string table;
    for (const auto& units : reads) {
        table += char(units.size());
        table += '\0';
        for (char16_t u : units) {
            table += char(u & 0xFF);
            table += char(u >> 8);
        }
    }
    h.p.Data.Ascii("test_reads", table + std::string(2, '\0'));
    h.p.Data.Quad("test_cursor", 0);
    stub(h, "kernel32.dll", "GetConsoleMode", [](Text& t) { t.MovImm(rax, 1); });
    stub(h, "kernel32.dll", "ReadConsoleW", [](Text& t) {
        logReg(t, r8);
        t.LoadRIP(rcx, "test_cursor");
        t.LeaRIP(rax, "test_reads");
        t.Add(rcx, rax);
        t.Load16(r8, rcx, 0);
        t.Store32(r9, 0, r8);
        t.Test(r8, r8);
        t.Jcc(Cond::E, ".Lt_fail");
        t.AddImm(rcx, 2);
        t.Label(".Lt_copy");
        t.Load16(rax, rcx, 0);
        t.Store32(rdx, 0, rax);
        t.AddImm(rcx, 2);
        t.AddImm(rdx, 2);
        t.Dec(r8);
        t.Jcc(Cond::NE, ".Lt_copy");
        t.LeaRIP(rax, "test_reads");
        t.Sub(rcx, rax);
        t.StoreRIP("test_cursor", rcx);
        t.MovImm(rax, 1);
        t.Ret();
        t.Label(".Lt_fail");
        t.Xor32(rax, rax);
    });
    echoReads(h, {4096, 4096, 30, 4096, 4096, 2, 4096, 4096, 4096, 4096});
    printLog(h);
    Ran r = h.Run();
    ASSERT_RAN(r);
    const std::string smile = "\xf0\x9f\x98\x80", bad = "\xef\xbf\xbd";
    EXPECT_EQ(r.out, "[ab]2\n[" + smile + "\r\n]6\n[x\x1a\r\n]4\n[" + smile + "]4\n[]0\n[]0\n" +
                         "[caf\xc3\xa9\r\n]7\n[a]1\n[" + bad + "]3\n[]0\n" +
                         // Units asked: size / 3 at most 1024, one fewer while a half waits; a size
                         // of 2 asks nothing.
                         "1024\n1023\n10\n1024\n1023\n1024\n1024\n1024\n1023\n1024\n");
}

// ---- Command line

// Splits the command line (the stub's, or the real one) once and prints "[argument]" and its
// length counted up to the NUL, one a line, after the count.
void printArgs(Harness& h) {
    Text& t = h.t();
    const std::string next = h.rt.uniq(".Lt_arg"), end = h.rt.uniq(".Lt_arg"),
                      count = h.rt.uniq(".Lt_arg"), counted = h.rt.uniq(".Lt_arg");
    t.LoadRIP(rax, "mivo_argc");
    h.printInt();
    t.Xor32(r12, r12);
    t.Label(next);
    t.LoadRIP(rcx, "mivo_argc");
    t.Cmp(r12, rcx);
    t.Jcc(Cond::AE, end);
    t.LoadRIP(rax, "mivo_argv");
    t.Mov(rcx, r12);
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.Load(rsi, rax, 0);
    t.Xor32(rdx, rdx);
    t.Label(count);
    t.Mov(rax, rsi);
    t.Add(rax, rdx);
    t.LoadByte(rax, rax, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, counted);
    t.Inc(rdx);
    t.Jmp(count);
    t.Label(counted);
    t.Mov(rax, rsi);
    h.printTextAndLength();
    t.Inc(r12);
    t.Jmp(next);
    t.Label(end);
}

struct ArgCase {
    std::string line;  // subprocess.list2cmdline of the arguments, after the program's name
    std::vector<std::string> want;
};

// The quoting of Python's subprocess.list2cmdline: blanks, quotes and backslashes, and a
// backslash that ends an argument.
const ArgCase kArgCases[] = {
    {R"("a b" c)", {"a b", "c"}},
    {R"("say \"hi\"")", {"say \"hi\""}},
    {R"(end\)", {"end\\"}},
    {R"("dir name\\")", {"dir name\\"}},
    {R"(a\\\\\"b)", {"a\\\\\"b"}},
    {R"("")", {""}},
    {"\"\xc3\xbc \xc3\x9f\" \"tab\there\"", {"\xc3\xbc \xc3\x9f", "tab\there"}},
    {"", {}},
};

std::string wantArgs(const std::string& self, const std::vector<std::string>& args) {
    std::string out = std::to_string(args.size() + 1) + "\n";
    out += "[" + self + "]" + std::to_string(self.size()) + "\n";
    for (const auto& a : args) out += "[" + a + "]" + std::to_string(a.size()) + "\n";
    return out;
}

TEST(WindowsCommandLine, ArgumentsArriveAsGiven) {
    NEED_WINE();
    // One program splits every line: the start-up code runs as a subroutine, once per line
    // that the stub hands out.
    Harness h(false, "windows");
    Text& t = h.t();
    h.p.Data.Quad("mivo_argc", 0);
    h.p.Data.Quad("mivo_argv", 0);
    h.p.Data.Quad("test_line", 0);
    stub(h, "kernel32.dll", "GetCommandLineW", [](Text& t) { t.LoadRIP(rax, "test_line"); });
    t.Jmp(".Lt_split_over");
    t.Label("test_split");
    t.SubImm(rsp, 8);
    h.rt.os->args(h.p, h.rt);
    t.AddImm(rsp, 8);
    t.Ret();
    t.Label(".Lt_split_over");
    std::string want;
    int n = 0;
    for (const ArgCase& c : kArgCases) {
        const std::string sym = "test_line" + std::to_string(n++);
        wideData(h, sym, utf16("prog.exe " + c.line));
        t.LeaRIP(rax, sym);
        t.StoreRIP("test_line", rax);
        t.Call("test_split");
        printArgs(h);
        h.print("--\n");
        want += wantArgs("prog.exe", c.want) + "--\n";
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, want);
}

TEST(WindowsCommandLine, TheRealCommandLine) {
    NEED_WINE();
    Harness h(false, "windows");
    h.p.Data.Quad("mivo_argc", 0);
    h.p.Data.Quad("mivo_argv", 0);
    h.rt.os->args(h.p, h.rt);
    printArgs(h);
    ASSERT_FALSE(h.Finish());
    const std::vector<std::string> args = {"a b",        "say \"hi\"",       "end\\",
                                           "dir name\\", "\xc3\xbc\xc3\x9f", "x"};
    Ran r = h.Run({.args = args});
    ASSERT_RAN(r);
    auto got = lines(r.out);
    ASSERT_EQ(got.size(), args.size() + 2) << r.out;
    // Argument 0 is the program as the system names it.
    std::string rest;
    for (size_t i = 2; i < got.size(); i++) rest += got[i] + "\n";
    std::string want = wantArgs("", args);
    EXPECT_EQ(got[0], std::to_string(args.size() + 1));
    EXPECT_EQ(rest, want.substr(want.find("]0\n") + 3));
}

TEST(WindowsCommandLine, FailedSplitGivesNoArguments) {
    NEED_WINE();
    Harness h(false, "windows");
    h.p.Data.Quad("mivo_argc", 0);
    h.p.Data.Quad("mivo_argv", 0);
    stub(h, "shell32.dll", "CommandLineToArgvW", [](Text& t) {
        t.StoreImm(rdx, 0, 7);
        t.Xor32(rax, rax);
    });
    h.rt.os->args(h.p, h.rt);
    printArgs(h);
    h.t().LoadRIP(rax, "mivo_argv");
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "0\n0\n");
}

// ---- Environment

TEST(WindowsEnvironment, ListsTheBlockAndLooksUpNothing) {
    NEED_WINE();
    Harness h(true, "windows");
    Text& t = h.t();
    h.lit("PATH");
    h.rt.call("getenv");
    h.printTextAndLength();
    h.rt.call("environ");
    t.Push(rax);
    t.Push(rax);
    h.rt.call(h.rt.show(ir::ListOf(ir::TypeStr)));
    t.Pop(rax);
    t.Pop(rax);
    h.rt.call("unref");
    // The texts are counted objects, and releasing the list frees them all.
    ir::Program none;
    debugExit(h.p, h.rt, none);
    Ran r = h.Run({.env = {"ALPHA_T=1", "BETA_T=", "GAMMA_T=x \xc3\xbc"}});
    ASSERT_RAN(r);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.substr(0, 4), "[]0\n");
    const std::string list = r.out.substr(4);
    size_t a = list.find("\"ALPHA_T=1\""), b = list.find("\"BETA_T=\""),
           g = list.find("\"GAMMA_T=x \xc3\xbc\"");
    ASSERT_NE(a, std::string::npos) << list;
    ASSERT_NE(b, std::string::npos) << list;
    ASSERT_NE(g, std::string::npos) << list;
    EXPECT_LT(a, b);
    EXPECT_LT(b, g);
}

TEST(WindowsEnvironment, NoBlockIsAnEmptyList) {
    NEED_WINE();
    Harness h(false, "windows");
    stub(h, "kernel32.dll", "GetEnvironmentStringsW", [](Text& t) { t.Xor32(rax, rax); });
    h.rt.call("environ");
    h.rt.call(h.rt.show(ir::ListOf(ir::TypeStr)));
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "[]");
    EXPECT_EQ(r.status, 0);
}

// ---- Clock and offset

TEST(WindowsClock, NowIsTheSystemTime) {
    NEED_WINE();
    Harness h(false, "windows");
    h.rt.call("os_now");
    h.printInt();
    ASSERT_FALSE(h.Finish());
    auto ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    auto before = ms();
    Ran r = h.Run();
    auto after = ms();
    ASSERT_RAN(r);
    int64_t now = std::stoll(r.out);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(WindowsClock, OffsetAtTheInstantAsked) {
    NEED_WINE();
    // Mid-January and mid-July 2024, a date far back, and instants the system cannot convert.
    const int64_t instants[] = {1705320000, 1721044800, 0, -20000000000, 1000000000000};
    Harness h(false, "windows");
    for (int64_t s : instants) {
        h.t().MovAbs(rax, s);
        h.rt.call("os_sysoff");
        h.printInt();
    }
    ASSERT_FALSE(h.Finish());
    struct Case {
        const char* tz;
        const char* want;
    } cases[] = {
        {"Asia/Kolkata", "19800\n19800\n19800\n0\n0\n"},
        {"Europe/Berlin", "3600\n7200\n3600\n0\n0\n"},
        {"America/New_York", "-18000\n-14400\n-18000\n0\n0\n"},
        {"UTC", "0\n0\n0\n0\n0\n"},
    };
    bool written = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        const Start how = {.env = {std::string("TZ=") + c.tz}};
        Ran r = written ? testing::Exec(h.Path(), how) : h.Run(how);
        written = true;
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, c.want);
    }
}

// ---- Sleeping

TEST(WindowsPause, SleepsTheTimeAsked) {
    NEED_WINE();
    Harness h(false, "windows");
    h.t().MovImm(rax, 300);
    h.rt.call("pause");
    h.print("woke\n");
    ASSERT_FALSE(h.Finish());
    // Wine's own start-up is measured too, so only the lower bound is tight.
    auto start = std::chrono::steady_clock::now();
    Ran r = h.Run();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "woke\n");
    EXPECT_GE(took, 300);
}

TEST(WindowsPause, LongWaitsSleepInPieces) {
    NEED_WINE();
    const int64_t waits[] = {0, 0xFFFFFFFE, 0xFFFFFFFF, (int64_t(1) << 32) + 5,
                             int64_t(3) * 0xFFFFFFFE};
    Harness h(false, "windows");
    logData(h);
    stub(h, "kernel32.dll", "Sleep", [](Text& t) { logReg(t, rcx); });
    for (int64_t w : waits) {
        h.t().MovAbs(rax, w);
        h.rt.call("pause");
        printLog(h);
        h.print("--\n");
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    // Never the 32-bit all-ones count, which would mean for ever.
    EXPECT_EQ(r.out,
              "0\n--\n4294967294\n--\n4294967294\n1\n--\n4294967294\n7\n--\n"
              "4294967294\n4294967294\n4294967294\n--\n");
}

// ---- Random bytes

TEST(WindowsRandom, FillsEveryByte) {
    NEED_WINE();
    const int64_t sizes[] = {0, 1, 33, 1 << 20};
    Harness h(false, "windows");
    Text& t = h.t();
    for (int64_t size : sizes) {
        t.MovAbs(rcx, size + 1);
        h.rt.call("alloc");
        t.Mov(r12, rax);
        t.Mov(rdi, rax);
        t.MovAbs(rcx, size);
        h.rt.call("os_random");
        t.Mov(rax, rdi);
        t.Sub(rax, r12);
        h.printInt();
        t.Mov(rsi, r12);
        t.MovAbs(rdx, size + 1);
        h.rt.call("write");
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    size_t at = 0;
    for (int64_t size : sizes) {
        SCOPED_TRACE(size);
        std::string head = std::to_string(size) + "\n";
        ASSERT_EQ(r.out.substr(at, head.size()), head);
        at += head.size();
        std::string bytes = r.out.substr(at, size_t(size));
        at += size_t(size);
        // The byte after the area is left alone.
        ASSERT_EQ(r.out[at], '\0');
        at++;
        if (size >= 1 << 20) {
            int64_t zeros = 0;
            for (char b : bytes) zeros += b == 0;
            EXPECT_GT(zeros, size / 256 / 2);
            EXPECT_LT(zeros, size / 256 * 2);
            EXPECT_EQ(bytes.find(std::string(64, '\0')), std::string::npos);
        }
    }
}

TEST(WindowsRandom, PiecesRefusalsAndTheFallback) {
    NEED_WINE();
    struct Case {
        const char* name;
        int64_t count;
        int32_t first;    // what the system generator answers in eax
        int32_t second;   // what BCryptGenRandom answers
        std::string log;  // the lengths each was asked for, the fallback's after a "b"
        int status;
        std::string err;
    };
    const std::string refused = "runtime error: no secure random bytes\n";
    const Case cases[] = {
        {"nothing asked", 0, 1, 0, "", 0, ""},
        {"a negative count", -5, 1, 0, "", 0, ""},
        {"two pieces", 0x40000001, 1, 0, "1073741824\n1\n", 0, ""},
        // Only the low byte is the BOOLEAN answer: 0x100 is FALSE.
        {"refused, then the fallback", 16, 0x100, 0, "16\nb16\n", 0, ""},
        // The program stops before the log is shown.
        {"both refuse", 16, 0, int32_t(0xC0000001), "", 1, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, "windows");
        Text& t = h.t();
        logData(h);
        h.p.Data.Quad("test_first", uint64_t(uint32_t(c.first)) | 0xFFFFFFFF00000000);
        h.p.Data.Quad("test_second", uint64_t(uint32_t(c.second)) | 0xFFFFFFFF00000000);
        stub(h, "advapi32.dll", "SystemFunction036", [](Text& t) {
            logReg(t, rdx);
            t.LoadRIP(rax, "test_first");
        });
        stub(h, "bcrypt.dll", "BCryptGenRandom", [](Text& t) {
            t.MovAbs(rcx, -1);
            logReg(t, rcx);
            logReg(t, r8);
            t.LoadRIP(rax, "test_second");
        });
        t.MovImm(rdi, 16);
        t.MovAbs(rcx, c.count);
        h.rt.call("os_random");
        printLog(h);
        Ran r = h.Run();
        ASSERT_RAN(r);
        std::string log = r.out;
        for (size_t at; (at = log.find("-1\n")) != std::string::npos;) log.replace(at, 3, "b");
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
}  // namespace mivo::codegen
