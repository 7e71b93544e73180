#pragma once
// The numbers of the x86-64 Linux system calls that the Linux target makes, and the negated
// error numbers it tells apart in their answers. Internal to the Linux target.
#include <cstdint>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"

namespace mivo::codegen::linuxcalls {

inline constexpr int32_t sysRead = 0;
inline constexpr int32_t sysWrite = 1;
inline constexpr int32_t sysOpen = 2;
inline constexpr int32_t sysClose = 3;
inline constexpr int32_t sysStat = 4;
inline constexpr int32_t sysFstat = 5;
inline constexpr int32_t sysLstat = 6;
inline constexpr int32_t sysPoll = 7;
inline constexpr int32_t sysLseek = 8;
inline constexpr int32_t sysMmap = 9;
inline constexpr int32_t sysMprotect = 10;
inline constexpr int32_t sysMunmap = 11;
inline constexpr int32_t sysSigaction = 13;
inline constexpr int32_t sysPread = 17;
inline constexpr int32_t sysPwrite = 18;
inline constexpr int32_t sysMremap = 25;
inline constexpr int32_t sysMadvise = 28;
inline constexpr int32_t sysDup2 = 33;
inline constexpr int32_t sysNanosleep = 35;
inline constexpr int32_t sysGetpid = 39;
inline constexpr int32_t sysSocket = 41;
inline constexpr int32_t sysConnect = 42;
inline constexpr int32_t sysSendto = 44;
inline constexpr int32_t sysRecvfrom = 45;
inline constexpr int32_t sysShutdown = 48;
inline constexpr int32_t sysBind = 49;
inline constexpr int32_t sysListen = 50;
inline constexpr int32_t sysGetsockname = 51;
inline constexpr int32_t sysSocketpair = 53;
inline constexpr int32_t sysSetsockopt = 54;
inline constexpr int32_t sysGetsockopt = 55;
inline constexpr int32_t sysVfork = 58;
inline constexpr int32_t sysExecve = 59;
inline constexpr int32_t sysExit = 60;
inline constexpr int32_t sysWait4 = 61;
inline constexpr int32_t sysKill = 62;
inline constexpr int32_t sysFcntl = 72;
inline constexpr int32_t sysFsync = 74;
inline constexpr int32_t sysFtruncate = 77;
inline constexpr int32_t sysRename = 82;
inline constexpr int32_t sysMkdir = 83;
inline constexpr int32_t sysRmdir = 84;
inline constexpr int32_t sysUnlink = 87;
inline constexpr int32_t sysChmod = 90;
inline constexpr int32_t sysFchmod = 91;
inline constexpr int32_t sysFchown = 93;
inline constexpr int32_t sysGeteuid = 107;
inline constexpr int32_t sysGetegid = 108;
inline constexpr int32_t sysGetppid = 110;
inline constexpr int32_t sysPrctl = 157;
inline constexpr int32_t sysGetdents64 = 217;
inline constexpr int32_t sysClockGettime = 228;
inline constexpr int32_t sysExitGroup = 231;
inline constexpr int32_t sysOpenat = 257;
inline constexpr int32_t sysMkdirat = 258;
inline constexpr int32_t sysUnlinkat = 263;
inline constexpr int32_t sysUtimensat = 280;
inline constexpr int32_t sysAccept4 = 288;
inline constexpr int32_t sysPipe2 = 293;
inline constexpr int32_t sysGetrandom = 318;
inline constexpr int32_t sysPidfdOpen = 434;

inline constexpr int32_t errPERM = -1;
inline constexpr int32_t errINTR = -4;
inline constexpr int32_t errBADF = -9;
inline constexpr int32_t errAGAIN = -11;
inline constexpr int32_t errACCES = -13;
inline constexpr int32_t errSPIPE = -29;
inline constexpr int32_t errROFS = -30;
inline constexpr int32_t errCONNRESET = -104;
inline constexpr int32_t errINPROGRESS = -115;

// rax = system call n (from label again), made again while the kernel answers EINTR; its
// arguments must survive it (rdi, rsi, rdx and r10 do).
inline void callRetrying(assembler::Text& t, const std::string& again, int32_t n) {
    t.Label(again);
    t.MovImm(assembler::rax, n);
    t.Syscall();
    t.CmpImm(assembler::rax, errINTR);
    t.Jcc(assembler::Cond::E, again);
}

// The end of primitive `name`: a negative answer becomes -kind through os_kind, anything else
// is returned as it is.
inline void kindTail(assembler::Text& t, runtime& rt, const std::string& name) {
    const std::string fail = ".L" + name + "_fail";
    t.Test(assembler::rax, assembler::rax);
    t.Jcc(assembler::Cond::L, fail);
    t.Ret();
    t.Label(fail);
    rt.call("os_kind");
    t.Ret();
}

}  // namespace mivo::codegen::linuxcalls
