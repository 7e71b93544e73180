#pragma once
// Types as plain integers: 17 fixed basic numbers, and every composite type (list, map, set,
// obj, function, trait, optional) interned once into a process-wide table and named by 17 plus
// its index there, so equal types are equal numbers. Objs, traits and function signatures keep
// records in registries of their own. All six registries belong to the process: they only
// grow, each has its own lock, and concurrent compilations share them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lexer/token.h"

namespace mivo::ir {

struct Obj;
struct Trait;
struct FuncSig;
struct Composite;

// Kinds of composite entries.
enum CompositeKind : int64_t {
    KindList = 0,
    KindMap = 1,
    KindSet = 2,
    KindObj = 3,
    KindFunc = 4,
    KindTrait = 5,
    KindOptional = 6,
};

// A type number. It converts to and from int64_t freely, so it can sit in any instruction
// field and be compared as one integer.
struct Type {
    int64_t n = 0;

    constexpr Type() = default;
    constexpr Type(int64_t v) : n(v) {}
    constexpr operator int64_t() const { return n; }

    // The entry of a composite type (17 and up); any other number is a fault of the compiler.
    ir::Composite Composite() const;
    // Whether the number is a composite of that kind; false for basic types, -1 and -2.
    bool IsKind(CompositeKind kind) const;
    bool IsList() const { return IsKind(KindList); }
    bool IsMap() const { return IsKind(KindMap); }
    bool IsSet() const { return IsKind(KindSet); }
    bool IsObj() const { return IsKind(KindObj); }
    bool IsFunc() const { return IsKind(KindFunc); }
    bool IsTrait() const { return IsKind(KindTrait); }
    bool IsOptional() const { return IsKind(KindOptional); }
    bool Hashed() const { return IsMap() || IsSet(); }

    // The entry's elem and key fields, without a kind check (a set's Key is its element, an
    // obj's, function's or trait's Key its registry index).
    Type Elem() const;
    Type Key() const;
    // Parameters and result of a function type; the registry's own record.
    const FuncSig& Sig() const;
    // The registry record of an obj or trait type; records are filled by the compilation that
    // registered them.
    ir::Obj* Obj() const;
    ir::Trait* Trait() const;
    // An obj type that declares the trait type.
    bool Is(Type trait) const;
    // An obj type standing for a tuple or an optional's box.
    bool IsTuple() const;
    // Words of all fields of an obj type.
    int64_t ObjWords() const;

    // 2 for str, file and folder (address and length), 1 for everything else.
    int64_t Words() const;
    // Reference-counted values: everything but int, byte, bool, float, the date types, -1, -2.
    bool Counted() const;
    bool CanBeKey() const;
    bool IsDate() const;
    bool IsNumber() const;

    // For an optional: whether its values live in a box object (an uncounted element, or a
    // two-word one); other optionals hold the element's own reference, nil being null.
    bool Boxed() const;
    // For an optional: the type its values have at run time (the box, or the element).
    Type Runtime() const;
    // For an optional: its box obj type, made once per optional type.
    Type Box() const;

    // The type as messages and listings write it: "[int]", "{str: int}", "?float",
    // "fn(int, str): bool", an obj's or trait's name.
    std::string String() const;
    // The plural used in messages: "strings", "lists", "Point objects", "ints".
    std::string Plural() const;
    // "map", "set", or "list" for anything else.
    std::string KindName() const;
};

// The basic types and the markers.
inline constexpr Type TypeInt{0};
inline constexpr Type TypeByte{1};
inline constexpr Type TypeBool{2};
inline constexpr Type TypeStr{3};
inline constexpr Type TypeFloat{4};
inline constexpr Type TypeError{5};
inline constexpr Type TypeFile{6};
inline constexpr Type TypeJSON{7};
inline constexpr Type TypeDate{8};
inline constexpr Type TypeTime{9};
inline constexpr Type TypeDatetime{10};
inline constexpr Type TypeBuffer{11};
inline constexpr Type TypeTCP{12};
inline constexpr Type TypeHandle{13};
inline constexpr Type TypeFolder{14};
inline constexpr Type TypeProcess{15};
inline constexpr Type TypeVec{16};
inline constexpr int64_t kBasicTypes = 17;
// The wanted type when any will do.
inline constexpr Type NoType{-1};
// The result of a function that gives nothing.
inline constexpr Type NoValue{-2};
// What inference gives convert(...) until the context fixes the type it converts to.
inline constexpr Type OpenConvert{-3};

// The 17 basic names in number order.
extern const std::string_view kBasicNames[kBasicTypes];

// One entry of the composite table; equal entries are the same type.
struct Composite {
    int64_t kind = 0;
    int64_t key = 0;
    int64_t elem = 0;

