// Vectors and quantized matrices. Numbers are widened to float64, worked on in float64 in index
// order (block order for matrices), and rounded to float32 once; the integer sums inside a
// block are exact, so their order is free. Large products spread their rows over a pool of
// worker threads that read only raw bytes and write disjoint rows of the result.
#include "vm/vec.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MIVO_VEC_AVX2 1
#endif

#include "ir/subops.h"
#include "support/format.h"
#include "vm/buffer.h"

namespace mivo::vm {

namespace {

// The language's NaN as a float.
constexpr int64_t kNaNBits = 0x7FF8000000000001;

double f32(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

uint16_t u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t u32(const uint8_t* p) {
    uint32_t u;
    std::memcpy(&u, p, 4);
    return u;
}

// Stores d as its nearest float32, NaN as the one NaN of vecs.
void put32(uint8_t* p, double d) {
    const uint32_t u = d != d ? kVecNaN : std::bit_cast<uint32_t>(static_cast<float>(d));
    std::memcpy(p, &u, 4);
}

const uint8_t* bytesOf(const Value& v) {
    const BufV* b = AsBuf(v);
    return b ? b->data.data() : nullptr;
}

int64_t lengthOf(const Value& v) {
    const BufV* b = AsBuf(v);
    return b ? static_cast<int64_t>(b->data.size()) : 0;
}

BufV* newVec(int64_t n) {
    BufV* b = new BufV;
    b->data.resize(static_cast<size_t>(n) * 4);
    return b;
}

// Every half-precision pattern as a float64, made once.
const double* halfTable() {
    static const std::vector<double> table = [] {
        std::vector<double> t(65536);
        for (uint32_t h = 0; h < 65536; h++) {
            const int64_t e = (h >> 10) & 31, m = h & 1023;
            double d;
            if (e == 0) {
                d = Ldexp(static_cast<double>(m), -24);
            } else if (e == 31) {
                d = m != 0 ? std::bit_cast<double>(kNaNBits)
                           : std::numeric_limits<double>::infinity();
                if (m != 0) {
                    t[h] = d;
                    continue;
                }
            } else {
                d = Ldexp(static_cast<double>(1024 + m), e - 25);
            }
            t[h] = (h & 0x8000) ? -d : d;
        }
        return t;
    }();
    return table.data();
}

double halfAt(const double* table, const uint8_t* p) {
    return table[u16(p)];
}

}  // namespace

double Ldexp(double frac, int64_t power) {
    if (frac == 0.0 || frac != frac || frac - frac != 0.0) return frac;
    double f = frac;
    int64_t e = 0;
    if (std::fabs(frac) < 2.2250738585072014e-308) {
        f = frac * 4503599627370496.0;
        e = -52;
    }
    e = static_cast<int64_t>(static_cast<uint64_t>(e) + static_cast<uint64_t>(power));
    uint64_t b = std::bit_cast<uint64_t>(f);
    e = static_cast<int64_t>(static_cast<uint64_t>(e) + ((b >> 52) & 2047) - 1023);
    if (e < -1075) return std::signbit(frac) ? -0.0 : 0.0;
    if (e > 1023) {
        return frac < 0.0 ? -std::numeric_limits<double>::infinity()
                          : std::numeric_limits<double>::infinity();
    }
    double m = 1.0;
    if (e < -1022) {
        e += 53;
        m = 1.1102230246251565e-16;
    }
    b &= ~(uint64_t(2047) << 52);
    b |= static_cast<uint64_t>(e + 1023) << 52;
    return m * std::bit_cast<double>(b);
}

double Exp(double x) {
    if (x != x) return x;
    if (x > 7.09782712893383973096e+02) return std::numeric_limits<double>::infinity();
    if (x < -7.45133219101941108420e+02) return 0.0;
    if (-3.725290298461914e-09 < x && x < 3.725290298461914e-09) return 1.0 + x;
    int64_t k = 0;
    if (x < 0.0) {
        k = static_cast<int64_t>(1.44269504088896338700e+00 * x - 0.5);
    } else if (x > 0.0) {
        k = static_cast<int64_t>(1.44269504088896338700e+00 * x + 0.5);
    }
    const double kf = static_cast<double>(k);
    const double hi = x - kf * 6.93147180369123816490e-01;
    const double lo = kf * 1.90821492927058770002e-10;
    const double r = hi - lo;
    const double t = r * r;
    const double c =
        r - t * (1.66666666666666657415e-01 +
                 t * (-2.77777777770155933842e-03 +
                      t * (6.61375632143793436117e-05 +
                           t * (-1.65339022054652515390e-06 + t * 4.13813679705723846039e-08))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    return Ldexp(y, k);
}

double Half(uint16_t h) {
    return halfTable()[h];
}

// ---- vectors

int64_t VecOperands(int64_t b) {
    using enum ir::VecOpSub;
    switch (ir::VecOpSub(b)) {
        case Add:
        case Mul:
        case Plus:
        case Scale:
        case Index:
            return 2;
        case Exp:
        case Silu:
        case Sum:
        case Max:
            return 1;
        default:
            return 4;
    }
}

KernelResult VecOp(int64_t b, const Value* args) {
    using V = ir::VecOpSub;
    const V op = V(b);
    const uint8_t* a = bytesOf(args[0]);
    const int64_t n = lengthOf(args[0]) / 4;
    if (op >= V::Add && op <= V::Silu) {
        const uint8_t* other = nullptr;
        double c = 0;
        if (op <= V::Mul) {
            if (lengthOf(args[1]) / 4 != n) {
                return {Value(), support::Format("vm: VEC_OP %d of vecs of %d and %d numbers", b, n,
                                                 lengthOf(args[1]) / 4)};
            }
            other = bytesOf(args[1]);
        } else if (op <= V::Scale) {
            c = args[1].f();
        }
        BufV* r = newVec(n);
        uint8_t* out = r->data.data();
        for (int64_t i = 0; i < n; i++) {
            const double t = f32(a + 4 * i);
            double y;
            switch (op) {
                case V::Add:
                    y = t + f32(other + 4 * i);
                    break;
                case V::Mul:
                    y = t * f32(other + 4 * i);
                    break;
                case V::Plus:
                    y = t + c;
                    break;
                case V::Scale:
                    y = t * c;
                    break;
                case V::Exp:
                    y = Exp(t);
                    break;
                default:
                    y = t / (1.0 + Exp(-t));
                    break;
            }
            put32(out + 4 * i, y);
        }
        return {Value::Adopt(&r->h), {}};
    }
    if (op == V::Sum) {
        double s = 0.0;
        for (int64_t i = 0; i < n; i++) s += f32(a + 4 * i);
        return {Value(s != s ? kNaNBits : FloatBits(s)), {}};
    }
    if (op == V::Max) {
        if (n == 0) return {Value(), "vm: VEC_OP 8 of an empty vec"};
        double m = f32(a);
        for (int64_t i = 1; i < n; i++) {
            const double v = f32(a + 4 * i);
            if (v > m) m = v;
        }
        return {Value(FloatBits(m)), {}};
    }
    if (op == V::Index) {
        const double x = args[1].f();
        for (int64_t i = 0; i < n; i++) {
            if (f32(a + 4 * i) == x) return {Value(i), {}};
        }
        return {Value(int64_t(-1)), {}};
    }
    // The rotary rotation: a's pieces of 2h numbers, each pair turned by its angle.
    const uint8_t* cs = bytesOf(args[1]);
    const uint8_t* sn = bytesOf(args[2]);
    const int64_t h = lengthOf(args[1]) / 4;
    const bool neox = args[3].i != 0;
    if (h < 1 || lengthOf(args[2]) / 4 != h || n % (2 * h) != 0) {
        return {Value(), support::Format("vm: VEC_OP 10 of %d numbers with %d and %d angles", n, h,
                                         lengthOf(args[2]) / 4)};
    }
    BufV* r = newVec(n);
    uint8_t* out = r->data.data();
    if (n > 0) std::memcpy(out, a, static_cast<size_t>(n) * 4);
    for (int64_t e = 0; e + 2 * h <= n; e += 2 * h) {
        for (int64_t i = 0; i < h; i++) {
            const int64_t j0 = neox ? e + i : e + 2 * i;
            const int64_t j1 = neox ? e + h + i : e + 2 * i + 1;
            const double x0 = f32(a + 4 * j0), x1 = f32(a + 4 * j1);
            const double c = f32(cs + 4 * i), s = f32(sn + 4 * i);
            put32(out + 4 * j0, c * x0 - s * x1);
            put32(out + 4 * j1, s * x0 + c * x1);
        }
    }
    return {Value::Adopt(&r->h), {}};
}

namespace {

// A sum's additions wait on one another, so a dot product runs at one addition's latency a
// number; the three sums of a cosine each keep their own order and go side by side.
double dot(const uint8_t* a, const uint8_t* b, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; i++) s += f32(a + 4 * i) * f32(b + 4 * i);
    return s;
}

struct cosineSums {
    double aa = 0.0, bb = 0.0, ab = 0.0;
};

cosineSums cosineOf(const uint8_t* a, const uint8_t* b, int64_t n) {
    cosineSums s;
    for (int64_t i = 0; i < n; i++) {
        const double x = f32(a + 4 * i), y = f32(b + 4 * i);
        s.aa += x * x;
        s.bb += y * y;
        s.ab += x * y;
    }
    return s;
}

}  // namespace

double VecMath(int64_t op, std::string_view a, std::string_view b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
    const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
    const int64_t n = static_cast<int64_t>(a.size()) / 4;
    if (ir::VecMathSub(op) == ir::VecMathSub::Dot) return dot(pa, pb, n);
    if (ir::VecMathSub(op) == ir::VecMathSub::Norm) return std::sqrt(dot(pa, pa, n));
    const cosineSums c = cosineOf(pa, pb, n);
    const double den = std::sqrt(c.aa) * std::sqrt(c.bb);
    if (den == 0.0) return 0.0;
    return c.ab / den;
}

// ---- quantized matrices

BlockShape BlockOf(int64_t ggml) {
    switch (ggml) {
        case 0:
            return {1, 4};
        case 1:
        case 30:
            return {1, 2};
        case 2:
            return {32, 18};
        case 6:
            return {32, 22};
        case 8:
            return {32, 34};
        case 12:
            return {256, 144};
        case 14:
            return {256, 210};
        default:
            return {};
    }
}

int64_t QmatOperands(int64_t b) {
    return ir::QmatSub(b) == ir::QmatSub::Quantized ? 5 : 4;
}

namespace {

// x turned into 8-bit numbers, 32 to a block, each block with its scale and the sum of its
// numbers (which the K types subtract their minimums with).
struct quantized {
    std::vector<int8_t> q;
    std::vector<double> d;
    std::vector<int32_t> sum;
};

int8_t roundClamped(double t) {
    // t + 0.5 truncated, halves away from zero; a NaN gives the most negative integer.
    if (t != t) return -127;
    if (t < 0) {
        const double u = -t + 0.5;
        return u >= 127.0 ? int8_t(-127) : static_cast<int8_t>(-static_cast<int64_t>(u));
    }
    const double u = t + 0.5;
    return u >= 127.0 ? int8_t(127) : static_cast<int8_t>(static_cast<int64_t>(u));
}

quantized quantize(const uint8_t* x, int64_t n) {
    quantized out;
    const int64_t blocks = n / 32;
    out.q.assign(static_cast<size_t>(n), 0);
    out.d.assign(static_cast<size_t>(blocks), 0.0);
    out.sum.assign(static_cast<size_t>(blocks), 0);
    for (int64_t b = 0; b < blocks; b++) {
        const uint8_t* v = x + 128 * b;
        double amax = 0.0;
        for (int k = 0; k < 32; k++) {
            const double a = std::fabs(f32(v + 4 * k));
            if (a > amax) amax = a;
        }
        const double xd = static_cast<float>(amax / 127.0);
        const double inv = xd != 0.0 ? 1.0 / xd : 0.0;
        int32_t sum = 0;
        for (int k = 0; k < 32; k++) {
            const int8_t q = roundClamped(f32(v + 4 * k) * inv);
            out.q[static_cast<size_t>(32 * b + k)] = q;
            sum += q;
        }
        out.d[static_cast<size_t>(b)] = xd;
        out.sum[static_cast<size_t>(b)] = sum;
    }
    return out;
}

int32_t isum32(const int8_t* w, const int8_t* q, int n) {
    int32_t s = 0;
    for (int k = 0; k < n; k++) s += int32_t(w[k]) * int32_t(q[k]);
    return s;
}

// The numbers of one block of the 32-number formats.
void numbers32(const uint8_t* blk, int64_t ggml, int8_t* w) {
    switch (ggml) {
        case 8:
            std::memcpy(w, blk + 2, 32);
            return;
        case 2:
            for (int k = 0; k < 16; k++) {
                w[k] = static_cast<int8_t>((blk[2 + k] & 15) - 8);
                w[k + 16] = static_cast<int8_t>((blk[2 + k] >> 4) - 8);
            }
            return;
        default: {  // Q5_0
            const uint32_t qh = u32(blk + 2);
            for (int k = 0; k < 16; k++) {
                const int lo = blk[6 + k] & 15, hi = blk[6 + k] >> 4;
                w[k] = static_cast<int8_t>((lo | (((qh >> k) & 1) << 4)) - 16);
                w[k + 16] = static_cast<int8_t>((hi | (((qh >> (k + 16)) & 1) << 4)) - 16);
            }
            return;
        }
    }
}

// The 6-bit scale and minimum of sub-block j of a Q4_K block.
void scaleMin(const uint8_t* s, int j, int* sc, int* mn) {
    if (j < 4) {
        *sc = s[j] & 63;
        *mn = s[j + 4] & 63;
    } else {
        *sc = (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4);
        *mn = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

void numbersQ4K(const uint8_t* blk, int8_t* w) {
    const uint8_t* qs = blk + 16;
    for (int j = 0; j < 8; j++) {
        const uint8_t* src = qs + (j / 2) * 32;
        for (int t = 0; t < 32; t++) {
            w[32 * j + t] = static_cast<int8_t>((j & 1) ? src[t] >> 4 : src[t] & 15);
        }
    }
}

void numbersQ6K(const uint8_t* blk, int8_t* w) {
    const uint8_t* ql = blk;
    const uint8_t* qh = blk + 128;
    for (int p = 0; p < 256; p++) {
        const int n = p / 128, l = p % 128, part = l / 32, i = l % 32;
        const uint8_t lowByte = ql[64 * n + i + ((part & 1) ? 32 : 0)];
        const int low = part < 2 ? lowByte & 15 : lowByte >> 4;
        const int high = (qh[32 * n + i] >> (2 * part)) & 3;
        w[p] = static_cast<int8_t>((low | (high << 4)) - 32);
    }
}

// One product: the matrix, x (as float32s, and quantized for the block formats) and the
// result's numbers, all raw memory that worker threads may read.
struct product {
    const uint8_t* matrix;
    int64_t ggml;
    int64_t rows;
    int64_t cols;
    int64_t rowBytes;
    const uint8_t* x;
    const quantized* q;
    const double* half;
    uint8_t* out;
};

// Cloned for AVX2 where the processor has it: only the exact integer sums of a block run
// wider; the float64 steps keep their order, and -ffp-contract=off keeps them unfused. Not under
// ThreadSanitizer, whose runtime is not ready yet when the loader runs the clone's resolver.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
double
rowDot(const product& m, int64_t row) {
    const uint8_t* w = m.matrix + row * m.rowBytes;
    const uint8_t* x = m.x;
    double s = 0.0;
    switch (m.ggml) {
        case 0:
            for (int64_t k = 0; k < m.cols; k++) s += f32(w + 4 * k) * f32(x + 4 * k);
            return s;
        case 1:
            for (int64_t k = 0; k < m.cols; k++) s += halfAt(m.half, w + 2 * k) * f32(x + 4 * k);
            return s;
        case 30:
            for (int64_t k = 0; k < m.cols; k++) {
                const uint32_t bits = uint32_t(u16(w + 2 * k)) << 16;
                s += static_cast<double>(std::bit_cast<float>(bits)) * f32(x + 4 * k);
            }
            return s;
        case 2:
        case 6:
        case 8: {
            const int64_t blocks = m.cols / 32;
            const int64_t bb = BlockOf(m.ggml).bytes;
            int8_t nums[32];
            const int8_t* q = m.q->q.data();
            const double* xd = m.q->d.data();
            for (int64_t b = 0; b < blocks; b++) {
                const uint8_t* blk = w + b * bb;
                const int8_t* ws = reinterpret_cast<const int8_t*>(blk + 2);
                if (m.ggml != 8) {
                    numbers32(blk, m.ggml, nums);
                    ws = nums;
                }
                const int32_t isum = isum32(ws, q + 32 * b, 32);
                s += (halfAt(m.half, blk) * xd[b]) * static_cast<double>(isum);
            }
            return s;
        }
        case 12: {
            const int64_t blocks = m.cols / 256;
            int8_t nums[256];
            for (int64_t B = 0; B < blocks; B++) {
                const uint8_t* blk = w + B * 144;
                const double d = halfAt(m.half, blk), dmin = halfAt(m.half, blk + 2);
                numbersQ4K(blk, nums);
                for (int j = 0; j < 8; j++) {
                    int sc, mn;
                    scaleMin(blk + 4, j, &sc, &mn);
                    const size_t sub = size_t(8 * B + j);
                    const int32_t isum = isum32(nums + 32 * j, m.q->q.data() + 32 * sub, 32);
                    const double xd = m.q->d[sub];
                    const double t1 = static_cast<double>(isum) * ((sc * d) * xd);
                    const double t2 = static_cast<double>(m.q->sum[sub]) * ((mn * dmin) * xd);
                    s += t1 - t2;
                }
            }
            return s;
        }
        default: {  // Q6_K
            const int64_t blocks = m.cols / 256;
            int8_t nums[256];
            for (int64_t B = 0; B < blocks; B++) {
                const uint8_t* blk = w + B * 210;
                const double d = halfAt(m.half, blk + 208);
                numbersQ6K(blk, nums);
                for (int g = 0; g < 16; g++) {
                    const int32_t isum =
                        isum32(nums + 16 * g, m.q->q.data() + 256 * B + 16 * g, 16);
                    const double xd = m.q->d[size_t(8 * B + g / 2)];
                    const double scale = static_cast<int8_t>(blk[192 + g]);
                    s += static_cast<double>(isum) * ((scale * d) * xd);
                }
            }
            return s;
        }
    }
}

#if defined(MIVO_VEC_AVX2)
// How a Q8_0 kernel forms a block's integer sums: AVX2 alone, or with the dot-product
// instruction of AVX-VNNI (VEX) or of AVX-512 VNNI (EVEX, on ymm registers). The sums are exact,
// so each gives the same bits.
enum class q8dot { avx2, vexVnni, evexVnni };

// The 32-bit sums of adjacent groups of four u8 x s8 products, u unsigned, s signed, in a
// form that never saturates where each byte of u is at most 127 or each s never -128.
template <q8dot kDot>
__attribute__((target("avx2"))) inline __m256i dotBytes(__m256i u, __m256i s) {
    if constexpr (kDot == q8dot::avx2) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
    } else {
        // Written out, so that the routine itself needs no VNNI target and its other forms
        // stay runnable where the processor lacks it.
        __m256i v = _mm256_setzero_si256();
        if constexpr (kDot == q8dot::vexVnni) {
            asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(v) : "x"(u), "x"(s));
        } else {
            asm("vpdpbusd %2, %1, %0" : "+x"(v) : "x"(u), "x"(s));
        }
        return v;
    }
}

// The total of each of four vectors of 32-bit sums, one a lane.
__attribute__((target("avx2"))) inline __m128i totals4(const __m256i* v) {
    const __m256i h =
        _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// The four rows' sums, one a lane, into the result.
__attribute__((target("avx2"))) inline void putRows4(const product& m, int64_t row, __m256d acc) {
    alignas(32) double s[4];
    _mm256_store_pd(s, acc);
    for (int r = 0; r < 4; r++) put32(m.out + 4 * (row + r), s[r]);
}

// Four Q8_0 rows at once: the exact integer sums of a block in AVX2, and each row's float64
// sum in its own lane, its terms in block order and formed as rowDot forms them, so the bits
// are the same. Four independent sums keep the adds from waiting on one another. The scales
// are widened by F16C, exact for every half but the NaNs, which stay NaNs.
//
// The four rows are one stretch of 4 x rowBytes bytes read as four streams that each cross a
// page every row, which the processor's own prefetch follows poorly; ahead, when not null, is
// the next stretch this thread will take, fetched at the pace this one is read (136 bytes a
// block, 4 x rowBytes in all), so that it is in cache when its turn comes.
template <q8dot kDot>
__attribute__((target("avx2,f16c"))) void q8Rows4(const product& m, int64_t row,
                                                  const uint8_t* ahead) {
    const int64_t blocks = m.cols / 32, rb = m.rowBytes;
    const uint8_t* w = m.matrix + row * rb;
    const int8_t* q = m.q->q.data();
    const double* xd = m.q->d.data();
    __m256d acc = _mm256_setzero_pd();
    for (int64_t b = 0; b < blocks; b++) {
        const uint8_t* blk = w + 34 * b;
        if (ahead != nullptr) {
            // Two lines a block and a third every eighth: 136 bytes a block.
            const char* at = reinterpret_cast<const char*>(ahead + 136 * b);
            _mm_prefetch(at, _MM_HINT_T0);
            _mm_prefetch(at + 64, _MM_HINT_T0);
            if ((b & 7) == 7) _mm_prefetch(at + 128, _MM_HINT_T0);
        }
        const __m256i xq = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * b));
        __m256i v[4];
        for (int r = 0; r < 4; r++) {
            const __m256i wq =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + r * rb + 2));
            // |w| times x with w's sign: x is never -128, so no pair sum saturates.
            v[r] = dotBytes<kDot>(_mm256_sign_epi8(wq, wq), _mm256_sign_epi8(xq, wq));
        }
        const __m128i isum = totals4(v);
        const __m128i scales =
            _mm_set_epi16(0, 0, 0, 0, int16_t(u16(blk + 3 * rb)), int16_t(u16(blk + 2 * rb)),
                          int16_t(u16(blk + rb)), int16_t(u16(blk)));
        const __m256d d =
            _mm256_mul_pd(_mm256_cvtps_pd(_mm_cvtph_ps(scales)), _mm256_set1_pd(xd[b]));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(d, _mm256_cvtepi32_pd(isum)));
    }
    putRows4(m, row, acc);
}

