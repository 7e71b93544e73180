#pragma once
// The leaf analysis both roads share: a direct call of a function that calls nothing is not
// counted in the call depth, so both stop a deep recursion at the same call.
#include <cstdint>
#include <unordered_map>

#include "ir/program.h"

namespace mivo::ir {

// The IR operations that neither raise nor call anything that can raise.
bool LeafOp(Op op);
// Function number to true for every function made only of leaf operations.
std::unordered_map<int64_t, bool> Leaves(const Program& program);

}  // namespace mivo::ir
