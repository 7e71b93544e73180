#pragma once
// The interpreter's value cell and its heap objects.
//
// A cell is two words: `i`, a signed 64-bit integer (ints, bytes, bools, a float's bits, dates),
// and `p`, a counted reference to one heap object or none. A text (str, file, folder) is an
// immutable `Str` object held in `p`, so pushing, storing and copying a text shares it; the
// empty text is no reference at all. The zero cell (0, none) is the nil of every type. The
// interpreter never looks at a cell to learn its type: the static type of every instruction
// says which member is meant.
//
// Heap objects carry a plain (non-atomic) reference count. Only the task that holds the run's
// fair lock touches cells, so the counts need no atomics; work done outside the lock must copy
// what it needs first. Cycles between objects are not reclaimed before the process ends.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "support/memory.h"

namespace mivo::vm {

// What a heap object is, so that freeing it needs no virtual call.
enum class Kind : uint8_t {
    Str,     // an immutable text
    Obj,     // objects, tuples, optional boxes, function values
    Err,     // an error value
    List,    // a list
    Map,     // a map or a set
    Json,    // a JSON value
    Buf,     // a byte buffer (and a vec)
    Handle,  // an open file handle
    Conn,    // a tcp connection or a process
};

struct Heap {
    uint32_t rc = 1;
    Kind kind;

    explicit Heap(Kind k) : kind(k) {}
};

// Frees an object whose count has dropped to zero. Objects freed while freeing another are
// queued rather than freed recursively, so a long chain of objects never exhausts the C++ stack.
void Free(Heap* h);

// Small blocks for heap objects: each thread keeps the blocks its frees give back, by size in
// steps of 16 bytes, and hands them out again before asking the allocator, whose own caches
// are far shorter than the runs of short-lived objects a program makes. A block of n bytes may
// be given back with any smaller n (a text that was cut short), never a larger one; larger
// blocks, and more than a bounded amount of free ones, go to the allocator.
void* AllocSmall(size_t n);
void FreeSmall(void* p, size_t n);

inline void Retain(Heap* h) {
    ++h->rc;
}
inline void Release(Heap* h) {
    if (--h->rc == 0) Free(h);
}

struct Str;

class Value {
  public:
    int64_t i = 0;
    Heap* p = nullptr;

    Value() = default;
    explicit Value(int64_t n) : i(n) {}
    // Takes over one reference that the caller owns.
    static Value Adopt(Heap* h, int64_t n = 0) {
        Value v;
        v.i = n;
        v.p = h;
        return v;
    }
    // Shares h, adding a reference.
    static Value Share(Heap* h, int64_t n = 0) {
        if (h) Retain(h);
        return Adopt(h, n);
    }

    Value(const Value& o) : i(o.i), p(o.p) {
        if (p) Retain(p);
    }
    Value(Value&& o) noexcept : i(o.i), p(o.p) { o.p = nullptr; }
    Value& operator=(const Value& o) {
        if (o.p) Retain(o.p);
        Heap* old = p;
        i = o.i;
        p = o.p;
        if (old) Release(old);
        return *this;
    }
    Value& operator=(Value&& o) noexcept {
        if (this != &o) {
            Heap* old = p;
            i = o.i;
            p = o.p;
            o.p = nullptr;
            if (old) Release(old);
        }
        return *this;
    }
    ~Value() {
        if (p) Release(p);
    }

    // Gives up the reference without releasing it.
    Heap* Take() { return std::exchange(p, nullptr); }

