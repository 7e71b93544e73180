// CRC-32 (the reflected polynomial 0xEDB88320 of zlib and gzip) of built programs. With
// PCLMULQDQ the data is folded 64 bytes a step into four 128-bit lanes, the lanes into one, and
// the last 16 bytes and the tail go through tables; without it, or with MIVO_NOAVX set, the
// tables take eight bytes a step. The probe runs once per process; its answer is kept in
// mivo_clmul (0 not yet known, 1 folding, 2 tables).
#include <array>
#include <cstdint>
#include <vector>

#include "codegen/runtime/crypto.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

constexpr uint32_t kPoly = 0xEDB88320;

// Eight tables of 256 entries: table 0 is the byte step, table k the step of a byte followed by
// k zero bytes. Two entries to a quad, the lower one first.
std::vector<uint64_t> sliceTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int j = 0; j < 8; j++) c = (c & 1) != 0 ? (c >> 1) ^ kPoly : c >> 1;
        t[0][b] = c;
    }
    for (size_t k = 1; k < 8; k++) {
        for (size_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 255];
    }
    std::vector<uint64_t> quads;
    for (const auto& table : t) {
        for (size_t b = 0; b < 256; b += 2)
            quads.push_back(table[b] | uint64_t(table[b + 1]) << 32);
    }
    return quads;
}

// x^n mod P in the reflected order, shifted up by one as the folding products want it.
uint64_t foldConstant(int n) {
    uint64_t r = 1;
    for (int i = 0; i < n; i++) {
        r <<= 1;
        if ((r >> 32) != 0) r ^= 0x104C11DB7;
    }
    uint64_t reflected = 0;
    for (int i = 0; i < 32; i++) reflected |= ((r >> i) & 1) << (31 - i);
    return reflected << 1;
}

// The constants of one 128-bit lane folded 512 bits ahead (four lanes), then 128 bits ahead:
// the lower qword multiplies the lane's low half, the upper its high half.
std::vector<uint64_t> foldConstants() {
    return {foldConstant(4 * 128 + 32), foldConstant(4 * 128 - 32), foldConstant(128 + 32),
            foldConstant(128 - 32)};
}

// r8 = the tables' step over the eight bytes in rax (the running CRC already xored in); r9 holds
// the tables. Changes rax, rcx, r10.
void sliceStep(Text& t) {
    t.Xor32(r8, r8);
    for (int32_t k = 0; k < 8; k++) {
        t.MovzxByte(rcx, al);
        t.ShlImm(rcx, 2);
        t.Add(rcx, r9);
        t.Load32(r10, rcx, (7 - k) * 1024);
        t.Xor(r8, r10);
        if (k < 7) t.ShrImm(rax, 8);
    }
}

// lane = lane.low * k.low ^ lane.high * k.high ^ with, through xmm4.
void fold(Text& t, XReg lane, XReg k, XReg with) {
    t.Movdqa(xmm4, lane);
    t.Pclmulqdq(xmm4, k, 0x00);
    t.Pclmulqdq(lane, k, 0x11);
    t.Pxor(lane, xmm4);
    t.Pxor(lane, with);
}

}  // namespace

