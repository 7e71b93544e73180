#include "mivo/frontend.h"

namespace mivo {

support::Result<ir::Program> Frontend(const std::string&, const std::string&) {
    return support::NewError("the compiler is not built yet");
}

support::Result<ir::Program> Sandboxed(const std::string&, const std::string&) {
    return support::NewError("the compiler is not built yet");
}

support::Result<std::string> Build(const ir::Program&, const std::string&) {
    return support::NewError("the code generator is not built yet");
}

std::string SandboxPlace(const std::string&, const std::string&, const std::string&) {
    return "";
}

}  // namespace mivo
