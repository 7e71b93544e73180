#include "codegen/linux/linux.h"

#include "codegen/linux/syscalls.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr int32_t sigPipe = 13;
constexpr int32_t mremapMayMove = 1;
constexpr int32_t madvHugepage = 14;
// Chunks above this size are the blocks of big lists, maps and texts: they get huge pages.
constexpr int32_t hugeChunk = 1048576;

// rax = the address that system call n answers, going on at label ok; a failure leaves rax = 0
// and goes on below.
void mappingCall(Text& t, int32_t n, const std::string& ok) {
    t.MovImm(rax, n);
    t.Syscall();
    t.CmpImm(rax, -4096);
    t.Jcc(Cond::BE, ok);
    t.Xor32(rax, rax);
}

}  // namespace

// ---- Start-up, environment and exit

// The stack the kernel starts the process with, above the entry's rbp: the argument count,
// then the argument pointers with a 0 after them, then the environment pointers.
constexpr int32_t kArgCount = 8, kArgPointers = 16;

void linuxSyscallTarget::prologue(Program& p) {
    // A write to a closed pipe fails with EPIPE, which the end of the program reports, rather
    // than ending it without a word. The kernel's action record: the handler SIG_IGN (1), no
    // flags, no restorer, an empty mask.
    Text& t = p.Text;
    t.Comment("SIGPIPE ignored: a failed write is reported");
    t.PushImm(0);
    t.PushImm(0);
    t.PushImm(0);
    t.PushImm(1);
    t.MovImm(rdi, sigPipe);
    t.Mov(rsi, rsp);
    t.Xor32(rdx, rdx);
    t.MovImm(r10, 8);
    t.MovImm(rax, sysSigaction);
    t.Syscall();
    t.AddImm(rsp, 32);
}

void linuxSyscallTarget::envStart(Program& p) {
    // The environment pointers follow the argument pointers and their closing 0.
    if (!p.Data.Has("mivo_envp")) p.Data.Quad("mivo_envp", 0);
    Text& t = p.Text;
    t.Lea(rax, rbp, kArgPointers + 8);
    t.Load(rcx, rbp, kArgCount);
    t.ShlImm(rcx, 3);
    t.Add(rax, rcx);
    t.StoreRIP("mivo_envp", rax);
}

void linuxSyscallTarget::args(Program& p, runtime&) {
    Text& t = p.Text;
    t.Comment("the command-line arguments, as the kernel put them on the stack");
    t.Load(rax, rbp, kArgCount);
    t.StoreRIP("mivo_argc", rax);
    t.Lea(rax, rbp, kArgPointers);
    t.StoreRIP("mivo_argv", rax);
}

void linuxSyscallTarget::exit(Program& p) {
    p.Text.MovImm(rax, sysExitGroup);
    p.Text.Xor32(rdi, rdi);
    p.Text.Syscall();
}

void linuxSyscallTarget::exit1(Program& p) {
    routineHead(p.Text, "exit1", "exit with code 1");
    p.Text.MovImm(rax, sysExitGroup);
    p.Text.MovImm(rdi, 1);
    p.Text.Syscall();
}

void linuxSyscallTarget::getenv(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "getenv",
                "rsi, rdx = name -> rax, rdx = its value (a new string), or \"\"");
    rt.ascii("mivo_empty", "");
    // The frame: the name, its length, the value in the entry found, its length.
    constexpr Slot kName = -8, kNameLength = -16, kValue = -24, kValueLength = -32;
    enter(p, 32);
    t.Store(rbp, kName, rsi);
    t.Store(rbp, kNameLength, rdx);
    t.LoadRIP(r8, "mivo_envp");
    t.Label(".Lge_next");
    t.Load(r10, r8, 0);
    t.Test(r10, r10);
    t.Jcc(Cond::E, ".Lge_none");
    t.AddImm(r8, 8);
    t.Xor32(rcx, rcx);
    t.Label(".Lge_cmp");
    t.Load(r9, rbp, kNameLength);
    t.Cmp(rcx, r9);
    t.Jcc(Cond::E, ".Lge_eq");
    loadByteAt(t, rax, r11, r10, rcx);
    // An entry that ends before the name does not match, whatever the name holds.
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lge_next");
    t.Load(rdi, rbp, kName);
    t.Add(rdi, rcx);
    t.LoadByte(rdx, rdi, 0);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::NE, ".Lge_next");
    t.Inc(rcx);
    t.Jmp(".Lge_cmp");
    t.Label(".Lge_eq");
    loadByteAt(t, rax, r11, r10, rcx);
    t.CmpImm(rax, '=');
    t.Jcc(Cond::NE, ".Lge_next");
    t.Inc(r11);
    t.Store(rbp, kValue, r11);
    cstrLength(t, r11, rcx, ".Lge_len", ".Lge_copy");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lge_none");
    t.Store(rbp, kValueLength, rcx);
    rt.newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, kValue);
    t.Load(rcx, rbp, kValueLength);
    t.RepMovsb();
    t.Load(rdx, rbp, kValueLength);
    leave(p);
    t.Label(".Lge_none");
    t.LeaRIP(rax, "mivo_empty");
    t.Xor32(rdx, rdx);
    leave(p);
}

