#pragma once
// What the routines of the Windows target share: the DLL names and the zero-extension of 32-bit
// results; the frame of a routine calling system functions is codegen/routine.h's savingFrame.
#include <cstdint>
#include <string>
#include <string_view>

#include "asm/program.h"
#include "codegen/routine.h"

namespace mivo::codegen::win {

inline constexpr std::string_view kernel32 = "kernel32.dll";
inline constexpr std::string_view shell32 = "shell32.dll";
inline constexpr std::string_view advapi32 = "advapi32.dll";
inline constexpr std::string_view bcrypt = "bcrypt.dll";
inline constexpr std::string_view crypt32 = "crypt32.dll";

inline constexpr int32_t utf8CodePage = 65001;

// The most bytes handed to one read, write or random fill of the system: their counts are
// 32 bits.
inline constexpr int32_t kMostPerCall = 0x40000000;

// The count in r becomes no more than kMostPerCall (through rax), going on at label done.
void atMostPerCall(assembler::Text& t, assembler::Reg r, const std::string& done);
// A 32-bit result judged alone: mov eax, eax.
void zeroExtend(assembler::Text& t, assembler::Reg r);
// Jumps to the label when the 32-bit result in eax is zero (E) or is not (NE).
void jumpOnResult(assembler::Text& t, assembler::Cond c, std::string_view label);

}  // namespace mivo::codegen::win
