// The random generator of built programs and the lowering of RNG. The state is four words of
// data and a flag; the first draw of a program that set no seed seeds it from the system's
// secure random bytes. Every sub-operation draws exactly what the interpreter draws, in the same
// order, so a seeded program gives the same numbers both ways.
#include "codegen/random.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "codegen/buffers.h"
#include "codegen/listelems.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

void rngData(runtime& rt) {
    // Both rng_seed and rng_next ask for the data, in either order, and the symbols may be defined
    // just once.
    if (rt.p->Data.Has("mivo_rng")) return;
    const uint64_t zero[4] = {0, 0, 0, 0};
    rt.p->Data.Quads("mivo_rng", zero);
    rt.p->Data.Quad("mivo_rng_on", 0);
}

// Fills the state with four successive SplitMix64 outputs. The mixing maps different inputs to
// different outputs, so at most one of the four words can be zero and even seed 0 avoids the
// all-zero state, from which the generator would never leave.
void rngSeed(runtime& rt) {
    rngData(rt);
    Text& t = rt.p->Text;
    routineHead(t, "rng_seed", "rax = seed: the state from it");
    t.LeaRIP(rdi, "mivo_rng");
    for (int i = 0; i < 4; i++) {
        t.MovAbs(rcx, int64_t(0x9e3779b97f4a7c15ULL));
        // rax carries the running counter: word i is mixed from seed + (i + 1) * the constant,
        // modulo 2^64. The mixing works on a copy in rdx so that the counter stays intact.
        t.Add(rax, rcx);
        t.Mov(rdx, rax);
        const std::pair<uint8_t, uint64_t> steps[] = {{30, 0xbf58476d1ce4e5b9ULL},
                                                      {27, 0x94d049bb133111ebULL}};
        for (const auto& [shift, factor] : steps) {
            t.Mov(rcx, rdx);
            t.ShrImm(rcx, shift);
            t.Xor(rdx, rcx);
            t.MovAbs(rcx, int64_t(factor));
            t.IMul(rdx, rcx);
        }
        t.Mov(rcx, rdx);
        t.ShrImm(rcx, 31);
        t.Xor(rdx, rcx);
        t.Store(rdi, 8 * i, rdx);
    }
    // The flag tells rng_next that a state exists; without it the next draw would replace this
    // seed with system bytes.
    t.MovImm(rcx, 1);
    t.StoreRIP("mivo_rng_on", rcx);
    t.Ret();
}

// One step of xoshiro256**. A seeded program takes the jump to .Lrn_on and needs no frame; the
// frame exists just around the two calls of the unseeded path.
void rngNext(runtime& rt) {
    rngData(rt);
    Text& t = rt.p->Text;
    routineHead(t, "rng_next", "-> rax = 64 random bits (changes rcx, rdx, rdi, rsi, r8-r11)");
    constexpr Slot kSeed = -8;  // the first draw's bytes from the system
    t.LoadRIP(rax, "mivo_rng_on");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lrn_on");
    // The first draw of a program that set no seed: 8 bytes of the system's random source.
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, 16);
    t.Lea(rdi, rbp, kSeed);
    t.MovImm(rcx, 8);
    rt.call("os_random");
    t.Load(rax, rbp, kSeed);
    // rng_seed also sets the flag, so this path runs once, and control then falls into the normal
    // step for the first number.
    rt.call("rng_seed");
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Label(".Lrn_on");
    t.LeaRIP(rdi, "mivo_rng");
    t.Load(r8, rdi, 0);
    t.Load(r9, rdi, 8);
    t.Load(r10, rdi, 16);
    t.Load(r11, rdi, 24);
    t.Comment("result = rotl(s1 * 5, 7) * 9");
    // The result comes from s1 before the state changes.
    t.ImulImm(rax, r9, 5);
    // The rotation is done to the right: 57 to the right equals 7 to the left, and 19 further down
    // equals 45 to the left.
    t.RorImm(rax, 57);
    t.ImulImm(rax, rax, 9);
    // Saves s1 << 17 from the old s1; r9 is changed before this value is mixed into r10.
    t.Mov(rcx, r9);
    t.ShlImm(rcx, 17);
    // The order of these xors is part of the generator: r10 and r11 take the old r8 and r9, then
    // r9 and r8 take the new r10 and r11. Swapping two lines would give other numbers.
    t.Xor(r10, r8);
    t.Xor(r11, r9);
    t.Xor(r9, r10);
    t.Xor(r8, r11);
    t.Xor(r10, rcx);
    t.RorImm(r11, 19);
    t.Store(rdi, 0, r8);
    t.Store(rdi, 8, r9);
    t.Store(rdi, 16, r10);
    t.Store(rdi, 24, r11);
    t.Ret();
}