void crc32Routine(runtime& rt) {
    Program& p = *rt.p;
    Text& t = p.Text;
    if (!p.Data.Has("mivo_clmul")) p.Data.Quad("mivo_clmul", 0);
    if (!p.Data.Has("mivo_crc_tables")) p.Data.Quads("mivo_crc_tables", sliceTables());
    if (!p.Data.Has("mivo_crc_folds")) p.Data.Quads("mivo_crc_folds", foldConstants());
    routineHead(t, "crc32", "rsi, rdx = the data -> rax = its CRC-32");
    t.Xor32(r8, r8);
    t.Not32(r8);
    t.LeaRIP(r9, "mivo_crc_tables");
    t.CmpImm(rdx, 64);
    t.Jcc(Cond::B, ".Lcrc_eights");
    t.LoadRIP(rax, "mivo_clmul");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lcrc_known");
    // cpuid takes rbx and rcx, rdx; os_noavx the scratch registers.
    t.Push(rsi);
    t.Push(rdx);
    cpuidLeaf1(t);
    t.MovImm(rax, 2);
    t.Bt(rcx, 1);
    t.Jcc(Cond::AE, ".Lcrc_probed");
    rt.call("os_noavx");
    t.Test(rax, rax);
    t.MovImm(rax, 1);
    t.Jcc(Cond::E, ".Lcrc_probed");
    t.MovImm(rax, 2);
    t.Label(".Lcrc_probed");
    t.StoreRIP("mivo_clmul", rax);
    t.Pop(rdx);
    t.Pop(rsi);
    t.Xor32(r8, r8);
    t.Not32(r8);
    t.LeaRIP(r9, "mivo_crc_tables");
    t.Label(".Lcrc_known");
    t.CmpImm(rax, 1);
    t.Jcc(Cond::NE, ".Lcrc_eights");

    // Folding: four lanes of 16 bytes, the running CRC xored into the first.
    t.LeaRIP(rax, "mivo_crc_folds");
    t.MovdquLoad(xmm7, rax, 0);
    t.MovdquLoad(xmm6, rax, 16);
    t.MovdquLoad(xmm0, rsi, 0);
    t.MovdquLoad(xmm1, rsi, 16);
    t.MovdquLoad(xmm2, rsi, 32);
    t.MovdquLoad(xmm3, rsi, 48);
    t.MovqToX(xmm5, r8);
    t.Pxor(xmm0, xmm5);
    t.AddImm(rsi, 64);
    t.SubImm(rdx, 64);
    t.Label(".Lcrc_fold4");
    t.CmpImm(rdx, 64);
    t.Jcc(Cond::B, ".Lcrc_fold4_end");
    for (int32_t i = 0; i < 4; i++) {
        const XReg lane[] = {xmm0, xmm1, xmm2, xmm3};
        t.MovdquLoad(xmm5, rsi, 16 * i);
        fold(t, lane[i], xmm7, xmm5);
    }
    t.AddImm(rsi, 64);
    stepDown(t, rdx, 64, ".Lcrc_fold4", ".Lcrc_fold4_end");
    fold(t, xmm0, xmm6, xmm1);
    fold(t, xmm0, xmm6, xmm2);
    fold(t, xmm0, xmm6, xmm3);
    t.Label(".Lcrc_fold1");
    t.CmpImm(rdx, 16);
    t.Jcc(Cond::B, ".Lcrc_fold1_end");
    t.MovdquLoad(xmm5, rsi, 0);
    fold(t, xmm0, xmm6, xmm5);
    t.AddImm(rsi, 16);
    t.SubImm(rdx, 16);
    t.Jmp(".Lcrc_fold1");
    // The lane stands for 16 bytes whose CRC from 0 continues over the rest.
    t.Label(".Lcrc_fold1_end");
    t.MovqFromX(rax, xmm0);
    sliceStep(t);
    t.Psrldq(xmm0, 8);
    t.MovqFromX(rax, xmm0);
    t.Xor(rax, r8);
    sliceStep(t);

    t.Label(".Lcrc_eights");
    t.CmpImm(rdx, 8);
    t.Jcc(Cond::B, ".Lcrc_bytes");
    t.Load(rax, rsi, 0);
    t.Xor(rax, r8);
    sliceStep(t);
    t.AddImm(rsi, 8);
    t.SubImm(rdx, 8);
    t.Jmp(".Lcrc_eights");
    whileNonZero(t, ".Lcrc_bytes", rdx, ".Lcrc_done");
    t.LoadByte(rax, rsi, 0);
    t.Xor(rax, r8);
    t.AndImm(rax, 255);
    t.ShlImm(rax, 2);
    t.Add(rax, r9);
    t.Load32(rax, rax, 0);
    t.ShrImm(r8, 8);
    t.Xor(r8, rax);
    t.Inc(rsi);
    countDown(t, rdx, ".Lcrc_bytes", ".Lcrc_done");
    t.Mov(rax, r8);
    t.Not32(rax);
    t.Ret();
}

}  // namespace mivo::codegen
