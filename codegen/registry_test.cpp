// The routine registry: what is queued, in which order, by which emitter, and the shared
// helpers' code, read from the assembler listing.
#include "codegen/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"
#include "link/elf.h"
#include "tests/need.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using testing::Harness;

// The listing lines of the text from the first one equal to from on.
std::vector<std::string> linesFrom(const Text& t, const std::string& from) {
    // The flag stays set after the first match, so later lines equal to from are kept as well, and
    // a text without such a line gives an empty vector.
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
    // The name is captured by copy because the emitter runs later, when the argument may be gone;
    // the runtime is captured by reference and has to outlive its registered emitters.
    return [&rt, name] {
        rt.p->Text.Label("mivo_" + name);
        rt.p->Text.Ret();
    };
}

// Registration order a, b, c, d has no influence on the queue: the first request of a name places
// it, so it starts as b, a, d. The emitter of b then asks for c, which joins at the end, and for
// a, which is already queued and is not added again.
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
    const auto& lines = h.t().Lines;
    const auto firstCall = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("    call ");
    });
    ASSERT_NE(firstCall, lines.end());
    EXPECT_EQ(*firstCall, "    call mivo_b");
}

// HelloProgram uses newline without registering it, so which would stay 0 if that routine were
// emitted here, and become 2 if a later registration replaced the earlier one. The value 1 rules
// out both.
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
        EXPECT_EQ(f.Text(),
                  "codegen: unknown runtime routine no_such_routine (no family emits it; the "
                  "families: coroutines, files, file handles, folders, reference counting, text "
                  "methods, json, dates, buffers, tcp and udp, processes, vectors, matrices, "
                  "worker threads, clock and environment, float parsing, random numbers, hashes "
                  "and encodings, core)");
    }
    // A call merely queues the name, so the unknown routine is reported when emitAll looks for its
    // emitter; a fault thrown at this point would fail the test.
    h.rt.call("frobnicate");
    EXPECT_THROW(h.rt.emitAll(), Fault);
}

// Each routine name is claimed by the family that emits it, a made-up name by a prefix.
TEST(Registry, NamesAndTheirFamilies) {
    const routineRegistry& routines = Routines();
    struct Case {
        std::string_view name;
        std::string_view family;
    };
    // A shared beginning does not settle the family: parse_value_int is core and parse_value_date
    // belongs to dates. The bare key_error_ is found although nothing follows the prefix.
    const Case cases[] = {
        {"alloc", "core"},
        {"key_error_str", "core"},
        {"key_error_", "core"},
        {"parse_value_int", "core"},
        {"input_float", "core"},
        {"str_eq", "core"},
        {"exec_wide", "core"},
        {"parse_value_date", "dates"},
        {"os_open", "files"},
        {"os_hopen", "file handles"},
        {"dir_copy", "folders"},
        {"unref", "reference counting"},
        {"int_str", "text methods"},
        {"str_fields", "text methods"},
        {"jp_string", "json"},
        {"buf_read_byte", "buffers"},
        {"buf_err_read_neg", "buffers"},
        {"tcp_err_port", "tcp and udp"},
        {"tcp_line", "tcp and udp"},
        {"os_pipe_close", "processes"},
        {"show_vec", "vectors"},
        {"qdot_q6k_avx", "matrices"},
        {"os_thread", "worker threads"},
        {"os_now", "clock and environment"},
        {"big_cmp", "float parsing"},
        {"rng_shuffle16", "random numbers"},
        {"sha512_block", "hashes and encodings"},
        {"hmac5", "hashes and encodings"},
        {"co_stack_free", "coroutines"},
    };
    for (const Case& c : cases) {
        const routineEntry* e = routines.find(c.name);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->family, c.family) << c.name;
    }
    for (std::string_view name : {"key_erro", "hash6", "buf_read_", "no_such_routine"})
        EXPECT_EQ(routines.find(name), nullptr) << name;
}

