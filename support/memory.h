#pragma once
// Large blocks that are filled soon after they are made.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace mivo::support
