// X25519 key agreement: the Montgomery ladder over the field of 2^255 - 19 with elements of
// 16 signed limbs of 16 bits. Every branch and every address depends only on the loop
// counters and on whether a point was given: scalar bits select through masked swaps, the
// inversion's skips follow the fixed exponent, and the final reduction selects by a mask.
#include "codegen/runtime/crypto.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The field elements of mivo_x25519's frame, 128 bytes apart below the scalar copy.
constexpr int32_t kBase = -200;
constexpr int32_t elem(int k) {
    return kBase - 128 * k;
}
constexpr int32_t X1 = elem(0), X2 = elem(1), X3 = elem(2), Z2 = elem(3), Z3 = elem(4),
                  T1 = elem(5), T2 = elem(6), A24 = elem(7), Zinv = elem(8), Trial = elem(9);
constexpr int32_t kFrame = 1152 - kBase;
constexpr int32_t kScalar = -72, kMask = -32, kCounter = -24;

void gfAddSub(Text& t, int32_t dst, int32_t x, int32_t y, bool add) {
    for (int32_t i = 0; i < 16; i++) {
        t.Load(rax, rbp, x + 8 * i);
        t.Load(rdx, rbp, y + 8 * i);
        if (add)
            t.Add(rax, rdx);
        else
            t.Sub(rax, rdx);
        t.Store(rbp, dst + 8 * i, rax);
    }
}

void gfCopy(Text& t, int32_t dst, int32_t src) {
    for (int32_t i = 0; i < 16; i++) {
        t.Load(rax, rbp, src + 8 * i);
        t.Store(rbp, dst + 8 * i, rax);
    }
}

// Exchanges the elements when the mask at rbp - 32 is all ones, with the same instructions
// when it is 0.
void gfSwap(Text& t, int32_t p, int32_t q) {
    t.Load(r9, rbp, kMask);
    for (int32_t i = 0; i < 16; i++) {
        t.Load(rax, rbp, p + 8 * i);
        t.Load(rdx, rbp, q + 8 * i);
        t.Mov(rcx, rax);
        t.Xor(rcx, rdx);
        t.And(rcx, r9);
        t.Xor(rax, rcx);
        t.Xor(rdx, rcx);
        t.Store(rbp, p + 8 * i, rax);
        t.Store(rbp, q + 8 * i, rdx);
    }
}

void gfMul(Text& t, int32_t dst, int32_t x, int32_t y) {
    t.Lea(r8, rbp, dst);
    t.Lea(rsi, rbp, x);
    t.Lea(rdi, rbp, y);
    t.Call("mivo_f25519_mul");
}

// Brings limbs to 0 to 0xFFFF, limb 0 taking 38 times the carry out of the top (2^256 is 38
// modulo p); changes rax, rcx and rdx.
void gfCarry(Text& t, Reg base, int32_t off) {
    for (int32_t i = 0; i < 16; i++) {
        t.Load(rax, base, off + 8 * i);
        t.AddImm(rax, 0x10000);
        t.Mov(rcx, rax);
        t.SarImm(rcx, 16);
        t.Mov(rdx, rcx);
        t.ShlImm(rdx, 16);
        t.Sub(rax, rdx);
        t.Store(base, off + 8 * i, rax);
        t.SubImm(rcx, 1);
        const int32_t next = i < 15 ? off + 8 * (i + 1) : off;
        if (i == 15) t.ImulImm(rcx, rcx, 38);
        t.Load(rax, base, next);
        t.Add(rax, rcx);
        t.Store(base, next, rax);
    }
}

void f25519Mul(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "f25519_mul", "r8 = [rsi] * [rdi], 16-limb numbers mod 2^255 - 19");
    enter(*rt.p, 256);
    for (int32_t k = 0; k <= 30; k++) {
        t.Xor32(r9, r9);
        for (int32_t j = 0; j <= 15; j++) {
            if (k - j < 0 || k - j > 15) continue;
            t.Load(rax, rsi, 8 * j);
            t.Load(rdx, rdi, 8 * (k - j));
            t.IMul(rax, rdx);
            t.Add(r9, rax);
        }
        t.Store(rbp, -256 + 8 * k, r9);
    }
    for (int32_t i = 0; i < 16; i++) {
        t.Load(rax, rbp, -256 + 8 * i);
        if (i < 15) {
            t.Load(rdx, rbp, -256 + 8 * (i + 16));
            t.ImulImm(rdx, rdx, 38);
            t.Add(rax, rdx);
        }
        t.Store(r8, 8 * i, rax);
    }
    gfCarry(t, r8, 0);
    gfCarry(t, r8, 0);
    leave(*rt.p);
}

}  // namespace

