#include "link/pe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "link/testutil.h"
#include "tests/need.h"

namespace mivo::link {
namespace {

using testing::Code;
using testing::u16;
using testing::u32;
using testing::u64;

// The header offsets the tests read: the optional header at 88, section headers at 328.
constexpr size_t kOpt = 88;
constexpr size_t kDirs = kOpt + 112;
constexpr size_t kSec = 328;

assembler::Program sized(size_t codeLen, size_t dataLen, size_t codeEntry = 0) {
    assembler::Program p;
    p.Entry = "main";
    Code{p}.zeros(codeEntry).label("main").zeros(codeLen - codeEntry);
    p.Data.Bytes.assign(dataLen, 0xAB);
    return p;
}

struct SectionHeader {
    std::string name;
    uint32_t virtualSize, rva, rawSize, rawAt, characteristics;
};

SectionHeader section(const Bytes& b, int i) {
    size_t h = kSec + 40 * size_t(i);
    std::string name(b.begin() + h, b.begin() + h + 8);
    name.resize(name.find('\0') == std::string::npos ? 8 : name.find('\0'));
    return {name, u32(b, h + 8), u32(b, h + 12), u32(b, h + 16), u32(b, h + 20), u32(b, h + 36)};
}

TEST(PE, LayoutOfASmallProgram) {
    auto p = sized(0x234, 0x18, 0x10);
    p.Imports = {{"kernel32.dll", "ExitProcess"}, {"kernel32.dll", "WriteFile"}};
    auto out = PE(p);
    ASSERT_TRUE(out) << out.error().Message();
    const Bytes& b = *out;
    ASSERT_EQ(b.size(), 0xA00u);

    // DOS header, signature and file header.
    EXPECT_EQ(b[0], 'M');
    EXPECT_EQ(b[1], 'Z');
    EXPECT_EQ(u32(b, 60), 64u);
    for (size_t i = 2; i < 60; i++) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(u32(b, 64), 0x00004550u);  // "PE\0\0"
    struct Field {
        size_t at, size;
        uint64_t want;
        const char* name;
    } fields[] = {
        {68, 2, 0x8664, "Machine"},
        {70, 2, 3, "NumberOfSections"},
        {72, 4, 0, "TimeDateStamp"},
        {84, 2, 240, "SizeOfOptionalHeader"},
        {86, 2, 0x23, "Characteristics"},
        {kOpt + 0, 2, 0x20B, "Magic"},
        {kOpt + 4, 4, 0x400, "SizeOfCode"},
        {kOpt + 8, 4, 0x400, "SizeOfInitializedData"},
        {kOpt + 12, 4, 0, "SizeOfUninitializedData"},
        {kOpt + 16, 4, 0x1010, "AddressOfEntryPoint"},
        {kOpt + 20, 4, 0x1000, "BaseOfCode"},
        {kOpt + 24, 8, 0x140000000, "ImageBase"},
        {kOpt + 32, 4, 0x1000, "SectionAlignment"},
        {kOpt + 36, 4, 0x200, "FileAlignment"},
        {kOpt + 40, 2, 6, "MajorOperatingSystemVersion"},
        {kOpt + 42, 2, 0, "MinorOperatingSystemVersion"},
        {kOpt + 48, 2, 6, "MajorSubsystemVersion"},
        {kOpt + 56, 4, 0x4000, "SizeOfImage"},
        {kOpt + 60, 4, 0x200, "SizeOfHeaders"},
        {kOpt + 64, 4, 0, "CheckSum"},
        {kOpt + 68, 2, 3, "Subsystem"},
        {kOpt + 70, 2, 0x8100, "DllCharacteristics"},
        {kOpt + 72, 8, 0x800000, "SizeOfStackReserve"},
        {kOpt + 80, 8, 0x800000, "SizeOfStackCommit"},
        {kOpt + 88, 8, 0x100000, "SizeOfHeapReserve"},
        {kOpt + 96, 8, 0x1000, "SizeOfHeapCommit"},
        {kOpt + 108, 4, 16, "NumberOfRvaAndSizes"},
        {kDirs + 8, 4, 0x3000, "import directory RVA"},
        {kDirs + 12, 4, 40, "import directory size"},
        {kDirs + 96, 4, 0x3040, "import address table RVA"},
        {kDirs + 100, 4, 24, "import address table size"},
    };
    for (const Field& f : fields) {
        uint64_t got = f.size == 2 ? u16(b, f.at) : f.size == 4 ? u32(b, f.at) : u64(b, f.at);
        EXPECT_EQ(got, f.want) << f.name;
    }
    // Every other data directory is empty.
    for (int d = 0; d < 16; d++) {
        if (d == 1 || d == 12) continue;
        EXPECT_EQ(u64(b, kDirs + 8 * size_t(d)), 0u) << "directory " << d;
    }

    struct Want {
        const char* name;
        uint32_t virtualSize, rva, rawSize, rawAt, characteristics;
    } want[] = {
        {".text", 0x234, 0x1000, 0x400, 0x200, 0x60000020},
        {".data", 0x18, 0x2000, 0x200, 0x600, 0xC0000040},
        {".idata", 127, 0x3000, 0x200, 0x800, 0xC0000040},
    };
    for (int i = 0; i < 3; i++) {
        SectionHeader s = section(b, i);
        EXPECT_EQ(s.name, want[i].name);
        EXPECT_EQ(s.virtualSize, want[i].virtualSize) << s.name;
        EXPECT_EQ(s.rva, want[i].rva) << s.name;
        EXPECT_EQ(s.rawSize, want[i].rawSize) << s.name;
        EXPECT_EQ(s.rawAt, want[i].rawAt) << s.name;
        EXPECT_EQ(s.characteristics, want[i].characteristics) << s.name;
    }
    for (size_t i = 448; i < 512; i++) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(b[0x600], 0xAB);
    EXPECT_EQ(b[0x617], 0xAB);
    EXPECT_EQ(b[0x618], 0);

    // The import table inside the file, at the raw offset of ".idata".
    const size_t id = 0x800;
    EXPECT_EQ(u32(b, id + 0), 0x3028u);   // lookup table
    EXPECT_EQ(u32(b, id + 4), 0u);        // time stamp
    EXPECT_EQ(u32(b, id + 8), 0u);        // forwarder chain
    EXPECT_EQ(u32(b, id + 12), 0x3072u);  // DLL name
    EXPECT_EQ(u32(b, id + 16), 0x3040u);  // address table
    for (size_t i = 20; i < 40; i++) EXPECT_EQ(b[id + i], 0) << "closing entry " << i;
    for (size_t table : {40, 64}) {
        EXPECT_EQ(u64(b, id + table), 0x3058u);
        EXPECT_EQ(u64(b, id + table + 8), 0x3066u);
        EXPECT_EQ(u64(b, id + table + 16), 0u);
    }
    auto text = [&](size_t at, size_t n) {
        return std::string(b.begin() + id + at, b.begin() + id + at + n);
    };
    EXPECT_EQ(text(88, 14), std::string("\0\0ExitProcess\0", 14));
    EXPECT_EQ(text(102, 12), std::string("\0\0WriteFile\0", 12));
    EXPECT_EQ(text(114, 13), std::string("kernel32.dll\0", 13));
}

TEST(PE, BuildImportsSymbols) {
    std::vector<assembler::Import> imports = {{"kernel32.dll", "ExitProcess"},
                                              {"kernel32.dll", "WriteFile"}};
    ImportTable t = buildImports(imports, 0x3000);
    EXPECT_EQ(t.Section.size(), 127u);
    EXPECT_EQ(t.Syms.size(), 2u);
    EXPECT_EQ(t.Syms.at("__imp_ExitProcess"), 0x3040u);
    EXPECT_EQ(t.Syms.at("__imp_WriteFile"), 0x3048u);
    EXPECT_EQ(t.DirRVA, 0x3000u);
    EXPECT_EQ(t.DirSize, 40u);
    EXPECT_EQ(t.IATRVA, 0x3040u);
    EXPECT_EQ(t.IATSize, 24u);
}

TEST(PE, GroupsFunctionsByDLL) {
    // A, B, A: A's two functions share A's tables, and A's directory entry comes first.
    std::vector<assembler::Import> imports = {
        {"a.dll", "One"}, {"bee.dll", "Two"}, {"a.dll", "Three"}};
    const uint32_t rva = 0x5000;
    ImportTable t = buildImports(imports, rva);
    const Bytes& s = t.Section;
    // Directory 60 bytes; lookup tables at 60 (A: 24) and 84 (B: 16); address tables at
    // 100 (A) and 124 (B); hint/name entries at 140 (One: 6), 146 (Three: 8), 154 (Two: 6);
    // DLL names at 160 and 166.
    EXPECT_EQ(s.size(), 174u);
    struct Dir {
        uint32_t lookup, name, address;
    } dirs[] = {{60, 160, 100}, {84, 166, 124}};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(u32(s, 20 * i), rva + dirs[i].lookup) << i;
        EXPECT_EQ(u32(s, 20 * i + 12), rva + dirs[i].name) << i;
        EXPECT_EQ(u32(s, 20 * i + 16), rva + dirs[i].address) << i;
    }
    EXPECT_EQ(u32(s, 40 + 16), 0u);  // closing entry
    struct Cell {
        size_t lookup, address;
        uint64_t hint;
        const char* sym;
    } cells[] = {
        {60, 100, 140, "__imp_One"}, {68, 108, 146, "__imp_Three"}, {84, 124, 154, "__imp_Two"}};
    for (const Cell& c : cells) {
        EXPECT_EQ(u64(s, c.lookup), rva + c.hint) << c.sym;
        EXPECT_EQ(u64(s, c.address), rva + c.hint) << c.sym;
        EXPECT_EQ(t.Syms.at(c.sym), rva + c.address) << c.sym;
    }
    EXPECT_EQ(u64(s, 76), 0u);  // end of A's lookup table
    EXPECT_EQ(u64(s, 92), 0u);  // end of B's
    EXPECT_EQ(std::string(s.begin() + 140, s.begin() + 174),
              std::string("\0\0One\0\0\0Three\0\0\0Two\0a.dll\0bee.dll\0", 34));
    EXPECT_EQ(t.DirSize, 60u);
    EXPECT_EQ(t.IATRVA, rva + 100);
    EXPECT_EQ(t.IATSize, 40u);
}

TEST(PE, ProgramWithoutData) {
    auto p = sized(0x1000, 0);
    p.Imports = {{"kernel32.dll", "ExitProcess"}};
    auto out = PE(p);
    ASSERT_TRUE(out) << out.error().Message();
    SectionHeader data = section(*out, 1), idata = section(*out, 2);
    EXPECT_EQ(data.rva, 0x2000u);
    EXPECT_EQ(data.virtualSize, 1u);
    EXPECT_EQ(data.rawSize, 0x200u);
    EXPECT_EQ(idata.rva, 0x3000u);
    EXPECT_EQ(out->at(data.rawAt), 0);
    EXPECT_EQ(u32(*out, kOpt + 8), 0x400u);  // SizeOfInitializedData
}

TEST(PE, PatchesThroughImportCells) {
    assembler::Program p;
    p.Entry = "main";
    Code{p}
        .zeros(3)
        .label("main")
        .bytes({0xFF, 0x15})
        .rel32("__imp_ExitProcess")  // call qword ptr [rip + __imp_ExitProcess]
        .bytes({0xFF, 0x15})
        .rel32("__imp_WriteFile")  // a label of this name gives way to the import cell
        .bytes({0x48, 0x8B, 0x0D})
        .rel32("__imp_GetStdHandle")  // so does a data symbol
        .bytes({0x48, 0x8D, 0x0D})
        .rel32("value")  // lea rcx, [rip + value]
        .bytes({0xE8})
        .rel32("main")
        .label("__imp_WriteFile");
    p.Data.Quad("value", 1);
    p.Data.Quad("__imp_GetStdHandle", 2);
    p.Imports = {{"kernel32.dll", "ExitProcess"},
                 {"kernel32.dll", "WriteFile"},
                 {"kernel32.dll", "GetStdHandle"}};
    Bytes before = p.Text.Code;
    auto out = PE(p);
    ASSERT_TRUE(out) << out.error().Message();
    // .data at 0x2000, .idata at 0x3000: directory 40 bytes, one lookup table of 32 bytes,
    // so the address cells are at 0x3048, 0x3050 and 0x3058.
    const Bytes& b = *out;
    auto field = [&](size_t at) { return int64_t(testing::s32(b, 0x200 + at)); };
    EXPECT_EQ(field(5), 0x3048 - (0x1000 + 9));
    EXPECT_EQ(field(11), 0x3050 - (0x1000 + 15));
    EXPECT_EQ(field(18), 0x3058 - (0x1000 + 22));
    EXPECT_EQ(field(25), 0x2000 - (0x1000 + 29));
    EXPECT_EQ(field(30), -31);
    EXPECT_EQ(u32(b, kOpt + 16), 0x1003u);  // entry: main at offset 3
    EXPECT_EQ(p.Text.Code, before);
    auto again = PE(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, b);
}

TEST(PE, Errors) {
    // The checks of this writer alone; testing::LinkFaults() holds those both make.
    const testing::LinkFault cases[] = {
        {"a data symbol defined twice comes first",
         [](assembler::Program& p) {
             p.Imports.clear();
             p.Data.Quad("main", 1);
             p.Data.Quad("__imp_ExitProcess", 1);
             p.Data.Quads("__imp_ExitProcess", {});
             p.Entry = "missing";
             p.Text.Fixups.push_back({0, 4, "nowhere"});
         },
         "asm: data symbol \"__imp_ExitProcess\" is defined twice"},
        {"no imports, checked before the link checks",
         [](assembler::Program& p) {
             p.Imports.clear();
             p.Entry = "missing";
             p.Data.Quad("main", 0);
         },
         "link: a Windows program needs at least one import"},
        {"undefined symbol before the entry",
         [](assembler::Program& p) {
             p.Entry = "start";
             p.Text.Fixups.push_back({0, 4, "__imp_WriteFile"});
         },
         "link: undefined symbol \"__imp_WriteFile\""},
        {"an import cell is no entry point",
         [](assembler::Program& p) { p.Entry = "__imp_ExitProcess"; },
         "link: entry point \"__imp_ExitProcess\" not defined"},
    };
    std::vector<testing::LinkFault> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), testing::LinkFaults().begin(), testing::LinkFaults().end());
    for (const testing::LinkFault& c : all) {
        auto p = sized(8, 0);
        p.Imports = {{"kernel32.dll", "ExitProcess"}};
        c.setup(p);
        auto out = PE(p);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().Message(), c.want) << c.name;
    }
}

