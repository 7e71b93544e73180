/*
 * Gives types their numbers and keeps the tables behind them, so that comparing two types is
 * comparing two ints. Numbers below kBasicTypes are built in; those above are kBasicTypes plus the
 * place of a Composite entry, added through Intern. For functions, objs and traits the entry's key
 * is in turn an index into a registry of full records, while tuples and boxes are objs found again
 * through maps of their own. Locks nest in one order: the tuple or box map, then a record
 * registry, then the composite table.
 */
#include "ir/types.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "ir/fault.h"
#include "ir/startup.h"
#include "support/format.h"

namespace mivo::ir {

// Indexed by type number, so the order must match the numbering of the basic types.
const std::string_view kBasicNames[kBasicTypes] = {
    "int",  "byte",     "bool",   "str", "float",  "error",  "file",    "json", "date",
    "time", "datetime", "buffer", "tcp", "handle", "folder", "process", "vec"};

namespace {

// Each step mixes in the hash so far, so that maps with key and value types swapped tend to hash
// apart. A collision costs only time, since the table still compares whole entries.
struct CompositeHash {
    size_t operator()(const Composite& c) const noexcept {
        uint64_t h = static_cast<uint64_t>(c.kind) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint64_t>(c.key) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= static_cast<uint64_t>(c.elem) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// The registries live as long as the process: they are never destroyed, so a thread still
// compiling while the process exits never meets a torn-down table.
// Every question about a type reads its entry, so reads take no lock: entries sit in chunks
// that never move, and one is written whole before the count that shows it is raised. Adding
// an entry holds the lock.
struct CompositeTable {
    static constexpr int64_t kChunk = 4096;
    static constexpr size_t kChunks = 4096;
    std::mutex mu;
    std::array<std::atomic<Composite*>, kChunks> chunks{};
    std::atomic<int64_t> count{0};
    std::unordered_map<Composite, int64_t, CompositeHash> index;

    // Needs the lock.
    void add(const Composite& entry) {
        const int64_t i = count.load(std::memory_order_relaxed);
        const size_t c = static_cast<size_t>(i / kChunk);
        if (c >= kChunks) Faultf("more than %d composite types", kChunk * int64_t(kChunks));
        Composite* chunk = chunks[c].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new Composite[kChunk];
            // Relaxed is enough here: the release store of count below publishes both the chunk
            // pointer and the entry to a reader that loads count with acquire.
            chunks[c].store(chunk, std::memory_order_relaxed);
        }
        chunk[i % kChunk] = entry;
        count.store(i + 1, std::memory_order_release);
    }
    // The caller must first have seen, through an acquire load of count, that i is below it.
    // Without that the chunk may be null or the entry half written.
    const Composite& at(int64_t i) const {
        return chunks[static_cast<size_t>(i / kChunk)].load(std::memory_order_relaxed)[i % kChunk];
    }
};

struct SignatureRegistry {
    std::mutex mu;
    std::deque<FuncSig> list;  // a deque keeps the records in place as it grows
    std::unordered_map<std::string, Type> index;
};

// The vector may move its pointers as it grows, but the records stay put, so a pointer handed out
// by Type::Obj outlives the lock.
struct ObjRegistry {
    std::mutex mu;
    std::vector<std::unique_ptr<Obj>> list;
};

struct TraitRegistry {
    std::mutex mu;
    std::vector<std::unique_ptr<ir::Trait>> list;
};

// From an optional type to the obj type that boxes its value.
struct BoxRegistry {
    std::mutex mu;
    std::unordered_map<Type, Type> boxes;
};

struct TupleRegistry {
    std::mutex mu;
    std::unordered_map<std::string, Type> tuples;
};

// A static inside a function is made on first use, and by one thread only, so start-up code
// elsewhere can intern types before this file's own statics would be ready.
CompositeTable& composites() {
    static CompositeTable* t = new CompositeTable;
    return *t;
}
SignatureRegistry& signatures() {
    static SignatureRegistry* r = new SignatureRegistry;
    return *r;
}
ObjRegistry& objs() {
    static ObjRegistry* r = new ObjRegistry;
    return *r;
}
TraitRegistry& traits() {
    static TraitRegistry* r = new TraitRegistry;
    return *r;
}
BoxRegistry& boxes() {
    static BoxRegistry* r = new BoxRegistry;
    return *r;
}
TupleRegistry& tuples() {
    static TupleRegistry* r = new TupleRegistry;
    return *r;
}

void appendType(std::string& out, Type t);

void appendSig(std::string& out, const FuncSig& sig) {
    out += "fn(";
    for (size_t i = 0; i < sig.Params.size(); i++) {
        if (i) out += ", ";
        appendType(out, sig.Params[i]);
    }
    out += ')';
    if (sig.Result != NoValue) {
        out += ": ";
        appendType(out, sig.Result);
    }
}

// Objs and traits are written by name and not by their fields, which also ends the recursion for
// an obj that refers to itself.
void appendType(std::string& out, Type t) {
    if (t >= 0 && t < kBasicTypes) {
        out += kBasicNames[t];
        return;
    }
    // Checked before Composite, which faults on an unknown number. Error messages can thus print
    // any Type, such as Type(-1).
    if (!Known(t)) {
        out += support::Format("Type(%d)", t.n);
        return;
    }
    const Composite c = t.Composite();
    switch (c.kind) {
        case KindList:
            out += '[';
            appendType(out, c.elem);
            out += ']';
            return;
        case KindMap:
            out += '{';
            appendType(out, c.key);
            out += ": ";
            appendType(out, c.elem);
            out += '}';
            return;
        case KindSet:
            out += '{';
            appendType(out, c.elem);
            out += '}';
            return;
        case KindObj:
            out += t.Obj()->Name;
            return;
        case KindFunc:
            appendSig(out, t.Sig());
            return;
        case KindTrait:
            out += t.Trait()->Name;
            return;
        case KindOptional:
            out += '?';
            appendType(out, c.elem);
            return;
        default:
            out += support::Format("Type(%d)", t.n);
            return;
    }
}

const char* kindWord(int64_t kind) {
    switch (kind) {
        case KindList:
            return "list";
        case KindMap:
            return "map";
        case KindSet:
            return "set";
        case KindObj:
            return "obj";
        case KindFunc:
            return "function";
        case KindTrait:
            return "trait";
        case KindOptional:
            return "optional";
        default:
            return "unknown";
    }
}

// The entry of t, which must be of the given kind.
Composite entryOf(Type t, CompositeKind kind, const char* asked) {
    const Composite c = t.Composite();
    if (c.kind != kind) {
        Faultf("%s of type %d, which is a %s type, not a %s type", asked, t.n, kindWord(c.kind),
               kindWord(kind));
    }
    return c;
}

}  // namespace

Type Intern(Composite entry) {
    // Whatever start-up code interns first, the compiler's own types take the first numbers.
    EnsureStartup();
    CompositeTable& t = composites();
    std::lock_guard lock(t.mu);
    // The number is worked out from the count before add raises it, and the lock keeps the two in
    // step. An entry already present keeps its old number.
    const auto [it, added] =
        t.index.try_emplace(entry, kBasicTypes + t.count.load(std::memory_order_relaxed));
    if (added) t.add(entry);
    return it->second;
}

// The acquire pairs with the release in add, so entries below the returned count can be read
// without the lock.
int64_t CompositeCount() {
    return composites().count.load(std::memory_order_acquire);
}

int64_t ObjCount() {
    ObjRegistry& r = objs();
    std::lock_guard lock(r.mu);
    return static_cast<int64_t>(r.list.size());
}

bool Known(Type t) {
    return t >= 0 && (t < kBasicTypes || t - kBasicTypes < CompositeCount());
}

// The key is the result's number followed by those of the parameters: result 1 with parameters 0
// and 3 gives 1,0,3. The commas keep 1,2 apart from 12.
Type FuncOf(const std::vector<Type>& params, Type result) {
    std::string key = std::to_string(result.n);
    for (Type p : params) {
        key += ',';
        key += std::to_string(p.n);
    }
    SignatureRegistry& r = signatures();
    // Held across the interning, so two callers asking for one new signature get one type.
    std::lock_guard lock(r.mu);
    if (auto it = r.index.find(key); it != r.index.end()) return it->second;
    r.list.push_back(FuncSig{params, result});
    // The record goes in first because the entry's key is its index in the list.
    const Type t = Intern({KindFunc, static_cast<int64_t>(r.list.size()) - 1, 0});
    r.index.emplace(std::move(key), t);
    return t;
}

// Makes a new type on each call, even for a name already used, because the index is new each time.
// That is why the lock need not be held across Intern, as it is in FuncOf.
Type RegisterObj(std::unique_ptr<ir::Obj> obj) {
    ObjRegistry& r = objs();
    int64_t index;
    {
        std::lock_guard lock(r.mu);
        index = static_cast<int64_t>(r.list.size());
        r.list.push_back(std::move(obj));
    }
    return Intern({KindObj, index, 0});
}

Type RegisterTrait(std::unique_ptr<ir::Trait> trait) {
    TraitRegistry& r = traits();
    int64_t index;
    {
        std::lock_guard lock(r.mu);
        index = static_cast<int64_t>(r.list.size());
        r.list.push_back(std::move(trait));
    }
    return Intern({KindTrait, index, 0});
}

// Equal lists of element types give one tuple type; the lock is held until the new type is in the
// map, so two callers cannot both register it. appendType may take the record registries' locks
// meanwhile, but never this one.
Type TupleType(const std::vector<Type>& elems) {
    std::string key;
    for (size_t i = 0; i < elems.size(); i++) {
        if (i) key += ',';
        key += std::to_string(elems[i].n);
    }
    TupleRegistry& r = tuples();
    std::lock_guard lock(r.mu);
    if (auto it = r.tuples.find(key); it != r.tuples.end()) return it->second;
    auto obj = std::make_unique<ir::Obj>();
    obj->Tuple = true;
    obj->Name = "(";
    int64_t offset = 0;
    for (size_t i = 0; i < elems.size(); i++) {
        if (i) obj->Name += ", ";
        appendType(obj->Name, elems[i]);
        ObjField f;
        f.Name = std::to_string(i);
        f.Type = elems[i];
        // Offsets count words, not fields: in (str, int, bool) they are 0, 2 and 3, because a str
        // takes two.
        f.Offset = offset;
        offset += elems[i].Words();
        obj->Fields.push_back(std::move(f));
    }
    obj->Name += ")";
    const Type t = RegisterObj(std::move(obj));
    r.tuples.emplace(std::move(key), t);
    return t;
}

// Returns a copy of the entry, and faults for basic types and for numbers not handed out yet.
Composite Type::Composite() const {
    const CompositeTable& t = composites();
    if (n < kBasicTypes || n - kBasicTypes >= t.count.load(std::memory_order_acquire)) {
        Faultf("type %d is not a composite type", n);
    }
    return t.at(n - kBasicTypes);
}

// The first test lets basic and negative types answer false; without it Composite would fault on
// them.
bool Type::IsKind(CompositeKind kind) const {
    return n >= kBasicTypes && Composite().kind == kind;
}

// For a map this is the type of its values. It means something only for kinds that store an
// element; function, obj and trait entries hold a plain 0 here.
Type Type::Elem() const {
    return Composite().elem;
}
// A type only for maps. For functions, objs and traits the same field is a registry index, so read
// those through Sig, Obj or Trait.
Type Type::Key() const {
    return Composite().key;
}

const FuncSig& Type::Sig() const {
    SignatureRegistry& r = signatures();
    std::lock_guard lock(r.mu);
    return r.list[entryOf(*this, KindFunc, "Sig").key];
}

// The lock covers the lookup in the list, not the record: what callers do through the pointer is
// not guarded by it.
Obj* Type::Obj() const {
    ObjRegistry& r = objs();
    std::lock_guard lock(r.mu);
    return r.list[entryOf(*this, KindObj, "Obj").key].get();
}

Trait* Type::Trait() const {
    TraitRegistry& r = traits();
    std::lock_guard lock(r.mu);
    return r.list[entryOf(*this, KindTrait, "Trait").key].get();
}

// False for a type that is not an obj, a trait asked about itself included.
bool Type::Is(Type trait) const {
    if (!IsObj()) return false;
    const auto& list = Obj()->Traits;
    return std::find(list.begin(), list.end(), trait) != list.end();
}

// Also true for the obj types made by Box, which set the same flag.
bool Type::IsTuple() const {
    return IsObj() && Obj()->Tuple;
}

int64_t Type::ObjWords() const {
    int64_t words = 0;
    for (const ObjField& f : Obj()->Fields) words += f.Type.Words();
    return words;
}

int64_t Type::Words() const {
    return n == TypeStr || n == TypeFile || n == TypeFolder ? 2 : 1;
}

bool Type::Counted() const {
    switch (n) {
        case TypeInt:
        case TypeByte:
        case TypeBool:
        case TypeFloat:
        case TypeDate:
        case TypeTime:
        case TypeDatetime:
            return false;
        default:
            // Composite types and the other basic types count; negative numbers, which stand for
            // no real type, do not.
            return n >= 0;
    }
}

bool Type::CanBeKey() const {
    switch (n) {
        case TypeInt:
        case TypeByte:
        case TypeBool:
        case TypeStr:
        case TypeDate:
        case TypeTime:
        case TypeDatetime:
            return true;
        default:
            return false;
    }
}

bool Type::IsDate() const {
    return n == TypeDate || n == TypeTime || n == TypeDatetime;
}
bool Type::IsNumber() const {
    return n == TypeInt || n == TypeByte || n == TypeFloat;
}

// An optional needs a box when its value is not counted or takes two words: ?int and ?str are
// boxed, while ?[int] is not and uses the list's own type at run time.
bool Type::Boxed() const {
    const Type elem = entryOf(*this, KindOptional, "Boxed").elem;
    return !elem.Counted() || elem.Words() == 2;
}

Type Type::Runtime() const {
    return Boxed() ? Box() : Elem();
}

// Builds the box on first request, as an obj named like the optional, with the single field value.
// The lock is held throughout so that each optional gets one box; String and RegisterObj take
// other locks, not this one.
Type Type::Box() const {
    BoxRegistry& r = boxes();
    std::lock_guard lock(r.mu);
    if (auto it = r.boxes.find(*this); it != r.boxes.end()) return it->second;
    const Type elem = entryOf(*this, KindOptional, "Box").elem;
    auto obj = std::make_unique<ir::Obj>();
    obj->Name = String();
    obj->Tuple = true;
    ObjField f;
    f.Name = "value";
    f.Type = elem;
    obj->Fields.push_back(std::move(f));
    const Type box = RegisterObj(std::move(obj));
    r.boxes.emplace(*this, box);
    return box;
}

std::string Type::String() const {
    std::string out;
    appendType(out, *this);
    return out;
}

std::string Type::Plural() const {
    switch (n) {
        case TypeStr:
            return "strings";
        case TypeTCP:
            return "tcp connections";
        case TypeProcess:
            return "processes";
        case TypeVec:
            return "vecs";
        case TypeHandle:
            return "handles";
        default:
            break;
    }
    if (IsList()) return "lists";
    if (IsMap()) return "maps";
    if (IsSet()) return "sets";
    if (IsObj()) return String() + " objects";
    if (IsFunc()) return "functions";
    // Basic types not listed above, traits and optionals just take an s: ints, ?ints.
    return String() + "s";
}

std::string Type::KindName() const {
    if (IsMap()) return "map";
    if (IsSet()) return "set";
    // Whatever is not a map or a set is called a list, so ask only about collections.
    return "list";
}

std::string TraitMethod::Signature() const {
    std::string out = "fn " + Name + "(";
    for (size_t i = 0; i < Params.size(); i++) {
        if (i) out += ", ";
        // ParamNames and Defaults may be shorter than Params, hence the bounds checks. An empty
        // default means the parameter has none. A result looks like fn f(a: int, b: int = 2):
        // bool.
        if (i < ParamNames.size()) out += ParamNames[i];
        out += ": ";
        appendType(out, Params[i]);
        if (i < Defaults.size() && !Defaults[i].empty()) {
            out += " = ";
            out += Defaults[i];
        }
    }
    out += ')';
    if (Result != NoValue) {
        out += ": ";
        appendType(out, Result);
    }
    return out;
}

}  // namespace mivo::ir