// Transposes the 4 x 4 bytes of four rows (row r at bytes 4r..4r+3) so that byte 4j + r is
// row r's byte j.
__attribute__((target("avx2"))) inline __m128i transpose4x4(__m128i rows) {
    return _mm_shuffle_epi8(rows,
                            _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

// Four bytes of t (at 4j) widened to four float64s.
__attribute__((target("avx2"))) inline __m256d lanesOf(const uint8_t* t) {
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int(u32(t)))));
}

// Four Q4_K rows at once, each row's float64 sum in its own lane with its terms formed and
// added in rowDot's order. The nibbles times x are summed exactly per sub-block; x's own sums
// per sub-block, which the minimums multiply, are made once with x. ahead as for q8Rows4:
// 4 x 144 bytes a block.
template <q8dot kDot>
__attribute__((target("avx2,f16c"))) void q4kRows4(const product& m, int64_t row,
                                                   const uint8_t* ahead) {
    const int64_t blocks = m.cols / 256, rb = m.rowBytes;
    const uint8_t* w = m.matrix + row * rb;
    const int8_t* q = m.q->q.data();
    const double* xd = m.q->d.data();
    const int32_t* xsum = m.q->sum.data();
    const __m256i low4 = _mm256_set1_epi8(15);
    __m256d acc = _mm256_setzero_pd();
    for (int64_t B = 0; B < blocks; B++) {
        const uint8_t* blk = w + 144 * B;
        if (ahead != nullptr) {
            const char* at = reinterpret_cast<const char*>(ahead + 576 * B);
            for (int l = 0; l < 9; l++) _mm_prefetch(at + 64 * l, _MM_HINT_T0);
        }
        // The 6-bit scales and minimums of the eight sub-blocks, four bytes a word, for each
        // row; then laid out by sub-block with the rows side by side.
        alignas(16) uint8_t sc[32], mn[32];
        {
            uint32_t w0[4], w1[4], w2[4], w3[4];
            for (int r = 0; r < 4; r++) {
                const uint8_t* b = blk + r * rb;
                const uint32_t a = u32(b + 4), bb = u32(b + 8), c = u32(b + 12);
                w0[r] = a & 0x3f3f3f3f;
                w1[r] = (c & 0x0f0f0f0f) | (((a >> 6) & 0x03030303) << 4);
                w2[r] = bb & 0x3f3f3f3f;
                w3[r] = ((c >> 4) & 0x0f0f0f0f) | (((bb >> 6) & 0x03030303) << 4);
            }
            const auto put = [](uint8_t* to, const uint32_t* words) {
                _mm_store_si128(reinterpret_cast<__m128i*>(to),
                                transpose4x4(_mm_loadu_si128(
                                    reinterpret_cast<const __m128i*>(words))));
            };
            put(sc, w0);
            put(sc + 16, w1);
            put(mn, w2);
            put(mn + 16, w3);
        }
        const __m128i halves = _mm_set_epi16(
            int16_t(u16(blk + 3 * rb + 2)), int16_t(u16(blk + 2 * rb + 2)),
            int16_t(u16(blk + rb + 2)), int16_t(u16(blk + 2)), int16_t(u16(blk + 3 * rb)),
            int16_t(u16(blk + 2 * rb)), int16_t(u16(blk + rb)), int16_t(u16(blk)));
        const __m256 hf = _mm256_cvtph_ps(halves);
        const __m256d d = _mm256_cvtps_pd(_mm256_castps256_ps128(hf));
        const __m256d dmin = _mm256_cvtps_pd(_mm256_extractf128_ps(hf, 1));
        const int8_t* xq = q + 256 * B;
        for (int i = 0; i < 4; i++) {
            __m256i lo[4], hi[4];
            const __m256i xlo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 64 * i));
            const __m256i xhi =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 64 * i + 32));
            for (int r = 0; r < 4; r++) {
                const __m256i raw = _mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(blk + r * rb + 16 + 32 * i));
                lo[r] = dotBytes<kDot>(_mm256_and_si256(raw, low4), xlo);
                hi[r] = dotBytes<kDot>(_mm256_and_si256(_mm256_srli_epi16(raw, 4), low4), xhi);
            }
            const __m128i isums[2] = {totals4(lo), totals4(hi)};
            for (int h = 0; h < 2; h++) {
                const int j = 2 * i + h;
                const size_t sub = size_t(8 * B + j);
                const __m256d x = _mm256_set1_pd(xd[sub]);
                const __m256d t1 =
                    _mm256_mul_pd(_mm256_cvtepi32_pd(isums[h]),
                                  _mm256_mul_pd(_mm256_mul_pd(lanesOf(sc + 4 * j), d), x));
                const __m256d t2 =
                    _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(xsum[sub])),
                                  _mm256_mul_pd(_mm256_mul_pd(lanesOf(mn + 4 * j), dmin), x));
                acc = _mm256_add_pd(acc, _mm256_sub_pd(t1, t2));
            }
        }
    }
    putRows4(m, row, acc);
}
#endif

