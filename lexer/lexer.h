#pragma once
#include <memory>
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

// Extra of the end-of-file token that closes a window of a TokenStream before the end of
// the source: more tokens follow once the stream is asked for them.
inline constexpr uint32_t kMark = UINT32_MAX;
inline bool IsMark(const Token& t) {
    return t.Kind == EOF_ && t.Extra == kMark;
}

// The same tokens as Tokenize gives, read a piece at a time into a window that is used again
// and again, so reading a large file touches only as much memory as one piece (or one
// top-level statement, when that is larger) takes. A piece ends after an end of line outside
// every bracket and brace once it holds at least `piece` tokens. The window ends with an
// end-of-file token: the real one at the end of the source, or a mark (IsMark) where the next
// piece goes. An error ends the stream; the window then ends where the failed piece began,
// with a plain end-of-file token. The source must outlive the stream.
class TokenStream {
  public:
    // Small enough that a piece's tokens take a few pages: on a first run every fresh page
    // costs more than scanning it, and the parser's window grows to a whole top-level item
    // whatever the piece.
    static constexpr size_t kPiece = 512;
    explicit TokenStream(std::string_view source, size_t piece = kPiece);
    ~TokenStream();
    TokenStream(const TokenStream&) = delete;
    TokenStream& operator=(const TokenStream&) = delete;

    // The tokens read so far and not let go of; the window never moves, and every token in
    // it stays where it is until Next.
    const Tokens& Window() const { return toks_; }
    // Whether the window ends with the source's end of file or the stream has failed.
    bool Done() const;
    // Reads the next piece after the tokens the window holds, in the mark's place.
    support::Error More();
    // Lets go of every token in the window and reads the next piece into it; the first error
    // again once the stream is done.
    support::Error Next();

  private:
    struct State;
    Tokens toks_;
    std::unique_ptr<State> state_;
};

}  // namespace mivo::lexer
