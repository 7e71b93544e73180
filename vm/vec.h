#pragma once
// Vectors of float32s and quantized matrices: the element-wise operations and folds of
// VEC_OP, the dot products of VEC_MATH, and the matrix products of QMAT_OP. Every result is
// computed in float64 in a fixed order and rounded to float32 once, so that built programs
// can give the same bits. Internal to package vm.
#include <cstdint>
#include <string>
#include <string_view>

#include "vm/value.h"

namespace mivo::vm {

// The float32 bits every NaN of a vec is written as.
inline constexpr uint32_t kVecNaN = 0x7FC00000;

// The language's own ldexp and exp, step by step as the library text computes them.
double Ldexp(double frac, int64_t power);
double Exp(double x);
// An IEEE half-precision number, exactly.
double Half(uint16_t h);

// What a kernel gives: its result, or a fault when the operands break what the library text
// checks before it calls (a slip of the library, never a program's error).
struct KernelResult {
    Value value;
    std::string fault;
};

// How many cells VEC_OP with sub-operation b pops.
int64_t VecOperands(int64_t b);
// VEC_OP over its operands (the first pushed at args[0]): a new vec, a float's bits or an int.
KernelResult VecOp(int64_t b, const Value* args);
// VEC_MATH: 0 the dot product, 1 the cosine similarity, 2 the norm of a (b unused). The two
// vecs have the same length for 0 and 1.
double VecMath(int64_t op, std::string_view a, std::string_view b);

// The block types of quantized matrices: numbers a block and bytes a block, 0 for a type that
// is none of them.
struct BlockShape {
    int64_t values = 0;
    int64_t bytes = 0;
};
BlockShape BlockOf(int64_t ggml);

// How many cells QMAT_OP with sub-operation b pops.
int64_t QmatOperands(int64_t b);
// QMAT_OP over its operands: the product vec.
KernelResult QmatOp(int64_t b, const Value* args);
// The forms of the Q8_0 and Q4_K row kernels. Products take the best one the processor runs
// (the plain one under MIVO_NOAVX); all give the same bits.
enum class Q8Kernel { Plain, Avx2, VexVnni, EvexVnni };
bool Q8KernelRuns(Q8Kernel k);
// QMAT_OP 1 with the given kernel, which the processor must run.
KernelResult QmatMulWith(Q8Kernel k, const Value* args);
// Row i of a matrix dequantized into a new vec (fast_qrow of qmat.mivo).
KernelResult QmatRow(std::string_view bytes, int64_t ggml, int64_t cols, int64_t i);

// How many worker tasks a large product may use: half the CPUs the process may run on,
// rounded up, or MIVO_THREADS when it is a whole number above 0; at most 64.
int64_t MulThreads();

}  // namespace mivo::vm
