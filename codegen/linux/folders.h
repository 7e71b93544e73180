#pragma once
// The folder primitives of built Linux programs, shared between the plain primitives and the
// folder walks. Internal to the Linux target.
#include <cstdint>
#include <string>

#include "asm/program.h"
#include "codegen/registry.h"

namespace mivo::codegen::linuxfolders {

// In line: system call n with the arguments already in rdi, rsi, rdx, r10, made again while
// the kernel answers EINTR. rax = the answer.
void syscallRetrying(runtime& rt, int32_t n);

// The walks under a folder's clear and copy and a file's copy (dir_clear, dir_copy, file_copy
// and their steps); false for any other name.
bool walkRoutine(assembler::Program& p, runtime& rt, const std::string& name);

}  // namespace mivo::codegen::linuxfolders
