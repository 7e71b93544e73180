// Runtime routines run for real: each test assembles a tiny program around the routines,
// writes it as an ELF executable and checks what it printed and how it ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

// ---- Display

TEST(Display, Integers) {
    struct Case {
        int64_t value;
        std::string want;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {7, "7"},
        {10, "10"},
        {-100, "-100"},
        {1234567890123, "1234567890123"},
        {INT64_MIN, "-9223372036854775808"},
        {INT64_MAX, "9223372036854775807"},
    };
    Harness h;
    std::string want;
    for (const Case& c : cases) {
        h.t().MovAbs(rax, c.value);
        h.printInt();
        want += c.want + "\n";
    }
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
}

TEST(Display, ItoaKeepsRegistersAndEndsAtTheText) {
    // r9 and r10 survive; rdi comes back at the end of the text, so its length is rdi - start.
    Harness h;
    Text& t = h.t();
    t.SubImm(rsp, 32);
    t.MovImm(r9, 11);
    t.MovImm(r10, 22);
    t.MovAbs(rax, INT64_MIN);
    t.Mov(rdi, rsp);
    h.rt.call("itoa");
    t.Mov(rax, rdi);
    t.Sub(rax, rsp);
    t.Push(r10);
    t.Push(r9);
    h.printInt();
    t.Pop(rax);
    h.printInt();
    t.Pop(rax);
    h.printInt();
    EXPECT_PRINTS(h, "20\n11\n22\n");
}

TEST(Display, BoolsQuotesAndNewline) {
    Harness h;
    Text& t = h.t();
    for (int v : {0, 1, 2}) {
        t.MovImm(rax, v);
        h.rt.call("show_bool");
        h.rt.call("newline");
    }
    h.lit("say \"hi\"\nnow");
    h.rt.call("show_quoted");
    h.lit("");
    h.rt.call("show_quoted");
    Ran r = h.Run();
    ASSERT_RAN(r);
    // Nothing inside a quoted text is escaped.
    EXPECT_EQ(r.out, "false\ntrue\ntrue\n\"say \"hi\"\nnow\"\"\"");
}

TEST(Display, RoutineNames) {
    ir::Type strs = ir::ListOf(ir::TypeStr), nested = ir::ListOf(ir::ListOf(ir::TypeInt));
    ir::Type optStr = ir::OptionOf(ir::TypeStr), optInt = ir::OptionOf(ir::TypeInt);
    ir::Type mapStrList = ir::MapOf(ir::TypeStr, ir::ListOf(ir::TypeInt));
    struct Case {
        ir::Type type;
        std::string show, showTop, mangled;
    } cases[] = {
        {ir::TypeInt, "show_int", "show_int", "int"},
        {ir::TypeByte, "show_int", "show_int", "byte"},
        {ir::TypeBool, "show_bool", "show_bool", "bool"},
        {ir::TypeStr, "show_quoted", "show_quoted", "str"},
        {ir::TypeFloat, "show_float", "show_float", "float"},
        {ir::TypeProcess, "show_proc", "show_proc", "process"},
        {ir::TypeDatetime, "show_datetime", "show_datetime", "datetime"},
        {strs, "show_list_str", "show_list_str", "list_str"},
        {nested, "show_list_list_int", "show_list_list_int", "list_list_int"},
        {optStr, "show_opt_str", "show_top_opt_str", "opt_str"},
        {optInt, "show_opt_int", "show_top_opt_int", "opt_int"},
        {mapStrList, "show_map_str_list_int", "show_map_str_list_int", "map_str_list_int"},
        {ir::FuncOf({ir::TypeInt}, ir::TypeInt), "show_fn", "show_fn", ""},
    };
    Harness h;
    for (const Case& c : cases) {
        EXPECT_EQ(h.rt.show(c.type), c.show) << c.type.String();
        EXPECT_EQ(h.rt.showTop(c.type), c.showTop) << c.type.String();
        if (!c.mangled.empty()) {
            EXPECT_EQ(mangle(c.type), c.mangled);
        }
    }
    ir::Type fn = ir::FuncOf({ir::TypeStr}, ir::TypeBool);
    EXPECT_EQ(mangle(fn), support::Format("fn%d", int64_t(fn)));
}

// A list of the element type built from the given words, one element per group of words.
void makeList(Harness& h, ir::Type list, const std::vector<std::vector<int64_t>>& elems) {
    Text& t = h.t();
    t.LeaRIP(rdx, h.rt.release(list));
    h.rt.call("list_new");
    for (const auto& e : elems) {
        t.Push(rax);
        if (e.size() == 2) t.MovAbs(r8, e[1]);
        t.MovAbs(rdx, e[0]);
        t.MovImm(rcx, int32_t(8 * e.size()));
        h.rt.call("list_append");
        t.Pop(rax);
    }
}

TEST(Display, Lists) {
    Harness h;
    Text& t = h.t();
    ir::Type ints = ir::ListOf(ir::TypeInt);
    makeList(h, ints, {});
    h.rt.call(h.rt.show(ints));
    h.rt.call("newline");
    makeList(h, ints, {{1}, {-2}, {30}, {4}, {5}});
    h.rt.call(h.rt.show(ints));
    h.rt.call("newline");
    // Strings inside a list are quoted and not escaped; the bytes are literal texts.
    h.p.Data.Ascii("t_a", "a\"b");
    h.p.Data.Ascii("t_b", "");
    t.LeaRIP(r12, "t_a");
    t.LeaRIP(r13, "t_b");
    ir::Type strs = ir::ListOf(ir::TypeStr);
    t.LeaRIP(rdx, h.rt.release(strs));
    h.rt.call("list_new");
    for (Reg s : {r12, r13}) {
        t.Push(rax);
        t.Mov(rdx, s);
        t.MovImm(r8, s == r12 ? 3 : 0);
        t.MovImm(rcx, 16);
        h.rt.call("list_append");
        t.Pop(rax);
    }
    h.rt.call(h.rt.show(strs));
    h.rt.call("newline");
    // [?int] holding 3, nil and 5: boxes made by hand (one word of data).
    ir::Type optInt = ir::OptionOf(ir::TypeInt), opts = ir::ListOf(optInt);
    t.LeaRIP(rdx, "mivo_rel_str");
    h.rt.need("rel_str");
    h.rt.call("list_new");
    t.Mov(r12, rax);
    for (int v : {3, 0, 5}) {
        t.Xor32(rax, rax);
        if (v) {
            t.MovImm(rcx, 8);
            t.LeaRIP(rdx, "mivo_rel_str");
            h.rt.call("rc_new");
            t.StoreImm(rax, 0, v);
        }
        t.Mov(rdx, rax);
        t.Mov(rax, r12);
        t.MovImm(rcx, 8);
        h.rt.call("list_append");
    }
    t.Mov(rax, r12);
    h.rt.call(h.rt.show(opts));
    h.rt.call("newline");
    EXPECT_PRINTS(h, "[]\n[1, -2, 30, 4, 5]\n[\"a\"b\", \"\"]\n[3, nil, 5]\n");
}

