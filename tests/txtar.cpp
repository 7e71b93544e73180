/*
 * Splits a text into named sections in one pass over its lines. Lines go to the archive's comment
 * until a header redirects them to a new section. Lookup scans in order, so the first of two equal
 * names wins.
 */
#include "tests/txtar.h"

namespace mivo::tests {

namespace {

// A line "-- name --" gives the name; anything else gives an empty view.
std::string_view sectionName(std::string_view line) {
    // Seven is the shortest header, "-- a --"; in "-- --" the markers would share a blank and
    // size() - 6 would wrap.
    if (line.size() < 7 || !line.starts_with("-- ") || !line.ends_with(" --")) return {};
    std::string_view name = line.substr(3, line.size() - 6);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    return name;
}

}  // namespace

const Section* Archive::find(std::string_view name) const {
    for (const Section& s : sections) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

Archive ParseArchive(std::string_view text) {
    Archive archive;
    std::string* into = &archive.comment;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view name = sectionName(line);
        if (!name.empty()) {
            archive.sections.push_back({std::string(name), {}});
            // Taken again after each push_back, which may move the sections.
            into = &archive.sections.back().body;
        } else {
            // Appends the raw line, so a '\r' stripped for the header check stays in the body.
            into->append(text.substr(at, next - at));
            if (end == std::string_view::npos) into->push_back('\n');
        }
        at = next;
    }
    return archive;
}

}  // namespace mivo::tests
