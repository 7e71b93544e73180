#include "lexer/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "support/memory.h"
#include "support/utf8.h"

namespace mivo::lexer {

namespace {

// How deep strings with ${...} may nest inside each other. Every level is a nested run of the
// scanning loop (and later of the parser), so an unbounded depth would overflow the stack on
// hostile input long before any real program gets near it.
constexpr int kMaxPartDepth = 100;

// What a byte can start, so the scanning loop dispatches with one table look-up.
enum Class : uint8_t {
    kOther,    // starts no token: an unexpected character
    kSpace,    // blank, tab, carriage return
    kNewline,  // line feed
    kSlash,    // '/': comment, refused block comment, or the operator
    kDot,      // '.': the operators, or a refused number like .5
    kDigit,    // a number
    kQuote,    // a string
    kLetter,   // a word: identifier or keyword
    kRBrace,   // '}': may end a ${...} part
    kOp,       // any other operator character
};

struct Keyword {
    std::string_view word;
    Kind kind;
};

constexpr Keyword kKeywords[] = {
    {"if", IF},         {"else", ELSE},   {"try", TRY},       {"throw", THROW},   {"skip", SKIP},
    {"stop", STOP},     {"fn", FN},       {"return", RETURN}, {"import", IMPORT}, {"pub", PUB},
    {"lock", LOCK},     {"obj", OBJ},     {"while", WHILE},   {"trait", TRAIT},   {"defer", DEFER},
    {"assert", ASSERT}, {"match", MATCH}, {"is", IS},
};

struct TwoChar {
    char a, b;
    Kind kind;
};

constexpr TwoChar kTwoChar[] = {
    {'=', '=', EQ},     {'!', '=', NE},       {'<', '=', LE},    {'>', '=', GE},
    {'&', '&', AND},    {'|', '|', OR},       {'<', '<', SHL},   {'>', '>', SHR},
    {'.', '.', DOTDOT}, {'?', '?', COALESCE}, {'=', '>', ARROW},
};

struct OneChar {
    char c;
    Kind kind;
};

constexpr OneChar kOneChar[] = {
    {'(', LPAREN},   {')', RPAREN},   {',', COMMA}, {'+', PLUS},     {'-', MINUS},  {'*', STAR},
    {'/', SLASH},    {'%', PERCENT},  {':', COLON}, {'=', ASSIGN},   {'{', LBRACE}, {'}', RBRACE},
    {'[', LBRACKET}, {']', RBRACKET}, {'<', LT},    {'>', GT},       {'!', NOT},    {'.', DOT},
    {'&', AMP},      {'|', PIPE},     {'^', CARET}, {'?', QUESTION},
};

// The byte tables, built once before main and only read afterwards.
struct Tables {
    std::array<uint8_t, 256> cls{};
    std::array<int8_t, 256> one{};       // one-character operator kind, 0 for none
    std::array<char, 256 * 2> second{};  // up to two second characters per first one
    std::array<int8_t, 256 * 2> twoKind{};
    std::array<bool, 256> word{};   // continues a word: letter, digit, '_'
    std::array<bool, 256> plain{};  // copied as-is inside a string: ASCII but " \ $ LF
    // Keywords by a hash of their bytes as one word (kwSlot), each alone in its slot.
    std::array<uint64_t, 64> kwWord{};
    std::array<int8_t, 64> kwKind{};