TEST(Lists, AppendKeepsEveryElementThroughEachGrowth) {
    // Lists of bytes, words and word pairs appended one element at a time past many growths:
    // every element read back from the array, the length, and room that is never less than the
    // length. A list of five words has room for six. Lists made with room for one to three,
    // as a part of a list is, grow too.
    for (const auto& [size, room] : std::vector<std::pair<int32_t, int32_t>>{
             {1, 0}, {8, 0}, {16, 0}, {8, 1}, {16, 1}, {8, 2}, {16, 3}, {1, 1}}) {
        Harness h;
        Text& t = h.t();
        h.rt.need("rel_str");
        t.LeaRIP(rdx, "mivo_rel_str");
        h.rt.call("list_new");
        t.Mov(r12, rax);
        if (room > 0) {
            t.MovImm(rcx, size * room);
            h.rt.call("alloc");
            t.Store(r12, 0, rax);
            t.StoreImm(r12, 16, room);
        }
        const int64_t n = 300;
        std::string want;
        for (int64_t i = 0; i < n; i++) {
            t.Mov(rax, r12);
            t.MovImm(rdx, int32_t(3 * i + 1));
            t.MovImm(r8, int32_t(5 * i + 2));
            t.MovImm(rcx, size);
            h.rt.call("list_append");
            if (i == 4 && size == 8 && room == 0) {
                t.Load(rax, r12, 16);
                h.printInt();
                want += "6\n";
            }
        }
        // r13 = the number of elements that differ from what was appended.
        t.Xor32(r13, r13);
        t.Load(r14, r12, 0);
        for (int64_t i = 0; i < n; i++) {
            if (size == 1) {
                t.LoadByte(rax, r14, int32_t(i));
                t.CmpImm(rax, int32_t((3 * i + 1) & 0xFF));
            } else {
                t.Load(rax, r14, int32_t(i * size));
                t.CmpImm(rax, int32_t(3 * i + 1));
            }
            t.SetCC(Cond::NE, al);
            t.MovzxByte(rax, al);
            t.Add(r13, rax);
            if (size == 16) {
                t.Load(rax, r14, int32_t(i * size + 8));
                t.CmpImm(rax, int32_t(5 * i + 2));
                t.SetCC(Cond::NE, al);
                t.MovzxByte(rax, al);
                t.Add(r13, rax);
            }
        }
        t.Mov(rax, r13);
        h.printInt();
        t.Load(rax, r12, 8);
        h.printInt();
        t.Load(rax, r12, 16);
        t.Load(rcx, r12, 8);
        t.Cmp(rax, rcx);
        t.SetCC(Cond::AE, al);
        t.MovzxByte(rax, al);
        h.printInt();
        want += "0\n300\n1\n";
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, want) << size << " " << room;
    }
}

// rax = the number of entries of the chunk table that run from rdi to rdi + size; changes rcx
// and rdx.
void countEntries(Harness& h, int64_t size, const std::string& tag) {
    Text& t = h.t();
    t.Xor32(rax, rax);
    t.LeaRIP(rdx, "mivo_chunks");
    t.LoadRIP(rcx, "mivo_chunk_n");
    t.Label(".Lce_next" + tag);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lce_done" + tag);
    t.Dec(rcx);
    t.CmpMem(rdi, rdx, 0);
    t.Jcc(Cond::NE, ".Lce_skip" + tag);
    t.Push(rdi);
    t.MovAbs(r11, size);
    t.Add(rdi, r11);
    t.CmpMem(rdi, rdx, 8);
    t.Pop(rdi);
    t.Jcc(Cond::NE, ".Lce_skip" + tag);
    t.Inc(rax);
    t.Label(".Lce_skip" + tag);
    t.AddImm(rdx, 16);
    t.Jmp(".Lce_next" + tag);
    t.Label(".Lce_done" + tag);
}

