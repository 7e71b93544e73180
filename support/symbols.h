#pragma once
// Routines of a library opened with dlopen, looked up by name into typed slots.
#include <dlfcn.h>

namespace mivo::support {

// Fills *slot with the routine called name in handle; false when the library has none.
template <typename Fn>
bool FindSymbol(void* handle, const char* name, Fn* slot) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) return false;
    *slot = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace mivo::support
