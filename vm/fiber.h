#pragma once
// Stacks of their own for the interpreter's coroutines, and the switch between them: a
// coroutine is a loop on its own stack, and every coroutine of a run shares one thread.
#include <cstddef>

namespace mivo::vm {

// A stack mapped for a coroutine, lowest address first: a guard page below, and pages the
// system commits only as the coroutine touches them.
struct FiberStack {
    char* base = nullptr;  // the mapping, guard page included
    size_t size = 0;
    char* Bottom() const;  // the lowest usable byte
    size_t Usable() const;
};

// The bytes of a coroutine's stack: as much as the run's own thread normally gets, so a
// coroutine goes as deep as the top level can.
inline constexpr size_t kFiberStack = size_t{8} << 20;

// A stack from the process's reserve of ended ones, or a new one; false when the system has
// no room for it.
bool TakeStack(FiberStack* s);
// Gives an ended coroutine's stack back for the next one.
void GiveStack(FiberStack s);

// Prepares a stack so that the first switch to what it gives runs entry(arg) on it. entry
// must never return: it ends by switching away for good.
void* StartContext(const FiberStack& s, void (*entry)(void*), void* arg);
// Saves the running context's registers into *from and continues the one saved in to.
extern "C" void mivo_switch_context(void** from, void* to);

}  // namespace mivo::vm
