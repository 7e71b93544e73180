// The Windows target's routines in real executables under wine64: start-up and imports,
// output, input, the command line, the environment, the clock, the local offset, sleeping and
// random bytes. Where the system cannot be made to misbehave (a console, a refused generator,
// a 49-day sleep), the test replaces the function behind an import cell with a stub of its
// own that records what it was asked and answers as the case needs.
// What every target does alike is in codegen/targets_test.cpp.
#include "codegen/windows/windows.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codegen/codegen.h"
#include "codegen/runtime/testing.h"
#include "codegen/walk_testing.h"
#include "ir/types.h"
#include "link/pe.h"
#include "support/filekinds.h"
#include "tests/need.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Lines;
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

// Keeps the function behind an import cell at test_real_<func>, for a stub that hands some
// calls on to it; changes rax.
void keepReal(Harness& h, std::string_view dll, const std::string& func) {
    importOnce(h.p, dll, func);
    h.p.Data.Quad("test_real_" + func, 0);
    h.t().LoadRIP(rax, "__imp_" + func);
    h.t().StoreRIP("test_real_" + func, rax);
}

// GetLastError answers what the program last stored at test_code (code at the start).
void lastErrorFrom(Harness& h, uint64_t code) {
    h.p.Data.Quad("test_code", code);
    stub(h, "kernel32.dll", "GetLastError", [](Text& t) { t.LoadRIP(rax, "test_code"); });
}

// A system function's 32-bit answer with the upper half of rax set: the routine must read
// only eax.
uint64_t upperNoise(int32_t answer) {
    return uint64_t(uint32_t(answer)) | 0xFFFFFFFF00000000;
}

// The executable of an assembled program, or empty with the failure reported.
std::string linkPE(const assembler::Program& p) {
    auto pe = link::PE(p);
    EXPECT_FALSE(pe.error()) << pe.error().Message();
    if (pe.error()) return "";
    return std::string(pe->begin(), pe->end());
}

// The source as a Windows executable, or empty with the failure reported.
std::string windowsBytes(const std::string& source) {
    auto program = testing::Compile(source);
    EXPECT_FALSE(program.error()) << program.error().Message();
    if (program.error()) return "";
    auto generated = Generate(program.value(), "windows");
    EXPECT_FALSE(generated.error()) << generated.error().Message();
    if (generated.error()) return "";
    return linkPE(generated.value());
}

// Writes the executable into the scratch folder; its path as Windows sees it, or empty when
// there is no executable.
std::string writeProgram(const testing::Scratch& s, const std::string& name,
                         const std::string& pe) {
    if (pe.empty()) return "";
    testing::WriteAll(s.dir + "/" + name, pe, 0755);
    std::string path = "Z:" + s.dir + "/" + name;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// A built Windows program as a file in the scratch folder; its path as Windows sees it.
std::string windowsProgram(const testing::Scratch& s, const std::string& name,
                           const std::string& source) {
    return writeProgram(s, name, windowsBytes(source));
}

// ---- Start-up and imports

// The imports of a PE file as objdump lists them: "dll: function" in table order.
std::vector<std::string> importsOf(const std::string& dump) {
    std::vector<std::string> out;
    std::string dll;
    for (const std::string& l : Lines(dump)) {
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

std::string objdump(const std::string& pe) {
    testing::Scratch s;
    testing::WriteAll(s.dir + "/p.exe", pe);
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
    const std::string pe = windowsBytes("print(\"Hello\")\nprint(\"Hello\")\n");
    ASSERT_FALSE(pe.empty());
    const std::string dump = objdump(pe);
    EXPECT_NE(dump.find("Subsystem\t\t00000003\t(Windows CUI)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ImageBase\t\t0000000140000000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("relocations stripped"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Entry 5 0000000000000000 00000000 Base Relocation"), std::string::npos);
    // And the function that mivo_free gives a block's own chunk back with.
    std::vector<std::string> want = kStartImports;
    want.push_back("kernel32.dll: VirtualFree");
    EXPECT_EQ(importsOf(dump), want);

    NEED_WINE();
    testing::Scratch s;
    testing::WriteAll(s.dir + "/hello.exe", pe, 0755);
    Ran r = testing::Exec(s.dir + "/hello.exe", {});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "Hello\nHello\n");
    EXPECT_EQ(r.status, 0);
}

// Every file, handle, folder and root routine together: still no relocations, each function
// imported once, and only from the DLLs the target uses.
TEST(WindowsStart, FilesFoldersAndRootsImportEachFunctionOnce) {
    MIVO_NEED(testing::Shell("command -v objdump >/dev/null") == 0, "no objdump");
    const std::string pe = windowsBytes(
        "f: file = file(\"a.txt\")\nf.write(\"x\")\nprint(f.read())\nf.add(\"y\")\n"
        "print(f.size())\nh: handle = f.open()\nh.write(0, \"z\")\nprint(h.read(0, 1))\n"
        "print(h.own(0, 1))\nh.sync()\nh.cut(1)\nprint(h.map(0, 1))\nh.close()\n"
        "f.copy(file(\"b.txt\"))\nf.modified(f.modified())\nprint(f.mode())\n"
        "folder(\"d\").make()\nfolder(\"d\").copy(folder(\"e\"))\nfolder(\"e\").clear()\n"
        "print(folder(\".\").files())\nfile(\"b.txt\").move(file(\"c.txt\"))\n"
        "file(\"c.txt\").delete()\n");
    ASSERT_FALSE(pe.empty());
    // The roots, the text of a process start, the worker threads, the sockets and the
    // processes come from library code and the numeric kernels: requested alone.
    std::string alone;
    {
        Harness h(false, "windows");
        for (const char* name :
             {"system_roots",  "chain_roots",   "exec_wide",   "os_cpus",     "os_noavx",
              "os_thread",     "os_wait",       "os_wake",     "os_yield",    "os_tcp_open",
              "os_tcp_listen", "os_tcp_accept", "os_tcp_send", "os_tcp_recv", "os_tcp_close",
              "os_tcp_port",   "os_udp",        "os_resolve",  "exec",        "os_proc_start",
              "os_proc_wait",  "os_proc_kill",  "os_proc_shut"}) {
            h.rt.need(name);
        }
        ASSERT_FALSE(h.Finish());
        alone = linkPE(h.p);
        ASSERT_FALSE(alone.empty());
    }
    std::set<std::string> seen;
    const std::string* const both[] = {&pe, &alone};
    for (const std::string* bytes : both) {
        const std::string dump = objdump(*bytes);
        EXPECT_NE(dump.find("relocations stripped"), std::string::npos) << dump;
        EXPECT_NE(dump.find("Entry 5 0000000000000000 00000000 Base Relocation"),
                  std::string::npos);
        std::set<std::string> once;
        for (const std::string& im : importsOf(dump)) {
            EXPECT_TRUE(once.insert(im).second) << im << " is imported twice";
            const std::string dll = im.substr(0, im.find(':'));
            EXPECT_TRUE(dll == "kernel32.dll" || dll == "shell32.dll" || dll == "advapi32.dll" ||
                        dll == "bcrypt.dll" || dll == "crypt32.dll" || dll == "ws2_32.dll" ||
                        dll == "api-ms-win-core-synch-l1-2-0.dll")
                << im;
        }
        seen.insert(once.begin(), once.end());
    }
    for (const char* want :
         {"kernel32.dll: CreateFileW", "kernel32.dll: FindFirstFileW", "kernel32.dll: LockFileEx",
          "kernel32.dll: CreateThread", "api-ms-win-core-synch-l1-2-0.dll: WaitOnAddress",
          "kernel32.dll: GetFileInformationByHandleEx", "kernel32.dll: MoveFileExW",
          "crypt32.dll: CertGetCertificateChain", "crypt32.dll: CertEnumCertificatesInStore",
          "ws2_32.dll: WSAStartup", "ws2_32.dll: WSAPoll", "ws2_32.dll: connect",
          "kernel32.dll: CreatePipe", "kernel32.dll: PeekNamedPipe", "kernel32.dll: CreateProcessW",
          "kernel32.dll: UpdateProcThreadAttribute", "kernel32.dll: SetHandleInformation",
          "kernel32.dll: CreateJobObjectW", "kernel32.dll: SetNamedPipeHandleState"}) {
        EXPECT_TRUE(seen.count(want)) << want;
    }
}

TEST(WindowsStart, CommandLineAddsItsFunctionsOnce) {
    MIVO_NEED(testing::Shell("command -v objdump >/dev/null") == 0, "no objdump");
    Harness h(false, "windows");
    h.p.Data.Quad("mivo_argc", 0);
    h.p.Data.Quad("mivo_argv", 0);
    h.rt.os->args(h.p, h.rt);
    h.rt.call("environ");
    ASSERT_FALSE(h.Finish());
    const std::string pe = linkPE(h.p);
    ASSERT_FALSE(pe.empty());
    std::vector<std::string> want = kStartImports;
    // The DLLs in the order of their first import, each one's functions in first-use order.
    want.insert(want.end(),
                {"kernel32.dll: GetCommandLineW", "kernel32.dll: WideCharToMultiByte",
                 "kernel32.dll: GetEnvironmentStringsW", "kernel32.dll: FreeEnvironmentStringsW",
                 "kernel32.dll: VirtualFree", "shell32.dll: CommandLineToArgvW"});
    EXPECT_EQ(importsOf(objdump(pe)), want);
}

// ---- Output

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
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = Lines(r.out);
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
    keepReal(h, "kernel32.dll", "WriteFile");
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
    t.LoadRIP(rax, "test_real_WriteFile");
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
    EXPECT_EQ(Lines(r.out), want);
    EXPECT_EQ(r.status, 0);
}

// A failed write of the output ends the program at once: nothing after it runs, and the
// failure is reported with status 1.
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
            EXPECT_TRUE(r.err.starts_with("mivo: writing the output: ")) << r.err;
        } else {
            EXPECT_EQ(r.err, "mivo: writing the output: Bad file descriptor\n");
        }
        EXPECT_EQ(r.status, 1);
    }
}

