// Text operations lowered in built programs, from hand-made IR: the mask of a text by a key.
#include <gtest/gtest.h>

#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

// All cases run in one built program, so a wrong mask shows up as a difference in the joined
// output.
TEST(LowerText, MaskRepeatsTheKeyOverTheData) {
    struct Case {
        std::string data, key;
    } cases[] = {
        {"hello", ""},
        {"hello", "\x01"},
        {"hello", "\x01\x02"},
        {"hello", "\x20\x20\x20"},
        {"hello!!!", "\x01\x02\x03\x04\x05"},
        {"ab", "\x01\x02\x04\x08"},
        {"", "\x01"},
        {"", ""},
    };
    ir::Program p;
    std::string want;
    for (const Case& c : cases) {
        // The data goes first, since MASK takes the key from the top of the stack.
        for (const std::string& s : {c.data, c.key}) {
            // The index is the size before the string is appended, so the push must come first.
            p.Code.push_back({ir::PUSH_STR, int64_t(p.Strings.size())});
            p.Strings.push_back(s);
        }
        p.Code.push_back({ir::MASK});
        p.Code.push_back({ir::PRINT_STR});
        std::string masked = c.data;
        // The key test keeps an empty key from reaching the modulo by zero; "hello" under 1, 2
        // gives "igmnn".
        for (size_t i = 0; i < masked.size() && !c.key.empty(); i++)
            masked[i] = char(masked[i] ^ c.key[i % c.key.size()]);
        want += masked + "\n";
    }
    p.Code.push_back({ir::HALT});
    auto bytes = testing::BuildELF(p);
    ASSERT_FALSE(bytes.error()) << bytes.error().Message();
    testing::Run r = testing::RunELF(bytes.value());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace mivo::codegen
