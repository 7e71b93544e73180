#pragma once
// Byte buffers of the interpreter: a growable run of bytes with a read position and a byte
// order. A buffer cell holds its BufV in `p`.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vm/value.h"

namespace mivo::vm {

struct BufV {
    Heap h{Kind::Buf};
    std::vector<uint8_t> data;
    int64_t pos = 0;   // the next byte to read, 0 to the length of data
    bool big = false;  // numbers are written and read most significant byte first
};

// A buffer cell holding a copy of the bytes, read from position 0, little-endian.
Value BufCell(std::string_view bytes);
inline const BufV* AsBuf(const Value& v) {
    return reinterpret_cast<const BufV*>(v.p);
}
// The bytes of a buffer cell (none for a zero cell).
std::string_view BufBytes(const Value& v);

// "buffer(", every byte as two lower-case hex digits separated by blanks, and ")".
void AppendBufText(std::string& out, const BufV* b);

}  // namespace mivo::vm

namespace mivo::vm {

// Runs BUF_NEW, BUF_WRITE, BUF_READ or BUF (op, B) on the operand stack whose top is sp: the
// operands are popped and the result pushed. A failure (error 13) gives its message, pops the
// operands and changes neither the buffer's bytes nor its position.
struct BufResult {
    Value* sp;
    std::string msg;
};
BufResult BufStep(int64_t op, int64_t b, Value* sp);

}  // namespace mivo::vm
