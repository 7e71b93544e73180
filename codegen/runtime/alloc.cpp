// The allocator of built programs: 176 size classes, one free list each, blocks carved off
// chunks of 1 MiB to 32 MiB from the operating system. A block's first word holds its class
// while it is in use and the next free block while it is free. A block of 2 MiB or more, and
// one of 1 MiB or more that finds no room, has a chunk of its own, which mivo_grow_block can
// grow where the system lets it move the pages instead of the bytes, and which goes back to the
// system when the block is freed (mivo_free_chunk); shared chunks are never given back.
//
// Blocks are carved from a region, mivo_heap_ptr up to mivo_heap_end, which the fast path in
// line carves from too. The untouched rest of the newest shared chunk, mivo_fresh_ptr up to
// mivo_fresh_end, is handed out to the region a step at a time; at each step the largest free
// block of 64 KiB or more, if there is one, becomes the region instead, zeroed a step at a
// time up to its end, mivo_heap_limit. So the arrays a growing list outgrew serve the small
// objects made after them before fresh memory is touched, and the system clears fewer pages.
#include <utility>
#include <vector>

#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

constexpr int kClasses = 176;
constexpr int kChunkEntries = 256;
constexpr int32_t kMinChunk = 1048576;
constexpr int32_t kMaxChunk = 32 * kMinChunk;
// A chunk of its own is made of whole huge pages: a mapping of whole 2 MiB steps starts on a
// 2 MiB boundary (Linux places it there), so each step is mapped in at its first touch as one
// page instead of 512 faults of 4 KiB.
constexpr int32_t kHugePage = 2 * kMinChunk;
// The size of the largest class, 7 × 2^46: a request whose block would not fit has no class.
constexpr int64_t kLargestClass = int64_t(7) << 46;

// A free block of at least this size is worth making a region of: smaller ones are many, and
// most are taken again by their own class.
constexpr int32_t kReuseBytes = 65536;
// The region grows by this much past a request that finds no room: enough that the slow path
// is seldom taken, little enough that free blocks are looked for often, that a big one is not
// zeroed whole for a program that then makes a few objects, and that the bytes zeroed are still
// in the cache when they are carved.
constexpr int32_t kStep = 262144;

// Objects up to this many data words take the allocator's fast path in line.
constexpr int64_t kFixedWords = 16;

// The index and size of the smallest class that holds a block of that many bytes (its class
// word included), as mivo_alloc's search finds them.
constexpr std::pair<int32_t, int32_t> sizeClass(int64_t bytes) {
    int32_t index = 0;
    for (int32_t base = 32;; base *= 2) {
        for (int32_t step = 0; step < 4; step++, index++) {
            if (bytes <= base + step * (base / 4)) return {index, base + step * (base / 4)};
        }
    }
}

static_assert(sizeClass(kMinChunk).first == kOwnClass);
constexpr int32_t kReuseClass = sizeClass(kReuseBytes).first;
static_assert(sizeClass(kReuseBytes).second == kReuseBytes && kReuseClass < kOwnClass);

// rdx = a block's bytes with its class word, 32 at least -> rax = the index of the smallest
// class that holds it, r11 = that class's size; changes rcx. Without a search: with m = n - 1,
// q its top bit's position less 2 and k = m >> q (4 to 7), the class holds (k + 1) << q bytes
// and its index is 4q + k - 15.
void classOf(Text& t) {
    t.Lea(r11, rdx, -1);
    t.Bsr(rcx, r11);
    t.SubImm(rcx, 2);
    t.ShrCL(r11);
    scaledIndex(t, rax, rcx, 2, r11);
    t.SubImm(rax, 15);
    t.Inc(r11);
    t.ShlCL(r11);
}

// rax = a block (its class word): onto the free list of its class; changes rcx and r11.
void pushFree(Text& t) {
    t.Load(rcx, rax, 0);
    t.ShlImm(rcx, 3);
    t.LeaRIP(r11, "mivo_free_lists");
    t.Add(rcx, r11);
    t.Load(r11, rcx, 0);
    t.Store(rax, 0, r11);
    t.Store(rcx, 0, rax);
}

}  // namespace

