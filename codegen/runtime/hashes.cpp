// The block routines of the six hashes: straight-line code with every step and constant
// written out. The working variables live in r8 to r15 and never touch memory while a block
// is hashed; instead of moving values between registers, the roles turn after each step.
#include <cmath>
#include <functional>
#include <utility>

#include "codegen/runtime/crypto.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

const Reg kWork[] = {r8, r9, r10, r11, r12, r13, r14, r15};

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// Adds the registers back into the state: word j of w bytes at rdi + w j.
void addBack(Text& t, int words, bool wide) {
    for (int j = 0; j < words; j++) {
        if (wide) {
            t.Load(rax, rdi, 8 * j);
            t.Add(rax, kWork[j]);
            t.Store(rdi, 8 * j, rax);
        } else {
            t.Load32(rax, rdi, 4 * j);
            t.Add32(rax, kWork[j]);
            t.Store32(rdi, 4 * j, rax);
        }
    }
}

void loadState(Text& t, int words, bool wide) {
    for (int j = 0; j < words; j++) {
        if (wide)
            t.Load(kWork[j], rdi, 8 * j);
        else
            t.Load32(kWork[j], rdi, 4 * j);
    }
}

// The big-endian message words of the block into the schedule at rbp - frame.
void scheduleStart(Text& t, int32_t frame, bool wide) {
    for (int32_t k = 0; k < 16; k++) {
        if (wide) {
            t.Load(rax, rsi, 8 * k);
            t.Bswap(rax);
            t.Store(rbp, -frame + 8 * k, rax);
        } else {
            t.Load32(rax, rsi, 4 * k);
            t.Bswap32(rax);
            t.Store32(rbp, -frame + 4 * k, rax);
        }
    }
}

}  // namespace