// Prints a line through GetStdHandle and WriteFile and exits with the status kept in the data
// section through ExitProcess, all called through import cells. dlls names the library of
// each of the three functions; pad NOPs after the code move the data and import sections.
assembler::Program hello(const char* dlls[3], size_t pad) {
    assembler::Program p;
    p.Entry = "main";
    p.Imports = {{dlls[0], "GetStdHandle"}, {dlls[1], "WriteFile"}, {dlls[2], "ExitProcess"}};
    Code{p}
        .label("main")
        .bytes({0x48, 0x83, 0xEC, 0x28})        // sub rsp, 40
        .bytes({0xB9, 0xF5, 0xFF, 0xFF, 0xFF})  // mov ecx, -11 (standard output)
        .bytes({0xFF, 0x15})
        .rel32("__imp_GetStdHandle")
        .bytes({0x48, 0x89, 0xC1})  // mov rcx, rax
        .bytes({0x48, 0x8D, 0x15})
        .rel32("msg")  // lea rdx, [rip + msg]
        .bytes({0x44, 0x8B, 0x05})
        .rel32("msglen")  // mov r8d, dword ptr [rip + msglen]
        .bytes({0x4C, 0x8D, 0x0D})
        .rel32("written")  // lea r9, [rip + written]
        .bytes(
            {0x48, 0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00})  // mov qword ptr [rsp + 32], 0
        .bytes({0xFF, 0x15})
        .rel32("__imp_WriteFile")
        .bytes({0x48, 0x8B, 0x0D})
        .rel32("status")  // mov rcx, qword ptr [rip + status]
        .bytes({0xFF, 0x15})
        .rel32("__imp_ExitProcess");
    p.Text.Code.resize(p.Text.Code.size() + pad, 0x90);
    p.Data.Ascii("msg", "hello from mivo\n");
    p.Data.Quad("msglen", 16);
    p.Data.Quad("status", 7);
    p.Data.Quad("written", 0);
    return p;
}

