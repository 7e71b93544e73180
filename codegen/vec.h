#pragma once
// Vectors and quantized matrices in built programs: the lowering of VEC_MATH, VEC_GET, VEC_OP
// and QMAT_OP into calls of their kernel routines, and the dispatchers of those routines (the
// vector math, the kernels of the products and the worker threads).
#include <functional>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"
#include "ir/program.h"

namespace mivo::codegen {

// Emits one of them, its operand words on the machine stack; position loads r8, r9 with the
// instruction's position text, site records the call site again before a raiser is called.
void vecCode(assembler::Program& p, runtime& rt, const ir::Program& prog, const ir::Instr& in,
             const std::function<void()>& site);

// The vector-math routines: vec_dot, vec_math, show_vec.
void vecRoutines(routineFamily& f);
// The kernels: vec_each, vec_fold, vec_rotate, vexp, half, qquant, the row kernels in both
// forms, qavx, qmul, qrange and qtmul.
void qmatRoutines(routineFamily& f);
// The worker threads: qpar, qstart, qchunks, qworker and the target's os_ primitives of threads.
void threadRoutines(routineFamily& f);

}  // namespace mivo::codegen
