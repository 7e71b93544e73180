#pragma once
// The Linux target: every operating-system service of a built program through the syscall
// instruction (number in rax, arguments in rdi, rsi, rdx, r10, r8, r9; rcx and r11 change; a
// result from -4095 to -1 is a negated error number). The executable links no library.
#include <string>

#include "codegen/registry.h"

namespace mivo::codegen {

struct linuxSyscallTarget final : osTarget {
    std::string_view Name() const override { return "linux"; }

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

// File handles: emits the handle primitive of that name (os_hopen, os_pread, os_pwrite,
// os_ftrunc, os_hstat, os_flock); false for every other name.
bool linuxHandleFile(assembler::Program& p, runtime& rt, const std::string& name);

// The milliseconds of the timespec at base + at (seconds, then nanoseconds) into `into`, rax
// or rcx; changes rax, rcx and rdx.
void timespecMillis(assembler::Text& t, assembler::Reg base, int32_t at, assembler::Reg into);

// mivo_write and mivo_write_err: the whole text to the descriptor fd.
void linuxWrite(assembler::Program& p, const std::string& name, int fd);

}  // namespace mivo::codegen
