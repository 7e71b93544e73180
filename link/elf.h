#pragma once
// The Linux writer: a static ELF64 executable for x86-64 with two loadable segments, the
// headers and code at 0x400000 (the first code byte at 0x4000B0) and the data at the next
// page-aligned file offset. No section headers, no dynamic linking.
#include "asm/program.h"
#include "link/link.h"
#include "support/result.h"

namespace mivo::link {

inline constexpr uint64_t kELFImageBase = 0x400000;
inline constexpr uint64_t kELFHeaderSize = 0xB0;  // the ELF header and two program headers
inline constexpr uint64_t kELFTextBase = kELFImageBase + kELFHeaderSize;
inline constexpr uint64_t kELFPage = 0x1000;

// The bytes of the executable for a finished program. The program is not changed.
// A data symbol defined twice (Data::Check) is reported first, with its own message.
support::Result<Bytes> ELF(const assembler::Program& program);

}  // namespace mivo::link
