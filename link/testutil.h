#pragma once
// Helpers shared by the writers' tests: hand-assembled finished programs, little-endian reads,
// a scratch folder and running a command.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "asm/program.h"
#include "link/link.h"

namespace mivo::link::testing {

// Builds the finished state of a program (Code, Labels, Fixups) byte by byte, the way Finish
// leaves it, so the writers can be tested on exact layouts.
struct Code {
    assembler::Program& p;
    Code& bytes(std::initializer_list<uint8_t> b) {
        p.Text.Code.insert(p.Text.Code.end(), b);
        return *this;
    }
    Code& zeros(size_t n) {
        p.Text.Code.resize(p.Text.Code.size() + n, 0);
        return *this;
    }
    Code& imm32(uint32_t v) {
        for (int i = 0; i < 4; i++) p.Text.Code.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // A 4-byte rip-relative field referring to sym.
    Code& rel32(std::string sym) {
        p.Text.Fixups.push_back({int64_t(p.Text.Code.size()), 4, std::move(sym)});
        return imm32(0);
    }
    Code& label(const std::string& name) {
        p.Text.Labels[name] = int64_t(p.Text.Code.size());
        return *this;
    }
};

inline uint16_t u16(const Bytes& b, size_t at) {
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}
inline uint32_t u32(const Bytes& b, size_t at) {
    return uint32_t(u16(b, at)) | uint32_t(u16(b, at + 2)) << 16;
}
inline uint64_t u64(const Bytes& b, size_t at) {
    return uint64_t(u32(b, at)) | uint64_t(u32(b, at + 4)) << 32;
}
inline int32_t s32(const Bytes& b, size_t at) {
    return int32_t(u32(b, at));
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mivo-link-XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Writes an executable file (mode 0755) and returns its path.
    std::string write(const std::string& name, const Bytes& bytes) const {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::filesystem::permissions(file, std::filesystem::perms(0755));
        return file;
    }

  private:
    std::string path_;
};

struct Ran {
    std::string out;  // standard output
    int status = -1;  // exit status, or -1 when the command did not exit normally
};

// Runs a shell command and collects its standard output and exit status.
inline Ran run(const std::string& command) {
    Ran r;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    int st = pclose(f);
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

// The text with every run of blanks, tabs and line feeds made one blank, so a tool's columns
// can be matched without counting their padding.
inline std::string squeeze(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Whether a program is on the PATH.
inline bool onPath(const std::string& tool) {
    return run("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

// A program a writer refuses: what is done to a small finished program, and the message.
struct LinkFault {
    const char* name;
    void (*setup)(assembler::Program&);
    const char* want;
};

// The refusals both writers make alike, in the same words.
inline const std::vector<LinkFault>& LinkFaults() {
    static const std::vector<LinkFault> cases = {
        {"clash before fixups",
         [](assembler::Program& p) {
             p.Data.Quad("main", 1);
             p.Text.Fixups.push_back({0, 4, "nowhere"});
         },
         "link: \"main\" is both a code label and a data symbol"},
        {"distant symbol",
         [](assembler::Program& p) {
             p.Text.Labels["far"] = 0x80000004;
             p.Text.Fixups.push_back({0, 4, "far"});
         },
         "link: \"far\" is too far away"},
        {"missing entry", [](assembler::Program& p) { p.Entry = "_start"; },
         "link: entry point \"_start\" not defined"},
        {"a data symbol is no entry point",
         [](assembler::Program& p) {
             p.Entry = "table";
             p.Data.Quad("table", 0);
         },
         "link: entry point \"table\" not defined"},
    };
    return cases;
}

}  // namespace mivo::link::testing
