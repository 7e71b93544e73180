// The clock of built Linux programs: the kernel maps a page of code into every process that
// reads the clocks without entering the kernel; the start-up finds its clock_gettime, and the
// clock routines call it, or make the system call where the process has no such page.
#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr std::string_view kFastClock = "mivo_vdso_clock";

void fastClockCell(Program& p) {
    if (!p.Data.Has(kFastClock)) p.Data.Quad(kFastClock, 0);
}

// The auxiliary vector's entry for the address of the page's ELF header; 0 ends the vector.
constexpr int32_t atSysinfoEhdr = 33;
// ELF64: header, program header and dynamic-entry fields, and the symbol's.
constexpr int32_t ePhoff = 32, ePhentsize = 54, ePhnum = 56;
constexpr int32_t phSize = 56, pOffset = 8, pVaddr = 16;
constexpr int32_t ptLoad = 1, ptDynamic = 2;
constexpr int32_t dtHash = 4, dtStrtab = 5, dtSymtab = 6;
constexpr int32_t symSize = 24, stInfo = 4, stShndx = 6, stValue = 8, sttFunc = 2;

}  // namespace

void findFastClock(Program& p) {
    fastClockCell(p);
    Text& t = p.Text;
    t.Comment("the kernel's clock page: its clock_gettime, found through its symbols");
    // Past the argument count, the argument pointers and their 0, then the environment's.
    t.Load(rax, rdi, 0);
    t.LeaIndex(rdi, rdi, rax, 8);
    t.AddImm(rdi, 16);
    t.Label(".Lfc_env");
    t.Load(rax, rdi, 0);
    t.AddImm(rdi, 8);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfc_env");
    t.Label(".Lfc_aux");
    t.Load(rax, rdi, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lfc_none");
    t.AddImm(rdi, 16);
    t.CmpImm(rax, atSysinfoEhdr);
    t.Jcc(Cond::NE, ".Lfc_aux");
    t.Load(rsi, rdi, -8);
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, ".Lfc_none");
    t.Load32(rax, rsi, 0);
    t.CmpImm(rax, 0x464c457f);
    t.Jcc(Cond::NE, ".Lfc_none");
    t.Load16(rax, rsi, ePhentsize);
    t.CmpImm(rax, phSize);
    t.Jcc(Cond::NE, ".Lfc_none");
    // The program headers: the first loaded segment gives the bias from the addresses the
    // image names to where it lies (r10, with r11 = 1 once known); rdx = the dynamic table's
    // address as named.
    t.Load(r8, rsi, ePhoff);
    t.Add(r8, rsi);
    t.Load16(rcx, rsi, ePhnum);
    t.Xor32(r11, r11);
    t.Xor32(rdx, rdx);
    t.Label(".Lfc_ph");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lfc_phend");
    t.Load32(rax, r8, 0);
    t.CmpImm(rax, ptDynamic);
    t.Jcc(Cond::NE, ".Lfc_phload");
    t.Load(rdx, r8, pVaddr);
    t.Label(".Lfc_phload");
    t.CmpImm(rax, ptLoad);
    t.Jcc(Cond::NE, ".Lfc_phnext");
    t.Test(r11, r11);
    t.Jcc(Cond::NE, ".Lfc_phnext");
    t.Load(r10, r8, pOffset);
    t.Add(r10, rsi);
    t.Load(rax, r8, pVaddr);
    t.Sub(r10, rax);
    t.MovImm(r11, 1);
    t.Label(".Lfc_phnext");
    t.AddImm(r8, phSize);
    t.Dec(rcx);
    t.Jmp(".Lfc_ph");
    t.Label(".Lfc_phend");
    t.Test(r11, r11);
    t.Jcc(Cond::E, ".Lfc_none");
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lfc_none");
    t.Add(rdx, r10);
    // The dynamic table: the hash table (its second word counts the symbols), the names and
    // the symbols, in r8, r9 and rsi.
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);
    t.Xor32(rsi, rsi);
    t.Label(".Lfc_dyn");
    t.Load(rax, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.AddImm(rdx, 16);
    t.Add(rcx, r10);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lfc_dynend");
    t.CmpImm(rax, dtHash);
    t.Jcc(Cond::NE, ".Lfc_dynstr");
    t.Mov(r8, rcx);
    t.Label(".Lfc_dynstr");
    t.CmpImm(rax, dtStrtab);
    t.Jcc(Cond::NE, ".Lfc_dynsym");
    t.Mov(r9, rcx);
    t.Label(".Lfc_dynsym");
    t.CmpImm(rax, dtSymtab);
    t.Jcc(Cond::NE, ".Lfc_dyn");
    t.Mov(rsi, rcx);
    t.Jmp(".Lfc_dyn");
    t.Label(".Lfc_dynend");
    for (Reg r : {r8, r9, rsi}) {
        t.Test(r, r);
        t.Jcc(Cond::E, ".Lfc_none");
    }
    t.Load32(rcx, r8, 4);
    // A defined function named __vdso_clock_gettime, its name compared in three pieces and
    // its closing 0.
    t.Label(".Lfc_sym");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lfc_none");
    t.LoadByte(rax, rsi, stInfo);
    t.AndImm(rax, 15);
    t.CmpImm(rax, sttFunc);
    t.Jcc(Cond::NE, ".Lfc_next");
    t.Load16(rax, rsi, stShndx);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lfc_next");
    t.Load32(rdi, rsi, 0);
    t.Add(rdi, r9);
    t.MovAbs(rax, 0x635f6f7364765f5f);  // "__vdso_c"
    t.CmpMem(rax, rdi, 0);
    t.Jcc(Cond::NE, ".Lfc_next");
    t.MovAbs(rax, 0x7465675f6b636f6c);  // "lock_get"
    t.CmpMem(rax, rdi, 8);
    t.Jcc(Cond::NE, ".Lfc_next");
    t.Load32(rax, rdi, 16);
    t.CmpImm(rax, 0x656d6974);  // "time"
    t.Jcc(Cond::NE, ".Lfc_next");
    t.LoadByte(rax, rdi, 20);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lfc_found");
    t.Label(".Lfc_next");
    t.AddImm(rsi, symSize);
    t.Dec(rcx);
    t.Jmp(".Lfc_sym");
    t.Label(".Lfc_found");
    t.Load(rax, rsi, stValue);
    t.Add(rax, r10);
    t.StoreRIP(kFastClock, rax);
    t.Label(".Lfc_none");
}

