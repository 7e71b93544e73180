#include "vm/vm.h"

namespace mivo::vm {

support::Error RunWith(const ir::Program&, const std::vector<std::string>&, std::FILE*,
                       std::FILE*) {
    return support::NewError("the interpreter is not built yet");
}

support::Error RunSandboxed(const ir::Program&, std::FILE*, std::FILE*,
                            const std::function<std::string(const std::string&)>&) {
    return support::NewError("the interpreter is not built yet");
}

}  // namespace mivo::vm
