// A lexical colouring of one line of mivo code: comments, strings, numbers and keywords.
#include <set>

#include "doc/render.h"

namespace mivo::doc {

namespace {

// std::less<> lets contains() in highlight() compare a string_view with the stored strings
// directly, without building a std::string for every word.
const std::set<std::string, std::less<>> keywords = {"if",   "else", "try",    "throw",  "skip",
                                                     "stop", "fn",   "return", "import", "pub",
                                                     "lock", "obj",  "as"};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

void colored(std::string& out, std::string_view text, std::string_view seq) {
    out += seq;
    out += text;
    out += kReset;
}

}  // namespace

std::string highlight(std::string_view line) {
    std::string out;
    size_t p = 0;
    while (p < line.size()) {
        const char c = line[p];
        // The rest of the line goes out as one piece, so quotes and digits after the slashes get
        // no colour of their own. Slashes inside a string never reach this test, since the string
        // branch steps over them.
        if (c == '/' && p + 1 < line.size() && line[p + 1] == '/') {
            colored(out, line.substr(p), kDim);
            break;
        }
        size_t end = p + 1;
        if (c == '"') {
            while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, line.size());
            colored(out, line.substr(p, end - p), kString);
        } else if (isDigit(c)) {
            while (end < line.size() &&
                   (isDigit(line[end]) || line[end] == '.' || line[end] == 'x' ||
                    (line[end] >= 'A' && line[end] <= 'F'))) {
                end++;
            }
            colored(out, line.substr(p, end - p), kNumber);
        } else if (isLetter(c)) {
            while (end < line.size() && (isLetter(line[end]) || isDigit(line[end]))) end++;
            const std::string_view w = line.substr(p, end - p);
            if (keywords.contains(w)) {
                colored(out, w, kHeading);
            } else {
                out += w;
            }
        } else {
            out += c;
        }
        p = end;
    }
    return out;
}

}  // namespace mivo::doc