// A pipe whose reader has gone (ERROR_BROKEN_PIPE, ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED)
// is the broken pipe of every system: a program writing into it ends at the first write.
TEST(WindowsOutput, AClosedPipeEndsAtTheFirstWrite) {
    NEED_WINE();
    for (uint64_t code : {109, 232, 233}) {
        SCOPED_TRACE(code);
        Harness h(false, "windows");
        Text& t = h.t();
        lastErrorFrom(h, code);
        // Standard error goes on through the real WriteFile: only the output's pipe is closed.
        keepReal(h, "kernel32.dll", "WriteFile");
        stub(h, "kernel32.dll", "WriteFile", [](Text& t) {
            t.LoadRIP(rax, "stdout_handle");
            t.Cmp(rcx, rax);
            t.Jcc(Cond::E, ".Lt_closed");
            t.LoadRIP(rax, "test_real_WriteFile");
            t.JmpReg(rax);
            t.Label(".Lt_closed");
            t.Xor32(rax, rax);
        });
        h.print("lost\n");
        h.rt.writeErr("test_after", "after\n");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "mivo: writing the output: Broken pipe\n");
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
    h.echoInput();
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
    const std::string next = h.rt.uniq(".Lt_arg"), end = h.rt.uniq(".Lt_arg");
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
    h.cLength();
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
    auto got = Lines(r.out);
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
        h.p.Data.Quad("test_first", upperNoise(c.first));
        h.p.Data.Quad("test_second", upperNoise(c.second));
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

// ---- Files, handles and folders

// Prints each text of the [str] in rax as printTextAndLength does.
void printStrs(Harness& h) {
    Text& t = h.t();
    std::string loop = h.rt.uniq(".Lt_strs"), end = h.rt.uniq(".Lt_strs");
    t.Mov(r12, rax);
    t.Xor32(r13, r13);
    t.Label(loop);
    t.Load(rax, r12, 8);
    t.Cmp(r13, rax);
    t.Jcc(Cond::AE, end);
    t.Load(rax, r12, 0);
    t.Mov(rcx, r13);
    t.ShlImm(rcx, 4);
    t.Add(rax, rcx);
    t.Load(rdx, rax, 8);
    t.Load(rax, rax, 0);
    h.printTextAndLength();
    t.Inc(r13);
    t.Jmp(loop);
    t.Label(end);
}

// The kinds of the system's error codes, as the interpreter gives them, and the folder test
// of a denied access, which only a path can make.
TEST(WindowsFiles, KindsOfTheLastError) {
    NEED_WINE();
    struct Case {
        uint32_t code;
        bool path;
        uint32_t attributes;  // what GetFileAttributesW answers for the path
        int64_t want;
    };
    std::vector<Case> cases;
    for (const auto& [err, kind] : support::kWindowsKinds) {
        cases.push_back({uint32_t(err), false, 0, -kind});
    }
    const Case more[] = {
        {87, false, 0, -187},       // ERROR_INVALID_PARAMETER: outside the table
        {0, false, 0, -100},        // no code at all
        {5, true, 0x10, -3},        // denied, and the path is a folder
        {5, true, 0x30, -3},        // a folder with more attributes
        {5, true, 0x20, -2},        // denied on a file
        {5, true, 0xFFFFFFFF, -2},  // the attributes cannot be read
        {5, false, 0x10, -2},       // no path: never "it is a folder"
        {2, true, 0x10, -1},        // only a denied access looks at the path
        {0xC0000005, false, 0, -(100 + int64_t(0xC0000005))},  // no sign taken from the code
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    Harness h(false, "windows");
    Text& t = h.t();
    lastErrorFrom(h, 0);
    h.p.Data.Quad("test_attributes", 0);
    stub(h, "kernel32.dll", "GetFileAttributesW",
         [](Text& t) { t.LoadRIP(rax, "test_attributes"); });
    wideData(h, "test_path", u"C:\\x");
    for (const Case& c : cases) {
        // The upper half of each answer is noise that the routine must not read.
        t.MovAbs(rax, int64_t(0xABCD000000000000) | c.code);
        t.StoreRIP("test_code", rax);
        t.MovAbs(rax, int64_t(0x1234000000000000) | c.attributes);
        t.StoreRIP("test_attributes", rax);
        if (c.path) {
            t.LeaRIP(rcx, "test_path");
        } else {
            t.Xor32(rcx, rcx);
        }
        h.rt.call("os_kind");
        h.printInt();
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    std::vector<std::string> got = Lines(r.out);
    ASSERT_EQ(got.size(), cases.size()) << r.out << r.err;
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(got[i], std::to_string(cases[i].want))
            << "code " << cases[i].code << (cases[i].path ? " with a path" : "");
    }
}

// Byte-range locks as the system answers them: Windows locks are mandatory, so another
// holder's range refuses reads and writes too; a lock never waits, and giving a range up is
// never refused.
TEST(WindowsHandles, LockAndTransferDecisions) {
    NEED_WINE();
    struct Case {
        const char* name;
        const char* routine;
        int64_t mode;      // os_flock's rcx
        int32_t answer;    // the system function's BOOL
        uint32_t code;     // its last error
        std::string want;  // the logged arguments, then the result
    };
    const int64_t count = (int64_t(1) << 32) + 5, at = (int64_t(2) << 32) + 7;
    const std::string lockArgs = "5\n1\n" + std::to_string(at) + "\n";
    const Case cases[] = {
        {"own, granted", "os_flock", 1, 1, 0, "3\n" + lockArgs + "1\n"},
        {"share, granted", "os_flock", 0, 1, 0, "1\n" + lockArgs + "1\n"},
        {"held by another", "os_flock", 1, 0, 33, "3\n" + lockArgs + "0\n"},
        {"refused otherwise", "os_flock", 0, 0, 5, "1\n" + lockArgs + "-2\n"},
        {"release, even refused", "os_flock", 2, 0, 158,
         "u\n5\n1\n" + std::to_string(at) + "\n1\n"},
        {"read over another's lock", "os_pread", 0, 0, 33, "-14\n"},
        {"read at the end", "os_pread", 0, 0, 38, "0\n"},
        {"write over another's lock", "os_pwrite", 0, 0, 33, "-14\n"},
        {"write at the end is no end", "os_pwrite", 0, 0, 38, "-138\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, "windows");
        Text& t = h.t();
        logData(h);
        h.p.Data.Quad("test_answer", upperNoise(c.answer));
        lastErrorFrom(h, c.code);
        stub(h, "kernel32.dll", "SetLastError", [](Text& t) { t.StoreRIP("test_code", rcx); });
        // Flags, the count's halves and the position in the OVERLAPPED record.
        stub(h, "kernel32.dll", "LockFileEx", [](Text& t) {
            logReg(t, rdx);
            logReg(t, r9);
            t.Load(rcx, rsp, 40);
            logReg(t, rcx);
            t.Load(rcx, rsp, 48);
            t.Load(rcx, rcx, 16);
            logReg(t, rcx);
            t.LoadRIP(rax, "test_answer");
        });
        stub(h, "kernel32.dll", "UnlockFileEx", [](Text& t) {
            t.MovImm(rcx, -2);
            logReg(t, rcx);
            logReg(t, r8);
            logReg(t, r9);
            t.Load(rcx, rsp, 40);
            t.Load(rcx, rcx, 16);
            logReg(t, rcx);
            t.LoadRIP(rax, "test_answer");
        });
        stub(h, "kernel32.dll", "ReadFile", [](Text& t) { t.LoadRIP(rax, "test_answer"); });
        // The program's own output goes on through the real WriteFile: only a positioned
        // write (one with an OVERLAPPED record) gets the case's answer.
        keepReal(h, "kernel32.dll", "WriteFile");
        stub(h, "kernel32.dll", "WriteFile", [](Text& t) {
            t.Load(rax, rsp, 40);
            t.Test(rax, rax);
            t.Jcc(Cond::NE, ".Lt_positioned");
            t.LoadRIP(rax, "test_real_WriteFile");
            t.JmpReg(rax);
            t.Label(".Lt_positioned");
            t.LoadRIP(rax, "test_answer");
        });
        t.MovImm(rdi, 44);
        h.lit("buffer");
        t.MovAbs(r10, at);
        if (std::string(c.routine) == "os_flock") {
            t.MovAbs(rsi, at);
            t.MovAbs(rdx, count);
            t.MovImm(rcx, int32_t(c.mode));
        }
        h.rt.call(c.routine);
        t.Push(rax);
        t.Push(rax);
        printLog(h);
        t.Pop(rax);
        t.Pop(rax);
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        std::string out = r.out;
        if (out.rfind("-2\n", 0) == 0 && c.mode == 2) out = "u\n" + out.substr(3);
        EXPECT_EQ(out, c.want);
    }
}

// An open handle lets other handles read and write its file but keeps the file's name: the
// file cannot be deleted until the handle is closed.
TEST(WindowsHandles, AnOpenFileKeepsItsName) {
    NEED_WINE();
    testing::Scratch s;
    const std::string path = "Z:" + s.dir + "/open.txt";
    // @ stands for the file's path.
    std::string source =
        "h: handle = file(\"@\").open()\ng: handle = file(\"@\").open()\n"
        "h.write(0, \"x\")\nprint(g.read(0, 1))\n"
        "e: error = nil\ntry e {\n    file(\"@\").delete()\n}\nprint(e)\n"
        "h.close()\ng.close()\nfile(\"@\").delete()\nprint(file(\"@\").exists())\n";
    for (size_t at = source.find('@'); at != std::string::npos; at = source.find('@', at)) {
        source.replace(at, 1, path);
    }
    ASSERT_FALSE(windowsProgram(s, "open.exe", source).empty());
    Ran r = testing::Exec(s.dir + "/open.exe", {});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "x\nerror 9: cannot delete " + path + ": a program has it open\nfalse\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Files, handles and folders on a real file system: what a folder primitive answers for the
// paths a program can meet.
TEST(WindowsFolders, PrimitivesOnTheDisk) {
    NEED_WINE();
    Harness h(false, "windows");
    Text& t = h.t();
    testing::Scratch s;
    auto path = [&](const std::string& sym, const std::string& text) {
        h.p.Data.Ascii(sym, text + '\0');
    };
    const std::string dir = "Z:" + s.dir + "/t";
    path("t_dir", dir);
    path("t_file", dir + "/f.txt");
    path("t_sub", dir + "/sub");
    path("t_missing", dir + "/missing");
    path("t_e", dir + "/\xC3\xA9");
    path("t_root", "C:/");
    path("t_root2", "C:");
    path("t_rootdot", "C:/.");
    for (const char* sym : {"t_dir", "t_sub", "t_e"}) {
        t.LeaRIP(rdi, sym);
        h.rt.call("os_mkdir");
        h.printInt();
    }
    t.LeaRIP(rdi, "t_dir");
    h.rt.call("os_mkdir");  // there already: -10
    h.printInt();
    t.LeaRIP(rdi, "t_file");
    t.MovImm(rsi, 1);
    h.rt.call("os_open");
    t.Mov(rdi, rax);
    h.rt.call("os_close");
    h.printInt();
    t.LeaRIP(rdi, "t_dir");
    h.rt.call("os_list");
    printStrs(h);
    t.LeaRIP(rdi, "t_missing");
    h.rt.call("os_list");
    printStrs(h);
    t.Xor32(rdi, rdi);
    t.MovImm(rsi, 5);
    h.rt.call("os_list");
    printStrs(h);
    // 1500 ms after 1970 and back; a folder has no time to give or take.
    t.LeaRIP(rdi, "t_file");
    t.MovImm(rsi, 1500);
    h.rt.call("os_touch");
    h.printInt();
    t.LeaRIP(rdi, "t_file");
    h.rt.call("os_mtime");
    t.Push(rcx);
    t.Push(rcx);
    h.printInt();
    t.Pop(rax);
    t.Pop(rax);
    h.printInt();
    for (const char* routine : {"os_mtime", "os_touch"}) {
        t.LeaRIP(rdi, "t_sub");
        h.rt.call(routine);
        h.printInt();
        t.LeaRIP(rdi, "t_missing");
        h.rt.call(routine);
        h.printInt();
    }
    t.LeaRIP(rdi, "t_dir");
    h.rt.call("os_rmdir");  // not empty: -11
    h.printInt();
    t.LeaRIP(rdi, "t_dir");
    h.rt.call("os_remove");  // a folder that is not empty: the file's refusal
    h.printInt();
    t.LeaRIP(rdi, "t_sub");
    h.rt.call("os_remove");  // an empty folder goes
    h.printInt();
    for (const char* sym : {"t_root", "t_root2", "t_rootdot", "t_dir", "t_missing"}) {
        t.LeaRIP(rdi, sym);
        h.rt.call("os_is_root");
        h.printInt();
    }
    t.LeaRIP(rdi, "t_file");
    h.rt.call("os_mode");
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    std::vector<std::string> got = Lines(r.out);
    ASSERT_GE(got.size(), 10u) << r.out << r.err;
    // The listing keeps the system's order: compare it as a set.
    std::vector<std::string> listing(got.begin() + 5, got.begin() + 9);
    std::sort(listing.begin() + 1, listing.end());
    EXPECT_EQ(listing, (std::vector<std::string>{"[0]1", "[dsub]4", "[d\xC3\xA9]3", "[ff.txt]6"}));
    std::vector<std::string> rest(got.begin(), got.begin() + 5);
    rest.insert(rest.end(), got.begin() + 9, got.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "0",    "0",    "0",    "-10", "0",  // made, made, made, there, closed
                        "[1]1", "[5]1",                      // missing; no path
                        "0",    "0",    "1500",              // touched, read back
                        "-3",   "-1",   "-3",   "-1",        // folders and missing paths
                        "-11",  "-2",   "0",                 // removals
                        "1",    "1",    "1",    "0",   "0",  // roots
                        "-1",                                // no permission bits
                    }));
}

// A listing that the system cuts short is its error alone, never "0" with part of the
// folder; only "no more files" ends it well. The search and the handle's listing each fail
// after their first answer.
TEST(WindowsFolders, ListingsCutShortReportTheirError) {
    NEED_WINE();
    testing::Scratch s;
    ASSERT_EQ(testing::Shell("cd '" + s.dir + "' && mkdir t && echo a > t/a && echo b > t/b"), 0);
    struct Case {
        uint32_t code;
        std::string search, handle;  // the two listings, their texts sorted
    };
    const Case cases[] = {
        {18, "[0]1\n", "[0]1\n[fa]2\n[fb]2\n"},
        {5, "[2]1\n", "[2]1\n"},
        {59, "[159]3\n", "[159]3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Harness h(false, "windows");
        Text& t = h.t();
        h.p.Data.Ascii("t_dir", "Z:" + s.dir + "/t" + '\0');
        lastErrorFrom(h, c.code);
        h.p.Data.Quad("test_infos", 0);
        stub(h, "kernel32.dll", "FindNextFileW", [](Text& t) { t.Xor32(rax, rax); });
        t.LeaRIP(rdi, "t_dir");
        t.Xor32(rsi, rsi);
        t.MovImm(rdx, 2);
        h.rt.call("os_dir_open");
        t.Mov(r14, rax);
        keepReal(h, "kernel32.dll", "GetFileInformationByHandleEx");
        stub(h, "kernel32.dll", "GetFileInformationByHandleEx", [](Text& t) {
            t.LoadRIP(rax, "test_infos");
            t.Inc(rax);
            t.StoreRIP("test_infos", rax);
            t.CmpImm(rax, 1);
            t.Jcc(Cond::NE, ".Lt_info_fail");
            t.LoadRIP(rax, "test_real_GetFileInformationByHandleEx");
            t.JmpReg(rax);
            t.Label(".Lt_info_fail");
            t.Xor32(rax, rax);
        });
        t.LeaRIP(rdi, "t_dir");
        h.rt.call("os_list");
        printStrs(h);
        h.print("--\n");
        t.Mov(rdi, r14);
        h.rt.call("os_entries");
        printStrs(h);
        Ran r = h.Run();
        ASSERT_RAN(r);
        const size_t cut = r.out.find("--\n");
        ASSERT_NE(cut, std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, cut), c.search);
        std::vector<std::string> handle = Lines(r.out.substr(cut + 3));
        std::sort(handle.begin() + (handle.empty() ? 0 : 1), handle.end());
        std::string got;
        for (const std::string& l : handle) got += l + "\n";
        EXPECT_EQ(got, c.handle);
    }
}

// Wine shows the host's symbolic links as what they lead to, with no reparse mark: a clear
// must still never empty or delete what lies outside the folder.
TEST(WindowsFolders, ClearNeverLeavesTheFolder) {
    NEED_WINE();
    testing::Scratch s;
    ASSERT_EQ(testing::Shell("cd '" + s.dir +
                             "' && mkdir -p outside/inner victim/real && echo keep > "
                             "outside/keep.txt && echo r > victim/real/r.txt && ln -s ../outside "
                             "victim/link"),
              0);
    const std::string victim = "Z:" + s.dir + "/victim";
    ASSERT_FALSE(windowsProgram(s, "clear.exe",
                                "e: error = nil\ntry e {\n    folder(\"" + victim +
                                    "/real\").clear()\n    folder(\"" + victim +
                                    "\").clear()\n}\nprint(e)\n")
                     .empty());
    Ran r = testing::Exec(s.dir + "/clear.exe", {});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "error 9: cannot clear folder " + victim + "/link: error 1920\n");
    EXPECT_EQ(testing::ReadAll(s.dir + "/outside/keep.txt"), "keep\n");
    EXPECT_EQ(testing::Shell("test -d '" + s.dir + "/outside/inner'"), 0);
    EXPECT_NE(testing::Shell("test -e '" + s.dir + "/victim/real/r.txt'"), 0);
}

// ---- Worker threads

// The pool's size and the AVX2 switch from the environment, and workers that really run: each
// worker started adds its number to a word and wakes the main thread, which sleeps on it.
TEST(WindowsThreads, SwitchesAndWorkers) {
    NEED_WINE();
    struct Case {
        std::vector<std::string> env;
        std::string noavx;  // os_noavx's answer
        bool cpusFixed;     // os_cpus gives MIVO_THREADS' number, 12
    };
    const std::string longNumber = "MIVO_THREADS=" + std::string(22, '0') + "12";
    const Case cases[] = {
        {{}, "0", false},
        {{"MIVO_NOAVX=0", "MIVO_THREADS=12"}, "0", true},
        {{"MIVO_NOAVX=0x", "MIVO_THREADS=12x"}, "0", true},
        {{"MIVO_NOAVX=1"}, "1", false},
        {{"MIVO_NOAVX=00000000", longNumber}, "1", false},
        {{"MIVO_NOAVX=", "MIVO_THREADS=0"}, "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "nothing set" : c.env[0]);
        Harness h(false, "windows");
        h.rt.call("os_noavx");
        h.printInt();
        h.rt.call("os_cpus");
        h.printInt();
        Ran r = h.Run({.env = c.env});
        ASSERT_RAN(r);
        std::vector<std::string> got = Lines(r.out);
        ASSERT_EQ(got.size(), 2u) << r.out << r.err;
        EXPECT_EQ(got[0], c.noavx);
        if (c.cpusFixed) {
            EXPECT_EQ(got[1], "12");
        } else {
            // Half the CPUs this process may use, rounded up, as Wine passes its affinity on.
            cpu_set_t set;
            ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
            EXPECT_EQ(got[1], std::to_string((CPU_COUNT(&set) + 1) / 2));
        }
    }
    // Three workers: mivo_qworker is a stand-in that adds 1 << (8 n) and wakes the waiter.
    Harness h(false, "windows");
    Text& t = h.t();
    h.p.Data.Quad("test_sum", 0);
    h.rt.generated("qworker", [&h] {
        Text& t = h.t();
        t.Label("mivo_qworker");
        t.Push(rdi);
        t.ShlImm(rcx, 3);
        t.MovImm(rax, 1);
        t.ShlCL(rax);
        t.LeaRIP(rdi, "test_sum");
        t.LockXadd(rdi, 0, rax);
        h.rt.call("os_wake");
        t.Pop(rdi);
        t.Xor32(rax, rax);
        t.Ret();
    });
    for (int n = 1; n <= 3; n++) {
        t.MovImm(rdi, n);
        h.rt.call("os_thread");
        h.printInt();
    }
    const std::string again = ".Lt_wait", done = ".Lt_waited";
    t.Label(again);
    t.LoadRIP(rsi, "test_sum");
    t.MovImm(rax, 0x01010100);
    t.Cmp(rsi, rax);
    t.Jcc(Cond::E, done);
    t.LeaRIP(rdi, "test_sum");
    h.rt.call("os_wait");
    h.rt.call("os_yield");
    t.Jmp(again);
    t.Label(done);
    t.LoadRIP(rax, "test_sum");
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "0\n0\n0\n16843008\n");
}

// ---- Text for process start

TEST(WindowsExecWide, Utf16WithOneZeroAfter) {
    NEED_WINE();
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"ascii", "cmd.exe /c echo"},
        {"an environment block", std::string("A=1\0B=2\0\0", 9)},
        {"outside the first plane", "x\xF0\x9F\x98\x80y"},
        {"two bytes", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, "windows");
        Text& t = h.t();
        h.lit(c.text);
        h.rt.call("exec_wide");
        // The units and the one after them, as numbers.
        const std::u16string want = utf16(c.text);
        t.Mov(r12, rax);
        for (size_t i = 0; i <= want.size(); i++) {
            t.Load16(rax, r12, int32_t(2 * i));
            h.printInt();
        }
        Ran r = h.Run();
        ASSERT_RAN(r);
        std::string expect;
        for (char16_t u : want + u'\0') expect += std::to_string(int(u)) + "\n";
        EXPECT_EQ(r.out, expect);
    }
}

