// The assembly listing checked from outside: GNU as assembles the listing of whole programs
// and ld links them at the addresses the ELF writer uses; the code and data bytes must be
// those of the executable that Generate and the writer make themselves.
#include <gtest/gtest.h>

#include "codegen/codegen.h"
#include "codegen/walk_testing.h"
#include "link/elf.h"
#include "support/format.h"
#include "tests/need.h"

namespace mivo::codegen {
namespace {

using namespace testing;

bool haveBinutils() {
    return Shell(
               "command -v as >/dev/null && command -v ld >/dev/null && "
               "command -v objcopy >/dev/null") == 0;
}

struct Case {
    const char* name;
    const char* source;
};

const Case kPrograms[] = {
    {"hello", "print(\"Hello\")\n"},
    {"arithmetic",
     "a: int = 7\nb: int = -3\nprint(a + b * 2)\nprint(a / b)\nprint(a % b)\n"
     "print(a << 3)\nprint(a < b)\nprint(-a)\n"},
    // Division by powers of two and the test of a remainder's low bits, in a loop whose
    // variables live in registers.
    {"division",
     "n: int = -1000\ns: int = 0\nwhile n < 1000 {\n  if n % 8 == 0 {\n    s = s + n / 4 + n % 2\n "
     " }\n"
     "  if n % 4294967296 != 0 {\n    s = s + n / 3\n  }\n  n = n + 7\n}\nprint(s)\n"},
    {"calls",
     "fn fib(n: int): int {\n  if n < 2 {\n    return n\n  }\n  return fib(n - 1) + fib(n - 2)\n}\n"
     "fn twice(s: str): str {\n  return \"${s}${s}\"\n}\n"
     "print(fib(20))\nprint(twice(\"ab\"))\n"},
    {"try",
     "e: error = nil\ntry e {\n  s: str = \"${\"x\"}y\"\n  throw error(100, s)\n}\n"
     "print(e)\nprint(e.code)\n"},
    {"text",
     "s: str = \"  H\xC3\xA9llo, w\xC3\xB6rld \\t\"\nt: str = s.trim()\n"
     "print(t.upper())\nprint(t.lower())\nprint(t.contains(\"w\"))\nprint(t.starts(\"H\"))\n"
     "print(t.ends(\"d\"))\nprint(t.index(\"w\"))\nprint(t.split(\", \"))\nprint(s.split())\n"
     "print(t.chars())\nprint(t.replace(\"l\", \"L\"))\nprint(t.part(1, 4))\n"
     "print(t.split(\",\").join(\"+\"))\nprint(len(t))\nprint(t.lpad(14, \"*\"))\n"
     "print(t.rpad(14))\nprint(t.category())\n"},
    {"coroutines",
     "fn nap(log: [str], s: float) {\n  wait(s)\n  log[] = \"${s}\"\n}\nlog: [str] = []\n"
     "spawn(nap, log, 0.002)\nspawn(nap, log, 0.0)\nwait()\nwait(1)\nprint(log)\n"
     "print(wait([1, 2, 3], fn(n: int): int => n * n, 2))\n"},
    // Every vector kernel, and a product, which brings the row kernels of both forms, the
    // choice between them and the worker-thread pool.
    {"numeric",
     "v: vec = vec([1.0, 2.0, 3.0, 4.0])\nw: vec = "
     "v.add(v).mul(v).plus(1.0).scale(0.5).exp().silu()\n"
     "print(w.sum())\nprint(w.max())\nprint(w.index(1.0))\n"
     "print(v.rotate(vec([1.0]), vec([0.0]), true))\nprint(v.dot(w))\nprint(v.cosine(w))\n"
     "print(v.norm())\nprint(v[1])\nm: qmat = qmat(4)\nm.add(v)\nprint(m.mul(v))\n"
     "print(m.tmul(vec([2.0])))\n"},
};

TEST(Outside, ListingAssemblesToTheSameBytes) {
    MIVO_NEED(haveBinutils(), "GNU as and ld are not installed");
    for (const Case& c : kPrograms) {
        SCOPED_TRACE(c.name);
        auto program = Compile(c.source);
        ASSERT_FALSE(program.error()) << program.error().Message();
        auto generated = Generate(program.value(), "linux");
        ASSERT_FALSE(generated.error()) << generated.error().Message();
        auto elf = link::ELF(generated.value());
        ASSERT_FALSE(elf.error()) << elf.error().Message();
        const std::string ours(elf->begin(), elf->end());

        const uint64_t codeLen = generated->Text.Code.size();
        const uint64_t dataOffset = link::alignUp(link::kELFHeaderSize + codeLen, link::kELFPage);
        Scratch s;
        ASSERT_FALSE(s.dir.empty());
        const std::string d = "'" + s.dir + "/";
        WriteAll(s.dir + "/p.s", generated->Listing());
        ASSERT_EQ(Shell("as --64 -o " + d + "p.o' " + d + "p.s' 2>" + d + "err'"), 0)
            << ReadAll(s.dir + "/err");
        const std::string link = support::Format(
            "ld -static -nostdlib --build-id=none -e _start -Ttext=0x%x -Tdata=0x%x -o %sp' %sp.o' "
            "2>%serr'",
            link::kELFTextBase, link::kELFImageBase + dataOffset, d, d, d);
        ASSERT_EQ(Shell(link), 0) << ReadAll(s.dir + "/err");
        ASSERT_EQ(Shell("objcopy -O binary --only-section=.text " + d + "p' " + d + "t.bin' && " +
                        "objcopy -O binary --only-section=.data " + d + "p' " + d + "d.bin'"),
                  0);
        const std::string text = ReadAll(s.dir + "/t.bin"), data = ReadAll(s.dir + "/d.bin");
        EXPECT_EQ(text.size(), codeLen);
        EXPECT_TRUE(text == ours.substr(link::kELFHeaderSize, codeLen)) << "the code differs";
        EXPECT_TRUE(data == ours.substr(dataOffset)) << "the data differ";
    }
}

}  // namespace
}  // namespace mivo::codegen