TEST(Lists, AppendGrowsABigArrayWithItsChunk) {
    // Lists of bytes, words and word pairs appended to one element at a time from nothing to
    // about 12 MiB, far past the size whose array has a chunk of its own, in plain and
    // memory-check builds: every element read back, the array still alone in a chunk of whole
    // huge pages that the table follows, and the array freed at the end.
    for (bool check : {false, true}) {
        for (int32_t size : {1, 8, 16}) {
            Harness h(check);
            Text& t = h.t();
            const int64_t n = (int64_t(12) << 20) / size + 5;
            h.rt.need("rel_str");
            t.LeaRIP(rdx, "mivo_rel_str");
            h.rt.call("list_new");
            t.Mov(r12, rax);
            t.Xor32(r13, r13);
            t.Label(".Lt_append");
            t.Mov(rax, r12);
            t.Lea(rdx, r13, 1);
            t.Lea(r8, r13, 7);
            t.MovImm(rcx, size);
            h.rt.call("list_append");
            t.Inc(r13);
            t.MovAbs(rax, n);
            t.Cmp(r13, rax);
            t.Jcc(Cond::B, ".Lt_append");
            // r14 = the elements that differ from what was appended.
            t.Xor32(r14, r14);
            t.Xor32(r13, r13);
            t.Load(rsi, r12, 0);
            t.Label(".Lt_check");
            t.Lea(rdx, r13, 1);
            if (size == 1) {
                t.LoadByte(rax, rsi, 0);
                t.MovzxByte(rdx, dl);
            } else {
                t.Load(rax, rsi, 0);
            }
            t.Cmp(rax, rdx);
            t.SetCC(Cond::NE, al);
            t.MovzxByte(rax, al);
            t.Add(r14, rax);
            if (size == 16) {
                t.Load(rax, rsi, 8);
                t.Lea(rdx, r13, 7);
                t.Cmp(rax, rdx);
                t.SetCC(Cond::NE, al);
                t.MovzxByte(rax, al);
                t.Add(r14, rax);
            }
            t.AddImm(rsi, size);
            t.Inc(r13);
            t.MovAbs(rax, n);
            t.Cmp(r13, rax);
            t.Jcc(Cond::B, ".Lt_check");
            t.Mov(rax, r14);
            h.printInt();
            t.Load(rax, r12, 8);
            h.printInt();
            // The room holds them all and lies in the 20 MiB class, a chunk of that size.
            t.Load(rax, r12, 16);
            t.ImulImm(rax, rax, size);
            t.MovAbs(rcx, n * size);
            t.Cmp(rax, rcx);
            t.SetCC(Cond::AE, cl);
            t.MovAbs(rdx, (20 << 20) - 8);
            t.Cmp(rax, rdx);
            t.SetCC(Cond::BE, al);
            t.And(rax, rcx);
            t.MovzxByte(rax, al);
            h.printInt();
            t.Load(rdi, r12, 0);
            t.SubImm(rdi, 8);
            countEntries(h, 20 << 20, "");
            h.printInt();
            t.Load(rax, r12, 0);
            h.rt.call("free");
            h.print("freed\n");
            Ran r = h.Run();
            ASSERT_RAN(r);
            EXPECT_EQ(r.out, "0\n" + std::to_string(n) + "\n1\n1\nfreed\n") << size << " " << check;
        }
    }
}

TEST(Display, Optionals) {
    Harness h;
    Text& t = h.t();
    ir::Type optStr = ir::OptionOf(ir::TypeStr);
    // A nil ?str, then one holding a text: raw at top level, quoted as an element.
    t.Xor32(rax, rax);
    h.rt.call(h.rt.showTop(optStr));
    h.rt.call("newline");
    h.p.Data.Ascii("t_text", "hi");
    t.MovImm(rcx, 16);
    t.LeaRIP(rdx, "mivo_rel_str");
    h.rt.call("rc_new");
    t.Mov(r12, rax);
    t.LeaRIP(rcx, "t_text");
    t.Store(rax, 0, rcx);
    t.StoreImm(rax, 8, 2);
    h.rt.call(h.rt.showTop(optStr));
    h.rt.call("newline");
    t.Mov(rax, r12);
    h.rt.call(h.rt.show(optStr));
    h.rt.call("newline");
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "nil\nhi\n\"hi\"\n");
}

TEST(Display, FunctionValues) {
    Harness h;
    Text& t = h.t();
    h.rt.fnValues = {{0, "main_helper"}, {2, "other"}};
    // The functions' code: three labels the values point at; 1 is a lambda.
    for (int n : {0, 1, 2}) {
        h.rt.fnObj(n, rax);
        h.rt.call("show_fn");
        h.rt.call("newline");
    }
    t.Jmp(".Lover");
    for (int n : {0, 1, 2}) {
        t.Label(fnLabel(n));
        t.Ret();
    }
    t.Label(".Lover");
    EXPECT_PRINTS(h, "fn main_helper\nfn\nfn other\n");
}

// ---- Output, capture and concatenation

// Prints the capture's capacity (limit - start) and then ends it, printing the string.
void endCapture(Harness& h) {
    Text& t = h.t();
    t.LoadRIP(rax, "mivo_cap_limit");
    t.LoadRIP(rcx, "mivo_cap_start");
    t.Sub(rax, rcx);
    t.Push(rax);
    h.rt.call("cap_end");
    t.Mov(rsi, rax);
    h.rt.call("out");
    h.rt.call("newline");
    t.Pop(rax);
    h.printInt();
}

TEST(Capture, GrowthAndContent) {
    struct Case {
        std::vector<std::string> pieces;
        int64_t capacity;
    } cases[] = {
        {{}, 48},
        {{std::string(48, 'a')}, 48},
        {{std::string(48, 'a'), "b"}, 97},
        {{std::string(49, 'c')}, 145},
        {{std::string(1000, 'd')}, 1096},
        // 48 bytes, then 2 x 48 + 60 at the x's, then 2 x 156 + 300 at the y's.
        {{"one ", "two ", std::string(60, 'x'), " three", std::string(300, 'y')}, 612},
    };
    Harness h;
    std::string want;
    for (const Case& c : cases) {
        h.rt.call("cap_begin");
        std::string all;
        for (const auto& piece : c.pieces) {
            h.print(piece);
            all += piece;
        }
        endCapture(h);
        want += all + "\n" + std::to_string(c.capacity) + "\n";
    }
    // Outside a capture the output goes to standard output again.
    h.print("after\n");
    EXPECT_PRINTS(h, want + "after\n");
}

// rax = the bytes of rsi, rdx that differ from "abcdefg" repeated; changes rcx, rdx, rsi, r8,
// r9.
void countUnlike(Harness& h, const std::string& tag) {
    Text& t = h.t();
    t.Xor32(rax, rax);
    t.Xor32(r9, r9);
    t.Add(rdx, rsi);
    t.Label(".Lcu_next" + tag);
    t.Cmp(rsi, rdx);
    t.Jcc(Cond::AE, ".Lcu_done" + tag);
    t.LoadByte(rcx, rsi, 0);
    t.Lea(r8, r9, 'a');
    t.Cmp(rcx, r8);
    t.SetCC(Cond::NE, cl);
    t.MovzxByte(rcx, cl);
    t.Add(rax, rcx);
    t.Inc(rsi);
    t.Inc(r9);
    t.CmpImm(r9, 7);
    t.Jcc(Cond::NE, ".Lcu_next" + tag);
    t.Xor32(r9, r9);
    t.Jmp(".Lcu_next" + tag);
    t.Label(".Lcu_done" + tag);
}

