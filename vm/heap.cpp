// The process's heap around runs: the allocator readied once, a run's memory left to the exit.
#include <malloc.h>

#include "vm/machine.h"
#include "vm/value.h"
#include "vm/vm.h"

namespace mivo::vm {

namespace {

bool leaveToExit = false;

}  // namespace

void PrepareRunHeap() {
    // Programs that build and drop large lists and texts would otherwise hand memory back to
    // the system at every free and fault it in again at the next growth; and a page that builds
    // a tree of many megabytes, faulted in 4 KiB at a time, spends a fifth of its run there.
    static const bool tuned = [] {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrim));
        mallopt(M_TOP_PAD, 16 << 20);
        PrepareHeap(kRunHeap);
        return true;
    }();
    (void)tuned;
}

void LeaveToExit() {
    leaveToExit = true;
}

bool LeavesToExit() {
    return leaveToExit;
}

}  // namespace mivo::vm
