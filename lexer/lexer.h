#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lexer/errors.h"
#include "lexer/token.h"
#include "support/result.h"

namespace mivo::lexer {

// The whole token list of one source file, ending with exactly one end-of-file token, or the
// first error (an Error, see errors.h). The source must outlive the tokens: their texts are
// views into it.
support::Result<Tokens> Tokenize(std::string_view source);

}  // namespace mivo::lexer