void linuxSyscallTarget::environ(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "environ",
                "-> rax = a new [str]: NAME=value for each environment variable");
    // The frame: the list, the next entry of the environment.
    constexpr Slot kList = -8, kEntry = -16;
    enter(p, 32);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rbp, kList, rax);
    t.LoadRIP(rax, "mivo_envp");
    t.Store(rbp, kEntry, rax);
    t.Label(".Lenv_next");
    t.Load(rax, rbp, kEntry);
    t.Load(rsi, rax, 0);
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, ".Lenv_done");
    t.AddImm(rax, 8);
    t.Store(rbp, kEntry, rax);
    cstrLength(t, rsi, rdx, ".Lenv_len", ".Lenv_copy");
    rt.call("make_str");
    appendText(rt, rbp, kList);
    t.Jmp(".Lenv_next");
    t.Label(".Lenv_done");
    t.Load(rax, rbp, kList);
    leave(p);
}

// ---- Console

void linuxWrite(Program& p, const std::string& name, int fd) {
    Text& t = p.Text;
    const std::string loop = ".L" + name + "_loop", end = ".L" + name + "_done",
                      failed = ".L" + name + "_failed", noted = ".L" + name + "_noted";
    const std::string flag = writeFailedWord(fd);
    if (!p.Data.Has(flag)) p.Data.Quad(flag, 0);
    routineHead(p.Text, name, "rsi = address, rdx = length");
    // The kernel may take fewer bytes than asked (a pipe or terminal that is full when a
    // signal arrives) or be interrupted before it takes any: go on until all are written.
    t.Push(rsi);
    t.Push(rdx);
    t.Label(loop);
    t.Test(rdx, rdx);
    t.Jcc(Cond::LE, end);
    t.MovImm(rax, sysWrite);
    t.MovImm(rdi, fd);
    t.Syscall();
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, loop);
    // Nothing written or an error: what is left cannot be written. A failed write of the
    // output ends the program at once (mivo_write_check reports it), or a program writing into
    // a pipe whose reader has gone would go on for ever; one of standard error is reported at
    // the end.
    t.Test(rax, rax);
    t.Jcc(Cond::LE, failed);
    t.Add(rsi, rax);
    t.Sub(rdx, rax);
    t.Jmp(loop);
    t.Label(failed);
    t.Neg(rax);
    t.Jcc(Cond::NE, noted);
    t.MovImm(rax, kErrIO);
    t.Label(noted);
    t.LoadRIP(rdi, flag);
    t.Test(rdi, rdi);
    t.Jcc(Cond::NE, end);
    t.StoreRIP(flag, rax);
    if (fd == 1) {
        t.AndImm(rsp, -16);
        t.Call("mivo_write_check");
    }
    t.Label(end);
    t.Pop(rdx);
    t.Pop(rsi);
    t.Ret();
}

void linuxSyscallTarget::write(Program& p) {
    linuxWrite(p, "write", 1);
}
void linuxSyscallTarget::writeErr(Program& p) {
    linuxWrite(p, "write_err", 2);
}

