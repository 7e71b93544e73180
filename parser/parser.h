#pragma once
// The parser: a file's token list becomes its syntax tree, or the first positioned error.
#include <functional>
#include <vector>

#include "ast/ast.h"
#include "lexer/token.h"
#include "support/result.h"

namespace mivo::lexer {
class TokenStream;
}  // namespace mivo::lexer

namespace mivo::parser {

// How deep code may nest: blocks inside blocks, parentheses, brackets, operands of operators,
// chains of calls, fields and operators, types inside types. Past it the parse fails with a
// positioned error, so no input can exhaust the stack, and every tree the parser returns is
// at most a few times this high: later stages may walk trees recursively.
inline constexpr int kMaxNesting = 1000;

// The Program of one file, or the first Error (lexer/errors.h) with its position. toks is
// what Tokenize returns: it ends with the end-of-file token. The Program owns every node and
// keeps nothing of toks.
support::Result<ast::Program> Parse(const lexer::Tokens& toks);

// Parses toks as Parse does, but hands each import and top-level statement to each as soon as
// it is read and frees its nodes when each returns, so the tree never stands whole. Gives the
// error Parse would give; the items before it have been handed out by then.
support::Error ParseEach(const lexer::Tokens& toks,
                         const std::function<void(const ast::Node&)>& each);

// Parse and ParseEach over a stream's tokens, which need never stand whole: the same tree and
// items, and the same error (a token error anywhere in the source before any parse error).
support::Result<ast::Program> Parse(lexer::TokenStream& stream);
support::Error ParseEach(lexer::TokenStream& stream,
                         const std::function<void(const ast::Node&)>& each);

}  // namespace mivo::parser