void x25519(runtime& rt) {
    f25519Mul(rt);
    Text& t = rt.p->Text;
    routineHead(t, "x25519",
                "rsi = the scalar's 32 bytes, rdi = the point's (0: the base point) -> rax = a "
                "new 32-byte str");
    enter(*rt.p, kFrame);
    t.Store(rbp, -8, rsi);
    t.Store(rbp, -16, rdi);
    t.MovImm(rcx, 32);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, -40, rax);
    t.Load(rsi, rbp, -8);
    t.Lea(rdi, rbp, kScalar);
    t.MovImm(rcx, 32);
    t.RepMovsb();
    t.LoadByte(rax, rbp, kScalar + 31);
    t.AndImm(rax, 127);
    t.OrImm(rax, 64);
    t.StoreByte(rbp, kScalar + 31, al);
    t.LoadByte(rax, rbp, kScalar);
    t.AndImm(rax, 248);
    t.StoreByte(rbp, kScalar, al);
    for (int32_t i = 0; i < 16; i++) t.StoreImm(rbp, X1 + 8 * i, 0);
    t.Load(rdi, rbp, -16);
    t.Test(rdi, rdi);
    t.Jcc(Cond::NE, ".Lxw_point");
    t.StoreImm(rbp, X1, 9);
    t.Jmp(".Lxw_start");
    t.Label(".Lxw_point");
    for (int32_t i = 0; i < 16; i++) {
        t.LoadByte(rax, rdi, 2 * i);
        t.LoadByte(rdx, rdi, 2 * i + 1);
        t.ShlImm(rdx, 8);
        t.Add(rax, rdx);
        if (i == 15) t.AndImm(rax, 0x7FFF);
        t.Store(rbp, X1 + 8 * i, rax);
    }
    t.Label(".Lxw_start");
    for (int32_t i = 0; i < 16; i++) {
        for (int32_t e : {X2, Z2, Z3, A24}) t.StoreImm(rbp, e + 8 * i, 0);
        t.Load(rax, rbp, X1 + 8 * i);
        t.Store(rbp, X3 + 8 * i, rax);
    }
    t.StoreImm(rbp, X2, 1);
    t.StoreImm(rbp, Z3, 1);
    t.StoreImm(rbp, A24, 0xDB41);
    t.StoreImm(rbp, A24 + 8, 1);
    t.StoreImm(rbp, kCounter, 254);

    t.Label(".Lxw_bit");
    t.Load(rcx, rbp, kCounter);
    t.Mov(rax, rcx);
    t.ShrImm(rax, 3);
    t.Lea(rdx, rbp, kScalar);
    t.Add(rdx, rax);
    t.LoadByte(rax, rdx, 0);
    t.AndImm(rcx, 7);
    t.ShrCL(rax);
    t.AndImm(rax, 1);
    t.Neg(rax);
    t.Store(rbp, kMask, rax);
    gfSwap(t, X2, X3);
    gfSwap(t, Z2, Z3);
    gfAddSub(t, T1, X2, Z2, true);
    gfAddSub(t, X2, X2, Z2, false);
    gfAddSub(t, Z2, X3, Z3, true);
    gfAddSub(t, X3, X3, Z3, false);
    gfMul(t, Z3, T1, T1);
    gfMul(t, T2, X2, X2);
    gfMul(t, X2, Z2, X2);
    gfMul(t, Z2, X3, T1);
    gfAddSub(t, T1, X2, Z2, true);
    gfAddSub(t, X2, X2, Z2, false);
    gfMul(t, X3, X2, X2);
    gfAddSub(t, Z2, Z3, T2, false);
    gfMul(t, X2, Z2, A24);
    gfAddSub(t, X2, X2, Z3, true);
    gfMul(t, Z2, Z2, X2);
    gfMul(t, X2, Z3, T2);
    gfMul(t, Z3, X3, X1);
    gfMul(t, X3, T1, T1);
    gfSwap(t, X2, X3);
    gfSwap(t, Z2, Z3);
    t.Load(rax, rbp, kCounter);
    t.SubImm(rax, 1);
    t.Store(rbp, kCounter, rax);
    t.Jcc(Cond::NS, ".Lxw_bit");

    // z2^(p - 2): the exponent 2^255 - 21 has every bit from 253 down to 0 set but 4 and 2.
    gfCopy(t, Zinv, Z2);
    t.StoreImm(rbp, kCounter, 253);
    t.Label(".Lxw_inv");
    gfMul(t, Zinv, Zinv, Zinv);
    t.Load(rax, rbp, kCounter);
    t.CmpImm(rax, 2);
    t.Jcc(Cond::E, ".Lxw_skip");
    t.CmpImm(rax, 4);
    t.Jcc(Cond::E, ".Lxw_skip");
    gfMul(t, Zinv, Zinv, Z2);
    t.Label(".Lxw_skip");
    t.Load(rax, rbp, kCounter);
    t.SubImm(rax, 1);
    t.Store(rbp, kCounter, rax);
    t.Jcc(Cond::NS, ".Lxw_inv");
    gfMul(t, X2, X2, Zinv);
    gfCopy(t, Zinv, X2);

    for (int k = 0; k < 3; k++) gfCarry(t, rbp, Zinv);
    for (int k = 0; k < 2; k++) {
        t.Load(rax, rbp, Zinv);
        t.SubImm(rax, 0xFFED);
        t.Store(rbp, Trial, rax);
        for (int32_t i = 1; i < 16; i++) {
            t.Load(rdx, rbp, Trial + 8 * (i - 1));
            t.Mov(rcx, rdx);
            t.SarImm(rcx, 16);
            t.AndImm(rcx, 1);
            t.Load(rax, rbp, Zinv + 8 * i);
            t.SubImm(rax, i < 15 ? 0xFFFF : 0x7FFF);
            t.Sub(rax, rcx);
            t.Store(rbp, Trial + 8 * i, rax);
            t.AndImm(rdx, 0xFFFF);
            t.Store(rbp, Trial + 8 * (i - 1), rdx);
        }
        t.Load(rax, rbp, Trial + 8 * 15);
        t.SarImm(rax, 16);
        t.AndImm(rax, 1);
        t.SubImm(rax, 1);
        t.Store(rbp, kMask, rax);
        gfSwap(t, Zinv, Trial);
    }
    t.Load(r8, rbp, -40);
    for (int32_t i = 0; i < 16; i++) {
        t.Load(rax, rbp, Zinv + 8 * i);
        t.StoreByte(r8, 2 * i, al);
        t.ShrImm(rax, 8);
        t.StoreByte(r8, 2 * i + 1, al);
    }
    t.Load(rax, rbp, -40);
    leave(*rt.p);
}

}  // namespace mivo::codegen