// Multiply and reject: a division only when the first product's low word falls below n.
void rngBelow(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "rng_below", "rax = n (> 0, unsigned) -> rax = a number from 0 up to n");
    // The frame: n, the draw's high word (the answer), the least low word that is not
    // rejected, the draw's low word.
    constexpr Slot kBound = -8, kHigh = -16, kThreshold = -24, kLow = -32;
    enter(*rt.p, 32);
    t.Store(rbp, kBound, rax);
    rt.call("rng_next");
    t.Load(rcx, rbp, kBound);
    // The 128-bit product has its high word in rdx, which is draw * n / 2^64 rounded down and so
    // lies below n. For n = 6 and a draw of 2^63 the high word is 3 and the low word 0.
    t.Mul(rcx);
    t.Store(rbp, kHigh, rdx);
    // The threshold, a remainder of division by n, is below n, so a low word of n or more is
    // accepted without computing it.
    t.Cmp(rax, rcx);
    t.Jcc(Cond::AE, ".Lrb_done");
    t.Store(rbp, kLow, rax);
    // Negating n gives 2^64 - n, whose remainder by n equals 2^64 mod n. For n = 6 that is 4, so
    // the low word 0 from the draw 2^63 is rejected. rdx is cleared because Div takes rdx:rax as
    // its dividend.
    t.Mov(rax, rcx);
    t.Neg(rax);
    t.Xor32(rdx, rdx);
    t.Div(rcx);
    t.Store(rbp, kThreshold, rdx);
    // The threshold depends on n alone and is computed once; a new round needs just a new draw and
    // product. For n = 1 it is 0, so the first draw is accepted.
    t.Label(".Lrb_again");
    t.Load(rax, rbp, kLow);
    t.Load(rcx, rbp, kThreshold);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::AE, ".Lrb_done");
    rt.call("rng_next");
    t.Load(rcx, rbp, kBound);
    t.Mul(rcx);
    t.Store(rbp, kHigh, rdx);
    t.Store(rbp, kLow, rax);
    t.Jmp(".Lrb_again");
    t.Label(".Lrb_done");
    t.Load(rax, rbp, kHigh);
    leave(*rt.p);
}

void rngFloat(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "rng_float", "-> rax = the bits of a float from 0.0 up to 1.0, xmm0 = it");
    rt.call("rng_next");
    // Keeps the top 53 bits, which a double holds exactly, and which are never negative for the
    // signed conversion. The factor is 2^-53, so the largest result is 1 - 2^-53.
    t.ShrImm(rax, 11);
    t.Cvtsi2sd(xmm0, rax);
    t.MovAbs(rax, int64_t(0x3ca0000000000000ULL));
    t.MovqToX(xmm1, rax);
    t.Mulsd(xmm0, xmm1);
    t.MovqFromX(rax, xmm0);
    t.Ret();
}

// Exchanges elements i and j of the storage at base (1-, 8- or 16-byte elements); changes
// rsi, rdx, r8 and r9.
void swapElements(Text& t, Reg base, Reg i, Reg j, int size) {
    const uint8_t shift = size == 16 ? 4 : size == 8 ? 3 : 0;
    t.Mov(rsi, i);
    t.Mov(rdx, j);
    if (shift) {
        t.ShlImm(rsi, shift);
        t.ShlImm(rdx, shift);
    }
    t.Add(rsi, base);
    t.Add(rdx, base);
    if (size == 1) {
        // Both elements are loaded before either is stored, so i equal to j leaves the element as
        // it was.
        t.LoadByte(r8, rsi, 0);
        t.LoadByte(r9, rdx, 0);
        t.StoreByte(rsi, 0, r9);
        t.StoreByte(rdx, 0, r8);
    }
    // Runs once for 8-byte elements, twice for 16-byte ones and not at all for single bytes.
    for (int32_t off = 0; off + 8 <= size; off += 8) {
        t.Load(r8, rsi, off);
        t.Load(r9, rdx, off);
        t.Store(rsi, off, r9);
        t.Store(rdx, off, r8);
    }
}

