#include "vm/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vm/machine.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

using testing::Builder;

constexpr const char* kFiles = "files and folders aren't available in the playground";
constexpr const char* kNetwork =
    "the network isn't available in the playground (tcp, http, grpc, databases)";
constexpr const char* kPrograms =
    "running other programs isn't available in the playground (shell)";

struct Sandboxed {
    std::string out, err;
    std::vector<std::string> placed;  // the messages the place function was asked about
};

Sandboxed runSandboxed(const ir::Program& p) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    std::FILE* in = std::tmpfile();
    Sandboxed s;
    support::Error err = RunSandboxed(p, in, out, [&](const std::string& message) {
        s.placed.push_back(message);
        return std::string("placed.mivo:9:8");
    });
    std::fclose(out);
    std::fclose(in);
    s.out.assign(buf, len);
    std::free(buf);
    if (err) s.err = err.Message();
    return s;
}

// Every refused instruction, with its position: its own when its operands carry one, else
// the one the driver's place function gives for the message.
TEST(Sandbox, EveryRefusedInstruction) {
    struct Case {
        ir::Op op;
        const char* message;
    };
    const Case cases[] = {
        {ir::FILE_READ, kFiles},    {ir::FILE_WRITE, kFiles},   {ir::FILE_ADD, kFiles},
        {ir::FILE_EXISTS, kFiles},  {ir::FILE_DELETE, kFiles},  {ir::FILE_SIZE, kFiles},
        {ir::FILE_OPEN, kFiles},    {ir::DIR_MAKE, kFiles},     {ir::DIR_DELETE, kFiles},
        {ir::DIR_IS, kFiles},       {ir::RENAME, kFiles},       {ir::FILE_MODE, kFiles},
        {ir::FILE_TIME, kFiles},    {ir::FILE_TOUCH, kFiles},   {ir::UNLINK, kFiles},
        {ir::FILE_CHMOD, kFiles},   {ir::DIR_LIST, kFiles},     {ir::TCP_CONNECT, kNetwork},
        {ir::TCP_LISTEN, kNetwork}, {ir::TCP_ACCEPT, kNetwork}, {ir::UDP, kNetwork},
        {ir::RESOLVE, kNetwork},    {ir::PROC, kPrograms},      {ir::EXEC, kPrograms},
    };
    int refused = 0;
    for (int op = 0; op < 256; op++) {
        const Refusal r = RefusalOf(static_cast<uint8_t>(op));
        refused += r == Refusal::Files || r == Refusal::FilesButZones || r == Refusal::Network ||
                   r == Refusal::Programs;
    }
    EXPECT_EQ(refused, static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        Builder b;
        b.PushStr("/etc/passwd");
        b.PushStr("/etc/passwd");
        const bool own = PositionOperand(c.op, 0) == PosIn::Arg;
        b.Op(c.op, own ? b.At(4, 7) : 0);
        b.Op(ir::HALT);
        const Sandboxed s = runSandboxed(b.p);
        const std::string where = own ? "main.mivo:4:7" : "placed.mivo:9:8";
        EXPECT_EQ(s.err, where + ": runtime error: " + c.message) << ir::String(c.op);
        EXPECT_EQ(s.placed, own ? std::vector<std::string>{} : std::vector<std::string>{c.message})
            << ir::String(c.op);
    }
}

// A refusal is error 18, caught by a try like any run-time error.
TEST(Sandbox, RefusalIsCaught) {
    Builder b;
    const int64_t begin = b.Op(ir::TRY_BEGIN, 0);
    b.PushStr("ls");
    b.PushStr("ls");
    b.PushStr("");
    b.Op(ir::PROC);
    b.Op(ir::TRY_END);
    const int64_t skip = b.Op(ir::JUMP, 0);
    b.Patch(begin, b.Op(ir::CATCH));
    b.Op(ir::ERR_CODE, b.At(1, 1));
    b.Op(ir::PRINT_INT);
    b.Patch(skip, b.Here());
    b.PushStr("goes on");
    b.Op(ir::PRINT_STR);
    b.Op(ir::HALT);
    const Sandboxed s = runSandboxed(b.p);
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.out, "18\ngoes on\n");
}

