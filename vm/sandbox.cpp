#include "vm/sandbox.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace mivo::vm {

namespace {

// The path's elements with empty and "." ones dropped, or nothing when one is "..".
std::optional<std::vector<std::string_view>> cleanElements(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(i, slash - i);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        i = slash + 1;
    }
    return parts;
}

std::string joinElements(const std::vector<std::string_view>& parts, size_t n) {
    std::string out;
    for (size_t k = 0; k < n; k++) {
        out += '/';
        out += parts[k];
    }
    return out.empty() ? "/" : out;
}

// The path with every link resolved. A path whose end does not exist yet resolves its
// deepest existing folder and keeps the rest, so asking whether a zone exists still works.
std::optional<std::string> resolve(const std::vector<std::string_view>& parts) {
    for (size_t n = parts.size() + 1; n-- > 0;) {
        const std::string prefix = joinElements(parts, n);
        char buf[PATH_MAX];
        if (::realpath(prefix.c_str(), buf) != nullptr) {
            std::string out = buf;
            for (size_t k = n; k < parts.size(); k++) {
                if (out != "/") out += '/';
                out += parts[k];
            }
            return out;
        }
        if (errno != ENOENT) return std::nullopt;
    }
    return std::nullopt;
}

bool under(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) &&
           path[folder.size()] == '/';
}

}  // namespace

Refusal RefusalOf(uint8_t op) {
    return op < ir::kOpCount ? ir::kOps[op].sandbox : Refusal::None;
}

std::string_view RefusalMessage(Refusal r) {
    switch (r) {
        case Refusal::Files:
        case Refusal::FilesButZones:
            return "files and folders aren't available in the playground";
        case Refusal::Network:
            return "the network isn't available in the playground (tcp, http, grpc, databases)";
        case Refusal::Programs:
            return "running other programs isn't available in the playground (shell)";
        default:
            return "";
    }
}

std::optional<std::string> TimeZoneReadIn(std::string_view path, std::string_view zoneFolder,
                                          std::string_view localtime) {
#ifdef _WIN32
    // Windows paths never match the Unix names below, so nothing is let through there.
    (void)path, (void)zoneFolder, (void)localtime;
    return std::nullopt;
#else
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    auto parts = cleanElements(path);
    if (!parts) return std::nullopt;
    const std::string clean = joinElements(*parts, parts->size());
    const bool isLocaltime = clean == localtime;
    if (!isLocaltime && !under(clean, zoneFolder)) return std::nullopt;
    // The clean path may still run through a link out of the zone folder (Debian's
    // zoneinfo/posix/Europe points at ../Europe, and a link could point anywhere).
    auto zoneParts = cleanElements(zoneFolder);
    if (!zoneParts) return std::nullopt;
    const std::string zoneRoot = resolve(*zoneParts).value_or(std::string(zoneFolder));
    auto resolved = resolve(*parts);
    if (!resolved) return std::nullopt;
    if (under(*resolved, zoneRoot)) return resolved;
    // A local-time file that is a plain file of its own rather than a link into the zones.
    if (isLocaltime && *resolved == clean) return resolved;
    return std::nullopt;
#endif
}

std::optional<std::string> TimeZoneRead(std::string_view path) {
    return TimeZoneReadIn(path, "/usr/share/zoneinfo", "/etc/localtime");
}

}  // namespace mivo::vm