// The Q8_0 kernel this processor runs best, MIVO_NOAVX read as built programs read it: set,
// non-empty and not starting with 0 keeps the plain one.
Q8Kernel bestQ8() {
    static const Q8Kernel best = [] {
        const char* no = std::getenv("MIVO_NOAVX");
        if (no != nullptr && *no != '\0' && *no != '0') return Q8Kernel::Plain;
        for (Q8Kernel k : {Q8Kernel::VexVnni, Q8Kernel::EvexVnni, Q8Kernel::Avx2}) {
            if (Q8KernelRuns(k)) return k;
        }
        return Q8Kernel::Plain;
    }();
    return best;
}

// Rows from..to of the product into its result; next is the first row of the stretch the
// thread takes after these (rows when none), fetched ahead while the last four are worked.
void rowsOf(const product& m, Q8Kernel k, int64_t from, int64_t to, int64_t next) {
    int64_t r = from;
#if defined(MIVO_VEC_AVX2)
    using rows4 = void (*)(const product&, int64_t, const uint8_t*);
    rows4 four = nullptr;
    if (k != Q8Kernel::Plain && (m.ggml == 8 || m.ggml == 12)) {
        const bool q8 = m.ggml == 8;
        switch (k) {
            case Q8Kernel::VexVnni:
                four = q8 ? q8Rows4<q8dot::vexVnni> : q4kRows4<q8dot::vexVnni>;
                break;
            case Q8Kernel::EvexVnni:
                four = q8 ? q8Rows4<q8dot::evexVnni> : q4kRows4<q8dot::evexVnni>;
                break;
            default:
                four = q8 ? q8Rows4<q8dot::avx2> : q4kRows4<q8dot::avx2>;
                break;
        }
    }
    if (four != nullptr) {
        for (; r + 4 <= to; r += 4) {
            const int64_t after = r + 8 <= to ? r + 4 : next;
            four(m, r, after + 4 <= m.rows ? m.matrix + after * m.rowBytes : nullptr);
        }
    }
#else
    (void)k;
    (void)next;
#endif
    for (; r < to; r++) put32(m.out + 4 * r, rowDot(m, r));
}

