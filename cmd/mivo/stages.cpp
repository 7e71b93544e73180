#include "ast/ast.h"
#include "cmd/mivo/commands.h"
#include "lexer/lexer.h"
#include "parser/parser.h"

namespace mivo::cli {

support::Error writeSyntaxTree(std::string_view source, std::FILE* out) {
    // Two passes, each holding one top-level item's nodes and one piece of its tokens at a
    // time: the first finds the error that leaves the listing unwritten, the second lists. The
    // tree and the token list of a large file would each take many times the file's size.
    {
        lexer::TokenStream check(source);
        if (support::Error err = parser::ParseEach(check, [](const ast::Node&) {})) return err;
    }
    lexer::TokenStream tokens(source);
    ast::Lister list(out);
    support::Error err = parser::ParseEach(tokens, [&](const ast::Node& n) { list.Item(n); });
    list.Finish();
    return err;
}

}  // namespace mivo::cli
