// Generate: targets, the start-up code and data, the walk's labels, refusals, and programs
// run as executables.
#include <gtest/gtest.h>

#include <algorithm>

#include "codegen/codegen.h"
#include "codegen/walk_testing.h"

namespace mivo::codegen {
namespace {

using namespace testing;

ir::Program compiled(const std::string& source) {
    auto program = Compile(source);
    EXPECT_FALSE(program.error()) << program.error().Message();
    return program ? std::move(program).value() : ir::Program{};
}

// The data labels in the order of their definition.
std::vector<std::string> dataLabels(const assembler::Program& p) {
    std::vector<std::string> out;
    for (const std::string& l : p.Data.Lines) {
        if (!l.starts_with(" ") && l.ends_with(":")) out.push_back(l.substr(0, l.size() - 1));
    }
    return out;
}

bool hasLine(const assembler::Program& p, const std::string& line) {
    return std::find(p.Text.Lines.begin(), p.Text.Lines.end(), line) != p.Text.Lines.end();
}

TEST(Generate, RefusesUnknownTargets) {
    auto got = Generate(compiled("print(1)\n"), "mac");
    ASSERT_TRUE(got.error());
    EXPECT_EQ(got.error().Message(), "unknown target \"mac\" (supported: [linux windows])");
}

TEST(Generate, RefusesOpsWithoutALowering) {
    struct Case {
        ir::Instr in;
        const char* want;
    } cases[] = {
        {{ir::Op(200)}, "codegen: unsupported op Op(200)"},
        {{ir::NEW_MAP}, "codegen: unsupported op NEW_MAP"},
        // A sub-operation the vector kernels do not have.
        {{ir::VEC_OP, 0, 11}, "codegen: unsupported op VEC_OP 11"},
    };
    for (const Case& c : cases) {
        ir::Program p;
        p.Code = {c.in, {ir::HALT}};
        auto got = Generate(p, "linux");
        ASSERT_TRUE(got.error());
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

TEST(Generate, OnlyAProgramWithFlagsReadsItsCommandLine) {
    auto with = Generate(compiled("n: int = flag(\"n\", 1)\nprint(n)\n"), "linux");
    ASSERT_FALSE(with.error()) << with.error().Message();
    auto without = Generate(compiled("print(1)\n"), "linux");
    ASSERT_FALSE(without.error()) << without.error().Message();
    for (const char* label : {"mivo_argc", "mivo_argv", "mivo_flag0"}) {
        const auto w = dataLabels(with.value()), wo = dataLabels(without.value());
        EXPECT_EQ(std::count(w.begin(), w.end(), label), 1) << label;
        EXPECT_EQ(std::count(wo.begin(), wo.end(), label), 0) << label;
    }
}

TEST(Generate, DataLayoutOfAProgramWithoutFunctions) {
    auto got = Generate(compiled("s: str = \"hi\"\nprint(s)\n"), "linux");
    ASSERT_FALSE(got.error()) << got.error().Message();
    const auto labels = dataLabels(got.value());
    ASSERT_GE(labels.size(), 4u);
    EXPECT_EQ(labels[0], "mivo_static_start");
    EXPECT_EQ(labels[1], "mivo_frame");
    EXPECT_EQ(labels[labels.size() - 2], "mivo_static_end");
    EXPECT_EQ(labels.back(), "mivo_sites");
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "mivo_depth"), 0);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "mivo_main_rbp"), 0);
    // The literal lies just before the end of the static range.
    EXPECT_EQ(labels[labels.size() - 3], "str0");
    EXPECT_EQ(got->Entry, "_start");
    EXPECT_EQ(got->Text.Lines.front(), "_start:");
}