// Waits until word no longer holds seen: spinning first for spin, since products often come
// back to back and a sleeping thread takes long to wake, then asleep. sleepers counts the
// threads asleep on word, so that whoever changes it makes the system call only when one is.
template <class T>
void awaitChange(const std::atomic<T>& word, T seen, std::chrono::microseconds spin,
                 std::atomic<int32_t>& sleepers) {
    using clock = std::chrono::steady_clock;
    const clock::time_point until = clock::now() + spin;
    for (int k = 1;; k++) {
        if (word.load(std::memory_order_acquire) != seen) return;
#if defined(MIVO_VEC_AVX2)
        _mm_pause();
#endif
        if (k % 64 == 0 && clock::now() >= until) break;
    }
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (word.load(std::memory_order_seq_cst) == seen) word.wait(seen, std::memory_order_acquire);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Changes word and wakes its sleepers, if any.
template <class T>
void announce(std::atomic<T>& word, T value, const std::atomic<int32_t>& sleepers) {
    word.store(value, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) word.notify_all();
}

// A pool of worker threads that lives as long as the process. A product hands it a count of
// stretches; the caller and up to n - 1 workers claim them one at a time from one word, and
// the caller returns once every stretch is done. It waits for the stretches, not for the
// workers: on a busy machine a worker may get a processor only after the others have done all
// the work, and then it finds nothing left to claim rather than holding the product up.
class pool {
  public:
    // Does stretch s for each s below count: work(ctx, s, following), where following is the
    // stretch the same thread does next (count when none), so that it can be fetched ahead.
    using Work = void (*)(const void* ctx, int64_t s, int64_t following);

    static pool& get() {
        // Never destroyed: workers may still wait on it while the process exits.
        static pool* p = new pool;
        return *p;
    }

    void run(int64_t n, int64_t count, Work work, const void* ctx) {
        std::lock_guard<std::mutex> one(jobs_);
        const uint32_t was = wake_.load(std::memory_order_relaxed);
        while (started_ < n - 1) {
            try {
                std::thread(&pool::serve, this, started_, was).detach();
            } catch (const std::system_error&) {
                break;
            }
            started_++;
        }
        const auto wanted = static_cast<uint32_t>(std::min(n - 1, started_));
        const uint32_t gen = ((was >> kWantBits) + 1) & kGenMask;
        // Nobody reads these before claiming a stretch of this generation, and nobody claims
        // one before the word below says so.
        count_ = count;
        work_ = work;
        ctx_ = ctx;
        done_.store(0, std::memory_order_relaxed);
        claim_.store(uint64_t(gen) << kLeftBits | uint64_t(count), std::memory_order_release);
        // The generation with the number of workers wanted, in one word: a worker that wakes
        // late reads both together.
        if (wanted > 0)
            announce(wake_, gen << kWantBits | wanted, wakeSleepers_);
        else
            wake_.store(gen << kWantBits, std::memory_order_relaxed);
        take(gen);
        // The one that does the last stretch says so; waiting for that word rather than for
        // the count keeps its late store from being taken for the next product's.
        for (uint32_t f; (f = finished_.load(std::memory_order_acquire)) != gen;) {
            awaitChange(finished_, f, kCallerSpin, finishSleepers_);
        }
    }

  private:
    static constexpr int kWantBits = 7;  // up to 127 workers beside the caller
    static constexpr int kLeftBits = 39;
    static constexpr uint32_t kGenMask = (1u << (32 - kWantBits)) - 1;
    static constexpr uint64_t kLeftMask = (uint64_t(1) << kLeftBits) - 1;
    // A worker sleeps almost at once between products: a thread that spins through them
    // never gives up its processor, so on a busy machine it uses up its time slice and is
    // preempted in the middle of a stretch, which holds the whole product up for a tick,
    // while one that slept starts each product on a fresh slice. The caller waits for the
    // last stretches only as long as a few take: beyond that their thread has lost its
    // processor, and spinning would keep busy one that it may need.
    static constexpr std::chrono::microseconds kWorkerSpin{5};
    static constexpr std::chrono::microseconds kCallerSpin{20};

    // The next stretch of generation gen, or -1 when it has none left.
    int64_t claim(uint32_t gen) {
        uint64_t w = claim_.load(std::memory_order_acquire);
        for (;;) {
            if ((w >> kLeftBits) != gen || (w & kLeftMask) == 0) return -1;
            if (claim_.compare_exchange_weak(w, w - 1, std::memory_order_acquire)) {
                return count_ - static_cast<int64_t>(w & kLeftMask);
            }
        }
    }

    // Claims and does stretches of generation gen until none is left, each claimed before the
    // one in hand is done so that it can be fetched meanwhile.
    void take(uint32_t gen) {
        int64_t s = claim(gen);
        while (s >= 0) {
            const int64_t following = claim(gen);
            const int64_t count = count_;
            work_(ctx_, s, following >= 0 ? following : count);
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
                announce(finished_, gen, finishSleepers_);
            }
            s = following;
        }
    }

    void serve(int64_t index, uint32_t seen) {
        for (;;) {
            awaitChange(wake_, seen, kWorkerSpin, wakeSleepers_);
            seen = wake_.load(std::memory_order_acquire);
            if (index < static_cast<int64_t>(seen & ((1u << kWantBits) - 1))) {
                take(seen >> kWantBits);
            }
        }
    }

    std::mutex jobs_;                    // one product at a time
    std::atomic<uint32_t> wake_{0};      // the generation above kWantBits, the workers wanted below
    std::atomic<uint64_t> claim_{0};     // the generation above kLeftBits, stretches left below
    std::atomic<int64_t> done_{0};       // stretches of this generation done
    std::atomic<uint32_t> finished_{0};  // the last generation whose stretches are all done
    std::atomic<int32_t> wakeSleepers_{0}, finishSleepers_{0};
    int64_t started_ = 0;
    int64_t count_ = 0;
    Work work_ = nullptr;
    const void* ctx_ = nullptr;
};

