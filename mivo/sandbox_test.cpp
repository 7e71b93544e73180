/*
 * Checks how the sandbox reports what it refuses: SandboxPlace must find the position of the
 * refused word in the source, and Sandboxed must stop at an import before anything is compiled.
 */
#include <gtest/gtest.h>

#include "mivo/frontend.h"

namespace mivo {
namespace {

// A refusal without a position of its own goes to the first word that names what was
// refused, in source order whichever word it is, or to 1:1.
TEST(SandboxPlace, FirstNamingWord) {
    const std::string source =
        "x: int = 1\n"
        "// file folder in a comment are no words\n"
        "d: folder = folder(\"/tmp\")\n"
        "s: str = \"file\"\n"
        "f: file = file(\"a\")\n"
        "n: int = 2\n";
    struct Case {
        std::string message, want;
    };
    const Case cases[] = {
        {"files and folders aren't available in the playground", "app.mivo:3:4"},
        {"the network isn't available in the playground (tcp, http, grpc, databases)",
         "app.mivo:1:1"},
        {"running other programs isn't available in the playground (shell)", "app.mivo:1:1"},
        {"something else", "app.mivo:1:1"},
    };
    for (const Case& c : cases) EXPECT_EQ(SandboxPlace("app.mivo", source, c.message), c.want);
    EXPECT_EQ(SandboxPlace("dir/app.mivo", "a: int = 1\nshell: int = 2\n",
                           "running other programs isn't available in the playground (shell)"),
              "dir/app.mivo:2:1");
}

TEST(Sandboxed, RefusesImportsAnywhere) {
    struct Case {
        std::string source, want;
    };
    // The second import sits two strings deep, and its column 19 still counts from the start of
    // the line in the file. An empty want means that the program is accepted.
    const Case cases[] = {
        {"import \"lib\"\n",
         "1:1: import isn't available in the playground: a program here is one file"},
        {"x: int = 1\nprint(\"${x} ${\"${(import \"lib\").y}\"}\")\n",
         "2:19: import isn't available in the playground: a program here is one file"},
        {"print(1)\n", ""},
    };
    for (const Case& c : cases) {
        auto program = Sandboxed("/nonexistent/app.mivo", c.source);
        EXPECT_EQ(program ? std::string() : program.error().Message(), c.want) << c.source;
    }
}

}  // namespace
}  // namespace mivo