void runtime::chunkData() {
    if (p->Data.Has("mivo_chunks")) return;
    std::vector<uint64_t> zeros(2 * kChunkEntries, 0);
    p->Data.Quads("mivo_chunks", zeros);
    p->Data.Quad("mivo_chunk_n", 0);
}

void runtime::alloc() {
    Data& d = p->Data;
    Text& t = p->Text;
    if (!d.Has("mivo_heap_ptr")) d.Quad("mivo_heap_ptr", 0);
    if (!d.Has("mivo_heap_end")) d.Quad("mivo_heap_end", 0);
    if (!d.Has("mivo_heap_limit")) d.Quad("mivo_heap_limit", 0);
    if (!d.Has("mivo_fresh_ptr")) d.Quad("mivo_fresh_ptr", 0);
    if (!d.Has("mivo_fresh_end")) d.Quad("mivo_fresh_end", 0);
    if (!d.Has("mivo_chunk_size")) d.Quad("mivo_chunk_size", kMinChunk);
    if (!d.Has("mivo_free_lists")) {
        std::vector<uint64_t> zeros(kClasses, 0);
        d.Quads("mivo_free_lists", zeros);
    }
    ascii("mivo_oom", "runtime error: out of memory\n");
    chunkData();

    routineHead(
        t, "alloc",
        "rcx = size in bytes -> rax = address of zeroed memory; changes only rax, rcx, rdx, "
        "r11");
    t.Push(rdi);
    // Past the largest class (or so large that adding the class word wraps) there is no
    // class: such a request cannot be met.
    t.MovAbs(rdx, kLargestClass - 8);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::A, ".Lal_oom");
    t.Lea(rdx, rcx, 8);
    t.CmpImm(rdx, 32);
    t.Jcc(Cond::AE, ".Lal_sized");
    t.MovImm(rdx, 32);
    t.Label(".Lal_sized");
    classOf(t);

    t.Label(".Lal_found");
    t.LeaRIP(rdi, "mivo_free_lists");
    t.Mov(rcx, rax);
    t.ShlImm(rcx, 3);
    t.Add(rdi, rcx);
    loadJumpIfZero(t, rcx, rdi, 0, ".Lal_new");
    t.Comment("reuse a freed block: take it off the list and zero it");
    t.Load(rdx, rcx, 0);
    t.Store(rdi, 0, rdx);
    t.Mov(rdi, rcx);
    t.Mov(rdx, rcx);
    t.Mov(rcx, r11);
    t.CmpImm(r11, 256);
    t.Jcc(Cond::A, ".Lal_stos");
    // A small block (32 bytes at least, whole words): its last 32 bytes, then 32 bytes at a
    // time from the start up to them; the steps may overlap but never leave the block.
    t.Add(rcx, rdx);
    t.SubImm(rcx, 32);
    for (int32_t w = 0; w < 32; w += 8) t.StoreImm(rcx, w, 0);
    whileBelow(t, ".Lal_zero", rdi, rcx, ".Lal_zeroed");
    for (int32_t w = 0; w < 32; w += 8) t.StoreImm(rdi, w, 0);
    stepUp(t, rdi, 32, ".Lal_zero", ".Lal_stos");
    t.Push(rax);
    t.Xor32(rax, rax);
    t.RepStosb();
    t.Pop(rax);
    t.Label(".Lal_zeroed");
    t.Store(rdx, 0, rax);
    t.Lea(rax, rdx, 8);
    t.Pop(rdi);
    t.Ret();

    t.Label(".Lal_new");
    // A block of a huge page or more always gets a chunk of its own, which can grow with it
    // (mivo_grow_block); smaller blocks of 1 MiB and more come off the shared chunk when they
    // fit, where their room is all used and mapped in huge pages already.
    t.CmpImm(r11, kHugePage);
    t.Jcc(Cond::AE, ".Lal_chunk");
    t.LoadRIP(rcx, "mivo_heap_ptr");
    t.Mov(rdx, rcx);
    t.Add(rdx, r11);
    t.LoadRIP(rdi, "mivo_heap_end");
    t.Cmp(rdx, rdi);
    t.Jcc(Cond::A, ".Lal_chunk");
    t.StoreRIP("mivo_heap_ptr", rdx);
    t.Store(rcx, 0, rax);
    t.Lea(rax, rcx, 8);
    t.Pop(rdi);
    t.Ret();

    t.Label(".Lal_chunk");
    t.Comment(
        "no room: grow the region, or make a new one of a free block or a new chunk; the OS "
        "call may change more registers");
    pushAll(t, {rax, r11, rsi, r8, r9, r10});
    auto restore = [&] { popAll(t, {rax, r11, rsi, r8, r9, r10}); };
    // rdx = the end the request needs, rsi = the end of the room -> rdx = a step past it, or
    // the room's end when that comes first.
    auto stepUpTo = [&](const std::string& done) {
        t.AddImm(rdx, kStep);
        t.Cmp(rdx, rsi);
        t.Jcc(Cond::BE, done);
        t.Mov(rdx, rsi);
        t.Label(done);
    };
    t.CmpImm(r11, kHugePage);
    t.Jcc(Cond::AE, ".Lal_own");

    t.Comment("rdx = the end the request needs, rsi = the end of the region's block");
    t.LoadRIP(rdx, "mivo_heap_ptr");
    t.Add(rdx, r11);
    t.LoadRIP(rsi, "mivo_heap_limit");
    t.Cmp(rdx, rsi);
    t.Jcc(Cond::A, ".Lal_other");
    t.Label(".Lal_step");
    t.Comment("zero the reused block a step past the request, up to its end (whole words)");
    stepUpTo(".Lal_stepped");
    t.LoadRIP(rdi, "mivo_heap_end");
    t.StoreRIP("mivo_heap_end", rdx);
    t.Mov(rcx, rdx);
    t.Sub(rcx, rdi);
    t.ShrImm(rcx, 3);
    t.Xor32(rax, rax);
    t.RepStosq();
    restore();
    t.Jmp(".Lal_new");

    // A request of 1 MiB or more makes no free block its region: the block may start a chunk
    // of its own, and mivo_grow_block would grow the request's block, the chunk's first, with
    // whatever was carved after it. A reused block starts with a smaller one.
    t.Label(".Lal_other");
    t.CmpImm(r11, kMinChunk);
    t.Jcc(Cond::AE, ".Lal_fresh");
    t.Comment(
        "the largest free block of the reused classes larger than the request (whose own list "
        "is empty), r9 = its list");
    t.LeaRIP(rsi, "mivo_free_lists");
    t.Lea(r8, rax, 1);
    t.CmpImm(r8, kReuseClass);
    t.Jcc(Cond::AE, ".Lal_lowest");
    t.MovImm(r8, kReuseClass);
    t.Label(".Lal_lowest");
    t.LeaIndex(r8, rsi, r8, 8);
    t.Lea(r9, rsi, 8 * (kClasses - 1));
    t.Label(".Lal_scan");
    t.Cmp(r9, r8);
    t.Jcc(Cond::B, ".Lal_fresh");
    loadJumpIfNonZero(t, rdi, r9, 0, ".Lal_reuse");
    stepDown(t, r9, 8, ".Lal_scan", ".Lal_reuse");
    t.Load(rdx, rdi, 0);
    t.Store(r9, 0, rdx);
    t.Comment("a region carved off the fresh room up to its end gives its rest back");
    t.LoadRIP(rcx, "mivo_heap_end");
    t.LoadRIP(rdx, "mivo_fresh_ptr");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::NE, ".Lal_kept_fresh");
    t.LoadRIP(rcx, "mivo_heap_ptr");
    t.StoreRIP("mivo_fresh_ptr", rcx);
    t.Label(".Lal_kept_fresh");
    t.Comment("class k holds (4 + k % 4) << (k / 4 + 3) bytes");
    t.Sub(r9, rsi);
    t.ShrImm(r9, 3);
    t.Mov(rcx, r9);
    t.ShrImm(rcx, 2);
    t.AddImm(rcx, 3);
    t.AndImm(r9, 3);
    t.AddImm(r9, 4);
    t.ShlCL(r9);
    t.Mov(rsi, rdi);
    t.Add(rsi, r9);
    t.StoreRIP("mivo_heap_ptr", rdi);
    t.StoreRIP("mivo_heap_end", rdi);
    t.StoreRIP("mivo_heap_limit", rsi);
    t.Mov(rdx, rdi);
    t.Add(rdx, r11);
    t.Jmp(".Lal_step");

    // The fresh room is zero as the system gave it. A region that ends where it starts grows
    // into it; any other starts over at its start, and the rest of the old one, smaller than
    // the request, is left.
    t.Label(".Lal_fresh");
    t.LoadRIP(rdi, "mivo_heap_ptr");
    t.LoadRIP(rcx, "mivo_heap_end");
    t.LoadRIP(rdx, "mivo_fresh_ptr");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::E, ".Lal_base");
    t.Mov(rdi, rdx);
    t.Label(".Lal_base");
    t.Mov(rdx, rdi);
    t.Add(rdx, r11);
    t.LoadRIP(rsi, "mivo_fresh_end");
    t.Cmp(rdx, rsi);
    t.Jcc(Cond::A, ".Lal_no_room");
    stepUpTo(".Lal_grown");
    t.StoreRIP("mivo_heap_ptr", rdi);
    t.StoreRIP("mivo_heap_end", rdx);
    t.StoreRIP("mivo_heap_limit", rdx);
    t.StoreRIP("mivo_fresh_ptr", rdx);
    restore();
    t.Jmp(".Lal_new");

    // rcx = the chunk's size -> rax = the chunk, rdx = its end, kept in the chunk table.
    auto take = [&] {
        t.Push(rcx);
        call("os_alloc");
        t.Pop(rcx);
        t.Test(rax, rax);
        t.Jcc(Cond::E, ".Lal_oom");
        t.Lea(rdx, rax, 0);
        t.Add(rdx, rcx);
        t.LoadRIP(rdi, "mivo_chunk_n");
        t.CmpImm(rdi, kChunkEntries);
        const std::string kept = uniq(".Lal_kept");
        t.Jcc(Cond::AE, kept);
        t.LeaRIP(r10, "mivo_chunks");
        t.Mov(r11, rdi);
        t.ShlImm(r11, 4);
        t.Add(r10, r11);
        t.Store(r10, 0, rax);
        t.Store(r10, 8, rdx);
        t.Inc(rdi);
        t.StoreRIP("mivo_chunk_n", rdi);
        t.Label(kept);
    };
    // A block of 1 MiB or more that finds no room gets a chunk of its own, of whole huge pages,
    // and the fresh room of the shared chunk stays: it is not left behind. For smaller ones the
    // chunk size starts at 1 MiB and doubles with each chunk taken, up to 32 MiB: a program that
    // makes many small objects gets big chunks, which the system backs with huge pages as they
    // are touched, instead of a fault for every 4 KiB of them. The new chunk is the fresh room,
    // and the region an empty one at its start, which grows into it.
    t.Label(".Lal_no_room");
    t.CmpImm(r11, kMinChunk);
    t.Jcc(Cond::AE, ".Lal_own");
    t.LoadRIP(rdx, "mivo_chunk_size");
    t.Mov(rcx, rdx);
    t.CmpImm(rdx, kMaxChunk);
    t.Jcc(Cond::AE, ".Lal_size");
    t.Add(rdx, rdx);
    t.StoreRIP("mivo_chunk_size", rdx);
    t.Label(".Lal_size");
    take();
    t.StoreRIP("mivo_fresh_ptr", rax);
    t.StoreRIP("mivo_fresh_end", rdx);
    t.StoreRIP("mivo_heap_ptr", rax);
    t.StoreRIP("mivo_heap_end", rax);
    t.StoreRIP("mivo_heap_limit", rax);
    restore();
    t.Jmp(".Lal_new");
    t.Label(".Lal_own");
    t.Lea(rcx, r11, kHugePage - 1);
    t.AndImm(rcx, -kHugePage);
    take();
    t.Mov(rcx, rax);
    restore();
    t.Store(rcx, 0, rax);
    t.Lea(rax, rcx, 8);
    t.Pop(rdi);
    t.Ret();

    t.Label(".Lal_oom");
    t.LeaRIP(rsi, "mivo_oom");
    t.MovImm(rdx, 29);
    call("panic");
}