int64_t cpuCount() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int64_t>(n) : 1;
}

// A whole decimal number with an optional sign, saturating far beyond 64; 0 for anything else.
int64_t threadsSetting(const char* s) {
    if (s == nullptr || *s == '\0') return 0;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    if (*s == '\0') return 0;
    int64_t n = 0;
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9') return 0;
        if (n < 1000000) n = n * 10 + (*s - '0');
    }
    return neg ? 0 : n;
}

std::string shapeFault(std::string_view what, int64_t ggml, int64_t rows, int64_t cols,
                       int64_t len) {
    return support::Format("vm: %s of %d rows of %d numbers of ggml type %d over %d bytes", what,
                           rows, cols, ggml, len);
}

// Whether len bytes hold rows rows of cols numbers of the type, worked out without a product
// that can wrap. A program may append to the buffer it made a matrix of, so more is fine.
bool shapeHolds(int64_t ggml, int64_t rows, int64_t cols, int64_t len) {
    const BlockShape s = BlockOf(ggml);
    if (s.values == 0 || rows < 0 || cols <= 0 || cols >= (int64_t(1) << 31) ||
        cols % s.values != 0) {
        return false;
    }
    return len / (cols / s.values * s.bytes) >= rows;
}

}  // namespace

bool Q8KernelRuns(Q8Kernel k) {
#if defined(MIVO_VEC_AVX2)
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    switch (k) {
        case Q8Kernel::Plain:
            return true;
        case Q8Kernel::Avx2:
            return avx2;
        case Q8Kernel::VexVnni:
            return avx2 && __builtin_cpu_supports("avxvnni");
        case Q8Kernel::EvexVnni:
            return avx2 && __builtin_cpu_supports("avx512vnni") &&
                   __builtin_cpu_supports("avx512vl");
    }
    return false;
#else
    return k == Q8Kernel::Plain;
#endif
}