const std::array<hashInfo, 6>& hashTable() {
    static const std::array<hashInfo, 6> table = {{
        {"md5", 64, 4, 16, {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, false},
        {"sha1", 64, 4, 20, {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}, true},
        {"sha256",
         64,
         4,
         28,
         {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7,
          0xbefa4fa4},
         true},
        {"sha256",
         64,
         4,
         32,
         {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
          0x5be0cd19},
         true},
        {"sha512",
         128,
         8,
         48,
         {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
          0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4},
         true},
        {"sha512",
         128,
         8,
         64,
         {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
          0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179},
         true},
    }};
    return table;
}

void md5Block(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "md5_block",
                "rdi = state (4 words), rsi = a 64-byte block: hash it into the state");
    static const int shifts[4][4] = {
        {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    loadState(t, 4, false);
    Reg a = r8, b = r9, c = r10, d = r11;
    for (int i = 0; i < 64; i++) {
        const int round = i / 16;
        int k;
        if (round == 0) {
            t.Mov32(rax, c);
            t.Xor32(rax, d);
            t.And32(rax, b);
            t.Xor32(rax, d);
            k = i;
        } else if (round == 1) {
            t.Mov32(rax, b);
            t.Xor32(rax, c);
            t.And32(rax, d);
            t.Xor32(rax, c);
            k = (5 * i + 1) % 16;
        } else if (round == 2) {
            t.Mov32(rax, b);
            t.Xor32(rax, c);
            t.Xor32(rax, d);
            k = (3 * i + 5) % 16;
        } else {
            t.Mov32(rax, d);
            t.Not32(rax);
            t.Or32(rax, b);
            t.Xor32(rax, c);
            k = (7 * i) % 16;
        }
        const uint32_t T = uint32_t(std::floor(4294967296.0 * std::fabs(std::sin(double(i + 1)))));
        t.Add32(a, rax);
        t.Add32Imm(a, int32_t(T));
        t.Load32(rax, rsi, 4 * k);
        t.Add32(a, rax);
        t.Rol32(a, uint8_t(shifts[round][i % 4]));
        t.Add32(a, b);
        const Reg olda = a;
        a = d;
        d = c;
        c = b;
        b = olda;
    }
    addBack(t, 4, false);
    t.Ret();
}

void sha1Block(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "sha1_block",
                "rdi = state (5 words), rsi = a 64-byte block: hash it into the state");
    enter(*rt.p, 320);
    auto W = [](int k) { return -320 + 4 * k; };
    scheduleStart(t, 320, false);
    for (int k = 16; k < 80; k++) {
        t.Load32(rax, rbp, W(k - 3));
        for (int u : {8, 14, 16}) {
            t.Load32(rbx, rbp, W(k - u));
            t.Xor32(rax, rbx);
        }
        t.Rol32(rax, 1);
        t.Store32(rbp, W(k), rax);
    }
    loadState(t, 5, false);
    Reg a = r8, b = r9, c = r10, d = r11, e = r12;
    for (int k = 0; k < 80; k++) {
        uint32_t K;
        if (k < 20) {
            t.Mov32(rax, c);
            t.Xor32(rax, d);
            t.And32(rax, b);
            t.Xor32(rax, d);
            K = 0x5A827999;
        } else if (k >= 40 && k < 60) {
            t.Mov32(rax, b);
            t.Or32(rax, c);
            t.And32(rax, d);
            t.Mov32(rbx, b);
            t.And32(rbx, c);
            t.Or32(rax, rbx);
            K = 0x8F1BBCDC;
        } else {
            t.Mov32(rax, b);
            t.Xor32(rax, c);
            t.Xor32(rax, d);
            K = k < 40 ? 0x6ED9EBA1 : 0xCA62C1D6;
        }
        t.Add32(e, rax);
        t.Mov32(rax, a);
        t.Rol32(rax, 5);
        t.Add32(e, rax);
        t.Add32Imm(e, int32_t(K));
        t.Load32(rax, rbp, W(k));
        t.Add32(e, rax);
        t.Rol32(b, 30);
        const Reg olde = e;
        e = d;
        d = c;
        c = b;
        b = a;
        a = olde;
    }
    addBack(t, 5, false);
    leave(*rt.p);
}

namespace {

// The 32-bit or 64-bit forms of the instructions the SHA-2 routines use, by word size.
struct wordOps {
    Text& t;
    bool wide;
    bool bmi = false;  // 32-bit rotations may use rorx
    void mov(Reg a, Reg b) { wide ? t.Mov(a, b) : t.Mov32(a, b); }
    void add(Reg a, Reg b) { wide ? t.Add(a, b) : t.Add32(a, b); }
    void xor_(Reg a, Reg b) { wide ? t.Xor(a, b) : t.Xor32(a, b); }
    void and_(Reg a, Reg b) { wide ? t.And(a, b) : t.And32(a, b); }
    void or_(Reg a, Reg b) { wide ? t.Or(a, b) : t.Or32(a, b); }
    void ror(Reg a, uint8_t n) { wide ? t.RorImm(a, n) : t.Ror32(a, n); }
    void shr(Reg a, uint8_t n) { wide ? t.ShrImm(a, n) : t.Shr32(a, n); }
    void load(Reg a, int32_t at) { wide ? t.Load(a, rbp, at) : t.Load32(a, rbp, at); }
    void store(int32_t at, Reg a) { wide ? t.Store(rbp, at, a) : t.Store32(rbp, at, a); }
};

// The rotations and shifts of SHA-256 and SHA-512. σ0 and σ1 are two rotations and a shift,
// written as ror(x ^ ror(x, inner), outer) ^ (x >> shift) so that one spare register does;
// Σ1 and Σ0 are a rotation, then the second one as a step from the first.
struct sigma {
    uint8_t inner, outer, shift;
};
struct shaShape {
    sigma s0, s1;
    uint8_t e1[3], e0[3];
};

// σ of the schedule word at `at` into `out`, rax as the spare.
void smallSigma(wordOps& o, Reg out, int32_t at, sigma s) {
    o.load(rax, at);
    o.mov(out, rax);
    o.ror(out, s.inner);
    o.xor_(out, rax);
    o.ror(out, s.outer);
    o.shr(rax, s.shift);
    o.xor_(out, rax);
}

// Σ of `x` into `out`: three rotations, the third a step from the second in `spare` (with
// rorx, each straight from x).
void bigSigma(wordOps& o, Reg out, Reg spare, Reg x, const uint8_t (&r)[3]) {
    if (o.bmi) {
        o.t.Rorx32(out, x, r[0]);
        o.t.Rorx32(spare, x, r[1]);
        o.xor_(out, spare);
        o.t.Rorx32(spare, x, uint8_t(r[1] + r[2]));
        o.xor_(out, spare);
        return;
    }
    o.mov(out, x);
    o.ror(out, r[0]);
    o.mov(spare, x);
    o.ror(spare, r[1]);
    o.xor_(out, spare);
    o.ror(spare, r[2]);
    o.xor_(out, spare);
}

// One step of SHA-256 or SHA-512 after h has taken its W[k] + K[k]. The parts of T1 that do
// not need e are summed first, and Σ0 + Maj apart from T1, so the chains from e and from a to
// their next values stay shorter than the step's own work. `between` runs at a few points of
// the step, where the caller interleaves other work.
template <typename Between>
void shaStep(wordOps& o, const shaShape& sh, Reg (&r)[8], Reg& ab, Reg& bc, Between between) {
    const Reg a = r[0], b = r[1], c = r[2], d = r[3], e = r[4], f = r[5], g = r[6], h = r[7];
    o.mov(rax, f);
    o.xor_(rax, g);
    o.and_(rax, e);
    o.xor_(rax, g);
    o.add(h, rax);
    between();
    bigSigma(o, rax, rbx, e, sh.e1);
    o.add(h, rax);
    o.add(d, h);
    between();
    // Σ0(a) + Maj(a, b, c) is summed apart and joins T1 last, as it needs only a, b and c.
    // Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b, and this step's a ^ b is the next one's b ^ c.
    bigSigma(o, rdi, rax, a, sh.e0);
    o.mov(ab, a);
    o.xor_(ab, b);
    o.and_(bc, ab);
    o.xor_(bc, b);
    o.add(rdi, bc);
    o.add(h, rdi);
    between();
    std::swap(ab, bc);
    const Reg roles[8] = {h, a, b, c, d, e, f, g};
    for (int j = 0; j < 8; j++) r[j] = roles[j];
}

const shaShape kSha256Shape{{11, 7, 3}, {2, 17, 10}, {6, 11, 14}, {2, 13, 9}};
const shaShape kSha512Shape{{7, 1, 7}, {42, 19, 6}, {14, 18, 23}, {28, 34, 5}};

// SHA-512: 80 steps on 64-bit words. The schedule is made as the steps go, in a ring of 16
// words in the frame: W[t] takes the slot of W[t-16], the last word it needs. Once the
// block's words are in the ring, rsi and rdi are saved on the stack and serve as spares.
void sha512Steps(runtime& rt) {
    Text& t = rt.p->Text;
    wordOps o{t, true};
    const int32_t frame = 16 * 8;
    routineHead(t, "sha512_block",
                "rdi = state (8 words), rsi = a 128-byte block: hash it into the state");
    enter(*rt.p, frame);
    auto W = [&](int k) { return -frame + 8 * (k & 15); };
    scheduleStart(t, frame, true);
    loadState(t, 8, true);
    t.Push(rdi);
    t.Push(rsi);
    Reg r[8] = {r8, r9, r10, r11, r12, r13, r14, r15};  // a to h
    Reg ab = rcx, bc = rdx;
    o.mov(bc, r[1]);
    o.xor_(bc, r[2]);
    for (int k = 0; k < 80; k++) {
        const Reg h = r[7];
        if (k < 16) {
            t.AddMem(h, rbp, W(k));
        } else {
            smallSigma(o, rsi, W(k - 15), kSha512Shape.s0);
            smallSigma(o, rdi, W(k - 2), kSha512Shape.s1);
            o.add(rsi, rdi);
            t.AddMem(rsi, rbp, W(k - 16));
            t.AddMem(rsi, rbp, W(k - 7));
            o.store(W(k), rsi);
            o.add(h, rsi);
        }
        t.MovAbs(rax, int64_t(kSha512K[k]));
        t.Add(h, rax);
        shaStep(o, kSha512Shape, r, ab, bc, [] {});
    }
    t.Pop(rsi);
    t.Pop(rdi);
    addBack(t, 8, true);
    leave(*rt.p);
}

// The SHA-256 schedule four words at a time in xmm registers: x[0] to x[3] hold W[t-16..t-1],
// and the four new words replace x[0]. Rotations are shifts of a word doubled into a quadword
// (ror(w, n) is the low half of ww >> n) or two shifts and xors. On SSE2 alone every form
// overwrites its first operand; the AVX forms take a separate destination and save the copies.
// Each instruction is queued, for the steps to take in between their own.
struct sha256Schedule {
    Text& t;
    bool avx;
    std::vector<std::function<void()>> queue = {};
    size_t next = 0;
    XReg x[4] = {xmm0, xmm1, xmm2, xmm3};
    static constexpr XReg T = xmm4, U = xmm5, S = xmm6;

    void put(std::function<void()> op) { queue.push_back(std::move(op)); }
    // dst = src >> n or << n in each word (shift 2 and 6 of the 72 group) or quadword (73).
    void shift(uint8_t group, uint8_t digit, XReg dst, XReg src, uint8_t n) {
        if (avx) {
            if (group == 0x72)
                put([=, this] { digit == 2 ? t.VpsrldX(dst, src, n) : t.VpslldX(dst, src, n); });
            else
                put([=, this] { t.VpsrlqX(dst, src, n); });
            return;
        }
        if (dst != src) put([=, this] { t.Movdqa(dst, src); });
        if (group == 0x72)
            put([=, this] { digit == 2 ? t.Psrld(dst, n) : t.Pslld(dst, n); });
        else
            put([=, this] { t.Psrlq(dst, n); });
    }
    void xor_(XReg dst, XReg src) {
        put([=, this] { avx ? t.VpxorX(dst, dst, src) : t.Pxor(dst, src); });
    }
    void add(XReg dst, XReg a, XReg b) {
        if (!avx && dst != a) put([=, this] { t.Movdqa(dst, a); });
        put([=, this] { avx ? t.VpadddX(dst, a, b) : t.Paddd(dst, b); });
    }
    void shuffle(XReg dst, XReg src, uint8_t order) {
        put([=, this] { avx ? t.VpshufdX(dst, src, order) : t.Pshufd(dst, src, order); });
    }
    // The words {lo[1], lo[2], lo[3], hi[0]} into T, with U as the spare.
    void between(XReg lo, XReg hi) {
        if (avx) {
            put([=, this] { t.VpalignrX(T, hi, lo, 4); });
            return;
        }
        put([=, this] { t.Movdqa(T, lo); });
        put([=, this] { t.Psrldq(T, 4); });
        put([=, this] { t.Movdqa(U, hi); });
        put([=, this] { t.Pslldq(U, 12); });
        put([=, this] { t.Por(T, U); });
    }
    // σ1 of the words in lanes 2 and 3 (order 0xFA) or 0 and 1 (order 0x50) of src, into the
    // lanes 0 and 1 of U.
    void sigma1(XReg src, uint8_t order) {
        shuffle(T, src, order);
        shift(0x72, 2, U, T, 10);
        shift(0x73, 2, T, T, 17);
        xor_(U, T);
        shift(0x73, 2, T, T, 2);
        xor_(U, T);
        shuffle(U, U, 0x08);
    }
    // W[t..t+3] = σ1(W[t-2..t+1]) + W[t-7..t-4] + σ0(W[t-15..t-12]) + W[t-16..t-13], and
    // their sums with K[t..t+3] stored at rsp + 4t; rsi holds the constants.
    void words(int32_t at) {
        const XReg w = x[0];
        between(x[0], x[1]);
        // σ0 = (v >> 3) ^ (v >> 7) ^ (v >> 18) ^ (v << 14) ^ (v << 25)
        shift(0x72, 2, S, T, 3);
        shift(0x72, 2, U, T, 7);
        xor_(S, U);
        shift(0x72, 2, U, U, 11);
        xor_(S, U);
        shift(0x72, 6, T, T, 14);
        xor_(S, T);
        shift(0x72, 6, T, T, 11);
        xor_(S, T);
        add(w, w, S);
        between(x[2], x[3]);
        add(w, w, T);
        sigma1(x[3], 0xFA);
        put([=, this] { avx ? t.VmovqLowX(U, U) : t.MovqLow(U, U); });
        add(w, w, U);
        sigma1(w, 0x50);
        put([=, this] { avx ? t.VpslldqX(U, U, 8) : t.Pslldq(U, 8); });
        add(w, w, U);
        withK(w, at);
        x[0] = x[1];
        x[1] = x[2];
        x[2] = x[3];
        x[3] = w;
    }
    void withK(XReg w, int32_t at) {
        if (avx) {
            put([=, this] { t.VpadddMemX(T, w, rsi, 4 * at); });
            put([=, this] { t.VmovdquStoreX(rsp, 4 * at, T); });
            return;
        }
        put([=, this] { t.MovdquLoad(T, rsi, 4 * at); });
        put([=, this] { t.Paddd(T, w); });
        put([=, this] { t.MovdquStore(rsp, 4 * at, T); });
    }
    // Emits the next queued instructions, a share of what is left for `rounds` more calls.
    void drip(int rounds) {
        size_t n = (queue.size() - next + size_t(rounds) - 1) / size_t(rounds);
        for (; n > 0 && next < queue.size(); n--) queue[next++]();
    }
};

// SHA-256: 64 steps on 32-bit words. The xmm registers make the schedule and its sums with
// the constants, four words at a time, while the steps of four words before run, so the
// general registers are left to the steps, which take W[k] + K[k] straight from the frame.
// The fast variant rotates with rorx and schedules with AVX forms.
void sha256Steps(runtime& rt, bool fast) {
    Text& t = rt.p->Text;
    wordOps o{t, false, fast};
    t.Label(fast ? "mivo_sha256_block_fast" : "mivo_sha256_block_plain");
    // The frame: the state, above the schedule's words, which rsp addresses.
    constexpr Slot kState = -8;
    enter(*rt.p, 256 + 16);
    t.AndImm(rsp, -16);
    t.Store(rbp, kState, rdi);
    sha256Schedule s{t, fast};
    for (int j = 0; j < 4; j++) {
        // The big-endian words: swap the halves of each word, then the bytes of each half.
        const XReg w = s.x[j];
        t.MovdquLoad(w, rsi, 16 * j);
        t.Pshuflw(w, w, 0xB1);
        t.Pshufhw(w, w, 0xB1);
        t.Movdqa(s.T, w);
        t.Psrlw(s.T, 8);
        t.Psllw(w, 8);
        t.Por(w, s.T);
    }
    t.LeaRIP(rsi, "mivo_sha256_k");
    for (int j = 0; j < 4; j++) {
        s.withK(s.x[j], 4 * j);
        s.drip(1);
    }
    loadState(t, 8, false);
    Reg r[8] = {r8, r9, r10, r11, r12, r13, r14, r15};  // a to h
    Reg ab = rcx, bc = rdx;
    o.mov(bc, r[1]);
    o.xor_(bc, r[2]);
    for (int k = 0; k < 64; k++) {
        // Each group of four steps makes the words of the group four on.
        if (k % 4 == 0 && k + 16 < 64) s.words(k + 16);
        int left = 3 * (4 - k % 4);
        t.Add32Mem(r[7], rsp, 4 * k);
        shaStep(o, kSha256Shape, r, ab, bc, [&] { s.drip(left--); });
    }
    t.Load(rdi, rbp, kState);
    addBack(t, 8, false);
    leave(*rt.p);
}

// Which variant of SHA-256 this processor runs: the fast one needs BMI2 and AVX, with the
// system saving the AVX state. Found out at the first block and kept in mivo_sha256_kind
// (0 not yet known, 1 plain, 2 fast). cpuid and xgetbv change only rax, rbx, rcx and rdx.
void sha256Dispatch(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "sha256_block",
                "rdi = state (8 words), rsi = a 64-byte block: hash it into the state");
    if (!rt.p->Data.Has("mivo_sha256_kind")) rt.p->Data.Quad("mivo_sha256_kind", 0);
    if (!rt.p->Data.Has("mivo_sha256_k")) {
        std::vector<uint64_t> pairs;
        for (int k = 0; k < 64; k += 2)
            pairs.push_back(kSha256K[k] | uint64_t(kSha256K[k + 1]) << 32);
        rt.p->Data.Quads("mivo_sha256_k", pairs);
    }
    t.LoadRIP(rax, "mivo_sha256_kind");
    jumpOnValue(t, rax, {{2, "mivo_sha256_block_fast"}, {1, "mivo_sha256_block_plain"}});
    t.MovImm(r8, 1);
    cpuidLeaf7(t, ".Lsha256_kind");
    t.Bt(rbx, 8);  // BMI2
    t.Jcc(Cond::AE, ".Lsha256_kind");
    t.MovImm(rax, 1);
    t.Cpuid();
    t.Bt(rcx, 27);  // the system saves the extended state: xgetbv may run
    t.Jcc(Cond::AE, ".Lsha256_kind");
    t.Bt(rcx, 28);  // AVX
    t.Jcc(Cond::AE, ".Lsha256_kind");
    t.Xor32(rcx, rcx);
    t.Xgetbv();
    t.AndImm(rax, 6);  // the xmm and ymm state
    t.CmpImm(rax, 6);
    t.Jcc(Cond::NE, ".Lsha256_kind");
    t.MovImm(r8, 2);
    t.Label(".Lsha256_kind");
    t.StoreRIP("mivo_sha256_kind", r8);
    t.Jmp("mivo_sha256_block");
    sha256Steps(rt, false);
    sha256Steps(rt, true);
}

}  // namespace

void sha256Block(runtime& rt) {
    sha256Dispatch(rt);
}

void sha512Block(runtime& rt) {
    sha512Steps(rt);
}

}  // namespace mivo::codegen
