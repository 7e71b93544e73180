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
    // The frame: the text, its length, its UTF-16 units, the block.
    constexpr Slot kText = -8, kLength = -16, kUnits = -24, kBlock = -32;
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.SubImm(rsp, 32);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, 64);
    t.Store(rbp, kText, rsi);
    t.Store(rbp, kLength, rdx);
    t.StoreImm(rbp, kUnits, 0);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lwide_alloc");
    auto convert = [&](bool into) {
        if (into) {
            t.Load(rax, rbp, kBlock);
            t.Store(rsp, 32, rax);
            t.Load(rax, rbp, kUnits);
            t.Store(rsp, 40, rax);
        } else {
            t.StoreImm(rsp, 32, 0);
            t.StoreImm(rsp, 40, 0);
        }
        t.MovImm(rcx, utf8CodePage);
        t.Xor32(rdx, rdx);
        t.Load(r8, rbp, kText);
        t.Load(r9, rbp, kLength);
        callSystem(p, kernel32, "MultiByteToWideChar");
        t.ShlImm(rax, 32);
        t.ShrImm(rax, 32);
    };
    convert(false);
    t.Store(rbp, kUnits, rax);
    t.Label(".Lwide_alloc");
    t.Load(rcx, rbp, kUnits);
    t.Inc(rcx);
    t.Add(rcx, rcx);
    rt.call("alloc");
    t.Store(rbp, kBlock, rax);
    t.Load(rax, rbp, kUnits);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lwide_done");
    convert(true);
    t.Label(".Lwide_done");
    t.Load(rax, rbp, kBlock);
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Ret();
}

}  // namespace mivo::codegen
