/*
 * Reads messages from a stream, each framed as header lines, an empty line and a body of announced
 * length. Next takes header lines one by one through line, remembers the Content-Length among
 * them, and at the empty line reads exactly that many bytes. Limits on line length, line count and
 * body size bound what one message can take up. After an error the stream stays where reading
 * stopped; nothing searches for the next message.
 */
#include "lsp/framing.h"

#include <charconv>
#include <string_view>

#include "support/format.h"
#include "support/utf8.h"

namespace mivo::lsp {

namespace {

std::string_view trimBlank(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); k++) {
        char x = a[k], y = b[k];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// False means the input ended before the line's first byte; an end after that is an error. True
// with an empty out is the blank line that closes the headers.
support::Result<bool> FrameReader::line(std::string& out) {
    out.clear();
    for (;;) {
        const int c = std::fgetc(in_);
        if (c == EOF) {
            if (out.empty()) return false;
            return support::NewError("lsp: the input ended inside a header");
        }
        if (c == '\n') break;
        if (out.size() >= kMaxHeaderLine) {
            return support::NewError("lsp: a header line longer than the limit");
        }
        out.push_back(static_cast<char>(c));
    }
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return true;
}

support::Result<std::string> FrameReader::Next() {
    // Stays -1 until a length is seen; if the header is repeated, the last one counts.
    int64_t length = -1;
    std::string header;
    for (size_t lines = 0;; lines++) {
        if (lines >= kMaxHeaderLines) return support::NewError("lsp: too many header lines");
        auto got = line(header);
        if (!got) return got.error();
        if (!got.value()) return support::NewError("lsp: the input ended");
        if (header.empty()) break;
        const size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        if (!EqualFold(trimBlank(std::string_view(header).substr(0, colon)), "Content-Length")) {
            continue;
        }
        std::string_view value = trimBlank(std::string_view(header).substr(colon + 1));
        // from_chars accepts a minus sign but no plus, so a plus is removed first.
        if (!value.empty() && value.front() == '+') value.remove_prefix(1);
        int64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // Parsing stops at the first non-digit, so "12x" is refused because end falls short of the
        // value's end.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
            return support::NewError(
                support::Format("lsp: Content-Length %q is not a number", std::string(value)));
        }
        length = n;
    }
    if (length < 0) return support::NewError("lsp: a message without Content-Length");
    if (length > kMaxBody) {
        return support::NewError(
            support::Format("lsp: a message of %d bytes, more than the limit", length));
    }
    // The body grows as its bytes come, so a length announced in vain costs nothing.
    std::string body;
    char chunk[1 << 16];
    while (static_cast<int64_t>(body.size()) < length) {
        // Never asks for bytes past the body, which belong to the next message: a length of 100000
        // is read as at most 65536 and then the rest.
        const size_t want =
            std::min<size_t>(sizeof chunk, static_cast<size_t>(length) - body.size());
        const size_t got = std::fread(chunk, 1, want, in_);
        if (got == 0) return support::NewError("lsp: the input ended inside a message");
        body.append(chunk, got);
    }
    return body;
}

}  // namespace mivo::lsp
