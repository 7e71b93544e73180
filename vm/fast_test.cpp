// The native twins on their own; the archives of tests/programs run them against their texts.
#include "vm/fast.h"

#include <gtest/gtest.h>

#include <string>

namespace mivo::vm {
namespace {

std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

TEST(Fast, Crc32) {
    EXPECT_EQ(Crc32(""), 0u);
    EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(Crc32(std::string(1000, 'a')), 0x9A38DA03u);  // as zlib.crc32 gives it
}

TEST(Fast, Inflate) {
    // "abcdefghijk" (11 bytes) and "abcdefghij" (10), each one final block with fixed codes.
    const std::string eleven = unhex("4b4c4a4e494d4bcfc8ccca0600");
    const std::string ten = unhex("4b4c4a4e494d4bcfc8cc0200");
    // "hello world hello" in a block that is not the last, then an empty stored block.
    const std::string message = unhex("ca48cdc9c95728cf2fca4951c800b101000000ffff");
    struct Case {
        std::string name, data;
        bool partial;
        int64_t max;
        bool ok;
        std::string want;
    } cases[] = {
        {"empty final block", unhex("0300"), false, 0, true, ""},
        {"over the limit", eleven, false, 10, false, ""},
        {"at the limit", ten, false, 10, true, "abcdefghij"},
        {"no limit", eleven, false, 0, true, "abcdefghijk"},
        {"cut inside a block", eleven.substr(0, 6), false, 0, false, ""},
        {"cut inside a block, partial", eleven.substr(0, 6), true, 0, false, ""},
        {"no final block", message, false, 0, false, ""},
        {"no final block, partial", message, true, 0, true, "hello world hello"},
        {"no input", "", false, 0, false, ""},
        {"no input, partial", "", true, 0, true, ""},
        {"block type 3", unhex("07"), false, 0, false, ""},
        {"bytes after the end", ten + "zz", false, 0, true, "abcdefghij"},
    };
    for (const Case& c : cases) {
        std::string out;
        size_t used = 0;
        EXPECT_EQ(Inflate(c.data, c.partial, c.max, &out, &used), c.ok) << c.name;
        if (c.ok) { EXPECT_EQ(out, c.want) << c.name; }
    }
    std::string out;
    size_t used = 0;
    ASSERT_TRUE(Inflate(ten + "zz", false, 0, &out, &used));
    EXPECT_EQ(used, ten.size());
}

TEST(Fast, HtmlScans) {
    EXPECT_EQ(SkipSpace(" \t\n\f\rx"), 5);
    EXPECT_EQ(SkipSpace("   "), 3);
    EXPECT_EQ(SkipSpace("\x0b "), 0);
    EXPECT_EQ(UpTo("abc<def", 0, "<&"), 3);
    EXPECT_EQ(UpTo("abc<def", 4, "<&"), 7);
    EXPECT_EQ(UpTo("abc", 3, "<"), 3);
}

}  // namespace
}  // namespace mivo::vm
