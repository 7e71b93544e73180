/*
 * Exercises the map, set and list cells directly, without running a program, and then the display
 * of values that contain themselves. The map tests look at the entries vector as well as at find,
 * since both the order of keys and the room that removed entries take up are part of what they
 * check. Cells made with new, or returned by copy, part, walkCopy and SetOp, are owned by the
 * test, which releases them or hands them to a Value.
 */
#include "vm/collections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ir/types.h"
#include "vm/show.h"
#include "vm/value.h"

namespace mivo::vm {
namespace {

// The live keys of a map in order, as integers.
std::vector<int64_t> intKeys(const MapV& m) {
    // Reads the entries in stored order, so comparing the result checks order as well as content.
    // It suits integer keys only, as it takes the key's i.
    std::vector<int64_t> out;
    for (const Entry& e : m.entries) {
        if (!e.removed()) out.push_back(e.key.i);
    }
    return out;
}

std::string shown(const Value& v, ir::Type t) {
    Display d;
    TextWriter w;
    d.Show(w, v, t, false);
    return w.text;
}

TEST(Map, GrowsAndFindsEveryKey) {
    struct Case {
        const char* name;
        int64_t (*key)(int64_t);
    };
    // Patterns that fold well, and ones that would pile up in one probe run without the
    // scattering hash: multiples of large powers of two, and keys that differ only high up.
    const Case cases[] = {
        {"dense", [](int64_t i) { return i; }},
        {"stride 7", [](int64_t i) { return i * 7; }},
        {"negative", [](int64_t i) { return -i - 1; }},
        {"multiples of 2^20", [](int64_t i) { return i << 20; }},
        {"multiples of 2^32", [](int64_t i) { return i << 32; }},
        {"high bits only", [](int64_t i) { return i << 48; }},
    };
    // The count also keeps the widest pattern in range: 20000 << 48 is about 5.6e18, below the
    // int64 limit of about 9.2e18, while 32768 << 48 would already pass it.
    constexpr int64_t n = 20000;
    for (const Case& c : cases) {
        MapV m(false);
        for (int64_t i = 0; i < n; i++) m.set(Value(c.key(i)), Value(i));
        ASSERT_EQ(m.live, n) << c.name;
        for (int64_t i = 0; i < n; i++) {
            const MapV::Found f = m.find(Value(c.key(i)));
            ASSERT_TRUE(f.found) << c.name << " " << i;
            EXPECT_EQ(m.entries[static_cast<size_t>(f.pos)].val.i, i) << c.name;
        }
        // The loops stop before n, so key(n) follows the same pattern but was never set. It must
        // be reported missing even where it shares probe runs with stored keys.
        EXPECT_FALSE(m.find(Value(c.key(n))).found) << c.name;
        EXPECT_EQ(intKeys(m).front(), c.key(0)) << c.name;
        EXPECT_EQ(intKeys(m).back(), c.key(n - 1)) << c.name;
    }
}

TEST(Map, LargeMapsGrowRemoveAndCompact) {
    // Large enough that the entries and the index move into pages of their own.
    constexpr int64_t n = 300000;
    MapV m(true);
    for (int64_t i = 0; i < n; i++) m.set(MakeStr("k" + std::to_string(i)), Value(i));
    ASSERT_EQ(m.live, n);
    // Keeps the keys 999, 1999 and so on up to 299999, which is 300 of 300000. The position is
    // looked up right before each removal, because a removal may compact the entries and make an
    // earlier position stale.
    for (int64_t i = 0; i < n; i++) {
        if (i % 1000 != 999) m.remove(m.find(MakeStr("k" + std::to_string(i))).pos);
    }
    ASSERT_EQ(m.live, n / 1000);
    // With 300 live keys the bound is 606 entries, so this fails if the removed ones are left in
    // place.
    EXPECT_LE(m.entries.size(), static_cast<size_t>(2 * m.live + 6));
    // The survivors must come in the order they were set, so the expected number starts at 999 and
    // grows by 1000 for each live entry.
    int64_t want = 999;
    for (const Entry& e : m.entries) {
        if (e.removed()) continue;
        EXPECT_EQ(e.val.i, want);
        EXPECT_EQ(e.key.s(), "k" + std::to_string(want));
        want += 1000;
    }
    // 123999 is one of the kept keys and its neighbour 123998 was removed, so the index must agree
    // with the compacted entries.
    EXPECT_TRUE(m.find(MakeStr("k123999")).found);
    EXPECT_FALSE(m.find(MakeStr("k123998")).found);
}

TEST(Map, SettingAgainKeepsThePlace) {
    MapV m(true);
    m.set(MakeStr("x"), Value(1));
    m.set(MakeStr("y"), Value(2));
    m.set(MakeStr("x"), Value(10));
    ASSERT_EQ(m.live, 2);
    // Setting x again must overwrite its entry in place; an appended one would make three here.
    ASSERT_EQ(m.entries.size(), 2u);
    EXPECT_EQ(m.entries[0].key.s(), "x");
    EXPECT_EQ(m.entries[0].val.i, 10);
    // The empty text is a key like any other.
    m.set(Value(), Value(3));
    EXPECT_TRUE(m.find(Value()).found);
    EXPECT_FALSE(m.find(MakeStr("z")).found);
}

TEST(Map, RemovalKeepsOrderAndCompacts) {
    MapV m(false);
    for (int64_t i = 0; i < 20; i++) m.set(Value(i), Value(i * i));
    // Removes 17 of the 20 keys, enough to force compaction, and checks after each removal that
    // the key is gone.
    for (int64_t i = 0; i < 20; i++) {
        if (i == 4 || i == 11 || i == 17) continue;
        const MapV::Found f = m.find(Value(i));
        ASSERT_TRUE(f.found);
        m.remove(f.pos);
        EXPECT_FALSE(m.find(Value(i)).found) << i;
    }
    EXPECT_EQ(m.live, 3);
    EXPECT_EQ(intKeys(m), (std::vector<int64_t>{4, 11, 17}));
    // Removed entries never outnumber the live ones by more than the margin.
    EXPECT_LE(m.entries.size(), 2 * 3 + 6u);
    // Compaction moves entries, so finding each survivor with its own square shows that the index
    // follows the new positions.
    for (int64_t k : {4, 11, 17}) {
        const MapV::Found f = m.find(Value(k));
        ASSERT_TRUE(f.found) << k;
        EXPECT_EQ(m.entries[static_cast<size_t>(f.pos)].val.i, k * k);
    }
    // A key removed and set again goes to the end.
    m.remove(m.find(Value(4)).pos);
    m.set(Value(4), Value(0));
    EXPECT_EQ(intKeys(m), (std::vector<int64_t>{11, 17, 4}));
}

TEST(Map, ManyRemovalsInAProbeRunLeaveTheRestFindable) {
    // Keys that share their home slots make long runs; removing from the middle of them must
    // shift the rest back so none gets lost.
    MapV m(false);
    for (int64_t i = 0; i < 64; i++) m.set(Value(i * 16), Value(i));
    // Takes out the 22 keys whose i is a multiple of 3, leaving 42.
    for (int64_t i = 0; i < 64; i += 3) m.remove(m.find(Value(i * 16)).pos);
    for (int64_t i = 0; i < 64; i++) {
        EXPECT_EQ(m.find(Value(i * 16)).found, i % 3 != 0) << i;
    }
    // Puts the same 22 keys back, which must bring the count to 64 again with no key lost or
    // doubled.
    for (int64_t i = 0; i < 64; i += 3) m.set(Value(i * 16), Value(-i));
    EXPECT_EQ(m.live, 64);
    for (int64_t i = 0; i < 64; i++) EXPECT_TRUE(m.find(Value(i * 16)).found) << i;
}

TEST(Map, WalkCopyHoldsTheLiveEntries) {
    MapV m(true);
    m.set(MakeStr("a"), Value(1));
    m.set(MakeStr("b"), Value(2));
    m.set(MakeStr("c"), Value(3));
    m.remove(m.find(MakeStr("b")).pos);
    MapV* copy = m.walkCopy();
    // Set after the copy was made, so it must not show up there: the copy keeps a and c, and the
    // removed b was left out of its entries altogether.
    m.set(MakeStr("d"), Value(4));
    ASSERT_EQ(copy->entries.size(), 2u);
    EXPECT_EQ(copy->live, 2);
    EXPECT_EQ(copy->entries[0].key.s(), "a");
    EXPECT_EQ(copy->entries[1].key.s(), "c");
    Release(&copy->h);
}

TEST(Set, Operations) {
    struct Case {
        int op;
        std::vector<int64_t> a, b, want;
    };
    // The wanted keys are listed in result order, which follows the first set: {5, 4, 3} met with
    // {3, 4} gives {4, 3}, not {3, 4}.
    const Case cases[] = {
        {ir::SET_UNION, {1, 2}, {2, 3}, {1, 2, 3}},
        {ir::SET_UNION, {3, 1}, {2, 1}, {3, 1, 2}},
        {ir::SET_INTERSECT, {1, 2}, {2, 3}, {2}},
        {ir::SET_DIFF, {1, 2}, {2, 3}, {1}},
        {ir::SET_DIFF, {}, {2, 3}, {}},
        {ir::SET_INTERSECT, {5, 4, 3}, {3, 4}, {4, 3}},
    };
    for (const Case& c : cases) {
        MapV a(false), b(false);
        for (int64_t k : c.a) a.set(Value(k), Value());
        for (int64_t k : c.b) b.set(Value(k), Value());
        MapV* r = SetOp(c.op, a, b);
        EXPECT_EQ(intKeys(*r), c.want) << ir::String(static_cast<ir::Op>(c.op));
        EXPECT_EQ(r->live, static_cast<int64_t>(c.want.size()));
        Release(&r->h);
    }
}

TEST(List, ByteFormWidensOnlyWhenNeeded) {
    struct Case {
        const char* name;
        std::vector<Value> cells;
        // Whether the list should still be in its byte form once the cells have been added.
        bool small;
    };
    // A list stays small while its cells are ints from 0 to 255 or empty texts. One cell outside
    // that, such as 300, -1 or "x", widens the whole list, and the cells added before it must read
    // back unchanged.
    const Case cases[] = {
        {"bytes", {Value(0), Value(255), Value(7)}, true},
        {"an int above a byte", {Value(1), Value(2), Value(300)}, false},
        {"a negative int", {Value(1), Value(-1)}, false},
        {"empty texts", {Value(), Value()}, true},
        {"a text", {Value(), MakeStr("x")}, false},
    };
    for (const Case& c : cases) {
        List* l = new List;
        for (const Value& v : c.cells) l->add(v);
        EXPECT_EQ(l->small, c.small) << c.name;
        ASSERT_EQ(l->size(), c.cells.size()) << c.name;
        for (size_t k = 0; k < c.cells.size(); k++) {
            EXPECT_EQ(l->at(k).i, c.cells[k].i) << c.name;
            EXPECT_EQ(l->at(k).s(), c.cells[k].s()) << c.name;
        }
        Release(&l->h);
    }
}

TEST(List, PutCutPartAndCopy) {
    List* l = new List;
    for (int64_t k = 1; k <= 4; k++) l->add(Value(k));
    // From [1, 2, 3, 4] this gives [1, 20, 3, 4], still within bytes. The next put makes [1, 20,
    // 1000, 4] and forces the wide form, and cutting position 0 leaves [20, 1000, 4].
    l->put(1, Value(20));
    EXPECT_TRUE(l->small);
    l->put(2, Value(1000));
    EXPECT_FALSE(l->small);
    l->cut(0);
    ASSERT_EQ(l->size(), 3u);
    EXPECT_EQ(l->at(0).i, 20);
    EXPECT_EQ(l->at(1).i, 1000);
    // The end is exclusive: part(1, 3) takes positions 1 and 2, which hold 1000 and 4.
    List* part = l->part(1, 3);
    EXPECT_FALSE(part->small);
    ASSERT_EQ(part->size(), 2u);
    EXPECT_EQ(part->at(1).i, 4);
    List* copy = l->copy();
    // Changing the original after copying shows that the two share no cells.
    l->put(0, Value(0));
    EXPECT_EQ(copy->at(0).i, 20);
    std::vector<uint8_t> scratch;
    // bytes keeps the low eight bits of a cell, so 1000 comes out as 232.
    EXPECT_EQ(l->bytes(scratch), (std::vector<uint8_t>{0, 1000 & 0xFF, 4}));
    Release(&l->h);
    Release(&part->h);
    Release(&copy->h);
}

TEST(Show, ContainersThatHoldThemselves) {
    // A node whose list of children holds the node itself: display marks the repeat and ends.
    auto rec = std::make_unique<ir::Obj>();
    // The type is registered before it has fields, because the field's type, a list of nodes,
    // can't be named until the node type exists.
    rec->Name = "Node";
    const ir::Type node = ir::RegisterObj(std::move(rec));
    const ir::Type kids = ir::ListOf(node);
    node.Obj()->Fields.push_back(ir::ObjField{"kids", kids, 0, {}, {}, {}});
    ObjV* o = AllocObj(node, 1);
    List* l = new List;
    o->f()[0] = Value::Adopt(&l->h);
    // Share adds a reference for the list, while o's first reference goes to v below. Adopting
    // both times would release the node once too often.
    l->add(Value::Share(&o->h));
    const Value v = Value::Adopt(&o->h);
    EXPECT_EQ(shown(v, node), "Node {kids: [...]}");

    // The same through a map's values.
    auto rec2 = std::make_unique<ir::Obj>();
    rec2->Name = "Dir";
    const ir::Type dir = ir::RegisterObj(std::move(rec2));
    const ir::Type entries = ir::MapOf(ir::TypeStr, dir);
    dir.Obj()->Fields.push_back(ir::ObjField{"sub", entries, 0, {}, {}, {}});
    ObjV* d = AllocObj(dir, 1);
    MapV* m = new MapV(true);
    d->f()[0] = Value::Adopt(&m->h);
    m->set(MakeStr("self"), Value::Share(&d->h));
    const Value dv = Value::Adopt(&d->h);
    EXPECT_EQ(shown(dv, dir), "Dir {sub: {\"self\": ...}}");

    // Break the cycles so the objects are freed.
    l->vs.clear();
    // v and dv still own the objects here, so clearing drops just the references that lead back to
    // them. The rest is freed when the two go out of scope; without this the counts would never
    // reach zero.
    m->entries.clear();
}

}  // namespace
}  // namespace mivo::vm
