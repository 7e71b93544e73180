#pragma once
// The Windows writer: a PE32+ console executable for x86-64 with the sections ".text", ".data"
// and ".idata", loaded at its preferred image base 0x140000000 (no base relocations). Built
// programs reach the system only through imported functions: each import gets an address cell
// in the import address table, named "__imp_" + the function's name, which code reads with a
// rip-relative fixup. Addresses inside the writer are RVAs, which give the same rip-relative
// distances as absolute addresses.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "asm/program.h"
#include "link/link.h"
#include "support/result.h"

namespace mivo::link {

inline constexpr uint64_t kPEImageBase = 0x140000000;
inline constexpr uint32_t kPETextRVA = 0x1000;
inline constexpr uint32_t kPESectionAlign = 0x1000;
// The main thread's stack: reserved and committed in full.
inline constexpr uint64_t kPEStack = 0x800000;
inline constexpr uint32_t kPEFileAlign = 0x200;

// The ".idata" section and what the headers and the symbol table need to know about it.
struct ImportTable {
    Bytes Section;
    std::unordered_map<std::string, uint32_t> Syms;  // "__imp_" + function name: its cell's RVA
    uint32_t DirRVA = 0;                             // the import directory
    uint32_t DirSize = 0;
    uint32_t IATRVA = 0;  // all import address tables, one after the other
    uint32_t IATSize = 0;
};

// Lays out the import table at idataRVA: the DLLs in the order of their first import, each
// DLL's functions together in the order they were added, every function imported by name.
ImportTable buildImports(const std::vector<assembler::Import>& imports, uint32_t idataRVA);

// The bytes of the executable for a finished program. The program is not changed.
// A data symbol defined twice (Data::Check) is reported first, with its own message.
support::Result<Bytes> PE(const assembler::Program& program);

}  // namespace mivo::link
