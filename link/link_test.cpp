/*
 * Checks the link steps the executable writers share, using tiny hand-built programs: rounding up,
 * giving names their addresses and filling rip-relative fields. The code is mostly zero bytes with
 * labels or fixups added directly, so each expected address or distance can be worked out by hand.
 * The patch tests build their own symbol table instead of calling symbols, which lets a target lie
 * 2 GiB away without a buffer of that size.
 */
#include "link/link.h"

#include <gtest/gtest.h>

#include "link/testutil.h"

namespace mivo::link {
namespace {

using testing::Code;
using testing::s32;

// The last case needs 64-bit arithmetic: 0xFFFFFFFF + 0x1FF is 0x1000001FE, and clearing the low
// nine bits leaves 0x100000000, which 32 bits would cut to 0.
TEST(AlignUp, RoundsToPowersOfTwo) {
    struct Case {
        uint64_t v, align, want;
    } cases[] = {
        {0, 0x1000, 0},
        {1, 0x1000, 0x1000},
        {0x1000, 0x1000, 0x1000},
        {0x1001, 0x1000, 0x2000},
        {0x114, 0x1000, 0x1000},
        {513, 512, 1024},
        {7, 8, 8},
        {0xFFFFFFFF, 0x200, 0x100000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(alignUp(c.v, c.align), c.want) << c.v << " to " << c.align;
    }
}

TEST(Symbols, PlacesLabelsAndDataSymbols) {
    assembler::Program p;
    Code{p}.label("main").zeros(5).label("helper").zeros(3).label("end");
    p.Data.Ascii("msg", "hello");
    p.Data.Quad("count", 7);
    auto table = symbols(p, 0x4000B0, 0x401000);
    ASSERT_TRUE(table) << table.error().Message();
    EXPECT_EQ(table->size(), 5u);
    EXPECT_EQ(table->at("main"), 0x4000B0u);
    EXPECT_EQ(table->at("helper"), 0x4000B5u);
    EXPECT_EQ(table->at("end"), 0x4000B8u);  // a label after the last byte
    EXPECT_EQ(table->at("msg"), 0x401000u);
    EXPECT_EQ(table->at("count"), 0x401008u);  // Quad aligns past the 5 text bytes
}

// Labels enter the table first, so it is the data symbol's emplace that finds the name taken and
// fails, whatever the two addresses are.
TEST(Symbols, RefusesANameThatIsBothLabelAndData) {
    assembler::Program p;
    Code{p}.label("main").zeros(1).label("buf");
    p.Data.Quad("buf", 0);
    auto table = symbols(p, 0x1000, 0x2000);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().Message(), "link: \"buf\" is both a code label and a data symbol");
}

// Distances count from the end of the 4-byte field: at offset 10 it ends at base + 14, so a target
// at base gives -14. The last two cases sit exactly on the int32_t limits and must still be
// accepted.
TEST(Patch, FillsRipRelativeDistances) {
    const uint64_t base = 0x4000B0;
    struct Case {
        const char* name;
        uint64_t symAddr;  // address of "target"
        int64_t offset;    // where the field starts
        int32_t want;
    } cases[] = {
        {"call to the next instruction", base + 5, 1, 0},
        {"back to the first code byte", base, 10, -14},
        {"forward into data", 0x401000, 3, int32_t(0x401000 - (base + 7))},
        {"largest distance forward", base + 14 + 0x7FFFFFFF, 10, INT32_MAX},
        {"largest distance backward", base + 14 - 0x80000000, 10, INT32_MIN},
    };
    for (const Case& c : cases) {
        assembler::Program p;
        Code{p}.zeros(16);
        p.Text.Fixups.push_back({c.offset, 4, "target"});
        SymbolTable table{{"target", c.symAddr}};
        auto code = patch(p, base, table);
        ASSERT_TRUE(code) << c.name << ": " << code.error().Message();
        EXPECT_EQ(s32(*code, size_t(c.offset)), c.want) << c.name;
        // Only the field changes, and the program keeps its unpatched code.
        for (size_t i = 0; i < code->size(); i++) {
            // The code starts as all zeros, so a nonzero byte outside the field means a stray
            // write.
            if (int64_t(i) < c.offset || int64_t(i) >= c.offset + 4) {
                EXPECT_EQ((*code)[i], 0) << c.name << " byte " << i;
            }
        }
        EXPECT_EQ(p.Text.Code, Bytes(16, 0)) << c.name;
    }
}

TEST(Patch, Errors) {
    const uint64_t base = 0x1000;
    struct Case {
        const char* name;
        std::vector<assembler::Fixup> fixups;
        const char* want;
    } cases[] = {
        {"undefined symbol",
         {{0, 4, "here"}, {4, 4, "nowhere"}},
         "link: undefined symbol \"nowhere\""},
        {"one byte too far forward", {{0, 4, "far"}}, "link: \"far\" is too far away"},
        {"one byte too far backward",
         {{0, 4, "near"}, {4, 4, "low"}},
         "link: \"low\" is too far away"},
        {"first failure in code order",
         {{0, 4, "missing"}, {4, 4, "far"}},
         "link: undefined symbol \"missing\""},
        {"name with escapes", {{0, 4, "a\"b\\c\n"}}, "link: undefined symbol \"a\\\"b\\\\c\\n\""},
        {"field past the end",
         {{6, 4, "here"}},
         "link: fixup of \"here\" at offset 6 lies outside the code"},
    };
    // "far" is 0x80000000 past the end of a field at offset 0, one more than INT32_MAX. "low" is
    // 0x80000001 before the end of a field at offset 4, one below INT32_MIN; its address wraps
    // around in uint64_t, and the subtraction in patch wraps it back.
    SymbolTable table{{"here", base},
                      {"near", base + 4},
                      {"far", base + 4 + 0x80000000ull},
                      {"low", base + 8 - 0x80000001ull}};
    for (const Case& c : cases) {
        assembler::Program p;
        Code{p}.zeros(8);
        p.Text.Fixups = c.fixups;
        auto code = patch(p, base, table);
        ASSERT_FALSE(code) << c.name;
        EXPECT_EQ(code.error().Message(), c.want) << c.name;
    }
}

}  // namespace
}  // namespace mivo::link
