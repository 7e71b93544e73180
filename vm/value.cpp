#include "vm/value.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "vm/buffer.h"
#include "vm/handle.h"
#include "vm/json.h"
#include "vm/net.h"

namespace mivo::vm {

namespace {

constexpr size_t kGrain = 16;
constexpr size_t kMostSmall = 512;
constexpr size_t kSmallClasses = kMostSmall / kGrain;
// The free blocks one thread keeps, in bytes; past that a freed block goes to the allocator.
constexpr size_t kKeep = size_t(16) << 20;

struct SmallBlocks {
    void* free[kSmallClasses] = {};
    size_t kept = 0;

    ~SmallBlocks() {
#if !defined(__SANITIZE_ADDRESS__)
        // The main thread's blocks end with the process, which hands them back at once;
        // freeing them one by one costs a large run as much as a step of its own.
        if (getpid() == gettid()) return;
#endif
        for (void* p : free) {
            while (p) {
                void* next = *static_cast<void**>(p);
                ::operator delete(p);
                p = next;
            }
        }
    }
};

thread_local SmallBlocks small;

}  // namespace

void* AllocSmall(size_t n) {
    if (n > kMostSmall || n == 0) return ::operator new(n);
    const size_t c = (n - 1) / kGrain;
    if (void* p = small.free[c]) {
        small.free[c] = *static_cast<void**>(p);
        small.kept -= (c + 1) * kGrain;
        return p;
    }
    return ::operator new((c + 1) * kGrain);
}

void FreeSmall(void* p, size_t n) {
    if (n > kMostSmall || n == 0 || small.kept >= kKeep) {
        ::operator delete(p);
        return;
    }
    const size_t c = (n - 1) / kGrain;
    *static_cast<void**>(p) = small.free[c];
    small.free[c] = p;
    small.kept += (c + 1) * kGrain;
}

namespace {

// Frees one object. Releasing its cells may bring other counts to zero; those land on the
// queue of Free instead of recursing.
void destroy(Heap* h) {
    switch (h->kind) {
        case Kind::Str:
            FreeSmall(h, sizeof(Str) + static_cast<size_t>(reinterpret_cast<Str*>(h)->len));
            return;
        case Kind::Obj: {
            ObjV* o = reinterpret_cast<ObjV*>(h);
            Value* f = o->f();
            const uint32_t n = o->n;
            for (uint32_t k = 0; k < n; k++) f[k].~Value();
            o->~ObjV();
            FreeSmall(o, sizeof(ObjV) + n * sizeof(Value));
            return;
        }
        case Kind::Err:
            delete reinterpret_cast<ErrV*>(h);
            return;
        case Kind::List:
            delete reinterpret_cast<List*>(h);
            return;
        case Kind::Map:
            delete reinterpret_cast<MapV*>(h);
            return;
        case Kind::Json:
            delete reinterpret_cast<JsonV*>(h);
            return;
        case Kind::Buf:
            delete reinterpret_cast<BufV*>(h);
            return;
        case Kind::Handle:
            FreeHandle(h);
            return;
        case Kind::Conn:
            FreeTcp(h);
            return;
    }
}

// Each thread frees its own queue; cells are only touched under the fair lock, but a thread
// that has just released it may still be finishing a free.
thread_local std::vector<Heap*> pending;
thread_local bool freeing = false;

}  // namespace

void Free(Heap* h) {
    // A text holds no references, so it never needs the queue; most objects freed are texts.
    if (h->kind == Kind::Str) {
        FreeSmall(h, sizeof(Str) + static_cast<size_t>(reinterpret_cast<Str*>(h)->len));
        return;
    }
    if (freeing) {
        // Freeing runs inside destructors, where a failed allocation would end the process:
        // when the queue cannot grow, the object is freed at once instead.
        try {
            pending.push_back(h);
        } catch (const std::bad_alloc&) {
            destroy(h);
        }
        return;
    }
    freeing = true;
    destroy(h);
    while (!pending.empty()) {
        Heap* next = pending.back();
        pending.pop_back();
        destroy(next);
    }
    freeing = false;
}

void PrepareHeap(size_t n) {
    // Blocks below the allocator's threshold for mapping blocks of their own come from the
    // heap; freed, they join its top for the small blocks to be cut from. The top is handed
    // back to the system only when it passes the trim threshold, which is lifted meanwhile.
    constexpr size_t kPiece = size_t(32) << 20, kMost = size_t(1) << 30;
    if (n < (size_t(8) << 20)) return;
    n = std::min(n, kMost);
    std::vector<void*> got;
    for (size_t have = 0; have < n; have += kPiece) {
        void* p = std::malloc(kPiece);
        if (p == nullptr) break;
        AdviseHuge(p, kPiece);
        got.push_back(p);
    }
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(kHeapTrim + n, size_t(INT_MAX))));
    for (void* p : got) std::free(p);
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrim));
}

Str* AllocStr(size_t n) {
    void* mem = AllocSmall(sizeof(Str) + n);
    AdviseHuge(mem, sizeof(Str) + n);
    Str* s = new (mem) Str;
    s->len = static_cast<int64_t>(n);
    return s;
}

Value MakeStr(std::string_view text) {
    if (text.empty()) return Value();
    Str* s = AllocStr(text.size());
    std::memcpy(s->data(), text.data(), text.size());
    return Value::Adopt(&s->h);
}

ObjV* AllocObj(int64_t t, uint32_t n) {
    void* mem = AllocSmall(sizeof(ObjV) + n * sizeof(Value));
    ObjV* o = new (mem) ObjV;
    o->t = t;
    o->n = n;
    Value* f = o->f();
    for (uint32_t k = 0; k < n; k++) new (&f[k]) Value();
    return o;
}

}  // namespace mivo::vm
