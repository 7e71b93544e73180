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

class Arena {
  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& o) noexcept
        : chunks_(std::move(o.chunks_)),
          dtors_(std::move(o.dtors_)),
          cur_(o.cur_),
          end_(o.end_),
          used_(o.used_) {
        o.chunks_.clear();
        o.dtors_.clear();
        o.cur_ = o.end_ = nullptr;
    }
    Arena& operator=(Arena&& o) noexcept {
        if (this != &o) {
            Release();
            chunks_ = std::move(o.chunks_);
            dtors_ = std::move(o.dtors_);
            cur_ = o.cur_;
            end_ = o.end_;
            used_ = o.used_;
            o.chunks_.clear();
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
    static constexpr size_t kChunk = 32 * 1024;

    void* Allocate(size_t size, size_t align) {
        auto p = reinterpret_cast<uintptr_t>(cur_);
        uintptr_t aligned = (p + align - 1) & ~(uintptr_t(align) - 1);
        if (cur_ == nullptr || aligned + size > reinterpret_cast<uintptr_t>(end_)) {
            Grow(size + align);
            p = reinterpret_cast<uintptr_t>(cur_);
            aligned = (p + align - 1) & ~(uintptr_t(align) - 1);
        }
        cur_ = reinterpret_cast<char*>(aligned + size);
        used_ += size;
        return reinterpret_cast<void*>(aligned);
    }
    void Grow(size_t atLeast) {
        size_t n = atLeast > kChunk ? atLeast : kChunk;
        chunks_.push_back(std::unique_ptr<char[]>(new char[n]));
        cur_ = chunks_.back().get();
        end_ = cur_ + n;
    }
    void Release() {
        for (size_t i = dtors_.size(); i > 0; i--) dtors_[i - 1].destroy(dtors_[i - 1].object);
        dtors_.clear();
        chunks_.clear();
        cur_ = end_ = nullptr;
    }

    std::vector<std::unique_ptr<char[]>> chunks_;
    std::vector<Dtor> dtors_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    size_t used_ = 0;
};

}  // namespace mivo::ast