void linuxSyscallTarget::clockStart(Program& p) {
    p.Text.Mov(rdi, rsp);
    findFastClock(p);
}

void clockGettime(Program& p, int32_t clock, std::string_view tag) {
    fastClockCell(p);
    Text& t = p.Text;
    const std::string sys = ".L" + std::string(tag) + "_sys", done = ".L" + std::string(tag) + "_done";
    t.MovImm(rdi, clock);
    t.LoadRIP(rax, kFastClock);
    t.Test(rax, rax);
    t.Jcc(Cond::E, sys);
    // A function of the C convention: it may change r8 to r10 and every xmm register as
    // well, and wants rsp aligned to 16 at the call.
    constexpr int32_t kSaved = 16 * 16;
    t.Push(rbp);
    t.Mov(rbp, rsp);
    t.AndImm(rsp, -16);
    t.SubImm(rsp, kSaved + 32);
    t.Store(rsp, kSaved, r8);
    t.Store(rsp, kSaved + 8, r9);
    t.Store(rsp, kSaved + 16, r10);
    for (uint8_t x = 0; x < 16; x++) t.MovdquStore(rsp, 16 * x, XReg{x});
    t.CallReg(rax);
    for (uint8_t x = 0; x < 16; x++) t.MovdquLoad(XReg{x}, rsp, 16 * x);
    t.Load(r8, rsp, kSaved);
    t.Load(r9, rsp, kSaved + 8);
    t.Load(r10, rsp, kSaved + 16);
    t.Mov(rsp, rbp);
    t.Pop(rbp);
    t.Jmp(done);
    t.Label(sys);
    t.MovImm(rax, sysClockGettime);
    t.Syscall();
    t.Label(done);
}

}  // namespace mivo::codegen
