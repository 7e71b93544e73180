#pragma once
// The sub-commands that parse their own arguments.
#include <cstdio>
#include <string>
#include <string_view>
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

// Writes the `mivo ast` listing of a source text to out as it is made, or gives its first
// token or parse error with nothing written.
support::Error writeSyntaxTree(std::string_view source, std::FILE* out);

}  // namespace mivo::cli
