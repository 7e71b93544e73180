// The driver's side of the sandbox: a sandboxed program is one file, so any import is refused
// before anything is read, and a run-time refusal without a position of its own is placed at
// the first word of the source that names what was refused.
#include <string_view>
#include <vector>

#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "mivo/frontend.h"
#include "support/format.h"
#include "support/path.h"

namespace mivo {

namespace {

// The first import keyword among the tokens, looking into every ${...} of a string too.
const lexer::Token* firstImport(const lexer::Tokens& all, std::span<const lexer::Token> tokens) {
    for (const lexer::Token& t : tokens) {
        if (t.Kind == lexer::IMPORT) return &t;
        for (size_t i = 0; i < all.PartCount(t); i++) {
            if (const lexer::Token* found = firstImport(all, all.PartAt(t, i).Expr)) return found;
        }
    }
    return nullptr;
}

// The words of the source that name what a refusal message is about, by its beginning.
std::vector<std::string_view> placeWords(std::string_view message) {
    if (message.starts_with("files")) return {"file", "folder", "env"};
    if (message.starts_with("the network")) return {"tcp", "http", "grpc", "db"};
    if (message.starts_with("running")) return {"shell"};
    return {};
}

}  // namespace

support::Result<ir::Program> Sandboxed(const std::string& path, const std::string& source) {
    auto tokens = lexer::Tokenize(source);
    if (!tokens) return tokens.error();
    if (const lexer::Token* import = firstImport(*tokens, {tokens->begin(), tokens->end()})) {
        return lexer::Errorf(
            import->Pos(), "import isn't available in the playground: a program here is one file");
    }
    // Nothing beside the program is read either: a main file named x_test.mivo would
    // otherwise compile x.mivo beside it as its module under test.
    const ReadFunc readNothing = [](const std::string& file) -> support::Result<std::string> {
        return support::NewError(support::Format("%s: not read in the playground", file));
    };
    return FrontendToRun(path, source, readNothing);
}

std::string SandboxPlace(const std::string& path, const std::string& source,
                         const std::string& message) {
    const std::vector<std::string_view> words = placeWords(message);
    auto tokens = lexer::Tokenize(source);
    if (tokens && !words.empty()) {
        for (const lexer::Token& t : tokens.value()) {
            if (t.Kind != lexer::IDENT) continue;
            for (std::string_view w : words) {
                if (tokens->Text(t) == w) return support::Format("%s:%d:%d", path, t.Line, t.Col);
            }
        }
    }
    return path + ":1:1";
}

}  // namespace mivo
