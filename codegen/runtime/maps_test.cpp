// The map and set routines run for real: tables are built with put, changed, combined and
// displayed, and their header words and reference counts are printed.
#include "codegen/maps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

// Frame slots of _start that the tests keep their tables in.
constexpr int32_t kA = -8, kB = -16, kR = -24, kStr = -32;

void frame(Harness& h) {
    h.t().SubImm(rsp, 64);
}

// A new set of ints at [rbp + slot] holding the elements in order.
void intSet(Harness& h, int32_t slot, const std::vector<int64_t>& elems) {
    Text& t = h.t();
    t.LeaRIP(rdx, h.rt.setRelease(false, false, 0));
    h.rt.mapCall("new", false, false, 0);
    t.Store(rbp, slot, rax);
    for (int64_t e : elems) {
        t.Load(rdi, rbp, slot);
        t.MovAbs(r8, e);
        h.rt.mapCall("put", false, false, 0);
    }
}

// Prints the header words live, used, cap and mask of the table at [rbp + slot].
void header(Harness& h, int32_t slot) {
    for (int32_t off : {8, 16, 24, 40}) {
        h.t().Load(rax, rbp, slot);
        h.t().Load(rax, rax, off);
        h.rt.call("show_int");
        h.print(off == 40 ? "\n" : " ");
    }
}

void showSet(Harness& h, int32_t slot, ir::Type type) {
    h.t().Load(rax, rbp, slot);
    h.rt.call(h.rt.show(type));
    h.rt.call("newline");
}

// A stand-in for a key-error raiser: it writes the position and the one-word key, and exits
// with status 3.
// Gives up the maps in kA and kB, then writes how many objects are still live.
void dropBothAndCountLive(Harness& h) {
    for (int32_t s : {kA, kB}) {
        h.t().Load(rax, rbp, s);
        h.rt.call("unref");
    }
    h.t().LoadRIP(rax, "mivo_live");
    h.printInt();
}

void stubKeyError(Harness& h, const std::string& name) {
    stubRaiser(h.rt, name, "t_ke", " missing ", r8);
}

TEST(Maps, LayoutsAndNames) {
    struct Case {
        ir::Type type;
        std::string name, keyError;
        int64_t esize;
        int32_t voff;
    };
    const Case cases[] = {
        {ir::MapOf(ir::TypeStr, ir::TypeInt), "s1", "key_error_str_key", 40, 32},
        {ir::MapOf(ir::TypeStr, ir::TypeStr), "s2", "key_error_str_key", 48, 32},
        {ir::SetOf(ir::TypeStr), "s0", "key_error_str_elem", 32, 32},
        {ir::MapOf(ir::TypeBool, ir::TypeFile), "b2", "key_error_bool_key", 40, 24},
        {ir::SetOf(ir::TypeBool), "b0", "key_error_bool_elem", 24, 24},
        {ir::MapOf(ir::TypeInt, ir::ListOf(ir::TypeStr)), "i1", "key_error_num_key", 32, 24},
        {ir::MapOf(ir::TypeByte, ir::TypeFolder), "i2", "key_error_num_key", 40, 24},
        {ir::SetOf(ir::TypeByte), "i0", "key_error_num_elem", 24, 24},
    };
    for (const Case& c : cases) {
        const layout l = layoutOf(c.type);
        EXPECT_EQ(l.String(), c.name) << c.type.String();
        EXPECT_EQ(keyError(l.strKey, l.boolKey, l.vw), c.keyError) << c.type.String();
        EXPECT_EQ(l.esize(), c.esize) << c.type.String();
        EXPECT_EQ(l.voff(), c.voff) << c.type.String();
    }
}

