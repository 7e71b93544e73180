#include "mivo/docs.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ir/startup.h"

namespace mivo {
namespace {

std::string_view page(std::string_view path) {
    for (const EmbeddedFile& f : Docs()) {
        if (f.path == path) return f.content;
    }
    return {};
}

// The names between backquotes in the paragraph that follows the line holding the marker.
std::vector<std::string> namesAfter(std::string_view text, std::string_view marker) {
    std::vector<std::string> names;
    size_t at = text.find(marker);
    if (at == std::string_view::npos) return names;
    at = text.find("\n\n", at);
    if (at == std::string_view::npos) return names;
    const size_t start = at + 2;
    const size_t end = std::min(text.find("\n\n", start), text.size());
    const std::string_view para = text.substr(start, end - start);
    for (size_t open = para.find('`'); open != std::string_view::npos;) {
        const size_t close = para.find('`', open + 1);
        if (close == std::string_view::npos) break;
        names.emplace_back(para.substr(open + 1, close - open - 1));
        open = para.find('`', close + 1);
    }
    return names;
}

// The manual lists every name a program can't declare, in the compiler's own order, so that the
// list can't fall behind the compiler.
TEST(Docs, BuiltInNamesAreTheCompilersReservedNames) {
    const std::string_view basics = page("language/basics.md");
    ASSERT_FALSE(basics.empty());
    EXPECT_EQ(namesAfter(basics, "these are all the names a program can't declare"),
              ir::Startup().ReservedNames);
}

}  // namespace
}  // namespace mivo