TEST(Generate, FunctionsGetTheDepthCountAndLeavesTheirOwnEntry) {
    // Direct calls pass up to four one-word arguments in registers, to an entry of their own
    // beside the specified ones; five take the stack.
    struct Case {
        const char* params;
        const char* leafCall;
        const char* countedCall;
    } cases[] = {
        {"n: int", "    call mivo_fn0_r", "    call mivo_fn1_r"},
        {"a: int, b: int, c: int, d: int, n: int", "    call mivo_fn0_leaf", "    call mivo_fn1"},
    };
    for (const Case& c : cases) {
        const std::string params = c.params;
        const std::string args = params == "n: int" ? "" : "1, 2, 3, 4, ";
        auto got = Generate(compiled("fn inc(" + params + "): int {\n  return n + 1\n}\n" +
                                     "fn half(" + params + "): int {\n  return n / 2\n}\n" +
                                     "print(inc(" + args + "1))\nprint(half(" + args + "8))\n"),
                            "linux");
        ASSERT_FALSE(got.error()) << got.error().Message();
        const auto labels = dataLabels(got.value());
        EXPECT_EQ(std::count(labels.begin(), labels.end(), "mivo_depth"), 1);
        EXPECT_TRUE(got->Text.Labels.count("mivo_fn0_leaf"));
        EXPECT_FALSE(got->Text.Labels.count("mivo_fn1_leaf"));
        const std::vector<std::string>& lines = got->Text.Lines;
        auto at = [&](const std::string& line) {
            return size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
        };
        // The leaf's plain entry takes off the count of a call through a function value.
        const size_t plain = at("mivo_fn0:"), leafEntry = at("mivo_fn0_leaf:");
        ASSERT_LT(leafEntry, lines.size()) << c.params;
        ASSERT_LT(plain, leafEntry) << c.params;
        EXPECT_EQ(lines[plain + 1], "    dec qword ptr [rip + mivo_depth]") << c.params;
        EXPECT_TRUE(std::all_of(lines.begin() + long(plain) + 2, lines.begin() + long(leafEntry),
                                [](const std::string& l) { return l.empty(); }))
            << c.params;
        // The leaf call is not counted; the other one counts in rax and stores the new depth
        // only when it is not too deep.
        const size_t leaf = at(c.leafCall), counted = at(c.countedCall);
        ASSERT_LT(leaf, lines.size()) << c.params;
        ASSERT_LT(counted, lines.size()) << c.params;
        EXPECT_EQ(lines[leaf - 1].find("mivo_depth"), std::string::npos) << c.params;
        const char* count[] = {"    mov rax, qword ptr [rip + mivo_depth]", "    add rax, 1",
                               "    cmp rax, 10000", "    ja .Ldeep",
                               "    mov qword ptr [rip + mivo_depth], rax"};
        ASSERT_GE(counted, std::size(count)) << c.params;
        for (size_t k = 0; k < std::size(count); k++) {
            const std::string& line = lines[counted - std::size(count) + k];
            EXPECT_TRUE(k == 3 ? line.starts_with(count[k]) : line == count[k])
                << c.params << ": " << line;
        }
        // Only the RET of the function that is not a leaf counts the depth down.
        auto retCounts = [&](const std::string& fn) {
            size_t k = at(fn + ":");
            while (k < lines.size() && lines[k] != "    # RET  ; 1-word result") k++;
            for (; k < lines.size() && lines[k] != "    ret"; k++) {
                if (lines[k] == "    dec qword ptr [rip + mivo_depth]") return true;
            }
            return false;
        };
        EXPECT_FALSE(retCounts("mivo_fn0")) << c.params;
        EXPECT_TRUE(retCounts("mivo_fn1")) << c.params;
        EXPECT_TRUE(hasLine(got.value(), "    call mivo_too_deep"));
    }
}

TEST(Generate, AJumpToTheEndLandsAfterTheLastInstruction) {
    ir::Program p;
    p.Code = {{ir::PUSH_INT, 0}, {ir::JUMP_IF_FALSE, 4}, {ir::PUSH_INT, 1}, {ir::PRINT_INT},
              {ir::HALT},        {ir::JUMP, 6}};
    auto got = Generate(p, "linux");
    ASSERT_FALSE(got.error()) << got.error().Message();
    EXPECT_TRUE(got->Text.Labels.count(".L4"));
    EXPECT_TRUE(got->Text.Labels.count(".L6"));
    // The routines follow the last instruction, in the order of their first request.
    EXPECT_EQ(got->Text.Labels.at(".L6"), got->Text.Labels.at("mivo_show_int"));
}

struct RunCase {
    const char* name;
    const char* source;
    const char* out;
    const char* err;
    int status;
};

