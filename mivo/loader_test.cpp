/*
 * Checks module order, sharing, error text and path handling in the loader. Most loads go through
 * a reader over a map, so no real files are needed; one test goes through FrontendIn to exercise
 * the platform's reader on a real temporary folder. The error cases tell apart errors of the main
 * file, which stay bare, from those of an imported file, which are wrapped with its name.
 */
#include "mivo/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "lexer/errors.h"
#include "mivo/frontend.h"

namespace mivo {
namespace {

// A loader over an in-memory folder /app.
struct Files {
    // Keys are absolute, cleaned paths, the form in which the loader asks its reader for a file.
    std::map<std::string, std::string> files;

    Loader loader() {
        // The reader keeps a pointer to this object, so the Files must stay in place for as long
        // as the Loader is used.
        return Loader("/app", [this](const std::string& path) -> support::Result<std::string> {
            auto it = files.find(path);
            if (it == files.end()) return support::NewError("open " + path + ": no such file");
            return it->second;
        });
    }
};

std::vector<std::string> names(Loader& l) {
    std::vector<std::string> out;
    for (const ir::Module& m : l.Modules()) out.push_back(m.Name);
    return out;
}

// Both b and c import d, which must be loaded once, just before b, the first to need it. The order
// is lib 0, d 1, b 2, c 3, app 4.
TEST(Loader, SharesFilesAndKeepsLoadOrder) {
    Files fs{{{"/app/lib.mivo", "x = 1\n"},
              {"/app/b.mivo", "import \"d\"\n"},
              {"/app/c.mivo", "import \"d\"\n"},
              {"/app/d.mivo", "y = 2\n"}}};
    Loader l = fs.loader();
    auto main = l.Load("/app/app.mivo", "app.mivo",
                       "import \"lib\"\nimport \"lib.mivo\"\nimport \"b\"\nimport \"c\"\n", true);
    ASSERT_TRUE(main.ok()) << main.error().Message();
    EXPECT_EQ(names(l), (std::vector<std::string>{"lib.mivo", "d.mivo", "b.mivo", "c.mivo", "app.mivo"}));
    const ir::Module& app = l.Modules().back();
    EXPECT_EQ(app.Imports.at("lib"), 0);
    EXPECT_EQ(app.Imports.at("lib.mivo"), 0);
    // Modules 2 and 3 are b and c; both must point at the one d.
    EXPECT_EQ(l.Modules()[2].Imports.at("d"), l.Modules()[3].Imports.at("d"));
    EXPECT_EQ(app.Path, "/app/app.mivo");
}

TEST(Loader, Errors) {
    // Positions are those of the quoted path: in import "b" the opening quote is column 8, and two
    // leading spaces on the second line make it 2:10. In the last case a imports b, and the error
    // must name b, not a.
    struct Case {
        std::map<std::string, std::string> files;
        std::string main;
        std::string file;  // the FileError's file, empty for an error of the main file
        std::string want;
    } cases[] = {
        {{{"/app/b.mivo", "import \"app\"\n"}}, "import \"b\"\n", "b.mivo",
         "1:8: circular import: app.mivo -> b.mivo -> app.mivo"},
        {{}, "import \"app\"\n", "", "1:8: circular import: app.mivo -> app.mivo"},
        {{}, "\n  import \"gone\"\n", "", "2:10: cannot read the imported file gone.mivo"},
        {{{"/app/lib/u.mivo", "import \"../v\"\n"}}, "import \"lib/u\"\n", "lib/u.mivo",
         "1:8: cannot read the imported file v.mivo"},
        {{{"/app/bad.mivo", "x = #\n"}}, "import \"bad\"\n", "bad.mivo",
         "1:5: unexpected character '#'"},
        {{{"/app/a.mivo", "import \"b\"\n"}, {"/app/b.mivo", "x = \"open\n"}}, "import \"a\"\n",
         "b.mivo", "1:5: unterminated string"},
    };
    for (const Case& c : cases) {
        Files fs{c.files};
        Loader l = fs.loader();
        auto got = l.Load("/app/app.mivo", "app.mivo", c.main, true);
        ASSERT_FALSE(got.ok()) << c.want;
        const auto* fileErr = got.error().As<lexer::FileError>();
        if (c.file.empty()) {
            // With no FileError around it, the message starts directly with the position.
            EXPECT_EQ(fileErr, nullptr) << c.want;
            EXPECT_EQ(got.error().Message(), c.want);
        } else {
            ASSERT_NE(fileErr, nullptr) << c.want;
            EXPECT_EQ(fileErr->File, c.file);
            // The wrapped error keeps its own position, counted in the imported file.
            EXPECT_EQ(fileErr->Inner()->Message(), c.want);
        }
    }
}

// Through the platform's reader: an import that is a device, a link to one or a pipe with no
// writer is refused at the import, neither read without end nor waited for.
TEST(Loader, ImportsThatAreNoFiles) {
    namespace fs = std::filesystem;
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "loader_test_XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    fs::create_symlink("/dev/zero", dir / "zero.mivo");
    ASSERT_EQ(::mkfifo((dir / "pipe.mivo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.mivo");
    for (const char* name : {"zero", "pipe", "folder"}) {
        const std::string main = std::string("\nimport \"") + name + "\"\nprint(1)\n";
        auto got = FrontendIn(dir.string(), "main.mivo", main);
        ASSERT_FALSE(got.ok()) << name;
        EXPECT_EQ(got.error().Message(),
                  std::string("2:8: cannot read the imported file ") + name + ".mivo");
    }
    fs::remove_all(dir);
}

TEST(Loader, Paths) {
    EXPECT_EQ(RelativePath("/app", "/app/lib/u.mivo"), "lib/u.mivo");
    EXPECT_EQ(RelativePath("/app/src", "/app/lib/u.mivo"), "../lib/u.mivo");
    // The root has no parts, so the result gets neither ".." nor a leading slash.
    EXPECT_EQ(RelativePath("/", "/x.mivo"), "x.mivo");
    EXPECT_EQ(AbsolutePath("/a/./b/../c").value(), "/a/c");
}

}  // namespace
}  // namespace mivo