    // The text of a str, file or folder cell.
    inline std::string_view s() const;
    double f() const {
        double d;
        std::memcpy(&d, &i, sizeof d);
        return d;
    }
};

static_assert(sizeof(Value) == 16, "a value cell is two words");

inline int64_t FloatBits(double d) {
    int64_t n;
    std::memcpy(&n, &d, sizeof n);
    return n;
}

// An immutable text: its bytes follow the header.
struct Str {
    Heap h{Kind::Str};
    int64_t len = 0;

    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    char* data() { return reinterpret_cast<char*>(this + 1); }
    std::string_view view() const { return {data(), static_cast<size_t>(len)}; }
};

// A new text of n bytes whose contents the caller fills in; n must be at least 1.
Str* AllocStr(size_t n);
// Asks for huge pages under a large block that is about to be filled: fresh memory is faulted
// in page by page, and with 4 KiB pages that costs more than the copy that fills it.
inline void AdviseHuge(void* data, size_t n) {
    support::AdviseHuge(data, n, 4 * support::kHugePage);
}
// The heap's top above this size goes back to the system.
constexpr size_t kHeapTrim = size_t(256) << 20;
// Readies the heap for a burst of small blocks of about n bytes in all: it grows once, in huge
// pages, instead of page by page as each block is first written.
void PrepareHeap(size_t n);
// A cell holding a copy of the text (no reference for the empty text).
Value MakeStr(std::string_view text);

inline std::string_view Value::s() const {
    return p ? reinterpret_cast<const Str*>(p)->view() : std::string_view();
}

// An object: its obj type and its field cells, which follow the header.
struct ObjV {
    Heap h{Kind::Obj};
    int64_t t = 0;  // the obj type; 0 for function objects made at start
    uint32_t n = 0;

    Value* f() { return reinterpret_cast<Value*>(this + 1); }
    const Value* f() const { return reinterpret_cast<const Value*>(this + 1); }
};

// A new object of type t with n zero fields.
ObjV* AllocObj(int64_t t, uint32_t n);

// An error value. THROW changes `pos` of the object it throws, so it is not immutable.
struct ErrV {
    Heap h{Kind::Err};
    int64_t code = 0;
    Value msg;  // a text
    Value pos;  // a text: file:line:col

    ErrV(int64_t c, Value m, Value at) : code(c), msg(std::move(m)), pos(std::move(at)) {}
};

// A list. While every element ever stored fits in a byte (0..255, no text, no reference) it
// keeps one byte per element in `raw`; otherwise the cells live in `vs`. Callers check element
// positions against the size first (list.cpp).
struct List {
    Heap h{Kind::List};
    std::vector<Value> vs;
    std::vector<uint8_t> raw;
    bool small = true;

    List() = default;

    static void* operator new(size_t n) { return AllocSmall(n); }
    static void operator delete(void* p, size_t n) { FreeSmall(p, n); }

    size_t size() const { return small ? raw.size() : vs.size(); }
    Value at(size_t n) const { return small ? Value(raw[n]) : vs[n]; }
    static bool fits(const Value& v) { return v.p == nullptr && v.i >= 0 && v.i <= 255; }
    // Moves the bytes into cells; a list never goes back to byte form.
    void widen();
    void add(Value v);
    void put(size_t n, Value v);
    // Removes element n; the later ones move down.
    void cut(size_t n);
    // A new list of the elements a to b - 1, in the same form.
    List* part(size_t a, size_t b) const;
    List* copy() const;
    void swap(size_t a, size_t b);
    // All elements as cells: the list's own array, or scratch filled from the bytes.
    const std::vector<Value>& values(std::vector<Value>& scratch) const;
    // All elements as bytes: the list's own bytes, or scratch filled with each low 8 bits.
    const std::vector<uint8_t>& bytes(std::vector<uint8_t>& scratch) const;
    // The texts of all elements, in order (a list in byte form holds only empty texts).
    std::vector<std::string_view> listStrs() const;
};

// Marks a removed entry: its key cell points here, where no live key can. The mark is never
// counted: a removed entry's key is cleared before the entry is dropped or written over.
extern Heap removedKey;

// One entry of a map or set in insertion order; a removed entry keeps its place with zero
// cells, its key marked. Two cells and nothing else, so two entries share a cache line.
struct Entry {
    Value key;
    Value val;

