#include "lexer/token.h"

#include <cstdlib>
#include <cstring>
#include <new>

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

// The largest token list this thread has let go of, kept for its next one: a list for a large
// file takes many megabytes, and fresh pages cost far more than the scan that fills them, so
// tokenizing again (the language server does on every change) reuses the pages it has.
// Lists that outlive it (in static objects) free their own memory.
struct Spare {
    TokenBuf list;
    ~Spare() { gone = true; }
    static inline thread_local bool gone = false;
};
thread_local Spare spare;

}  // namespace

Tokens::~Tokens() {
    if (!Spare::gone && list_.capacity() > spare.list.capacity()) {
        list_.clear();
        spare.list.swap(list_);
    }
}

void Tokens::DropSpare() {
    if (!Spare::gone) TokenBuf().swap(spare.list);
}

TokenBuf Tokens::TakeSpare(size_t atLeast) {
    TokenBuf out;
    if (!Spare::gone && spare.list.capacity() >= atLeast) out.swap(spare.list);
    return out;
}

TokenBuf::~TokenBuf() {
    std::free(begin_);
}

void TokenBuf::reserve(size_t n) {
    if (n <= capacity()) return;
    if (n > SIZE_MAX / sizeof(Token)) throw std::bad_alloc();
    auto* room = static_cast<Token*>(std::malloc(n * sizeof(Token)));
    if (!room) throw std::bad_alloc();
    const size_t had = size();
    if (had) std::memcpy(static_cast<void*>(room), begin_, had * sizeof(Token));
    std::free(begin_);
    begin_ = room;
    end_ = room + had;
    cap_ = room + n;
}

std::string Pos::String() const {
    return support::Format("%d:%d", Line, Col);
}

std::string KindName(int64_t kind) {
    if (kind < 0 || kind > ARROW) return support::Format("Kind(%d)", kind);
    return kKindNames[kind];
}

Part Tokens::PartAt(const Token& t, size_t i) const {
    const part& p = parts_[extras_[t.Extra - 1].partBegin + i];
    return Part{p.text, std::span<const Token>(partToks_.data() + p.exprBegin, p.exprCount), p.pos};
}

std::vector<Part> Tokens::Parts(const Token& t) const {
    std::vector<Part> out;
    const size_t n = PartCount(t);
    out.reserve(n);
    for (size_t i = 0; i < n; i++) out.push_back(PartAt(t, i));
    return out;
}

std::string Tokens::String(const Token& t) const {
    const std::string pos = t.Pos().String();
    switch (t.Kind) {
        case IDENT:
        case INT:
        case FLOAT:
            return support::Format("%-6s %-11s %s", pos, KindName(t.Kind), Text(t));
        case STRING:
            if (HasParts(t)) {
                return support::Format("%-6s %-11s with %d parts", pos, "interpolated string",
                                       PartCount(t));
            }
            return support::Format("%-6s %-11s %q", pos, "string", Text(t));
        default:
            break;
    }
    // defer, assert, match and is list by their kind names like the operators do.
    if (t.Kind >= IF && t.Kind <= TRAIT)
        return support::Format("%-6s keyword     %s", pos, Text(t));
    return support::Format("%-6s %s", pos, KindName(t.Kind));
}

}  // namespace mivo::lexer
