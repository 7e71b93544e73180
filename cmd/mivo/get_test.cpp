#include "cmd/mivo/get.h"

#include <gtest/gtest.h>

namespace mivo::cli {
namespace {

// Every name a download may write goes through the same check, the first file's included.
TEST(Get, RelProblems) {
    struct Case {
        std::string rel;
        bool ok;
    };
    const Case cases[] = {
        {"app.mivo", true},
        {"sub/util.mivo", true},
        {".mivo", true},
        {"", false},
        {"/etc/x.mivo", false},
        {"../x.mivo", false},
        {"sub/../x.mivo", false},
        {"./x.mivo", false},
        {"a\\..\\x.mivo", false},
        {"C:x.mivo", false},
        {std::string("a\0b.mivo", 8), false},
        {"a\x01.mivo", false},
        {"a\x7f.mivo", false},
        {"con.mivo", false},
        {"sub/NUL.mivo", false},
        {"Com1.mivo", false},
        {"lpt9.x.mivo", false},
        {"com.mivo", true},
        {"console.mivo", true},
        {"x.mivo.", false},
        {"a//b.mivo", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relProblem(c.rel).empty(), c.ok) << c.rel << ": " << relProblem(c.rel);
    }
}

TEST(Get, ImportedRel) {
    struct Case {
        std::string importer, path, want;  // want "" for an error
        std::string message;
    };
    const Case cases[] = {
        {"app.mivo", "util", "util.mivo", ""},
        {"app.mivo", "util.mivo", "util.mivo", ""},
        {"app.mivo", "sub/util", "sub/util.mivo", ""},
        {"sub/a.mivo", "../b", "b.mivo", ""},
        {"sub/a.mivo", "./c", "sub/c.mivo", ""},
        {"app.mivo", "../x", "",
         "get: app.mivo imports \"../x\", which is outside the mod's folder"},
        {"app.mivo", "/x", "",
         "get: app.mivo imports \"/x\", which is not a path in the mod's folder"},
        {"app.mivo", "C:x", "",
         "get: app.mivo imports \"C:x\", which is not a path in the mod's folder"},
        {"app.mivo", "a\\b", "",
         "get: app.mivo imports \"a\\\\b\", which is not a path in the mod's folder"},
        {"app.mivo", "aux", "",
         "get: app.mivo imports \"aux\", whose name is a Windows device name"},
        {"app.mivo", std::string("a\0b", 3), "",
         "get: app.mivo imports \"a\\x00b\", whose name has a NUL or control character"},
    };
    for (const Case& c : cases) {
        auto got = importedRel(c.importer, c.path);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().Message(), c.message);
        } else {
            ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
            EXPECT_EQ(got.value(), c.want);
        }
    }
}

TEST(Get, RedactedURL) {
    EXPECT_EQ(redactedURL("https://me:secret@example.org/a.mivo"), "https://example.org/a.mivo");
    EXPECT_EQ(redactedURL("https://me@example.org/a@b.mivo"), "https://example.org/a@b.mivo");
    EXPECT_EQ(redactedURL("https://a:b@c@example.org:8443?x"), "https://example.org:8443?x");
    EXPECT_EQ(redactedURL("https://example.org/a.mivo"), "https://example.org/a.mivo");
}

TEST(Get, LocalHost) {
    for (const char* h : {"localhost", "127.0.0.1", "127.9.8.7", "::1"})
        EXPECT_TRUE(localHost(h)) << h;
    for (const char* h : {"example.org", "10.0.0.1", "128.0.0.1", "::2", "localhost.example.org"}) {
        EXPECT_FALSE(localHost(h)) << h;
    }
}

TEST(Get, TextProblem) {
    struct Case {
        std::string data, want;
    };
    const Case cases[] = {
        {"print(1)\n", ""},
        {"a\tb\r\n\x0c\x7f", ""},
        {"  <!DOCTYPE html><html>", "is a web page (is the URL right?)"},
        {"<html>", "is a web page (is the URL right?)"},
        {"<?xml version=\"1.0\"?>", "is a web page (is the URL right?)"},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\x00",
                     8),
         "is a program (ELF)"},
        {std::string("MZ\x90\x00", 4), "is a Windows program"},
        {std::string("a\x00b", 3), "is not a text file"},
        {"\xff\xfe", "is not a text file"},
        {"\x89PNG\x0d\x0a\x1a\x0a\x00", "is not a text file (image/png)"},
        {"%PDF-1.4 \xff", "is not a text file (application/pdf)"},
    };
    for (const Case& c : cases) EXPECT_EQ(textProblem(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace mivo::cli
