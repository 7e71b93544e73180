#pragma once
// The terminal renderer of the manual: Markdown in, lines of a fixed width out, with ANSI
// styles when colour is on. Pure text to text; nothing here writes to the terminal.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::doc {

// Start sequences of the styles; every styled run ends with kReset.
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kItalic = "\x1b[3m";
inline constexpr std::string_view kUnderline = "\x1b[4m";
inline constexpr std::string_view kCode = "\x1b[36m";
inline constexpr std::string_view kTitle = "\x1b[1m\x1b[4m";
inline constexpr std::string_view kHeading = "\x1b[1m\x1b[33m";
inline constexpr std::string_view kString = "\x1b[32m";
inline constexpr std::string_view kNumber = "\x1b[35m";

// One run of inline text with one style; ref names the manual page a link points to.
struct span {
    std::string text;
    std::string style;
    std::string ref;
};
struct piece {
    std::string text;
    std::string style;
};
// A word: pieces with no blank inside, possibly of several styles.
using word = std::vector<piece>;

std::string Render(std::string_view text, int width, bool color);
std::string SeeAlso(std::string_view text, std::string_view self, int width, bool color);

std::vector<span> inlineSpans(std::string_view text);
std::string pageRef(std::string_view target);
std::vector<word> words(const std::vector<span>& spans);
std::string stripANSI(std::string_view text);
int width(std::string_view text);
std::vector<std::string> trimAll(const std::vector<std::string>& lines);
int listItem(std::string_view line);
bool paragraphGoesOn(std::string_view line);
// A line of mivo code with its comments, strings, numbers and keywords coloured.
std::string highlight(std::string_view line);
// The cell texts of one table line.
std::vector<std::string> cells(std::string_view line);

class renderer {
  public:
    renderer(int lineWidth, bool color) : lineWidth(lineWidth), color(color) {}

    std::string style(std::string_view text, std::string_view code) const;
    std::pair<std::string, int> renderWord(const word& w) const;
    std::vector<std::string> wrap(std::string_view text, int indent, int hang) const;
    void blank();
    void endList();
    void heading(std::string_view text, int level);
    void para(std::string_view text, int indent, int hang);
    void item(const std::vector<std::string>& lines);
    void code(const std::vector<std::string>& lines, std::string_view info);
    void table(const std::vector<std::string>& lines);

    int lineWidth;
    bool color;
    std::string out;
    bool inList = false;
};

// Small text helpers the manual's files share.
std::string_view trim(std::string_view s);
std::string_view trimRight(std::string_view s);
std::string_view trimLeft(std::string_view s);
std::vector<std::string> splitLines(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace mivo::doc
