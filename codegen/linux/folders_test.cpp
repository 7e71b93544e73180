// The Linux folder primitives in real executables: listings (long names, many entries, a
// failure after the folder was opened), the time of the last change around 1970, the root
// test, and the permission bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/routine.h"
#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;
using testing::Ran;

// A macro rather than a function, because ASSERT_TRUE returns only from the function it is written
// in, and the test itself has to stop when its program did not run.
#define ASSERT_RAN(r) ASSERT_TRUE((r).error.empty()) << (r).error

// A folder of the test's own, removed with everything in it.
struct scratch {
    std::string dir;
    scratch() {
        // A writable array, since mkdtemp puts the name it chose over the six X's in place.
        char name[] = "/tmp/mivo-folders-XXXXXX";
        dir = ::mkdtemp(name) ? name : "";
    }
    ~scratch() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal without throwing, as an
        // exception leaving a destructor would end the whole test run.
        std::filesystem::remove_all(dir, ignored);
    }
};

void writeFile(const std::string& path, const std::string& data) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the built program looks at it.
    std::ofstream(path, std::ios::binary) << data;
}

// The NUL-ended path as a literal, its address in rdi.
void pathIn(Harness& h, const std::string& path) {
    // The NUL is added as a string of one character, because appending the literal "\0" would add
    // nothing.
    h.lit(path + std::string(1, '\0'));
    h.t().Mov(rdi, rsi);
}

// Writes every text of the [str] in rax on a line of its own.
void printListing(Harness& h) {
    Text& t = h.t();
    if (!h.p.Data.Has("t_list")) {
        // The list and the index live in data words, so the loop does not depend on any register
        // outlasting the calls of out and newline. They are defined once per program, however
        // often the loop is emitted.
        h.p.Data.Quad("t_list", 0);
        h.p.Data.Quad("t_at", 0);
    }
    const std::string loop = h.rt.uniq(".Lt_loop"), end = h.rt.uniq(".Lt_end");
    t.StoreRIP("t_list", rax);
    t.Xor32(rcx, rcx);
    t.StoreRIP("t_at", rcx);
    t.Label(loop);
    t.LoadRIP(rax, "t_list");
    t.LoadRIP(rcx, "t_at");
    // Goes to end once the index in rcx has reached the number of items; otherwise rax points at
    // the item, its address at 0 and its length at 8.
    strListItem(t, rax, rcx, rdx, rax, end, Cond::AE);
    t.Load(rsi, rax, 0);
    t.Load(rdx, rax, 8);
    h.rt.call("out");
    h.rt.call("newline");
    t.LoadRIP(rcx, "t_at");
    t.Inc(rcx);
    t.StoreRIP("t_at", rcx);
    t.Jmp(loop);
    t.Label(end);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(LinuxFolders, ListingsAreWhole) {
    scratch s;
    const std::string d = s.dir + "/list";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // The first text of a listing is its kind, "0" for success. Each entry after it is one letter
    // for its type, then the name: f for a file, d for a folder, ? for anything else here.
    std::vector<std::string> want = {"0"};
    // More entries than one read of 32768 bytes holds.
    for (int k = 0; k < 600; k++) {
        // A kernel directory record is 19 bytes, the name and a NUL, rounded up to 8. These names
        // have 56 to 58 characters, so each record takes 80 bytes and 600 of them 48000, which
        // needs a second read.
        const std::string name = "file-" + std::string(50, 'x') + std::to_string(k);
        writeFile(d + "/" + name, "");
        want.push_back("f" + name);
    }
    const std::string longest(255, 'n');
    writeFile(d + "/" + longest, "");
    want.push_back("f" + longest);
    ASSERT_EQ(::mkdir((d + "/.hidden").c_str(), 0755), 0);
    want.push_back("d.hidden");
    // A link to a folder is expected as ?, not d, so the listing must not follow it. Its name
    // starts with two dots, so leaving out "." and ".." by their first characters alone would lose
    // it.
    ASSERT_EQ(::symlink(".hidden", (d + "/..link").c_str()), 0);
    want.push_back("?..link");
    Harness h;
    pathIn(h, d);
    h.rt.call("os_list");
    printListing(h);
    Ran r = h.Run();
    ASSERT_RAN(r);
    std::vector<std::string> got = lines(r.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "0");
    // The kernel promises no order of names. Sorting starts after the first text, so the kind must
    // really come first.
    std::sort(got.begin() + 1, got.end());
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want);
}

