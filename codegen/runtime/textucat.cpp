// The Unicode tables of the case and category routines, copied from package ucat, which the
// interpreter answers the same methods from.
#include "codegen/runtime/text.h"
#include "ucat/ucat.h"

namespace mivo::codegen {

std::vector<uint64_t> caseTable(bool upper) {
    const std::span<const uint64_t> table = upper ? ucat::UpperTable() : ucat::LowerTable();
    return {table.begin(), table.end()};
}

const std::vector<uint64_t>& categoryRuns() {
    static const std::vector<uint64_t> runs(ucat::Table().begin(), ucat::Table().end());
    return runs;
}

std::string categoryNames() {
    std::string names;
    for (std::string_view name : ucat::Names) names += name;
    return names;
}

}  // namespace mivo::codegen
