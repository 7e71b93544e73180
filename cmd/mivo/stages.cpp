#include "cmd/mivo/commands.h"

namespace mivo::cli {

support::Result<std::string> syntaxTreeListing(const std::vector<lexer::Token>&) {
    return support::NewError("the parser is not built yet");
}

}  // namespace mivo::cli
