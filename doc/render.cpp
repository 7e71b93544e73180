/*
 * Turns the Markdown of the manual into text for a terminal. Render splits a page into lines,
 * recognises one block at a time and hands it to a renderer, which appends to a shared output
 * string. Running text passes through inlineSpans, words and wrap, so styles are known before
 * lines are broken and escape sequences do not count as columns. The renderer also remembers
 * whether a list is open, because the blank line after a list is written only when something else
 * follows. SeeAlso reuses the same spans to collect the pages a text links to.
 */
#include "doc/render.h"

#include "doc/doc.h"
#include "support/utf8.h"

namespace mivo::doc {

std::string_view trim(std::string_view s) {
    return support::TrimSpace(s);
}

// Removes blanks only; tabs and newlines stay, unlike with trim.
std::string_view trimRight(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// The text after the last newline is an entry too, even when empty: "a\n" gives "a" and "", and an
// empty text gives one empty line. The result therefore has at least one entry.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Reads the text once from left to right. Plain characters gather in buffer, which is flushed
// before a styled span so that the order is kept. A mark without a valid partner stays in the text
// as an ordinary character.
std::vector<span> inlineSpans(std::string_view text) {
    std::vector<span> spans;
    std::string buffer;
    auto flush = [&] {
        if (!buffer.empty()) spans.push_back({std::move(buffer), "", ""});
        buffer.clear();
    };
    // Calls inlineSpans again for the inner text. An inner style wins over the outer one, so code
    // inside bold stays code, while a link puts its page on the spans it encloses.
    auto nested = [&](std::string_view inner, std::string_view style, const std::string* ref) {
        for (span& s : inlineSpans(inner)) {
            if (s.style.empty()) s.style = style;
            if (ref) s.ref = *ref;
            spans.push_back(std::move(s));
        }
    };
    size_t n = 0;
    while (n < text.size()) {
        const char c = text[n];
        // An escaped bar becomes a plain one here, before the other marks are looked at.
        if (c == '\\' && n + 1 < text.size() && text[n + 1] == '|') {
            buffer += '|';
            n += 2;
            continue;
        }
        if (c == '`') {
            const size_t close = text.find('`', n + 1);
            if (close != std::string_view::npos) {
                flush();
                std::string code;
                const std::string_view inner = text.substr(n + 1, close - n - 1);
                for (size_t i = 0; i < inner.size(); i++) {
                    // Drops just the backslash; the next round copies the bar.
                    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '|') continue;
                    code += inner[i];
                }
                spans.push_back({std::move(code), std::string(kCode), ""});
                n = close + 1;
                continue;
            }
        } else if (c == '*' && n + 1 < text.size() && text[n + 1] == '*') {
            const size_t close = text.find("**", n + 2);
            // An empty pair is not bold. For "****" the closing mark is found at n + 2, so one
            // star is kept as text and the scan moves on by one.
            if (close != std::string_view::npos && close > n + 2) {
                flush();
                nested(text.substr(n + 2, close - n - 2), kBold, nullptr);
                n = close + 2;
                continue;
            }
            buffer += '*';
            n++;
            continue;
        } else if (c == '*' && n + 1 < text.size() && text[n + 1] != ' ') {
            const size_t close = text.find('*', n + 1);
            // Blanks next to the marks rule out italics, so the star in "2 * 3" stays a star.
            if (close != std::string_view::npos && close > n + 1 && text[close - 1] != ' ') {
                flush();
                spans.push_back(
                    {std::string(text.substr(n + 1, close - n - 1)), std::string(kItalic), ""});
                n = close + 1;
                continue;
            }
        } else if (c == '[') {
            const size_t mid = text.find("](", n);
            const size_t close = mid == std::string_view::npos ? mid : text.find(')', mid + 2);
            if (close != std::string_view::npos) {
                flush();
                const std::string ref = pageRef(text.substr(mid + 2, close - mid - 2));
                nested(text.substr(n + 1, mid - n - 1), kUnderline, &ref);
                n = close + 1;
                continue;
            }
        }
        const support::Decoded d = support::DecodeRune(text, n);
        if (d.valid) {
            buffer.append(text.substr(n, d.length));
        } else {
            // A byte that is not valid UTF-8 is replaced by the replacement character, so the
            // spans hold valid text.
            support::AppendRune(buffer, 0xFFFD);
        }
        n += d.length;
    }
    flush();
    // Callers get at least one span, empty if there was no text.
    if (spans.empty()) spans.push_back({});
    return spans;
}

// Gives the page name for a link, or an empty string if it leads to no page:
// "../language/types.md#int" gives types, "../README.md" gives overview, and "#int" or an address
// with a scheme gives nothing.
std::string pageRef(std::string_view target) {
    const size_t hash = target.find('#');
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    if (!target.ends_with(".md") || target.find("://") != std::string_view::npos) return "";
    const size_t slash = target.rfind('/');
    if (slash != std::string_view::npos) target = target.substr(slash + 1);
    target.remove_suffix(3);
    if (target == "README") return "overview";
    return std::string(target);
}

// Only blanks separate words; the border between two spans does not. So "**a**b" is one word of
// two pieces, and wrap cannot break a line between them.
std::vector<word> words(const std::vector<span>& spans) {
    std::vector<word> out;
    word current;
    for (const span& s : spans) {
        size_t start = 0;
        while (true) {
            const size_t blank = s.text.find(' ', start);
            const size_t end = blank == std::string::npos ? s.text.size() : blank;
            if (end > start) current.push_back({s.text.substr(start, end - start), s.style});
            if (blank == std::string::npos) break;
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
            start = blank + 1;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Drops everything from an escape character through the next m, which fits colour sequences. If no
// m follows, the rest of the text is dropped.
std::string stripANSI(std::string_view text) {
    if (text.find('\x1b') == std::string_view::npos) return std::string(text);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b') {
            const size_t m = text.find('m', i);
            if (m == std::string_view::npos) break;
            i = m + 1;
            continue;
        }
        out += text[i++];
    }
    return out;
}

// Counts decoded characters after removing colour sequences, one column for each, not bytes.
int width(std::string_view text) {
    const std::string plainText = stripANSI(text);
    int n = 0;
    for (size_t i = 0; i < plainText.size(); n++) i += support::DecodeRune(plainText, i).length;
    return n;
}

std::vector<std::string> trimAll(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.emplace_back(trim(l));
    return out;
}

// Returns the position where the text of the item starts, or -1 for other lines: "  - a" gives 4
// and "12. b" gives 4. A fourth digit is read only to reject numbers longer than three.
int listItem(std::string_view line) {
    size_t blanks = 0;
    while (blanks < line.size() && line[blanks] == ' ') blanks++;
    const std::string_view rest = line.substr(blanks);
    if (rest.starts_with("- ") || rest.starts_with("* ")) return static_cast<int>(blanks + 2);
    size_t digits = 0;
    while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9') {
        digits++;
    }
    if (digits >= 1 && digits <= 3 && rest.substr(digits).starts_with(". ")) {
        return static_cast<int>(blanks + digits + 2);
    }
    return -1;
}

// Must agree with the block starts that Render tests for; a start missing here would be swallowed
// by the paragraph before it.
bool paragraphGoesOn(std::string_view line) {
    const std::string_view t = trim(line);
    return !t.empty() && !line.starts_with("```") && !line.starts_with("#") &&
           !t.starts_with("|") && !t.starts_with("<!--") && listItem(line) < 0;
}

std::string renderer::style(std::string_view text, std::string_view code) const {
    if (!color || code.empty() || text.empty()) return std::string(text);
    std::string out(code);
    out += text;
    out += kReset;
    return out;
}

std::pair<std::string, int> renderer::renderWord(const word& w) const {
    std::string text;
    int cols = 0;
    for (const piece& p : w) {
        text += style(p.text, p.style);
        cols += width(p.text);
    }
    return {text, cols};
}

// With a width of 10 and an indent of 2, "abcd" ends at column 6; "efg" still fits, as 6 + 1 + 3 =
// 10, but "efgh" goes to a new line. A word wider than the line is left whole. There is at least
// one line in the result.
std::vector<std::string> renderer::wrap(std::string_view text, int indent, int hang) const {
    std::vector<std::string> lines;
    std::string line(std::max(indent, 0), ' ');
    int column = indent;
    bool first = true;
    for (const word& w : words(inlineSpans(text))) {
        auto [t, cols] = renderWord(w);
        if (first) {
            line += t;
            column += cols;
            first = false;
        } else if (lineWidth < column + 1 + cols) {
            lines.push_back(std::move(line));
            line.assign(std::max(hang, 0), ' ');
            line += t;
            column = hang + cols;
        } else {
            line += ' ';
            line += t;
            column += 1 + cols;
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

void renderer::blank() {
    if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
}

// Items end without a blank line so that they stay together; this adds it once, when the list is
// over.
void renderer::endList() {
    if (inList) {
        out += '\n';
        inList = false;
    }
}

void renderer::heading(std::string_view text, int level) {
    endList();
    blank();
    const std::string p = plain(text);
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < p.size()) {
        const support::Decoded d = support::DecodeRune(p, i);
        if (support::IsSpace(d.rune)) {
            i += d.length;
            continue;
        }
        size_t end = i;
        while (end < p.size()) {
            const support::Decoded e = support::DecodeRune(p, end);
            if (support::IsSpace(e.rune)) break;
            end += e.length;
        }
        const std::string_view w(p.data() + i, end - i);
        if (!line.empty() && lineWidth < width(line) + width(w) + 1) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += w;
        i = end;
    }
    // A heading without words still gives one empty line.
    if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
    int widest = 0;
    const std::string_view seq = level == 1 ? kTitle : level == 2 ? kHeading : kBold;
    for (const auto& l : lines) {
        widest = std::max(widest, width(l));
        out += style(l, seq);
        out += '\n';
    }
    // Without colour, a rule as wide as the longest line sets off the first two levels.
    if (!color && level <= 2) {
        out.append(widest, level == 1 ? '=' : '-');
        out += '\n';
    }
    out += '\n';
}

void renderer::para(std::string_view text, int indent, int hang) {
    endList();
    for (const auto& l : wrap(text, indent, hang)) {
        out += trimRight(l);
        out += '\n';
    }
    out += '\n';
}

// The first line must be a list item, since its text is cut at the position listItem returns.
// Further lines are joined to it with single blanks.
void renderer::item(const std::vector<std::string>& lines) {
    const std::string& first = lines[0];
    const int at = listItem(first);
    std::string marker(trim(std::string_view(first).substr(0, at)));
    int indent = 0;
    while (indent < static_cast<int>(first.size()) && first[indent] == ' ') indent++;
    if (marker == "-" || marker == "*") marker = color ? "\u2022" : "-";
    std::string text = first.substr(at);
    for (size_t i = 1; i < lines.size(); i++) {
        text += ' ';
        text += trim(lines[i]);
    }
    // Two blanks in front of the marker and one after it make the 3. For "12. b" the text starts
    // at 0 + 3 + 3 = 6, and wrapped lines align there.
    const int hang = indent + width(marker) + 3;
    std::vector<std::string> wrapped = wrap(text, hang, hang);
    wrapped[0] = std::string(indent + 2, ' ') + marker + " " + std::string(trimLeft(wrapped[0]));
    for (const auto& l : wrapped) {
        out += trimRight(l);
        out += '\n';
    }
    inList = true;
}

void renderer::code(const std::vector<std::string>& lines, std::string_view info) {
    endList();
    const bool colour = color && info == "mivo";
    for (const auto& l : lines) {
        // An empty line gets no indent, which would leave blanks at its end.
        if (l.empty()) {
            out += '\n';
            continue;
        }
        out += "    ";
        out += colour ? highlight(l) : l;
        out += '\n';
    }
    out += '\n';
}

// The order of the tests matters: a paragraph is what remains when no other block matches. Widths
// below 30 are raised to 30. The result ends with exactly one newline.
std::string Render(std::string_view text, int width, bool color) {
    renderer r(std::max(width, 30), color);
    while (text.ends_with('\n')) text.remove_suffix(1);
    const std::vector<std::string> lines = splitLines(text);
    size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        const std::string_view t = trim(line);
        if (t.empty()) {
            r.endList();
            i++;
        } else if (t.starts_with("<!--")) {
            while (i < lines.size() && lines[i].find("-->") == std::string::npos) i++;
            // Steps over the line with the end mark. If the mark never comes, i passes the end and
            // the loop stops.
            i++;
        } else if (line.starts_with("```")) {
            const std::string info = line.substr(3);
            std::vector<std::string> block;
            i++;
            while (i < lines.size() && !lines[i].starts_with("```")) block.push_back(lines[i++]);
            i++;
            r.code(block, info);
        } else if (line.starts_with("#")) {
            size_t level = 0;
            while (level < line.size() && line[level] == '#') level++;
            r.heading(trim(std::string_view(line).substr(level)), static_cast<int>(level));
            i++;
        } else if (t.starts_with("|")) {
            std::vector<std::string> block;
            while (i < lines.size() && trim(lines[i]).starts_with("|")) block.push_back(lines[i++]);
            r.table(block);
        } else if (listItem(line) >= 0) {
            std::vector<std::string> block{line};
            i++;
            while (i < lines.size() && !trim(lines[i]).empty() && listItem(lines[i]) < 0 &&
                   lines[i].starts_with(" ")) {
                block.push_back(lines[i++]);
            }
            r.item(block);
        } else {
            std::vector<std::string> block{line};
            i++;
            while (i < lines.size() && paragraphGoesOn(lines[i])) block.push_back(lines[i++]);
            r.para(join(trimAll(block), " "), 2, 2);
        }
    }
    r.endList();
    while (r.out.ends_with('\n')) r.out.pop_back();
    r.out += '\n';
    return r.out;
}

std::string SeeAlso(std::string_view text, std::string_view self, int width, bool color) {
    // Starting with the page itself keeps it out of its own list; later names are added so that a
    // page is listed once, in order of first mention.
    std::vector<std::string> seen{std::string(self)};
    std::vector<std::string> list;
    bool inCode = false;
    for (const auto& line : splitLines(text)) {
        if (line.starts_with("```")) {
            inCode = !inCode;
            continue;
        }
        if (inCode) continue;
        for (const span& s : inlineSpans(line)) {
            if (s.ref.empty()) continue;
            bool known = false;
            for (const auto& name : seen) known = known || name == s.ref;
            if (known) continue;
            seen.push_back(s.ref);
            list.push_back("mivo doc " + s.ref);
        }
    }
    if (list.empty()) return "";
    renderer r(width, color);
    std::string out = "\n";
    // The hang of 12 is the indent of 2 plus the 10 characters of "See also: ", so further lines
    // start under the first command.
    for (const auto& l : r.wrap("See also: " + join(list, ", "), 2, 12)) {
        out += r.style(trimRight(l), kDim);
        out += '\n';
    }
    return out;
}

}  // namespace mivo::doc
