#pragma once
// The steps both executable writers share: the table of symbol addresses and the patching of
// the code's rip-relative fixups. The writers lay out one block of code and one block of data
// (no object files, no relocations) and fill every fixup once the final addresses are known.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "asm/program.h"
#include "support/result.h"

namespace mivo::link {

using assembler::Bytes;

// Symbol name to address (an absolute address for ELF, an RVA for PE).
using SymbolTable = std::unordered_map<std::string, uint64_t>;

// Rounds v up to a multiple of align, which must be a power of two.
constexpr uint64_t alignUp(uint64_t v, uint64_t align) {
    return (v + align - 1) & ~(align - 1);
}

// Every code label at textBase + its offset in Code and every data symbol at dataBase + its
// offset in Bytes. Fails when a name is both a code label and a data symbol.
support::Result<SymbolTable> symbols(const assembler::Program& program, uint64_t textBase,
                                     uint64_t dataBase);

// A copy of the finished code with every fixup filled with the signed distance from the end of
// its field to its symbol. The program itself is left unpatched.
support::Result<Bytes> patch(const assembler::Program& program, uint64_t textBase,
                             const SymbolTable& table);

namespace internal {

// Little-endian stores into a buffer that is already large enough; the writers lay out their
// headers at fixed offsets this way.
inline void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace internal

}  // namespace mivo::link