TEST(Maps, GrowthDoublesAndRebuildsShrink) {
    Harness h;
    Text& t = h.t();
    stubKeyError(h, "key_error_num_elem");
    frame(h);
    intSet(h, kA, {});
    header(h, kA);
    intSet(h, kA, {10, 11, 12, 13, 14});
    header(h, kA);
    // Eight keys, seven of them removed: the next new key rebuilds the table with cap 4.
    intSet(h, kB, {1, 2, 3, 4, 5, 6, 7, 8});
    for (int64_t k : {1, 2, 3, 5, 6, 7, 8}) {
        t.Load(rdi, rbp, kB);
        t.MovImm(r8, int32_t(k));
        h.lit("pos");
        h.rt.mapCall("remove", false, false, 0);
    }
    header(h, kB);
    t.Load(rdi, rbp, kB);
    t.MovImm(r8, 1);
    h.rt.mapCall("put", false, false, 0);
    header(h, kB);
    showSet(h, kB, ir::SetOf(ir::TypeInt));
    // Removing every key and adding one again also gives cap 4.
    for (int64_t k : {4, 1}) {
        t.Load(rdi, rbp, kB);
        t.MovImm(r8, int32_t(k));
        h.lit("pos");
        h.rt.mapCall("remove", false, false, 0);
    }
    showSet(h, kB, ir::SetOf(ir::TypeInt));
    for (int64_t k : {9, 8, 7, 6, 5}) {
        t.Load(rdi, rbp, kB);
        t.MovImm(r8, int32_t(k));
        h.rt.mapCall("put", false, false, 0);
    }
    header(h, kB);
    showSet(h, kB, ir::SetOf(ir::TypeInt));
    // A key that is gone: the raiser gets the position and the key.
    t.Load(rdi, rbp, kB);
    t.MovImm(r8, 4);
    h.lit("at 7:3");
    h.rt.mapCall("remove", false, false, 0);
    Ran r = h.Run();
    ASSERT_RAN(r);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "0 0 4 7\n"
              "5 5 8 15\n"
              "1 8 8 15\n"
              "2 2 4 7\n"
              "{4, 1}\n"
              "{}\n"
              "5 5 8 15\n"
              "{9, 8, 7, 6, 5}\n"
              "at 7:3 missing 4");
}

TEST(Maps, PutOfAKeyThatIsThereKeepsItsPlace) {
    Harness h;
    Text& t = h.t();
    frame(h);
    const ir::Type m = ir::MapOf(ir::TypeInt, ir::TypeInt);
    t.LeaRIP(rdx, h.rt.release(m));
    h.rt.mapCall("new", false, false, 1);
    t.Store(rbp, kA, rax);
    for (auto [k, v] : std::vector<std::pair<int, int>>{{1, 10}, {2, 20}, {1, 11}}) {
        t.Load(rdi, rbp, kA);
        t.MovImm(r8, k);
        t.MovImm(r12, v);
        h.rt.mapCall("put", false, false, 1);
        // rdx and, for a replaced key, the old value.
        t.Push(rax);
        t.Mov(rax, rdx);
        h.rt.call("show_int");
        h.print(" ");
        t.Pop(rax);
        h.rt.call("show_int");
        h.print("\n");
    }
    t.Load(rax, rbp, kA);
    h.rt.call(h.rt.show(m));
    h.rt.call("newline");
    header(h, kA);
    Ran r = h.Run();
    ASSERT_RAN(r);
    // The first two lines' second numbers are whatever rax held: only the third is specified.
    ASSERT_GE(r.out.size(), 2u);
    const size_t third = r.out.find("1 10\n");
    EXPECT_NE(third, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(third), "1 10\n{1: 11, 2: 20}\n2 2 4 7\n");
}

// Set operations on sets of ints, each displayed.
TEST(Sets, UnionIntersectDiff) {
    struct Case {
        const char* op;
        std::vector<int64_t> a, b;
        std::string want;
    };
    const Case cases[] = {
        {"union", {1, 2}, {2, 3}, "{1, 2, 3}"},
        {"intersect", {3, 1, 2}, {2, 3}, "{3, 2}"},
        {"diff", {1, 2, 3}, {2}, "{1, 3}"},
        {"union", {}, {}, "{} 0 0 4 7"},
        {"intersect", {}, {}, "{} 0 0 4 7"},
        {"diff", {5, 6}, {}, "{5, 6}"},
        {"intersect", {5, 6}, {7}, "{}"},
        {"union", {-1, 9, 4, 8, 0, 3}, {4, 100, -1}, "{-1, 9, 4, 8, 0, 3, 100}"},
    };
    Harness h(true);
    Text& t = h.t();
    frame(h);
    const ir::Type set = ir::SetOf(ir::TypeInt);
    std::string want;
    for (const Case& c : cases) {
        intSet(h, kA, c.a);
        intSet(h, kB, c.b);
        t.Load(rdi, rbp, kA);
        t.Load(rsi, rbp, kB);
        h.rt.mapCall(c.op, false, false, 0);
        t.Store(rbp, kR, rax);
        t.Load(rax, rbp, kR);
        h.rt.call(h.rt.show(set));
        if (c.a.empty() && c.b.empty()) {
            h.print(" ");
            header(h, kR);
        } else {
            h.rt.call("newline");
        }
        for (int32_t s : {kA, kB, kR}) {
            t.Load(rax, rbp, s);
            h.rt.call("unref");
        }
        want += c.want + "\n";
    }
    t.LoadRIP(rax, "mivo_live");
    h.printInt();
    EXPECT_PRINTS(h, want + "0\n");
}

