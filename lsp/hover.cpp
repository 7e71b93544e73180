// Hover, definition and completion at the editor's cursor in one open document.
#include <exception>

#include "lexer/lexer.h"
#include "lsp/server.h"
#include "mivo/docs.h"
#include "support/files.h"

namespace mivo::lsp {

namespace {

// Answers hover, definition and completion for the text an editor has open. The handlers begin
// with place(), which copies the document's text and turns the editor's position into the
// compiler's line and column; when nothing is found they answer a JSON null. Hover and definition
// share symbolAt, and hover falls back to the built-in manual for the word under the cursor.
// Completion patches the cursor's line in several ways and hands the patched texts to the compiler
// until one yields candidates. The lock mu guards docs and symbols and is taken inside symbolAt,
// so a caller must not hold it there.
constexpr std::string_view kKeywords[] = {"if",   "else",  "while",  "try",    "throw", "skip",
                                          "stop", "fn",    "return", "import", "pub",   "lock",
                                          "obj",  "trait", "defer",  "assert", "match"};

// Maps the compiler's word for a kind to the protocol's CompletionItemKind number; a word outside
// the table gives 0.
int kindNumber(const std::string& kind) {
    static const std::pair<std::string_view, int> table[] = {
        {"method", 2}, {"function", 3}, {"field", 5}, {"variable", 6},
        {"type", 7},   {"module", 9},   {"file", 17}, {"value", 21},
    };
    for (const auto& [word, n] : table) {
        if (word == kind) return n;
    }
    return 0;
}

// Inside a string literal (not in one of its ${...}) or after a line comment.
bool quiet(std::u32string_view before) {
    bool inString = false;
    int open = 0;
    for (size_t k = 0; k < before.size(); k++) {
        const char32_t c = before[k];
        if (inString) {
            // An escape hides the character after it, so the quote in \" does not end the string.
            if (c == '\\') {
                k++;
            } else if (c == '$' && k + 1 < before.size() && before[k + 1] == '{') {
                // The code inside ${...} is not quiet: for `"a ${b` the result is false, while for
                // `"a ${b} c` the closing brace resumes the string and the result is true.
                inString = false;
                open++;
                k++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '}' && open > 0) {
            open--;
            inString = true;
        } else if (c == '/' && k + 1 < before.size() && before[k + 1] == '/') {
            // A line comment runs to the end of the line, so nothing after it can change the
            // answer.
            return true;
        }
    }
    return inString;
}

struct wordFound {
    std::string word;
    lexer::Pos pos;
};

// Finds the word under the cursor by token, then measures it on the line itself. Text that does
// not tokenize gives nothing, and neither does a number.
std::optional<wordFound> wordAt(std::string_view text, lexer::Pos cursor) {
    auto tokens = lexer::Tokenize(text);
    if (!tokens) return std::nullopt;
    const auto lines = splitLines(text);
    if (cursor.Line < 1 || cursor.Line > static_cast<int64_t>(lines.size())) return std::nullopt;
    const std::u32string rs = lineRunes(lines[static_cast<size_t>(cursor.Line - 1)]);
    for (const lexer::Token& t : tokens.value()) {
        if (t.Pos().Line != cursor.Line || t.Pos().Col > cursor.Col) continue;
        // String tokens are passed over, so a word in a literal gets no manual entry by way of its
        // token.
        if (t.Kind == lexer::EOF_ || t.Kind == lexer::STRING) continue;
        size_t s = static_cast<size_t>(t.Pos().Col - 1);
        size_t e = s;
        while (e < rs.size() && wordChar(rs[e])) e++;
        // e is the 0-based end, which equals the 1-based column of the last character: `print` at
        // column 1 has e = 5 and matches the cursor up to column 5. A token that starts no word,
        // or lies past the line's end, has e == s and is skipped before rs[s] is read.
        if (e == s || static_cast<int64_t>(e) < cursor.Col) continue;
        if (rs[s] >= '0' && rs[s] <= '9') return std::nullopt;
        return wordFound{utf8(std::u32string_view(rs).substr(s, e - s)), t.Pos()};
    }
    return std::nullopt;
}

// Without a completion result the list holds the keywords alone; after a dot the keywords are left
// out, since only members can follow.
json itemsAnswer(const std::optional<ir::Completion>& got, bool member) {
    json items = json::array();
    if (got) {
        for (const ir::Item& it : got->Items) {
            items.push_back(
                {{"label", it.Name}, {"kind", kindNumber(it.Kind)}, {"detail", it.Detail}});
        }
    }
    if (!member) {
        for (std::string_view k : kKeywords) items.push_back({{"label", k}, {"kind", 14}});
    }
    return {{"isIncomplete", false}, {"items", items}};
}

}  // namespace

// Turns any exception into "no result", so that completion() can go on to its next variant of the
// text.
std::optional<ir::Completion> complete(const std::string& path, const std::string& text,
                                       const ReadFunc& read, lexer::Pos at) {
    try {
        ir::Analysis a = Complete(folderOf(path), nameOf(path), text, read, at);
        return a.program.Completion;
    } catch (...) {
        return std::nullopt;
    }
}

// Returns a copy of the symbol, because the record may be replaced once the lock is released. A
// name at column 5 with length 3 is hit by columns 5 to 7.
std::optional<symbol> Server::symbolAt(const std::string& path, lexer::Pos pos) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = symbols.find(path);
    auto doc = docs.find(path);
    if (it == symbols.end() || doc == docs.end()) return std::nullopt;
    const auto lines = splitLines(doc->second);
    for (const symbol& s : it->second) {
        if (s.pos.Line != pos.Line || pos.Col < s.pos.Col || pos.Col > s.pos.Col + s.len - 1) {
            continue;
        }
        // The record is of the last text that compiled: it holds only where the name still
        // stands at its place in the text as it is now.
        if (s.pos.Line > static_cast<int64_t>(lines.size())) continue;
        const std::u32string rs = lineRunes(lines[static_cast<size_t>(s.pos.Line - 1)]);
        const size_t from = static_cast<size_t>(s.pos.Col - 1);
        // The bound is tested first because compare throws when it starts beyond the end of the
        // string.
        if (from > rs.size() || rs.compare(from, s.name.size(), s.name) != 0) continue;
        const size_t end = from + s.name.size();
        // The name must stand as a whole word: a record of `add` no longer holds where the text
        // now reads `adder` or `xadd`.
        if (end < rs.size() && wordChar(rs[end])) continue;
        if (from > 0 && wordChar(rs[from - 1])) continue;
        return s;
    }
    return std::nullopt;
}

// Loads the manual on the first call and keeps it. If loading fails, manual stays empty and later
// calls find nothing without trying again.
std::optional<std::pair<std::string, bool>> Server::manualBrief(const std::string& word) {
    std::call_once(manualOnce, [this] {
        doc::Folder folder;
        for (const EmbeddedFile& f : Docs()) {
            folder.push_back({std::string(f.path), std::string(f.content)});
        }
        auto loaded = doc::Load(folder);
        if (loaded) manual = std::move(loaded).value();
    });
    if (!manual) return std::nullopt;
    return manual->Brief(word);
}

json Server::hover(const json& params) {
    auto p = place(params);
    if (!p) return nullptr;
    if (auto s = symbolAt(p->path, p->pos)) {
        return {{"contents", {{"kind", "markdown"}, {"value", "```mivo\n" + s->info + "\n```"}}},
                {"range", toJSON(pieceAt(p->text, s->pos))}};
    }
    auto w = wordAt(p->text, p->pos);
    if (!w) return nullptr;
    auto brief = manualBrief(w->word);
    // The second half of the pair tells whether there is something to show; false means no hover.
    if (!brief || !brief->second) return nullptr;
    return {{"contents", {{"kind", "markdown"}, {"value", brief->first}}},
            {"range", toJSON(pieceAt(p->text, w->pos))}};
}

json Server::definition(const json& params) {
    auto p = place(params);
    if (!p) return nullptr;
    auto s = symbolAt(p->path, p->pos);
    if (!s || s->defPath.empty()) return nullptr;
    std::optional<std::string> text;
    {
        std::lock_guard<std::mutex> lock(mu);
        // An open document wins over the file on disk, since its unsaved edits may have moved the
        // definition. The text is copied so that the lock is free before any file is read.
        if (auto it = docs.find(s->defPath); it != docs.end()) text = it->second;
    }
    if (!text) {
        auto read = support::ReadFile(s->defPath);
        if (!read) return nullptr;
        text = std::move(read).value();
    }
    return {{"uri", pathURI(s->defPath)}, {"range", toJSON(pieceAt(*text, s->def))}};
}

json Server::completion(const json& params) {
    auto p = place(params);
    if (!p) return nullptr;
    auto lines = splitLines(p->text);
    const size_t li = static_cast<size_t>(p->pos.Line - 1);
    const std::u32string line = lineRunes(lines[li]);
    // place() counts a carriage return at the line's end as a character but lineRunes drops it, so
    // the column can lie one past this line and is cut back.
    const size_t cursor = std::min<size_t>(static_cast<size_t>(p->pos.Col - 1), line.size());
    size_t start = cursor;
    while (start > 0 && wordChar(line[start - 1])) start--;
    const std::u32string_view lv(line);
    if (quiet(lv.substr(0, start))) return nullptr;
    // Decided from the character before the word begun, so both `a.` and `a.na` count as member
    // access.
    const bool member = start > 0 && line[start - 1] == '.';
    std::u32string probe(lv.substr(0, cursor));
    // With no word begun, a made-up name fills the gap so the parser has something to read: `a.`
    // becomes `a.zz`.
    if (start == cursor) probe += U"zz";
    probe += lv.substr(cursor);
    size_t indentEnd = 0;
    while (indentEnd < probe.size() && (probe[indentEnd] == ' ' || probe[indentEnd] == '\t')) {
        indentEnd++;
    }
    const std::u32string_view pv(probe);
    // Ways to finish a half-typed line, tried in order: as it is, with a missing parenthesis,
    // block, value or both parenthesis and block, and last as the argument of a print call. The
    // index of the last one is used below for the column, so a change of order must change that
    // too.
    const std::u32string variants[] = {
        probe,
        probe + U")",
        probe + U" {}",
        probe + U" = 0",
        probe + U") {}",
        std::u32string(pv.substr(0, indentEnd)) + U"print(" + std::u32string(pv.substr(indentEnd)) +
            U")",
    };
    const ReadFunc read = readerOver(snapshot());
    for (size_t v = 0; v < std::size(variants); v++) {
        std::string text;
        for (size_t k = 0; k < lines.size(); k++) {
            if (k > 0) text += '\n';
            text += k == li ? utf8(variants[v]) : std::string(lines[k]);
        }
        // The column is that of the word's start, 1-based. The wrapped variant puts the six
        // characters of `print(` before it: in `    a.b` the b moves from column 7 to 13.
        const auto col = static_cast<int32_t>(start + 1 + (v == 5 ? 6 : 0));
        auto got = complete(p->path, text, read, {p->pos.Line, col});
        if (got) return itemsAnswer(got, member);
    }
    // After a dot keywords would be wrong, so there is no answer; elsewhere they are still
    // offered.
    if (member) return nullptr;
    return itemsAnswer(std::nullopt, false);
}

}  // namespace mivo::lsp