// Fisher-Yates from the last element down; the length comes in rcx.
void rngShuffle(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const int size = name == "rng_shuffle16" ? 16 : name == "rng_shuffle1" ? 1 : 8;
    // The labels carry the routine's name, because one program may hold all three shuffles.
    const std::string loop = ".L" + name + "_loop";
    const std::string end = ".L" + name + "_done";
    routineHead(t, name, "rax = list, rcx = its length: shuffle its elements (Fisher-Yates)");
    // The frame: the list, the index of the element drawn for (the last first).
    constexpr Slot kList = -8, kIndex = -16;
    enter(*rt.p, 16);
    t.Store(rbp, kList, rax);
    // An empty list starts at -1 and a list of one at 0; the signed test below ends both without a
    // draw.
    t.SubImm(rcx, 1);
    t.Store(rbp, kIndex, rcx);
    t.Label(loop);
    t.Load(rcx, rbp, kIndex);
    t.Test(rcx, rcx);
    t.Jcc(Cond::LE, end);
    // The bound is index + 1, so an element may stay where it is. A list of 3 draws below 3, then
    // below 2.
    t.Lea(rax, rcx, 1);
    rt.call("rng_below");
    // Index and list come back from the frame, since rng_below changes rcx and rdi.
    t.Load(rcx, rbp, kIndex);
    t.Load(rdi, rbp, kList);
    t.Load(rdi, rdi, 0);
    swapElements(t, rdi, rcx, rax, size);
    t.Load(rcx, rbp, kIndex);
    t.SubImm(rcx, 1);
    t.Store(rbp, kIndex, rcx);
    t.Jmp(loop);
    t.Label(end);
    leave(*rt.p);
}

// The raisers' templates (error 11), built by the one builder of template raisers.
struct rngMessage {
    std::string_view name;
    std::vector<std::string_view> pieces;
};

const std::vector<rngMessage>& messages() {
    // The table is static because randomRoutines registers emitters that hold references to its
    // entries and run later.
    static const std::vector<rngMessage> table = {
        {"rng_err_int", {"random.int: the smallest number is greater than the largest"}},
        {"rng_err_float",
         {"random.float: the smallest number is greater than the one to stay below"}},
        {"rng_err_list", {"random.pick: the list is empty"}},
        {"rng_err_str", {"random.pick: the str is empty"}},
        // r10 = how many were asked for, r11 = the list's length.
        {"rng_err_sample", {"random.sample: can't take ", "%a", " of ", "%b", " elements"}},
    };
    return table;
}

}  // namespace

void randomRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"rng_next", rngNext},
        {"rng_seed", rngSeed},
        {"rng_below", rngBelow},
        {"rng_float", rngFloat},
    };
    f.add(routines);
    for (const rngMessage& m : messages()) {
        f.add(m.name,
              [&m](runtime& rt, const std::string& name) { bufError(rt, name, m.pieces, 11); });
    }
    for (std::string_view n : {"rng_shuffle1", "rng_shuffle8", "rng_shuffle16"})
        f.add(n, rngShuffle);
}