// The environment reads as empty, except TZ; outside the sandbox it reads as it is.
TEST(Sandbox, Environment) {
    ::setenv("MIVO_SANDBOX_PROBE", "visible", 1);
    ::setenv("TZ", "Europe/Paris", 1);
    Builder b;
    b.PushStr("MIVO_SANDBOX_PROBE");
    b.Op(ir::GETENV);
    b.Op(ir::PRINT_STR);
    b.PushStr("TZ");
    b.Op(ir::GETENV);
    b.Op(ir::PRINT_STR);
    b.Op(ir::ENVIRON);
    b.Op(ir::LIST_LEN);
    b.Op(ir::PRINT_INT);
    b.Op(ir::HALT);
    const Sandboxed s = runSandboxed(b.p);
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.out, "\nEurope/Paris\n0\n");
    // Only the ENVIRON part is left out here: the interpreter outside the sandbox gives the
    // variable as it is.
    Builder plain;
    plain.PushStr("MIVO_SANDBOX_PROBE");
    plain.Op(ir::GETENV);
    plain.Op(ir::PRINT_STR);
    plain.Op(ir::HALT);
    EXPECT_EQ(testing::Run(plain.p).out, "visible\n");
    ::unsetenv("MIVO_SANDBOX_PROBE");
    ::unsetenv("TZ");
}

// The one read let through: a time-zone file, checked lexically and then by where its links
// lead, in a zone folder laid out as Debian's is.
TEST(Sandbox, TimeZoneRead) {
    namespace fs = std::filesystem;
    char templ[] = "/tmp/mivo-zones-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const fs::path root = templ;
    const fs::path zones = root / "zoneinfo";
    fs::create_directories(zones / "Europe");
    fs::create_directories(zones / "posix");
    std::ofstream(zones / "Europe" / "Paris") << "TZif";
    std::ofstream(root / "passwd") << "root:x:0:0";
    fs::create_directory_symlink("../Europe", zones / "posix" / "Europe");
    fs::create_directory_symlink("../..", zones / "posix" / "up");
    fs::create_symlink(root / "passwd", zones / "evil");
    std::ofstream(root / "localtime") << "TZif";
    fs::create_symlink(zones / "Europe" / "Paris", root / "localtime-link");
    fs::create_symlink(root / "passwd", root / "localtime-evil");
    const std::string z = zones.string(), r = root.string();
    const std::string paris = z + "/Europe/Paris";

    struct Case {
        std::string path, localtime, want;  // want "" for refused
    };
    const Case cases[] = {
        {paris, r + "/localtime", paris},
        {z + "//Europe/./Paris", r + "/localtime", paris},
        {z + "/posix/Europe/Paris", r + "/localtime", paris},
        {z + "/Europe/Nowhere", r + "/localtime", z + "/Europe/Nowhere"},
        {r + "/localtime", r + "/localtime", r + "/localtime"},
        {r + "/localtime-link", r + "/localtime-link", paris},
        {r + "/localtime-evil", r + "/localtime-evil", ""},
        {r + "/localtime2", r + "/localtime", ""},
        {z + "/Europe/../Europe/Paris", r + "/localtime", ""},
        {z + "/../passwd", r + "/localtime", ""},
        {z + "/posix/up/passwd", r + "/localtime", ""},
        {z + "/posix/Europe/../../../passwd", r + "/localtime", ""},
        {z + "/evil", r + "/localtime", ""},
        {z + "X/Europe/Paris", r + "/localtime", ""},
        {z, r + "/localtime", ""},
        {"zoneinfo/Europe/Paris", r + "/localtime", ""},
        {paris + std::string("\0x", 2), r + "/localtime", ""},
    };
    for (const Case& c : cases) {
        const auto got = TimeZoneReadIn(c.path, z, c.localtime);
        EXPECT_EQ(got.value_or(""), c.want) << c.path;
    }
    EXPECT_FALSE(TimeZoneRead("/etc/passwd"));
    EXPECT_FALSE(TimeZoneRead("/usr/share/zoneinfo/../../../etc/passwd"));
    EXPECT_FALSE(TimeZoneRead("/etc/localtime2"));
    EXPECT_FALSE(TimeZoneRead("/usr/share/zoneinfoX"));
    fs::remove_all(root);
}

// In the sandbox a refused read of a path that is no zone file is refused before it runs; a
// zone file's read reaches the read instruction itself.
TEST(Sandbox, TimeZoneReadGetsThrough) {
    Builder b;
    b.PushStr("/usr/share/zoneinfo/../../../etc/passwd");
    b.Op(ir::FILE_SIZE, b.At(2, 3));
    b.Op(ir::HALT);
    EXPECT_EQ(runSandboxed(b.p).err, std::string("main.mivo:2:3: runtime error: ") + kFiles);
    if (!TimeZoneRead("/etc/localtime")) GTEST_SKIP() << "no /etc/localtime here";
    Builder zone;
    zone.PushStr("/etc/localtime");
    zone.Op(ir::FILE_SIZE, zone.At(2, 3));
    zone.Op(ir::HALT);
    // Whatever the read does, it is not the sandbox's refusal.
    EXPECT_EQ(runSandboxed(zone.p).err.find(kFiles), std::string::npos);
}

}  // namespace
}  // namespace mivo::vm
