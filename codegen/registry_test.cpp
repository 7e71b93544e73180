// The routine registry: what is queued, in which order, by which emitter, and the shared
// helpers' code, read from the assembler listing.
#include "codegen/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;

// The listing lines of the text from the first one equal to from on.
std::vector<std::string> linesFrom(const Text& t, const std::string& from) {
    std::vector<std::string> out;
    bool on = false;
    for (const auto& line : t.Lines) {
        if (line == from) on = true;
        if (on) out.push_back(line);
    }
    return out;
}

// A routine that only records that it was emitted.
emitter marker(runtime& rt, const std::string& name) {
    return [&rt, name] {
        rt.p->Text.Label("mivo_" + name);
        rt.p->Text.Ret();
    };
}

TEST(Registry, QueueOrderAndOnce) {
    Harness h;
    runtime& rt = h.rt;
    // b requests c while it is emitted, after a and d were queued.
    rt.generated("a", marker(rt, "a"));
    rt.generated("b", [&rt] {
        rt.p->Text.Label("mivo_b");
        rt.call("c");
        rt.call("a");
        rt.p->Text.Ret();
    });
    rt.generated("c", marker(rt, "c"));
    rt.generated("d", marker(rt, "d"));
    rt.call("b");
    rt.call("a");
    rt.need("d");
    rt.call("b");
    EXPECT_EQ(rt.order, (std::vector<std::string>{"b", "a", "d"}));
    rt.emitAll();
    EXPECT_EQ(rt.order, (std::vector<std::string>{"b", "a", "d", "c"}));
    std::vector<std::string> labels;
    for (const auto& line : h.t().Lines) {
        if (line.starts_with("mivo_")) labels.push_back(line);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"mivo_b:", "mivo_a:", "mivo_d:", "mivo_c:"}));
    // Every call names the label, with a fixup the assembler resolves.
    EXPECT_EQ(h.t().Lines[3], "    call mivo_b");
}

TEST(Registry, CustomEmitterWinsAndFirstRegistrationStays) {
    Harness h;
    runtime& rt = h.rt;
    int which = 0;
    EXPECT_EQ(rt.generated("newline", [&] { which = 1; }), "newline");
    rt.generated("newline", [&] { which = 2; });
    rt.emit("newline");
    EXPECT_EQ(which, 1);
}

TEST(Registry, UnknownRoutineIsAFault) {
    Harness h;
    try {
        h.rt.emit("no_such_routine");
        FAIL() << "no fault";
    } catch (const Fault& f) {
        EXPECT_EQ(f.Text(), "codegen: unknown runtime routine no_such_routine");
    }
    h.rt.call("frobnicate");
    EXPECT_THROW(h.rt.emitAll(), Fault);
}

TEST(Registry, UniqAsciiAndLabels) {
    Harness h;
    EXPECT_EQ(h.rt.uniq(".Lpause"), ".Lpause1");
    EXPECT_EQ(h.rt.uniq(".Lmask"), ".Lmask2");
    h.rt.ascii("t_text", "first");
    h.rt.ascii("t_text", "second");
    int64_t at = h.p.Data.Syms.at("t_text");
    EXPECT_EQ(std::string(h.p.Data.Bytes.begin() + at, h.p.Data.Bytes.end()), "first");
    EXPECT_EQ(strSym(12), "str12");
    EXPECT_EQ(fnLabel(3), "mivo_fn3");
    EXPECT_EQ(irLabel(0), ".L0");
}

TEST(Registry, Done) {
    struct Case {
        int64_t count;
        std::vector<int64_t> drop, borrowed;
        std::vector<Reg> results;
        std::vector<std::string> want;
    } cases[] = {
        {0, {}, {}, {rax}, {"    push rax"}},
        {3, {}, {}, {rax, rdx}, {"    add rsp, 24", "    push rax", "    push rdx"}},
        {2,
         {0, 1},
         {},
         {rax},
         {"    push rax", "    mov rax, qword ptr [rsp + 8]", "    call mivo_unref",
          "    mov rax, qword ptr [rsp + 16]", "    call mivo_unref", "    pop rax",
          "    add rsp, 16", "    push rax"}},
        {2,
         {1, 0},
         {1},
         {},
         {"    mov rax, qword ptr [rsp]", "    call mivo_unref", "    add rsp, 16"}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.t().Comment("start");
        for (int64_t w : c.borrowed) h.rt.noDrop[w] = true;
        done(h.p, h.rt, c.count, c.drop, c.results);
        auto lines = linesFrom(h.t(), "    # start");
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.want);
    }
}

TEST(Registry, HelloProgram) {
    // The smallest whole program: a text written by mivo_write and a line feed by mivo_out.
    Harness h;
    h.lit("Hello");
    h.rt.call("write");
    h.rt.call("newline");
    testing::Ran r = h.Run();
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.out, "Hello\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace mivo::codegen