// A name that two claims cover is a fault of the registry, whichever family comes first.
TEST(Registry, ASecondClaimIsAFault) {
    using registration = void (*)(routineFamily&);
    // These lambdas capture nothing, which lets them convert to the plain function pointer type.
    // Their emitters are empty because a clash is found when a name is claimed, with nothing
    // emitted.
    const registration name = [](routineFamily& f) { f.add("key_error_int", [](runtime&) {}); };
    const registration prefix = [](routineFamily& f) {
        f.prefix("key_error_", [](runtime&, const std::string&) {});
    };
    const registration shorter = [](routineFamily& f) {
        f.prefix("key_", [](runtime&, const std::string&) {});
    };
    const registration other = [](routineFamily& f) { f.add("key_error", [](runtime&) {}); };
    struct Case {
        registration first, second;
        std::string want;  // empty: no fault
    };
    // The message names the claim that was there first, a prefix with three dots after it: name
    // then prefix reports key_error_int, the reverse order reports the prefix. The name key_error
    // lacks the trailing underscore, so key_error_ does not cover it and the last case expects no
    // fault.
    const Case cases[] = {
        {name, name, "codegen: runtime routine key_error_int is claimed by the families a and b"},
        {name, prefix, "codegen: runtime routine key_error_int is claimed by the families a and b"},
        {prefix, name, "codegen: runtime routine key_error_... is claimed by the families a and b"},
        {prefix, shorter,
         "codegen: runtime routine key_error_... is claimed by the families a and b"},
        {shorter, prefix, "codegen: runtime routine key_... is claimed by the families a and b"},
        {name, other, ""},
        {other, prefix, ""},
    };
    for (const Case& c : cases) {
        routineRegistry r;
        r.family("a", c.first);
        try {
            r.family("b", c.second);
            // Reached when the second family was accepted, which passes for an empty want alone.
            // An unexpected fault fails below, where its text is compared with the empty string.
            EXPECT_EQ(c.want, "");
        } catch (const Fault& f) {
            EXPECT_EQ(f.Text(), c.want);
        }
    }
    // One family that claims a name twice is caught as well.
    routineRegistry twice;
    EXPECT_THROW(twice.family("a",
                              [](routineFamily& f) {
                                  f.add("once", [](runtime&) {});
                                  f.add("once", [](runtime&) {});
                              }),
                 Fault);
}

TEST(Registry, UniqAsciiAndLabels) {
    Harness h;
    EXPECT_EQ(h.rt.uniq(".Lpause"), ".Lpause1");
    // One counter serves both stems, so this label ends in 2 although .Lmask is new.
    EXPECT_EQ(h.rt.uniq(".Lmask"), ".Lmask2");
    h.rt.ascii("t_text", "first");
    h.rt.ascii("t_text", "second");
    int64_t at = h.p.Data.Syms.at("t_text");
    // The bytes from the symbol to the end of the data are exactly the first text: the second
    // ascii under the same name added nothing, and no terminator follows.
    EXPECT_EQ(std::string(h.p.Data.Bytes.begin() + at, h.p.Data.Bytes.end()), "first");
    EXPECT_EQ(strSym(12), "str12");
    EXPECT_EQ(fnLabel(3), "mivo_fn3");
    EXPECT_EQ(irLabel(0), ".L0");
}

// Word i of the stack lies at rsp + 8 * i, and each result pushed for safekeeping during the
// releases moves it up by 8: with rax saved, words 0 and 1 are read at 8 and 16. Then the results
// are popped, count words go (2 gives 16 bytes) and the results are pushed in their place. Without
// drops the registers need no saving, and a count of 0 emits no add.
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
        // A word marked here is not released but still leaves the stack: in the last case word 1
        // gets no unref, while add rsp, 16 removes both.
        for (int64_t w : c.borrowed) h.rt.noDrop[w] = true;
        done(h.p, h.rt, c.count, c.drop, c.results);
        // The marker comment separates what done emits from anything the harness wrote earlier;
        // the marker line itself is erased before the comparison.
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

