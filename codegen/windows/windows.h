#pragma once
// The Windows target: every operating-system service of a built program through functions
// imported from system DLLs, called with the Windows x64 convention (arguments in rcx, rdx, r8,
// r9 and the stack words above 32 bytes of shadow space; rax, rcx, rdx, r8 to r11 and xmm0 to
// xmm5 change). Each routine aligns its own frame. Beyond what the convention asks, a routine
// keeps the registers its Linux counterpart keeps (xmm0 to xmm5 among them), so callers written
// against either target hold on both.
#include <string>
#include <string_view>

#include "codegen/registry.h"

namespace mivo::codegen {

struct windows final : osTarget {
    std::string_view Name() const override { return "windows"; }

    void alloc(assembler::Program& p) override;
    void args(assembler::Program& p, runtime& rt) override;
    void chainRoots(assembler::Program& p, runtime& rt) override;
    void co(assembler::Program& p, runtime& rt, const std::string& name) override;
    void envStart(assembler::Program& p) override;
    void environ(assembler::Program& p, runtime& rt) override;
    void exec(assembler::Program& p, runtime& rt) override;
    void exit(assembler::Program& p) override;
    void exit1(assembler::Program& p) override;
    void file(assembler::Program& p, runtime& rt, const std::string& name) override;
    void folder(assembler::Program& p, runtime& rt, const std::string& name) override;
    void getenv(assembler::Program& p, runtime& rt) override;
    void net(assembler::Program& p, runtime& rt, const std::string& name) override;
    void now(assembler::Program& p) override;
    void pause(assembler::Program& p, runtime& rt) override;
    void proc(assembler::Program& p, runtime& rt, const std::string& name) override;
    void prologue(assembler::Program& p) override;
    void random(assembler::Program& p, runtime& rt) override;
    void read(assembler::Program& p) override;
    void remap(assembler::Program& p) override;
    void release(assembler::Program& p) override;
    void sysOffset(assembler::Program& p) override;
    void systemRoots(assembler::Program& p, runtime& rt) override;
    void threads(assembler::Program& p, runtime& rt, const std::string& name) override;
    void write(assembler::Program& p) override;
    void writeErr(assembler::Program& p) override;
};

// mivo_write or mivo_write_err (by name) on the handle in the data word handleWord: UTF-16
// through the console call when the word's "_console" twin is set, else the bytes unchanged.
void windowsWrite(assembler::Program& p, const std::string& name, const std::string& handleWord);

// mivo_exec_wide: a UTF-8 text of a given length, NULs inside it included, as UTF-16 with one 0
// unit after it, for a command line or an environment block.
void execWide(assembler::Program& p, runtime& rt);

// The pipe routines of a child's channel (os_pipe_recv, os_pipe_send, os_pipe_close).
void windowsPipes(assembler::Program& p, runtime& rt, const std::string& name);

// The head of a socket primitive that a child's channel word reaches too: a word with bit 62
// (or 63) set jumps, every register but r11 as it came, to the pipe routine of that name, which
// it requests; a socket goes on below.
void pipeHop(assembler::Program& p, runtime& rt, std::string_view routine);

// Adds the import unless the program has it already.
void importOnce(assembler::Program& p, std::string_view dll, std::string_view func);
// Imports the function once and calls it through its import cell.
void callSystem(assembler::Program& p, std::string_view dll, std::string_view func);

}  // namespace mivo::codegen
