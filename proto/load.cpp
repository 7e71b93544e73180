// Loading a .proto file with everything it imports: files from the first file's folder, and
// the well-known types from the texts mivo carries.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/gen.h"
#include "support/format.h"

namespace mivo::proto {

extern const EmbeddedFile wellKnownFiles[];
extern const size_t wellKnownFilesCount;

namespace {

constexpr std::string_view kWellKnownPrefix = "google/protobuf/";

// An import is a relative path that stays inside the first file's folder: whatever a .proto
// file says, loading it reads and writes nothing outside that folder.
bool insideFolder(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\\') != std::string_view::npos) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    // A drive letter makes a path absolute on Windows.
    if (path.size() >= 2 && path[1] == ':') return false;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == path.size()) return true;
        start = slash + 1;
    }
}

struct loader {
    const std::string& dir;
    const ReadFunc& read;
    Loaded out;

    // Loads one file unless it is loaded; gives the new file, or null.
    support::Result<File*> step(const std::string& name, const std::string& importer) {
        if (out.byName.contains(name)) return static_cast<File*>(nullptr);
        if (!importer.empty() && !insideFolder(name)) {
            return support::NewError(support::Format(
                "%s: import %q: an import is a path inside the folder of the first file (no "
                "leading /, backslash, NUL, or empty, . or .. part)",
                importer, name));
        }
        std::string text;
        if (WellKnown(name)) {
            const std::string_view* builtIn = WellKnownText(name);
            if (!builtIn) {
                auto msg = support::Format(
                    "%s isn't one of the well-known types Mivo has (any, api, duration, empty, "
                    "field_mask, source_context, struct, timestamp, type, wrappers)",
                    name);
                if (importer.empty()) return support::NewError(msg);
                return support::NewError(support::Format("%s: import %q: %s", importer, name, msg));
            }
            text = std::string(*builtIn);
        } else {
            auto bytes = read(dir + "/" + name);
            if (!bytes) {
                if (importer.empty()) return bytes.error();
                return support::NewError(
                    support::Format("%s: import %q: %s", importer, name, bytes.error().Message()));
            }
            text = std::move(bytes.value());
        }
        auto parsed = Parse(name, text);
        if (!parsed) return parsed.error();
        std::shared_ptr<File> file(std::move(parsed.value()));
        out.byName.emplace(name, file);
        out.files.push_back(file);
        return file.get();
    }

    // Depth first, a file before its imports, with a stack of its own: a long chain of
    // imports is no deep recursion.
    support::Error all(const std::string& first) {
        auto root = step(first, "");
        if (!root) return root.error();
        std::vector<std::pair<const File*, size_t>> stack = {{root.value(), 0}};
        while (!stack.empty()) {
            auto& [file, next] = stack.back();
            if (next == file->Imports.size()) {
                stack.pop_back();
                continue;
            }
            const size_t at = next++;
            const std::string& imp = file->Imports[at];
            // Each file becomes a Mivo module that imports the modules of its imports, and
            // those can't lead back to a module still being loaded.
            for (size_t i = 0; i < stack.size(); i++) {
                if (stack[i].first->Name != imp) continue;
                std::string chain;
                for (size_t k = i; k < stack.size(); k++) chain += stack[k].first->Name + " -> ";
                chain += imp;
                const Pos pos = at < file->ImportsAt.size() ? file->ImportsAt[at] : Pos{};
                return support::MakeError<Error>(file->Name, pos, "circular import: " + chain);
            }
            auto loaded = step(imp, file->Name);
            if (!loaded) return loaded.error();
            if (loaded.value()) stack.emplace_back(loaded.value(), 0);
        }
        return {};
    }
};

}  // namespace

bool WellKnown(std::string_view name) {
    return name.starts_with(kWellKnownPrefix);
}

const std::string_view* WellKnownText(std::string_view name) {
    if (!WellKnown(name)) return nullptr;
    name.remove_prefix(kWellKnownPrefix.size());
    for (size_t i = 0; i < wellKnownFilesCount; i++) {
        if (wellKnownFiles[i].name == name) return &wellKnownFiles[i].bytes;
    }
    return nullptr;
}

support::Result<Loaded> Load(const std::string& folder, const std::string& name,
                             const ReadFunc& read) {
    loader l{folder, read, {}};
    if (auto err = l.all(name)) return err;
    return std::move(l.out);
}

}  // namespace mivo::proto
