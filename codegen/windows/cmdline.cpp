// The command line and the environment of built Windows programs, in the UTF-8 forms the rest
// of the runtime finds on Linux.
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

// WideCharToMultiByte(65001, 0, r8 = the units, r9 = their count, [rsp+32] = out,
// [rsp+40] = its size, null, null), the result zero-extended; out and size are stored first.
void toUtf8(Program& p, Reg out, Reg size) {
    Text& t = p.Text;
    t.Store(rsp, 32, out);
    t.Store(rsp, 40, size);
    t.StoreImm(rsp, 48, 0);
    t.StoreImm(rsp, 56, 0);
    t.MovImm(rcx, utf8CodePage);
    t.Xor32(rdx, rdx);
    callSystem(p, kernel32, "WideCharToMultiByte");
    zeroExtend(t, rax);
}

}  // namespace

void windows::args(Program& p, runtime& rt) {
    Text& t = p.Text;
    t.Comment("the command-line arguments: split them, and make each one UTF-8");
    // Runs before the program's code, so rbx and r12 to r15 need no saving; mivo_alloc keeps
    // them. r12 = the UTF-16 arguments, r13 = the UTF-8 array, r14 = the index, r15 = a size.
    t.SubImm(rsp, 64);
    callSystem(p, kernel32, "GetCommandLineW");
    t.Mov(rcx, rax);
    t.LeaRIP(rdx, "mivo_argc");
    callSystem(p, shell32, "CommandLineToArgvW");
    t.Mov(r12, rax);
    t.Test(r12, r12);
    t.Jcc(Cond::NE, ".Largs_split");
    t.Xor32(rax, rax);
    t.StoreRIP("mivo_argc", rax);
    t.Jmp(".Largs_done");
    t.Label(".Largs_split");
    t.LoadRIP(rcx, "mivo_argc");
    t.ShlImm(rcx, 3);
    rt.call("alloc");
    t.StoreRIP("mivo_argv", rax);
    t.Mov(r13, rax);
    t.Xor32(r14, r14);
    t.Label(".Largs_next");
    t.LoadRIP(rax, "mivo_argc");
    t.Cmp(r14, rax);
    t.Jcc(Cond::AE, ".Largs_done");
    // With the length -1 the terminating 0 unit is converted too: the size holds the NUL.
    t.Xor32(rbx, rbx);
    t.Mov(r8, r14);
    t.ShlImm(r8, 3);
    t.Add(r8, r12);
    t.Load(r8, r8, 0);
    t.MovImm(r9, -1);
    toUtf8(p, rbx, rbx);
    t.Mov(r15, rax);
    t.Mov(rcx, r15);
    rt.call("alloc");
    t.Mov(rbx, rax);
    t.Mov(rax, r14);
    t.ShlImm(rax, 3);
    t.Add(rax, r13);
    t.Store(rax, 0, rbx);
    t.Mov(r8, r14);
    t.ShlImm(r8, 3);
    t.Add(r8, r12);
    t.Load(r8, r8, 0);
    t.MovImm(r9, -1);
    toUtf8(p, rbx, r15);
    t.Inc(r14);
    t.Jmp(".Largs_next");
    t.Label(".Largs_done");
    t.AddImm(rsp, 64);
}

// Windows programs read no single variable: the time zone, the name server and the trusted
// certificates come from the system there.
void windows::getenv(Program& p, runtime& rt) {
    Text& t = p.Text;
    rt.ascii("mivo_empty", "");
    routineHead(t, "getenv", "rsi, rdx = name -> rax, rdx = \"\"");
    t.LeaRIP(rax, "mivo_empty");
    t.Xor32(rdx, rdx);
    t.Ret();
}

void windows::environ(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(t, "environ", "-> rax = a new [str]: NAME=value for each environment variable");
    // Slots above the stack arguments: the list, the block, the entry, its units, its size and
    // the new text.
    constexpr int32_t list = 64, block = 72, entry = 80, count = 88, size = 96, text = 104;
    savingFrame f({}, 112);
    f.enter(t);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rsp, list, rax);
    callSystem(p, kernel32, "GetEnvironmentStringsW");
    t.Store(rsp, block, rax);
    t.Store(rsp, entry, rax);
    // No block at all reads as no variables.
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lenviron_done");
    t.Label(".Lenviron_next");
    t.Load(rdx, rsp, entry);
    t.Xor32(rcx, rcx);
    t.Label(".Lenviron_count");
    t.Load16(rax, rdx, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lenviron_counted");
    t.Inc(rcx);
    t.AddImm(rdx, 2);
    t.Jmp(".Lenviron_count");
    t.Label(".Lenviron_counted");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lenviron_free");
    t.Store(rsp, count, rcx);
    t.Load(r8, rsp, entry);
    t.Mov(r9, rcx);
    t.Xor32(rax, rax);
    toUtf8(p, rax, rax);
    t.Store(rsp, size, rax);
    t.Mov(rcx, rax);
    rt.newObject(ir::TypeStr);
    t.Store(rsp, text, rax);
    t.Load(r8, rsp, entry);
    t.Load(r9, rsp, count);
    t.Load(rax, rsp, text);
    t.Load(r10, rsp, size);
    toUtf8(p, rax, r10);
    t.Load(rax, rsp, list);
    t.MovImm(rcx, 16);
    t.Load(rdx, rsp, text);
    t.Load(r8, rsp, size);
    rt.call("list_append");
    t.Load(rax, rsp, count);
    t.Inc(rax);
    t.Add(rax, rax);
    t.Load(rcx, rsp, entry);
    t.Add(rcx, rax);
    t.Store(rsp, entry, rcx);
    t.Jmp(".Lenviron_next");
    t.Label(".Lenviron_free");
    t.Load(rcx, rsp, block);
    callSystem(p, kernel32, "FreeEnvironmentStringsW");
    t.Label(".Lenviron_done");
    t.Load(rax, rsp, list);
    f.leave(t);
}

}  // namespace mivo::codegen