int64_t MulThreads() {
    int64_t n = (cpuCount() + 1) / 2;
    if (int64_t set = threadsSetting(std::getenv("MIVO_THREADS")); set > 0) n = set;
    return std::min<int64_t>(std::max<int64_t>(n, 1), 64);
}

KernelResult QmatOp(int64_t b, const Value* args) {
    if (ir::QmatSub(b) == ir::QmatSub::Quantized) return QmatMulWith(bestQ8(), args);
    // The vec times a float32 matrix, row after row into float64 sums.
    const int64_t rows = args[1].i, cols = args[2].i, len = lengthOf(args[0]);
    if (!shapeHolds(0, rows, cols, len) || lengthOf(args[3]) != 4 * rows) {
        return {Value(), shapeFault("QMAT_OP 2", 0, rows, cols, len)};
    }
    const uint8_t* m = bytesOf(args[0]);
    const uint8_t* w = bytesOf(args[3]);
    BufV* out = newVec(cols);
    // A stretch of columns at a time, each column's sum still over the rows in order, so
    // the scratch stays small however wide the matrix is.
    constexpr int64_t kStretch = 1024;
    double acc[kStretch];
    for (int64_t c0 = 0; c0 < cols; c0 += kStretch) {
        const int64_t n = std::min(kStretch, cols - c0);
        std::fill(acc, acc + n, 0.0);
        for (int64_t r = 0; r < rows; r++) {
            const double wr = f32(w + 4 * r);
            const uint8_t* row = m + 4 * (r * cols + c0);
            for (int64_t c = 0; c < n; c++) acc[c] += wr * f32(row + 4 * c);
        }
        for (int64_t c = 0; c < n; c++) put32(out->data.data() + 4 * (c0 + c), acc[c]);
    }
    return {Value::Adopt(&out->h), {}};
}

