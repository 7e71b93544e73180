// The frame of the Windows target: imports, start-up, console and file output, the end of the
// program and memory from the system.
#include "codegen/windows/windows.h"

#include "codegen/windows/frame.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace win {

void atMostPerCall(Text& t, Reg r, const std::string& done) {
    t.MovImm(rax, kMostPerCall);
    t.Cmp(r, rax);
    t.Jcc(Cond::BE, done);
    t.Mov(r, rax);
    t.Label(done);
}

void zeroExtend(Text& t, Reg r) {
    t.Mov32(r, r);
}

void jumpOnResult(Text& t, Cond c, std::string_view label) {
    zeroExtend(t, rax);
    t.Test(rax, rax);
    t.Jcc(c, label);
}

}  // namespace win

namespace {

// The system's error codes of a failed write, and the C library's error numbers for them
// (ERROR_INVALID_HANDLE, ERROR_HANDLE_DISK_FULL, ERROR_BROKEN_PIPE, ERROR_DISK_FULL,
// ERROR_NO_DATA, ERROR_PIPE_NOT_CONNECTED: a pipe whose reader has gone); any other is an
// input/output error.
constexpr std::pair<int32_t, int32_t> kWriteErrors[] = {{6, 9},    {39, 28},  {109, 32},
                                                        {112, 28}, {232, 32}, {233, 32}};

// UTF-16 units in the console buffer of the output and input routines.
constexpr int32_t consoleUnits = 1024;
// Shadow space and the stack arguments (32 bytes) below the console buffer.
constexpr int32_t consoleBuffer = 64;

}  // namespace

void importOnce(Program& p, std::string_view dll, std::string_view func) {
    for (const Import& im : p.Imports) {
        if (im.DLL == dll && im.Func == func) return;
    }
    p.Imports.push_back(Import{std::string(dll), std::string(func)});
}

void callSystem(Program& p, std::string_view dll, std::string_view func) {
    importOnce(p, dll, func);
    p.Text.CallRIP("__imp_" + std::string(func));
}

// ---- Start-up and the end of the program

void windows::prologue(Program& p) {
    for (const char* f :
         {"GetStdHandle", "WriteFile", "ExitProcess", "VirtualAlloc", "GetConsoleMode",
          "WriteConsoleW", "MultiByteToWideChar", "GetLastError"}) {
        importOnce(p, kernel32, f);
    }
    for (const char* w :
         {"stdout_handle", "stderr_handle", "stdout_console", "stderr_console", "console_mode"}) {
        p.Data.Quad(w, 0);
    }
    Text& t = p.Text;
    t.Comment("the standard handles, and whether each output is a console");
    // The shadow space of the start-up calls stays: the top level's stack pointer is recorded
    // after it.
    t.SubImm(rsp, 32);
    t.MovImm(rcx, -11);
    callSystem(p, kernel32, "GetStdHandle");
    t.StoreRIP("stdout_handle", rax);
    t.MovImm(rcx, -12);
    callSystem(p, kernel32, "GetStdHandle");
    t.StoreRIP("stderr_handle", rax);
    for (const char* which : {"stdout", "stderr"}) {
        const std::string name = which;
        t.LoadRIP(rcx, name + "_handle");
        t.LeaRIP(rdx, "console_mode");
        callSystem(p, kernel32, "GetConsoleMode");
        zeroExtend(t, rax);
        t.StoreRIP(name + "_console", rax);
    }
}

void windows::envStart(Program&) {}

void windows::exit(Program& p) {
    Text& t = p.Text;
    // Whatever the operand stack holds at the end, the call needs an aligned stack.
    t.AndImm(rsp, -16);
    t.SubImm(rsp, 32);
    t.Xor32(rcx, rcx);
    callSystem(p, kernel32, "ExitProcess");
}

void windows::exit1(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "exit1", "exit with code 1");
    t.AndImm(rsp, -16);
    t.SubImm(rsp, 32);
    t.MovImm(rcx, 1);
    callSystem(p, kernel32, "ExitProcess");
}

void windows::alloc(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_alloc", "rcx = size -> rax = new zeroed memory, or 0");
    savingFrame f({}, 32);
    f.enter(t);
    t.Mov(rdx, rcx);
    t.Xor32(rcx, rcx);
    t.MovImm(r8, 0x3000);  // MEM_COMMIT | MEM_RESERVE
    t.MovImm(r9, 4);       // PAGE_READWRITE
    callSystem(p, kernel32, "VirtualAlloc");
    f.leave(t);
}

// Memory from VirtualAlloc cannot grow where it is nor move with its pages: its owner makes
// a new block and copies.
void windows::remap(Program& p) {
    routineHead(p.Text, "os_remap", "rdi = memory, rsi = its size, rdx = a larger size -> rax = 0");
    p.Text.Xor32(rax, rax);
    p.Text.Ret();
}

void windows::release(Program& p) {
    Text& t = p.Text;
    routineHead(p.Text, "os_free",
                "rdi = memory from mivo_os_alloc, rsi = its size: give it back; changes only rax, "
                "rcx, r11");
    savingFrame f({rdi, rsi, rdx, r8, r9, r10}, 32);
    f.enter(t);
    t.Mov(rcx, rdi);
    t.Xor32(rdx, rdx);
    t.MovImm(r8, 0x8000);  // MEM_RELEASE
    callSystem(p, kernel32, "VirtualFree");
    f.leave(t);
}