TEST(Capture, BigStringsGrowWithTheirChunk) {
    // A string built through a capture and a line read from standard input, both of over
    // 10 MiB, grow with their chunks several times, in plain and memory-check builds: every
    // byte stays in place, and the line after the long one is read whole.
    const int64_t pieces = 1500000;
    std::string input;
    for (int64_t i = 0; i < pieces; i++) input += "abcdefg";
    input += "\nend\n";
    for (bool check : {false, true}) {
        Harness h(check);
        Text& t = h.t();
        h.rt.call("cap_begin");
        t.Xor32(r13, r13);
        t.Label(".Lt_piece");
        h.print("abcdefg");
        t.Inc(r13);
        t.MovAbs(rax, pieces);
        t.Cmp(r13, rax);
        t.Jcc(Cond::B, ".Lt_piece");
        h.rt.call("cap_end");
        t.Mov(r12, rax);
        t.Mov(rsi, rax);
        t.Push(rdx);
        countUnlike(h, "c");
        h.printInt();
        t.Pop(rax);
        h.printInt();
        t.Mov(rax, r12);
        h.rt.call("rc_free");
        h.rt.call("read_line");
        t.Push(rdx);
        countUnlike(h, "r");
        h.printInt();
        t.Pop(rax);
        h.printInt();
        h.rt.call("read_line");
        t.Mov(rax, rsi);
        h.printTextAndLength();
        Ran r = h.Run({.input = input});
        ASSERT_RAN(r);
        const std::string n = std::to_string(7 * pieces);
        EXPECT_EQ(r.out, "0\n" + n + "\n0\n" + n + "\n[end]3\n") << check;
    }
}

TEST(Capture, DisplayRoutinesBuildStrings) {
    Harness h;
    Text& t = h.t();
    h.rt.call("cap_begin");
    t.MovAbs(rax, -42);
    h.rt.call("show_int");
    t.MovImm(rax, 1);
    h.rt.call("show_bool");
    h.rt.call("cap_end");
    t.Push(rax);
    t.Push(rdx);
    h.print("<");
    t.Pop(rdx);
    t.Pop(rsi);
    h.rt.call("out");
    h.print(">");
    EXPECT_PRINTS(h, "<-42true>");
}

