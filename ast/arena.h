#pragma once
// The memory that every node of one syntax tree lives in: nodes are bump-allocated in large
// chunks, reached through plain pointers, and freed all at once with the arena.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/memory.h"

namespace mivo::ast {

namespace detail {

// The standard chunks this thread's arenas have let go of, kept for its next trees: a large
// tree takes many megabytes, and fresh pages cost far more than the parse that fills them, so
// parsing again (the language server does on every change) reuses the pages it has. Arenas
// that outlive the thread's pool (in static objects) free their chunks themselves.
struct ChunkPool {
    std::vector<std::unique_ptr<char[]>> free;  // kChunk bytes each
    std::vector<char*> freeLarge;               // kLargeChunk bytes each, huge-page aligned
    ~ChunkPool();
    static inline thread_local bool gone = false;
};
inline thread_local ChunkPool chunkPool;

// The large chunks a tree grows into once it has taken kSmallChunks small ones: a large
// tree fills them soon, and in huge pages the system faults them in at a fraction of the cost
// of 4 KiB pages.
inline constexpr size_t kChunk = 64 * 1024;
inline constexpr size_t kSmallChunks = 16;
inline constexpr size_t kLargeChunk = 4 * support::kHugePage;

// A large chunk is mapped by itself, on a huge-page boundary: when it goes, its pages go back
// to the system at once, where freed into the heap they would stay with the process, seldom
// reused by the blocks of other sizes that a run after a large tree makes.
inline char* NewLargeChunk() {
    void* p = support::MapPages(kLargeChunk, support::kHugePage);
    support::AdviseHuge(p, kLargeChunk);
    return static_cast<char*>(p);
}
inline void DeleteLargeChunk(char* p) {
    support::UnmapPages(p, kLargeChunk);
}

inline ChunkPool::~ChunkPool() {
    gone = true;
    for (char* p : freeLarge) DeleteLargeChunk(p);
}

}  // namespace detail

// Frees the chunks this thread keeps for its next trees: a program about to run parses no more,
// and its own values can use those pages.
inline void DropSpareChunks() {
    if (detail::ChunkPool::gone) return;
    for (char* p : detail::chunkPool.freeLarge) detail::DeleteLargeChunk(p);
    detail::chunkPool.freeLarge.clear();
    detail::chunkPool.free.clear();
}

class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& o) noexcept
        : chunks_(std::move(o.chunks_)),
          large_(std::move(o.large_)),
          big_(std::move(o.big_)),
          dtors_(o.dtors_),
          cur_(o.cur_),
          end_(o.end_),
          used_(o.used_),
          largeFirst_(o.largeFirst_),
          names_(std::move(o.names_)) {
        o.chunks_.clear();
        o.large_.clear();
        o.big_.clear();
        o.dtors_ = nullptr;
        o.cur_ = o.end_ = nullptr;
    }
    Arena& operator=(Arena&& o) noexcept {
        if (this != &o) {
            Release();
            chunks_ = std::move(o.chunks_);
            large_ = std::move(o.large_);
            big_ = std::move(o.big_);
            dtors_ = o.dtors_;
            cur_ = o.cur_;
            end_ = o.end_;
            used_ = o.used_;
            largeFirst_ = o.largeFirst_;
            names_ = std::move(o.names_);
            o.chunks_.clear();
            o.large_.clear();
            o.big_.clear();
            o.dtors_ = nullptr;
            o.cur_ = o.end_ = nullptr;
        }
        return *this;
    }
    ~Arena() { Release(); }

    // A new T that lives as long as the arena; its destructor runs when the arena goes.
    template <class T, class... A>
    T* New(A&&... args) {
        if constexpr (std::is_trivially_destructible_v<T>) {
            return new (Allocate(sizeof(T), alignof(T))) T(std::forward<A>(args)...);
        } else {
            // The record lives in the arena too, right before its object: a list in a vector
            // would be copied to ever larger blocks as a large tree grows.
            static_assert(alignof(T) <= alignof(Dtor) && sizeof(Dtor) % alignof(T) == 0);
            void* mem = Allocate(sizeof(Dtor) + sizeof(T), alignof(Dtor));
            T* t = new (static_cast<char*>(mem) + sizeof(Dtor)) T(std::forward<A>(args)...);
            dtors_ = new (mem) Dtor{[](Dtor* d) { reinterpret_cast<T*>(d + 1)->~T(); }, dtors_};
            return t;
        }
    }

    // The one copy of a text in this arena's table of names, kept until the arena goes (a
    // Rewind keeps it): a name used a thousand times is stored once.
    const std::string* Intern(std::string_view text) {
        if (!names_) names_ = std::make_unique<Names>();
        if (auto it = names_->index.find(text); it != names_->index.end()) return it->second;
        const std::string& kept = names_->texts.emplace_back(text);
        names_->index.emplace(kept, &kept);
        return &kept;
    }

    // Told that about `bytes` will be handed out: a tree that large goes straight to the large
    // chunks, whose huge pages the system faults in far more cheaply than the small chunks'
    // pages, which only pay for themselves in small trees.
    void Expect(size_t bytes) {
        if (bytes > detail::kSmallChunks * detail::kChunk) largeFirst_ = true;
    }

    // Bytes handed out so far (for tests and statistics).
    size_t Used() const { return used_; }

    // Where the arena stands now: Rewind to it destroys and frees every object made since,
    // so a caller that is done with part of a tree gets its memory back.
    struct Mark {
        size_t chunks, large, big, used;
        const void* dtors;
        char* cur;
        char* end;
    };
    Mark Here() const {
        return {chunks_.size(), large_.size(), big_.size(), used_, dtors_, cur_, end_};
    }
    void Rewind(const Mark& m) {
        while (dtors_ != m.dtors) {
            dtors_->destroy(dtors_);
            dtors_ = dtors_->prev;
        }
        big_.resize(m.big);
        const bool pool = !detail::ChunkPool::gone;
        while (chunks_.size() > m.chunks) {
            if (pool) detail::chunkPool.free.push_back(std::move(chunks_.back()));
            chunks_.pop_back();
        }
        while (large_.size() > m.large) {
            if (pool) {
                detail::chunkPool.freeLarge.push_back(large_.back());
            } else {
                detail::DeleteLargeChunk(large_.back());
            }
            large_.pop_back();
        }
        cur_ = m.cur;
        end_ = m.end;
        used_ = m.used;
    }

  private:
    // The objects to destroy, the last made first; each record stands just before its object.
    struct Dtor {
        void (*destroy)(Dtor*);
        Dtor* prev;
    };
    static constexpr size_t kChunk = detail::kChunk;

    [[gnu::always_inline]] void* Allocate(size_t size, size_t align) {
        if (size + align > kChunk) [[unlikely]] {
            // An object too large for a chunk gets a block of its own.
            big_.push_back(std::unique_ptr<char[]>(new char[size + align]));
            const auto b = reinterpret_cast<uintptr_t>(big_.back().get());
            used_ += size;
            return reinterpret_cast<void*>((b + align - 1) & ~(uintptr_t(align) - 1));
        }
        auto p = reinterpret_cast<uintptr_t>(cur_);
        uintptr_t aligned = (p + align - 1) & ~(uintptr_t(align) - 1);
        if (cur_ == nullptr || aligned + size > reinterpret_cast<uintptr_t>(end_)) {
            Grow();
            p = reinterpret_cast<uintptr_t>(cur_);
            aligned = (p + align - 1) & ~(uintptr_t(align) - 1);
        }
        cur_ = reinterpret_cast<char*>(aligned + size);
        used_ += size;
        return reinterpret_cast<void*>(aligned);
    }
    [[gnu::noinline]] void Grow() {
        if (largeFirst_ || chunks_.size() >= detail::kSmallChunks) {
            if (!detail::ChunkPool::gone && !detail::chunkPool.freeLarge.empty()) {
                large_.push_back(detail::chunkPool.freeLarge.back());
                detail::chunkPool.freeLarge.pop_back();
            } else {
                large_.push_back(detail::NewLargeChunk());
            }
            cur_ = large_.back();
            end_ = cur_ + detail::kLargeChunk;
            return;
        }
        if (!detail::ChunkPool::gone && !detail::chunkPool.free.empty()) {
            auto& pool = detail::chunkPool.free;
            chunks_.push_back(std::move(pool.back()));
            pool.pop_back();
        } else {
            chunks_.push_back(std::unique_ptr<char[]>(new char[kChunk]));
        }
        cur_ = chunks_.back().get();
        end_ = cur_ + kChunk;
    }
    void Release() {
        for (; dtors_ != nullptr; dtors_ = dtors_->prev) dtors_->destroy(dtors_);
        if (!detail::ChunkPool::gone) {
            auto& pool = detail::chunkPool.free;
            for (auto& c : chunks_) pool.push_back(std::move(c));
            for (char* c : large_) detail::chunkPool.freeLarge.push_back(c);
        } else {
            for (char* c : large_) detail::DeleteLargeChunk(c);
        }
        chunks_.clear();
        large_.clear();
        big_.clear();
        cur_ = end_ = nullptr;
    }

    struct Names {
        std::deque<std::string> texts;
        std::unordered_map<std::string_view, const std::string*> index;
    };

    std::vector<std::unique_ptr<char[]>> chunks_;  // kChunk bytes each
    std::vector<char*> large_;                     // detail::kLargeChunk bytes each, owned
    std::vector<std::unique_ptr<char[]>> big_;     // one object each
    Dtor* dtors_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    size_t used_ = 0;
    bool largeFirst_ = false;
    std::unique_ptr<Names> names_;
};

}  // namespace mivo::ast