// ---- Output

void windowsWrite(Program& p, const std::string& name, const std::string& handleWord) {
    Text& t = p.Text;
    const std::string console = handleWord.substr(0, handleWord.size() - 7) + "_console";
    const std::string l = ".L" + name;
    const std::string flag = writeFailedWord(handleWord == "stdout_handle" ? 1 : 2);
    if (!p.Data.Has(flag)) p.Data.Quad(flag, 0);
    routineHead(p.Text, name, "rsi = address, rdx = length");
    // rbx = where the next piece starts, r12 = the bytes left, r13 = the piece's length.
    savingFrame f({rsi, rdi, rbx, r12, r13, rdx, r8, r9, r10}, consoleBuffer + 2 * consoleUnits);
    f.enter(t);
    t.Mov(rbx, rsi);
    t.Mov(r12, rdx);
    t.LoadRIP(rax, console);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, l + "_console");

    // A file or pipe takes the bytes as they are, in pieces its 32-bit count can hold, until
    // every byte is taken; a failure or a write that takes nothing is kept for the end of the
    // program, which reports it and ends with status 1 rather than lose output silently.
    t.Label(l + "_file");
    t.Test(r12, r12);
    t.Jcc(Cond::E, l + "_done");
    t.Mov(r13, r12);
    atMostPerCall(t, r13, l + "_file_piece");
    t.StoreImm(rsp, 40, 0);
    t.StoreImm(rsp, 32, 0);
    t.LoadRIP(rcx, handleWord);
    t.Mov(rdx, rbx);
    t.Mov(r8, r13);
    t.Lea(r9, rsp, 40);
    callSystem(p, kernel32, "WriteFile");
    jumpOnResult(t, Cond::E, l + "_failed");
    t.Load32(rax, rsp, 40);
    t.Test(rax, rax);
    t.Jcc(Cond::E, l + "_short");
    t.Add(rbx, rax);
    t.Sub(r12, rax);
    t.Jmp(l + "_file");

    // A console gets UTF-16, converted in pieces of at most 1024 bytes that end before a
    // character's first byte, so no character is split between two pieces.
    t.Label(l + "_console");
    t.Test(r12, r12);
    t.Jcc(Cond::E, l + "_done");
    t.Mov(r13, r12);
    t.CmpImm(r13, consoleUnits);
    t.Jcc(Cond::BE, l + "_convert");
    t.MovImm(r13, consoleUnits);
    t.Label(l + "_shorten");
    loadByteAt(t, rax, rax, rbx, r13);
    t.AndImm(rax, 0xC0);
    t.CmpImm(rax, 0x80);
    t.Jcc(Cond::NE, l + "_convert");
    t.Dec(r13);
    t.Jcc(Cond::NE, l + "_shorten");
    // More than 1024 continuation bytes in a row: no character to keep whole.
    t.MovImm(r13, consoleUnits);
    t.Label(l + "_convert");
    t.MovImm(rcx, utf8CodePage);
    t.Xor32(rdx, rdx);
    t.Mov(r8, rbx);
    t.Mov(r9, r13);
    t.Lea(rax, rsp, consoleBuffer);
    t.Store(rsp, 32, rax);
    t.MovImm(rax, consoleUnits);
    t.Store(rsp, 40, rax);
    callSystem(p, kernel32, "MultiByteToWideChar");
    zeroExtend(t, rax);
    t.Mov(r8, rax);
    t.LoadRIP(rcx, handleWord);
    t.Lea(rdx, rsp, consoleBuffer);
    t.Lea(r9, rsp, 40);
    t.StoreImm(rsp, 32, 0);
    callSystem(p, kernel32, "WriteConsoleW");
    jumpOnResult(t, Cond::E, l + "_failed");
    t.Add(rbx, r13);
    t.Sub(r12, r13);
    t.Jmp(l + "_console");

    // The first failure is kept as the error number the C library gives it, so that the end
    // of the program reports it in the same words on every system.
    t.Label(l + "_failed");
    t.LoadRIP(rax, flag);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, l + "_done");
    callSystem(p, kernel32, "GetLastError");
    zeroExtend(t, rax);
    t.MovImm(rcx, kErrIO);
    for (auto [code, number] : kWriteErrors) {
        const std::string next = l + "_not" + std::to_string(code);
        t.CmpImm(rax, code);
        t.Jcc(Cond::NE, next);
        t.MovImm(rcx, number);
        t.Label(next);
    }
    t.Jmp(l + "_note");
    t.Label(l + "_short");
    t.LoadRIP(rax, flag);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, l + "_done");
    t.MovImm(rcx, kErrIO);
    t.Label(l + "_note");
    t.StoreRIP(flag, rcx);
    // A failed write of the output ends the program at once (mivo_write_check reports it):
    // one writing into a pipe whose reader has gone would go on for ever. One of standard
    // error is reported at the end.
    if (handleWord == "stdout_handle") t.Call("mivo_write_check");
    t.Label(l + "_done");
    f.leave(t);
}

void windows::write(Program& p) {
    windowsWrite(p, "write", "stdout_handle");
}
void windows::writeErr(Program& p) {
    windowsWrite(p, "write_err", "stderr_handle");
}

}  // namespace mivo::codegen
