// The Unicode tables of the case and category routines, taken from package ucat.
#include "codegen/runtime/text.h"

namespace mivo::codegen {

std::vector<uint64_t> caseTable(bool) {
    Faultf("codegen: no Unicode tables yet");
}

const std::vector<uint64_t>& categoryRuns() {
    Faultf("codegen: no Unicode tables yet");
}

std::string categoryNames() {
    Faultf("codegen: no Unicode tables yet");
}

}  // namespace mivo::codegen
