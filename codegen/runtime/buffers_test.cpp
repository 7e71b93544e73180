// Buffers over a file mapping: no program makes one yet without a file handle, so the test makes
// the mapping itself (an anonymous page, with the bytes 100 bytes in) and asks the system
// afterwards whether it is still there: msync answers ENOMEM (-12) for a range that is not mapped.
#include "codegen/runtime/buffers.h"

#include <gtest/gtest.h>

#include <string>

#include "codegen/runtime/testing.h"

namespace mivo::codegen {
namespace {

using namespace assembler;
using namespace testing;

constexpr int32_t kMapped = 4096;

// A buffer over a new mapping whose bytes "abc" lie 100 bytes in; the mapping's address and
// the buffer are kept in the data words test_map and test_buf.
void mappedBuffer(Harness& h) {
    Text& t = h.t();
    h.p.Data.Quad("test_map", 0);
    h.p.Data.Quad("test_buf", 0);
    t.MovImm(rax, 9);  // mmap(0, size, read | write, private | anonymous, -1, 0)
    t.Xor32(rdi, rdi);
    t.MovImm(rsi, kMapped);
    t.MovImm(rdx, 3);
    t.MovImm(r10, 0x22);
    t.MovImm(r8, -1);
    t.Xor32(r9, r9);
    t.Syscall();
    t.StoreRIP("test_map", rax);
    t.StoreByteImm(rax, 100, 'a');
    t.StoreByteImm(rax, 101, 'b');
    t.StoreByteImm(rax, 102, 'c');
    h.rt.call("buf_new");
    t.StoreRIP("test_buf", rax);
    t.LoadRIP(rcx, "test_map");
    t.Store(rax, bufBase, rcx);
    t.AddImm(rcx, 100);
    t.Store(rax, bufData, rcx);
    t.MovImm(rcx, 3);
    t.Store(rax, bufLen, rcx);
    t.Store(rax, bufCap, rcx);
}

// Prints what msync says of the whole mapping: 0 while it is mapped, -12 once it is gone.
void printMapped(Harness& h) {
    Text& t = h.t();
    t.MovImm(rax, 26);
    t.LoadRIP(rdi, "test_map");
    t.MovImm(rsi, kMapped);
    t.MovImm(rdx, 1);
    t.Syscall();
    h.printInt();
}

TEST(BufferMapping, FirstWriteMovesTheBytesAndGivesTheMappingBack) {
    Harness h(true);
    Text& t = h.t();
    mappedBuffer(h);
    printMapped(h);
    t.LoadRIP(rax, "test_buf");
    h.rt.call("show_buffer");
    h.rt.call("newline");
    t.LoadRIP(rax, "test_buf");
    t.MovImm(rdx, 0x6564);  // "de", little-endian
    t.MovImm(rcx, 2);
    h.rt.call("buf_put_num");
    printMapped(h);
    for (int32_t word : {bufBase, bufLen, bufCap}) {
        t.LoadRIP(rax, "test_buf");
        t.Load(rax, rax, word);
        h.printInt();
    }
    t.LoadRIP(rax, "test_buf");
    h.rt.call("show_buffer");
    h.rt.call("newline");
    t.LoadRIP(rax, "test_buf");
    h.rt.call("unref");
    h.printLive();
    Ran r = h.Run();
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.out, "0\nbuffer(61 62 63)\n-12\n0\n5\n16\nbuffer(61 62 63 64 65)\nlive 0\n");
}

TEST(BufferMapping, ReleaseUnmapsTheWholeMapping) {
    Harness h(true);
    Text& t = h.t();
    mappedBuffer(h);
    t.LoadRIP(rax, "test_buf");
    h.rt.call("unref");
    printMapped(h);
    h.printLive();
    Ran r = h.Run();
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.out, "-12\nlive 0\n");
}

}  // namespace
}  // namespace mivo::codegen