TEST(LinuxFolders, ListingFailuresGiveTheKindAlone) {
    scratch s;
    writeFile(s.dir + "/plain", "x");
    struct failure {
        const char* name;
        std::string path;  // for os_list; empty: os_entries of a descriptor
        int fd;
        std::string want;
    };
    const failure cases[] = {
        {"a missing folder", s.dir + "/missing", -1, "1\n"},
        {"a file", s.dir + "/plain", -1, "1\n"},
        {"no path at all", "", -1, "5\n"},
        // Reading fails after the open: the listing holds the kind, not "0" and half the names.
        {"reading a descriptor that is no folder", "", 3, "1\n"},
        {"reading a descriptor that is not open", "", 90, "109\n"},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (!c.path.empty()) {
            pathIn(h, c.path);
            h.rt.call("os_list");
        } else if (c.fd < 0) {
            // With a null path, the number in rsi is expected back as the kind of the listing.
            h.t().Xor32(rdi, rdi);
            h.t().MovImm(rsi, 5);
            h.rt.call("os_list");
        } else {
            // The test's file is opened in the program itself.
            if (c.fd == 3) {
                pathIn(h, s.dir + "/plain");
                h.t().Xor32(rsi, rsi);
                h.rt.call("os_open");
                h.t().Mov(rdi, rax);
            } else {
                h.t().MovImm(rdi, c.fd);
            }
            h.rt.call("os_entries");
        }
        printListing(h);
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, c.want);
    }
}

TEST(LinuxFolders, TimesAroundNineteenSeventy) {
    scratch s;
    const std::string f = s.dir + "/t.txt";
    writeFile(f, "t");
    // Each time is set, read back by the program, and checked from outside.
    const int64_t times[] = {-1, -999, -1000, -4096, -4097, 0, 1, 1700000000123, -1577836800000};
    for (int64_t ms : times) {
        SCOPED_TRACE(ms);
        Harness h;
        pathIn(h, f);
        h.t().MovAbs(rsi, ms);
        h.rt.call("os_touch");
        h.printInt();
        pathIn(h, f);
        h.rt.call("os_mtime");
        // os_mtime answers its status in rax and the time in rcx, so a time such as -1 cannot be
        // taken for an error. The time waits on the stack while the status is printed.
        h.t().Push(rcx);
        h.printInt();
        h.t().Pop(rax);
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "0\n0\n" + std::to_string(ms) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, ms);
    }
}

TEST(LinuxFolders, TimesRefuseFoldersAndMissingFiles) {
    scratch s;
    struct refusal {
        const char* routine;
        std::string path;
        const char* want;
    };
    const refusal cases[] = {
        {"os_mtime", s.dir, "-3\n"},
        {"os_touch", s.dir, "-3\n"},
        {"os_mtime", s.dir + "/missing", "-1\n"},
        {"os_touch", s.dir + "/missing", "-1\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.routine) + " " + c.path);
        Harness h;
        pathIn(h, c.path);
        h.t().MovImm(rsi, 5000);
        h.rt.call(c.routine);
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, c.want);
    }
    struct stat st {};
    EXPECT_NE(::stat((s.dir + "/missing").c_str(), &st), 0);  // touching made nothing
}

TEST(LinuxFolders, TheRootHoweverWritten) {
    scratch s;
    ASSERT_EQ(::symlink("/", (s.dir + "/up").c_str()), 0);
    ASSERT_EQ(::mkdir((s.dir + "/C:").c_str(), 0755), 0);
    struct path {
        std::string text;
        bool root;
    };
    // The link up leads to / and counts as the root, so links are followed. C: counts only where
    // the path starts with it, not as a folder of that name further down. A missing path gives 0,
    // not an error.
    const path cases[] = {
        {"/", true},
        {"//", true},
        {"/..", true},
        {"/tmp/..", true},
        {s.dir + "/up", true},
        {"C:", true},
        {"C:/", true},
        {"C:/.", true},
        {"C:/..", false},
        {s.dir, false},
        {"/tmp", false},
        {"missing", false},
        {s.dir + "/C:", false},
    };
    for (const path& c : cases) {
        SCOPED_TRACE(c.text);
        Harness h;
        pathIn(h, c.text);
        h.rt.call("os_is_root");
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, c.root ? "1\n" : "0\n");
    }
}

TEST(LinuxFolders, PermissionBitsAreTheNineLowOnes) {
    scratch s;
    const std::string f = s.dir + "/bits";
    writeFile(f, "");
    // Set by chmod, which the umask does not touch. 0755 is 448 + 40 + 5 = 493; with the setuid
    // bit let through, os_mode would print 2541.
    ASSERT_EQ(::chmod(f.c_str(), 04755), 0);
    Harness h;
    pathIn(h, f);
    h.rt.call("os_mode");
    h.printInt();
    pathIn(h, f);
    h.t().MovImm(rsi, 07777);
    h.rt.call("os_chmod");
    h.printInt();
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "493\n0\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits, so one that os_chmod had passed on from
    // 07777 would show here.
    EXPECT_EQ(st.st_mode & 07777, 0777u);  // the setuid bit is gone
}

}  // namespace
}  // namespace mivo::codegen