    Tables() {
        for (int c = 0; c < 256; c++) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            const bool digit = c >= '0' && c <= '9';
            word[c] = letter || digit;
            plain[c] = c < 0x80 && c != '"' && c != '\\' && c != '$' && c != '\n';
            if (letter) cls[c] = kLetter;
            if (digit) cls[c] = kDigit;
        }
        cls[' '] = cls['\t'] = cls['\r'] = kSpace;
        cls['\n'] = kNewline;
        cls['"'] = kQuote;
        for (const OneChar& o : kOneChar) {
            one[static_cast<uint8_t>(o.c)] = static_cast<int8_t>(o.kind);
            cls[static_cast<uint8_t>(o.c)] = kOp;
        }
        cls['/'] = kSlash;
        cls['.'] = kDot;
        cls['}'] = kRBrace;
        for (const TwoChar& t : kTwoChar) {
            const size_t at = static_cast<uint8_t>(t.a) * 2;
            const size_t slot = second[at] ? 1 : 0;
            second[at + slot] = t.b;
            twoKind[at + slot] = static_cast<int8_t>(t.kind);
        }
        for (const Keyword& k : kKeywords) {
            uint64_t w = 0;
            std::memcpy(&w, k.word.data(), k.word.size());
            kwWord[kwSlot(w)] = w;
            kwKind[kwSlot(w)] = static_cast<int8_t>(k.kind);
        }
    }
    // The multiplier gives every keyword a slot of its own (lexer_test checks each one).
    static size_t kwSlot(uint64_t word) { return (word * 0xc2ce6f447ed4d57bull) >> 58; }
};

const Tables kTables;

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether any of eight bytes is '"', '\\', '$', a line feed or not ASCII.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t hasByte(uint64_t word, uint8_t b) {
    const uint64_t x = word ^ (kOnes * b);
    return (x - kOnes) & ~x & kHighs;
}
inline bool stopsPlainRun(uint64_t word) {
    return ((word & kHighs) | hasByte(word, '"') | hasByte(word, '\\') | hasByte(word, '$') |
            hasByte(word, '\n')) != 0;
}

// The kind of the word of n bytes at p: no keyword is longer than six letters, so a word of
// up to eight bytes is compared as one number.
constexpr size_t kLongestKeyword = 6;
inline int64_t keywordKind(const char* p, size_t n, const char* end) {
    if (n > kLongestKeyword) return IDENT;
    uint64_t w = 0;
    if (end - p >= 8) {
        std::memcpy(&w, p, 8);
        w &= ~uint64_t{0} >> (64 - 8 * n);
    } else {
        std::memcpy(&w, p, n);
    }
    const size_t slot = Tables::kwSlot(w);
    return kTables.kwWord[slot] == w ? int64_t{kTables.kwKind[slot]} : int64_t{IDENT};
}

}  // namespace

// Fills a token list's side tables; the scanner's one way into them.
class Builder {
  public:
    explicit Builder(Tokens& t) : t_(t) {}
    std::vector<Token>& list() { return t_.list_; }
    // Room for n tokens in the top-level list, in pages used before where there are some.
    void reserve(size_t n) {
        t_.list_ = Tokens::TakeSpare(n);
        grow(n);
    }
    // Room for n tokens that is only ever filled a little at a time: left to ordinary pages,
    // since a huge page would be faulted in whole for the few tokens it holds.
    void reserveWindow(size_t n) {
        t_.list_ = Tokens::TakeSpare(n);
        if (n > t_.list_.capacity()) t_.list_.reserve(n);
    }
    // Drops every token and side record, keeping the room they took for the next ones.
    void clear() {
        t_.list_.clear();
        t_.partToks_.clear();
        t_.extras_.clear();
        t_.parts_.clear();
        t_.store_.clear();
        cur_ = nullptr;
        room_ = 0;
    }
    // Room for n tokens; a large list is filled at once, so it is faulted in huge pages.
    void grow(size_t n) {
        if (n <= t_.list_.capacity()) return;
        t_.list_.reserve(n);
        support::AdviseHuge(t_.list_.data(), t_.list_.capacity() * sizeof(Token));
    }
    std::vector<Token>& partTokens() { return t_.partToks_; }
    void setSource(std::string_view src) { t_.src_ = src; }

