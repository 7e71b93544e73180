#pragma once
// The archive form of program tests: "-- name --" lines open sections of one text.
#include <string>
#include <string_view>
#include <vector>

namespace mivo::tests {

struct Section {
    std::string name;
    std::string body;
};

struct Archive {
    std::string comment;  // text before the first section
    std::vector<Section> sections;

    const Section* find(std::string_view name) const;
};

Archive ParseArchive(std::string_view text);

}  // namespace mivo::tests
