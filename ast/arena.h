#pragma once
// The memory that every node of one syntax tree lives in: nodes are bump-allocated in large
// chunks, reached through plain pointers, and freed all at once with the arena.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace mivo::ast {

namespace detail {

// The standard chunks this thread's arenas have let go of, kept for its next trees: a large
// tree takes many megabytes, and fresh pages cost far more than the parse that fills them, so
// parsing again (the language server does on every change) reuses the pages it has. Arenas
// that outlive the thread's pool (in static objects) free their chunks themselves.
struct ChunkPool {
    std::vector<std::unique_ptr<char[]>> free;
    ~ChunkPool() { gone = true; }
    static inline thread_local bool gone = false;
};
inline thread_local ChunkPool chunkPool;

}  // namespace detail

class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& o) noexcept
        : chunks_(std::move(o.chunks_)),
          big_(std::move(o.big_)),
          dtors_(std::move(o.dtors_)),
          cur_(o.cur_),
          end_(o.end_),
          used_(o.used_) {
        o.chunks_.clear();
        o.big_.clear();
        o.dtors_.clear();
        o.cur_ = o.end_ = nullptr;
    }
    Arena& operator=(Arena&& o) noexcept {
        if (this != &o) {
            Release();
            chunks_ = std::move(o.chunks_);
            big_ = std::move(o.big_);
            dtors_ = std::move(o.dtors_);
            cur_ = o.cur_;
            end_ = o.end_;
            used_ = o.used_;
            o.chunks_.clear();
            o.big_.clear();
            o.dtors_.clear();
            o.cur_ = o.end_ = nullptr;
        }
        return *this;
    }
    ~Arena() { Release(); }

    // A new T that lives as long as the arena; its destructor runs when the arena goes.
    template <class T, class... A>
    T* New(A&&... args) {
        void* mem = Allocate(sizeof(T), alignof(T));
        T* t = new (mem) T(std::forward<A>(args)...);
        if constexpr (!std::is_trivially_destructible_v<T>) {
            dtors_.push_back({t, [](void* p) { static_cast<T*>(p)->~T(); }});
        }
        return t;
    }

    // Bytes handed out so far (for tests and statistics).
    size_t Used() const { return used_; }

  private:
    struct Dtor {
        void* object;
        void (*destroy)(void*);
    };
    static constexpr size_t kChunk = 64 * 1024;

    void* Allocate(size_t size, size_t align) {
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
    void Grow() {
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
        for (size_t i = dtors_.size(); i > 0; i--) dtors_[i - 1].destroy(dtors_[i - 1].object);
        dtors_.clear();
        if (!detail::ChunkPool::gone) {
            auto& pool = detail::chunkPool.free;
            for (auto& c : chunks_) pool.push_back(std::move(c));
        }
        chunks_.clear();
        big_.clear();
        cur_ = end_ = nullptr;
    }

    std::vector<std::unique_ptr<char[]>> chunks_;  // kChunk bytes each
    std::vector<std::unique_ptr<char[]>> big_;     // one object each
    std::vector<Dtor> dtors_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    size_t used_ = 0;
};

}  // namespace mivo::ast