    // A copy of text that lives as long as the list.
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        if (text.size() > kChunk / 4) {
            t_.store_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
            std::memcpy(t_.store_.back().get(), text.data(), text.size());
            return {t_.store_.back().get(), text.size()};
        }
        if (room_ < text.size()) {
            t_.store_.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
            cur_ = t_.store_.back().get();
            room_ = kChunk;
        }
        char* at = cur_;
        std::memcpy(at, text.data(), text.size());
        cur_ += text.size();
        room_ -= text.size();
        return {at, text.size()};
    }
    // The token's record of note and pieces, made when it has none.
    Tokens::extra& extraOf(Token& tok) {
        if (!tok.Extra) {
            t_.extras_.emplace_back();
            tok.Extra = static_cast<uint32_t>(t_.extras_.size());
        }
        return t_.extras_[tok.Extra - 1];
    }
    void setNote(Token& tok, std::string_view note) { extraOf(tok).note = note; }
    // A string's value that is not the source's own text between its quotes.
    void setText(Token& tok, std::string_view text) {
        Tokens::extra& e = extraOf(tok);
        e.text = text;
        e.ownText = true;
    }
    using Piece = Tokens::part;
    // A piece; an expression piece's tokens are copied to the side list now, together.
    Piece piece(std::string_view text, const std::vector<Token>& expr, Pos pos) {
        Piece p;
        p.text = text;
        p.exprBegin = static_cast<uint32_t>(t_.partToks_.size());
        p.exprCount = static_cast<uint32_t>(expr.size());
        p.pos = pos;
        t_.partToks_.insert(t_.partToks_.end(), expr.begin(), expr.end());
        return p;
    }
    // Gives the string token its pieces, which go to the side table together.
    void setParts(Token& tok, const std::vector<Piece>& pieces) {
        Tokens::extra& e = extraOf(tok);
        e.partBegin = static_cast<uint32_t>(t_.parts_.size());
        e.partCount = static_cast<uint32_t>(pieces.size());
        t_.parts_.insert(t_.parts_.end(), pieces.begin(), pieces.end());
    }

  private:
    static constexpr size_t kChunk = 64 * 1024;
    Tokens& t_;
    char* cur_ = nullptr;
    size_t room_ = 0;
};

namespace {

// One Tokenize call's cursor; the nested runs for ${...} parts share it.
class Scanner {
  public:
    Scanner(std::string_view src, Builder& b)
        : src(src), data(src.data()), size(src.size()), out(b), partBufs(kMaxPartDepth + 1) {}

    // The byte at a distance ahead, 0 past the end.
    unsigned char peek(size_t k) const {
        return off + k < size ? static_cast<unsigned char>(data[off + k]) : 0;
    }
    bool more() const { return off < size; }
    Pos pos() const { return Pos{line, col}; }

    // Move past one character: a line feed starts the next line, anything else is one column
    // however many bytes its UTF-8 sequence takes (an invalid byte is a character of its own).
    void advance() {
        if (data[off] == '\n') {
            off++;
            line++;
            col = 1;
        } else if (static_cast<unsigned char>(data[off]) < 0x80) {
            off++;
            col++;
        } else {
            off += support::DecodeRune(src, off).length;
            col++;
        }
    }
    // Move past n ASCII bytes that hold no line feed.
    void skipAscii(size_t n) {
        off += n;
        col += static_cast<int64_t>(n);
    }
    // Move to `end` over characters that hold no line feed.
    void advanceTo(size_t end) {
        // Eight ASCII bytes at a time are eight columns.
        while (end - off >= 8) {
            uint64_t word;
            std::memcpy(&word, data + off, 8);
            if (word & kHighs) break;
            off += 8;
            col += 8;
        }
        while (off < end) {
            if (static_cast<unsigned char>(data[off]) < 0x80) {
                off++;
                col++;
            } else {
                advance();
            }
        }
    }

