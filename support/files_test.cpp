/*
 * Checks ReadFile against real entries in a temporary directory: which kinds of path it refuses,
 * with what message, and where the size bound lies. Each test creates its own Folder, builds what
 * it needs below it and loses it all when the Folder goes out of scope. WriteFile takes part only
 * to make the one file that must read back unchanged.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mivo::support {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path root;
    Folder() {
        // mkdtemp overwrites the six X in place, so the template has to be a writable string.
        std::string tmpl = (fs::temp_directory_path() / "files_test_XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
    }
    // remove_all deletes a symlink itself and does not follow it, so the devices linked to are
    // left alone.
    ~Folder() { fs::remove_all(root); }
    std::string at(const std::string& name) const { return (root / name).string(); }
};

// Whatever is not a regular file is refused at once: a pipe with no writer, a device without
// end and a link to one would otherwise block or grow without bound.
TEST(ReadFile, RefusesAllButRegularFiles) {
    Folder f;
    fs::create_symlink("/dev/zero", f.at("zero.mivo"));
    fs::create_symlink("/dev/null", f.at("null.mivo"));
    ASSERT_EQ(::mkfifo(f.at("pipe.mivo").c_str(), 0600), 0);
    fs::create_directory(f.at("dir.mivo"));
    ASSERT_FALSE(WriteFile(f.at("ok.mivo"), "print(1)\n", 0644));
    struct Case {
        std::string path, want;
    } cases[] = {
        {f.at("zero.mivo"), "read " + f.at("zero.mivo") + ": not a regular file"},
        {f.at("null.mivo"), "read " + f.at("null.mivo") + ": not a regular file"},
        {f.at("pipe.mivo"), "read " + f.at("pipe.mivo") + ": not a regular file"},
        {"/dev/tty", ""},  // refused whether or not the process has a terminal
        {f.at("dir.mivo"), "read " + f.at("dir.mivo") + ": Is a directory"},
        {f.at("gone.mivo"), "open " + f.at("gone.mivo") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        auto got = ReadFile(c.path);
        ASSERT_FALSE(got.ok()) << c.path;
        // An empty want checks the refusal alone: without a terminal the open of /dev/tty fails,
        // with one the file type is refused, and the messages differ.
        if (!c.want.empty()) { EXPECT_EQ(got.error().Message(), c.want); }
    }
    auto ok = ReadFile(f.at("ok.mivo"));
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok.value(), "print(1)\n");
}

TEST(ReadFile, BoundsTheSize) {
    Folder f;
    // The last size accepted and the first refused, one byte apart; O_TRUNC lets both rounds use
    // the same path.
    for (uint64_t size : {kMaxFileSize, kMaxFileSize + 1}) {
        const std::string path = f.at("big.mivo");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk is used
        ::close(fd);
        auto got = ReadFile(path);
        if (size == kMaxFileSize) {
            ASSERT_TRUE(got.ok()) << got.error().Message();
            EXPECT_EQ(got.value().size(), size);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().Message(),
                      "read " + path + ": larger than 64 MB, too large for a source file");
        }
    }
}

}  // namespace
}  // namespace mivo::support
