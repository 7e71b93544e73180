#pragma once
// What the numeric kernels share: float constants in data, float32 loads and stores with the one
// NaN of vecs, new vecs, half-precision loads, byte splats, the integer block sums of the row
// kernels, and the parallel job record's words.
#include <cstdint>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"

namespace mivo::codegen {

// The words of mivo_qjob, the record one product shares with the worker threads.
inline constexpr int32_t jMatrix = 0;
inline constexpr int32_t jRowBytes = 8;
inline constexpr int32_t jCols = 16;
inline constexpr int32_t jQuant = 24;
inline constexpr int32_t jX = 32;
inline constexpr int32_t jOut = 40;
inline constexpr int32_t jKernel = 48;
inline constexpr int32_t jType = 56;
inline constexpr int32_t jRows = 64;
inline constexpr int32_t jThreads = 72;
// The threads of the current job, for the record: workers read them from jGen.
inline constexpr int32_t jActive = 80;
inline constexpr int32_t jNext = 128;
inline constexpr int32_t jBusy = 192;
inline constexpr int32_t jWaiting = 200;
// The job's generation and its threads (at most 64) in one word, generation << 8 | threads,
// raised with one locked add: a worker reads both with one load.
inline constexpr int32_t jGen = 256;
inline constexpr int32_t jSleepers = 264;

// Products of fewer weights than this run on the calling thread; one thread more for each half.
inline constexpr int64_t kParallelWeights = 524288;
inline constexpr int64_t kWeightsPerThread = 262144;

// movsd x, [rip + mivo_f_<bits>], the constant defined once per program.
void fconst(runtime& rt, assembler::XReg x, double value);
// x = the float32 at [base + disp] widened; changes rax.
void loadF32(assembler::Text& t, assembler::XReg x, assembler::Reg base, int32_t disp);
// The float64 in x rounded to float32 and stored at [base + disp], every NaN as 0x7fc00000;
// changes rax and x.
void storeF32(runtime& rt, assembler::Reg base, int32_t disp, assembler::XReg x);
// rcx = n: a new vec whose 4n bytes are to be written at rdi, saved at [rbp + d] and in rax.
void newVec(runtime& rt, int32_t d);
// x = the half-precision number at [base + disp] as a float64; changes rax, rcx, rdx, r11.
void halfAt(runtime& rt, assembler::XReg x, assembler::Reg base, int32_t disp);
// All 16 bytes of x become b; changes rax.
void bytesConst(assembler::Text& t, assembler::XReg x, uint8_t b);
// The same by VEX instructions, for the AVX2 kernels.
void vbytesConst(assembler::Text& t, assembler::XReg x, uint8_t b);
// xmm0's four 32-bit lanes += the int8 bytes of a times the 16-bit numbers at [rdi + disp].
void dot16(assembler::Text& t, assembler::XReg a, int32_t disp);
// xmm1 = the sum of xmm0's four 32-bit lanes as a float64; changes rax, xmm0.
void hsum(assembler::Text& t);
// The scale and minimum of Q4_K sub-block f (0 to 7) of the block at rsi into rax and rcx;
// changes rdx.
void scaleMin(assembler::Text& t, int f);
// The start of a row kernel over blocks of 2^shift numbers: r9 = the count of blocks, the sum
// xmm6 (ymm6 for the AVX2 forms) = 0 and all bytes of xmm7 0x0f.
void blocksStart(assembler::Text& t, uint8_t shift, bool avx);
// The constants of the Q4_0 and Q5_0 kernels (kind "qdot_q4" or "qdot_q5"; none for Q8_0):
// every byte of xmm8 the numbers' bias; for Q5_0 also xmm12 = bit k in byte k of each half
// and every byte of xmm13 0x10, the fifth bit. Changes rax.
void q80Constants(assembler::Text& t, const std::string& kind, bool avx);
// The end of a row kernel's block: the row, x and its scales move on by one block; after the
// last, xmm0 = the sum.
void nextBlock(assembler::Text& t, const std::string& L, int32_t row, int32_t x, int32_t scales,
               bool avx);

// In line: the test of one environment entry (rdi) for MIVO_THREADS=: a value with leading
// digits that is not 0 replaces rax. Changes rcx, rdx, rsi, rdi, r8; labels begin with prefix.
void threadsEnv(runtime& rt, const std::string& prefix);
// Defines mivo_qjob unless the program has it.
void qjob(runtime& rt);

// The formats of quantized matrices: ggml type, bytes and numbers a block, the row kernel, and
// whether an AVX2 form of the kernel exists.
struct qformat {
    int64_t type;
    int64_t bytes;
    int64_t values;
    const char* kernel;
    bool avx;
};
inline constexpr qformat kFormats[] = {
    {0, 4, 1, "qdot_f32", false},     {1, 2, 1, "qdot_f16", true},
    {30, 2, 1, "qdot_bf16", false},   {8, 34, 32, "qdot_q8", true},
    {2, 18, 32, "qdot_q4", true},     {6, 22, 32, "qdot_q5", true},
    {12, 144, 256, "qdot_q4k", true}, {14, 210, 256, "qdot_q6k", true},
};

// The registrations of the routines, by group.
void vecKernels(routineFamily& f);
void qmatKernels(routineFamily& f);
void avxKernels(routineFamily& f);
void poolRoutines(routineFamily& f);

}  // namespace mivo::codegen