void linuxSyscallTarget::read(Program& p) {
    routineHead(p.Text, "read",
                "rsi = buffer, rdx = size -> rax = bytes read from stdin (0 at the end, < 0 on "
                "error)");
    // Only 0 is the end: an interrupted read is tried again, and a descriptor that another
    // process made non-blocking is waited on until it has data.
    Text& t = p.Text;
    t.Push(rsi);
    t.Push(rdx);
    t.Label(".Lread_again");
    t.Load(rsi, rsp, 8);
    t.Load(rdx, rsp, 0);
    t.MovImm(rax, sysRead);
    t.Xor32(rdi, rdi);
    t.Syscall();
    t.CmpImm(rax, -4);  // EINTR
    t.Jcc(Cond::E, ".Lread_again");
    t.CmpImm(rax, -11);  // EAGAIN
    t.Jcc(Cond::NE, ".Lread_done");
    // poll({fd 0, POLLIN}, 1, no time-out)
    t.SubImm(rsp, 16);
    t.MovAbs(rax, int64_t(1) << 32);
    t.Store(rsp, 0, rax);
    t.Mov(rdi, rsp);
    t.MovImm(rsi, 1);
    t.MovImm(rdx, -1);
    t.MovImm(rax, sysPoll);
    t.Syscall();
    t.AddImm(rsp, 16);
    t.Jmp(".Lread_again");
    t.Label(".Lread_done");
    t.Pop(rdx);
    t.Pop(rsi);
    t.Ret();
}

// ---- Memory, clock, random bytes

void linuxSyscallTarget::alloc(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_alloc", "rcx = size -> rax = new zeroed memory from the kernel, or 0");
    t.Mov(rsi, rcx);
    t.Xor32(rdi, rdi);
    t.MovImm(rdx, 3);
    // Small chunks come mapped in (MAP_POPULATE). A big one is mapped bare: populated at
    // once it would get 4 KiB pages before the huge-page advice below could take effect, and
    // all of it would be zeroed though a program may use a few MiB of it.
    t.MovImm(r10, 34 | 0x8000);
    t.CmpImm(rsi, hugeChunk);
    t.Jcc(Cond::BE, ".Lma_map");
    t.MovImm(r10, 34);
    t.Label(".Lma_map");
    t.MovImm(r8, -1);
    t.Xor32(r9, r9);
    mappingCall(t, sysMmap, ".Lma_ok");
    t.Ret();
    t.Label(".Lma_ok");
    // A big block is filled soon after it is made (a list that doubled, say): with 4 KiB pages
    // each first touch costs a fault, which made such programs several times slower. So it
    // is advised to huge pages: a first touch maps in 2 MiB at once, and only the part a
    // program reaches is ever zeroed. It is a hint; a kernel that refuses it leaves the pages
    // to be mapped in 4 KiB at a time.
    t.CmpImm(rsi, hugeChunk);
    t.Jcc(Cond::BE, ".Lma_done");
    t.Mov(r8, rax);
    t.Mov(rdi, rax);
    t.MovImm(rdx, madvHugepage);
    t.MovImm(rax, sysMadvise);
    t.Syscall();
    t.Mov(rax, r8);
    t.Label(".Lma_done");
    t.Ret();
}

void linuxSyscallTarget::remap(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_remap",
                "rdi = a mapping, rsi = its size, rdx = a larger size -> rax = the mapping grown, "
                "perhaps moved, or 0 and the mapping as it was; changes rcx, r10, r11");
    // The kernel moves the page tables, not the bytes: the pages a program touched go along
    // with the huge-page advice, and only the new room is fresh.
    t.MovImm(r10, mremapMayMove);
    mappingCall(t, sysMremap, ".Lmr_ok");
    t.Label(".Lmr_ok");
    t.Ret();
}

void linuxSyscallTarget::release(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_free",
                "rdi = a mapping, rsi = its size: give it back to the kernel; changes only rax, "
                "rcx, r11");
    t.MovImm(rax, sysMunmap);
    t.Syscall();
    t.Ret();
}

void timespecMillis(Text& t, Reg base, int32_t at, Reg into) {
    t.Load(rax, base, at + 8);
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, 1000000);
    t.Div(rcx);
    t.Load(rcx, base, at);
    t.MovImm(rdx, 1000);
    t.IMul(rcx, rdx);
    if (into == rax) {
        t.Add(rax, rcx);
    } else {
        t.Add(rcx, rax);
    }
}