// ---- Trusted roots

// Makes a [str] of the texts, in rax and r12.
void strList(Harness& h, const std::vector<std::string>& texts) {
    Text& t = h.t();
    t.LeaRIP(rdx, h.rt.release(ir::ListOf(ir::TypeStr)));
    h.rt.call("list_new");
    t.Mov(r12, rax);
    for (const std::string& text : texts) {
        h.lit(text);
        h.rt.call("make_str");
        h.appendStr(r12);
    }
    t.Mov(rax, r12);
}

// A fake store of four certificates (contexts with one byte each, A to D) and the system's
// answers about each: which the Disallowed store holds, which carry a distrust date, and what
// uses each may serve.
TEST(WindowsRoots, OnlyRootsForServersAreHandedOver) {
    NEED_WINE();
    struct Cert {
        char byte;
        bool disallowed;
        bool distrustDate;
        int usage;  // 0 no list (all uses), 1 an empty list with no use, 2 server auth, 3 others
    };
    const Cert certs[] = {
        {'A', false, false, 0}, {'B', true, false, 0},  {'C', false, true, 0},
        {'D', false, false, 1}, {'E', false, false, 2}, {'F', false, false, 3},
    };
    Harness h(false, "windows");
    Text& t = h.t();
    // Each context: encoding, the address of its byte, the length 1, then the case's answers.
    std::vector<uint64_t> words;
    for (const Cert& c : certs) {
        words.insert(words.end(), {1, 0, 1, uint64_t(c.disallowed), uint64_t(c.distrustDate),
                                   uint64_t(c.usage)});
    }
    words.push_back(0);
    h.p.Data.Quads("test_ctx", words);
    std::string bytes;
    for (const Cert& c : certs) bytes += c.byte;
    h.p.Data.Ascii("test_bytes", bytes);
    h.p.Data.Quad("test_error", 0);
    h.p.Data.Ascii("test_other_use", std::string("1.3.6.1.5.5.7.3.2") + '\0');
    h.p.Data.Ascii("test_server_use", std::string("1.3.6.1.5.5.7.3.1") + '\0');
    for (size_t i = 0; i < std::size(certs); i++) {
        t.LeaRIP(rax, "test_bytes");
        t.AddImm(rax, int32_t(i));
        t.LeaRIP(rcx, "test_ctx");
        t.Store(rcx, int32_t(48 * i + 8), rax);
    }
    stub(h, "crypt32.dll", "CertOpenSystemStoreW", [](Text& t) { t.MovImm(rax, 77); });
    stub(h, "crypt32.dll", "CertCloseStore", [](Text& t) { t.MovImm(rax, 1); });
    stub(h, "crypt32.dll", "CertFreeCertificateContext", [](Text& t) { t.MovImm(rax, 1); });
    stub(h, "crypt32.dll", "CertEnumCertificatesInStore", [](Text& t) {
        std::string first = ".Lt_enum_first", out = ".Lt_enum_out";
        t.LeaRIP(rax, "test_ctx");
        t.Test(rdx, rdx);
        t.Jcc(Cond::E, first);
        t.Lea(rax, rdx, 48);
        t.Label(first);
        t.Load(rcx, rax, 0);
        t.Test(rcx, rcx);
        t.Jcc(Cond::NE, out);
        t.Xor32(rax, rax);
        t.Label(out);
    });
    stub(h, "crypt32.dll", "CertFindCertificateInStore", [](Text& t) {
        t.Load(rax, rsp, 40);
        t.Load(rax, rax, 24);
    });
    stub(h, "crypt32.dll", "CertGetCertificateContextProperty",
         [](Text& t) { t.Load(rax, rcx, 32); });
    // One identifier when the case has a list, none for an empty one, a failure with
    // CRYPT_E_NOT_FOUND when it has none at all.
    stub(h, "crypt32.dll", "CertGetEnhancedKeyUsage", [](Text& t) {
        std::string list = ".Lt_eku_list", empty = ".Lt_eku_empty", server = ".Lt_eku_server",
                    done = ".Lt_eku_done";
        t.Load(rax, rcx, 40);
        t.Test(rax, rax);
        t.Jcc(Cond::NE, list);
        t.MovImm(rax, int32_t(0x80092004));
        t.StoreRIP("test_error", rax);
        t.Xor32(rax, rax);
        t.Ret();
        t.Label(list);
        t.StoreImm(r9, 0, 64);
        t.Test(r8, r8);
        t.Jcc(Cond::E, done);
        t.CmpImm(rax, 1);
        t.Jcc(Cond::NE, empty);
        t.StoreImm(r8, 0, 0);
        t.Xor32(rcx, rcx);
        t.StoreRIP("test_error", rcx);
        t.Jmp(done);
        t.Label(empty);
        t.StoreImm(r8, 0, 1);
        t.Lea(rcx, r8, 16);
        t.Store(r8, 8, rcx);
        t.LeaRIP(rdx, "test_other_use");
        t.CmpImm(rax, 2);
        t.Jcc(Cond::NE, server);
        t.LeaRIP(rdx, "test_server_use");
        t.Label(server);
        t.Store(rcx, 0, rdx);
        t.Label(done);
        t.MovImm(rax, 1);
    });
    stub(h, "kernel32.dll", "GetLastError", [](Text& t) { t.LoadRIP(rax, "test_error"); });
    h.rt.call("system_roots");
    printStrs(h);
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "[A]1\n[E]1\n");
}

