// Maps and sets: entries in insertion order in a dense array, and beside them an open-addressing
// index with linear probing. An index slot carries the key's hash beside the entry's position,
// so a probe rejects other keys without touching their entries, and growing the index reads
// only the old index. Removal empties the slot by shifting the probe run back (no tombstones)
// and marks the entry; the entries are compacted once removed ones clearly outnumber the rest.
#include <cstdlib>
#include <cstring>
#include <new>
#include <chrono>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support/secure_random.h"
#include "vm/value.h"

namespace mivo::vm {

namespace {

constexpr size_t kMinIndex = 8;
constexpr size_t kHugeIndex = size_t{2} << 20;
// A new key that lands this many slots past its home makes the map scatter its integer keys.
constexpr size_t kLongRun = 24;

uint32_t slotHash(uint64_t slot) {
    return static_cast<uint32_t>(slot >> 32);
}

int64_t slotPos(uint64_t slot) {
    return static_cast<int64_t>(slot & 0xffffffffULL) - 1;
}

uint64_t makeSlot(uint32_t hash, int64_t pos) {
    return (static_cast<uint64_t>(hash) << 32) | static_cast<uint64_t>(pos + 1);
}

// A zeroed index of n slots. A large one asks for huge pages where the system has them: a
// fresh index is written all over at once, and small pages would each fault on first touch.
uint64_t* newIndex(size_t n) {
    const size_t bytes = n * sizeof(uint64_t);
#if defined(__linux__)
    if (bytes >= kHugeIndex) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<uint64_t*>(p);
    }
#endif
    void* p = std::calloc(n, sizeof(uint64_t));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint64_t*>(p);
}

void freeIndex(uint64_t* index, size_t n) {
    if (index == nullptr) return;
#if defined(__linux__)
    if (n * sizeof(uint64_t) >= kHugeIndex) {
        munmap(index, n * sizeof(uint64_t));
        return;
    }
#endif
    (void)n;
    std::free(index);
}

}  // namespace

Heap removedKey{Kind::Str};

const uint64_t hashSeed = [] {
    uint64_t seed = 0;
    // The seed only spreads keys; should the source refuse, the clock still varies it per run.
    if (!support::FillSecureRandom(reinterpret_cast<uint8_t*>(&seed), sizeof seed))
        seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
}();

uint32_t TextHash(std::string_view s) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size() ^ hashSeed;
    const char* p = s.data();
    size_t n = s.size();
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    if (n) std::memcpy(&w, p, n);
    h = MixBits(h ^ w);
    return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

EntryList::~EntryList() {
    resize(0);
    if (data_ == nullptr) return;
#if defined(__linux__)
    if (cap_ * sizeof(Entry) >= kHugeIndex) {
        munmap(data_, cap_ * sizeof(Entry));
        return;
    }
#endif
    std::free(data_);
}

void EntryList::reserve(size_t n) {
    if (n <= cap_) return;
    // Entries hold cells, whose bytes can move: nothing points into an entry.
    const size_t bytes = n * sizeof(Entry);
    void* grown = nullptr;
#if defined(__linux__)
    // A large array lives in pages of its own, huge where the system has them, and grows by
    // remapping them.
    const size_t had = cap_ * sizeof(Entry);
    if (bytes >= kHugeIndex) {
        if (had >= kHugeIndex) {
            grown = mremap(data_, had, bytes, MREMAP_MAYMOVE);
        } else {
            grown =
                mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown != MAP_FAILED && size_ > 0) {
                std::memcpy(grown, static_cast<void*>(data_), size_ * sizeof(Entry));
            }
            if (grown != MAP_FAILED) std::free(data_);
        }
        if (grown == MAP_FAILED) throw std::bad_alloc();
        madvise(grown, bytes, MADV_HUGEPAGE);
    }
#endif
    if (grown == nullptr) {
        grown = std::realloc(static_cast<void*>(data_), bytes);
        if (grown == nullptr) throw std::bad_alloc();
    }
    data_ = static_cast<Entry*>(grown);
    cap_ = n;
}