TEST(Concat, JoinsInPushOrder) {
    struct Case {
        std::vector<std::string> parts;
    } cases[] = {
        {{"ab", "", "cde"}},
        {{"", ""}},
        {{"x", "y", "z", "0123456789"}},
    };
    Harness h;
    Text& t = h.t();
    std::string want;
    for (const Case& c : cases) {
        std::string all;
        for (const auto& part : c.parts) {
            h.lit(part);
            t.Push(rsi);
            t.Push(rdx);
            all += part;
        }
        t.MovImm(rcx, int32_t(c.parts.size()));
        h.rt.call("concat");
        t.AddImm(rsp, int32_t(16 * c.parts.size()));
        h.printTextAndLength();
        want += "[" + all + "]" + std::to_string(all.size()) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

// ---- Division, shifts and the fatal stop

// Stand-ins for the raisers: they print what they were given and exit with status 3.
void stubRaisers(Harness& h) {
    stubRaiser(h.rt, "div_zero", "t_dz", " div_zero\n", std::nullopt);
    stubRaiser(h.rt, "shift_error", "t_se", " shift_error ", rcx);
}

TEST(Division, QuotientAndRemainder) {
    struct Case {
        int64_t a, b, q, r;
    } cases[] = {
        {7, 2, 3, 1},
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {INT64_MIN, -1, INT64_MIN, 0},
        {5, -1, -5, 0},
        {0, 3, 0, 0},
        {INT64_MAX, 10, INT64_MAX / 10, 7},
    };
    Harness h;
    Text& t = h.t();
    stubRaisers(h);
    std::string want;
    for (const Case& c : cases) {
        t.MovAbs(rax, c.a);
        t.MovAbs(rcx, c.b);
        h.rt.call("divmod");
        t.Push(rdx);
        h.printInt();
        t.Pop(rax);
        h.printInt();
        want += std::to_string(c.q) + "\n" + std::to_string(c.r) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

TEST(Division, ByZeroRaisesAtThePosition) {
    for (int64_t a : {int64_t(0), int64_t(9), INT64_MIN}) {
        Harness h;
        stubRaisers(h);
        h.t().MovAbs(rax, a);
        h.t().Xor32(rcx, rcx);
        h.lit("main.mivo:3:9");
        h.rt.call("divmod");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "main.mivo:3:9 div_zero\n") << a;
        EXPECT_EQ(r.status, 3);
    }
}

TEST(Shifts, Results) {
    struct Case {
        const char* op;
        int64_t value, count, want;
    } cases[] = {
        {"shl", 1, 63, INT64_MIN},  {"shl", 1, 64, 0},   {"shl", 1, 100, 0},
        {"shl", 5, 0, 5},           {"shl", -3, 2, -12}, {"shr", -8, 1, -4},
        {"shr", -1, 64, -1},        {"shr", 5, 64, 0},   {"shr", 5, 0, 5},
        {"shr", INT64_MIN, 63, -1},
    };
    Harness h;
    Text& t = h.t();
    stubRaisers(h);
    std::string want;
    for (const Case& c : cases) {
        t.MovAbs(rax, c.value);
        t.MovAbs(rcx, c.count);
        h.rt.call(c.op);
        h.printInt();
        want += std::to_string(c.want) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

TEST(Shifts, NegativeCountRaises) {
    for (const char* op : {"shl", "shr"}) {
        Harness h;
        stubRaisers(h);
        h.t().MovImm(rax, 1);
        h.t().MovImm(rcx, -1);
        h.lit("a.mivo:1:2");
        h.rt.call(op);
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "a.mivo:1:2 shift_error -1") << op;
        EXPECT_EQ(r.status, 3);
    }
}

TEST(Panic, WritesToStandardErrorAndExits1) {
    Harness h;
    h.print("before\n");
    h.lit("it broke\n");
    h.rt.call("panic");
    h.print("never\n");
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "before\n");
    EXPECT_EQ(r.err, "it broke\n");
    EXPECT_EQ(r.status, 1);
}

// ---- Allocator

// rax = mivo_alloc(n), kept in r12.
void allocate(Harness& h, int64_t n) {
    h.t().MovAbs(rcx, n);
    h.rt.call("alloc");
    h.t().Mov(r12, rax);
}

TEST(Allocator, SizeClasses) {
    struct Case {
        int64_t n, cls;
    } cases[] = {
        {0, 0},  {24, 0},   {25, 1},   {32, 1},    {33, 2},       {48, 3},
        {56, 4}, {248, 12}, {249, 13}, {4088, 28}, {1048568, 60}, {1048569, 61},
    };
    Harness h;
    std::string want;
    for (const Case& c : cases) {
        allocate(h, c.n);
        h.t().Load(rax, r12, -8);
        h.printInt();
        want += std::to_string(c.cls) + "\n";
    }
    EXPECT_PRINTS(h, want);
}

TEST(Allocator, EveryClassIsTheSmallestThatHoldsTheBlock) {
    // Class k holds (4 + k % 4) << (k / 4 + 3) bytes with its class word: a request that fills
    // it exactly takes it, one byte more takes the next. The registers outside the contract
    // keep their values on the way through a reused block, a carved one and a new chunk.
    Harness h;
    Text& t = h.t();
    std::string want;
    auto kept = [&](int64_t n) {
        for (Reg r : {rsi, rdi, r8, r9, r10}) t.MovImm(r, int32_t(1000 + r.n));
        allocate(h, n);
        t.Xor32(rax, rax);
        for (Reg r : {rsi, rdi, r8, r9, r10}) {
            t.Mov(rcx, r);
            t.SubImm(rcx, int32_t(1000 + r.n));
            t.Or(rax, rcx);
        }
        h.printInt();
        want += "0\n";
    };
    for (int64_t k = 0; k < 52; k++) {
        const int64_t size = (4 + k % 4) << (k / 4 + 3);
        for (int64_t extra : {0, 1}) {
            allocate(h, size - 8 + extra);
            t.Load(rax, r12, -8);
            h.printInt();
            want += std::to_string(k + extra) + "\n";
        }
    }
    kept(100);
    t.Mov(rax, r12);
    h.rt.call("free");
    kept(100);
    kept(3 << 20);
    EXPECT_PRINTS(h, want);
}

TEST(Allocator, ChunksAndTheirTable) {
    Harness h;
    Text& t = h.t();
    auto entrySize = [&](int32_t entry) {
        t.LeaRIP(rax, "mivo_chunks");
        t.Load(rcx, rax, 16 * entry + 8);
        t.Load(rax, rax, 16 * entry);
        t.Sub(rcx, rax);
        t.Mov(rax, rcx);
        h.printInt();
    };
    // The first request takes a 1 MiB chunk and is its first block.
    allocate(h, 10);
    entrySize(0);
    t.LeaRIP(rax, "mivo_chunks");
    t.Load(rax, rax, 0);
    t.Lea(rcx, r12, -8);
    t.Sub(rax, rcx);
    h.printInt();
    t.LoadRIP(rax, "mivo_chunk_n");
    h.printInt();
    // A request of the 1310720-byte class that finds no room takes a chunk of its own, of
    // whole huge pages, kept in the table, and small blocks go on in the first chunk: 1 when
    // the next one lies in it.
    allocate(h, 1048569);
    t.LoadRIP(rax, "mivo_chunk_n");
    h.printInt();
    entrySize(1);
    allocate(h, 10);
    t.LeaRIP(rax, "mivo_chunks");
    t.Load(rcx, rax, 0);
    t.Mov(rax, r12);
    t.Sub(rax, rcx);
    t.ShrImm(rax, 20);
    t.XorImm(rax, 1);
    h.printInt();
    // Smaller requests that find no room take chunks twice as large each time: blocks of the
    // 917504-byte class fill the rest of the first chunk, then one of 2 MiB, then one of 4 MiB.
    for (int i = 0; i < 4; i++) allocate(h, 900000);
    t.LoadRIP(rax, "mivo_chunk_n");
    h.printInt();
    entrySize(2);
    entrySize(3);
    EXPECT_PRINTS(h, "1048576\n0\n1\n2\n2097152\n1\n4\n2097152\n4194304\n");
}

TEST(Allocator, OnlyABlockWithAChunkOfItsOwnGrowsWithIt) {
    // mivo_grow_block refuses blocks that share a chunk, small ones and one of 1.25 MiB carved
    // off a chunk of 4 MiB; it grows a block with a chunk of its own within the chunk's room
    // without the system, and past it with the chunk: the bytes stay, the new room is zero, the
    // class word and the table follow. Grown, the block is freed: its chunk goes back to the
    // system and leaves the table, and a request of its class takes a new chunk, zero. The
    // registers outside the contract keep their values throughout.
    for (bool check : {false, true}) {
        Harness h(check);
        Text& t = h.t();
        auto grow = [&](int64_t bytes) {
            for (Reg r : {rsi, rdi, r8, r9, r10}) t.MovImm(r, int32_t(1000 + r.n));
            t.Mov(rax, r12);
            t.MovAbs(rcx, bytes);
            h.rt.call("grow_block");
            t.Mov(r13, rax);
            for (Reg r : {rsi, rdi, r8, r9, r10}) {
                t.Mov(rcx, r);
                t.SubImm(rcx, int32_t(1000 + r.n));
                t.Or(r14, rcx);
            }
            t.Mov(rax, r13);
        };
        t.Xor32(r14, r14);
        allocate(h, 100);
        grow(5000);
        h.printInt();
        // Blocks of the 917504-byte class fill the first chunk and one of 2 MiB; the fourth
        // starts a chunk of 4 MiB, where the 1.25 MiB block then finds room.
        for (int i = 0; i < 4; i++) allocate(h, 900000);
        allocate(h, 1048569);
        grow(2 << 20);
        h.printInt();
        // 3 MiB: the 3.5 MiB class, alone in 4 MiB. Marks at both ends of what it asked for.
        allocate(h, 3 << 20);
        t.StoreImm(r12, 0, 11);
        t.StoreImm(r12, (3 << 20) - 8, 22);
        grow(4000000);
        t.Cmp(rax, r12);
        t.SetCC(Cond::E, al);
        t.MovzxByte(rax, al);
        h.printInt();
        t.Load(rax, r12, -8);
        h.printInt();
        // 9 MiB: the 10 MiB class and a chunk of that size.
        grow(9 << 20);
        t.Mov(r12, r13);
        t.Load(rax, r12, -8);
        h.printInt();
        t.Load(rax, r12, 0);
        h.printInt();
        t.Load(rax, r12, (3 << 20) - 8);
        h.printInt();
        t.Load(rax, r12, (9 << 20) - 8);
        h.printInt();
        t.Lea(rdi, r12, -8);
        countEntries(h, 10 << 20, "");
        h.printInt();
        // Past the largest class: refused, the block as it was.
        grow(int64_t(1) << 60);
        h.printInt();
        t.Load(rax, r12, 0);
        h.printInt();
        t.Mov(rax, r14);
        h.printInt();
        t.Lea(r13, r12, -8);
        t.LoadRIP(r15, "mivo_chunk_n");
        t.Mov(rax, r12);
        h.rt.call("free");
        t.LoadRIP(rax, "mivo_chunk_n");
        t.Sub(r15, rax);
        t.Mov(rax, r15);
        h.printInt();
        t.Mov(rdi, r13);
        countEntries(h, 10 << 20, "_freed");
        h.printInt();
        allocate(h, 9 << 20);
        t.Load(rax, r12, -8);
        h.printInt();
        t.Load(rax, r12, (3 << 20) - 8);
        h.printInt();
        t.Lea(rdi, r12, -8);
        countEntries(h, 10 << 20, "_new");
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "0\n0\n1\n68\n73\n11\n22\n0\n1\n0\n11\n0\n1\n0\n73\n0\n1\n") << check;
    }
}

TEST(Allocator, AFreedBlockGivesBackItsOwnChunk) {
    // Blocks of 3, 5 and 1.25 MiB with chunks of their own (4, 6 and 2 MiB): freeing the first
    // gives its chunk back, and the last entry of the table takes its place, so the others are
    // still found, and mivo_grow_block still grows the 5 MiB one within its chunk. Freeing a
    // shared chunk's 1.25 MiB block, and a block whose chunk the full table did not record,
    // keeps them on the free list of their class, where the next request of it finds them.
    for (bool check : {false, true}) {
        Harness h(check);
        Text& t = h.t();
        allocate(h, 10);
        allocate(h, 3 << 20);
        t.Mov(r13, r12);
        allocate(h, 5 << 20);
        t.Mov(r14, r12);
        allocate(h, 1048569);
        t.Mov(r15, r12);
        t.LoadRIP(rbx, "mivo_chunk_n");
        t.Mov(rax, r13);
        h.rt.call("free");
        t.LoadRIP(rax, "mivo_chunk_n");
        t.Sub(rbx, rax);
        t.Mov(rax, rbx);
        h.printInt();
        t.Lea(rdi, r13, -8);
        countEntries(h, 4 << 20, "_a");
        h.printInt();
        for (auto [block, size, tag] :
             {std::tuple{r14, 6 << 20, "_b"}, std::tuple{r15, 2 << 20, "_c"}}) {
            t.Lea(rdi, block, -8);
            countEntries(h, size, tag);
            h.printInt();
        }
        t.Mov(rax, r14);
        t.MovImm(rcx, 5500000);
        h.rt.call("grow_block");
        t.Cmp(rax, r14);
        t.SetCC(Cond::E, al);
        t.MovzxByte(rax, al);
        h.printInt();
        // Blocks of the 917504-byte class fill the first chunk and take a shared one of 2 MiB, where
        // the 1.25 MiB block then finds room; freed, it is the next block of its class.
        for (int i = 0; i < 3; i++) allocate(h, 900000);
        allocate(h, 1048569);
        t.Mov(r13, r12);
        t.Mov(rax, r12);
        h.rt.call("free");
        allocate(h, 1048569);
        t.Cmp(r12, r13);
        t.SetCC(Cond::E, al);
        t.MovzxByte(rax, al);
        h.printInt();
        // With the table full (its entries made up), a new chunk is not recorded, and freed, its
        // block stays for its class.
        t.MovImm(rax, 256);
        t.StoreRIP("mivo_chunk_n", rax);
        allocate(h, 3 << 20);
        t.Mov(r13, r12);
        t.Mov(rax, r12);
        h.rt.call("free");
        allocate(h, 3 << 20);
        t.Cmp(r12, r13);
        t.SetCC(Cond::E, al);
        t.MovzxByte(rax, al);
        h.printInt();
        t.LoadRIP(rax, "mivo_chunk_n");
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "1\n0\n1\n1\n1\n1\n1\n256\n") << check;
    }
}

TEST(Allocator, FreedBigBlocksServeSmallRequests) {
    // Two blocks of the 229376-byte class, dirtied and freed, become the region small blocks are
    // carved from once the fresh room of the region's step is used: 8000 blocks of 112 bytes,
    // more than the first chunk has fresh, fit in it with the two, 4096 of them inside. Each
    // comes zero (a memory-check build fills freed blocks with 0xAB) and is then dirtied, so a
    // block carved over another shows too.
    constexpr int32_t kBig = 229376;
    for (bool check : {false, true}) {
        Harness h(check);
        Text& t = h.t();
        allocate(h, 10);
        allocate(h, kBig - 8);
        t.Mov(r13, r12);
        allocate(h, kBig - 8);
        for (Reg block : {r13, r12}) {
            t.Mov(rdi, block);
            t.MovImm(rcx, (kBig - 8) / 8);
            t.MovImm(rax, -1);
            t.RepStosq();
            t.Mov(rax, block);
            h.rt.call("free");
        }
        // r14 = the bits of every word read, r15 = the blocks inside the two freed ones.
        t.Xor32(r14, r14);
        t.Xor32(r15, r15);
        t.MovImm(rbx, 8000);
        t.Label(".Lt_small");
        allocate(h, 104);
        for (int32_t w = 0; w < 104; w += 8) {
            t.Load(rcx, r12, w);
            t.Or(r14, rcx);
            t.StoreImm(r12, w, -1);
        }
        t.Mov(rax, r12);
        t.Sub(rax, r13);
        t.MovImm(rcx, 2 * kBig);
        t.Cmp(rax, rcx);
        t.SetCC(Cond::B, al);
        t.MovzxByte(rax, al);
        t.Add(r15, rax);
        t.Dec(rbx);
        t.Jcc(Cond::NE, ".Lt_small");
        t.Mov(rax, r14);
        h.printInt();
        t.Mov(rax, r15);
        h.printInt();
        t.LoadRIP(rax, "mivo_chunk_n");
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "0\n4096\n1\n") << check;
    }
}