void linuxSyscallTarget::now(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_now", "-> rax = milliseconds since 1970-01-01 00:00 UTC");
    // The frame: the time the clock gives, seconds then nanoseconds.
    constexpr Slot kSeconds = -16, kNanoseconds = -8;
    enter(p, 16);
    t.Xor32(rdi, rdi);
    t.Lea(rsi, rbp, kSeconds);
    t.MovImm(rax, sysClockGettime);
    t.Syscall();
    t.Load(rax, rbp, kNanoseconds);
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, 1000000);
    t.Div(rcx);
    t.Mov(r8, rax);
    t.Load(rax, rbp, kSeconds);
    t.MovImm(rcx, 1000);
    t.IMul(rax, rcx);
    t.Add(rax, r8);
    leave(p);
}

void linuxSyscallTarget::sysOffset(Program& p) {
    routineHead(p.Text, "os_sysoff", "rax = Unix seconds -> rax = 0");
    p.Text.Xor32(rax, rax);
    p.Text.Ret();
}

void linuxSyscallTarget::random(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_random",
                "rdi = where, rcx = how many bytes: fill them with secure random bytes");
    t.Label(".Lor_loop");
    t.Test(rcx, rcx);
    t.Jcc(Cond::LE, ".Lor_done");
    t.Push(rdi);
    t.Push(rcx);
    t.Mov(rsi, rcx);
    t.Xor32(rdx, rdx);
    t.MovImm(rax, sysGetrandom);
    t.Syscall();
    t.Pop(rcx);
    t.Pop(rdi);
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".Lor_loop");
    t.CmpImm(rax, errAGAIN);
    t.Jcc(Cond::E, ".Lor_loop");
    t.Test(rax, rax);
    t.Jcc(Cond::LE, ".Lor_fail");
    t.Add(rdi, rax);
    t.Sub(rcx, rax);
    t.Jmp(".Lor_loop");
    t.Label(".Lor_done");
    t.Ret();
    // Callers rely on every byte being filled (keys, salts, seeds): bytes that silently stayed
    // zero would be worse than stopping.
    t.Label(".Lor_fail");
    t.Comment("the kernel refuses random bytes: stop rather than hand out predictable ones");
    static constexpr std::string_view text = "runtime error: no secure random bytes\n";
    rt.ascii("mivo_random_fail", text);
    t.LeaRIP(rsi, "mivo_random_fail");
    t.MovImm(rdx, int32_t(text.size()));
    rt.call("panic");
}

// ---- Certificate roots and sleeping

void linuxSyscallTarget::systemRoots(Program& p, runtime& rt) {
    routineHead(p.Text, "system_roots",
                "-> rax = a new empty [str] (the authorities are in files)");
    p.Text.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    p.Text.Ret();
}

void linuxSyscallTarget::chainRoots(Program& p, runtime& rt) {
    routineHead(p.Text, "chain_roots", "rax = a [str] (a chain) -> rax = a new empty [str]");
    p.Text.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    p.Text.Ret();
}

void linuxSyscallTarget::pause(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "pause", "rax = ms (0 or more): wait that long");
    if (rt.co) {
        t.MovImm(rdi, -1);
        t.Xor32(rsi, rsi);
        t.Mov(rdx, rax);
        rt.call("co_wait");
        t.Ret();
        return;
    }
    t.SubImm(rsp, 24);
    t.Xor32(rdx, rdx);
    t.MovImm(rcx, 1000);
    t.Div(rcx);
    t.Store(rsp, 0, rax);
    t.MovImm(rcx, 1000000);
    t.IMul(rdx, rcx);
    t.Store(rsp, 8, rdx);
    // The kernel writes the time still to wait into the same record, so a signal does not
    // shorten the pause.
    t.Label(".Lpause_again");
    t.Mov(rdi, rsp);
    t.Mov(rsi, rsp);
    t.MovImm(rax, sysNanosleep);
    t.Syscall();
    t.CmpImm(rax, errINTR);
    t.Jcc(Cond::E, ".Lpause_again");
    t.AddImm(rsp, 24);
    t.Ret();
}

}  // namespace mivo::codegen
