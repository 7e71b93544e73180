/*
 * Checks the type numbers of ir/types.h: what basic types answer, that equal shapes get equal
 * numbers, how types read as text, how optionals, tuples, objs and traits are represented, and
 * which questions throw. The registries are shared by the whole process and only grow, so entries
 * made by one test are still there in the next. For that reason composite types are compared with
 * each other or with the current count, not with fixed numbers. The last two tests intern and
 * register from several threads at once and look at the results after joining them.
 */
#include "ir/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <thread>

#include "ir/fault.h"
#include "support/format.h"

namespace mivo::ir {
namespace {

// A second call with the same name gives a different type, so a test that needs one obj twice has
// to keep the returned number.
Type newObj(const std::string& name, std::vector<Type> traits = {}) {
    auto obj = std::make_unique<Obj>();
    obj->Name = name;
    obj->Traits = std::move(traits);
    return RegisterObj(std::move(obj));
}

// Only the name is filled in; Methods and Impls stay empty, and the tests ask such traits for no
// more than their name, their kind and Is.
Type newTrait(const std::string& name) {
    auto trait = std::make_unique<Trait>();
    trait->Name = name;
    return RegisterTrait(std::move(trait));
}

TEST(Types, BasicTypes) {
    struct Case {
        Type t;
        std::string name;
        int64_t words;
        bool counted;
        bool key;
    };
    // Being counted and being a key are separate properties: str is both, float is neither, and
    // date is a key without being counted.
    const Case cases[] = {
        {TypeInt, "int", 1, false, true},           {TypeByte, "byte", 1, false, true},
        {TypeBool, "bool", 1, false, true},         {TypeStr, "str", 2, true, true},
        {TypeFloat, "float", 1, false, false},      {TypeError, "error", 1, true, false},
        {TypeFile, "file", 2, true, false},         {TypeJSON, "json", 1, true, false},
        {TypeDate, "date", 1, false, true},         {TypeTime, "time", 1, false, true},
        {TypeDatetime, "datetime", 1, false, true}, {TypeBuffer, "buffer", 1, true, false},
        {TypeTCP, "tcp", 1, true, false},           {TypeHandle, "handle", 1, true, false},
        {TypeFolder, "folder", 2, true, false},     {TypeProcess, "process", 1, true, false},
        {TypeVec, "vec", 1, true, false},
    };
    // This has to stop the test when it fails: the loop below indexes cases up to kBasicTypes, so
    // a shorter table would be read past its end.
    ASSERT_EQ(std::size(cases), static_cast<size_t>(kBasicTypes));
    for (int64_t i = 0; i < kBasicTypes; i++) {
        const Case& c = cases[i];
        // Row i must describe type i, which ties the constants, their order in the table above and
        // the order of kBasicNames together.
        EXPECT_EQ(c.t, i);
        EXPECT_EQ(c.t.String(), c.name);
        EXPECT_EQ(kBasicNames[i], c.name);
        EXPECT_EQ(c.t.Words(), c.words) << c.name;
        EXPECT_EQ(c.t.Counted(), c.counted) << c.name;
        EXPECT_EQ(c.t.CanBeKey(), c.key) << c.name;
        EXPECT_FALSE(c.t.IsList() || c.t.IsMap() || c.t.IsSet() || c.t.IsObj() || c.t.IsFunc() ||
                     c.t.IsTrait() || c.t.IsOptional() || c.t.Hashed())
            << c.name;
    }
    EXPECT_TRUE(TypeDatetime.IsDate());
    EXPECT_FALSE(TypeInt.IsDate());
    EXPECT_TRUE(TypeByte.IsNumber());
    EXPECT_TRUE(TypeFloat.IsNumber());
    EXPECT_FALSE(TypeBool.IsNumber());
    // The markers are negative and have no composite entry, so the kind questions must answer
    // false for them instead of looking one up.
    for (Type marker : {NoType, NoValue}) {
        EXPECT_FALSE(marker.Counted());
        EXPECT_FALSE(marker.CanBeKey());
        EXPECT_FALSE(marker.IsList() || marker.IsOptional() || marker.IsObj());
        EXPECT_EQ(marker.Words(), 1);
    }
}

TEST(Types, InterningGivesOneNumberPerShape) {
    EXPECT_EQ(ListOf(TypeInt), ListOf(TypeInt));
    // Both entries hold int as key and as elem, {KindSet, int, int} and {KindMap, int, int}, so
    // the kind alone keeps them apart.
    EXPECT_NE(SetOf(TypeInt), MapOf(TypeInt, TypeInt));
    EXPECT_NE(ListOf(TypeInt), ListOf(TypeByte));
    EXPECT_EQ(MapOf(TypeStr, ListOf(TypeInt)), MapOf(TypeStr, ListOf(TypeInt)));
    const Type set = SetOf(TypeDate);
    EXPECT_EQ(set.Key(), TypeDate);
    EXPECT_EQ(set.Elem(), TypeDate);
    EXPECT_TRUE(set.IsSet() && set.Hashed());
    const Type map = MapOf(TypeStr, TypeFloat);
    EXPECT_TRUE(map.IsMap() && map.Hashed());
    EXPECT_EQ(map.Key(), TypeStr);
    EXPECT_EQ(map.Elem(), TypeFloat);
    EXPECT_EQ(map.Composite(), (Composite{KindMap, TypeStr, TypeFloat}));
    // A map takes one word however wide its parts are: the str key's two words do not count here.
    EXPECT_EQ(map.Words(), 1);
    EXPECT_TRUE(map.Counted());
    EXPECT_FALSE(map.CanBeKey());
    // An entry written by hand meets the one from ListOf only because its key is 0 as well;
    // another key would make it a different entry.
    EXPECT_EQ(Intern({KindList, 0, TypeInt}), ListOf(TypeInt));
}

TEST(Types, Texts) {
    struct Case {
        Type t;
        std::string want;
    };
    // The cases cover nesting in both directions, a missing result (no colon after the
    // parenthesis), a box that reads like its optional, and obj names that are written as
    // registered, dot included.
    const Case cases[] = {
        {ListOf(TypeStr), "[str]"},
        {MapOf(TypeStr, TypeInt), "{str: int}"},
        {ListOf(MapOf(TypeStr, ListOf(TypeInt))), "[{str: [int]}]"},
        {SetOf(TypeDate), "{date}"},
        {OptionOf(TypeFloat), "?float"},
        {OptionOf(ListOf(TypeInt)), "?[int]"},
        {FuncOf({TypeInt, TypeStr}, TypeBool), "fn(int, str): bool"},
        {FuncOf({}, NoValue), "fn()"},
        {FuncOf({TypeInt}, NoValue), "fn(int)"},
        {FuncOf({FuncOf({TypeInt}, TypeStr)}, ListOf(TypeStr)), "fn(fn(int): str): [str]"},
        {ListOf(FuncOf({}, OptionOf(TypeInt))), "[fn(): ?int]"},
        {TupleType({TypeInt, TypeStr}), "(int, str)"},
        {OptionOf(TypeInt).Box(), "?int"},
        {newObj("Point"), "Point"},
        {newTrait("Shape"), "Shape"},
        {MapOf(TypeInt, newObj("geo.Point")), "{int: geo.Point}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.t.String(), c.want);
    // Messages format a type by its text.
    EXPECT_EQ(support::Format("got %s, want %s", MapOf(TypeStr, TypeInt), TypeBool),
              "got {str: int}, want bool");
}

TEST(Types, FunctionTypesAreInternedBySignature) {
    const Type f = FuncOf({TypeInt, TypeStr}, TypeBool);
    EXPECT_EQ(FuncOf({TypeInt, TypeStr}, TypeBool), f);
    // The result, its absence and the order of the parameters each count towards the identity of a
    // signature.
    EXPECT_NE(FuncOf({TypeInt, TypeStr}, TypeInt), f);
    EXPECT_NE(FuncOf({TypeInt, TypeStr}, NoValue), f);
    EXPECT_NE(FuncOf({TypeStr, TypeInt}, TypeBool), f);
    EXPECT_TRUE(f.IsFunc());
    EXPECT_EQ(f.Sig().Params, (std::vector<Type>{TypeInt, TypeStr}));
    EXPECT_EQ(f.Sig().Result, TypeBool);
    // The key must keep the parameters apart: (1, 23) and (12, 3) are different signatures.
    const Type a = FuncOf({Type(1), Type(23)}, NoValue);
    // Run together without a separator, both lists would read 123. The number 23 lies in the
    // composite range (23 - 17 = entry 6), but what that entry holds does not matter, since the
    // numbers are only compared.
    const Type b = FuncOf({Type(12), Type(3)}, NoValue);
    EXPECT_NE(a, b);
    EXPECT_EQ(b.Sig().Params, (std::vector<Type>{Type(12), Type(3)}));
    // No parameters is not one parameter of the result's number.
    EXPECT_NE(FuncOf({}, TypeInt), FuncOf({TypeInt}, NoValue));
}

TEST(Types, OptionalsAndBoxes) {
    struct Case {
        Type elem;
        bool boxed;
    };
    const Type point = newObj("BoxPoint");
    // Boxed are the uncounted elements (int, date, float) and the two-word ones (str, file,
    // folder). The rest are single counted references, and that includes ?int, so an optional of
    // an optional gets no second box.
    const Case cases[] = {{TypeStr, true},          {TypeInt, true},           {TypeDate, true},
                          {TypeFile, true},         {TypeFolder, true},        {TypeFloat, true},
                          {ListOf(TypeInt), false}, {TypeError, false},        {TypeJSON, false},
                          {point, false},           {OptionOf(TypeInt), false}};
    for (const Case& c : cases) {
        const Type opt = OptionOf(c.elem);
        EXPECT_TRUE(opt.IsOptional());
        EXPECT_TRUE(opt.Counted()) << opt.String();
        EXPECT_EQ(opt.Boxed(), c.boxed) << opt.String();
        if (c.boxed) {
            const Type box = opt.Runtime();
            EXPECT_EQ(box, opt.Box());
            EXPECT_TRUE(box.IsObj() && box.IsTuple());
            EXPECT_EQ(box.String(), opt.String());
            // Stops the test when the box has no field or several, because the lines below read
            // Fields[0].
            ASSERT_EQ(box.Obj()->Fields.size(), 1u);
            EXPECT_EQ(box.Obj()->Fields[0].Name, "value");
            EXPECT_EQ(box.Obj()->Fields[0].Type, c.elem);
            EXPECT_EQ(box.Obj()->Fields[0].Offset, 0);
            // With one field at offset 0 the box is as wide as its element: 1 word for ?int, 2 for
            // ?str.
            EXPECT_EQ(box.ObjWords(), c.elem.Words());
        } else {
            // For an optional of ?int this gives ?int itself, not the box of ?int: only one layer
            // is taken off.
            EXPECT_EQ(opt.Runtime(), c.elem);
        }
    }
    const Type box = OptionOf(TypeInt).Runtime();
    EXPECT_EQ(box.String(), "?int");
    EXPECT_TRUE(box.Obj()->Methods.empty());
    EXPECT_FALSE(box.Obj()->Pub || box.Obj()->HasInit || box.Obj()->Opaque);
}

TEST(Types, Tuples) {
    const Type t = TupleType({TypeStr, TypeInt, TypeFolder});
    EXPECT_EQ(TupleType({TypeStr, TypeInt, TypeFolder}), t);
    EXPECT_NE(TupleType({TypeStr, TypeInt}), t);
    EXPECT_TRUE(t.IsObj() && t.IsTuple());
    EXPECT_EQ(t.String(), "(str, int, folder)");
    // str takes 2 words, int 1 and folder 2, which makes 5.
    EXPECT_EQ(t.ObjWords(), 5);
    const Obj* obj = t.Obj();
    ASSERT_EQ(obj->Fields.size(), 3u);
    // Fields are named by position and start where the one before ends: the str fills words 0 and
    // 1, the int word 2, and the folder starts at 3.
    const std::pair<std::string, int64_t> want[] = {{"0", 0}, {"1", 2}, {"2", 3}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(obj->Fields[i].Name, want[i].first);
        EXPECT_EQ(obj->Fields[i].Offset, want[i].second);
    }
    EXPECT_EQ(obj->Fields[2].Type, TypeFolder);
    // Tuple keys keep element numbers apart.
    EXPECT_NE(TupleType({Type(1), Type(23)}), TupleType({Type(12), Type(3)}));
    // Registering an obj of the same name makes another type that is no tuple.
    auto same = std::make_unique<Obj>();
    // The record's Tuple flag stays false here, and its text is the same as the real tuple's. A
    // type's text therefore can't identify it; only the number can.
    same->Name = "(str, int, folder)";
    const Type other = RegisterObj(std::move(same));
    EXPECT_NE(other, t);
    EXPECT_FALSE(other.IsTuple());
    EXPECT_EQ(other.String(), t.String());
}

TEST(Types, ObjsAndTraits) {
    const Type shape = newTrait("Shape");
    const Type named = newTrait("Named");
    const Type circle = newObj("Circle", {shape});
    EXPECT_NE(newObj("Circle"), circle);
    EXPECT_TRUE(circle.IsObj());
    EXPECT_TRUE(shape.IsTrait());
    EXPECT_TRUE(circle.Is(shape));
    EXPECT_FALSE(circle.Is(named));
    // Asking a type that is no obj gives false and does not throw, and a trait does not count as
    // declaring itself.
    EXPECT_FALSE(TypeInt.Is(shape));
    EXPECT_FALSE(ListOf(TypeInt).Is(shape));
    EXPECT_FALSE(shape.Is(shape));
    EXPECT_FALSE(circle.IsTuple());
    // Records are filled after registration, through the type.
    circle.Obj()->Fields.push_back(ObjField{"r", TypeFloat, 0, std::nullopt, {}, ""});
    // Offsets are given by hand: r fills word 0, so label starts at 1 and, as a str, takes two
    // words, for 3 in all.
    circle.Obj()->Fields.push_back(ObjField{"label", TypeStr, 1, std::nullopt, {}, ""});
    EXPECT_EQ(circle.ObjWords(), 3);
    EXPECT_EQ(shape.Trait()->Name, "Shape");
}

TEST(Types, PluralsAndKindNames) {
    struct Case {
        Type t;
        std::string plural;
        std::string kind;
    };
    // The plural is not always the name plus an s: str becomes strings and process becomes
    // processes, while objs and tuples get the word objects after their name. In the last column
    // "list" is also the fallback, which is why int and error show it.
    const Case cases[] = {
        {ListOf(TypeInt), "lists", "list"},
        {TypeInt, "ints", "list"},
        {TypeStr, "strings", "list"},
        {TypeFloat, "floats", "list"},
        {MapOf(TypeStr, TypeInt), "maps", "map"},
        {SetOf(TypeInt), "sets", "set"},
        {newObj("Point"), "Point objects", "list"},
        {TupleType({TypeInt, TypeStr}), "(int, str) objects", "list"},
        {TypeTCP, "tcp connections", "list"},
        {TypeProcess, "processes", "list"},
        {TypeVec, "vecs", "list"},
        {TypeHandle, "handles", "list"},
        {FuncOf({}, NoValue), "functions", "list"},
        {OptionOf(TypeInt), "?ints", "list"},
        {newTrait("Shape"), "Shapes", "list"},
        {TypeError, "errors", "list"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.t.Plural(), c.plural);
        EXPECT_EQ(c.t.KindName(), c.kind) << c.t.String();
    }
}

TEST(Types, WrongQuestionsAreFaults) {
    const Type list = ListOf(TypeInt);
    EXPECT_THROW(TypeInt.Composite(), InternalError);
    // 16 is the highest basic number, the last one before the composite range begins.
    EXPECT_THROW(Type(16).Elem(), InternalError);
    EXPECT_THROW(Type(kBasicTypes + CompositeCount() + 100).Composite(), InternalError);
    // The list does have an entry, but of another kind. The accessors of records check the kind
    // and throw, where Elem and Key would simply return the fields.
    EXPECT_THROW(list.Obj(), InternalError);
    EXPECT_THROW(list.Sig(), InternalError);
    EXPECT_THROW(list.Trait(), InternalError);
    EXPECT_THROW(list.Box(), InternalError);
    EXPECT_THROW(newObj("P").Sig(), InternalError);
    try {
        TypeStr.Composite();
    } catch (const InternalError& e) {
        // The message gives the plain number, 3 for str, not the type's name.
        EXPECT_EQ(e.Text(), "type 3 is not a composite type");
    }
    // A listing asks for texts of whatever numbers it meets; those never throw.
    EXPECT_EQ(Type(kBasicTypes + CompositeCount() + 100).String().rfind("Type(", 0), 0u);
    // Known numbers run from 0 to kBasicTypes + CompositeCount() - 1, so this is the first unknown
    // one. That holds because nothing is interned between the two calls.
    EXPECT_FALSE(Known(Type(kBasicTypes + CompositeCount())));
    EXPECT_TRUE(Known(list));
    EXPECT_FALSE(Known(NoType));
}

TEST(Types, TraitMethodSignature) {
    TraitMethod m;
    m.Name = "area";
    // Result starts as NoValue, so a method with nothing but a name prints neither parameters nor
    // a colon.
    EXPECT_EQ(m.Signature(), "fn area()");
    m.Params = {TypeFloat, TypeStr};
    m.ParamNames = {"scale", "unit"};
    // Defaults runs parallel to Params and ParamNames, and an empty text means the parameter has
    // no default. The texts are source code, so a str default carries its own quotes.
    m.Defaults = {"", "\"cm\""};
    m.Result = TypeFloat;
    EXPECT_EQ(m.Signature(), "fn area(scale: float, unit: str = \"cm\"): float");
}

// Shape i of a family of types that several threads build in different orders.
struct Shape {
    Type list, map, fn, tuple, box;
};

Shape build(int i) {
    Type t = Type(i % kBasicTypes);
    // Wraps the basic type zero to three times, list and map in turn. For i = 40, 40 % 17 = 6
    // gives file and 40 / 17 % 4 = 2 gives two rounds: [file], then {str: [file]}. The start type
    // repeats every 68 numbers, so threads also meet the same shapes under different i.
    for (int d = 0; d < i / kBasicTypes % 4; d++) t = d % 2 ? MapOf(TypeStr, t) : ListOf(t);
    Shape s;
    s.list = ListOf(t);
    s.map = MapOf(TypeInt, s.list);
    s.fn = FuncOf({t, s.map}, i % 3 ? s.list : NoValue);
    s.tuple = TupleType({t, s.fn});
    s.box = OptionOf(s.tuple).Runtime();  // an obj element: the optional holds it directly
    // Replaces the tuple when t itself needs a box, so that the making of boxes is raced too. This
    // happens only for unwrapped basic types, since lists and maps are held directly.
    if (OptionOf(t).Boxed()) s.box = OptionOf(t).Box();
    return s;
}

TEST(Types, ConcurrentInterningAgrees) {
    constexpr int kThreads = 8;
    constexpr int kShapes = 300;
    // All rows are sized before the threads start and each thread writes only to its own, so the
    // results need no lock.
    std::vector<std::vector<Shape>> got(kThreads, std::vector<Shape>(kShapes));
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; th++) {
        // th is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, th] {
            std::vector<int> order(kShapes);
            for (int i = 0; i < kShapes; i++) order[i] = i;
            // Seeding with the thread's number gives the threads different orders that are the
            // same on every run.
            std::mt19937 rng(th);
            std::shuffle(order.begin(), order.end(), rng);
            // Holds each thread until all eight have arrived, so that their work overlaps instead
            // of running one after the other.
            start.arrive_and_wait();
            for (int i : order) {
                got[th][i] = build(i);
                // Objs registered at the same time always get types of their own.
                newObj("Racer");
            }
        });
    }
    for (auto& t : threads) t.join();
    // Taken after the joins, when the racing objs have all been added, and before the rebuild
    // below, which must leave it unchanged.
    const int64_t count = CompositeCount();
    for (int i = 0; i < kShapes; i++) {
        const Shape again = build(i);
        for (int th = 0; th < kThreads; th++) {
            const Shape& s = got[th][i];
            EXPECT_EQ(s.list, again.list);
            EXPECT_EQ(s.map, again.map);
            EXPECT_EQ(s.fn, again.fn);
            EXPECT_EQ(s.tuple, again.tuple);
            EXPECT_EQ(s.box, again.box);
        }
        EXPECT_EQ(again.map.String(), "{int: " + again.list.String() + "}");
        const std::string fn = again.fn.String();
        EXPECT_EQ(fn.rfind("fn(", 0), 0u) << fn;
        EXPECT_EQ(again.tuple.Obj()->Fields[1].Type, again.fn);
    }
    // Building every shape again made nothing new: each shape was interned exactly once.
    EXPECT_EQ(CompositeCount(), count);
}

TEST(Types, ConcurrentObjRegistrationGivesDistinctTypes) {
    constexpr int kThreads = 6;
    constexpr int kEach = 200;
    std::vector<std::vector<Type>> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; th++) {
        threads.emplace_back([&, th] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; i++) {
                // The name encodes thread and position, so a record that ended up under another
                // thread's number would show in the comparison below.
                got[th].push_back(newObj("T" + std::to_string(th) + "_" + std::to_string(i)));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<Type> all;
    for (int th = 0; th < kThreads; th++) {
        for (int i = 0; i < kEach; i++) {
            // Each type reaches the record its own thread registered.
            EXPECT_EQ(got[th][i].Obj()->Name, "T" + std::to_string(th) + "_" + std::to_string(i));
            all.push_back(got[th][i]);
        }
    }
    std::sort(all.begin(), all.end());
    // Sorting puts equal numbers side by side, so finding no equal neighbours proves all 1200
    // types distinct.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace mivo::ir
