#pragma once
// The front end's shared vocabulary: positions, tokens and their kinds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mivo::lexer {

struct Pos {
    int64_t Line = 0;
    int64_t Col = 0;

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
inline bool IsKeyword(int64_t kind) { return kind >= IF && kind <= IS; }

struct Token;

// One piece of an interpolated string: a text piece (Text) or an expression piece (Expr).
struct Part {
    std::string Text;
    std::vector<Token> Expr;
    lexer::Pos Pos;
};

struct Token {
    int64_t Kind = EOF_;
    std::string Text;
    lexer::Pos Pos;
    std::vector<lexer::Part> Parts;  // only on a string with ${...} pieces
    int64_t Off = 0;
    int64_t End = 0;
    std::string_view Src;  // on an assert token: the whole source (it must outlive the tokens)
    std::string Note;

    bool HasParts() const { return !Parts.empty(); }
    // The token's line in the `mivo tokens` listing.
    std::string String() const;
};

}  // namespace mivo::lexer
