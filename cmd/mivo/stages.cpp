#include "ast/ast.h"
#include "cmd/mivo/commands.h"
#include "parser/parser.h"

namespace mivo::cli {

support::Result<std::string> syntaxTreeListing(const lexer::Tokens& tokens) {
    auto tree = parser::Parse(tokens);
    if (!tree) return tree.error();
    return ast::Dump(tree.value());
}

}  // namespace mivo::cli