TEST(Allocator, FreedBlocksComeBackZeroed) {
    // Each small class from the smallest to the largest that is cleared word by word.
    for (int64_t n : {24, 40, 48, 56, 64, 104, 248, 1000}) {
        Harness h;
        Text& t = h.t();
        allocate(h, n);
        t.Mov(r13, r12);
        // The next block, carved right after this one, must come through untouched.
        allocate(h, n);
        t.Mov(r14, r12);
        t.StoreImm(r14, 0, 77);
        t.Mov(r12, r13);
        // Dirty the payload, free the block and take one of the same class again.
        for (int64_t off = 0; off + 8 <= n; off += 8) t.StoreImm(r12, int32_t(off), -1);
        t.Mov(rax, r12);
        h.rt.call("free");
        allocate(h, n - 3);
        t.Cmp(r12, r13);
        t.SetCC(Cond::E, al);
        t.MovzxByte(rax, al);
        h.printInt();
        // The sum of the payload words is 0 only when all were cleared.
        t.Xor32(rax, rax);
        for (int64_t off = 0; off + 8 <= n; off += 8) {
            t.Load(rcx, r12, int32_t(off));
            t.Or(rax, rcx);
        }
        h.printInt();
        t.Load(rax, r14, -8);
        t.Load(rcx, r14, 0);
        t.Add(rax, rcx);
        t.Load(rcx, r13, -8);
        t.Sub(rax, rcx);
        h.printInt();
        // Freeing 0 changes nothing.
        t.Xor32(rax, rax);
        h.rt.call("free");
        h.print("ok\n");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "1\n0\n77\nok\n") << n;
    }
}