// The chain Windows builds is asked for server authentication alone, and handed over only
// when Windows trusts it for that.
TEST(WindowsRoots, ChainsTrustedForServersOnly) {
    NEED_WINE();
    struct Case {
        const char* name;
        uint32_t errors;  // the chain's TrustStatus.dwErrorStatus
        std::string want;
    };
    const Case cases[] = {
        {"trusted", 0, "[I]1\n[R]1\n"},
        {"expired is the library's to judge", 0x1, "[I]1\n[R]1\n"},
        {"revoked", 0x4, ""},
        {"not for servers", 0x10, ""},
        {"untrusted root", 0x20, ""},
        {"partial", 0x10000, ""},
        {"explicitly distrusted", 0x4000000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, "windows");
        Text& t = h.t();
        logData(h);
        // The chain context: errors at +4, one simple chain of three elements (leaf, I, R).
        h.p.Data.Quads("test_chain", std::vector<uint64_t>(6, 0));
        h.p.Data.Quads("test_simple", std::vector<uint64_t>(4, 0));
        h.p.Data.Quads("test_elements", std::vector<uint64_t>(3, 0));
        h.p.Data.Quads("test_element", std::vector<uint64_t>(6, 0));
        h.p.Data.Quads("test_ctxs", std::vector<uint64_t>(9, 0));
        h.p.Data.Ascii("test_bytes", "LIR");
        t.LeaRIP(rax, "test_chain");
        t.MovImm(rcx, int32_t(c.errors));
        t.Store32(rax, 4, rcx);
        t.MovImm(rcx, 1);
        t.Store32(rax, 12, rcx);
        t.LeaRIP(rcx, "test_simple");
        t.Store(rax, 40, rcx);  // rgpChain's one entry, after the record
        t.Lea(rdx, rax, 40);
        t.Store(rax, 16, rdx);
        t.MovImm(rdx, 3);
        t.Store32(rcx, 12, rdx);
        t.LeaRIP(rdx, "test_elements");
        t.Store(rcx, 16, rdx);
        for (int i = 0; i < 3; i++) {
            t.LeaRIP(rax, "test_element");
            t.AddImm(rax, 16 * i);
            t.LeaRIP(rcx, "test_elements");
            t.Store(rcx, 8 * i, rax);
            t.LeaRIP(rcx, "test_ctxs");
            t.AddImm(rcx, 24 * i);
            t.Store(rax, 8, rcx);
            t.LeaRIP(rdx, "test_bytes");
            t.AddImm(rdx, i);
            t.Store(rcx, 8, rdx);
            t.StoreImm(rcx, 16, 1);
        }
        for (const char* f :
             {"CertOpenStore", "CertCreateCertificateContext", "CertAddEncodedCertificateToStore",
              "CertFreeCertificateChain", "CertFreeCertificateContext", "CertCloseStore"}) {
            stub(h, "crypt32.dll", f, [](Text& t) { t.MovImm(rax, 9); });
        }
        // What was asked: cbSize, the match type, the number of uses and the use's text.
        stub(h, "crypt32.dll", "CertGetCertificateChain", [](Text& t) {
            t.Load(r8, rsp, 40);
            t.Load32(rcx, r8, 0);
            logReg(t, rcx);
            t.Load32(rcx, r8, 8);
            logReg(t, rcx);
            t.Load32(rcx, r8, 16);
            logReg(t, rcx);
            t.Load(rcx, r8, 24);
            t.Load(rcx, rcx, 0);
            t.Load(rcx, rcx, 0);  // the identifier's first eight bytes
            logReg(t, rcx);
            t.Load(rax, rsp, 64);
            t.LeaRIP(rcx, "test_chain");
            t.Store(rax, 0, rcx);
            t.MovImm(rax, 1);
        });
        // A chain of two certificates as the server sent it.
        strList(h, {"leaf", "inter"});
        h.rt.call("chain_roots");
        t.Push(rax);
        t.Push(rax);
        printLog(h);
        t.Pop(rax);
        t.Pop(rax);
        printStrs(h);
        Ran r = h.Run();
        ASSERT_RAN(r);
        uint64_t oid = 0;
        for (int i = 7; i >= 0; i--) oid = oid << 8 | uint8_t("1.3.6.1."[i]);
        EXPECT_EQ(r.out, "32\n0\n1\n" + std::to_string(int64_t(oid)) + "\n" + c.want);
    }
}