    std::string_view src;
    const char* data;
    size_t size;
    size_t off = 0;
    int64_t line = 1;
    int64_t col = 1;
    int depth = 0;        // ${...} parts now open
    std::string scratch;  // string values being built, see str
    Builder& out;
    // The tokens of the part being scanned at each depth, before they move to the side list.
    std::vector<std::vector<Token>> partBufs;
};

// What one run of the scanning loop carries from token to token, so that a run can stop
// between two tokens and go on later exactly where it stopped.
struct Loop {
    std::vector<char> brackets;
    int64_t braces = 0;
    std::vector<std::string_view> docs;  // pending documentation lines
    bool lineToken = false;              // a token was made on this line
    bool lineComment = false;            // this line is a comment line
    std::string_view trailing;           // the comment that ends this line
    bool made = false;                   // a token has been made
    bool eolLast = false;                // the last token made is an end of line
};

// Never: the run goes on to the end of its text.
constexpr size_t kNoStop = SIZE_MAX;

support::Error tokens(Scanner& s, Loop& l, bool interp, Pos partPos, std::vector<Token>& out,
                      size_t stopAt = kNoStop);

// A number from its first digit: its kind, with the scanner just past it. All its errors stand
// at that digit.
support::Error number(Scanner& s, int64_t& kind) {
    const size_t start = s.off;
    const Pos at = s.pos();
    kind = INT;
    if (s.peek(0) == '0' && (s.peek(1) == 'x' || s.peek(1) == 'X')) {
        s.skipAscii(2);
        const size_t digits = s.off;
        while (isHexDigit(s.peek(0))) s.skipAscii(1);
        if (s.off == digits) return Errorf(at, "hex number needs digits after 0x");
    } else {
        while (isDigit(s.peek(0))) s.skipAscii(1);
        if (s.peek(0) == '.' && s.peek(1) != '.') {
            if (!isDigit(s.peek(1))) {
                return Errorf(at, "a float needs digits after the '.' (write %s.0)",
                              s.src.substr(start, s.off - start));
            }
            s.skipAscii(1);
            while (isDigit(s.peek(0))) s.skipAscii(1);
            kind = FLOAT;
        }
        if (s.peek(0) == 'e' || s.peek(0) == 'E') {
            size_t exp = 1;
            if (s.peek(1) == '+' || s.peek(1) == '-') exp = 2;
            if (!isDigit(s.peek(exp))) {
                return Errorf(at, "invalid number %q: the exponent needs digits, e.g. 1.5e3",
                              s.src.substr(start, s.off + exp - start));
            }
            s.skipAscii(exp);
            while (isDigit(s.peek(0))) s.skipAscii(1);
            kind = FLOAT;
        }
    }
    if (isLetter(s.peek(0))) {
        while (kTables.word[s.peek(0)]) s.skipAscii(1);
        return Errorf(at, "invalid number %q", s.src.substr(start, s.off - start));
    }
    return {};
}

// A string literal from its opening quote, with its ${...} parts scanned in the same pass.
support::Error str(Scanner& s, Token& tok) {
    const Pos open = s.pos();
    s.skipAscii(1);
    // The value grows at the end of the scanner's scratch text; strings inside parts stack on
    // top of it and are cut off again.
    std::string& buf = s.scratch;
    const size_t base = buf.size();
    const auto piece = [&] { return std::string_view(buf).substr(base); };
    // The pieces go to the side table when the string ends, after those of the strings
    // inside its parts.
    std::vector<Builder::Piece> pieces;
    // The source's bytes from `copied` on are the value's too but not yet in buf: most strings
    // have no escape and no part, and their value is the source's own text, never copied.
    size_t copied = s.off;
    bool escaped = false;
    const auto catchUp = [&] {
        buf.append(s.data + copied, s.off - copied);
        copied = s.off;
    };
    for (;;) {
        // Most of a string is plain ASCII: find its end eight bytes at a time.
        size_t run = s.off;
        while (s.size - run >= 8) {
            uint64_t word;
            std::memcpy(&word, s.data + run, 8);
            if (stopsPlainRun(word)) break;
            run += 8;
        }
        while (run < s.size && kTables.plain[static_cast<unsigned char>(s.data[run])]) run++;
        s.skipAscii(run - s.off);
        if (!s.more()) return Errorf(open, "unterminated string");
        const unsigned char c = s.peek(0);
        switch (c) {
            case '"': {
                tok.Kind = STRING;
                // Nothing escaped and no pieces: the value is the source's own text, which the
                // token's offsets give.
                if (!pieces.empty() || escaped) {
                    catchUp();
                    const std::string_view value = piece();
                    const std::string_view kept = s.out.keep(value);
                    s.out.setText(tok, kept);
                    if (!pieces.empty() && !kept.empty()) {
                        pieces.push_back(s.out.piece(kept, {}, {}));
                    }
                }
                s.skipAscii(1);
                if (!pieces.empty()) s.out.setParts(tok, pieces);
                buf.resize(base);
                return {};
            }
            case '\n':
                return Errorf(open, "unterminated string");
            case '$': {
                if (s.peek(1) != '{') {
                    s.skipAscii(1);
                    break;
                }
                catchUp();
                const Pos dollar = s.pos();
                if (s.depth >= kMaxPartDepth) {
                    return Errorf(dollar,
                                  "strings with ${...} nest more than %d deep; move the inner "
                                  "string into a variable",
                                  kMaxPartDepth);
                }
                s.skipAscii(2);
                s.depth++;
                std::vector<Token>& expr = s.partBufs[static_cast<size_t>(s.depth)];
                expr.clear();
                Loop part;
                support::Error err = tokens(s, part, true, dollar, expr);
                s.depth--;
                copied = s.off;
                if (err) return err;
                if (expr.size() == 1) return Errorf(dollar, "empty ${} in a string");
                if (buf.size() > base) {
                    pieces.push_back(s.out.piece(s.out.keep(piece()), {}, {}));
                    buf.resize(base);
                }
                pieces.push_back(s.out.piece({}, expr, dollar));
                break;
            }
            case '\\': {
                catchUp();
                escaped = true;
                const Pos slash = s.pos();
                s.skipAscii(1);
                if (!s.more()) return Errorf(open, "unterminated string");
                char value;
                switch (s.peek(0)) {
                    case '"':
                        value = '"';
                        break;
                    case '$':
                        value = '$';
                        break;
                    case '\\':
                        value = '\\';
                        break;
                    case '0':
                        value = '\0';
                        break;
                    case 'n':
                        value = '\n';
                        break;
                    case 'r':
                        value = '\r';
                        break;
                    case 't':
                        value = '\t';
                        break;
                    default:
                        return Errorf(slash, "unknown escape sequence \\%c",
                                      support::Rune{support::DecodeRune(s.src, s.off).rune});
                }
                buf += value;
                s.skipAscii(1);
                copied = s.off;
                break;
            }
            default:
                // A non-ASCII character: its bytes are the value's as they are, valid or not.
                s.advance();
                break;
        }
    }
}

// Appends a token: a flat record, so this hottest store of the scanner is three words.
[[gnu::always_inline]] inline Token& push(std::vector<Token>& out, int64_t kind, Pos pos,
                                          size_t off, size_t end) {
    return out.emplace_back(Token{.Off = static_cast<uint32_t>(off),
                                  .End = static_cast<uint32_t>(end),
                                  .Line = static_cast<uint32_t>(pos.Line),
                                  .Col = static_cast<uint32_t>(pos.Col),
                                  .Kind = static_cast<int32_t>(kind),
                                  .Extra = 0});
}

// Documentation lines join into one Note; a single line is the source's own text.
std::string_view joinLines(Builder& b, const std::vector<std::string_view>& lines) {
    if (lines.size() == 1) return lines[0];
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) out += ' ';
        out += lines[i];
    }
    return b.keep(out);
}

