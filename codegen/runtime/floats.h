#pragma once
// Steps shared by the float routines of built programs: the printer, the parser and the
// conversions. The power tables they read are floatfmt's own, written into the data section
// unchanged, which is what keeps built programs' digits and bits equal to the interpreter's.
#include "asm/x64.h"
#include "codegen/registry.h"

namespace mivo::codegen {

// rax = src / 10, rdx = src mod 10, by a multiplication; changes rcx. src is not rax, rcx or
// rdx.
void divTen(assembler::Text& t, assembler::Reg src);
// rax = src / 10^9, rdx = src mod 10^9, by a multiplication; changes rcx. src is not rax, rcx
// or rdx.
void divBillion(assembler::Text& t, assembler::Reg src);
// dst = 10^index from mivo_pow10; scratch takes the table's address; index is kept (it may be
// dst itself, and is then replaced).
void loadPow10(assembler::Text& t, assembler::Reg dst, assembler::Reg index,
               assembler::Reg scratch);
// Defines mivo_pow128, the 128-bit powers of ten, unless it is defined.
void pow128Table(runtime& rt);

}  // namespace mivo::codegen
