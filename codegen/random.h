#pragma once
// The random generator of built programs (xoshiro256** seeded through SplitMix64, the same
// steps as the interpreter's) and the lowering of RNG onto it.
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Emits the code of one RNG instruction whose operand words lie on the machine stack;
// position loads r8, r9 with the instruction's position text.
void rngCode(assembler::Program& p, runtime& rt, const ir::Instr& in,
             const std::function<void()>& position);

// Registers the generator routines and raisers (rng_seed, rng_next, rng_below, rng_float,
// rng_shuffle1, rng_shuffle8, rng_shuffle16, rng_err_*).
void randomRoutines(routineFamily& f);

}  // namespace mivo::codegen
