// The editor counts lines from 0 and characters in UTF-16 code units and names files by URI;
// the compiler counts lines and columns from 1, columns in code points, and names files by
// path. Every conversion between the two is here.
#include <algorithm>
#include <cctype>

#include "lsp/server.h"
#include "support/path.h"
#include "support/utf8.h"

namespace mivo::lsp {

// Translates between the editor's view of a text and the compiler's. A request comes in through
// place(), which resolves the URI, copies the open document and walks the line to a code point
// column; results go out through pieceAt or span, which turn a compiler position into a range, and
// toJSON. Both ways rest on splitLines, which cuts at line feeds only, and on the width of a
// character in UTF-16. Ranges leave out a carriage return at the line's end, while incoming
// positions may count it.
json toJSON(const rng& r) {
    return {{"start", {{"line", r.Start.Line}, {"character", r.Start.Character}}},
            {"end", {{"line", r.End.Line}, {"character", r.End.Character}}}};
}

// A text with n line feeds gives n + 1 lines, so the result has at least one, even for an empty
// text. The views point into text and hold only as long as it does.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

// Decodes to code points, so that an index is a compiler column less one. Invalid bytes become
// U+FFFD.
std::u32string runes(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t k = 0; k < text.size();) {
        const support::Decoded d = support::DecodeRune(text, k);
        out.push_back(d.rune);
        k += d.length;
    }
    return out;
}

std::u32string lineRunes(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return runes(line);
}

// Undoes runes() for valid text; bytes that were invalid come back as the replacement character,
// not as they were.
std::string utf8(std::u32string_view rs) {
    std::string out;
    for (char32_t c : rs) support::AppendRune(out, c);
    return out;
}

// A code point from 0x10000 up takes a surrogate pair in UTF-16 and counts two.
int64_t units(std::u32string_view rs) {
    int64_t n = 0;
    for (char32_t c : rs) n += c >= 0x10000 ? 2 : 1;
    return n;
}

