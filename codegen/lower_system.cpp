// The lowering of the system operations: the clock and the local offset from UTC, one
// environment variable or all of them, the trusted certificates, and a pause.
#include <bit>
#include <cstdint>
#include <string>

#include "codegen/lower.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

bool lowerSystem(lowering& l, const ir::Instr& in) {
    Program& p = l.p;
    Text& t = p.Text;
    runtime& rt = l.rt;
    switch (in.Op) {
        case ir::NOW:
            rt.call("os_now");
            t.Push(rax);
            return true;
        case ir::SYS_OFFSET:
            t.Pop(rax);
            rt.call("os_sysoff");
            t.Push(rax);
            return true;
        case ir::GETENV:
            word(t, rdx, 0);
            word(t, rsi, 1);
            // The dates library reads the time-zone file this way.
            rt.call(ir::GetenvSub(in.B) == ir::GetenvSub::ZoneFile ? "zone_file" : "getenv");
            done(p, rt, 2, {1}, {rax, rdx});
            return true;
        case ir::ENVIRON:
            rt.call("environ");
            t.Push(rax);
            return true;
        case ir::SYSTEM_ROOTS:
            if (ir::RootsSub(in.B) == ir::RootsSub::Chain) {
                word(t, rax, 0);
                rt.call("chain_roots");
                done(p, rt, 1, {0}, {rax});
            } else {
                rt.call("system_roots");
                t.Push(rax);
            }
            return true;
        case ir::PAUSE: {
            // Milliseconds: a time too long for 64 bits waits as long as a wait can, a
            // negative one or NaN not at all.
            const std::string ok = rt.uniq(".Lpause");
            const std::string none = ok + "_none", longest = ok + "_longest";
            t.Pop(rax);
            if (ir::PauseSub(in.B) == ir::PauseSub::Float) {
                t.MovqToX(xmm0, rax);
                t.MovAbs(rax, int64_t(std::bit_cast<uint64_t>(1000.0)));
                t.MovqToX(xmm1, rax);
                t.Mulsd(xmm0, xmm1);
                t.Cvttsd2si(rax, xmm0);
                t.Test(rax, rax);
                t.Jcc(Cond::NS, ok);
                // The most negative int also stands for NaN and for what does not fit.
                t.Pxor(xmm1, xmm1);
                t.Ucomisd(xmm0, xmm1);
                t.Jcc(Cond::A, longest);
            } else {
                t.MovAbs(rcx, INT64_MAX / 1000);
                t.Cmp(rax, rcx);
                t.Jcc(Cond::G, longest);
                t.MovImm(rcx, 1000);
                t.IMul(rax, rcx);
                t.Test(rax, rax);
                t.Jcc(Cond::NS, ok);
            }
            t.Label(none);
            t.Xor32(rax, rax);
            t.Jmp(ok);
            t.Label(longest);
            t.MovAbs(rax, INT64_MAX);
            t.Label(ok);
            rt.call("pause");
            return true;
        }
        default:
            return false;
    }
}

}  // namespace mivo::codegen
