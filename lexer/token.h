#pragma once
// The front end's shared vocabulary: positions, tokens and their kinds.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::lexer {

// Eight bytes, as nearly every node of a tree holds one.
struct Pos {
    int32_t Line = 0;
    int32_t Col = 0;

    std::string String() const;
    bool operator==(const Pos&) const = default;
};

// The kind numbers are fixed: the token listing and the parser's keyword test depend on them.
enum Kind : int64_t {
    EOF_ = 0,
    IDENT = 1,
    INT = 2,
    FLOAT = 3,
    STRING = 4,
    LPAREN = 5,
    RPAREN = 6,
    COMMA = 7,
    PLUS = 8,
    MINUS = 9,
    STAR = 10,
    SLASH = 11,
    PERCENT = 12,
    COLON = 13,
    ASSIGN = 14,
    EOL = 15,
    LBRACE = 16,
    LBRACKET = 17,
    RBRACKET = 18,
    RBRACE = 19,
    EQ = 20,
    NE = 21,
    LT = 22,
    LE = 23,
    GT = 24,
    GE = 25,
    AND = 26,
    OR = 27,
    NOT = 28,
    AMP = 29,
    PIPE = 30,
    CARET = 31,
    SHL = 32,
    SHR = 33,
    IF = 34,
    ELSE = 35,
    TRY = 36,
    THROW = 37,
    SKIP = 38,
    STOP = 39,
    FN = 40,
    RETURN = 41,
    IMPORT = 42,
    PUB = 43,
    LOCK = 44,
    OBJ = 45,
    WHILE = 46,
    TRAIT = 47,
    DEFER = 48,
    ASSERT = 49,
    MATCH = 50,
    IS = 51,
    DOT = 52,
    DOTDOT = 53,
    QUESTION = 54,
    COALESCE = 55,
    ARROW = 56,
};

// The name of a kind as listings and parse messages show it ("identifier", "'('",
// "keyword 'if'"); "Kind(%d)" for a number that is no kind.
std::string KindName(int64_t kind);
inline bool IsKeyword(int64_t kind) {
    return kind >= IF && kind <= IS;
}

// One token, flat: where it stands and what kind it is. Its text is a view its list gives out
// (Tokens::Text), cut from the source or, for a string with escapes or ${...} pieces, kept in
// the list's text store; what few tokens have (a documentation comment, the pieces of an
// interpolated string) lies in side tables of the list, reached through Extra.
struct Token {
    // Identifier, keyword, number, operator: the characters as written; string: from its
    // opening quote to past its closing one; end of line: the line feed; the closing token of
    // a ${...} part: its "}"; the end of the file: empty at 0.
    uint32_t Off = 0;  // byte offset of the first byte
    uint32_t End = 0;  // byte offset just past the last byte
    uint32_t Line = 0;
    uint32_t Col = 0;
    int32_t Kind = EOF_;
    uint32_t Extra = 0;  // 1 + the index of the list's record of note, text and pieces; 0 for none

    lexer::Pos Pos() const {
        return lexer::Pos{static_cast<int32_t>(Line), static_cast<int32_t>(Col)};
    }
};
static_assert(sizeof(Token) == 24);

// A growing array of tokens that the scanner fills through a bare pointer: it writes at end()
// while room is left and sets the new end once, so a token costs its one store and no test of
// its own. Room is never initialized.
class TokenBuf {
  public:
    TokenBuf() = default;
    TokenBuf(TokenBuf&& o) noexcept : begin_(o.begin_), end_(o.end_), cap_(o.cap_) {
        o.begin_ = o.end_ = o.cap_ = nullptr;
    }
    TokenBuf& operator=(TokenBuf&& o) noexcept {
        swap(o);
        return *this;
    }
    ~TokenBuf();
    void swap(TokenBuf& o) noexcept {
        std::swap(begin_, o.begin_);
        std::swap(end_, o.end_);
        std::swap(cap_, o.cap_);
    }

    Token* data() const { return begin_; }
    Token* begin() const { return begin_; }
    Token* end() const { return end_; }
    Token* roomEnd() const { return cap_; }
    size_t size() const { return static_cast<size_t>(end_ - begin_); }
    size_t capacity() const { return static_cast<size_t>(cap_ - begin_); }
    bool empty() const { return end_ == begin_; }
    Token& operator[](size_t i) const { return begin_[i]; }
    Token& back() const { return end_[-1]; }

