#include "link/elf.h"

#include "support/format.h"

namespace mivo::link {

using internal::put16;
using internal::put32;
using internal::put64;
using support::Format;
using support::NewError;

namespace {

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PF_RX = 5;  // read and execute
constexpr uint32_t PF_RW = 6;  // read and write

void programHeader(Bytes& out, size_t at, uint32_t flags, uint64_t offset, uint64_t addr,
                   uint64_t size) {
    put32(out, at, PT_LOAD);
    put32(out, at + 4, flags);
    put64(out, at + 8, offset);
    put64(out, at + 16, addr);  // p_vaddr
    put64(out, at + 24, addr);  // p_paddr
    put64(out, at + 32, size);  // p_filesz
    put64(out, at + 40, size);  // p_memsz: no zero-filled tail
    put64(out, at + 48, kELFPage);
}

}  // namespace

support::Result<Bytes> ELF(const assembler::Program& program) {
    if (auto err = program.Data.Check()) return err;
    if (!program.Imports.empty()) {
        return NewError("link: ELF output does not support DLL imports");
    }
    const auto& data = program.Data.Bytes;
    uint64_t codeLen = program.Text.Code.size();
    uint64_t dataOffset = alignUp(kELFHeaderSize + codeLen, kELFPage);
    uint64_t dataAddr = kELFImageBase + dataOffset;

    auto table = symbols(program, kELFTextBase, dataAddr);
    if (!table) return table.error();
    auto code = patch(program, kELFTextBase, *table);
    if (!code) return code.error();
    // Execution must start in code: a data symbol of the entry's name would put the entry
    // point in the non-executable data segment.
    auto entry = program.Text.Labels.find(program.Entry);
    if (entry == program.Text.Labels.end()) {
        return NewError(Format("link: entry point %q not defined", program.Entry));
    }

    Bytes out(dataOffset + data.size(), 0);
    static constexpr uint8_t ident[8] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    for (size_t i = 0; i < sizeof ident; i++) out[i] = ident[i];
    put16(out, 16, 2);     // e_type: executable
    put16(out, 18, 0x3E);  // e_machine: x86-64
    put32(out, 20, 1);     // e_version
    put64(out, 24, kELFTextBase + uint64_t(entry->second));
    put64(out, 32, 0x40);  // e_phoff
    put16(out, 52, 0x40);  // e_ehsize
    put16(out, 54, 0x38);  // e_phentsize
    put16(out, 56, 2);     // e_phnum
    programHeader(out, 0x40, PF_RX, 0, kELFImageBase, kELFHeaderSize + codeLen);
    programHeader(out, 0x78, PF_RW, dataOffset, dataAddr, data.size());
    std::copy(code->begin(), code->end(), out.begin() + kELFHeaderSize);
    std::copy(data.begin(), data.end(), out.begin() + dataOffset);
    return out;
}

}  // namespace mivo::link