TEST(PE, ObjdumpReadsTheFile) {
    MIVO_NEED(testing::onPath("objdump"), "objdump is not installed");
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const char* dlls[3] = {"kernel32.dll", "kernel32.dll", "kernel32.dll"};
    auto out = PE(hello(dlls, 0));
    ASSERT_TRUE(out) << out.error().Message();
    std::string file = dir.write("hello.exe", *out);
    auto ran = testing::run("objdump -x " + file + " 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::string r = testing::squeeze(ran.out);
    EXPECT_EQ(r.find("arning"), std::string::npos) << ran.out;
    const char* want[] = {
        "file format pei-x86-64",
        "start address 0x0000000140001000",
        "Characteristics 0x23 relocations stripped executable large address aware",
        "Magic 020b (PE32+)",
        "AddressOfEntryPoint 0000000000001000",
        "ImageBase 0000000140000000",
        "SectionAlignment 00001000",
        "FileAlignment 00000200",
        "SizeOfImage 00004000",
        "SizeOfHeaders 00000200",
        "SizeOfStackReserve 0000000000800000",
        "SizeOfStackCommit 0000000000800000",
        "Subsystem 00000003 (Windows CUI)",
        "DllCharacteristics 00008100 NX_COMPAT TERMINAL_SERVICE_AWARE",
        "Entry 1 0000000000003000 00000028 Import Directory",
        "Entry c 0000000000003048 00000020 Import Address Table Directory",
        "00003000 00003028 00000000 00000000 00003092 00003048 DLL Name: kernel32.dll",
        "3068 0 GetStdHandle 3078 0 WriteFile 3084 0 ExitProcess",
        ".text 00000043 0000000140001000 0000000140001000 00000200",
        ".data 00000028 0000000140002000 0000000140002000 00000400",
        ".idata 0000009f 0000000140003000 0000000140003000 00000600",
    };
    for (const char* w : want) EXPECT_NE(r.find(w), std::string::npos) << w << "\n" << ran.out;
}

// The same program written with the assembler's encoders and laid out by Finish.
assembler::Program assembled() {
    using namespace assembler;
    Program p;
    p.Entry = "main";
    p.Imports = {{"kernel32.dll", "GetStdHandle"},
                 {"kernel32.dll", "WriteFile"},
                 {"kernel32.dll", "ExitProcess"}};
    Text& t = p.Text;
    t.Label("main");
    t.SubImm(rsp, 40);
    t.MovImm(rcx, -11);
    t.CallRIP("__imp_GetStdHandle");
    t.Mov(rcx, rax);
    t.LeaRIP(rdx, "msg");
    t.LoadRIP(r8, "msglen");
    t.LeaRIP(r9, "written");
    t.StoreImm(rsp, 32, 0);
    t.CallRIP("__imp_WriteFile");
    t.LoadRIP(rcx, "status");
    t.CallRIP("__imp_ExitProcess");
    p.Data.Ascii("msg", "assembled\n");
    p.Data.Quad("msglen", 10);
    p.Data.Quad("status", 42);
    p.Data.Quad("written", 0);
    return p;
}

// Wine in the prefix the test run made (MIVO_WINEPREFIX, whose session the run keeps up), or
// else in a configuration folder of its own, made for the test and removed with this object,
// so the test neither reads nor changes the user's ~/.wine and can run beside anything else
// that uses Wine: each folder gets its own wine server.
class Wine {
  public:
    Wine() {
        for (const char* w : {"wine64", "/usr/lib/wine/wine64", "wine"}) {
            if (testing::onPath(w)) {
                loader_ = w;
                break;
            }
        }
        for (const char* w : {"wineserver", "/usr/lib/wine/wineserver64"}) {
            if (testing::onPath(w)) {
                server_ = w;
                break;
            }
        }
        if (const char* given = std::getenv("MIVO_WINEPREFIX");
            given && std::filesystem::is_directory(given)) {
            shared_ = given;
        }
    }
    ~Wine() {
        // The server outlives the last program for a while; stop it before its folder goes.
        if (started_ && shared_.empty() && !server_.empty())
            testing::run(env() + server_ + " -k >/dev/null 2>&1");
    }
    Wine(const Wine&) = delete;
    Wine& operator=(const Wine&) = delete;

    // Sets up the fresh folder (the test run's is ready). Returns why Wine cannot start here, or
    // "" when it can.
    std::string Start() {
        if (loader_.empty()) return "wine64 is not installed";
        if (!shared_.empty()) return "";
        if (!prefix_.ok()) return "no temporary folder for the Wine prefix";
        started_ = true;
        // Setting up a new prefix takes a while; later starts in it are quick.
        testing::Ran r = testing::run(env() + "timeout 300 " + loader_ + " wineboot --init 2>&1");
        if (r.status == 0) return "";
        if (r.out.size() > 2000) r.out.erase(0, r.out.size() - 2000);
        return "Wine cannot start (wineboot exit status " + std::to_string(r.status) +
               "): " + r.out;
    }

    // Runs an executable; its standard error is kept in err.
    testing::Ran Run(const std::string& exe, std::string& err) {
        std::string errFile = prefix_.path() + "/stderr.txt";
        testing::Ran r =
            testing::run(env() + "timeout 120 " + loader_ + " '" + exe + "' 2>'" + errFile + "'");
        std::ifstream in(errFile);
        err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }

  private:
    std::string env() const {
        // No Mono or Gecko: a fresh prefix would otherwise offer to install them.
        return "WINEPREFIX='" + (shared_.empty() ? prefix_.path() : shared_) +
               "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
    }

    testing::TempDir prefix_;  // destroyed after the destructor has stopped the server
    std::string loader_, server_, shared_;
    bool started_ = false;
};

TEST(PE, RunsUnderWine) {
    Wine wine;
    const std::string why = wine.Start();
    MIVO_NEED(why.empty(), why);
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Case {
        const char* dlls[3];
        size_t pad;
    } cases[] = {
        {{"kernel32.dll", "kernel32.dll", "kernel32.dll"}, 0},
        // Two libraries in the order A, B, A, and code longer than a page.
        {{"kernel32.dll", "kernelbase.dll", "kernel32.dll"}, 5000},
    };
    std::string err;
    for (const Case& c : cases) {
        auto out = PE(hello(const_cast<const char**>(c.dlls), c.pad));
        ASSERT_TRUE(out) << out.error().Message();
        std::string file = dir.write("hello" + std::to_string(c.pad) + ".exe", *out);
        auto ran = wine.Run(file, err);
        EXPECT_EQ(ran.out, "hello from mivo\n") << c.dlls[1] << "\n" << err;
        EXPECT_EQ(ran.status, 7) << c.dlls[1] << "\n" << err;
    }

    auto p = assembled();
    ASSERT_FALSE(p.Text.Finish());
    auto out = PE(p);
    ASSERT_TRUE(out) << out.error().Message();
    auto ran = wine.Run(dir.write("assembled.exe", *out), err);
    EXPECT_EQ(ran.out, "assembled\n") << err;
    EXPECT_EQ(ran.status, 42) << err;
}

}  // namespace
}  // namespace mivo::link
