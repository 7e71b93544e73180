#include "link/pe.h"

#include <string_view>

#include "support/format.h"

namespace mivo::link {

using internal::put16;
using internal::put32;
using internal::put64;
using support::Format;
using support::NewError;

namespace {

constexpr uint32_t kHeaderSize = 0x200;  // every header, padded to the file alignment
constexpr size_t kPEOffset = 64;         // the signature follows the bare DOS header
constexpr size_t kCOFFOffset = kPEOffset + 4;
constexpr size_t kOptOffset = kCOFFOffset + 20;
constexpr uint16_t kOptSize = 240;
constexpr size_t kSectionsOffset = kOptOffset + kOptSize;
constexpr uint32_t kCodeSection = 0x60000020;  // code, execute, read
constexpr uint32_t kDataSection = 0xC0000040;  // initialised data, read, write

struct Section {
    const char* name;
    const uint8_t* contents;
    uint32_t size;
    uint32_t rva;
    uint32_t characteristics;
};

uint32_t align32(uint64_t v, uint32_t align) {
    return uint32_t(alignUp(v, align));
}

}  // namespace

ImportTable buildImports(const std::vector<assembler::Import>& imports, uint32_t idataRVA) {
    // Group the functions by DLL, in the order of each DLL's first occurrence.
    struct DLL {
        std::string_view name;
        std::vector<uint32_t> funcs;  // indices into imports
        uint32_t lookup = 0, address = 0, nameAt = 0;
    };
    std::vector<DLL> dlls;
    std::unordered_map<std::string_view, size_t> byName;
    for (uint32_t i = 0; i < imports.size(); i++) {
        auto [it, added] = byName.emplace(imports[i].DLL, dlls.size());
        if (added) dlls.push_back(DLL{imports[i].DLL, {}});
        dlls[it->second].funcs.push_back(i);
    }

    // Offsets within the section: directory, lookup tables, address tables, hint/name
    // entries, DLL names, with no gaps.
    uint32_t at = 20 * uint32_t(dlls.size() + 1);
    for (auto& d : dlls) {
        d.lookup = at;
        at += 8 * uint32_t(d.funcs.size() + 1);
    }
    uint32_t iatStart = at;
    for (auto& d : dlls) {
        d.address = at;
        at += 8 * uint32_t(d.funcs.size() + 1);
    }
    uint32_t iatEnd = at;
    std::vector<uint32_t> hintAt(imports.size());
    for (auto& d : dlls) {
        for (uint32_t f : d.funcs) {
            hintAt[f] = at;
            // A 2-byte hint, the name and its zero byte, padded to an even length.
            at += (uint32_t(imports[f].Func.size()) + 4) & ~1u;
        }
    }
    for (auto& d : dlls) {
        d.nameAt = at;
        at += uint32_t(d.name.size()) + 1;
    }

    ImportTable t;
    t.Section.assign(at, 0);
    Bytes& s = t.Section;
    for (size_t i = 0; i < dlls.size(); i++) {
        const DLL& d = dlls[i];
        size_t dir = 20 * i;
        put32(s, dir, idataRVA + d.lookup);
        put32(s, dir + 12, idataRVA + d.nameAt);
        put32(s, dir + 16, idataRVA + d.address);
        for (size_t k = 0; k < d.funcs.size(); k++) {
            uint32_t f = d.funcs[k];
            put64(s, d.lookup + 8 * k, idataRVA + hintAt[f]);
            put64(s, d.address + 8 * k, idataRVA + hintAt[f]);
            const std::string& name = imports[f].Func;
            std::copy(name.begin(), name.end(), s.begin() + hintAt[f] + 2);
            t.Syms[imports[f].Sym()] = idataRVA + d.address + 8 * uint32_t(k);
        }
        std::copy(d.name.begin(), d.name.end(), s.begin() + d.nameAt);
    }
    t.DirRVA = idataRVA;
    t.DirSize = 20 * uint32_t(dlls.size() + 1);
    t.IATRVA = idataRVA + iatStart;
    t.IATSize = iatEnd - iatStart;
    return t;
}

support::Result<Bytes> PE(const assembler::Program& program) {
    if (auto err = program.Data.Check()) return err;
    if (program.Imports.empty()) {
        return NewError("link: a Windows program needs at least one import");
    }
    // The data block is never empty, so ".data" always has contents.
    static constexpr uint8_t zero[1] = {0};
    const auto& bytes = program.Data.Bytes;
    const uint8_t* data = bytes.empty() ? zero : bytes.data();
    uint32_t dataLen = bytes.empty() ? 1 : uint32_t(bytes.size());
    uint32_t codeLen = uint32_t(program.Text.Code.size());
    uint32_t dataRVA = align32(uint64_t(codeLen) + kPETextRVA, kPESectionAlign);
    uint32_t idataRVA = align32(uint64_t(dataRVA) + dataLen, kPESectionAlign);

    ImportTable imports = buildImports(program.Imports, idataRVA);
    auto table = symbols(program, kPETextRVA, dataRVA);
    if (!table) return table.error();
    for (const auto& [name, rva] : imports.Syms) (*table)[name] = rva;
    auto code = patch(program, kPETextRVA, *table);
    if (!code) return code.error();
    auto entry = program.Text.Labels.find(program.Entry);
    if (entry == program.Text.Labels.end()) {
        return NewError(Format("link: entry point %q not defined", program.Entry));
    }

    uint32_t idataLen = uint32_t(imports.Section.size());
    const Section sections[3] = {
        {".text", code->data(), codeLen, kPETextRVA, kCodeSection},
        {".data", data, dataLen, dataRVA, kDataSection},
        {".idata", imports.Section.data(), idataLen, idataRVA, kDataSection},
    };
    uint32_t fileLen = kHeaderSize;
    for (const Section& sec : sections) fileLen += align32(sec.size, kPEFileAlign);
    Bytes out(fileLen, 0);

    out[0] = 'M';
    out[1] = 'Z';
    put32(out, 60, kPEOffset);
    out[kPEOffset] = 'P';
    out[kPEOffset + 1] = 'E';

    size_t c = kCOFFOffset;
    put16(out, c, 0x8664);  // Machine: x86-64
    put16(out, c + 2, 3);   // NumberOfSections
    put16(out, c + 16, kOptSize);
    put16(out, c + 18, 0x0023);  // relocations stripped, executable, large address aware

    size_t o = kOptOffset;
    put16(out, o, 0x20B);  // PE32+
    put32(out, o + 4, align32(codeLen, kPEFileAlign));
    put32(out, o + 8, align32(dataLen, kPEFileAlign) + align32(idataLen, kPEFileAlign));
    put32(out, o + 16, kPETextRVA + uint32_t(entry->second));
    put32(out, o + 20, kPETextRVA);  // BaseOfCode
    put64(out, o + 24, kPEImageBase);
    put32(out, o + 32, kPESectionAlign);
    put32(out, o + 36, kPEFileAlign);
    put16(out, o + 40, 6);  // operating system version 6.0
    put16(out, o + 48, 6);  // subsystem version 6.0
    put32(out, o + 56, align32(uint64_t(idataRVA) + idataLen, kPESectionAlign));
    put32(out, o + 60, kHeaderSize);
    put16(out, o + 68, 3);         // console
    put16(out, o + 70, 0x8100);    // NX compatible, terminal-server aware, not relocatable
    // The main thread's whole stack is committed at start. Generated frames grow by more than a
    // page at once (a function's slots are one block) with no probe touching each page on the
    // way down, so a stack committed page by page behind a guard page would fault on the first
    // frame larger than a page.
    put64(out, o + 72, kPEStack);  // stack reserve
    put64(out, o + 80, kPEStack);  // stack commit
    put64(out, o + 88, 0x100000);  // heap reserve
    put64(out, o + 96, 0x1000);    // heap commit
    put32(out, o + 108, 16);       // NumberOfRvaAndSizes
    size_t dirs = o + 112;
    put32(out, dirs + 8 * 1, imports.DirRVA);
    put32(out, dirs + 8 * 1 + 4, imports.DirSize);
    put32(out, dirs + 8 * 12, imports.IATRVA);
    put32(out, dirs + 8 * 12 + 4, imports.IATSize);

    uint32_t raw = kHeaderSize;
    for (size_t i = 0; i < 3; i++) {
        const Section& sec = sections[i];
        size_t h = kSectionsOffset + 40 * i;
        std::string_view name = sec.name;
        std::copy(name.begin(), name.end(), out.begin() + h);
        put32(out, h + 8, sec.size);
        put32(out, h + 12, sec.rva);
        uint32_t rawLen = align32(sec.size, kPEFileAlign);
        put32(out, h + 16, rawLen);
        put32(out, h + 20, raw);
        put32(out, h + 36, sec.characteristics);
        std::copy(sec.contents, sec.contents + sec.size, out.begin() + raw);
        raw += rawLen;
    }
    return out;
}

}  // namespace mivo::link