TEST(Generate, BuiltProgramsRun) {
    const RunCase cases[] = {
        {"hello", "print(\"Hello\")\n", "Hello\n", "", 0},
        {"wrapping", "a: int = 9223372036854775807\nprint(a + 1)\nprint(-a - 1)\n",
         "-9223372036854775808\n-9223372036854775808\n", "", 0},
        {"division by zero", "z: int = 0\nprint(1)\nprint(5 / z)\n", "1\n",
         "main.mivo:3:9: runtime error: division by zero\n", 1},
        {"recursion",
         "fn f(n: int): int {\n  if n < 2 {\n    return 1\n  }\n  return n * f(n - 1)\n}\n"
         "print(f(20))\n",
         "2432902008176640000\n", "", 0},
        {"shift", "n: int = -1\nprint(1 << n)\n", "",
         "main.mivo:2:9: runtime error: cannot shift by -1\n", 1},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = BuildELF(compiled(c.source));
        ASSERT_FALSE(bytes.error()) << bytes.error().Message();
        testing::Run r = RunELF(bytes.value());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// A caught error abandons an operand stack that holds an int equal to the address of a live
// list (the list's slot read as an int): the unwinding must leave the list alone. The list
// made after the catch would take the freed block's place and show through the first one.
TEST(Generate, AnIntEqualToALiveObjectIsNotReleased) {
    const ir::Type list = ir::ListOf(ir::TypeInt);
    for (const bool off : {false, true}) {
        SCOPED_TRACE(off ? "without the virtual stack" : "with the virtual stack");
        ir::Program p;
        p.Strings = {"main.mivo:1:1"};
        p.Slots = 8;
        p.Code = {
            {ir::NEW_LIST, 0, 0, list},       // 0
            {ir::PUSH_INT, 7},                // 1
            {ir::LIST_PUSH, 0, 1},            // 2
            {ir::STORE_INT, 0},               // 3: xs
            {ir::TRY_BEGIN, 12, 2},           // 4
            {ir::LOAD_INT, 0},                // 5: xs's address, typed as an int
            {ir::PUSH_INT, 1},                // 6
            {ir::PUSH_INT, 0},                // 7
            {ir::DIV},                        // 8: raises
            {ir::DROP, 2},                    // 9
            {ir::TRY_END, 0, 2},              // 10
            {ir::JUMP, 14},                   // 11
            {ir::CATCH},                      // 12
            {ir::DROP, 1, 0, ir::TypeError},  // 13
            {ir::NEW_LIST, 0, 0, list},       // 14
            {ir::PUSH_INT, 9},                // 15
            {ir::LIST_PUSH, 0, 1},            // 16
            {ir::STORE_INT, 1},               // 17: ys
            {ir::LOAD_INT, 0, 0, list},       // 18
            {ir::PRINT_VALUE, list},          // 19
            {ir::LOAD_INT, 1, 0, list},       // 20
            {ir::PRINT_VALUE, list},          // 21
            {ir::HALT},
        };
        p.Lives = {{-1, 0, 4, -1, 0}, {-1, 1, 18, -1, 0}};
        p.TryLevels = {{4, 1}};
        SetNoVirtualStack(off);
        auto bytes = BuildELF(p);
        SetNoVirtualStack(false);
        ASSERT_FALSE(bytes.error()) << bytes.error().Message();
        const testing::Run r = RunELF(bytes.value());
        EXPECT_EQ(r.out, "[7]\n[9]\n");
        EXPECT_EQ(r.status, 0);
    }
}

// The first map of a run draws the hash seed from the system's random source; every key hash
// starts from it.
TEST(Generate, MapHashesAreSeededOncePerRun) {
    auto got = Generate(compiled("m: {str: int} = {\"a\": 1}\ns: {int} = {2}\nprint(m[\"a\"])\n"
                                 "print(has(s, 2))\n"),
                        "linux");
    ASSERT_FALSE(got.error()) << got.error().Message();
    const auto& lines = got->Text.Lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    call mivo_os_random"), 2);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "    mov r10, qword ptr [rip + mivo_hash_seed]"), 1);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "    mov rax, qword ptr [rip + mivo_hash_seed]"), 1);
}

}  // namespace
}  // namespace mivo::codegen
