#include "lexer/token.h"

#include "support/format.h"

namespace mivo::lexer {

namespace {

// Indexed by kind; the listing and every parse message name tokens by these words.
constexpr const char* kKindNames[] = {
    "end of file",       // EOF_
    "identifier",        // IDENT
    "integer",           // INT
    "float",             // FLOAT
    "string",            // STRING
    "'('",               // LPAREN
    "')'",               // RPAREN
    "','",               // COMMA
    "'+'",               // PLUS
    "'-'",               // MINUS
    "'*'",               // STAR
    "'/'",               // SLASH
    "'%'",               // PERCENT
    "':'",               // COLON
    "'='",               // ASSIGN
    "end of line",       // EOL
    "'{'",               // LBRACE
    "'['",               // LBRACKET
    "']'",               // RBRACKET
    "'}'",               // RBRACE
    "'=='",              // EQ
    "'!='",              // NE
    "'<'",               // LT
    "'<='",              // LE
    "'>'",               // GT
    "'>='",              // GE
    "'&&'",              // AND
    "'||'",              // OR
    "'!'",               // NOT
    "'&'",               // AMP
    "'|'",               // PIPE
    "'^'",               // CARET
    "'<<'",              // SHL
    "'>>'",              // SHR
    "keyword 'if'",      // IF
    "keyword 'else'",    // ELSE
    "keyword 'try'",     // TRY
    "keyword 'throw'",   // THROW
    "keyword 'skip'",    // SKIP
    "keyword 'stop'",    // STOP
    "keyword 'fn'",      // FN
    "keyword 'return'",  // RETURN
    "keyword 'import'",  // IMPORT
    "keyword 'pub'",     // PUB
    "keyword 'lock'",    // LOCK
    "keyword 'obj'",     // OBJ
    "keyword 'while'",   // WHILE
    "keyword 'trait'",   // TRAIT
    "keyword 'defer'",   // DEFER
    "keyword 'assert'",  // ASSERT
    "keyword 'match'",   // MATCH
    "keyword 'is'",      // IS
    "'.'",               // DOT
    "'..'",              // DOTDOT
    "'?'",               // QUESTION
    "'?\?'",             // COALESCE (escaped: no trigraph)
    "'=>'",              // ARROW
};
static_assert(sizeof kKindNames / sizeof kKindNames[0] == ARROW + 1);

}  // namespace

std::string Pos::String() const {
    return support::Format("%d:%d", Line, Col);
}

std::string KindName(int64_t kind) {
    if (kind < 0 || kind > ARROW) return support::Format("Kind(%d)", kind);
    return kKindNames[kind];
}

std::string Token::String() const {
    const std::string pos = Pos.String();
    switch (Kind) {
        case IDENT:
        case INT:
        case FLOAT:
            return support::Format("%-6s %-11s %s", pos, KindName(Kind), Text);
        case STRING:
            if (HasParts()) {
                return support::Format("%-6s %-11s with %d parts", pos, "interpolated string",
                                       Parts.size());
            }
            return support::Format("%-6s %-11s %q", pos, "string", Text);
        default:
            break;
    }
    // defer, assert, match and is list by their kind names like the operators do.
    if (Kind >= IF && Kind <= TRAIT) return support::Format("%-6s keyword     %s", pos, Text);
    return support::Format("%-6s %s", pos, KindName(Kind));
}

}  // namespace mivo::lexer
