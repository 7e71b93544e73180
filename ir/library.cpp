// The table of library modules over the embedded texts of lib/.
#include "ir/library.h"

#include <algorithm>
#include <cstddef>

namespace mivo::ir {

// Written by the build (cmake/embed.cmake) from the files of lib/.
struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};
extern const EmbeddedFile libraryFiles[];
extern const size_t libraryFilesCount;

std::optional<std::string_view> EmbeddedLibraryText(std::string_view name) {
    for (size_t i = 0; i < libraryFilesCount; i++) {
        if (libraryFiles[i].name == name) return libraryFiles[i].bytes;
    }
    return std::nullopt;
}

std::vector<std::string> EmbeddedLibraryNames() {
    std::vector<std::string> names;
    for (size_t i = 0; i < libraryFilesCount; i++) names.emplace_back(libraryFiles[i].name);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

struct tableEntry {
    std::string_view name;
    std::vector<std::string_view> parts;
};

// The fixed order of the library modules. A module takes its place once its text is in lib/;
// fmath.mivo is joined to two of them.
const tableEntry kOrder[] = {
    {"dates.mivo", {}},
    {"net.mivo", {}},
    {"http.mivo", {"h2.mivo", "grpc.mivo"}},
    {"env.mivo", {}},
    {"uuid.mivo", {}},
    {"db.mivo", {}},
    {"tls.mivo", {}},
    {"wait.mivo", {}},
    {"lists.mivo", {}},
    {"fill.mivo", {}},
    {"shell.mivo", {}},
    {"zip.mivo", {}},
    {"float.mivo", {"fmath.mivo"}},
    {"folder.mivo", {}},
    {"vec.mivo", {}},
    {"csv.mivo", {}},
    {"html.mivo", {"htmldata.mivo"}},
    {"qmat.mivo", {"fmath.mivo"}},
};

LibraryTable standardTable() {
    LibraryTable table;
    for (const tableEntry& e : kOrder) {
        auto text = EmbeddedLibraryText(e.name);
        if (!text) continue;
        LibraryText lib{std::string(e.name), *text, {}};
        bool whole = true;
        for (std::string_view part : e.parts) {
            auto partText = EmbeddedLibraryText(part);
            if (!partText) {
                whole = false;
                break;
            }
            lib.parts.emplace_back(std::string(part), *partText);
        }
        if (whole) table.push_back(std::move(lib));
    }
    return table;
}

}  // namespace

const LibraryTable& StandardLibrary() {
    static const LibraryTable table = standardTable();
    return table;
}

}  // namespace mivo::ir