// The scanning loop: the top level of a file, or (interp) one ${...} part of a string. At the
// top level it stops early once out holds stopAt tokens, at the first point after an end of
// line outside every bracket and brace, and l holds what it needs to go on from there.
support::Error tokens(Scanner& s, Loop& l, bool interp, Pos partPos, std::vector<Token>& out,
                      size_t stopAt) {
    std::vector<char>& brackets = l.brackets;
    int64_t& braces = l.braces;
    std::vector<std::string_view>& docs = l.docs;
    bool& lineToken = l.lineToken;
    bool& lineComment = l.lineComment;
    std::string_view& trailing = l.trailing;

    const auto unterminatedPart = [&] {
        return Errorf(partPos, "unterminated ${ in a string (missing })");
    };
    // Every token but the end-of-line one picks up the documentation above it.
    const auto finish = [&](Token& tok) {
        if (!docs.empty()) [[unlikely]] {
            s.out.setNote(tok, joinLines(s.out, docs));
            docs.clear();
        }
        lineToken = true;
        l.made = true;
        l.eolLast = false;
    };

    // Where the list's room ends, kept as a pointer so the test on every pass is one compare.
    const Token* roomEnd = out.data() + out.capacity();
    for (;;) {
        // A pass of the loop makes at most one token, so the top-level list never holds more
        // than one per byte left and the end of file.
        if (!interp && roomEnd - std::to_address(out.end()) < 2) [[unlikely]] {
            s.out.grow(out.size() + (s.size - s.off) + 2);
            roomEnd = out.data() + out.capacity();
        }
        if (!s.more()) {
            if (interp) return unterminatedPart();
            push(out, EOF_, s.pos(), 0, 0);
            return {};
        }
        const size_t start = s.off;
        const unsigned char c = static_cast<unsigned char>(s.data[start]);
        switch (kTables.cls[c]) {
            case kSpace: {
                // Indentation comes in runs: skip the whole run here.
                size_t end = start + 1;
                while (end < s.size &&
                       kTables.cls[static_cast<unsigned char>(s.data[end])] == kSpace) {
                    end++;
                }
                s.skipAscii(end - start);
                continue;
            }
            case kNewline: {
                if (interp) return unterminatedPart();
                const bool inParens =
                    !brackets.empty() && (brackets.back() == '(' || brackets.back() == '[');
                if (!inParens && l.made && !l.eolLast) {
                    Token& eol = push(out, EOL, s.pos(), start, start + 1);
                    if (!trailing.empty()) s.out.setNote(eol, trailing);
                    l.eolLast = true;
                }
                // A blank line ends a documentation comment.
                if (!lineToken && !lineComment) docs.clear();
                s.advance();
                lineToken = lineComment = false;
                trailing = {};
                // Only an end of line can end a piece, so the test waits for one.
                if (l.eolLast && out.size() >= stopAt && brackets.empty() && braces == 0)
                    [[unlikely]] {
                    return {};
                }
                continue;
            }
            case kSlash: {
                if (s.peek(1) == '*') {
                    return Errorf(s.pos(),
                                  "Mivo has no /* */ comments; start each comment line with //");
                }
                if (s.peek(1) != '/') break;  // the operator
                const void* lf = std::memchr(s.data + start, '\n', s.size - start);
                const size_t end = lf ? static_cast<const char*>(lf) - s.data : s.size;
                const std::string_view text =
                    support::TrimSpace(s.src.substr(start + 2, end - start - 2));
                s.advanceTo(end);
                if (lineToken) {
                    trailing = text;
                } else {
                    if (!text.empty()) docs.push_back(text);
                    lineComment = true;
                }
                continue;
            }
            case kDot:
                if (isDigit(s.peek(1))) {
                    return Errorf(s.pos(), "a number cannot start with '.' (write 0%s)",
                                  s.src.substr(start, 2));
                }
                break;  // the operators
            case kDigit: {
                const Pos at = s.pos();
                int64_t kind;
                if (support::Error err = number(s, kind)) return err;
                finish(push(out, kind, at, start, s.off));
                continue;
            }
            case kQuote: {
                Token tok;
                const Pos at = s.pos();
                tok.Line = static_cast<uint32_t>(at.Line);
                tok.Col = static_cast<uint32_t>(at.Col);
                if (support::Error err = str(s, tok)) {
                    if (interp && err.As<Error>()->Msg == "unterminated string") {
                        return unterminatedPart();
                    }
                    return err;
                }
                tok.Off = static_cast<uint32_t>(start);
                tok.End = static_cast<uint32_t>(s.off);
                finish(out.emplace_back(std::move(tok)));
                continue;
            }
            case kRBrace:
                if (interp && braces == 0) {
                    // The part's end: an end-of-file token over the brace.
                    push(out, EOF_, s.pos(), start, start + 1);
                    s.skipAscii(1);
                    return {};
                }
                break;  // the operator
            case kLetter: {
                size_t end = start + 1;
                while (end < s.size && kTables.word[static_cast<unsigned char>(s.data[end])]) {
                    end++;
                }
                Token& tok = push(out, keywordKind(s.data + start, end - start, s.data + s.size),
                                  s.pos(), start, end);
                s.skipAscii(end - start);
                finish(tok);
                continue;
            }
            case kOp:
                break;
            default: {
                // Any other byte, control characters and non-ASCII text included.
                return Errorf(s.pos(), "unexpected character %q",
                              support::Rune{support::DecodeRune(s.src, start).rune});
            }
        }

        // Operators: two characters win over one.
        const unsigned char next = s.peek(1);
        const size_t at = static_cast<size_t>(c) * 2;
        if (next && (kTables.second[at] == static_cast<char>(next) ||
                     kTables.second[at + 1] == static_cast<char>(next))) {
            const size_t slot = kTables.second[at] == static_cast<char>(next) ? 0 : 1;
            finish(push(out, kTables.twoKind[at + slot], s.pos(), start, start + 2));
            s.skipAscii(2);
        } else {
            finish(push(out, kTables.one[c], s.pos(), start, start + 1));
            s.skipAscii(1);
            switch (c) {
                case '(':
                case '[':
                    brackets.push_back(static_cast<char>(c));
                    break;
                case ')':
                case ']':
                    while (!brackets.empty()) {
                        const char top = brackets.back();
                        brackets.pop_back();
                        if (top == '(' || top == '[') break;
                    }
                    break;
                case '{':
                    if (!brackets.empty()) brackets.push_back('{');
                    braces++;
                    break;
                case '}':
                    if (!brackets.empty() && brackets.back() == '{') brackets.pop_back();
                    if (braces > 0) braces--;
                    break;
                default:
                    break;
            }
        }
    }
}

}  // namespace

