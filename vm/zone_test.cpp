/*
 * Tests ReadZoneFile on real files in a temporary folder, which SetUp makes, write fills and
 * TearDown removes with all it holds.
 */
#include "vm/zone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace mivo::vm {
namespace {

class ZoneFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/mivo-zone-XXXXXX";
        // mkdtemp writes the final name into pattern, so this has to be a writable array and is
        // copied to dir afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir;
};

TEST_F(ZoneFile, ReadsOnlySmallRegularFiles) {
    const std::string zone = write("zone", "TZif2 and more");
    EXPECT_EQ(ReadZoneFile(zone), "TZif2 and more");
    // Reached through a link, as /etc/localtime usually is.
    ASSERT_EQ(symlink(zone.c_str(), (dir + "/link").c_str()), 0);
    EXPECT_EQ(ReadZoneFile(dir + "/link"), "TZif2 and more");
    EXPECT_EQ(ReadZoneFile(write("limit", std::string(kZoneFileLimit, 'x'))).size(),
              size_t(kZoneFileLimit));

    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The path through ".." leads back to the existing zone file, so only its ".." part can refuse
    // it. The explicit length 6 keeps the NUL in the last text.
    const std::string refused[] = {
        write("big", std::string(kZoneFileLimit + 1, 'x')),
        fifo,         // would wait for a writer
        "/dev/zero",  // would never end
        dir,
        dir + "/missing",
        dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/zone",
        "../zone",
        "a/..",
        "",
        std::string("zone\0x", 6),
    };
    for (const std::string& path : refused) EXPECT_EQ(ReadZoneFile(path), "") << path;
    // A part that only begins with two dots is an ordinary name.
    EXPECT_EQ(ReadZoneFile(write("..zone", "ok")), "ok");
}

}  // namespace
}  // namespace mivo::vm