void rngCode(Program& p, runtime& rt, const ir::Instr& in, const std::function<void()>& position) {
    Text& t = p.Text;
    using enum ir::RngSub;
    const ir::RngSub sub = ir::RngSub(in.B);
    // The instruction's type is read as a list just for these three; the others get neutral values
    // that they don't use.
    const bool listOp = sub == Pick || sub == Shuffle || sub == Sample;
    const ir::Type elem = listOp ? ir::Type(in.T).Elem() : ir::Type(0);
    const bool wide = listOp && elem.Words() == 2;
    const int size = listOp ? int(elemBytes(elem)) : 0;
    // Jumps past the raise when the condition holds; a raiser never returns.
    auto unless = [&](Cond holds, std::string_view stem, std::string_view raiser) {
        const std::string ok = rt.uniq(stem);
        t.Jcc(holds, ok);
        // position runs on the raising path, after the jump. For rng_err_sample it must leave r10
        // and r11 alone, as they already carry the numbers for the message.
        position();
        rt.call(raiser);
        t.Label(ok);
    };
    switch (sub) {
        case Seed:
            t.Pop(rax);
            rt.call("rng_seed");
            break;
        case Int: {
            const std::string full = rt.uniq(".Lri_full");
            const std::string end = rt.uniq(".Lri_end");
            t.Load(rcx, rsp, 0);
            t.Load(rax, rsp, 8);
            t.Cmp(rax, rcx);
            unless(Cond::LE, ".Lri_ok", "rng_err_int");
            // The count of possible values is largest - smallest + 1, taken as unsigned: 1 to 1000
            // gives 1000. The full 64-bit range wraps to 0, which rng_below can't take, so that
            // case uses a raw draw.
            t.Sub(rcx, rax);
            t.AddImm(rcx, 1);
            t.Test(rcx, rcx);
            t.Jcc(Cond::E, full);
            t.Mov(rax, rcx);
            rt.call("rng_below");
            t.Load(rcx, rsp, 8);
            // The sum wraps modulo 2^64, which gives the right signed number even when the range
            // spans more than half of all values.
            t.Add(rax, rcx);
            t.Jmp(end);
            t.Label(full);
            rt.call("rng_next");
            t.Label(end);
            t.AddImm(rsp, 16);
            t.Push(rax);
            break;
        }
        case Float0:
            rt.call("rng_float");
            t.Push(rax);
            break;
        case Float: {
            const std::string inside = rt.uniq(".Lrf_in");
            t.Load(rax, rsp, 8);
            t.MovqToX(xmm0, rax);
            t.Load(rax, rsp, 0);
            t.MovqToX(xmm1, rax);
            // BE also holds when either number is a NaN, so a NaN doesn't raise here.
            t.Ucomisd(xmm0, xmm1);
            unless(Cond::BE, ".Lrf_ok", "rng_err_float");
            rt.call("rng_float");
            t.Mov(rdx, rax);
            // (below - smallest) * f + smallest, one rounding per operation.
            t.Load(rax, rsp, 0);
            t.MovqToX(xmm0, rax);
            t.Load(rax, rsp, 8);
            t.MovqToX(xmm1, rax);
            t.Subsd(xmm0, xmm1);
            t.MovqToX(xmm1, rdx);
            t.Mulsd(xmm0, xmm1);
            t.Load(rax, rsp, 8);
            t.MovqToX(xmm1, rax);
            t.Addsd(xmm0, xmm1);
            // Rounding can lift the result up to the upper number, which must stay excluded; the
            // smallest is given instead. Equal bounds take this way too: 2.0 and 2.0 compute 2.0,
            // which isn't below 2.0, so the answer is the smallest, 2.0.
            t.Load(rax, rsp, 0);
            t.MovqToX(xmm1, rax);
            t.Ucomisd(xmm0, xmm1);
            t.Jcc(Cond::B, inside);
            t.Load(rax, rsp, 8);
            t.MovqToX(xmm0, rax);
            t.Label(inside);
            t.MovqFromX(rax, xmm0);
            t.AddImm(rsp, 16);
            t.Push(rax);
            break;
        }
        case Bool0:
            rt.call("rng_next");
            // Keeps the top bit alone, giving 0 or 1.
            t.ShrImm(rax, 63);
            t.Push(rax);
            break;
        case Bool:
            rt.call("rng_float");
            t.Load(rax, rsp, 0);
            t.MovqToX(xmm1, rax);
            // True when the probability is greater than the draw: 0.0 never is, and 1.0 is each
            // time because a draw stays below 1.0.
            t.Ucomisd(xmm1, xmm0);
            t.SetCC(Cond::A, al);
            t.MovzxByte(rax, al);
            t.Store(rsp, 0, rax);
            break;
        case Pick: {
            t.Load(rax, rsp, 0);
            t.Load(rax, rax, 8);
            t.Test(rax, rax);
            unless(Cond::NE, ".Lrp_ok", "rng_err_list");
            // rax still holds the length from the test above and serves as the bound.
            rt.call("rng_below");
            scaleIndex(t, elem, rax);
            t.Load(rcx, rsp, 0);
            t.Load(rcx, rcx, 0);
            t.Add(rax, rcx);
            if (wide) {
                // The second word is loaded first, because loading the first one overwrites the
                // address in rax.
                t.Load(rcx, rax, 8);
                t.Load(rax, rax, 0);
                // The reference is taken before done releases the list, which could otherwise free
                // the element along with its last list.
                rt.call("ref");
                done(p, rt, 1, {0}, {rax, rcx});
            } else {
                loadElemWord(t, elem, rax, rax, 0);
                if (elem.Counted()) rt.call("ref");
                done(p, rt, 1, {0}, {rax});
            }
            break;
        }
        case PickStr: {
            t.Load(rdx, rsp, 0);
            t.Load(rsi, rsp, 8);
            rt.call("str_len");
            t.Test(rax, rax);
            unless(Cond::NE, ".Lrs_ok", "rng_err_str");
            rt.call("rng_below");
            position();
            // str_part takes its range in r8 and r9, the registers position fills, so the position
            // text moves to r10 and r11 first. The range is i up to i + 1.
            t.Mov(r10, r8);
            t.Mov(r11, r9);
            t.Mov(r8, rax);
            t.Lea(r9, rax, 1);
            t.Load(rdx, rsp, 0);
            t.Load(rsi, rsp, 8);
            rt.call("str_part");
            done(p, rt, 2, {1}, {rax, rdx});
            break;
        }
        case Shuffle:
            t.Load(rax, rsp, 0);
            t.Load(rcx, rax, 8);
            rt.call(support::Format("rng_shuffle%d", size));
            done(p, rt, 1, {0}, {});
            break;
        case Sample: {
            const std::string loop = rt.uniq(".Lrsa_loop");
            const std::string end = rt.uniq(".Lrsa_end");
            t.Load(r10, rsp, 0);
            t.Load(rax, rsp, 8);
            t.Load(r11, rax, 8);
            t.Cmp(r10, r11);
            // The comparison is unsigned, so a negative count reads as a huge one and raises too.
            unless(Cond::BE, ".Lrsa_ok", "rng_err_sample");
            t.LeaRIP(rdx, rt.release(ir::Type(in.T)));
            t.MovImm(rcx, size);
            t.MovImm(r8, elem.Counted() ? 1 : 0);
            // The sample is made in a copy, so the caller's list keeps its order and length.
            rt.call("list_copy");
            t.Push(rax);
            // From the top the stack now holds the index i, the copy, the count n and the source
            // list, at offsets 0, 8, 16 and 24.
            t.PushImm(0);
            t.Comment("swap elements 0 .. n-1 with i + below(len - i)");
            t.Label(loop);
            t.Load(rcx, rsp, 0);
            t.Load(rdx, rsp, 16);
            t.Cmp(rcx, rdx);
            t.Jcc(Cond::E, end);
            t.Load(rax, rsp, 8);
            t.Load(rax, rax, 8);
            t.Sub(rax, rcx);
            // The bound shrinks by one per round, and position i itself may be drawn. Taking 2 of
            // 5 draws below 5, then below 4; a count of 0 draws nothing.
            rt.call("rng_below");
            t.Load(rcx, rsp, 0);
            t.Add(rax, rcx);
            t.Load(rdi, rsp, 8);
            t.Load(rdi, rdi, 0);
            swapElements(t, rdi, rcx, rax, size);
            t.Load(rcx, rsp, 0);
            t.AddImm(rcx, 1);
            t.Store(rsp, 0, rcx);
            t.Jmp(loop);
            t.Label(end);
            if (elem.Counted()) {
                const std::string drop = rt.uniq(".Lrsa_drop");
                const std::string dropped = rt.uniq(".Lrsa_dropped");
                // The copy owns references to the elements past the first n, so they are given
                // back one at a time from the end. The length is lowered before unref, and the
                // registers are loaded afresh on each round because unref may change them.
                t.Label(drop);
                t.Load(rax, rsp, 8);
                t.Load(rcx, rax, 8);
                t.Load(rdx, rsp, 16);
                t.Cmp(rcx, rdx);
                t.Jcc(Cond::E, dropped);
                t.SubImm(rcx, 1);
                t.Store(rax, 8, rcx);
                t.ShlImm(rcx, wide ? 4 : 3);
                t.Load(rdx, rax, 0);
                t.Add(rdx, rcx);
                t.Load(rax, rdx, 0);
                rt.call("unref");
                t.Jmp(drop);
                t.Label(dropped);
            }
            t.Load(rax, rsp, 8);
            t.Load(rcx, rsp, 16);
            // For elements without references this store alone cuts the copy to n; for counted
            // ones the length is n already.
            t.Store(rax, 8, rcx);
            // Discards the index and takes the copy, which leaves the two operand words on top for
            // done.
            t.Pop(rcx);
            t.Pop(rax);
            done(p, rt, 2, {1}, {rax});
            break;
        }
        default:
            Faultf("codegen: RNG has no sub-operation %d", in.B);
    }
}

}  // namespace mivo::codegen
