// AES-128-GCM of built programs through AES-NI and PCLMULQDQ. A cpuid probe, run once per
// process, decides whether the instructions are there; without them (or after the program
// asked for its own code) the routine answers 0 and the library computes the cipher itself.
#include <array>
#include <span>
#include <string>

#include "codegen/runtime/crypto.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// Frame offsets; kPowers holds H^2 to H^8 and kFolds the folds of H^1 to H^8, both downwards.
constexpr int32_t kKey = -8, kNonce = -16, kAad = -24, kAadLen = -32, kData = -40, kDataLen = -48,
                  kOpen = -56, kResult = -64, kOffset = -72, kCount = -80, kRounds = -256,
                  kH = -272, kX = -288, kCounterBlock = -304, kReverse = -320, kBlock = -336,
                  kScratch = -352, kPowers = -368, kFolds = -480;
constexpr int32_t kFrame = 592;

void gcZero(Program& p, int32_t offset) {
    p.Text.Pxor(xmm3, xmm3);
    p.Text.MovdquStore(rbp, offset, xmm3);
}

void gcCounter(Program& p) {
    Text& t = p.Text;
    t.Load(rax, rbp, kCount);
    t.Bswap32(rax);
    t.Store32(rbp, kCounterBlock + 12, rax);
    t.MovdquLoad(xmm0, rbp, kCounterBlock);
}

void aesBlock(Program& p) {
    Text& t = p.Text;
    t.MovdquLoad(xmm1, rbp, kRounds);
    t.Pxor(xmm0, xmm1);
    for (int32_t r = 1; r <= 9; r++) {
        t.MovdquLoad(xmm1, rbp, kRounds + 16 * r);
        t.Aesenc(xmm0, xmm1);
    }
    t.MovdquLoad(xmm1, rbp, kRounds + 160);
    t.Aesenclast(xmm0, xmm1);
}

// The 256-bit carry-less product of a and b into xmm3 (low), xmm4 (middle) and xmm6 (high).
// Uses xmm5.
void ghashProducts(Program& p, XReg a, XReg b) {
    Text& t = p.Text;
    t.Movdqa(xmm3, a);
    t.Pclmulqdq(xmm3, b, 0x00);
    t.Movdqa(xmm4, a);
    t.Pclmulqdq(xmm4, b, 0x10);
    t.Movdqa(xmm5, a);
    t.Pclmulqdq(xmm5, b, 0x01);
    t.Pxor(xmm4, xmm5);
    t.Movdqa(xmm6, a);
    t.Pclmulqdq(xmm6, b, 0x11);
}

// A phase of the reduction: a, b and c = xmm3 shifted lane by lane (left or right) by the three
// counts, then a = a xor b xor c.
void shiftedThree(Text& t, bool left, std::array<XReg, 3> to, std::array<uint8_t, 3> by) {
    for (XReg x : to) t.Movdqa(x, xmm3);
    for (int i = 0; i < 3; i++) {
        if (left)
            t.Pslld(to[i], by[i]);
        else
            t.Psrld(to[i], by[i]);
    }
    t.Pxor(to[0], to[1]);
    t.Pxor(to[0], to[2]);
}

// xmm6 = the product in xmm3/xmm4/xmm6 reduced, in the byte-reflected form: a one-bit shift of
// the 256-bit product and a two-phase reduction. Uses xmm0 to xmm7.
void ghashReduce(Program& p) {
    Text& t = p.Text;
    t.Movdqa(xmm5, xmm4);
    t.Psrldq(xmm4, 8);
    t.Pslldq(xmm5, 8);
    t.Pxor(xmm3, xmm5);
    t.Pxor(xmm6, xmm4);
    // shift left by one
    t.Movdqa(xmm7, xmm3);
    t.Movdqa(xmm0, xmm6);
    t.Pslld(xmm3, 1);
    t.Pslld(xmm6, 1);
    t.Psrld(xmm7, 31);
    t.Psrld(xmm0, 31);
    t.Movdqa(xmm1, xmm7);
    t.Pslldq(xmm0, 4);
    t.Pslldq(xmm7, 4);
    t.Psrldq(xmm1, 12);
    t.Por(xmm3, xmm7);
    t.Por(xmm6, xmm0);
    t.Por(xmm6, xmm1);
    // first phase of the reduction
    shiftedThree(t, true, {xmm7, xmm0, xmm1}, {31, 30, 25});
    t.Movdqa(xmm0, xmm7);
    t.Pslldq(xmm7, 12);
    t.Psrldq(xmm0, 4);
    t.Pxor(xmm3, xmm7);
    // second phase
    shiftedThree(t, false, {xmm2, xmm4, xmm5}, {1, 2, 7});
    t.Pxor(xmm2, xmm0);
    t.Pxor(xmm3, xmm2);
    t.Pxor(xmm6, xmm3);
}

