#pragma once
// What the routines of the Windows target share: the DLL names, the frame that every routine
// calling a system function builds, and the zero-extension of 32-bit results.
#include <initializer_list>
#include <string_view>
#include <vector>

#include "asm/program.h"

namespace mivo::codegen::win {

inline constexpr std::string_view kernel32 = "kernel32.dll";
inline constexpr std::string_view shell32 = "shell32.dll";
inline constexpr std::string_view advapi32 = "advapi32.dll";
inline constexpr std::string_view bcrypt = "bcrypt.dll";
inline constexpr std::string_view crypt32 = "crypt32.dll";

inline constexpr int32_t utf8CodePage = 65001;

// The frame of a routine that calls system functions: push rbp; mov rbp, rsp; push the saved
// registers; clear the low four bits of rsp; then `size` bytes from rsp (shadow space, stack
// arguments, buffers; a multiple of 16 of at least 32) and above them xmm0 to xmm5, which the
// system may change and the Linux routines never do.
struct sysFrame {
    std::vector<assembler::Reg> saved;
    int32_t size;

    sysFrame(std::initializer_list<assembler::Reg> regs, int32_t bytes);
    void enter(assembler::Text& t) const;
    // Restores everything but rax and returns.
    void leave(assembler::Text& t) const;
};

// A 32-bit result judged alone: mov eax, eax.
void zeroExtend(assembler::Text& t, assembler::Reg r);
// Jumps to the label when the 32-bit result in eax is zero (E) or is not (NE).
void jumpOnResult(assembler::Text& t, assembler::Cond c, std::string_view label);

}  // namespace mivo::codegen::win