void runtime::growBlock() {
    Text& t = p->Text;
    need("alloc");
    routineHead(
        t, "grow_block",
        "rax = a block from mivo_alloc, rcx = the bytes it must hold -> rax = the block with "
        "room for them, its bytes kept and the rest zero, perhaps at a new address; or 0, the "
        "block as it was; changes only rax, rcx, rdx, r11");
    // Only a block with a chunk of its own can grow with its chunk: the system moves the chunk's
    // pages, so the bytes are not copied and only the new room is fresh memory. For any other
    // block, one whose chunk the table does not hold, a request past the largest class, or a
    // system that refuses, the caller copies.
    pushAll(t, {rdi, rsi, r8, r10});
    t.Lea(rdi, rax, -8);
    t.Load(rsi, rdi, 0);
    t.CmpImm(rsi, kOwnClass);
    t.Jcc(Cond::B, ".Lgb_no");
    t.MovAbs(rdx, kLargestClass - 8);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::A, ".Lgb_no");
    t.Lea(rdx, rcx, 8);
    classOf(t);
    t.Mov(r8, rax);
    t.AddImm(r11, kHugePage - 1);
    t.AndImm(r11, -kHugePage);
    t.Mov(rdx, r11);
    // A block of these classes that starts a chunk is that chunk's only block: a shared chunk
    // starts with the smaller block that made it taken.
    t.Comment("r10 = the chunk's entry in the table, rsi = its size");
    t.LeaRIP(r10, "mivo_chunks");
    t.LoadRIP(rcx, "mivo_chunk_n");
    findWord(t, ".Lgb_entry", rcx, r10, 16, rdi, r11, ".Lgb_found", ".Lgb_no");
    t.Label(".Lgb_found");
    t.Load(rsi, r10, 8);
    t.Sub(rsi, rdi);
    t.Mov(rax, rdi);
    t.Cmp(rdx, rsi);
    t.Jcc(Cond::BE, ".Lgb_class");
    // rdi = the chunk, rsi = its size, rdx = the new size, r8 = the new class.
    t.Push(r10);
    call("os_remap");
    t.Pop(r10);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lgb_no");
    t.Store(r10, 0, rax);
    t.Add(rdx, rax);
    t.Store(r10, 8, rdx);
    t.Label(".Lgb_class");
    t.Store(rax, 0, r8);
    t.AddImm(rax, 8);
    t.Jmp(".Lgb_end");
    t.Label(".Lgb_no");
    t.Xor32(rax, rax);
    t.Label(".Lgb_end");
    popAll(t, {rdi, rsi, r8, r10});
    t.Ret();
}

