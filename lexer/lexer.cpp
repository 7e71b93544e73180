#include "lexer/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
    kOpen,     // '(' or '['
    kClose,    // ')' or ']'
    kLBrace,   // '{'
    kSingle,   // an operator character that starts no two-character operator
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
        cls['('] = cls['['] = kOpen;
        cls[')'] = cls[']'] = kClose;
        cls['{'] = kLBrace;
        cls['/'] = kSlash;
        cls['.'] = kDot;
        cls['}'] = kRBrace;
        for (const TwoChar& t : kTwoChar) {
            const size_t at = static_cast<uint8_t>(t.a) * 2;
            const size_t slot = second[at] ? 1 : 0;
            second[at + slot] = t.b;
            twoKind[at + slot] = static_cast<int8_t>(t.kind);
        }
        for (int c = 0; c < 256; c++) {
            if (cls[c] == kOp && !second[c * 2]) cls[c] = kSingle;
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

// Where the run of bytes a string copies as they are ends from `at` on: at its closing quote,
// an escape, a $, a line feed, a character that is not ASCII or the end of the text.
inline size_t plainEnd(const char* data, size_t size, size_t at) {
#ifdef __SSE2__
    while (size - at >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('$')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        // The sign bit of each byte: the stops, and every byte that is not ASCII.
        if (const int found = _mm_movemask_epi8(_mm_or_si128(stops, v))) {
            return at + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(found)));
        }
        at += 16;
    }
#endif
    while (size - at >= 8) {
        uint64_t word;
        std::memcpy(&word, data + at, 8);
        if (stopsPlainRun(word)) break;
        at += 8;
    }
    while (at < size && kTables.plain[static_cast<unsigned char>(data[at])]) at++;
    return at;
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
        for (size_t i = 0; i < n; i++) w |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    const size_t slot = Tables::kwSlot(w);
    return kTables.kwWord[slot] == w ? int64_t{kTables.kwKind[slot]} : int64_t{IDENT};
}

// Where the word that goes on at `at` ends. Words are short: a byte at a time through the
// table, unrolled eight times with a single test of the end.
inline size_t wordEnd(const char* data, size_t size, size_t at) {
    while (size - at >= 8) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data + at);
        for (size_t i = 0; i < 8; i++) {
            if (!kTables.word[p[i]]) return at + i;
        }
        at += 8;
    }
    while (at < size && kTables.word[static_cast<unsigned char>(data[at])]) at++;
    return at;
}

// Where the blanks from `at` on end. Most runs are one blank long; a longer one (indentation,
// mostly spaces) goes on eight spaces at a time.
inline size_t blanksEnd(const char* data, size_t size, size_t at) {
    while (at < size && kTables.cls[static_cast<unsigned char>(data[at])] == kSpace) {
        at++;
        while (size - at >= 8) {
            uint64_t word;
            std::memcpy(&word, data + at, 8);
            if (const uint64_t other = word ^ (kOnes * ' ')) {
                at += static_cast<size_t>(std::countr_zero(other)) / 8;
                break;
            }
            at += 8;
        }
    }
    return at;
}

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A comment's text without the white space around it. Most comments begin and end with ASCII
// that is no space, and then the ASCII blanks are all there is to trim.
std::string_view trimComment(std::string_view text) {
    size_t from = 0, to = text.size();
    while (from < to && isAsciiSpace(static_cast<unsigned char>(text[from]))) from++;
    while (to > from && isAsciiSpace(static_cast<unsigned char>(text[to - 1]))) to--;
    if (from < to && (static_cast<unsigned char>(text[from]) >= 0x80 ||
                      static_cast<unsigned char>(text[to - 1]) >= 0x80)) {
        return support::TrimSpace(text);
    }
    return text.substr(from, to - from);
}

}  // namespace

static_assert(std::endian::native == std::endian::little && offsetof(Token, Off) == 0 &&
                  offsetof(Token, End) == 4 && offsetof(Token, Line) == 8 &&
                  offsetof(Token, Col) == 12 && offsetof(Token, Kind) == 16 &&
                  offsetof(Token, Extra) == 20,
              "the scanner writes a token as three words");