support::Result<Tokens> Tokenize(std::string_view source) {
    // Offsets are 32-bit words, which keeps every token small.
    if (source.size() > UINT32_MAX) {
        return Errorf(Pos{1, 1}, "source too large (%d bytes; at most 4 GiB)", source.size());
    }
    Tokens toks;
    Builder b(toks);
    b.setSource(source);
    Scanner s(source, b);
    // Code holds about one token per four bytes: reserving room for twice that saves the
    // regrowth copies, whose old and new blocks would stand side by side (pages that stay
    // unused are never touched). Denser text grows the list once, to room for all it can
    // still hold (see tokens).
    b.reserve(source.size() / 2 + 16);
    std::vector<Token>& out = b.list();
    Loop top;
    if (support::Error err = tokens(s, top, false, Pos{}, out)) return err;
    return toks;
}

struct TokenStream::State {
    State(std::string_view source, Tokens& toks, size_t piece)
        : build(toks), scan(source, build), piece(piece) {}
    Builder build;
    Scanner scan;
    Loop top;
    size_t piece;
    bool done = false;
    support::Error err;
};

TokenStream::TokenStream(std::string_view source, size_t piece)
    : state_(std::make_unique<State>(source, toks_, piece < 1 ? 1 : piece)) {
    state_->build.setSource(source);
    if (source.size() > UINT32_MAX) {
        state_->err =
            Errorf(Pos{1, 1}, "source too large (%d bytes; at most 4 GiB)", source.size());
        state_->done = true;
        state_->build.list().push_back(Token{});
        return;
    }
    // The window never moves, so the tokens a reader holds stay where they are while it asks
    // for more: room for one token per byte, the end of file and the mark, of which only the
    // little that one window holds is ever touched.
    state_->build.reserveWindow(source.size() + 3);
}

TokenStream::~TokenStream() = default;

bool TokenStream::Done() const {
    return state_->done;
}

support::Error TokenStream::More() {
    State& st = *state_;
    if (st.done) return st.err;
    std::vector<Token>& out = st.build.list();
    if (!out.empty() && IsMark(out.back())) out.pop_back();
    const size_t had = out.size();
    if (support::Error err = tokens(st.scan, st.top, false, Pos{}, out, had + st.piece)) {
        // What the failed piece had made goes, and an end of file takes the mark's place.
        out.resize(had);
        out.push_back(Token{});
        st.err = err;
        st.done = true;
        return err;
    }
    if (out.back().Kind == EOF_) {
        st.done = true;
    } else {
        out.push_back(Token{.Off = 0, .End = 0, .Line = 0, .Col = 0, .Kind = EOF_, .Extra = kMark});
    }
    return {};
}

support::Error TokenStream::Next() {
    if (state_->done) return state_->err;
    state_->build.clear();
    return More();
}

}  // namespace mivo::lexer