void runtime::newFixed(int64_t dataBytes, const std::string& rel) {
    Text& t = p->Text;
    if (dataBytes <= 0 || dataBytes % 8 != 0 || dataBytes > 8 * kFixedWords) {
        t.MovImm(rcx, int32_t(dataBytes));
        t.LeaRIP(rdx, rel);
        call("rc_new");
        return;
    }
    // The block: class word, release routine, count, data.
    const auto [index, size] = sizeClass(8 + 16 + dataBytes);
    const std::string bump = uniq(".Lnf_bump"), header = uniq(".Lnf_header"),
                      slow = uniq(".Lnf_slow"), made = uniq(".Lnf_made");
    // The slow path's routine defines the data this code reads.
    need("rc_new");
    t.LeaRIP(r11, "mivo_free_lists");
    loadJumpIfZero(t, rax, r11, 8 * index, bump);
    t.Load(rcx, rax, 0);
    t.Store(r11, 8 * index, rcx);
    for (int32_t w = 0; w < int32_t(dataBytes); w += 8) t.StoreImm(rax, 24 + w, 0);
    t.Label(header);
    t.StoreImm(rax, 0, index);
    t.LeaRIP(rcx, rel);
    t.Store(rax, 8, rcx);
    t.StoreImm(rax, 16, 1);
    t.AddImm(rax, 24);
    countLive(true);
    t.Jmp(made);
    // Memory carved off a chunk for the first time is still zero as the system gave it.
    t.Label(bump);
    t.LoadRIP(rax, "mivo_heap_ptr");
    t.Lea(rcx, rax, size);
    t.LoadRIP(rdx, "mivo_heap_end");
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::A, slow);
    t.StoreRIP("mivo_heap_ptr", rcx);
    t.Jmp(header);
    t.Label(slow);
    t.MovImm(rcx, int32_t(dataBytes));
    t.LeaRIP(rdx, rel);
    call("rc_new");
    t.Label(made);
}