// Fills a token list's side tables; the scanner's one way into them.
class Builder {
  public:
    explicit Builder(Tokens& t) : t_(t) {}
    TokenBuf& list() { return t_.list_; }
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
    void setSource(std::string_view src) { t_.src_ = src; }

    // Room for n bytes of text that lives as long as the list.
    char* room(size_t n) {
        if (n > kChunk / 4) {
            t_.store_.push_back(std::make_unique_for_overwrite<char[]>(n));
            return t_.store_.back().get();
        }
        if (room_ < n) {
            t_.store_.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
            cur_ = t_.store_.back().get();
            room_ = kChunk;
        }
        char* at = cur_;
        cur_ += n;
        room_ -= n;
        return at;
    }
    // A copy of text that lives as long as the list.
    std::string_view keep(std::string_view text) {
        if (text.empty()) return {};
        char* at = room(text.size());
        std::memcpy(at, text.data(), text.size());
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
    Piece piece(std::string_view text, std::span<const Token> expr, Pos pos) {
        Piece p;
        p.text = text;
        p.exprBegin = static_cast<uint32_t>(t_.partToks_.size());
        p.exprCount = static_cast<uint32_t>(expr.size());
        p.pos = pos;
        t_.partToks_.insert(t_.partToks_.end(), expr.begin(), expr.end());
        return p;
    }
    // Gives the string token its pieces, which go to the side table together.
    void setParts(Token& tok, std::span<const Piece> pieces) {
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
    Pos pos() const {
        return Pos{static_cast<int32_t>(line),
                   static_cast<int32_t>(static_cast<int64_t>(off) - base)};
    }

    // Move past one character: a line feed starts the next line, anything else is one column
    // however many bytes its UTF-8 sequence takes (an invalid byte is a character of its own).
    void advance() {
        if (data[off] == '\n') {
            off++;
            line++;
            base = static_cast<int64_t>(off) - 1;
        } else if (static_cast<unsigned char>(data[off]) < 0x80) {
            off++;
        } else {
            const size_t n = support::DecodeRune(src, off).length;
            off += n;
            base += static_cast<int64_t>(n) - 1;
        }
    }
    // Move past n ASCII bytes that hold no line feed.
    void skipAscii(size_t n) { off += n; }
    // Move to `end` over characters that hold no line feed.
    void advanceTo(size_t end) {
        base += extraBytes(off, end);
        off = end;
    }
    // How many more bytes than characters [from, to) holds, which hold no line feed.
    int64_t extraBytes(size_t from, size_t to) const {
        int64_t extra = 0;
        while (from < to) {
            // Eight ASCII bytes at a time are eight characters.
            if (to - from >= 8) {
                uint64_t word;
                std::memcpy(&word, data + from, 8);
                if (!(word & kHighs)) {
                    from += 8;
                    continue;
                }
            }
            if (static_cast<unsigned char>(data[from]) < 0x80) {
                from++;
            } else {
                const size_t n = support::DecodeRune(src, from).length;
                from += n;
                extra += static_cast<int64_t>(n) - 1;
            }
        }
        return extra;
    }

    std::string_view src;
    const char* data;
    size_t size;
    size_t off = 0;
    int64_t line = 1;
    // The column is off - base: base stands one byte before the line's first one, moved on
    // by the extra bytes of every character of several bytes before off on its line.
    int64_t base = -1;
    int depth = 0;                       // ${...} parts now open
    std::string scratch;                 // string values being built, see str
    std::vector<Builder::Piece> pieces;  // pieces of the strings being scanned, see str
    Builder& out;
    // The tokens of the part being scanned at each depth, before they move to the side list.
    std::vector<TokenBuf> partBufs;
};

// What the scanning loop knows of the text behind it, as bits of one word that a token sets
// with one store.
enum LoopState : unsigned {
    kLineToken = 1,    // a token was made on this line
    kLineComment = 2,  // this line is a comment line
    kMade = 4,         // a token has been made
    kEolLast = 8,      // the last token made is an end of line
    kDocs = 16,        // documentation lines wait for the next token
};

// What one run of the scanning loop carries from token to token, so that a run can stop
// between two tokens and go on later exactly where it stopped.
struct Loop {
    std::vector<char> brackets;
    int64_t braces = 0;
    std::vector<std::string_view> docs;  // pending documentation lines
    std::string_view trailing;           // the comment that ends this line
    unsigned state = 0;                  // bits of LoopState
};

// The scanning loop's small steps are lambdas over its locals; inlined, the locals stay in
// registers.
#define MIVO_ALWAYS_INLINE __attribute__((always_inline))

// Never: the run goes on to the end of its text.
constexpr size_t kNoStop = SIZE_MAX;

support::Error tokens(Scanner& s, Loop& l, bool interp, Pos partPos, TokenBuf& out,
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
    // inside its parts, which stack on top of them meanwhile.
    std::vector<Builder::Piece>& pieces = s.pieces;
    const size_t firstPiece = pieces.size();
    const auto hasPieces = [&] { return pieces.size() > firstPiece; };
    // The source's bytes from `copied` on are the value's too but not yet in buf: most strings
    // have no escape and no part, and their value is the source's own text, never copied.
    size_t copied = s.off;
    bool escaped = false;
    const auto catchUp = [&] {
        buf.append(s.data + copied, s.off - copied);
        copied = s.off;
    };
    for (;;) {
        const size_t run = plainEnd(s.data, s.size, s.off);
        s.skipAscii(run - s.off);
        if (!s.more()) return Errorf(open, "unterminated string");
        const unsigned char c = s.peek(0);
        switch (c) {
            case '"': {
                tok.Kind = STRING;
                // Nothing escaped and no pieces: the value is the source's own text, which the
                // token's offsets give.
                if (hasPieces() || escaped) {
                    catchUp();
                    const std::string_view value = piece();
                    const std::string_view kept = s.out.keep(value);
                    s.out.setText(tok, kept);
                    if (hasPieces() && !kept.empty()) {
                        pieces.push_back(s.out.piece(kept, {}, {}));
                    }
                }
                s.skipAscii(1);
                if (hasPieces()) {
                    s.out.setParts(tok, std::span(pieces).subspan(firstPiece));
                    pieces.resize(firstPiece);
                }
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
                TokenBuf& expr = s.partBufs[static_cast<size_t>(s.depth)];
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
                pieces.push_back(s.out.piece({}, {expr.data(), expr.size()}, dollar));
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

// Documentation lines join into one Note; a single line is the source's own text.
std::string_view joinLines(Builder& b, const std::vector<std::string_view>& lines) {
    if (lines.size() == 1) return lines[0];
    size_t n = lines.size() - 1;
    for (const std::string_view line : lines) n += line.size();
    char* const text = b.room(n);
    char* at = text;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) *at++ = ' ';
        std::memcpy(at, lines[i].data(), lines[i].size());
        at += lines[i].size();
    }
    return {text, n};
}

// The scanning loop: the top level of a file, or (interp) one ${...} part of a string. At the
// top level it stops early once out holds stopAt tokens, at the first point after an end of
// line outside every bracket and brace, and l holds what it needs to go on from there.
support::Error tokens(Scanner& s, Loop& l, bool interp, Pos partPos, TokenBuf& out, size_t stopAt) {
    std::vector<char>& brackets = l.brackets;
    int64_t& braces = l.braces;
    std::vector<std::string_view>& docs = l.docs;
    std::string_view& trailing = l.trailing;

    // The cursor, the list's end and the line's state stay in locals while the loop runs, and
    // go back to s, out and l before any call that reads them and on every way out.
    const char* const data = s.data;
    const size_t size = s.size;
    size_t off = s.off;
    int64_t line = s.line;
    int64_t base = s.base;
    // The line and the column of a byte `at` as a token's second word are this plus at << 32:
    // one addition a token.
    uint64_t lineKey = 0;
    const auto keyLine = [&]() MIVO_ALWAYS_INLINE {
        lineKey = static_cast<uint32_t>(line) - (static_cast<uint64_t>(base) << 32);
    };
    keyLine();
    Token* w = out.end();
    unsigned state = l.state;
    // A pass of the loop makes at most one token and moves on at least one byte, so while off
    // stays below `safe` the list has room for the pass's token and the end of file: one test
    // on every pass covers both the room and the end of the text.
    size_t safe = 0;

    const auto saveCursor = [&]() MIVO_ALWAYS_INLINE {
        s.off = off;
        s.line = line;
        s.base = base;
    };
    const auto leave = [&](support::Error err) MIVO_ALWAYS_INLINE {
        saveCursor();
        out.setEnd(w);
        l.state = state;
        return err;
    };
    const auto col = [&](size_t at) MIVO_ALWAYS_INLINE { return static_cast<int64_t>(at) - base; };
    const auto pos = [&]() MIVO_ALWAYS_INLINE {
        return Pos{static_cast<int32_t>(line), static_cast<int32_t>(col(off))};
    };
    const auto unterminatedPart = [&]() MIVO_ALWAYS_INLINE {
        return leave(Errorf(partPos, "unterminated ${ in a string (missing })"));
    };
    // A token over [from, to) that stands at the byte `at`, written as three words of two
    // fields each (left to itself the compiler packs the fields in vector registers, at a
    // greater cost).
    const auto make = [&](int64_t kind, size_t from, size_t to, size_t at) MIVO_ALWAYS_INLINE {
        char* const into = reinterpret_cast<char*>(w);
        const uint64_t span = static_cast<uint32_t>(from) | uint64_t{static_cast<uint32_t>(to)}
                                                                << 32;
        const uint64_t where = lineKey + (static_cast<uint64_t>(at) << 32);
        const uint64_t what = static_cast<uint32_t>(kind);
        std::memcpy(into, &span, 8);
        std::memcpy(into + 8, &where, 8);
        std::memcpy(into + 16, &what, 8);
        w++;
    };
    // Every token but the end-of-line one picks up the documentation above it, once made.
    const auto finish = [&]() MIVO_ALWAYS_INLINE {
        if (state & kDocs) [[unlikely]] {
            s.out.setNote(w[-1], joinLines(s.out, docs));
            docs.clear();
        }
        // No comment line has a token, as its comment runs to the end of the line.
        state = kLineToken | kMade;
    };
    // A token of one character.
    const auto single = [&](int64_t kind, size_t at) MIVO_ALWAYS_INLINE {
        make(kind, at, at + 1, at);
        finish();
        off = at + 1;
    };

    for (;;) {
        if (off >= safe) [[unlikely]] {
            // A list never needs more room than one token per byte left and the end of file.
            if (out.roomEnd() - w < 2) {
                out.setEnd(w);
                if (interp) {
                    out.reserve(2 * out.capacity() + 16);
                } else {
                    s.out.grow(out.size() + (size - off) + 2);
                }
                w = out.end();
            }
            if (off >= size) {
                if (interp) return unterminatedPart();
                make(EOF_, 0, 0, off);
                return leave({});
            }
            safe = std::min(size, off + static_cast<size_t>(out.roomEnd() - w) - 1);
        }
        size_t start = off;
        unsigned char c = static_cast<unsigned char>(data[start]);
        // Blanks stand before most tokens: skip them on the way to the token.
        if (kTables.cls[c] == kSpace) {
            off = start = blanksEnd(data, size, start + 1);
            if (off >= size) continue;
            c = static_cast<unsigned char>(data[start]);
        }
        switch (kTables.cls[c]) {
            case kSpace:
                continue;
            case kNewline: {
                if (interp) return unterminatedPart();
                const bool inParens =
                    !brackets.empty() && (brackets.back() == '(' || brackets.back() == '[');
                if (!inParens && (state & (kMade | kEolLast)) == kMade) {
                    make(EOL, start, start + 1, start);
                    if (!trailing.empty()) s.out.setNote(w[-1], trailing);
                    state |= kEolLast;
                }
                // A blank line ends a documentation comment.
                if ((state & (kDocs | kLineToken | kLineComment)) == kDocs) {
                    docs.clear();
                    state &= ~kDocs;
                }
                off = start + 1;
                line++;
                base = static_cast<int64_t>(off) - 1;
                keyLine();
                state &= ~(kLineToken | kLineComment);
                trailing = {};
                // Only an end of line can end a piece, so the test waits for one.
                if ((state & kEolLast) && static_cast<size_t>(w - out.data()) >= stopAt &&
                    brackets.empty() && braces == 0) [[unlikely]] {
                    return leave({});
                }
                continue;
            }
            case kSlash: {
                const unsigned char next =
                    start + 1 < size ? static_cast<unsigned char>(data[start + 1]) : 0;
                if (next == '*') {
                    return leave(Errorf(
                        pos(), "Mivo has no /* */ comments; start each comment line with //"));
                }
                if (next != '/') break;  // the operator
                const void* lf = std::memchr(data + start, '\n', size - start);
                const size_t end = lf ? static_cast<const char*>(lf) - data : size;
                const std::string_view text = trimComment(s.src.substr(start + 2, end - start - 2));
                base += s.extraBytes(start, end);
                keyLine();
                off = end;
                if (state & kLineToken) {
                    trailing = text;
                } else {
                    if (!text.empty()) {
                        docs.push_back(text);
                        state |= kDocs;
                    }
                    state |= kLineComment;
                }
                continue;
            }
            case kDot:
                if (start + 1 < size && isDigit(static_cast<unsigned char>(data[start + 1]))) {
                    return leave(Errorf(pos(), "a number cannot start with '.' (write 0%s)",
                                        s.src.substr(start, 2)));
                }
                break;  // the operators
            case kDigit: {
                // Most numbers are plain integers: digits and then no '.' and no letter.
                size_t end = start + 1;
                while (end < size && isDigit(static_cast<unsigned char>(data[end]))) end++;
                const unsigned char after = end < size ? static_cast<unsigned char>(data[end]) : 0;
                if (!kTables.word[after] && after != '.') {
                    make(INT, start, end, start);
                    finish();
                    off = end;
                    continue;
                }
                int64_t kind;
                saveCursor();
                if (support::Error err = number(s, kind)) return leave(err);
                off = s.off;
                make(kind, start, off, start);
                finish();
                continue;
            }
            case kQuote: {
                Token tok;
                tok.Line = static_cast<uint32_t>(line);
                tok.Col = static_cast<uint32_t>(col(start));
                saveCursor();
                if (support::Error err = str(s, tok)) {
                    if (interp && err.As<Error>()->Msg == "unterminated string") {
                        return unterminatedPart();
                    }
                    return leave(err);
                }
                off = s.off;
                base = s.base;
                keyLine();
                tok.Off = static_cast<uint32_t>(start);
                tok.End = static_cast<uint32_t>(off);
                *w = tok;
                w++;
                finish();
                continue;
            }
            case kLetter: {
                const size_t end = wordEnd(data, size, start + 1);
                make(keywordKind(data + start, end - start, data + size), start, end, start);
                finish();
                off = end;
                continue;
            }
            case kSingle:
                single(kTables.one[c], start);
                continue;
            case kOpen:
                single(kTables.one[c], start);
                brackets.push_back(static_cast<char>(c));
                continue;
            case kClose:
                single(kTables.one[c], start);
                while (!brackets.empty()) {
                    const char top = brackets.back();
                    brackets.pop_back();
                    if (top == '(' || top == '[') break;
                }
                continue;
            case kLBrace:
                single(LBRACE, start);
                if (!brackets.empty()) brackets.push_back('{');
                braces++;
                continue;
            case kRBrace:
                if (interp && braces == 0) {
                    // The part's end: an end-of-file token over the brace.
                    make(EOF_, start, start + 1, start);
                    off = start + 1;
                    return leave({});
                }
                single(RBRACE, start);
                if (!brackets.empty() && brackets.back() == '{') brackets.pop_back();
                if (braces > 0) braces--;
                continue;
            case kOp:
                break;
            case kOther: {
                // Any other byte, control characters and non-ASCII text included.
                return leave(Errorf(pos(), "unexpected character %q",
                                    support::Rune{support::DecodeRune(s.src, start).rune}));
            }
            default:
                __builtin_unreachable();
        }

        // Operators: two characters win over one.
        const char next = start + 1 < size ? data[start + 1] : 0;
        const size_t at = static_cast<size_t>(c) * 2;
        if (next && kTables.second[at] == next) {
            make(kTables.twoKind[at], start, start + 2, start);
            finish();
            off = start + 2;
        } else if (next && kTables.second[at + 1] == next) {
            make(kTables.twoKind[at + 1], start, start + 2, start);
            finish();
            off = start + 2;
        } else {
            single(kTables.one[c], start);
        }
    }
}

#undef MIVO_ALWAYS_INLINE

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
    TokenBuf& out = b.list();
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
    TokenBuf& out = st.build.list();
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
