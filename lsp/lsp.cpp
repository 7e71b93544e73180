#include "lsp/lsp.h"

namespace mivo::lsp {

bool Serve(std::FILE*, std::FILE*) {
    std::fputs("mivo: the language server is not built yet\n", stderr);
    return false;
}

}  // namespace mivo::lsp