    // Room for n tokens in all; the tokens move when the room does.
    void reserve(size_t n);
    void clear() { end_ = begin_; }
    // The end after tokens written into the room; at most roomEnd().
    void setEnd(Token* end) { end_ = end; }
    void resize(size_t n) { end_ = begin_ + n; }  // only ever to fewer tokens
    void pop_back() { end_--; }
    void push_back(const Token& t) {
        if (end_ == cap_) [[unlikely]]
            reserve(capacity() < 8 ? 16 : 2 * capacity());
        *end_++ = t;
    }

  private:
    Token* begin_ = nullptr;
    Token* end_ = nullptr;
    Token* cap_ = nullptr;
};

// One piece of an interpolated string: a text piece (Text) or an expression piece (Expr, the
// tokens between ${ and the matching }, ending with the part's closing token; Pos its $).
struct Part {
    std::string_view Text;
    std::span<const Token> Expr;
    lexer::Pos Pos;
};

// The tokens of one source file and their side tables. The source must outlive it; moving the
// list keeps every view into it valid.
class Tokens {
  public:
    Tokens() = default;
    Tokens(Tokens&&) noexcept = default;
    Tokens& operator=(Tokens&&) noexcept = default;
    ~Tokens();
    // Frees the list this thread keeps for its next tokenizing: a program about to run has no
    // more sources to read, and its own values can use those pages.
    static void DropSpare();

    // The top-level list, ending with the end-of-file token.
    const Token* begin() const { return list_.begin(); }
    const Token* end() const { return list_.end(); }
    const Token* data() const { return list_.data(); }
    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const Token& operator[](size_t i) const { return list_[i]; }
    const Token& back() const { return list_.back(); }

    // The whole source text (what an assert's condition is cut out of).
    std::string_view Source() const { return src_; }
    // Identifier, keyword, number, operator: the characters as written; string: the value
    // with escapes resolved (for one with ${...} pieces the text after the last piece); the
    // closing token of a ${...} part: "}"; end of line and end of file: empty.
    std::string_view Text(const Token& t) const {
        if (t.Kind == STRING) [[unlikely]] {
            if (t.Extra && extras_[t.Extra - 1].ownText) return extras_[t.Extra - 1].text;
            return src_.substr(t.Off + 1, t.End - t.Off - 2);
        }
        if (t.Kind == EOL) return {};
        return src_.substr(t.Off, t.End - t.Off);
    }
    // On an end-of-line token the comment that ends its line, on any other the documentation
    // comment above it; empty when there is none.
    std::string_view Note(const Token& t) const {
        return t.Extra ? extras_[t.Extra - 1].note : std::string_view{};
    }
    // The pieces of a string with ${...}; none for every other token.
    size_t PartCount(const Token& t) const { return t.Extra ? extras_[t.Extra - 1].partCount : 0; }
    bool HasParts(const Token& t) const { return PartCount(t) > 0; }
    Part PartAt(const Token& t, size_t i) const;
    std::vector<Part> Parts(const Token& t) const;
    // The token's line in the `mivo tokens` listing.
    std::string String(const Token& t) const;

  private:
    friend class Builder;
    // An empty list with room for atLeast tokens from the one this thread has let go of, or
    // an empty one without room.
    static TokenBuf TakeSpare(size_t atLeast);
    struct extra {
        std::string_view note;
        std::string_view text;  // a string's value when it is not the source's text
        uint32_t partBegin = 0;
        uint32_t partCount = 0;
        bool ownText = false;
    };
    struct part {
        std::string_view text;
        uint32_t exprBegin = 0;
        uint32_t exprCount = 0;
        lexer::Pos pos;
    };
    TokenBuf list_;
    std::vector<Token> partToks_;  // the tokens of every ${...} part, each part's together
    std::vector<extra> extras_;
    std::vector<part> parts_;
    std::vector<std::unique_ptr<char[]>> store_;  // texts that are not in the source
    std::string_view src_;
};

}  // namespace mivo::lexer
