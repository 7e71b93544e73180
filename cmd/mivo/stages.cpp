#include "ast/ast.h"
#include "cmd/mivo/commands.h"
#include "parser/parser.h"

namespace mivo::cli {

support::Error writeSyntaxTree(const lexer::Tokens& tokens, std::FILE* out) {
    auto tree = parser::Parse(tokens);
    if (!tree) return tree.error();
    ast::Dump(tree.value(), out);
    return {};
}

}  // namespace mivo::cli