TEST(Allocator, MemoryCheckFillsFreedBlocks) {
    for (bool check : {false, true}) {
        Harness h(check);
        Text& t = h.t();
        allocate(h, 100);  // class 112: 104 payload bytes
        t.StoreImm(r12, 0, 5);
        t.StoreImm(r12, 96, 6);
        t.Mov(rax, r12);
        h.rt.call("free");
        t.Load(rax, r12, 96);
        h.printInt();
        // The next block of memory after this one is untouched.
        t.Load(rax, r12, 104);
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        std::string filled = std::to_string(int64_t(0xABABABABABABABABull));
        EXPECT_EQ(r.out, check ? filled + "\n0\n" : "6\n0\n");
    }
}

TEST(Allocator, OutOfMemory) {
    // Past the largest class, and so large that adding the class word wraps around.
    for (int64_t n : {int64_t(1) << 60, int64_t(7) << 46, int64_t(-1), int64_t(-8)}) {
        Harness h;
        h.print("start\n");
        allocate(h, n);
        h.print("never\n");
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.out, "start\n") << n;
        EXPECT_EQ(r.err, "runtime error: out of memory\n") << n;
        EXPECT_EQ(r.status, 1) << n;
    }
}

// ---- Counted objects

TEST(Counting, RefUnrefAndRelease) {
    Harness h;
    Text& t = h.t();
    runtime& rt = h.rt;
    // A release routine that says so and frees the object.
    rt.generated("t_rel", [&rt] {
        rt.p->Text.Label("mivo_t_rel");
        rt.p->Text.Push(rax);
        rt.write("t_released", "released\n");
        rt.p->Text.Pop(rax);
        rt.call("rc_free");
        rt.p->Text.Ret();
    });
    // 0 and literal texts are never counted.
    t.Xor32(rax, rax);
    rt.call("ref");
    rt.call("unref");
    h.lit("lit");
    t.Mov(rax, rsi);
    for (int i = 0; i < 3; i++) rt.call("unref");
    h.print("static ok\n");
    t.MovImm(rcx, 8);
    t.LeaRIP(rdx, "mivo_t_rel");
    rt.need("t_rel");
    rt.call("rc_new");
    t.Mov(r12, rax);
    t.Load(rax, r12, -8);
    h.printInt();
    t.Mov(rax, r12);
    rt.call("ref");
    t.Load(rax, r12, -8);
    h.printInt();
    t.Mov(rax, r12);
    rt.call("unref");
    t.Load(rax, r12, -8);
    h.printInt();
    t.Mov(rax, r12);
    rt.call("unref");
    h.print("end\n");
    EXPECT_PRINTS(h, "static ok\n1\n2\n1\nreleased\nend\n");
}

TEST(Counting, MakeStr) {
    Harness h;
    Text& t = h.t();
    for (std::string text : {"hello", ""}) {
        h.lit(text);
        h.rt.call("make_str");
        t.Mov(r12, rax);
        t.Push(rdx);
        t.Mov(rsi, rax);
        h.rt.call("out");
        h.print("|");
        t.Pop(rax);
        h.printInt();
        t.Load(rax, r12, -8);
        h.printInt();
        t.Load(rax, r12, -16);
        t.LeaRIP(rcx, "mivo_rel_str");
        t.Cmp(rax, rcx);
        t.SetCC(Cond::E, al);
        t.MovzxByte(rax, al);
        h.printInt();
    }
    EXPECT_PRINTS(h, "hello|5\n1\n1\n|0\n1\n1\n");
}

// Counted strings in r12.. from make_str, for the leak report tests.
void strings(Harness& h, int n) {
    for (int i = 0; i < n; i++) {
        h.lit("text" + std::to_string(i));
        h.rt.call("make_str");
        h.t().Push(rax);
    }
}

