// VEC_MATH, VEC_GET, VEC_OP and QMAT_OP of built programs: each moves its operand words from the
// machine stack into the registers of one kernel routine, calls it, and puts the result in
// place of the operands, releasing the vecs and buffers it took. The dispatchers below map the
// family's routine names to their emitters.
#include "codegen/vec.h"

#include "codegen/lower.h"
#include "codegen/runtime/numeric.h"
#include "ir/opcodes.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The data address of the vec k words below the top.
void dataOf(Text& t, Reg r, int32_t k) {
    // Words are 8 bytes each from rsp up, so k = 3 reads rsp + 24. The second load replaces the
    // vec's pointer in r with the data pointer at its offset 0, so no other register is touched.
    t.Load(r, rsp, 8 * k);
    t.Load(r, r, 0);
}

// Its count of numbers.
void countOf(Text& t, Reg r, int32_t k) {
    t.Load(r, rsp, 8 * k);
    t.Load(r, r, 8);
    // Offset 8 holds the size in bytes and each number takes 4, so 40 bytes give 10.
    t.ShrImm(r, 2);
}

void vecOpCode(Program& p, runtime& rt, const ir::Instr& in) {
    Text& t = p.Text;
    // vec_each and vec_fold get the operation's number in rdx. Rotate below reuses rdx for a data
    // address.
    t.MovImm(rdx, int32_t(in.B));
    using enum ir::VecOpSub;
    switch (ir::VecOpSub(in.B)) {
        case Add:
        case Mul:
            dataOf(t, rsi, 1);
            dataOf(t, rdi, 0);
            countOf(t, rcx, 1);
            rt.call("vec_each");
            // Both words are vecs, so both are released. The numbers in braces count words from
            // the top, as k does in dataOf; a plain word, such as the one Plus loads into r8, must
            // stay out of them.
            return done(p, rt, 2, {0, 1}, {rax});
        case Plus:
        case Scale:
            dataOf(t, rsi, 1);
            countOf(t, rcx, 1);
            t.Load(r8, rsp, 0);
            rt.call("vec_each");
            return done(p, rt, 2, {1}, {rax});
        case Exp:
        case Silu:
            dataOf(t, rsi, 0);
            countOf(t, rcx, 0);
            rt.call("vec_each");
            return done(p, rt, 1, {0}, {rax});
        case Sum:
        case Max:
            dataOf(t, rsi, 0);
            countOf(t, rcx, 0);
            rt.call("vec_fold");
            return done(p, rt, 1, {0}, {rax});
        case Index:
            dataOf(t, rsi, 1);
            countOf(t, rcx, 1);
            t.Load(r8, rsp, 0);
            rt.call("vec_fold");
            return done(p, rt, 2, {1}, {rax});
        case Rotate:
            // Three vecs lie under one plain word, and counts are taken from the two deepest only.
            dataOf(t, rsi, 3);
            dataOf(t, rdi, 2);
            dataOf(t, rdx, 1);
            countOf(t, rcx, 3);
            countOf(t, r8, 2);
            t.Load(r9, rsp, 0);
            rt.call("vec_rotate");
            return done(p, rt, 4, {1, 2, 3}, {rax});
        default:
            Faultf("codegen: unsupported op VEC_OP %d", in.B);
    }
}

void qmatOpCode(Program& p, runtime& rt, const ir::Instr& in) {
    Text& t = p.Text;
    if (ir::QmatSub(in.B) == ir::QmatSub::Quantized) {
        dataOf(t, rsi, 4);
        t.Load(rdx, rsp, 24);
        t.Load(rcx, rsp, 16);
        t.Load(r8, rsp, 8);
        dataOf(t, rdi, 0);
        rt.call("qmul");
        return done(p, rt, 5, {0, 4}, {rax});
    }
    dataOf(t, rsi, 3);
    // The deeper plain word goes to rcx and the one above it to rdx, while qmul takes its plain
    // words in the order rdx, rcx, r8.
    t.Load(rcx, rsp, 16);
    t.Load(rdx, rsp, 8);
    dataOf(t, rdi, 0);
    rt.call("qtmul");
    done(p, rt, 4, {0, 3}, {rax});
}

}  // namespace

void vecCode(Program& p, runtime& rt, const ir::Program& prog, const ir::Instr& in,
             const std::function<void()>& site) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::VEC_OP:
            return vecOpCode(p, rt, in);
        case ir::QMAT_OP:
            return qmatOpCode(p, rt, in);
        case ir::VEC_MATH:
            t.MovImm(rdx, int32_t(in.B));
            loadPos(p, prog, in.Arg, r8, r9);
            // vec_math takes the vecs' own pointers, not their data addresses. Norm has a single
            // operand, so rcx is zeroed instead of being loaded from a word that belongs to an
            // earlier value.
            if (ir::VecMathSub(in.B) == ir::VecMathSub::Norm) {
                t.Load(rax, rsp, 0);
                t.Xor32(rcx, rcx);
            } else {
                t.Load(rax, rsp, 8);
                t.Load(rcx, rsp, 0);
            }
            if (site) site();
            rt.call("vec_math");
            if (ir::VecMathSub(in.B) == ir::VecMathSub::Norm) return done(p, rt, 1, {0}, {rax});
            return done(p, rt, 2, {0, 1}, {rax});
        case ir::VEC_GET: {
            const std::string ok = rt.uniq(".Lvget");
            t.Load(rax, rsp, 0);
            t.Load(r10, rsp, 8);
            t.Load(rcx, r10, 8);
            t.ShrImm(rcx, 2);
            t.Cmp(rax, rcx);
            // The comparison is unsigned, so one branch covers both ends: index -1 reads as 2^64 -
            // 1 and fails like an index equal to the count.
            t.Jcc(Cond::B, ok);
            loadPos(p, prog, in.Arg, rsi, rdx);
            if (site) site();
            rt.call("index_error");
            t.Label(ok);
            t.Load(r10, r10, 0);
            t.ShlImm(rax, 2);
            t.Add(r10, rax);
            // r10 is now data + 4 * index, 12 bytes in for index 3. The number must be read before
            // done releases the vec, which may free it.
            loadF32(t, xmm0, r10, 0);
            t.MovqFromX(rax, xmm0);
            return done(p, rt, 2, {1}, {rax});
        }
        default:
            Faultf("codegen: unsupported op %s", ir::String(in.Op));
    }
}

void qmatRoutines(routineFamily& f) {
    vecKernels(f);
    qmatKernels(f);
    avxKernels(f);
}

void threadRoutines(routineFamily& f) {
    poolRoutines(f);
    // The emitter receives the routine's name, so one lambda serves all six and the target picks
    // the code.
    for (std::string_view n :
         {"os_cpus", "os_wait", "os_wake", "os_noavx", "os_yield", "os_thread"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->threads(*rt.p, rt, name); });
}

}  // namespace mivo::codegen
