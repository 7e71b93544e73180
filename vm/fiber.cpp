#include "vm/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#endif

namespace mivo::vm {

// Only the registers a call must keep survive a switch: the callee-saved ones, the x87
// control word and MXCSR's control bits. The first switch to a new stack "returns" into
// mivo_start_context, which calls the entry kept in r13 with the argument kept in r12.
asm(R"(
    .text
    .globl mivo_switch_context
    .type mivo_switch_context, @function
mivo_switch_context:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size mivo_switch_context, .-mivo_switch_context

    .globl mivo_start_context
    .type mivo_start_context, @function
mivo_start_context:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size mivo_start_context, .-mivo_start_context
)");

extern "C" void mivo_start_context();

namespace {

// Ended stacks kept for the next coroutines: a server that starts one per client maps and
// faults in no new stack for each.
constexpr size_t kKept = 64;

struct reserve {
    std::mutex mu;
    std::vector<FiberStack> stacks;
};
reserve& kept() {
    static reserve* r = new reserve;
    return *r;
}

size_t pageSize() {
    static const size_t n = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return n;
}

}  // namespace

char* FiberStack::Bottom() const {
    return base + pageSize();
}

size_t FiberStack::Usable() const {
    return size - pageSize();
}

bool TakeStack(FiberStack* s) {
    {
        reserve& r = kept();
        std::lock_guard<std::mutex> g(r.mu);
        if (!r.stacks.empty()) {
            *s = r.stacks.back();
            r.stacks.pop_back();
#ifdef __SANITIZE_ADDRESS__
            // The frames of the stack's last coroutine left their poison behind.
            __asan_unpoison_memory_region(s->Bottom(), s->Usable());
#endif
            return true;
        }
    }
    const size_t size = kFiberStack + pageSize();
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    // A coroutine that runs off its stack stops at the guard instead of writing over another.
    mprotect(p, pageSize(), PROT_NONE);
    s->base = static_cast<char*>(p);
    s->size = size;
    return true;
}

void GiveStack(FiberStack s) {
    if (s.base == nullptr) return;
    {
        reserve& r = kept();
        std::lock_guard<std::mutex> g(r.mu);
        if (r.stacks.size() < kKept) {
            r.stacks.push_back(s);
            return;
        }
    }
    munmap(s.base, s.size);
}

void* StartContext(const FiberStack& s, void (*entry)(void*), void* arg) {
    auto top = reinterpret_cast<uintptr_t>(s.base + s.size) & ~uintptr_t{15};
    // What mivo_switch_context pops: the control words, r15 to rbp, then the address it
    // returns to. mivo_start_context then finds the stack 16-byte aligned for its call.
    auto* slot = reinterpret_cast<uint64_t*>(top - 16 - 8 * 8);
    uint32_t mxcsr;
    uint16_t fpucw;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(fpucw));
    slot[0] = uint64_t{mxcsr} | (uint64_t{fpucw} << 32);
    slot[1] = 0;                                  // r15
    slot[2] = 0;                                  // r14
    slot[3] = reinterpret_cast<uint64_t>(entry);  // r13
    slot[4] = reinterpret_cast<uint64_t>(arg);    // r12
    slot[5] = 0;                                  // rbx
    slot[6] = 0;                                  // rbp
    slot[7] = reinterpret_cast<uint64_t>(&mivo_start_context);
    return slot;
}

}  // namespace mivo::vm