// X = (X xor the reversed block at rbp + offset) times H.
void ghashAdd(Program& p, int32_t offset) {
    Text& t = p.Text;
    t.MovdquLoad(xmm0, rbp, offset);
    t.MovdquLoad(xmm1, rbp, kReverse);
    t.Pshufb(xmm0, xmm1);
    t.MovdquLoad(xmm1, rbp, kX);
    t.Pxor(xmm0, xmm1);
    t.MovdquLoad(xmm1, rbp, kH);
    ghashProducts(p, xmm0, xmm1);
    ghashReduce(p);
    t.MovdquStore(rbp, kX, xmm6);
}

// The power H^k of the hash key in the frame, k from 1 to 8.
int32_t hPower(int k) {
    return k == 1 ? kH : kPowers - 16 * (k - 2);
}

// The two halves of H^k xored, in the low half, for the middle products of Karatsuba.
int32_t hFold(int k) {
    return kFolds - 16 * (k - 1);
}

// n (8 or 4) whole blocks at once while 16 n bytes or more are left: the counter blocks in xmm8
// and up go through the rounds side by side, so that the latencies of their AES steps overlap,
// and GHASH takes the n ciphertext blocks as (X xor C1) H^n + C2 H^(n-1) + ... + Cn H with one
// reduction. Falls through to the next step when fewer bytes are left.
void wideBlocks(Program& p, int n) {
    Text& t = p.Text;
    const XReg all[] = {xmm8, xmm9, xmm10, xmm11, xmm12, xmm13, xmm14, xmm15};
    const std::span<const XReg> blocks(all, size_t(n));
    const std::string loop = ".Lgc_wide" + std::to_string(n), done = loop + "_done",
                      hash = loop + "_hash";
    t.Label(loop);
    loadSlots(t, {{kOffset, rcx}, {kDataLen, rdx}});
    t.Sub(rdx, rcx);
    t.CmpImm(rdx, 16 * n);
    t.Jcc(Cond::B, done);
    gcCounter(p);
    t.MovdquLoad(xmm1, rbp, kReverse);
    t.MovImm(rax, 1);
    t.MovqToX(xmm2, rax);
    t.Pshufb(xmm0, xmm1);
    for (int j = 0; j < n; j++) {
        if (j > 0) t.Paddd(xmm0, xmm2);
        t.Movdqa(blocks[j], xmm0);
        t.Pshufb(blocks[j], xmm1);
    }
    t.MovdquLoad(xmm0, rbp, kRounds);
    for (XReg b : blocks) t.Pxor(b, xmm0);
    for (int32_t r = 1; r <= 9; r++) {
        t.MovdquLoad(xmm0, rbp, kRounds + 16 * r);
        for (XReg b : blocks) t.Aesenc(b, xmm0);
    }
    t.MovdquLoad(xmm0, rbp, kRounds + 160);
    for (XReg b : blocks) t.Aesenclast(b, xmm0);
    t.Load(rsi, rbp, kData);
    t.Add(rsi, rcx);
    t.Load(rdi, rbp, kResult);
    t.Add(rdi, rcx);
    for (int j = 0; j < n; j++) {
        t.MovdquLoad(xmm0, rsi, 16 * j);
        t.Pxor(blocks[j], xmm0);
        t.MovdquStore(rdi, 16 * j, blocks[j]);
    }
    // Opening hashes the ciphertext that came in, sealing the one that goes out.
    loadJumpIfZero(t, rax, rbp, kOpen, hash);
    for (int j = 0; j < n; j++) t.MovdquLoad(blocks[j], rsi, 16 * j);
    t.Label(hash);
    t.MovdquLoad(xmm1, rbp, kReverse);
    for (XReg b : blocks) t.Pshufb(b, xmm1);
    t.MovdquLoad(xmm0, rbp, kX);
    t.Pxor(xmm8, xmm0);
    // Three products a block (Karatsuba): the middle term is (a.lo ^ a.hi)(h.lo ^ h.hi) summed,
    // less the sums of the low and high products.
    for (int j = 0; j < n; j++) {
        const XReg b = blocks[j];
        const auto sum = [&](XReg into, XReg v) {
            if (j == 0)
                t.Movdqa(into, v);
            else
                t.Pxor(into, v);
        };
        t.MovdquLoad(xmm1, rbp, hPower(n - j));
        t.MovdquLoad(xmm2, rbp, hFold(n - j));
        t.Pshufd(xmm7, b, 0x4E);
        t.Pxor(xmm7, b);
        t.Pclmulqdq(xmm7, xmm2, 0x00);
        sum(xmm4, xmm7);
        t.Movdqa(xmm5, b);
        t.Pclmulqdq(xmm5, xmm1, 0x00);
        sum(xmm3, xmm5);
        t.Pclmulqdq(b, xmm1, 0x11);
        sum(xmm6, b);
    }
    t.Pxor(xmm4, xmm3);
    t.Pxor(xmm4, xmm6);
    ghashReduce(p);
    t.MovdquStore(rbp, kX, xmm6);
    t.Load(rax, rbp, kCount);
    t.AddImm(rax, n);
    t.Store(rbp, kCount, rax);
    t.Load(rax, rbp, kOffset);
    t.AddImm(rax, 16 * n);
    t.Store(rbp, kOffset, rax);
    t.Jmp(loop);
    t.Label(done);
}

}  // namespace

