// The length of a text in characters, as STR with the length sub-operation counts it.
#include <gtest/gtest.h>

#include "vm/testing.h"

namespace mivo::vm {
namespace {

TEST(Text, Length) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"", "0\n"},
        {"abc", "3\n"},
        {"h\xc3\xa9llo", "5\n"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "2\n"},
        {"\xf0\x9f\x98\x80!", "2\n"},
        // A stray continuation byte belongs to the character before it...
        {"a\x80"
         "b",
         "2\n"},
        // ...and at the very start begins the first character.
        {"\x80", "1\n"},
        {"\x80\x80z", "2\n"},
    };
    for (const Case& c : cases) {
        testing::Builder b;
        b.PushStr(c.text);
        b.Op(ir::STR, 0, 13);
        b.Op(ir::PRINT_INT);
        b.Op(ir::HALT);
        EXPECT_EQ(testing::Run(b.p).out, c.want) << c.text;
    }
}

}  // namespace
}  // namespace mivo::vm