// Everything beyond ASCII counts as part of a word, letters and symbols alike.
bool wordChar(char32_t c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c >= 0x80;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes outside this set are escaped by pathURI. The slash and the colon are kept so that folders
// and drive letters stay readable as such.
bool keptInURI(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> uriPath(std::string_view uri) {
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme(uri.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return std::nullopt;
    std::string_view rest = uri.substr(colon + 1);
    // Drops the host with its slashes: `//host/work/a` leaves `/work/a`, and a host without a path
    // leaves nothing, which is refused below.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Cut before the escapes are decoded, so that an escaped # or ? in a file name stays part of
    // the name.
    if (const size_t end = rest.find_first_of("?#"); end != std::string_view::npos) {
        rest = rest.substr(0, end);
    }
    std::string path;
    for (size_t k = 0; k < rest.size(); k++) {
        if (rest[k] != '%') {
            path.push_back(rest[k]);
            continue;
        }
        // Both hex digits must be there: a path that ends in `%2` is refused.
        if (k + 2 >= rest.size()) return std::nullopt;
        const int hi = hexValue(rest[k + 1]);
        const int lo = hexValue(rest[k + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For %20 this is 2 * 16 + 0 = 32, the blank.
        path.push_back(static_cast<char>(hi * 16 + lo));
        k += 2;
    }
    // Tested on the decoded path, as a zero byte can come from an escape. Only absolute paths
    // pass.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    // Different spellings of a path come down to one, so they find the same entry in docs.
    return support::CleanPath(path);
}

std::string pathURI(std::string_view path) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    std::string out = "file://";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The bytes are taken as unsigned so that the shift gives a table index from 0 to 15: 0xC3 is
    // written as %C3.
    for (unsigned char c : p) {
        if (keptInURI(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

bool under(std::string_view path, std::string_view folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    // The root ends in the separator itself, so the rule below, which wants a slash after the
    // folder's name, would miss `/a`.
    if (folder == "/") return path.starts_with('/');
    // The slash after the prefix keeps `/wx/a` from counting as inside `/w`.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Gives nothing when a member is missing or of the wrong type, the document is not open, or the
// line is outside the text. The text is a copy, so the caller works on it without the lock.
std::optional<Server::placed> Server::place(const json& params) {
    const json* d = member(params, "textDocument");
    const json* p = member(params, "position");
    if (!d || !p) return std::nullopt;
    const json* line = member(*p, "line");
    const json* character = member(*p, "character");
    if (!line || !character || !line->is_number_integer() || !character->is_number_integer()) {
        return std::nullopt;
    }
    auto path = uriPath(textOf(*d, "uri"));
    if (!path) return std::nullopt;
    placed out;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = docs.find(*path);
        if (it == docs.end()) return std::nullopt;
        out.text = it->second;
    }
    out.path = *path;
    const auto lines = splitLines(out.text);
    const int64_t l = line->get<int64_t>();
    const int64_t want = character->get<int64_t>();
    if (l < 0 || l >= static_cast<int64_t>(lines.size())) return std::nullopt;
    // The carriage return before a line feed stays: it is one more character of the line.
    const std::u32string rs = runes(lines[static_cast<size_t>(l)]);
    int64_t offset = 0;
    size_t walked = 0;
    for (; walked < rs.size(); walked++) {
        // Walks until the wanted units are covered. After an emoji and a blank the offset is 3
        // with two characters walked, which is column 3. An offset inside a surrogate pair lands
        // after the character, one past the end stops at the end, and a negative one gives column
        // 1.
        if (offset >= want) break;
        offset += rs[walked] >= 0x10000 ? 2 : 1;
    }
    out.pos = {static_cast<int32_t>(l + 1), static_cast<int32_t>(walked + 1)};
    return out;
}

// Guesses the range from the text at pos: a string literal, a word or a single character. A
// position outside the text is moved to the nearest line and column, so there is a range for every
// input.
rng pieceAt(std::string_view text, lexer::Pos pos) {
    const auto lines = splitLines(text);
    int64_t li = pos.Line - 1;
    if (li < 0) li = 0;
    if (li >= static_cast<int64_t>(lines.size())) li = static_cast<int64_t>(lines.size()) - 1;
    const std::u32string rs = lineRunes(lines[static_cast<size_t>(li)]);
    int64_t start = pos.Col - 1;
    if (start < 0) start = 0;
    if (start > static_cast<int64_t>(rs.size())) start = static_cast<int64_t>(rs.size());
    size_t s = static_cast<size_t>(start);
    size_t e = s;
    if (s < rs.size()) {
        if (rs[s] == '"') {
            e = s + 1;
            while (e < rs.size()) {
                if (rs[e] == '\\') {
                    // Steps over the escaped character too. A backslash at the line's end carries
                    // e one past it, which the check after the loop corrects.
                    e += 2;
                    continue;
                }
                if (rs[e] == '"') {
                    e++;
                    break;
                }
                e++;
            }
            if (e > rs.size()) e = rs.size();
        } else if (wordChar(rs[s])) {
            while (e < rs.size() && wordChar(rs[e])) e++;
        } else {
            e = s + 1;
        }
    } else if (s > 0) {
        // Past the end of the line the last character is taken; an empty line keeps the empty
        // range.
        s--;
        e = s + 1;
    }
    const std::u32string_view v(rs);
    return {{li, units(v.substr(0, s))}, {li, units(v.substr(0, e))}};
}

// For callers that know the length, in code points. A line outside the text gives an empty range
// at the start, and start and end are held within the line.
rng span(std::string_view text, lexer::Pos pos, int64_t len) {
    const auto lines = splitLines(text);
    if (pos.Line < 1 || pos.Line > static_cast<int64_t>(lines.size())) return {};
    const std::u32string rs = lineRunes(lines[static_cast<size_t>(pos.Line - 1)]);
    const int64_t n = static_cast<int64_t>(rs.size());
    int64_t s = std::clamp<int64_t>(pos.Col - 1, 0, n);
    // A negative length counts as zero, so the end does not come before the start.
    int64_t e = std::min<int64_t>(s + std::max<int64_t>(len, 0), n);
    const std::u32string_view v(rs);
    return {{pos.Line - 1, units(v.substr(0, static_cast<size_t>(s)))},
            {pos.Line - 1, units(v.substr(0, static_cast<size_t>(e)))}};
}

}  // namespace mivo::lsp
