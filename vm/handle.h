#pragma once
// The interpreter's handle value: a file kept open. Internal to package vm.
#include <string>

#include "vm/value.h"

namespace mivo::vm {

// An open file of a `handle` value; fd is -1 once closed.
struct HandleV {
    Heap h{Kind::Handle};
    int fd = -1;
    std::string path;  // as the program gave it
    bool readonly = false;
};
inline const HandleV* AsHandle(const Value& v) {
    return reinterpret_cast<const HandleV*>(v.p);
}
// Closes the file of a handle that nothing refers to any more, and frees it.
void FreeHandle(Heap* h);

}  // namespace mivo::vm
