#pragma once
// Large blocks that are filled soon after they are made.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace mivo::support {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Asks for the whole 2 MB pages inside [data, data + n) to be faulted in as huge pages: on a
// virtual machine a fresh 4 KiB page costs tens of microseconds, so filling a block of many
// megabytes page by page costs far more than the work that fills it. Small blocks are left
// alone (below `least` bytes), where a huge page would only add memory that is never used.
inline void AdviseHuge(void* data, size_t n, size_t least = 2 * kHugePage) {
#ifdef MADV_HUGEPAGE
    if (n < least) return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + n) & ~(kHugePage - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)n;
    (void)least;
#endif
}

// n bytes mapped by themselves at a multiple of align (a power of two, a page or more): given
// back with UnmapPages, their pages return to the system at once, where a large block freed
// into the heap would stay with the process. Throws std::bad_alloc when there is no room.
inline constexpr size_t kPage = 4096;
inline size_t WholePages(size_t n) {
    return (n + kPage - 1) & ~(kPage - 1);
}
inline void* MapPages(size_t n, size_t align = kPage) {
    n = WholePages(n);
    const size_t span = n + align - kPage;
    void* got = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t from = reinterpret_cast<uintptr_t>(got);
    const uintptr_t at = (from + align - 1) & ~(uintptr_t(align) - 1);
    if (at > from) ::munmap(got, at - from);
    if (from + span > at + n) ::munmap(reinterpret_cast<void*>(at + n), from + span - (at + n));
    return reinterpret_cast<void*>(at);
}
inline void UnmapPages(void* p, size_t n) {
    ::munmap(p, WholePages(n));
}

}  // namespace mivo::support
