#include "mivo/docs.h"

#include <cstddef>

namespace mivo {

// The table that the build writes from the files of docs/ (cmake/embed.cmake).
extern const EmbeddedFile docFiles[];
extern const size_t docFilesCount;

std::span<const EmbeddedFile> Docs() {
    return {docFiles, docFilesCount};
}

}  // namespace mivo