void runtime::freeInline() {
    need("alloc");
    p->Text.SubImm(rax, 8);
    pushFree(p->Text);
}

void runtime::free() {
    Text& t = p->Text;
    // mivo_free uses the free lists that the allocator defines.
    need("alloc");
    routineHead(t, "free",
                "rax = address from mivo_alloc, or 0 -> give it back; changes only rax, rcx, r11");
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lfree_none");
    t.SubImm(rax, 8);
    t.Load(rcx, rax, 0);
    t.CmpImm(rcx, kOwnClass);
    t.Jcc(Cond::AE, ".Lfree_big");
    t.Label(".Lfree_list");
    if (memCheck) {
        pushAll(t, {rdi, rdx, rax});
        t.Load(rcx, rax, 0);
        t.MovImm(r11, 32);
        t.Label(".Lfree_double");
        t.CmpImm(rcx, 4);
        t.Jcc(Cond::B, ".Lfree_quarters");
        t.ShlImm(r11, 1);
        stepDown(t, rcx, 4, ".Lfree_double", ".Lfree_quarters");
        t.Mov(rdx, r11);
        t.ShrImm(rdx, 2);
        whileNonZero(t, ".Lfree_q", rcx, ".Lfree_fill");
        t.Add(r11, rdx);
        countDown(t, rcx, ".Lfree_q", ".Lfree_fill");
        t.Lea(rdi, rax, 8);
        t.Lea(rcx, r11, -8);
        t.MovImm(rax, 0xAB);
        t.RepStosb();
        popAll(t, {rdi, rdx, rax});
    }
    pushFree(t);
    t.Ret();
    t.Label(".Lfree_big");
    call("free_chunk");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfree_list");
    t.Label(".Lfree_none");
    t.Ret();
}

