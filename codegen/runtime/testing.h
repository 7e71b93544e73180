#pragma once
// Test support for single routines: a tiny program is assembled around code a test emits,
// the requested routines are emitted after it, and the executable is run with arguments,
// environment and standard input of the test's choice: an ELF file directly, a PE file under
// wine64 in the prefix that MIVO_WINEPREFIX names.
#include <optional>
#include <string>
#include <vector>

#include "asm/program.h"
#include "codegen/registry.h"

// Stops a test whose program could not be built or run, with the reason.
#define ASSERT_RAN(r) ASSERT_TRUE((r).error.empty()) << (r).error
// Runs the program of Harness h and expects it to write want to standard output.
#define EXPECT_PRINTS(h, want)     \
    do {                           \
        const Ran r_ = (h).Run();  \
        ASSERT_RAN(r_);            \
        EXPECT_EQ(r_.out, (want)); \
    } while (0)
// Expects a program that ran, ended with status 0 and wrote nothing to standard error.
#define EXPECT_RAN_CLEANLY(r)                \
    do {                                     \
        EXPECT_EQ((r).error, "");            \
        EXPECT_EQ((r).status, 0) << (r).err; \
        EXPECT_EQ((r).err, "");              \
    } while (0)

namespace mivo::codegen::testing {

struct Ran {
    std::string out, err;
    int status = -1;  // the exit status, or -1 when a signal ended the program
    int signal = 0;
    std::string error;  // why nothing ran (assembly, writing or starting failed)
};

// How a program is started.
struct Start {
    std::vector<std::string> args = {};  // after the program's own name
    std::vector<std::string> env = {};   // NAME=value entries, exactly these
    std::string input = {};              // standard input
};

// The program being built: the static range opens, _start makes its frame (push rbp;
// mov rbp, rsp), the target's start-up follows, and the test appends its code to p.Text.
class Harness {
  public:
    explicit Harness(bool memCheck = false, std::string_view target = "linux");
    assembler::Program p;
    runtime rt;
    assembler::Text& t() { return p.Text; }

    // Defines a literal text in the static range and loads it into rsi, rdx.
    void lit(const std::string& text);
    // Writes a literal text to standard output through mivo_out.
    void print(const std::string& text);
    // Writes rax in decimal and a line feed.
    void printInt();
    // Writes the text in rax, rdx as "[text]" and then its length rdx, as printInt does.
    void printTextAndLength();
    // Writes the count of live objects of a memory-check build as "live N".
    void printLive();
    // Sets rdx to the length of the text at rsi, which a NUL ends; changes rax.
    void cLength();
    // Copies standard input to standard output in reads of up to 4096 bytes (on a 4096-byte
    // buffer taken below rsp), then writes the read that ended it, 0 or less, as printInt does.
    void echoInput();
    // Appends the str in rax, rdx (as make_str leaves it) to the [str] in list.
    void appendStr(assembler::Reg list);

    // Ends _start with exit status 0, emits the queued routines and the static end, and
    // assembles the program. Fails when the assembler does.
    support::Error Finish();
    // Finish, write the executable and run it.
    Ran Run(const Start& how = {});
    // The path of the last written executable.
    const std::string& Path() const { return path_; }

  private:
    int lits_ = 0;
    bool finished_ = false;
    std::string path_, dir_;
};

// Stands in for the routine mivo_<name>, a raiser: it writes the text in rsi, rdx, then `what`
// (kept at sym), then the number in `number` where one is given, and ends the program with
// status 3.
void stubRaiser(runtime& rt, const std::string& name, const std::string& sym,
                const std::string& what, std::optional<assembler::Reg> number);

// Runs an executable with pipes for its three standard streams; a path ending in ".exe" runs
// under wine64.
Ran Exec(const std::string& path, const Start& how);

// The lines of a program's output, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// The listing lines of one routine, from its label to the next global label.
std::vector<std::string> RoutineLines(const assembler::Program& p, const std::string& name);

// Bytes as lower-case hex, and back.
std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

// The prefix of MIVO_WINEPREFIX when it names a folder (made by the test run), else empty:
// Windows executables cannot run here.
std::string WinePrefix();

// Whether this processor has BMI2 and ADX (cpuid leaf 7), which the mulx routines need.
inline bool hasMulx() {
    unsigned a, b, c, d;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    if (a < 7) return false;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    return (b & 0x80100) == 0x80100;
}

}  // namespace mivo::codegen::testing
