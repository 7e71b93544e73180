#pragma once
// The sub-commands that parse their own arguments.
#include <string>
#include <vector>

#include "lexer/token.h"
#include "support/result.h"

namespace mivo::cli {

// Writes "mivo: " and the message to standard error and exits with status 1.
[[noreturn]] void fail(const std::string& message);

void testCommand(const std::vector<std::string>& args);
void protoCommand(const std::vector<std::string>& args);
void docCommand(const std::vector<std::string>& args);
void getCommand(const std::vector<std::string>& args);

// The `mivo ast` listing of a token list, or the first parse error.
support::Result<std::string> syntaxTreeListing(const lexer::Tokens& tokens);

}  // namespace mivo::cli
