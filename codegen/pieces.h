#pragma once
// The pieces of interpolations that need no reference counting: literal texts, and the
// decimal text of an int that goes straight into the join. Such a digit text is written
// into a buffer of its own in the program's data, which lies among the literals, so every
// routine (and unwinding) takes it for a literal; the join copies it before anything can
// write that buffer again.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codegen/lower.h"
#include "ir/program.h"

namespace mivo::codegen {

struct textPieces {
    // The TO_STR instructions of an int whose text may live in their digit buffer.
    std::unordered_set<int64_t> digits;
    // For each CONCAT: the stack words (0 = the top) of its pieces' addresses that hold no
    // reference, so the join releases nothing for them.
    std::unordered_map<int64_t, std::vector<int64_t>> uncounted;
};

// Finds the pieces of every interpolation whose words, from the instruction that makes them
// to the CONCAT that joins them, pass only through straight-line operations that run no
// program code: no call, no jump, no jump target.
textPieces findPieces(const ir::Program& prog);

// "mivo_digits%d": the data label of the digit buffer of TO_STR instruction i.
std::string digitsSym(int64_t i);

// The room of a digit buffer: the longest int text, "-9223372036854775808".
inline constexpr int kDigitsRoom = 20;

}  // namespace mivo::codegen