TEST(Counting, LeakReport) {
    struct Case {
        int made, released;
        std::string err;
    } cases[] = {
        {3, 0, "mivo: 3 objects were not freed\n"},
        {1, 0, "mivo: 1 objects were not freed\n"},
        {4, 4, ""},
        {0, 0, ""},
    };
    for (const Case& c : cases) {
        Harness h(true);
        strings(h, c.made);
        for (int i = 0; i < c.released; i++) {
            h.t().Pop(rax);
            h.rt.call("unref");
        }
        ir::Program none;
        debugExit(h.p, h.rt, none);
        Ran r = h.Run();
        ASSERT_RAN(r);
        EXPECT_EQ(r.err, c.err) << c.made;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Counting, ReleasingListsReleasesTheirElements) {
    // A [str] of two counted texts and a literal, an [int], and an empty [str]: after their
    // release nothing is alive.
    Harness h(true);
    Text& t = h.t();
    ir::Type strs = ir::ListOf(ir::TypeStr);
    t.LeaRIP(rdx, h.rt.release(strs));
    h.rt.call("list_new");
    t.Mov(r12, rax);
    for (int i = 0; i < 3; i++) {
        h.lit("piece" + std::to_string(i));
        if (i < 2)
            h.rt.call("make_str");
        else
            t.Mov(rax, rsi);
        h.appendStr(r12);
    }
    t.Mov(rax, r12);
    h.rt.call(h.rt.show(strs));
    h.rt.call("newline");
    t.Mov(rax, r12);
    h.rt.call("unref");
    makeList(h, ir::ListOf(ir::TypeInt), {{1}, {2}, {3}, {4}, {5}, {6}});
    h.rt.call("unref");
    t.LeaRIP(rdx, h.rt.release(strs));
    h.rt.call("list_new");
    h.rt.call("unref");
    ir::Program none;
    debugExit(h.p, h.rt, none);
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.out, "[\"piece0\", \"piece1\", \"piece2\"]\n");
    EXPECT_EQ(r.err, "");
}

// A map or set laid out by hand: the entries array at +0, the used entries at +16 and the
// index array at +32, each entry a removed mark, a hash, the key words and the value words.
// Keys are counted texts "k0", "k1", ...; counted values new [int] lists. The entries in
// removed are marked removed.
void makeMap(Harness& h, ir::Type map, int entries, std::vector<int> removed) {
    Text& t = h.t();
    runtime& rt = h.rt;
    bool strKey = map.Key() == ir::TypeStr;
    int64_t words = (strKey ? 2 : 1) + (map.IsMap() ? map.Elem().Words() : 0) + 2;
    t.MovImm(rcx, 48);
    rt.newObject(map);
    t.Mov(r12, rax);
    t.MovImm(rcx, int32_t(8 * words * entries));
    rt.call("alloc");
    t.Store(r12, 0, rax);
    t.StoreImm(r12, 16, entries);
    t.MovImm(rcx, 64);
    rt.call("alloc");
    t.Store(r12, 32, rax);
    for (int i = 0; i < entries; i++) {
        int32_t at = int32_t(8 * words * i);
        if (strKey) {
            h.lit("k" + std::to_string(i));
            rt.call("make_str");
            t.Load(rcx, r12, 0);
            t.Store(rcx, at + 16, rax);
            t.Store(rcx, at + 24, rdx);
        } else {
            t.Load(rcx, r12, 0);
            t.StoreImm(rcx, at + 16, i);
        }
        if (map.IsMap() && map.Elem().Counted()) {
            t.LeaRIP(rdx, rt.release(map.Elem()));
            rt.call("list_new");
            t.Load(rcx, r12, 0);
            t.Store(rcx, at + 16 + 8 * (strKey ? 2 : 1), rax);
        }
    }
    // A removed entry's key and value belong to whoever removed it, here the test.
    for (int i : removed) {
        t.Load(rcx, r12, 0);
        t.StoreImm(rcx, int32_t(8 * words * i), 1);
    }
    t.Mov(rax, r12);
}

TEST(Counting, ReleasingMapsAndSets) {
    // The release frees the live entries' keys and values and leaves the removed entries'
    // ones alone: what stays alive is exactly what the removed entries hold.
    struct Case {
        ir::Type type;
        int entries;
        std::vector<int> removed;
    } cases[] = {
        {ir::MapOf(ir::TypeStr, ir::ListOf(ir::TypeInt)), 3, {1}},
        {ir::MapOf(ir::TypeInt, ir::ListOf(ir::TypeInt)), 4, {0, 3}},
        {ir::MapOf(ir::TypeStr, ir::TypeInt), 2, {}},
        {ir::MapOf(ir::TypeInt, ir::TypeInt), 5, {2}},
        {ir::SetOf(ir::TypeStr), 3, {2}},
        {ir::SetOf(ir::TypeInt), 3, {}},
        {ir::MapOf(ir::TypeStr, ir::TypeInt), 0, {}},
    };
    for (const Case& c : cases) {
        Harness h(true);
        makeMap(h, c.type, c.entries, c.removed);
        h.rt.call("unref");
        h.t().LoadRIP(rax, "mivo_live");
        h.printInt();
        Ran r = h.Run();
        ASSERT_RAN(r);
        int held = (c.type.Key() == ir::TypeStr) + (c.type.IsMap() && c.type.Elem().Counted());
        EXPECT_EQ(r.out, std::to_string(held * c.removed.size()) + "\n") << c.type.String();
    }
}

TEST(Counting, ReleaseNames) {
    Harness h;
    struct Case {
        ir::Type type;
        std::string label;
    } cases[] = {
        {ir::TypeStr, "mivo_rel_str"},
        {ir::TypeFolder, "mivo_rel_str"},
        {ir::TypeError, "mivo_rel_error"},
        {ir::TypeVec, "mivo_rel_buffer"},
        {ir::ListOf(ir::TypeStr), "mivo_rel_list_str"},
        {ir::MapOf(ir::TypeStr, ir::TypeInt), "mivo_rel_map_str_int"},
        {ir::SetOf(ir::TypeStr), "mivo_rel_set_s0"},
        {ir::SetOf(ir::TypeBool), "mivo_rel_set_b0"},
        {ir::SetOf(ir::TypeInt), "mivo_rel_set_i0"},
        {ir::OptionOf(ir::ListOf(ir::TypeInt)), "mivo_rel_list_int"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.rt.release(c.type), c.label) << c.type.String();
}

}  // namespace
}  // namespace mivo::codegen
