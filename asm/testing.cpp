/*
 * Checks encoder cases in two ways: against bytes written in the table, and against what GNU as
 * makes of the same listing lines. In both, a case emits into a Text and Finish must run before
 * the code and fixups are read. For the second way the lines become a source file in a scratch
 * folder, as and objcopy run through the shell, and the resulting section bytes come back with the
 * fixup fields cleared. Encodings that may differ legitimately are compared by their disassembly.
 */
#include "asm/testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/need.h"

namespace mivo::assembler::testing {

namespace fs = std::filesystem;

// Any character that is not a hex digit is skipped, so blanks are optional. Digits pair up in
// order: F then 2 gives 15 * 16 + 2 = 242. A single digit left at the end is dropped.
Bytes Hex(std::string_view text) {
    Bytes out;
    int nibbles = 0;
    uint8_t v = 0;
    for (char ch : text) {
        int d = ch >= '0' && ch <= '9'   ? ch - '0'
                : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                         : -1;
        if (d < 0) continue;
        v = uint8_t(v * 16 + d);
        if (++nibbles == 2) {
            out.push_back(v);
            nibbles = 0;
            v = 0;
        }
    }
    return out;
}

std::string HexText(const Bytes& code) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : code) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void RunCases(std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh Text puts the instruction at offset 0, so fixupAt counts from its first byte.
        Text t;
        c.emit(t);
        EXPECT_EQ(t.ItemCount(), 1u);
        // An ASSERT returns from the whole function, so the rest of the table is not run after
        // such a failure; an EXPECT lets it go on.
        ASSERT_EQ(t.Lines.size(), 1u);
        EXPECT_EQ(t.Lines[0], std::string("    ") + c.line);
        ASSERT_FALSE(t.Finish());
        // Passing the expected text through Hex and back evens out its case and spacing.
        EXPECT_EQ(HexText(t.Code), HexText(Hex(c.bytes)));
        if (c.fixupAt < 0) {
            EXPECT_TRUE(t.Fixups.empty());
        } else {
            ASSERT_EQ(t.Fixups.size(), 1u);
            EXPECT_EQ(t.Fixups[0].Offset, c.fixupAt);
            EXPECT_EQ(t.Fixups[0].Sym, c.sym);
            // The distance runs from the instruction's end: the field's four bytes and an
            // immediate after them, if any.
            EXPECT_EQ(t.Fixups[0].Size, int64_t(t.Code.size()) - c.fixupAt);
            EXPECT_LE(size_t(c.fixupAt) + 4, t.Code.size());
        }
    }
}

namespace {

// A scratch folder of its own for each use, removed afterwards.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "mivo-asm-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself. On failure dir stays empty,
        // which callers test.
        if (mkdtemp(pattern.data())) dir = pattern;
    }
    ~Scratch() {
        // With an error code remove_all reports failures without throwing, which a destructor must
        // not do.
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// A file that can't be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

}  // namespace

bool HaveGas() {
    // The static runs the three tools once per process and keeps the answer.
    static const bool have =
        run("as --version >/dev/null 2>&1 && objcopy --version >/dev/null 2>&1 && "
            "objdump --version >/dev/null 2>&1") == 0;
    return have;
}

Assembled Assemble(const std::string& source) {
    Assembled out;
    Scratch s;
    if (s.dir.empty()) {
        out.error = "no scratch folder";
        return out;
    }
    std::string d = s.dir.string();
    writeFile(s.dir / "a.s", source);
    // The messages of as go to a file, so that a rejected listing line can be shown in the error.
    if (run("as --64 -o '" + d + "/a.o' '" + d + "/a.s' 2>'" + d + "/err'") != 0) {
        out.error = "as failed: " + readFile(s.dir / "err");
        return out;
    }
    if (run("objcopy -O binary --only-section=.text '" + d + "/a.o' '" + d + "/t.bin' && " +
            "objcopy -O binary --only-section=.data '" + d + "/a.o' '" + d + "/d.bin'") != 0) {
        out.error = "objcopy failed";
        return out;
    }
    std::string t = readFile(s.dir / "t.bin"), data = readFile(s.dir / "d.bin");
    out.text.assign(t.begin(), t.end());
    out.data.assign(data.begin(), data.end());
    return out;
}

std::string Disassemble(const Bytes& code) {
    Scratch s;
    if (s.dir.empty()) return "no scratch folder";
    std::string d = s.dir.string();
    writeFile(s.dir / "c.bin",
              std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
    if (run("objdump -D -b binary -m i386:x86-64 -M intel '" + d + "/c.bin' >'" + d +
            "/out' 2>&1") != 0) {
        return "objdump failed: " + readFile(s.dir / "out");
    }
    // Lines look like "   0:\tc5 79 29 c0          \tvmovapd xmm0,xmm8".
    std::istringstream in(readFile(s.dir / "out"));
    std::string line, out;
    while (std::getline(in, line)) {
        size_t a = line.find('\t');
        if (a == std::string::npos) continue;
        size_t b = line.find('\t', a + 1);
        // Headings have no second tab, nor do the lines on which objdump continues the bytes of a
        // long instruction.
        if (b == std::string::npos) continue;
        out += line.substr(b + 1);
        out += '\n';
    }
    return out;
}

namespace {

std::string sourceOf(const Text& t) {
    std::string src = ".intel_syntax noprefix\n";
    for (const std::string& l : t.Lines) src += l + "\n";
    return src;
}

// The code of cases assembled by us, with every fixup field cleared in `theirs` too.
void maskFixups(const Text& ours, Bytes& theirs) {
    for (const Fixup& f : ours.Fixups) {
        for (int64_t k = 0; k < 4; k++) {
            // GNU as may have produced shorter code than ours, so the field can lie past its end.
            if (size_t(f.Offset + k) < theirs.size()) theirs[size_t(f.Offset + k)] = 0;
        }
    }
}

void checkOne(const Case& c) {
    SCOPED_TRACE(c.line);
    Text t;
    c.emit(t);
    ASSERT_FALSE(t.Finish());
    Assembled a = Assemble(sourceOf(t));
    ASSERT_EQ(a.error, "");
    maskFixups(t, a.text);
    if (a.text == t.Code) return;
    // The bytes are known to differ here; equal disassembly proves that both encode the same
    // instruction.
    if (c.gasMayDiffer) {
        EXPECT_EQ(Disassemble(t.Code), Disassemble(a.text))
            << "ours " << HexText(t.Code) << ", GNU as " << HexText(a.text);
    } else {
        ADD_FAILURE() << "ours " << HexText(t.Code) << ", GNU as " << HexText(a.text);
    }
}

}  // namespace

void GasCheck(std::span<const Case> cases) {
    MIVO_NEED(HaveGas(), "GNU as is not installed");
    // One run of as for the whole table; only on a mismatch is each case assembled alone.
    Text all;
    for (const Case& c : cases) {
        // One encoding of another length would shift all code behind it, so these cases stay out
        // of the common run.
        if (!c.gasMayDiffer) c.emit(all);
    }
    ASSERT_FALSE(all.Finish());
    Assembled a = Assemble(sourceOf(all));
    ASSERT_EQ(a.error, "");
    maskFixups(all, a.text);
    for (const Case& c : cases) {
        if (c.gasMayDiffer || a.text != all.Code) checkOne(c);
    }
}

}  // namespace mivo::assembler::testing