void gcm(runtime& rt) {
    Program& p = *rt.p;
    Text& t = p.Text;
    if (!p.Data.Has("mivo_aesni")) p.Data.Quad("mivo_aesni", 0);
    routineHead(t, "gcm",
                "rsi = key (16 bytes), rdi = nonce (12), r8/r9 = aad, rdx/rcx = data, r10 = 1 to "
                "open -> rax = a new str: the result and the tag; 0 without AES-NI");
    enter(p, kFrame);
    storeSlots(t, {{kKey, rsi},
                   {kNonce, rdi},
                   {kAad, r8},
                   {kAadLen, r9},
                   {kData, rdx},
                   {kDataLen, rcx},
                   {kOpen, r10}});
    t.LoadRIP(rax, "mivo_aesni");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lgc_known");
    cpuidLeaf1(t);
    t.AndImm(rcx, 0x2000202);
    t.CmpImm(rcx, 0x2000202);
    t.MovImm(rax, 1);
    t.Jcc(Cond::E, ".Lgc_set");
    t.MovImm(rax, 2);
    t.Label(".Lgc_set");
    t.StoreRIP("mivo_aesni", rax);
    t.Label(".Lgc_known");
    t.CmpImm(rax, 1);
    t.Jcc(Cond::E, ".Lgc_go");
    t.Xor32(rax, rax);
    leave(p);
    t.Label(".Lgc_go");
    t.Load(rcx, rbp, kDataLen);
    t.AddImm(rcx, 16);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kResult, rax);

    // Key schedule.
    t.MovAbs(rax, 0x08090A0B0C0D0E0F);
    t.Store(rbp, kReverse, rax);
    t.MovAbs(rax, 0x0001020304050607);
    t.Store(rbp, kReverse + 8, rax);
    t.Load(rsi, rbp, kKey);
    t.MovdquLoad(xmm1, rsi, 0);
    t.MovdquStore(rbp, kRounds, xmm1);
    const uint8_t rcon[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int32_t r = 1; r <= 10; r++) {
        t.Aeskeygenassist(xmm2, xmm1, rcon[r - 1]);
        t.Pshufd(xmm2, xmm2, 0xFF);
        t.Movdqa(xmm3, xmm1);
        for (int k = 0; k < 3; k++) {
            t.Pslldq(xmm3, 4);
            t.Pxor(xmm1, xmm3);
        }
        t.Pxor(xmm1, xmm2);
        t.MovdquStore(rbp, kRounds + 16 * r, xmm1);
    }

    // H, X and the counter block.
    t.Pxor(xmm0, xmm0);
    aesBlock(p);
    t.MovdquLoad(xmm1, rbp, kReverse);
    t.Pshufb(xmm0, xmm1);
    t.MovdquStore(rbp, kH, xmm0);
    // H^2 to H^8 for the wide steps.
    for (int k = 2; k <= 8; k++) {
        t.MovdquLoad(xmm0, rbp, hPower(k - 1));
        t.MovdquLoad(xmm1, rbp, kH);
        ghashProducts(p, xmm0, xmm1);
        ghashReduce(p);
        t.MovdquStore(rbp, hPower(k), xmm6);
    }
    for (int k = 1; k <= 8; k++) {
        t.MovdquLoad(xmm1, rbp, hPower(k));
        t.Pshufd(xmm2, xmm1, 0x4E);
        t.Pxor(xmm2, xmm1);
        t.MovdquStore(rbp, hFold(k), xmm2);
    }
    t.Pxor(xmm0, xmm0);
    t.MovdquStore(rbp, kX, xmm0);
    t.Load(rdi, rbp, kNonce);
    t.Load(rax, rdi, 0);
    t.Store(rbp, kCounterBlock, rax);
    t.Load32(rax, rdi, 8);
    t.Store32(rbp, kCounterBlock + 8, rax);
    t.StoreImm(rbp, kOffset, 0);

    // Additional data, zero-padded to whole blocks.
    t.Label(".Lgc_aad");
    loadSlots(t, {{kOffset, rcx}, {kAadLen, rdx}});
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Lgc_data");
    t.Load(rsi, rbp, kAad);
    t.Add(rsi, rcx);
    t.Sub(rdx, rcx);
    t.CmpImm(rdx, 16);
    t.Jcc(Cond::B, ".Lgc_aad_part");
    t.MovdquLoad(xmm0, rsi, 0);
    t.MovdquStore(rbp, kBlock, xmm0);
    t.Jmp(".Lgc_aad_add");
    t.Label(".Lgc_aad_part");
    gcZero(p, kBlock);
    t.Lea(rdi, rbp, kBlock);
    t.Mov(rcx, rdx);
    t.RepMovsb();
    t.Label(".Lgc_aad_add");
    ghashAdd(p, kBlock);
    t.Load(rax, rbp, kOffset);
    t.AddImm(rax, 16);
    t.Store(rbp, kOffset, rax);
    t.Jmp(".Lgc_aad");

    // The data: counter k + 2 for block k; the ciphertext side goes into GHASH.
    t.Label(".Lgc_data");
    t.StoreImm(rbp, kOffset, 0);
    t.StoreImm(rbp, kCount, 2);
    wideBlocks(p, 8);
    wideBlocks(p, 4);
    t.Label(".Lgc_block");
    loadSlots(t, {{kOffset, rcx}, {kDataLen, rdx}});
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Lgc_lengths");
    gcCounter(p);
    aesBlock(p);
    loadSlots(t, {{kOffset, rcx}, {kDataLen, rdx}});
    t.Sub(rdx, rcx);
    t.Load(rsi, rbp, kData);
    t.Add(rsi, rcx);
    t.Load(rdi, rbp, kResult);
    t.Add(rdi, rcx);
    t.CmpImm(rdx, 16);
    t.Jcc(Cond::B, ".Lgc_part");
    t.MovdquLoad(xmm1, rsi, 0);
    t.Movdqa(xmm2, xmm1);
    t.Pxor(xmm2, xmm0);
    t.MovdquStore(rdi, 0, xmm2);
    loadJumpIfNonZero(t, rax, rbp, kOpen, ".Lgc_in");
    t.MovdquStore(rbp, kBlock, xmm2);
    t.Jmp(".Lgc_add");
    t.Label(".Lgc_in");
    t.MovdquStore(rbp, kBlock, xmm1);
    t.Jmp(".Lgc_add");
    // The last 1 to 15 bytes go through the frame, so nothing past the data is read or written.
    t.Label(".Lgc_part");
    t.Store(rbp, kCount, rdx);
    t.MovdquStore(rbp, kScratch, xmm0);
    gcZero(p, kBlock);
    t.Lea(rdi, rbp, kBlock);
    t.Mov(rcx, rdx);
    t.RepMovsb();
    t.MovdquLoad(xmm1, rbp, kBlock);
    t.MovdquLoad(xmm0, rbp, kScratch);
    t.Pxor(xmm1, xmm0);
    t.MovdquStore(rbp, kScratch, xmm1);
    t.Lea(rsi, rbp, kScratch);
    loadSlots(t, {{kResult, rdi}, {kOffset, rax}});
    t.Add(rdi, rax);
    t.Load(rcx, rbp, kCount);
    t.RepMovsb();
    loadJumpIfNonZero(t, rax, rbp, kOpen, ".Lgc_add");
    gcZero(p, kBlock);
    t.Lea(rsi, rbp, kScratch);
    t.Lea(rdi, rbp, kBlock);
    t.Load(rcx, rbp, kCount);
    t.RepMovsb();
    t.Label(".Lgc_add");
    ghashAdd(p, kBlock);
    incSlot(t, kCount, rcx);
    t.Load(rax, rbp, kOffset);
    t.AddImm(rax, 16);
    t.Store(rbp, kOffset, rax);
    t.Jmp(".Lgc_block");

    // The lengths block in bits, then the tag E(K, J0) xor X.
    t.Label(".Lgc_lengths");
    t.Load(rax, rbp, kAadLen);
    t.ShlImm(rax, 3);
    t.Bswap(rax);
    t.Store(rbp, kBlock, rax);
    t.Load(rax, rbp, kDataLen);
    t.ShlImm(rax, 3);
    t.Bswap(rax);
    t.Store(rbp, kBlock + 8, rax);
    ghashAdd(p, kBlock);
    t.StoreImm(rbp, kCount, 1);
    gcCounter(p);
    aesBlock(p);
    t.MovdquLoad(xmm1, rbp, kX);
    t.MovdquLoad(xmm2, rbp, kReverse);
    t.Pshufb(xmm1, xmm2);
    t.Pxor(xmm0, xmm1);
    loadSlots(t, {{kResult, rdi}, {kDataLen, rax}});
    t.Add(rdi, rax);
    t.MovdquStore(rdi, 0, xmm0);
    t.Load(rax, rbp, kResult);
    leave(p);
}

}  // namespace mivo::codegen