// A str element in both sets: the union takes one reference of its own, and releasing all
// three sets frees everything.
TEST(Sets, UnionOfStringsTakesOneReference) {
    Harness h(true);
    Text& t = h.t();
    frame(h);
    const ir::Type set = ir::SetOf(ir::TypeStr);
    auto newSet = [&](int32_t slot) {
        t.LeaRIP(rdx, h.rt.setRelease(true, false, 0));
        h.rt.mapCall("new", true, false, 0);
        t.Store(rbp, slot, rax);
    };
    auto put = [&](int32_t slot, const std::string& text, bool shared) {
        if (shared) {
            t.Load(rax, rbp, kStr);
            h.rt.call("ref");
            t.Load(r8, rbp, kStr);
            t.MovImm(r9, 6);
        } else {
            h.lit(text);
            h.rt.call("make_str");
            t.Mov(r8, rax);
            t.Mov(r9, rdx);
        }
        t.Load(rdi, rbp, slot);
        h.rt.mapCall("put", true, false, 0);
    };
    h.lit("shared");
    h.rt.call("make_str");
    t.Store(rbp, kStr, rax);
    newSet(kA);
    newSet(kB);
    put(kA, "a1", false);
    put(kA, "", true);
    put(kB, "", true);
    put(kB, "b1", false);
    // The creator's own reference goes; a and b hold one each.
    t.Load(rax, rbp, kStr);
    h.rt.call("unref");
    for (const char* op : {"union", "intersect", "diff"}) {
        t.Load(rdi, rbp, kA);
        t.Load(rsi, rbp, kB);
        h.rt.mapCall(op, true, false, 0);
        t.Store(rbp, kR, rax);
        h.rt.call(h.rt.show(set));
        h.print(" ");
        t.Load(rax, rbp, kStr);
        t.Load(rax, rax, -8);
        h.printInt();
        t.Load(rax, rbp, kR);
        h.rt.call("unref");
    }
    dropBothAndCountLive(h);
    EXPECT_PRINTS(h,
                  "{\"a1\", \"shared\", \"b1\"} 3\n"
                  "{\"shared\"} 3\n"
                  "{\"a1\"} 2\n"
                  "0\n");
}

// A copy holds only the live entries, packed, with its own references to str keys and values.
TEST(Maps, CopyOfLiveEntries) {
    Harness h(true);
    Text& t = h.t();
    stubKeyError(h, "key_error_str_key");
    frame(h);
    const ir::Type m = ir::MapOf(ir::TypeStr, ir::TypeStr);
    t.LeaRIP(rdx, h.rt.release(m));
    h.rt.mapCall("new", true, false, 2);
    t.Store(rbp, kA, rax);
    for (const char* k : {"x", "y", "z"}) {
        h.lit(k);
        h.rt.call("make_str");
        t.Mov(r8, rax);
        t.Mov(r9, rdx);
        t.Push(r8);
        t.Push(r9);
        h.lit(std::string(k) + k);
        h.rt.call("make_str");
        t.Mov(r12, rax);
        t.Mov(r13, rdx);
        t.Pop(r9);
        t.Pop(r8);
        t.Load(rdi, rbp, kA);
        h.rt.mapCall("put", true, false, 2);
    }
    h.lit("y");
    t.Mov(r8, rsi);
    t.Mov(r9, rdx);
    t.Load(rdi, rbp, kA);
    h.lit("pos");
    h.rt.mapCall("remove", true, false, 2);
    // The removed entry's key and value are the caller's to release.
    t.Push(rax);
    t.Load(rax, rax, 16);
    h.rt.call("unref");
    t.Pop(rax);
    t.Load(rax, rax, 32);
    h.rt.call("unref");
    t.Load(rdi, rbp, kA);
    t.LeaRIP(rdx, h.rt.release(m));
    t.MovImm(r8, 1);
    h.rt.mapCall("copy", true, false, 2);
    t.Store(rbp, kB, rax);
    header(h, kB);
    t.Load(rax, rbp, kB);
    h.rt.call(h.rt.show(m));
    h.rt.call("newline");
    // The first key: the map's reference and the copy's.
    t.Load(rax, rbp, kB);
    t.Load(rax, rax, 0);
    t.Load(rax, rax, 16);
    t.Load(rax, rax, -8);
    h.printInt();
    dropBothAndCountLive(h);
    EXPECT_PRINTS(h, "2 2 2 0\n{\"x\": \"xx\", \"z\": \"zz\"}\n2\n0\n");
}

}  // namespace
}  // namespace mivo::codegen
