// Tokenize on any bytes: it must end in a token list or a positioned error, and what it
// gives must hang together.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "lexer/lexer.h"
#include "support/utf8.h"

namespace {

using mivo::lexer::Pos;
using mivo::lexer::Token;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "lexer_fuzz: %s\n", what);
        std::abort();
    }
}

// The position just after the last character, counted apart from the lexer.
Pos endOf(std::string_view src) {
    Pos p{1, 1};
    for (size_t i = 0; i < src.size();) {
        if (src[i] == '\n') {
            p.Line++;
            p.Col = 1;
            i++;
        } else {
            i += mivo::support::DecodeRune(src, i).length;
            p.Col++;
        }
    }
    return p;
}

// Every token lies inside the source, in order; the listing line of each can be made; each
// ${...} part ends with its closing token.
void checkList(const mivo::lexer::Tokens& all, std::span<const Token> toks, std::string_view src,
               bool part) {
    check(!toks.empty(), "empty token list");
    const Token& last = toks.back();
    check(last.Kind == mivo::lexer::EOF_, "list does not end with end of file");
    check(all.Text(last) == (part ? "}" : ""), "wrong text on the closing token");
    check(part ? last.End == last.Off + 1 && src[last.Off] == '}' : last.Off == 0 && last.End == 0,
          "offsets on an end-of-file token");
    uint32_t prev = 0;
    Pos prevPos{1, 1};
    for (size_t i = 0; i + 1 < toks.size(); i++) {
        const Token& t = toks[i];
        check(t.Kind > 0 && t.Kind <= mivo::lexer::ARROW, "bad kind");
        check(t.Off >= prev && t.Off < t.End, "offsets out of order");
        check(t.End <= src.size(), "token past the end of the source");
        const Pos at = t.Pos();
        check(at.Line > prevPos.Line || (at.Line == prevPos.Line && at.Col >= prevPos.Col),
              "positions out of order");
        check(t.Kind != mivo::lexer::EOL || t.End == t.Off + 1, "end of line wider than a byte");
        // The raw tokens' texts are the source's own bytes.
        if (t.Kind != mivo::lexer::STRING && t.Kind != mivo::lexer::EOL) {
            check(all.Text(t) == src.substr(t.Off, t.End - t.Off), "text is not the source's");
        }
        check(!all.String(t).empty(), "empty listing line");
        for (size_t k = 0; k < all.PartCount(t); k++) {
            const mivo::lexer::Part p = all.PartAt(t, k);
            check(p.Expr.empty() != p.Text.empty(), "a part is neither text nor expression");
            if (!p.Expr.empty()) checkList(all, p.Expr, src, true);
        }
        prev = t.End;
        prevPos = t.Pos();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view src(reinterpret_cast<const char*>(data), size);
    auto r = mivo::lexer::Tokenize(src);
    const Pos end = endOf(src);
    if (!r) {
        const mivo::lexer::Error* e = r.error().As<mivo::lexer::Error>();
        check(e != nullptr, "the error is not a positioned Error");
        check(!e->Msg.empty(), "empty message");
        check(e->Pos.Line >= 1 && e->Pos.Col >= 1, "error before the start");
        check(e->Pos.Line < end.Line || (e->Pos.Line == end.Line && e->Pos.Col <= end.Col),
              "error past the end");
        return 0;
    }
    checkList(*r, {r->begin(), r->end()}, src, false);
    check(r->Source().data() == src.data() && r->Source().size() == src.size(), "wrong source");
    check(r->back().Pos() == end, "end of file at the wrong position");
    return 0;
}
