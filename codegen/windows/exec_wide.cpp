// The UTF-16 copy of a text that a Windows child process is started with.
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

// The conversion takes exactly the given bytes, so the NULs between the variables of an
// environment block stay; the block from mivo_alloc is zeroed, so the last unit is the 0 after
// the text. A text that cannot be converted gives the empty text.
void execWide(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "exec_wide",
                "rsi, rdx = UTF-8 text -> rax = it in UTF-16 with a 0 after it (from mivo_alloc)");
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, 32);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, 64);
    // -8 the text, -16 its length, -24 its units, -32 the block.
    t.Store(rbp, -8, rsi);
    t.Store(rbp, -16, rdx);
    t.StoreImm(rbp, -24, 0);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lwide_alloc");
    auto convert = [&](bool into) {
        if (into) {
            t.Load(rax, rbp, -32);
            t.Store(rsp, 32, rax);
            t.Load(rax, rbp, -24);
            t.Store(rsp, 40, rax);
        } else {
            t.StoreImm(rsp, 32, 0);
            t.StoreImm(rsp, 40, 0);
        }
        t.MovImm(rcx, utf8CodePage);
        t.Xor32(rdx, rdx);
        t.Load(r8, rbp, -8);
        t.Load(r9, rbp, -16);
        callSystem(p, kernel32, "MultiByteToWideChar");
        t.ShlImm(rax, 32);
        t.ShrImm(rax, 32);
    };
    convert(false);
    t.Store(rbp, -24, rax);
    t.Label(".Lwide_alloc");
    t.Load(rcx, rbp, -24);
    t.Inc(rcx);
    t.Add(rcx, rcx);
    rt.call("alloc");
    t.Store(rbp, -32, rax);
    t.Load(rax, rbp, -24);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lwide_done");
    convert(true);
    t.Label(".Lwide_done");
    t.Load(rax, rbp, -32);
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Ret();
}

}  // namespace mivo::codegen
