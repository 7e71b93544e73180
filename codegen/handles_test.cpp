// File handles in built programs, seen in the assembly listing: every routine of the family
// states its register contract on the line after its label.
#include <gtest/gtest.h>

#include <string>

#include "codegen/codegen.h"
#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

using codegen::testing::Compile;

// Compiles a program that uses a handle, generates it for linux and searches the listing for each
// routine's label with its contract right below. The program is not run, so data.bin need not
// exist. Whoever rewords a routine's contract must change the table here letter for letter.
TEST(BuiltHandles, ListingShowsEachRoutinesContract) {
    // share, own and release are three methods here but share one row below, mivo_handle_lock,
    // which tells them apart by rcx = 0, 1 or 2.
    auto prog = Compile(R"(h: handle = file("data.bin").open()
h.write(0, "abc")
print(h.read(0, 3))
print(h.size())
h.cut(1)
h.sync()
print(h.share(0, 1))
print(h.own(0, 1))
h.release(0, 1)
print(h)
h.close()
)");
    // On failure ASSERT leaves the test, so *prog is not read without a program.
    ASSERT_TRUE(prog.ok()) << prog.error().Message();
    auto generated = Generate(*prog, "linux");
    ASSERT_TRUE(generated.ok()) << generated.error().Message();
    const std::string listing = generated->Listing();
    struct contract {
        const char* label;
        const char* comment;
    };
    // Adjacent literals join without a break, so a contract split over two rows here is still one
    // line of the listing.
    const contract cases[] = {
        {"mivo_handle_open", "rsi, rdx = path, r8/r9 = position -> rax = a new handle"},
        {"mivo_handle_read",
         "rax = handle, rcx = position, rdx = how many, r8/r9 = position in the program -> rax, "
         "rdx = the bytes read (a new str)"},
        {"mivo_handle_write",
         "rax = handle, rcx = position, rsi, rdx = data, r8/r9 = position in the program"},
        {"mivo_handle_size", "rax = handle, r8/r9 = position -> rax = its size"},
        {"mivo_handle_cut", "rax = handle, rcx = the new size, r8/r9 = position"},
        {"mivo_handle_sync",
         "rax = handle, r8/r9 = position: wait until what was written is on the disk"},
        {"mivo_handle_lock",
         "rax = handle, rsi = position, rdx = count, rcx = 0 share / 1 own / 2 release, r8/r9 = "
         "position in the program -> rax = 1 if it got it"},
        {"mivo_handle_close", "rax = handle: close it, if it is open"},
        {"mivo_rel_handle", "rax = a handle: close it, free its path, then it"},
        {"mivo_show_handle", "rax = a handle; writes handle(path)"},
        {"mivo_os_hopen",
         "rdi = path -> rax = fd and rcx = 1 if it may only be read; or rax = -kind"},
        {"mivo_os_pread",
         "rdi = fd, rsi = buffer, rdx = size, r10 = position -> rax = bytes read, or -kind"},
        {"mivo_os_pwrite",
         "rdi = fd, rsi = data, rdx = size, r10 = position -> rax = bytes written, or -kind"},
        {"mivo_os_ftrunc", "rdi = fd, rsi = the new size -> rax = 0, or -kind"},
        {"mivo_os_hstat",
         "rdi = fd -> rax = its size and rcx = 1 if it is a regular file; or rax = -kind"},
        {"mivo_os_flock",
         "rdi = fd, rsi = position, rdx = count, rcx = 0 share / 1 own / 2 release -> rax = 1, 0 "
         "if another program holds it, or -kind"},
    };
    for (const contract& c : cases) {
        SCOPED_TRACE(c.label);
        // The text sought ends with the newline after the contract, so words added at its end fail
        // the test too. EXPECT lets the loop go on after a mismatch, and the trace names the
        // label.
        EXPECT_NE(listing.find(std::string(c.label) + ":\n    # " + c.comment + "\n"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace mivo::codegen
