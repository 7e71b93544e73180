#pragma once
// Test support for the encoder tables: each case is checked on its own, and a whole table is
// assembled by GNU as from our listing lines and compared byte for byte.
#include <span>
#include <string>

#include "asm/program.h"

namespace mivo::assembler::testing {

struct Case {
    void (*emit)(Text&);
    const char* bytes;          // the expected code in hexadecimal, blank-separated
    const char* line;           // the listing line without its four leading blanks
    int fixupAt = -1;           // where the rel32 field starts, when the form has one
    const char* sym = "";       // and the symbol it names
    bool gasMayDiffer = false;  // GNU as picks another encoding of the same instruction
};

Bytes Hex(std::string_view text);
std::string HexText(const Bytes& code);

// Checks every case on a fresh Text: one item, one line, the bytes and the fixup.
void RunCases(std::span<const Case> cases);

// Whether GNU as, objcopy and objdump can be run here.
bool HaveGas();

struct Assembled {
    std::string error;  // empty on success
    Bytes text, data;
};
// Assembles a whole source file with "as --64" and returns its .text and .data bytes.
Assembled Assemble(const std::string& source);
// The instruction texts that objdump reads from raw x86-64 code, one per line.
std::string Disassemble(const Bytes& code);

// Assembles the cases' listing lines with GNU as and compares the bytes with ours, the fixup
// fields masked. Cases marked gasMayDiffer are compared by their disassembly instead.
void GasCheck(std::span<const Case> cases);

}  // namespace mivo::assembler::testing