// Where the system cannot be made to refuse, the real store: Wine's ROOT store has the
// computer's authorities, and a chain of garbage is no chain.
TEST(WindowsRoots, TheRealStore) {
    NEED_WINE();
    Harness h(false, "windows");
    Text& t = h.t();
    h.rt.call("system_roots");
    t.Load(rax, rax, 8);
    t.Test(rax, rax);
    t.SetCC(Cond::NE, al);
    t.MovzxByte(rax, al);
    h.printInt();
    strList(h, {"not a certificate"});
    h.rt.call("chain_roots");
    t.Load(rax, rax, 8);
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "1\n0\n");
}

// ---- Sockets

// Without coroutines the primitives wait themselves: a client of a Python peer gets its lines,
// a read that times out, a big answer in pieces, the peer's close and a refused connect.
TEST(WindowsSockets, AClientWithoutCoroutines) {
    NEED_WINE();
    testing::Scratch s;
    testing::WriteAll(s.dir + "/peer.py",
                      "import socket, time\n"
                      "s = socket.socket()\n"
                      "s.bind(('127.0.0.1', 0))\n"
                      "s.listen(8)\n"
                      "s.settimeout(60)\n"
                      "print(s.getsockname()[1], flush=True)\n"
                      "for _ in range(3):\n"
                      "    c, _ = s.accept()\n"
                      "    c.settimeout(10)\n"
                      "    what = c.makefile().readline().strip()\n"
                      "    if what == 'echo':\n"
                      "        c.sendall(b'you said echo\\n')\n"
                      "    elif what == 'silent':\n"
                      "        time.sleep(1)\n"
                      "    else:\n"
                      "        c.sendall(b'x' * 300000)\n"
                      "    c.close()\n",
                      0644);
    std::FILE* peer = popen(("exec /usr/bin/python3 '" + s.dir + "/peer.py'").c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
    const std::string port(line, strcspn(line, "\n"));
    const std::string client = windowsProgram(
        s, "client.exe",
        "e: error = nil\n"
        "c: tcp = tcp.connect(\"127.0.0.1\", " +
            port +
            ")\n"
            "c.write(\"echo\\n\")\nprint(c.line())\n"
            "try e {\n    x: str = c.line()\n}\nprint(\"${e}\".replace(\"" +
            port +
            "\", \"PORT\"))\n"
            "d: tcp = tcp.connect(\"127.0.0.1\", " +
            port +
            ")\n"
            "d.write(\"silent\\n\")\nd.timeout(0.2)\n"
            "try e {\n    x: str = d.line()\n}\nprint(\"${e}\".replace(\"" +
            port +
            "\", \"PORT\"))\n"
            "b: tcp = tcp.connect(\"localhost\", " +
            port +
            ")\n"
            "b.write(\"big\\n\")\nprint(len(b.read()))\n"
            "l: tcp.listener = tcp.listen(\"127.0.0.1\", 0)\ngone: int = l.port()\nl.close()\n"
            "try e {\n    x: tcp = tcp.connect(\"127.0.0.1\", gone)\n}\n"
            "print(\"${e}\".replace(\"${gone}\", \"PORT\"))\n");
    ASSERT_FALSE(client.empty());
    Ran r = testing::Exec(s.dir + "/client.exe", {});
    pclose(peer);
    ASSERT_RAN(r);
    EXPECT_EQ(r.out,
              "you said echo\n"
              "error 14: the connection to 127.0.0.1:PORT closed before a line\n"
              "error 14: timed out reading from 127.0.0.1:PORT\n"
              "300000\n"
              "error 14: cannot connect to 127.0.0.1:PORT: connection refused\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// ---- Commands and processes

// Commands run cmd.exe from the system folder and programs found through PATH alone: a
// cmd.exe and a program beside the executable are never the ones that run. The program's
// environment reaches the command, a child's channel carries its input and output, and a
// failing command reports its exit code.
TEST(WindowsCommands, SystemFolderPathAndChannels) {
    NEED_WINE();
    testing::Scratch s;
    const std::string impostor = windowsBytes("print(\"impostor\")\n");
    ASSERT_FALSE(impostor.empty());
    writeProgram(s, "cmd.exe", impostor);
    writeProgram(s, "beside.exe", impostor);
    ASSERT_FALSE(
        windowsProgram(s, "run.exe",
                       "print(shell(\"echo hi\"))\n"
                       "env.set(\"GREETING\", \"from the program\")\n"
                       "print(shell(\"echo %GREETING%\"))\n"
                       "e: error = nil\n"
                       "try e {\n    x: str = shell(\"exit 3\")\n}\nprint(e)\n"
                       "try e {\n    x: str = shell([\"beside\"])\n}\nprint(e)\n"
                       "try e {\n    x: str = shell([\"go.bat\"])\n}\nprint(e)\n"
                       "print(shell([\"cmd.exe\", \"/d\", \"/c\", \"echo listed\"]))\n"
                       "print(shell([\"cmd\", \"/d\", \"/c\", \"echo by PATHEXT\"]))\n"
                       "try e {\n    x: str = shell([\"C:\\\\nowhere\\\\x.exe\"])\n}\nprint(e)\n"
                       "p: process = shell.start([\"cmd.exe\", \"/d\", \"/c\", \"more\"])\n"
                       "p.write(\"typed\\n\")\np.close()\nprint(p.line())\n"
                       "print(p.wait())\n"
                       "k: process = shell.start([\"cmd.exe\", \"/d\", \"/c\", \"pause\"])\n"
                       "k.kill()\nprint(k.wait())\n")
            .empty());
    Ran r = testing::Exec(s.dir + "/run.exe", {});
    ASSERT_RAN(r);
    EXPECT_EQ(r.out,
              "hi\nfrom the program\nerror 16: command failed (exit 3)\n"
              "error 16: cannot run beside: not found\n"
              "error 16: cannot run go.bat: a batch file runs through cmd.exe; run it as a "
              "command instead\n"
              "listed\nby PATHEXT\nerror 16: cannot run C:\\nowhere\\x.exe: not found\n"
              "typed\n0\n1\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// Names the child to start: the data t_cmd (its command line, child.exe) and t_app (its path).
void childNames(Harness& h, const std::string& app) {
    h.p.Data.Ascii("t_cmd", std::string("child.exe") + '\0');
    h.p.Data.Ascii("t_app", app + '\0');
}

// Lays os_proc_start's record of t_cmd and t_app at rsp+192 and points rax at it.
void childRecord(Harness& h) {
    Text& t = h.t();
    t.LeaRIP(rax, "t_cmd");
    t.Store(rsp, 192, rax);
    t.LeaRIP(rax, "t_app");
    t.Store(rsp, 200, rax);
    t.StoreImm(rsp, 208, 0);
    t.Lea(rax, rsp, 192);
}

// Starts the child named by the data t_cmd and t_app with no environment (channel at rsp+232,
// process at rsp+240).
void startChild(Harness& h) {
    Text& t = h.t();
    childRecord(h);
    t.StoreImm(rsp, 216, 0);
    t.Lea(rcx, rsp, 216);
    h.rt.call("os_proc_start");
    t.Store(rsp, 232, rax);
    t.Store(rsp, 240, rdx);
}

// Copies the started child's output to ours until it ends, then prints its exit code.
void drainChild(Harness& h) {
    Text& t = h.t();
    t.Label(".Lt_recv");
    t.Load(rax, rsp, 232);
    t.Lea(rsi, rsp, 256);
    t.MovImm(rcx, 256);
    t.MovImm(rdx, -1);
    h.rt.call("os_pipe_recv");
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Lt_ended");
    t.Lea(rsi, rsp, 256);
    t.Mov(rdx, rax);
    h.rt.call("out");
    t.Jmp(".Lt_recv");
    t.Label(".Lt_ended");
    t.Load(rax, rsp, 240);
    t.Xor32(rcx, rcx);
    h.rt.call("os_proc_wait");
    h.printInt();
}

// The child of the process tests, by its --mode: echo two lines, print 300000 bytes, count
// what comes in until a line "end" (after a second of not reading, with --late), sleep for two
// minutes, or print a line, then another half a second later.
constexpr const char* kChild =
    "mode: str = flag(\"mode\", \"echo\")\n"
    "late: bool = flag(\"late\", false)\n"
    "if mode == \"echo\" {\n    a: str = prompt()\n    b: str = prompt()\n"
    "    print(\"got ${a}\")\n    print(\"got ${b}\")\n}\n"
    "if mode == \"big\" {\n    i: int = 0\n    while i < 3000 {\n"
    "        "
    "print(\"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
    "yyyyyyyyyyyyyyyyyyy\")\n        i = i + 1\n    }\n}\n"
    "if mode == \"count\" {\n    if late {\n        wait(1)\n    }\n    total: int = 0\n"
    "    l: str = prompt()\n    while l != \"end\" {\n        total = total + len(l)\n"
    "        l = prompt()\n    }\n    print(total)\n}\n"
    "if mode == \"sleep\" {\n    wait(120)\n}\n"
    "if mode == \"slow\" {\n    print(\"first\")\n    wait(0.5)\n    print(\"second\")\n}\n";

// 2000 lines of 500 bytes to the process p, then "end".
constexpr const char* kMegabyte =
    "    line: str = \"\"\n    i: int = 0\n    while i < 500 {\n        line = \"${line}x\"\n"
    "        i = i + 1\n    }\n    i = 0\n    while i < 2000 {\n        p.write(\"${line}\\n\")\n"
    "        i = i + 1\n    }\n    p.write(\"end\\n\")\n";

// Builds the child of the process tests and the parent program, whose text follows a line that
// reads the child's path into child, and runs the parent, handed that path.
Ran runParent(const std::string& parent) {
    testing::Scratch s;
    const std::string child = windowsProgram(s, "child.exe", kChild);
    const std::string built =
        windowsProgram(s, "parent.exe", "child: str = flag(\"child\", \"\")\n" + parent);
    EXPECT_FALSE(child.empty() || built.empty());
    Ran r;
    if (child.empty() || built.empty()) {
        r.error = "the child or the parent was not built";
        return r;
    }
    return testing::Exec(s.dir + "/parent.exe", {{"--child=" + child}});
}

// A child's input and output are pipes: lines both ways, the end of its output, a write after
// its input was closed, output and input far beyond a pipe's buffer, a kill, and a child still
// running when the program ends, which ends with it. A listener closed while a child runs is
// closed: the child inherited only its pipes.
TEST(WindowsProcesses, PipesWithoutCoroutines) {
    NEED_WINE();
    // The last child sleeps for two minutes with a copy of the error handle: unless it ends
    // with the program, the error stream stays open and the run is taken for hung.
    Ran r =
        runParent(std::string("p: process = shell.start([child, \"--mode=echo\"])\n"
                              "p.write(\"one\\ntwo\\n\")\nprint(p.line())\np.close()\np.close()\n"
                              "print(p.read())\nprint(p.wait())\n"
                              "e: error = nil\ntry e {\n    p.write(\"more\")\n}\n"
                              "print(\"${e}\".replace(child, \"CHILD\"))\n"
                              "q: process = shell.start([child, \"--mode=big\"])\n"
                              "print(len(q.read()))\nprint(q.wait())\n"
                              "fn feed(p: process) {\n") +
                  kMegabyte +
                  "}\n"
                  "r: process = shell.start([child, \"--mode=count\"])\nfeed(r)\n"
                  "print(r.line())\nprint(r.wait())\n"
                  "l: tcp.listener = tcp.listen(\"127.0.0.1\", 0)\nport: int = l.port()\n"
                  "k: process = shell.start([child, \"--mode=sleep\"])\nl.close()\n"
                  "try e {\n    c: tcp = tcp.connect(\"127.0.0.1\", port)\n}\n"
                  "print(\"${e}\".replace(\"${port}\", \"PORT\"))\n"
                  "k.kill()\nprint(k.wait())\n"
                  "z: process = shell.start([child, \"--mode=sleep\"])\n"
                  "z.timeout(0.2)\ntry e {\n    x: str = z.line()\n}\n"
                  "print(\"${e}\".replace(child, \"CHILD\"))\n");
    ASSERT_RAN(r);
    EXPECT_EQ(r.out,
              "got one\ngot two\n\n0\n"
              "error 14: cannot write to CHILD: the connection was reset\n"
              "300000\n0\n1000000\n0\n"
              "error 14: cannot connect to 127.0.0.1:PORT: connection refused\n"
              "1\n"
              "error 14: timed out reading from CHILD\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// With coroutines a read of a child that has nothing yet, and a write to a child that reads
// nothing yet, let the others run.
TEST(WindowsProcesses, CoroutinesRunWhileAChildWaits) {
    NEED_WINE();
    Ran r = runParent(std::string("fn reader(p: process) {\n    print(\"read ${p.line()}\")\n"
                                  "    print(\"end ${len(p.read())}\")\n}\n"
                                  "fn ticker() {\n    wait(0.1)\n    print(\"tick\")\n}\n"
                                  "p: process = shell.start([child, \"--mode=slow\"])\n"
                                  "print(\"read ${p.line()}\")\n"
                                  "spawn(reader, p)\nspawn(ticker)\nwait()\nprint(p.wait())\n"
                                  "fn writer(p: process) {\n") +
                      kMegabyte +
                      "    print(\"written\")\n}\n"
                      "w: process = shell.start([child, \"--mode=count\", \"--late\"])\n"
                      "spawn(writer, w)\nspawn(ticker)\nwait()\nprint(w.line())\n");
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "read first\ntick\nread second\nend 0\n0\ntick\nwritten\n1000000\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// What a child can use of this program's handles: it is handed the values of an inheritable
// handle of this program (the NUL device) and of a listening socket, and reports what
// GetHandleInformation says of each in it (0: no such handle), and of its own input (1). This
// program reports the inherit flag of both: the file's is set, the socket's never is.
TEST(WindowsProcesses, AChildInheritsItsPipesAlone) {
    NEED_WINE();
    testing::Scratch s;
    std::string app;
    {
        Harness c(false, "windows");
        Text& t = c.t();
        t.AndImm(rsp, -16);
        t.SubImm(rsp, 256);
        t.MovImm(rcx, -10);
        callSystem(c.p, "kernel32.dll", "GetStdHandle");
        t.Store(rsp, 200, rax);
        t.StoreImm(rsp, 208, 0);
        t.Label(".Lt_read");
        t.Load(rcx, rsp, 200);
        t.Lea(rdx, rsp, 128);
        t.Load(rax, rsp, 208);
        t.Add(rdx, rax);
        t.MovImm(r8, 16);
        t.Sub(r8, rax);
        t.StoreImm(rsp, 216, 0);
        t.Lea(r9, rsp, 216);
        t.StoreImm(rsp, 32, 0);
        callSystem(c.p, "kernel32.dll", "ReadFile");
        t.Mov32(rax, rax);
        t.Test(rax, rax);
        t.Jcc(Cond::E, ".Lt_got");
        t.Load32(rax, rsp, 216);
        t.Test(rax, rax);
        t.Jcc(Cond::E, ".Lt_got");
        t.Load(rcx, rsp, 208);
        t.Add(rax, rcx);
        t.Store(rsp, 208, rax);
        t.CmpImm(rax, 16);
        t.Jcc(Cond::B, ".Lt_read");
        t.Label(".Lt_got");
        for (int32_t at : {128, 136, 200}) {
            const std::string none = c.rt.uniq(".Lt_none");
            t.Load(rcx, rsp, at);
            t.Lea(rdx, rsp, 224);
            callSystem(c.p, "kernel32.dll", "GetHandleInformation");
            t.Mov32(rax, rax);
            t.Test(rax, rax);
            t.Jcc(Cond::E, none);
            t.MovImm(rax, 1);
            t.Label(none);
            c.printInt();
        }
        ASSERT_FALSE(c.Finish());
        app = writeProgram(s, "child.exe", linkPE(c.p));
        ASSERT_FALSE(app.empty());
    }
    Harness h(false, "windows");
    Text& t = h.t();
    wideData(h, "t_nul", u"NUL");
    childNames(h, app);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, 512);
    // Handles of the test's own first, so that the values handed over lie far above those a
    // new process holds of its own.
    auto nul = [&](int32_t inherit) {
        t.StoreImm(rsp, 128, 24);
        t.StoreImm(rsp, 136, 0);
        t.StoreImm(rsp, 144, inherit);
        t.LeaRIP(rcx, "t_nul");
        t.MovImm(rdx, 0x40000000);
        t.MovImm(r8, 3);
        t.Lea(r9, rsp, 128);
        t.StoreImm(rsp, 32, 3);
        t.StoreImm(rsp, 40, 0);
        t.StoreImm(rsp, 48, 0);
        callSystem(h.p, "kernel32.dll", "CreateFileW");
    };
    nul(0);
    t.Store(rsp, 248, rax);
    t.StoreImm(rsp, 184, 256);
    t.Label(".Lt_more");
    t.MovImm(rcx, -1);
    t.Load(rdx, rsp, 248);
    t.MovImm(r8, -1);
    t.Lea(r9, rsp, 176);
    t.StoreImm(rsp, 32, 0);
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 48, 2);
    callSystem(h.p, "kernel32.dll", "DuplicateHandle");
    t.Load(rax, rsp, 184);
    t.Dec(rax);
    t.Store(rsp, 184, rax);
    t.Jcc(Cond::NE, ".Lt_more");
    nul(1);
    t.Store(rsp, 160, rax);
    t.Xor32(rax, rax);
    t.MovImm(rdx, 0x7F000001);
    h.rt.call("os_tcp_listen");
    t.Store(rsp, 168, rax);
    for (int32_t at : {160, 168}) {
        t.Load(rcx, rsp, at);
        t.StoreImm(rsp, 176, 0);
        t.Lea(rdx, rsp, 176);
        callSystem(h.p, "kernel32.dll", "GetHandleInformation");
        t.Load32(rax, rsp, 176);
        t.AndImm(rax, 1);
        h.printInt();
    }
    h.print("--\n");
    startChild(h);
    t.Load(rax, rsp, 160);
    t.Store(rsp, 128, rax);
    t.Load(rax, rsp, 168);
    t.Store(rsp, 136, rax);
    t.Load(rax, rsp, 232);
    t.Lea(rsi, rsp, 128);
    t.MovImm(rcx, 16);
    t.MovImm(rdx, -1);
    h.rt.call("os_pipe_send");
    drainChild(h);
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "1\n0\n--\n0\n0\n1\n0\n");
}

// A program whose error handle cannot be copied still starts children (what the child's error
// handle then is, is Wine's choice).
TEST(WindowsProcesses, NoErrorHandleToHandOn) {
    NEED_WINE();
    testing::Scratch s;
    std::string app;
    {
        Harness c(false, "windows");
        c.print("started\n");
        ASSERT_FALSE(c.Finish());
        app = writeProgram(s, "child.exe", linkPE(c.p));
        ASSERT_FALSE(app.empty());
    }
    Harness h(false, "windows");
    Text& t = h.t();
    stub(h, "kernel32.dll", "DuplicateHandle", [](Text& t) { t.Xor32(rax, rax); });
    childNames(h, app);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, 512);
    startChild(h);
    t.Test(rax, rax);
    t.Jcc(Cond::NS, ".Lt_started");
    h.printInt();
    t.Label(".Lt_started");
    drainChild(h);
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "started\n0\n");
}

// What a child is handed, where Wine cannot show it: real Windows refuses a 0 in the handle
// list, so without an error handle to hand on the list names the two pipe ends alone, and the
// error handle of the start record is 0. The environment block is the program's variables alone,
// in their order, each ended by a zero and one more zero after the last.
TEST(WindowsProcesses, WhatTheStartHandsTheChild) {
    NEED_WINE();
    struct Case {
        const char* name;
        bool copied;  // whether the error handle could be copied
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"an error handle and two variables", true, {"A=1", "Bé=ü"}},
        {"no error handle to hand on", false, {"PATH=C:\\x"}},
        {"no variables", true, {}},
    };
    constexpr uint64_t copy = 0x1234;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false, "windows");
        Text& t = h.t();
        logData(h);
        h.p.Data.Quad("test_copied", c.copied);
        stub(h, "kernel32.dll", "DuplicateHandle", [](Text& t) {
            t.LoadRIP(rax, "test_copied");
            t.Test(rax, rax);
            t.Jcc(Cond::E, ".Lt_dup_out");
            t.MovImm(rax, 0x1234);
            t.Store(r9, 0, rax);
            t.MovImm(rax, 1);
            t.Label(".Lt_dup_out");
        });
        // The attribute, the list's size and its three places.
        stub(h, "kernel32.dll", "UpdateProcThreadAttribute", [](Text& t) {
            t.Mov(rcx, r9);
            logReg(t, r8);
            t.Load(rdx, rsp, 40);
            logReg(t, rdx);
            for (int32_t at : {0, 8, 16}) {
                t.Load(rdx, rcx, at);
                logReg(t, rdx);
            }
            t.MovImm(rax, 1);
        });
        // Whether handles are inherited, the start record's flags and standard handles, and the
        // first 64 bytes of the environment block; then a refusal, so nothing starts.
        stub(h, "kernel32.dll", "CreateProcessW", [](Text& t) {
            t.Load(rdx, rsp, 40);
            logReg(t, rdx);
            t.Load(rcx, rsp, 72);
            t.Load32(rdx, rcx, 60);
            logReg(t, rdx);
            for (int32_t at : {80, 88, 96}) {
                t.Load(rdx, rcx, at);
                logReg(t, rdx);
            }
            t.Load(rcx, rsp, 56);
            for (int32_t at = 0; at < 64; at += 8) {
                t.Load(rdx, rcx, at);
                logReg(t, rdx);
            }
            t.Xor32(rax, rax);
        });
        childNames(h, "C:\\child.exe");
        std::vector<uint64_t> none(c.env.size() + 1, 0);
        h.p.Data.Quads("t_env", none);
        for (size_t i = 0; i < c.env.size(); i++) {
            h.p.Data.Ascii("t_env" + std::to_string(i), c.env[i] + '\0');
        }
        t.AndImm(rsp, -16);
        t.SubImm(rsp, 512);
        t.LeaRIP(r12, "t_env");
        for (size_t i = 0; i < c.env.size(); i++) {
            t.LeaRIP(rax, "t_env" + std::to_string(i));
            t.Store(r12, int32_t(8 * i), rax);
        }
        childRecord(h);
        t.Mov(rcx, r12);
        h.rt.call("os_proc_start");
        t.Test(rax, rax);
        t.Jcc(Cond::S, ".Lt_refused");
        h.print("started\n");
        t.Label(".Lt_refused");
        printLog(h);
        Ran r = h.Run();
        ASSERT_RAN(r);
        std::vector<uint64_t> got;
        for (const std::string& l : Lines(r.out)) got.push_back(std::stoull(l));
        ASSERT_EQ(got.size(), 5u + 5u + 8u) << r.out << r.err;
        const uint64_t size = c.copied ? 24 : 16;
        EXPECT_EQ(got[0], 0x20002u);  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST
        EXPECT_EQ(got[1], size);
        for (size_t i = 0; i < size / 8; i++) EXPECT_NE(got[2 + i], 0u) << "place " << i;
        EXPECT_EQ(got[5], 1u);      // the listed handles are inherited
        EXPECT_EQ(got[6], 0x100u);  // STARTF_USESTDHANDLES
        EXPECT_EQ(got[7], got[2]);  // input: the child's end of its input pipe
        EXPECT_EQ(got[8], got[3]);  // output: the child's end of its output pipe
        EXPECT_EQ(got[9], c.copied ? copy : 0);
        if (c.copied) {
            EXPECT_EQ(got[4], copy);
        }
        std::u16string block;
        for (const std::string& v : c.env) block += utf16(v) + u'\0';
        if (c.env.empty()) block += u'\0';
        block += u'\0';
        std::u16string logged;
        for (size_t i = 10; i < got.size(); i++) {
            for (int k = 0; k < 4; k++) logged += char16_t(got[i] >> (16 * k));
        }
        EXPECT_EQ(logged.substr(0, block.size()), block);
    }
}

}  // namespace
}  // namespace mivo::codegen
