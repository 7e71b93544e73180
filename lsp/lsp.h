#pragma once
#include <cstdio>

namespace mivo::lsp {

// Serves the language server protocol until the input ends or exit comes; true when a
// shutdown request came first.
bool Serve(std::FILE* input, std::FILE* output);

}  // namespace mivo::lsp
