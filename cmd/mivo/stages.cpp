#include "ast/ast.h"
#include "cmd/mivo/commands.h"
#include "parser/parser.h"

namespace mivo::cli {

support::Error writeSyntaxTree(const lexer::Tokens& tokens, std::FILE* out) {
    // Two passes, each holding one top-level item's nodes at a time: the first finds the error
    // that leaves the listing unwritten, the second lists. The tree of a large file would take
    // many times the file's size.
    if (support::Error err = parser::ParseEach(tokens, [](const ast::Node&) {})) return err;
    ast::Lister list(out);
    support::Error err = parser::ParseEach(tokens, [&](const ast::Node& n) { list.Item(n); });
    list.Finish();
    return err;
}

}  // namespace mivo::cli
