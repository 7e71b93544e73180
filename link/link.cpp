#include "link/link.h"

#include "support/format.h"

namespace mivo::link {

using support::Format;
using support::NewError;

support::Result<SymbolTable> symbols(const assembler::Program& program, uint64_t textBase,
                                     uint64_t dataBase) {
    const auto& labels = program.Text.Labels;
    const auto& syms = program.Data.Syms;
    SymbolTable table;
    // The PE writer adds its import cells afterwards; room for a few of them saves a rehash.
    table.reserve(labels.size() + syms.size() + 64);
    for (const auto& [name, offset] : labels) table.emplace(name, textBase + uint64_t(offset));
    for (const auto& [name, offset] : syms) {
        if (!table.emplace(name, dataBase + uint64_t(offset)).second) {
            return NewError(Format("link: %q is both a code label and a data symbol", name));
        }
    }
    return table;
}

support::Result<Bytes> patch(const assembler::Program& program, uint64_t textBase,
                             const SymbolTable& table) {
    const auto& text = program.Text;
    Bytes code(text.Code.begin(), text.Code.end());
    for (const auto& fixup : text.Fixups) {
        // Finish only makes fixups inside the code; one outside it would be a fault of the
        // assembler, refused here rather than written past the end of the copy.
        if (fixup.Offset < 0 || uint64_t(fixup.Offset) + 4 > code.size()) {
            return NewError(Format("link: fixup of %q at offset %d lies outside the code",
                                   fixup.Sym, fixup.Offset));
        }
        auto it = table.find(fixup.Sym);
        if (it == table.end()) return NewError(Format("link: undefined symbol %q", fixup.Sym));
        uint64_t fieldEnd = textBase + uint64_t(fixup.Offset) + uint64_t(fixup.Size);
        int64_t rel = int64_t(it->second - fieldEnd);
        if (rel < INT32_MIN || rel > INT32_MAX) {
            return NewError(Format("link: %q is too far away", fixup.Sym));
        }
        internal::put32(code, size_t(fixup.Offset), uint32_t(int32_t(rel)));
    }
    return code;
}

}  // namespace mivo::link