KernelResult QmatMulWith(Q8Kernel k, const Value* args) {
    const int64_t ggml = args[1].i, rows = args[2].i, cols = args[3].i, len = lengthOf(args[0]);
    if (!shapeHolds(ggml, rows, cols, len) || lengthOf(args[4]) != 4 * cols) {
        return {Value(), shapeFault("QMAT_OP 1", ggml, rows, cols, len)};
    }
    const BlockShape shape = BlockOf(ggml);
    quantized q;
    const uint8_t* x = bytesOf(args[4]);
    if (shape.values > 1) q = quantize(x, cols);
    BufV* out = newVec(rows);
    const product m{
        bytesOf(args[0]), ggml, rows, cols, cols / shape.values * shape.bytes, x, &q, halfTable(),
        out->data.data()};
    const int64_t workers = std::min(MulThreads(), rows * cols / 262144);
    if (workers <= 1) {
        rowsOf(m, k, 0, rows, rows);
        return {Value::Adopt(&out->h), {}};
    }
    struct job {
        const product* m;
        Q8Kernel k;
    } j{&m, k};
    pool::get().run(
        workers, (rows + 15) / 16,
        [](const void* ctx, int64_t s, int64_t following) {
            const job& j = *static_cast<const job*>(ctx);
            const int64_t rows = j.m->rows;
            rowsOf(*j.m, j.k, 16 * s, std::min(16 * s + 16, rows), std::min(16 * following, rows));
        },
        &j);
    return {Value::Adopt(&out->h), {}};
}

