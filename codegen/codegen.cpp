#include "codegen/codegen.h"

#include <atomic>
#include <vector>

#include "support/format.h"

namespace mivo::codegen {

namespace {
std::atomic<bool> memoryCheck{false};
}  // namespace

support::Result<assembler::Program> Generate(const ir::Program&, const std::string& target) {
    static const std::vector<std::string> supported = {"linux", "windows"};
    if (target != "linux" && target != "windows") {
        return support::NewError(
            support::Format("unknown target %q (supported: %v)", target, supported));
    }
    return support::NewError("codegen: the code generator is not built yet");
}

void SetMemoryCheck() { memoryCheck = true; }
bool MemoryCheck() { return memoryCheck; }

}  // namespace mivo::codegen