    bool removed() const { return key.p == &removedKey; }
};

// The entries of a map in a growable array. It grows with realloc, which moves a large array
// by remapping its pages instead of copying them; a cell moves as its bytes.
class EntryList {
  public:
    EntryList() = default;
    ~EntryList();
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;

    Entry* begin() { return data_; }
    Entry* end() { return data_ + size_; }
    const Entry* begin() const { return data_; }
    const Entry* end() const { return data_ + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Entry& operator[](size_t n) { return data_[n]; }
    const Entry& operator[](size_t n) const { return data_[n]; }

    // A new zero entry at the end.
    Entry& emplace_back();
    void push_back(Entry e) { emplace_back() = std::move(e); }
    void reserve(size_t n);
    // Drops the entries from n on; the capacity stays.
    void resize(size_t n);
    void clear() { resize(0); }

  private:
    Entry* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

// A map or a set (a set keeps zero cells as values). Keys are texts when strKeys is set, else
// integer words. The entries keep insertion order; beside them an open-addressing index maps
// a key to its entry (map.cpp).
struct MapV {
    Heap h{Kind::Map};
    EntryList entries;
    int64_t live = 0;
    bool strKeys = false;

    explicit MapV(bool textKeys) : strKeys(textKeys) {}
    ~MapV();
    MapV(const MapV&) = delete;
    MapV& operator=(const MapV&) = delete;

    struct Found {
        int64_t pos = -1;  // the entry's position in entries
        bool found = false;
    };
    inline Found find(const Value& key) const;
    // A present key keeps its place and takes the value; a new one goes to the end.
    void set(Value key, Value val);
    // Removes the live entry at position n; compacts the entries once removed ones
    // outnumber the live ones by the margin, keeping the order.
    void remove(int64_t n);
    // The copy a walk reads: the live entries in order, and no index (no key lookups).
    MapV* walkCopy() const;
    inline uint32_t hashOf(const Value& key) const;

  private:
    // Each slot holds 0 (empty) or the key's hash in the high half and 1 + the entry's position
    // in the low half; its size is a power of two, at most half full. Made with calloc, so a
    // large index starts as untouched zero pages.
    uint64_t* index_ = nullptr;
    size_t indexSize_ = 0;
    // Integer keys start out hashed by folding, which keeps nearby keys in nearby slots; a key
    // pattern that makes long probe runs switches the map to a scattering hash for good.
    bool scatter_ = false;

    // The slot holding the key, or the empty slot where it would go.
    inline size_t probe(const Value& key, uint32_t hash) const;
    void place(uint32_t hash, int64_t pos);
    void grow();
    void reindex();
};

// The seed of every key hash, drawn once per run from the system's random source, so keys
// from outside (JSON, input) cannot be chosen to collide.
extern const uint64_t hashSeed;

// The hash of a text key, folded to 32 bits.
uint32_t TextHash(std::string_view s);

// Scatters the bits of an integer key.
inline uint64_t MixBits(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Lookups are inline: the interpreter loop looks keys up in its own body.
inline uint32_t MapV::hashOf(const Value& key) const {
    if (strKeys) return TextHash(key.s());
    const uint64_t k = static_cast<uint64_t>(key.i) ^ hashSeed;
    const uint64_t h = scatter_ ? MixBits(k) : k;
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

inline size_t MapV::probe(const Value& key, uint32_t hash) const {
    const size_t mask = indexSize_ - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint64_t slot = index_[i];
        if (slot == 0) return i;
        if (static_cast<uint32_t>(slot >> 32) != hash) continue;
        const Value& k = entries[(slot & 0xffffffffULL) - 1].key;
        if (strKeys ? k.p == key.p || k.s() == key.s() : k.i == key.i) return i;
    }
}

inline MapV::Found MapV::find(const Value& key) const {
    if (indexSize_ == 0) return {};
    const uint64_t slot = index_[probe(key, hashOf(key))];
    if (slot == 0) return {};
    return {static_cast<int64_t>(slot & 0xffffffffULL) - 1, true};
}

}  // namespace mivo::vm