KernelResult QmatRow(std::string_view bytes, int64_t ggml, int64_t cols, int64_t i) {
    const int64_t len = static_cast<int64_t>(bytes.size());
    if (i < 0 || !shapeHolds(ggml, i + 1, cols, len)) {
        return {Value(), shapeFault("fast_qrow", ggml, i + 1, cols, len)};
    }
    const BlockShape shape = BlockOf(ggml);
    const int64_t rowBytes = cols / shape.values * shape.bytes;
    const auto* w = reinterpret_cast<const uint8_t*>(bytes.data()) + i * rowBytes;
    const double* half = halfTable();
    BufV* r = newVec(cols);
    uint8_t* out = r->data.data();
    switch (ggml) {
        case 0:
            for (int64_t c = 0; c < cols; c++) put32(out + 4 * c, f32(w + 4 * c));
            break;
        case 1:
            for (int64_t c = 0; c < cols; c++) put32(out + 4 * c, halfAt(half, w + 2 * c));
            break;
        case 30:
            for (int64_t c = 0; c < cols; c++) {
                put32(out + 4 * c, std::bit_cast<float>(uint32_t(u16(w + 2 * c)) << 16));
            }
            break;
        case 2:
        case 6:
        case 8: {
            int8_t nums[32];
            for (int64_t b = 0; b < cols / 32; b++) {
                const uint8_t* blk = w + b * shape.bytes;
                numbers32(blk, ggml, nums);
                const double d = halfAt(half, blk);
                for (int k = 0; k < 32; k++) put32(out + 4 * (32 * b + k), nums[k] * d);
            }
            break;
        }
        case 12: {
            int8_t nums[256];
            for (int64_t B = 0; B < cols / 256; B++) {
                const uint8_t* blk = w + B * 144;
                const double d = halfAt(half, blk), dmin = halfAt(half, blk + 2);
                numbersQ4K(blk, nums);
                for (int j = 0; j < 8; j++) {
                    int sc, mn;
                    scaleMin(blk + 4, j, &sc, &mn);
                    for (int t = 0; t < 32; t++) {
                        const int p = 32 * j + t;
                        put32(out + 4 * (256 * B + p), nums[p] * (d * sc) - (dmin * mn));
                    }
                }
            }
            break;
        }
        default: {  // Q6_K
            int8_t nums[256];
            for (int64_t B = 0; B < cols / 256; B++) {
                const uint8_t* blk = w + B * 210;
                const double d = halfAt(half, blk + 208);
                numbersQ6K(blk, nums);
                for (int p = 0; p < 256; p++) {
                    const double scale = static_cast<int8_t>(blk[192 + p / 16]);
                    put32(out + 4 * (256 * B + p), nums[p] * (scale * d));
                }
            }
            break;
        }
    }
    return {Value::Adopt(&r->h), {}};
}

}  // namespace mivo::vm
