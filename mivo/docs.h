#pragma once
// The manual's pages, carried inside the program: every file of the folder docs/ with its
// path inside that folder ("README.md", "language/maps.md").
#include <span>
#include <string_view>

namespace mivo {

struct EmbeddedFile {
    std::string_view path;
    std::string_view content;
};

std::span<const EmbeddedFile> Docs();

}  // namespace mivo
