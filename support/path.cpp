/*
 * Resolves paths as text alone: the file system is not asked, so a symlink before a .. is not
 * followed. JoinPath and PathDir cut or glue the text and leave the tidying to CleanPath.
 */
#include "support/path.h"

#include <vector>

namespace mivo::support {

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A .. removes the last kept name. With none left it is dropped at the root, so /../x
            // gives /x, but kept in a relative path such as ../../x.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    if (rooted) out.push_back('/');
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    // Two empty parts give an empty text, not the dot CleanPath would return.
    if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
    if (b.empty()) return CleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return CleanPath(joined);
}

std::string PathDir(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // Keeps the slash, so /main.mivo gives / and not a dot.
    return CleanPath(path.substr(0, slash + 1));
}

std::string_view PathBase(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.size() == 1) return path;
    return path.substr(slash + 1);
}

}  // namespace mivo::support
