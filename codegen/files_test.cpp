// Whole files in built programs, seen from outside: what a replacement leaves on disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

using namespace codegen::testing;
using ran = codegen::testing::Run;

// The lstat call does not follow links, so a symbolic link gives its own inode and not that of its
// target. A path that does not exist gives 0.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder that cannot be opened counts as holding a temporary, so the caller's EXPECT_FALSE fails
// instead of passing on a folder nobody looked into.
bool holdsTemporary(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return true;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (std::string(e->d_name).find(".mivo-write-") != std::string::npos) found = true;
    }
    ::closedir(d);
    return found;
}

// Builds and runs a program that writes "new" to the path; the output it printed.
std::string writeNew(const std::string& path) {
    auto prog = Compile("file(\"" + path + "\").write(\"new\")\nprint(\"done\")\n");
    EXPECT_TRUE(prog.ok());
    auto elf = BuildELF(*prog);
    EXPECT_TRUE(elf.ok());
    ran r = RunELF(*elf);
    // The error output is joined on, so a caller that expects exactly "done\n" also demands that
    // the program wrote nothing to stderr.
    return r.out + r.err;
}

TEST(BuiltWholeFiles, WriteReplacesOnlyWhatItMay) {
    struct replacement {
        const char* name;
        // Makes the files in dir; answers the path that the program writes.
        std::function<std::string(const std::string&)> setup;
        // What must hold afterwards.
        std::function<void(const std::string&, ino_t)> check;
    };
    const replacement cases[] = {
        {"a regular file is replaced and keeps its permission bits",
         [](const std::string& d) {
             WriteAll(d + "/plain.txt", "old contents", 0640);
             ::chmod((d + "/plain.txt").c_str(), 0640);
             // The chmod before this sets the bits exactly, as the umask can only take bits away
             // when a file is created.
             return d + "/plain.txt";
         },
         [](const std::string& d, ino_t before) {
             struct stat st {};
             ASSERT_EQ(::stat((d + "/plain.txt").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             // A new inode number shows that another file took over the name; truncating and
             // rewriting the old file would keep the number.
             EXPECT_NE(st.st_ino, before);
             EXPECT_EQ(ReadAll(d + "/plain.txt"), "new");
         }},
        {"a file with two names is written in place, so both names see it",
         [](const std::string& d) {
             WriteAll(d + "/one.txt", "old");
             ::link((d + "/one.txt").c_str(), (d + "/two.txt").c_str());
             return d + "/one.txt";
         },
         [](const std::string& d, ino_t before) {
             // Replacing one.txt by a rename would give it a new inode and leave two.txt with
             // "old". The same inode, with the text seen through the other name, rules that out.
             EXPECT_EQ(inodeOf(d + "/one.txt"), before);
             EXPECT_EQ(ReadAll(d + "/two.txt"), "new");
         }},
        {"a symbolic link stays a link and its target gets the text",
         [](const std::string& d) {
             WriteAll(d + "/target.txt", "old");
             ::symlink("target.txt", (d + "/link.txt").c_str());
             return d + "/link.txt";
         },
         [](const std::string& d, ino_t) {
             struct stat st {};
             ASSERT_EQ(::lstat((d + "/link.txt").c_str(), &st), 0);
             // A rename over the link's path would turn link.txt into a regular file, which lstat
             // would show here.
             EXPECT_TRUE(S_ISLNK(st.st_mode));
             EXPECT_EQ(ReadAll(d + "/target.txt"), "new");
         }},
        {"a missing file is created", [](const std::string& d) { return d + "/fresh.txt"; },
         [](const std::string& d, ino_t) { EXPECT_EQ(ReadAll(d + "/fresh.txt"), "new"); }},
    };
    for (const replacement& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const std::string path = c.setup(s.dir);
        // Taken between setup and the run, since the program may change what the path names. For
        // the missing file it is 0.
        const ino_t before = inodeOf(path);
        EXPECT_EQ(writeNew(path), "done\n");
        c.check(s.dir, before);
        EXPECT_FALSE(holdsTemporary(s.dir));
    }
}

// On Linux each write to /dev/full fails with "no space left", so the disk-full message can be
// tested without filling a disk.
TEST(BuiltWholeFiles, FailedWritesNameTheSystemsReason) {
    struct failure {
        const char* source;
        const char* message;
    };
    const failure cases[] = {
        {"file(\"/dev/full\").write(\"x\")", "cannot write /dev/full: the disk is full"},
        {"file(\"/dev/full\").add(\"x\")", "cannot add to /dev/full: the disk is full"},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.source);
        // The failing call stands in a try block that puts the error into e, so its message
        // reaches stdout through print.
        auto prog = Compile(std::string("e: error = nil\ntry e {\n    ") + c.source +
                            "\n}\nprint(e.message)\n");
        ASSERT_TRUE(prog.ok());
        auto elf = BuildELF(*prog);
        ASSERT_TRUE(elf.ok());
        const ran r = RunELF(*elf);
        EXPECT_EQ(r.out, std::string(c.message) + "\n");
        // The error was caught, so the program has to end normally.
        EXPECT_EQ(r.status, 0);
    }
}

}  // namespace
}  // namespace mivo::codegen