// A file that cannot be opened gives an empty string and no error. Binary mode keeps the bytes as
// they are.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Outside, RoutinesAssembleToTheSameBytes) {
    // Every routine of the allocator, counting, output, display, division and the Linux
    // target in one program; GNU as and ld make the same bytes from its listing.
    MIVO_NEED(std::system("command -v as >/dev/null && command -v ld >/dev/null && command -v "
                          "objcopy >/dev/null") == 0,
              "GNU as and ld are not installed");
    for (bool check : {false, true}) {
        Harness h(check);
        runtime& rt = h.rt;
        rt.fnValues = {{0, "f"}};
        h.p.Data.Quad("mivo_argc", 0);
        h.p.Data.Quad("mivo_argv", 0);
        rt.os->args(h.p, rt);
        rt.os->envStart(h.p);
        for (const char* name :
             {"alloc",        "free",       "ref",       "unref",     "rc_new",      "rc_free",
              "rel_str",      "make_str",   "rel_error", "out",       "cap_begin",   "cap_end",
              "concat",       "itoa",       "show_int",  "show_bool", "show_quoted", "show_fn",
              "newline",      "divmod",     "shl",       "shr",       "panic",       "list_new",
              "list_append",  "read",       "write",     "write_err", "exit1",       "pause",
              "environ",      "getenv",     "os_alloc",  "os_now",    "os_sysoff",   "os_random",
              "system_roots", "chain_roots"}) {
            rt.need(name);
        }
        for (ir::Type t : {ir::ListOf(ir::TypeStr), ir::ListOf(ir::ListOf(ir::TypeInt)),
                           ir::OptionOf(ir::TypeStr), ir::OptionOf(ir::TypeInt)}) {
            rt.call(rt.show(t));
            rt.call(rt.showTop(t));
        }
        for (ir::Type t : {ir::MapOf(ir::TypeStr, ir::ListOf(ir::TypeInt)),
                           ir::MapOf(ir::TypeInt, ir::TypeStr), ir::SetOf(ir::TypeStr)}) {
            // need takes the bare routine name, so the five characters of mivo_ are cut from the
            // label that release returns.
            rt.need(rt.release(t).substr(5));
        }
        ir::Program none;
        debugExit(h.p, rt, none);
        h.t().Label(fnLabel(0));
        // The raisers the division and shifts call are another domain's; stand-ins here.
        for (const char* raiser : {"div_zero", "shift_error"}) {
            rt.generated(raiser, [&rt, raiser] {
                rt.p->Text.Label(std::string("mivo_") + raiser);
                rt.p->Text.Ret();
            });
        }
        // Finish gives a true value on failure, the opposite of the result of link::ELF below.
        ASSERT_FALSE(h.Finish());
        auto elf = link::ELF(h.p);
        ASSERT_TRUE(elf) << elf.error().Message();
        const std::string ours(elf->begin(), elf->end());
        const uint64_t codeLen = h.p.Text.Code.size();
        const uint64_t dataOffset = link::alignUp(link::kELFHeaderSize + codeLen, link::kELFPage);

        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/mivo-outside-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        const std::string d = std::string(tmpl) + "/";
        // The temporary stream is closed at the end of this statement, so the listing is complete
        // on disk before as reads it.
        std::ofstream(d + "p.s") << h.p.Listing();
        // Code and data are placed at the addresses computed from the link constants, because
        // absolute addresses end up in the bytes; objcopy then reduces each section to its raw
        // contents. In our own file the data start at the first page boundary after the header and
        // the code, which is dataOffset.
        std::string cmd = support::Format(
            "as --64 -o %sp.o %sp.s 2>%serr && ld -static -nostdlib --build-id=none -e _start "
            "-Ttext=0x%x -Tdata=0x%x -o %sp %sp.o 2>>%serr && objcopy -O binary "
            "--only-section=.text %sp %st.bin && objcopy -O binary --only-section=.data %sp "
            "%sd.bin",
            d, d, d, link::kELFTextBase, link::kELFImageBase + dataOffset, d, d, d, d, d, d, d);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << readFile(d + "err");
        const std::string text = readFile(d + "t.bin"), data = readFile(d + "d.bin");
        EXPECT_EQ(text.size(), codeLen);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both binaries.
        EXPECT_TRUE(text == ours.substr(link::kELFHeaderSize, codeLen)) << "the code differs";
        EXPECT_TRUE(data == ours.substr(dataOffset)) << "the data differ";
        std::system(("rm -rf " + d).c_str());
    }
}

}  // namespace
}  // namespace mivo::codegen