    bool operator==(const Composite&) const = default;
};

struct FuncSig {
    std::vector<Type> Params;
    Type Result = NoValue;
};

// A field's fixed default.
struct ObjDefault {
    int64_t Num = 0;     // int, byte, bool, date-like value, a float's bits, or a function index
    std::string Str;     // a str default, or a function's name
    bool Empty = false;  // an empty list, map, set or buffer
    std::map<int64_t, ObjDefault> Fields;  // a default written as an obj literal, by field
    Type Obj = 0;  // with Fields: the literal's obj type when the field's type is a trait
};

struct ObjField {
    std::string Name;
    ir::Type Type = 0;
    int64_t Offset = 0;  // first word, counted from the first field
    std::optional<ObjDefault> Default;
    lexer::Pos Pos;
    std::string Doc;
    bool Unshown = false;  // left out when the object is displayed: it holds a credential
};

struct Obj {
    std::string Name;
    std::vector<ObjField> Fields;
    std::map<std::string, int64_t> Methods;  // method name to function index
    bool HasInit = false;
    bool Pub = false;
    int64_t File = 0;  // the declaring module
    std::vector<Type> Traits;
    bool Opaque = false;  // a library obj whose fields are hidden outside library modules
    bool Tuple = false;   // tuples, optional boxes and lambda environments
    std::string Doc;
};

struct TraitMethod {
    std::string Name;
    std::vector<Type> Params;
    std::vector<std::string> ParamNames;
    Type Result = NoValue;
    lexer::Pos Pos;
    std::vector<std::string> Defaults;  // source texts of parameter defaults
    int64_t Code = 0;                   // 0, or 1 plus the function the trait gives for the method

    // "fn name(a: int, b: str = \"x\"): bool"
    std::string Signature() const;
};

struct Trait {
    std::string Name;
    std::vector<TraitMethod> Methods;
    bool Pub = false;
    int64_t File = 0;
    std::vector<Type> Impls;  // obj types that declare this trait
    lexer::Pos Pos;
};

// The number of an entry, appending it when the table does not hold it yet.
Type Intern(Composite entry);
inline Type ListOf(Type elem) {
    return Intern({KindList, 0, elem});
}
inline Type MapOf(Type key, Type value) {
    return Intern({KindMap, key, value});
}
inline Type SetOf(Type elem) {
    return Intern({KindSet, elem, elem});
}
inline Type OptionOf(Type elem) {
    return Intern({KindOptional, 0, elem});
}
// The one function type of a signature.
Type FuncOf(const std::vector<Type>& params, Type result);
// A new obj or trait type for the record, even for a name already registered. The registry
// owns the record from here on; the caller fills it through Type::Obj and Type::Trait.
Type RegisterObj(std::unique_ptr<ir::Obj> obj);
Type RegisterTrait(std::unique_ptr<ir::Trait> trait);
// The one obj type standing for a tuple of these element types.
Type TupleType(const std::vector<Type>& elems);

// How many composite types exist so far; a number n is a known type when it is basic or
// below kBasicTypes + CompositeCount().
int64_t CompositeCount();
// The number of obj records registered so far (tuples and boxes included).
int64_t ObjCount();
bool Known(Type t);

}  // namespace mivo::ir

template <>
struct std::hash<mivo::ir::Type> {
    size_t operator()(mivo::ir::Type t) const noexcept { return std::hash<int64_t>()(t.n); }
};