Entry& EntryList::emplace_back() {
    if (size_ == cap_) reserve(cap_ < 4 ? 4 : cap_ * 2);
    return *new (data_ + size_++) Entry();
}

void EntryList::resize(size_t n) {
    while (size_ > n) {
        Entry& e = data_[--size_];
        if (e.removed()) e.key.p = nullptr;
        e.~Entry();
    }
}

MapV::~MapV() {
    freeIndex(index_, indexSize_);
}

void MapV::place(uint32_t hash, int64_t pos) {
    const size_t mask = indexSize_ - 1;
    size_t i = hash & mask;
    while (index_[i] != 0) i = (i + 1) & mask;
    index_[i] = makeSlot(hash, pos);
}

void MapV::reindex() {
    std::memset(index_, 0, indexSize_ * sizeof *index_);
    for (size_t k = 0; k < entries.size(); k++) {
        if (!entries[k].removed()) place(hashOf(entries[k].key), static_cast<int64_t>(k));
    }
}

void MapV::grow() {
    size_t size = indexSize_ == 0 ? kMinIndex : indexSize_ * 2;
    while (static_cast<size_t>(live + 1) * 2 > size) size *= 2;
    uint64_t* old = index_;
    const size_t oldSize = indexSize_;
    index_ = newIndex(size);
    indexSize_ = size;
    // The slots carry the hashes: the new index is made from the old one alone.
    for (size_t k = 0; k < oldSize; k++) {
        if (old[k] != 0) place(slotHash(old[k]), slotPos(old[k]));
    }
    freeIndex(old, oldSize);
    entries.reserve(size / 2);
}

void MapV::set(Value key, Value val) {
    if (static_cast<size_t>(live + 1) * 2 > indexSize_) grow();
    const uint32_t hash = hashOf(key);
    const size_t i = probe(key, hash);
    if (index_[i] != 0) {
        entries[static_cast<size_t>(slotPos(index_[i]))].val = std::move(val);
        return;
    }
    const int64_t pos = static_cast<int64_t>(entries.size());
    index_[i] = makeSlot(hash, pos);
    Entry& e = entries.emplace_back();
    e.key = std::move(key);
    e.val = std::move(val);
    live++;
    if (!scatter_ && !strKeys && ((i - hash) & (indexSize_ - 1)) > kLongRun) {
        scatter_ = true;
        reindex();
    }
}

void MapV::remove(int64_t n) {
    Entry& e = entries[static_cast<size_t>(n)];
    const size_t mask = indexSize_ - 1;
    size_t i = hashOf(e.key) & mask;
    while (slotPos(index_[i]) != n) i = (i + 1) & mask;
    // Shift the rest of the probe run back over the emptied slot: a slot moves when its key's
    // home lies outside the stretch from the hole to it.
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        const uint64_t slot = index_[j];
        if (slot == 0) break;
        const size_t home = slotHash(slot) & mask;
        if (((j - home) & mask) >= ((j - i) & mask)) {
            index_[i] = slot;
            i = j;
        }
    }
    index_[i] = 0;

    const int64_t before = live;
    e.key = Value();
    e.val = Value();
    e.key.p = &removedKey;
    live--;
    if (static_cast<int64_t>(entries.size()) > 2 * before + 6) {
        size_t w = 0;
        for (size_t r = 0; r < entries.size(); r++) {
            if (entries[r].removed()) continue;
            if (w != r) {
                // The place written is a removed entry or one already moved down.
                Entry& to = entries[w];
                if (to.removed()) to.key.p = nullptr;
                to.key = std::move(entries[r].key);
                to.val = std::move(entries[r].val);
            }
            w++;
        }
        entries.resize(w);  // the array keeps its capacity
        reindex();
    }
}

MapV* MapV::walkCopy() const {
    MapV* m = new MapV(strKeys);
    m->entries.reserve(static_cast<size_t>(live));
    for (const Entry& e : entries) {
        if (!e.removed()) m->entries.push_back(e);
    }
    m->live = live;
    return m;
}

}  // namespace mivo::vm
