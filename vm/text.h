#pragma once
// The text methods of the STR instruction and the text primitives FIND, MASK, UTF8_VALID and
// F32_BITS. Texts are bytes; every method is defined for any bytes, UTF-8 or not.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vm/value.h"

namespace mivo::vm {

// The number of operand cells STR pops for a sub-operation (the receiver included), or -1 for
// a number that names no method.
int StrOperands(int64_t sub);

struct StrOutcome {
    Value value;
    std::string msg;  // non-empty only for a part out of range
};

// One text method: ops holds StrOperands(sub) cells in push order, the receiver first. The
// operands are read, never changed.
StrOutcome StrMethod(int64_t sub, const Value* ops);

// The number of characters: one starts at byte 0 and at every byte that is not a UTF-8
// continuation byte.
int64_t CharCount(std::string_view s);

// Finds one needle in one text, left to right, in time linear in both lengths: a plain scan
// while it goes well, and a scan with a failure table once a text makes the plain scan repeat
// itself too much. Both give the first occurrence at or after a position.
class Searcher {
  public:
    Searcher(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
    // The byte position of the first occurrence at or after from, or npos. An empty needle is
    // found at from (when from is within the text).
    size_t Find(size_t from);

  private:
    size_t findPlain(size_t from);
    size_t findTable(size_t from);

    std::string_view text_, needle_;
    std::vector<uint32_t> fail_;
    size_t work_ = 0;
    bool table_ = false;
};

// The byte position of the needle's first occurrence at or after start, or -1 (also for a
// start outside 0..the text's length).
int64_t FindText(std::string_view text, std::string_view needle, int64_t start);

// data XOR key, the key repeated; an empty key leaves the data as it is.
Value MaskText(std::string_view data, std::string_view key);

// Whether the text is well-formed UTF-8.
bool ValidUTF8(std::string_view text);

// The bits of the nearest 32-bit float, ties to even.
int64_t F32Bits(double d);

}  // namespace mivo::vm
