/*
 * Checks the path functions on plain strings, with no files made: folded slashes, .. at the root
 * and above a relative start, joins that climb out of a folder, and the split into directory and
 * last element.
 */
#include "support/path.h"

#include <gtest/gtest.h>

namespace mivo::support {
namespace {

TEST(Path, CleanAndJoin) {
    struct Case {
        std::string got, want;
    } cases[] = {
        {CleanPath(""), "."},
        {CleanPath("a//b/./c/.."), "a/b"},
        {CleanPath("/../x"), "/x"},
        {CleanPath("../../x"), "../../x"},
        {JoinPath(".", "lib/util.mivo"), "lib/util.mivo"},
        {JoinPath("src", "../lib/u.mivo"), "lib/u.mivo"},
        {JoinPath("/work/app", "x.mivo"), "/work/app/x.mivo"},
        {PathDir("main.mivo"), "."},
        {PathDir("a/b/main.mivo"), "a/b"},
        {PathDir("/main.mivo"), "/"},
        {std::string(PathBase("my.tools/app")), "app"},
        {std::string(PathBase("app.mivo")), "app.mivo"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace mivo::support
