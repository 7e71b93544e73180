// The package's process-wide switches.
#include "codegen/codegen.h"

#include <atomic>
#include <cstdlib>

namespace mivo::codegen {

namespace {

std::atomic<bool> memoryCheck{false};

// Read once, when the toolchain starts.
std::atomic<bool> noVstack{[] {
    const char* v = std::getenv("MIVO_NOVSTACK");
    return v != nullptr && *v != '\0';
}()};

}  // namespace

void SetMemoryCheck() {
    memoryCheck = true;
}
bool MemoryCheck() {
    return memoryCheck;
}
bool NoVirtualStack() {
    return noVstack;
}
void SetNoVirtualStack(bool off) {
    noVstack = off;
}

}  // namespace mivo::codegen