void runtime::freeChunk() {
    Text& t = p->Text;
    need("alloc");
    routineHead(t, "free_chunk",
                "rax = a block of 1 MiB or more (its class word) -> rax = 0, its chunk given back "
                "to the system, or the block when it has no chunk of its own; changes only rax, "
                "rcx, r11");
    // A block with a chunk of its own is that chunk's only block (a shared chunk, and a region
    // made of a free block, start with a smaller one), so the chunk goes back whole when the
    // block is freed: kept on a free list it would serve only its own class, which a list, text
    // or buffer that grows with its chunk leaves behind. The chunk's entry gives way to the
    // table's last. A chunk the full table did not record stays a free block.
    pushAll(t, {rdi, rsi, r10});
    t.Mov(rdi, rax);
    t.LeaRIP(r10, "mivo_chunks");
    t.LoadRIP(rcx, "mivo_chunk_n");
    findWord(t, ".Lfc_entry", rcx, r10, 16, rdi, r11, ".Lfc_found", ".Lfc_kept");
    t.Label(".Lfc_found");
    t.Load(rsi, r10, 8);
    t.Sub(rsi, rdi);
    t.LoadRIP(rcx, "mivo_chunk_n");
    t.Dec(rcx);
    t.StoreRIP("mivo_chunk_n", rcx);
    t.ShlImm(rcx, 4);
    t.LeaRIP(r11, "mivo_chunks");
    t.Add(rcx, r11);
    t.Load(r11, rcx, 0);
    t.Store(r10, 0, r11);
    t.Load(r11, rcx, 8);
    t.Store(r10, 8, r11);
    call("os_free");
    t.Xor32(rax, rax);
    t.Label(".Lfc_kept");
    popAll(t, {rdi, rsi, r10});
    t.Ret();
}

}  // namespace mivo::codegen
