#include "link/elf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <vector>

#include "link/testutil.h"
#include "tests/need.h"

namespace mivo::link {
namespace {

using testing::Code;
using testing::s32;
using testing::u16;
using testing::u32;
using testing::u64;

// A program of codeLen bytes (entry "main" at codeEntry) and dataLen bytes of data.
assembler::Program sized(size_t codeLen, size_t dataLen, size_t codeEntry = 0) {
    assembler::Program p;
    p.Entry = "main";
    Code{p}.zeros(codeEntry).label("main").zeros(codeLen - codeEntry);
    p.Data.Bytes.assign(dataLen, 0xAB);
    return p;
}

TEST(ELF, HeaderFields) {
    auto p = sized(100, 16, 20);
    auto out = ELF(p);
    ASSERT_TRUE(out) << out.error().Message();
    const Bytes& b = *out;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 16),
              (Bytes{0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    struct Field {
        size_t at, size;
        uint64_t want;
        const char* name;
    } fields[] = {
        {16, 2, 2, "e_type"},
        {18, 2, 0x3E, "e_machine"},
        {20, 4, 1, "e_version"},
        {24, 8, 0x4000B0 + 20, "e_entry"},
        {32, 8, 0x40, "e_phoff"},
        {40, 8, 0, "e_shoff"},
        {48, 4, 0, "e_flags"},
        {52, 2, 0x40, "e_ehsize"},
        {54, 2, 0x38, "e_phentsize"},
        {56, 2, 2, "e_phnum"},
        {58, 2, 0, "e_shentsize"},
        {60, 2, 0, "e_shnum"},
        {62, 2, 0, "e_shstrndx"},
        // text segment
        {64, 4, 1, "text p_type"},
        {68, 4, 5, "text p_flags"},
        {72, 8, 0, "text p_offset"},
        {80, 8, 0x400000, "text p_vaddr"},
        {88, 8, 0x400000, "text p_paddr"},
        {96, 8, 0x114, "text p_filesz"},
        {104, 8, 0x114, "text p_memsz"},
        {112, 8, 0x1000, "text p_align"},
        // data segment
        {120, 4, 1, "data p_type"},
        {124, 4, 6, "data p_flags"},
        {128, 8, 0x1000, "data p_offset"},
        {136, 8, 0x401000, "data p_vaddr"},
        {144, 8, 0x401000, "data p_paddr"},
        {152, 8, 16, "data p_filesz"},
        {160, 8, 16, "data p_memsz"},
        {168, 8, 0x1000, "data p_align"},
    };
    for (const Field& f : fields) {
        uint64_t got = f.size == 2 ? u16(b, f.at) : f.size == 4 ? u32(b, f.at) : u64(b, f.at);
        EXPECT_EQ(got, f.want) << f.name;
    }
    // The code right after the headers, 3,820 zero bytes of padding, then the data.
    ASSERT_EQ(b.size(), 0x1010u);
    for (size_t i = 0xB0; i < 0x1000; i++) ASSERT_EQ(b[i], 0) << i;
    for (size_t i = 0x1000; i < 0x1010; i++) ASSERT_EQ(b[i], 0xAB) << i;
}

TEST(ELF, Layout) {
    struct Case {
        size_t code, data;
        uint64_t dataOffset, fileSize;
    } cases[] = {
        {100, 16, 0x1000, 0x1010},
        {0xF50, 8, 0x1000, 0x1008},   // headers and code fill the page exactly: no padding
        {0xF51, 8, 0x2000, 0x2008},   // one byte more moves the data a page on
        {100, 0, 0x1000, 0x1000},     // no data: the data offset is the file's length
        {0x3000, 5, 0x4000, 0x4005},  // several pages of code
    };
    for (const Case& c : cases) {
        auto out = ELF(sized(c.code, c.data));
        ASSERT_TRUE(out) << out.error().Message();
        const Bytes& b = *out;
        EXPECT_EQ(b.size(), c.fileSize) << c.code;
        EXPECT_EQ(u64(b, 96), 0xB0 + c.code) << c.code;  // text p_filesz
        EXPECT_EQ(u64(b, 128), c.dataOffset) << c.code;
        EXPECT_EQ(u64(b, 136), 0x400000 + c.dataOffset) << c.code;
        EXPECT_EQ(u64(b, 152), c.data) << c.code;
        EXPECT_EQ(u64(b, 160), c.data) << c.code;
    }
}

TEST(ELF, PatchesCodeAndDataReferences) {
    assembler::Program p;
    p.Entry = "main";
    Code{p}
        .label("main")
        .bytes({0xE8})
        .rel32("next")  // call to the next instruction
        .label("next")
        .bytes({0x48, 0x8D, 0x35})
        .rel32("msg")  // lea rsi, [rip + msg]
        .bytes({0xE8})
        .rel32("main");  // back to the first byte
    p.Data.Ascii("pad", "xyz");
    p.Data.Quad("msg", 1);
    Bytes before = p.Text.Code;
    auto out = ELF(p);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(s32(*out, 0xB0 + 1), 0);
    EXPECT_EQ(s32(*out, 0xB0 + 8), int32_t(0x401008 - (0x4000B0 + 12)));
    EXPECT_EQ(s32(*out, 0xB0 + 13), -17);
    EXPECT_EQ(p.Text.Code, before);  // a second write sees the unpatched code
    auto again = ELF(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
}

TEST(ELF, Errors) {
    // The checks of this writer alone; testing::LinkFaults() holds those both make.
    const testing::LinkFault cases[] = {
        {"a data symbol defined twice comes first",
         [](assembler::Program& p) {
             p.Data.Quad("main", 1);
             p.Data.Ascii("msg", "a");
             p.Data.Ascii("msg", "b");
             p.Imports.push_back({"kernel32.dll", "ExitProcess"});
             p.Entry = "missing";
             p.Text.Fixups.push_back({0, 4, "nowhere"});
         },
         "asm: data symbol \"msg\" is defined twice"},
        {"imports are refused before the link checks",
         [](assembler::Program& p) {
             p.Imports.push_back({"kernel32.dll", "ExitProcess"});
             p.Entry = "missing";
             p.Text.Fixups.push_back({0, 4, "nowhere"});
         },
         "link: ELF output does not support DLL imports"},
        {"undefined symbol before the entry",
         [](assembler::Program& p) {
             p.Entry = "start";
             p.Text.Fixups.push_back({0, 4, "nowhere"});
         },
         "link: undefined symbol \"nowhere\""},
        {"empty entry", [](assembler::Program& p) { p.Entry = ""; },
         "link: entry point \"\" not defined"},
    };
    std::vector<testing::LinkFault> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), testing::LinkFaults().begin(), testing::LinkFaults().end());
    for (const testing::LinkFault& c : all) {
        auto p = sized(8, 0);
        c.setup(p);
        auto out = ELF(p);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().Message(), c.want) << c.name;
    }
}

// A program that prints a line with write(2) from a subroutine, then reads, changes and
// stores a data word and exits with it: code labels, data reads and data writes all go
// through patched fields. pad NOPs stand between the two parts to move the data segment.
assembler::Program hello(size_t pad) {
    assembler::Program p;
    p.Entry = "_start";
    Code c{p};
    c.label("_start")
        .bytes({0xE8})
        .rel32("greet")  // call greet
        .bytes({0x48, 0x8B, 0x3D})
        .rel32("status")                  // mov rdi, qword ptr [rip + status]
        .bytes({0x48, 0x83, 0xC7, 0x02})  // add rdi, 2
        .bytes({0x48, 0x89, 0x3D})
        .rel32("status")  // mov qword ptr [rip + status], rdi
        .bytes({0x48, 0x8B, 0x3D})
        .rel32("status")                        // mov rdi, qword ptr [rip + status]
        .bytes({0xB8, 0x3C, 0x00, 0x00, 0x00})  // mov eax, 60 (exit)
        .bytes({0x0F, 0x05});                   // syscall
    p.Text.Code.resize(p.Text.Code.size() + pad, 0x90);
    c.label("greet")
        .bytes({0xB8, 0x01, 0x00, 0x00, 0x00})  // mov eax, 1 (write)
        .bytes({0xBF, 0x01, 0x00, 0x00, 0x00})  // mov edi, 1
        .bytes({0x48, 0x8D, 0x35})
        .rel32("msg")  // lea rsi, [rip + msg]
        .bytes({0x48, 0x8B, 0x15})
        .rel32("msglen")      // mov rdx, qword ptr [rip + msglen]
        .bytes({0x0F, 0x05})  // syscall
        .bytes({0xC3});       // ret
    p.Data.Ascii("msg", "hello from mivo\n");
    p.Data.Quad("msglen", 16);
    p.Data.Quad("status", 5);
    return p;
}

TEST(ELF, RunsOnLinux) {
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    size_t base = hello(0).Text.Code.size();
    struct Case {
        size_t pad;
    } cases[] = {{0}, {0xF50 - base}, {9000}};
    for (const Case& c : cases) {
        auto out = ELF(hello(c.pad));
        ASSERT_TRUE(out) << out.error().Message();
        std::string file = dir.write("hello" + std::to_string(c.pad), *out);
        auto ran = testing::run(file);
        EXPECT_EQ(ran.out, "hello from mivo\n") << "pad " << c.pad;
        EXPECT_EQ(ran.status, 7) << "pad " << c.pad;
    }
}

// The same program written with the assembler's encoders and laid out by Finish, so the
// fixups the writer fills are those the assembler makes, jumps included.
TEST(ELF, RunsAnAssembledProgram) {
    using namespace assembler;
    Program p;
    p.Entry = "_start";
    Text& t = p.Text;
    t.Label("_start");
    t.Call("greet");
    t.LoadRIP(rdi, "status");
    t.AddImm(rdi, 2);
    t.StoreRIP("status", rdi);
    t.Jmp(".Lexit");
    t.Label("greet");
    t.MovImm(rax, 1);
    t.MovImm(rdi, 1);
    t.LeaRIP(rsi, "msg");
    t.LoadRIP(rdx, "msglen");
    t.Syscall();
    t.Ret();
    t.Label(".Lexit");
    t.LoadRIP(rdi, "status");
    t.MovImm(rax, 60);
    t.Syscall();
    p.Data.Ascii("msg", "assembled\n");
    p.Data.Quad("msglen", 10);
    p.Data.Quad("status", 40);
    ASSERT_FALSE(t.Finish());
    auto out = ELF(p);
    ASSERT_TRUE(out) << out.error().Message();
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto ran = testing::run(dir.write("assembled", *out));
    EXPECT_EQ(ran.out, "assembled\n");
    EXPECT_EQ(ran.status, 42);
}

TEST(ELF, ReadelfAcceptsTheFile) {
    MIVO_NEED(testing::onPath("readelf"), "readelf is not installed");
    testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto p = hello(0);
    auto out = ELF(p);
    ASSERT_TRUE(out) << out.error().Message();
    std::string file = dir.write("hello", *out);
    auto ran = testing::run("readelf -W -h -l " + file + " 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::string r = testing::squeeze(ran.out);
    EXPECT_EQ(r.find("arning"), std::string::npos) << ran.out;
    EXPECT_EQ(r.find("rror"), std::string::npos) << ran.out;
    char text[100];
    snprintf(text, sizeof text,
             "LOAD 0x000000 0x0000000000400000 0x0000000000400000 0x%06zx 0x%06zx R E 0x1000",
             size_t(0xB0 + p.Text.Code.size()), size_t(0xB0 + p.Text.Code.size()));
    const std::string want[] = {
        "Class: ELF64",
        "Data: 2's complement, little endian",
        "Type: EXEC (Executable file)",
        "Machine: Advanced Micro Devices X86-64",
        "Entry point address: 0x4000b0",
        "Number of program headers: 2",
        "Number of section headers: 0",
        text,
        "LOAD 0x001000 0x0000000000401000 0x0000000000401000 0x000020 0x000020 RW 0x1000",
    };
    for (const std::string& w : want)
        EXPECT_NE(r.find(w), std::string::npos) << w << "\n" << ran.out;
}

}  // namespace
}  // namespace mivo::link
