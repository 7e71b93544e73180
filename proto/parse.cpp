// The proto3 reader: a tokenizer that keeps the comment lines above each token, and a
// recursive-descent parser that stops at the first error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.h"
#include "support/format.h"
#include "support/utf8.h"

namespace mivo::proto {

// Turns the text of a .proto file into a File tree of messages, enums and services, with the types
// of fields and methods left as the names written in the source. Parse first has tokenize cut the
// whole text into a list ended by a kEnd token; the parser then walks that list with one cursor
// that only moves forward. Its methods share the cursor and the File being built, which file()
// must set before a declaration is placed in it. An error is a returned value that carries file,
// line and column, and each caller hands it up at once.
std::string Pos::String() const {
    return std::to_string(Line) + ":" + std::to_string(Col);
}

std::string Error::Message() const {
    return File + ":" + At.String() + ": " + Msg;
}

namespace {

// A punctuation token has no entry here, because its kind is the character itself, such as '{'.
// The letters can't clash with those, since isPunct accepts no letter, and 0 stays free for the
// end of the text.
enum : char { kEnd = 0, kIdent = 'i', kNumber = 'n', kString = 's' };

constexpr int kMaxNesting = 100;

// For a string, text holds the content without quotes and with its escapes resolved. The comment
// is empty unless a comment ends on the line directly above the token.
struct token {
    char kind = kEnd;
    std::string text;
    Pos pos;
    std::string comment;
};

// Looks at one byte, not at a decoded character: the ASCII letters and the codes that are letters
// in Latin-1. 0xD7 and 0xF7 are left out because they are the multiplication and division signs
// there.
bool isLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 0xAA || c == 0xB5 ||
           c == 0xBA || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}
bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
// The test against 0 keeps a NUL byte in the text from becoming a token of kind kEnd, which the
// parser would take for the end of the file.
bool isPunct(char c) {
    return std::string_view("{}[]()<>;=,:").find(c) != std::string_view::npos && c != 0;
}

support::Error fail(const std::string& file, Pos pos, std::string msg) {
    return support::MakeError<Error>(file, pos, std::move(msg));
}

// No newline follows the last line, and an empty list gives an empty text, the same as having no
// comment.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Three variables decide which comment a token gets: pending holds the comment lines gathered
// since the last token, commentLine the line where the latest comment ended, and tokenLine the
// line where the last token began.
support::Result<std::vector<token>> tokenize(const std::string& name, std::string_view text) {
    std::vector<token> out;
    // Both count from 1, and col counts bytes, so a tab adds one and a character of several bytes
    // adds several.
    int64_t line = 1, col = 1;
    std::vector<std::string> pending;
    int64_t commentLine = 0, tokenLine = 0;
    size_t i = 0;
    // All movement of i goes through here, which keeps line and col in step with it. The branches
    // below look for their end with a separate index and then advance over the raw source in one
    // go.
    auto advance = [&](size_t n) {
        for (size_t k = 0; k < n && i < text.size(); k++, i++) {
            if (text[i] == '\n') {
                line++;
                col = 1;
            } else {
                col++;
            }
        }
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
            advance(1);
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            size_t end = text.find('\n', i);
            if (end == std::string_view::npos) end = text.size();
            // A comment behind a token on the same line belongs to that token's line, so it is
            // dropped. In "int32 a = 1; // x" the x must not become the comment of the field on
            // the next line.
            if (line != tokenLine) {
                if (commentLine + 1 < line) pending.clear();
                pending.emplace_back(support::TrimSpace(text.substr(i + 2, end - i - 2)));
                commentLine = line;
            }
            advance(end - i);
            continue;
        }
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos) {
                return fail(name, {line, col}, "a /* comment that doesn't end");
            }
            if (commentLine + 1 < line) pending.clear();
            std::string_view body = text.substr(i + 2, close - i - 2);
            size_t start = 0;
            // The <= lets an empty last piece through as well; after the last piece start becomes
            // body.size() + 1, which ends the loop.
            while (start <= body.size()) {
                size_t nl = body.find('\n', start);
                if (nl == std::string_view::npos) nl = body.size();
                // Trimming happens on both sides of removing the stars, so a line such as "  *
                // text" gives "text". Lines left empty are dropped.
                std::string_view piece = support::TrimSpace(body.substr(start, nl - start));
                while (!piece.empty() && piece.front() == '*') piece.remove_prefix(1);
                piece = support::TrimSpace(piece);
                if (!piece.empty()) pending.emplace_back(piece);
                start = nl + 1;
            }
            advance(close + 2 - i);
            commentLine = line;
            continue;
        }
        token t;
        t.pos = {line, col};
        // Only a comment that ends exactly one line above counts. A blank line between the two, or
        // a comment on the token's own line, leaves the token without one.
        if (commentLine + 1 == line) t.comment = joinLines(pending);
        const unsigned char u = static_cast<unsigned char>(c);
        const size_t from = i;
        if (c == '"' || c == '\'') {
            t.kind = kString;
            size_t j = i + 1;
            bool closed = false;
            while (j < text.size()) {
                if (text[j] == c) {
                    closed = true;
                    break;
                }
                // Stepping over two characters keeps an escaped quote from closing the string. A
                // backslash as the very last character of the text leaves closed false and is
                // reported as a string that doesn't end.
                if (text[j] == '\\') {
                    if (j + 1 >= text.size()) break;
                    const char e = text[j + 1];
                    t.text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                    j += 2;
                    continue;
                }
                t.text += text[j++];
            }
            if (!closed) return fail(name, t.pos, "a string that doesn't end");
            // The distance is measured in the source, not in t.text, which is shorter when there
            // are escapes; j stands at the closing quote, hence the 1.
            advance(j + 1 - from);
        } else if (isLetter(u) || c == '_' ||
                   (c == '.' && i + 1 < text.size() &&
                    (isLetter(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_'))) {
            // Dots are part of the token, so google.protobuf.Any is one identifier, as is a name
            // with a leading dot. Where a dot isn't allowed, parser::name refuses it later.
            t.kind = kIdent;
            size_t j = i + 1;
            while (j < text.size()) {
                const unsigned char d = static_cast<unsigned char>(text[j]);
                if (!isLetter(d) && !isDigit(d) && d != '_' && d != '.') break;
                j++;
            }
            t.text = std::string(text.substr(i, j - i));
            advance(j - i);
        } else if (isDigit(u) || (c == '-' && i + 1 < text.size() &&
                                  isDigit(static_cast<unsigned char>(text[i + 1])))) {
            // Letters and dots are taken in so that 0x1F or 1.5 stays one token; parseInt decides
            // later whether it is a whole number. A minus sign belongs to the number only when a
            // digit follows it directly.
            t.kind = kNumber;
            size_t j = i + 1;
            while (j < text.size()) {
                const unsigned char d = static_cast<unsigned char>(text[j]);
                if (!isLetter(d) && !isDigit(d) && d != '.') break;
                j++;
            }
            t.text = std::string(text.substr(i, j - i));
            advance(j - i);
        } else if (isPunct(c)) {
            t.kind = c;
            t.text = std::string(1, c);
            advance(1);
        } else {
            return fail(name, t.pos, support::Format("unexpected %q", support::Rune{u}));
        }
        // A comment serves one token at most. Without this reset, the second token of a
        // declaration could pick up the comment meant for its keyword.
        pending.clear();
        commentLine = 0;
        tokenLine = t.pos.Line;
        out.push_back(std::move(t));
    }
    // The parser relies on this last token: peek() reads without a bounds check, and next() stops
    // here.
    token end;
    end.pos = {line, col};
    out.push_back(std::move(end));
    return out;
}

// An identifier or number in double quotes, bytes outside printable UTF-8 as \x and hex.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const support::Decoded d = support::DecodeRune(text, i);
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // Besides invalid bytes this catches the ASCII control characters, DEL and the control
        // range U+0080 to U+009F, none of which would show in a message.
        if (!d.valid || d.rune < 0x20 || d.rune == 0x7F || (d.rune >= 0x80 && d.rune < 0xA0)) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
            // Moves on by one byte even if a valid character is longer. U+0085, bytes C2 85, gives
            // \xc2, and its second byte, invalid alone, then gives \x85.
            i++;
            continue;
        }
        out.append(text.substr(i, d.length));
        i += d.length;
    }
    return out + "\"";
}

// Words a token for the "found ..." part of an error. A string's content is left out, as it may be
// long or span lines.
std::string describe(const token& t) {
    switch (t.kind) {
        case kEnd:
            return "the end of the file";
        case kIdent:
        case kNumber:
            return quoted(t.text);
        case kString:
            return "a string";
        default:
            return std::string("'") + t.kind + "'";
    }
}

// Reads the text of a number token as a signed 64-bit integer, its base from its prefix.
bool parseInt(std::string_view text, int64_t& out) {
    bool neg = false;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        text.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" has size 1 and stays decimal. "010" is octal and gives 8, while "08" fails
    // because 8 isn't an octal digit.
    if (text.size() > 1 && text[0] == '0') {
        const char p = text[1];
        if (p == 'x' || p == 'X') {
            base = 16;
            text.remove_prefix(2);
        } else if (p == 'o' || p == 'O') {
            base = 8;
            text.remove_prefix(2);
        } else if (p == 'b' || p == 'B') {
            base = 2;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }
    // Reached with nothing left for a bare prefix such as "0x", which has no digits.
    if (text.empty()) return false;
    uint64_t v = 0;
    // The magnitude is built unsigned because the negative side reaches one further:
    // -9223372036854775808 fits, and the same number without its sign doesn't.
    const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    for (char ch : text) {
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            d = ch - 'A' + 10;
        } else {
            return false;
        }
        if (d >= base) return false;
        // Tests before multiplying, so v never overflows. With base 10 and limit 2^63 - 1, a v of
        // 922337203685477580 can take the digit 7 but not 8.
        if (v > (limit - d) / base) return false;
        v = v * base + d;
    }
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

// Each method starts with the cursor on the first token of what it reads and, on success, leaves
// it just behind. After an error the cursor's place has no meaning, since parsing ends there.
class parser {
  public:
    parser(std::string name, std::vector<token> tokens)
        : name_(std::move(name)), toks_(std::move(tokens)) {}

    support::Result<std::unique_ptr<File>> file();

  private:
    const token& peek() const { return toks_[cur_]; }
    // The end token is returned again and again instead of being passed, so cur_ is a valid index
    // at any time. The reference stays good after later calls because toks_ isn't changed during
    // parsing.
    const token& next() {
        const token& t = toks_[cur_];
        if (t.kind != kEnd) cur_++;
        return t;
    }
    // Takes the token only if it matches, which makes it the test for optional words. Keywords are
    // plain identifiers to the tokenizer, so their meaning depends on where the parser asks for
    // them.
    bool word(std::string_view w) {
        if (peek().kind == kIdent && peek().text == w) {
            next();
            return true;
        }
        return false;
    }
    support::Error errorf(Pos pos, std::string msg) { return fail(name_, pos, std::move(msg)); }
    // Takes a token of the kind, or fails naming what was expected.
    support::Error expect(char kind, std::string_view what, const token** got = nullptr) {
        const token& t = next();
        // Set before the kind is checked, and points into toks_, so the caller must not keep it
        // longer than the parser.
        if (got) *got = &t;
        if (t.kind != kind) {
            return errorf(t.pos, support::Format("expected %s, found %s", what, describe(t)));
        }
        return {};
    }
    // A declared name: an identifier without dots, which only type names have.
    support::Error name(std::string_view what, const token** got) {
        if (auto err = expect(kIdent, what, got)) return err;
        if ((*got)->text.find('.') != std::string::npos) {
            return errorf((*got)->pos,
                          support::Format("expected %s, found %s", what, describe(**got)));
        }
        return {};
    }
    support::Error number(std::string_view what, int64_t& value, Pos& pos) {
        const token* t;
        if (auto err = expect(kNumber, what, &t)) return err;
        pos = t->pos;
        if (!parseInt(t->text, value)) {
            return errorf(t->pos, support::Format("%s isn't a whole number", t->text));
        }
        return {};
    }
    // Skips a whole statement, from its keyword to the ';' outside of braces, without keeping
    // anything. Counting braces lets an option's value in { } contain a ';' of its own.
    support::Error option() {
        next();
        int depth = 0;
        for (;;) {
            const token& t = peek();
            if (t.kind == kEnd) return errorf(t.pos, "an option that doesn't end with ';'");
            next();
            if (t.kind == '{') depth++;
            if (t.kind == '}') depth--;
            if (t.kind == ';' && depth == 0) return {};
        }
    }
    // Passes over an optional [...] list and notes only deprecated = true. The flag is never set
    // to false here, so the caller must initialize it.
    support::Error skipOptions(bool& deprecated) {
        if (peek().kind != '[') return {};
        next();
        int depth = 1;
        for (;;) {
            const token& t = peek();
            if (t.kind == kEnd) return errorf(t.pos, "a '[' that doesn't end");
            // Depth 1 limits the match to the list itself, not a list inside an option's value.
            // The size check comes before the two tokens ahead are read.
            if (depth == 1 && t.kind == kIdent && t.text == "deprecated" &&
                cur_ + 2 < toks_.size() && toks_[cur_ + 1].kind == '=' &&
                toks_[cur_ + 2].kind == kIdent && toks_[cur_ + 2].text == "true") {
                deprecated = true;
            }
            next();
            if (t.kind == '[') depth++;
            if (t.kind == ']' && --depth == 0) return {};
        }
    }
    // The start of a declaration with a body: its keyword (the comment before it), its name
    // and the '{' that opens the body.
    support::Error opening(std::string_view what, std::string& comment, std::string& declared,
                           Pos& at) {
        // The comment hangs on the keyword's token, so it has to be read before next() moves on to
        // the name.
        comment = peek().comment;
        next();
        const token* n;
        if (auto err = name(what, &n)) return err;
        declared = n->text;
        at = n->pos;
        return expect('{', "'{'");
    }
    // Full is the path through the enclosing messages without the package: Inner inside Outer
    // becomes Outer.Inner. It reads the parent's Full, so a parent must be placed before its body
    // is parsed.
    void place(Decl& d, Message* parent) const {
        d.Full = parent ? parent->Full + "." + d.Name : d.Name;
        d.parent = parent;
        d.file = f_;
    }
    // Reads the body of the declaration (kind, name) up to its '}', each item through item,
    // which stands at the item's first token; the end of the file is an error. The bodies of
    // messages, enums and services pass over stray ';'; the inner ones of a oneof or an rpc
    // take none.
    support::Error body(std::string_view kind, const std::string& declared, bool inner,
                        const std::function<support::Error(const token&)>& item) {
        for (;;) {
            // An item that succeeds must have taken at least one token, or this loop would meet
            // the same token forever.
            const token& t = peek();
            if (t.kind == '}') {
                next();
                return {};
            }
            if (t.kind == kEnd) {
                return errorf(t.pos, support::Format(inner ? "%s %s doesn't end"
                                                           : "%s %s doesn't end: '}' is missing",
                                                     kind, declared));
            }
            if (!inner && t.kind == ';') {
                next();
            } else if (auto err = item(t)) {
                return err;
            }
        }
    }
    // A method's request or response: '(', stream or not, the message type and ')'.
    support::Error streamOf(std::string_view what, bool& stream, std::string& type) {
        if (auto err = expect('(', "'('")) return err;
        stream = word("stream");
        const token* t;
        if (auto err = expect(kIdent, what, &t)) return err;
        type = t->text;
        return expect(')', "')'");
    }
    support::Result<std::unique_ptr<Message>> message(Message* parent);
    support::Result<std::unique_ptr<Enum>> enumDecl(Message* parent);
    support::Result<Field> field();
    support::Result<Service> service();

    std::string name_;
    std::vector<token> toks_;
    size_t cur_ = 0;
    // Not owned: it points at the File that file() holds and returns, and the declarations placed
    // in that File keep the same pointer.
    File* f_ = nullptr;
};

support::Result<std::unique_ptr<File>> parser::file() {
    auto f = std::make_unique<File>();
    f->Name = name_;
    // The File lives on the heap, so this address stays the same when the unique_ptr is moved out
    // to the caller.
    f_ = f.get();
    const token& first = peek();
    if (first.kind != kIdent || first.text != "syntax") {
        return errorf(first.pos,
                      "a .proto file starts with syntax = \"proto3\"; (proto2 and editions aren't "
                      "supported)");
    }
    // The comment above the syntax statement serves as the comment of the whole file.
    f->Comment = first.comment;
    next();
    if (auto err = expect('=', "'='")) return err;
    const token* s;
    if (auto err = expect(kString, "\"proto3\"", &s)) return err;
    if (s->text != "proto3") {
        return errorf(s->pos, support::Format("only proto3 is supported, not %s", s->text));
    }
    if (auto err = expect(';', "';'")) return err;
    for (;;) {
        const token& t = peek();
        if (t.kind == kEnd) return f;
        if (t.kind == ';') {
            next();
            continue;
        }
        if (t.kind == kIdent && t.text == "package") {
            next();
            const token* n;
            if (auto err = expect(kIdent, "the package's name", &n)) return err;
            f->Package = n->text;
            if (auto err = expect(';', "';'")) return err;
        } else if (t.kind == kIdent && t.text == "import") {
            next();
            // Both words are accepted and dropped, so a public or weak import is recorded like a
            // plain one.
            word("public");
            word("weak");
            const token* p;
            if (auto err = expect(kString, "the file to import, in quotes", &p)) return err;
            // Imports and ImportsAt grow together: the loader uses one index for both to give the
            // position of a circular import.
            f->Imports.push_back(p->text);
            f->ImportsAt.push_back(p->pos);
            if (auto err = expect(';', "';'")) return err;
        } else if (t.kind == kIdent && t.text == "option") {
            if (auto err = option()) return err;
        } else if (t.kind == kIdent && t.text == "message") {
            auto m = message(nullptr);
            if (!m) return m.error();
            f->Messages.push_back(std::move(m.value()));
        } else if (t.kind == kIdent && t.text == "enum") {
            auto e = enumDecl(nullptr);
            if (!e) return e.error();
            f->Enums.push_back(std::move(e.value()));
        } else if (t.kind == kIdent && t.text == "service") {
            auto s = service();
            if (!s) return s.error();
            f->Services.push_back(std::move(s.value()));
        } else if (t.kind == kIdent && t.text == "extend") {
            return errorf(t.pos, "extensions aren't supported (they are proto2's)");
        } else {
            return errorf(t.pos,
                          support::Format("expected message, enum, service, import, package or "
                                          "option, found %s",
                                          describe(t)));
        }
    }
}

support::Result<std::unique_ptr<Message>> parser::message(Message* parent) {
    int depth = 1;
    // The new message counts too: inside a chain of 100 parents it would be level 101 and is
    // refused before its tokens are read.
    for (const Message* p = parent; p; p = p->parent) depth++;
    // The reader and the generator recurse into nested messages.
    if (depth > kMaxNesting) {
        return errorf(peek().pos, support::Format("messages nest more than %d deep", kMaxNesting));
    }
    // Nested declarations store a pointer to this message while its body is still being read. It
    // is allocated on its own so that the address survives the later move into the parent's or the
    // file's list.
    auto m = std::make_unique<Message>();
    if (auto err = opening("the message's name", m->Comment, m->Name, m->At)) return err;
    place(*m, parent);
    auto item = [&](const token& t) -> support::Error {
        if (t.kind != kIdent) {
            return errorf(t.pos, support::Format("expected a field, found %s", describe(t)));
        }
        if (t.text == "message") {
            auto sub = message(m.get());
            if (!sub) return sub.error();
            m->Messages.push_back(std::move(sub.value()));
        } else if (t.text == "enum") {
            auto e = enumDecl(m.get());
            if (!e) return e.error();
            m->Enums.push_back(std::move(e.value()));
        } else if (t.text == "option" || t.text == "reserved") {
            // A reserved statement also runs up to a ';', so the same skipping serves it, and its
            // numbers and names aren't recorded.
            return option();
        } else if (t.text == "extensions" || t.text == "extend" || t.text == "group" ||
                   t.text == "required") {
            return errorf(t.pos, support::Format("%s isn't in proto3", t.text));
        } else if (t.text == "oneof") {
            next();
            const token* on;
            if (auto err = name("the oneof's name", &on)) return err;
            const std::string oneof = on->text;
            if (auto err = expect('{', "'{'")) return err;
            // A oneof has no node of its own: its fields join the message's list in source order,
            // each marked with the oneof's name.
            return body("oneof", oneof, true, [&](const token& u) -> support::Error {
                if (u.kind == kIdent && u.text == "option") return option();
                auto fl = field();
                if (!fl) return fl.error();
                // A filled Key is what marks a map field, here and wherever the Field is read
                // later.
                if (fl->Repeated || !fl->Key.empty()) {
                    return errorf(fl->At, "a field of a oneof can't be repeated or a map");
                }
                fl->Oneof = oneof;
                m->Fields.push_back(std::move(fl.value()));
                return {};
            });
        } else {
            auto fl = field();
            if (!fl) return fl.error();
            m->Fields.push_back(std::move(fl.value()));
        }
        return {};
    };
    if (auto err = body("message", m->Name, false, item)) return err;
    return m;
}

support::Result<Field> parser::field() {
    Field fl;
    const token& first = peek();
    fl.Comment = first.comment;
    fl.At = first.pos;
    // fl.At moves on to the field's name below, while the complaint about a repeated or optional
    // map should point at the word in front.
    const Pos firstPos = first.pos;
    if (word("repeated")) {
        fl.Repeated = true;
    } else if (word("optional")) {
        fl.Optional = true;
    }
    const token* type;
    if (auto err = expect(kIdent, "a type", &type)) return err;
    // Only a following '<' makes this a map; otherwise map is read as the name of a type.
    if (type->text == "map" && peek().kind == '<') {
        next();
        const token* key;
        if (auto err = expect(kIdent, "the map's key type", &key)) return err;
        // The scalar types missing here are float, double and bytes, which proto3 doesn't allow as
        // keys.
        static const std::string_view keys[] = {"bool",    "int32",    "int64",    "uint32",
                                                "uint64",  "sint32",   "sint64",   "fixed32",
                                                "fixed64", "sfixed32", "sfixed64", "string"};
        bool ok = false;
        for (auto k : keys) ok = ok || key->text == k;
        if (!ok) {
            return errorf(key->pos,
                          support::Format("a map's key is a string, bool or integer type, not %s",
                                          key->text));
        }
        if (auto err = expect(',', "','")) return err;
        const token* value;
        if (auto err = expect(kIdent, "the map's value type", &value)) return err;
        if (auto err = expect('>', "'>'")) return err;
        if (fl.Repeated || fl.Optional) {
            return errorf(firstPos, "a map can't be repeated or optional");
        }
        fl.Key = key->text;
        fl.Type = value->text;
    } else {
        fl.Type = type->text;
    }
    const token* n;
    if (auto err = name("the field's name", &n)) return err;
    fl.Name = n->text;
    fl.At = n->pos;
    if (auto err = expect('=', "'='")) return err;
    Pos numPos;
    if (auto err = number("the field's number", fl.Number, numPos)) return err;
    // 536870911 is 2^29 - 1, which leaves three bits for the wire type in a 32-bit key. Protobuf
    // keeps 19000 to 19999 for itself, so 18999 and 20000 are the nearest numbers that pass.
    if (fl.Number < 1 || fl.Number > 536870911 || (fl.Number >= 19000 && fl.Number <= 19999)) {
        return errorf(numPos, "field numbers are 1 to 536870911, without 19000 to 19999");
    }
    if (auto err = skipOptions(fl.Deprecated)) return err;
    if (auto err = expect(';', "';'")) return err;
    return fl;
}

support::Result<std::unique_ptr<Enum>> parser::enumDecl(Message* parent) {
    auto e = std::make_unique<Enum>();
    if (auto err = opening("the enum's name", e->Comment, e->Name, e->At)) return err;
    place(*e, parent);
    auto item = [&](const token& t) -> support::Error {
        // These two words are taken as statements before a value is considered, so neither can be
        // the name of an enum value.
        if (t.kind == kIdent && (t.text == "option" || t.text == "reserved")) return option();
        if (t.kind != kIdent || t.text.find('.') != std::string::npos) {
            return errorf(t.pos, support::Format("expected a value of enum %s, found %s", e->Name,
                                                 describe(t)));
        }
        EnumValue v;
        v.Name = t.text;
        v.Comment = t.comment;
        v.At = t.pos;
        next();
        if (auto err = expect('=', "'='")) return err;
        Pos numPos;
        if (auto err = number("the value's number", v.Number, numPos)) return err;
        // skipOptions needs somewhere to put its flag, but an enum value's deprecated mark isn't
        // kept.
        bool ignored = false;
        if (auto err = skipOptions(ignored)) return err;
        if (auto err = expect(';', "';'")) return err;
        e->Values.push_back(std::move(v));
        return {};
    };
    if (auto err = body("enum", e->Name, false, item)) return err;
    // Checked after the body because it depends on source order: "A = 1; B = 0;" fails even though
    // a zero exists. The empty test must come first, as Values[0] needs an element.
    if (e->Values.empty() || e->Values[0].Number != 0) {
        return errorf(e->At, support::Format(
                                 "enum %s: its first value must be 0 (proto3's default)", e->Name));
    }
    return e;
}

support::Result<Service> parser::service() {
    Service s;
    if (auto err = opening("the service's name", s.Comment, s.Name, s.At)) return err;
    auto item = [&](const token& t) -> support::Error {
        if (t.kind == kIdent && t.text == "option") return option();
        if (t.kind != kIdent || t.text != "rpc") {
            return errorf(t.pos, support::Format("expected rpc in service %s, found %s", s.Name,
                                                 describe(t)));
        }
        Method m;
        m.Comment = t.comment;
        next();
        const token* mn;
        if (auto err = name("the method's name", &mn)) return err;
        m.Name = mn->text;
        m.At = mn->pos;
        if (auto err = streamOf("the request's message type", m.InStream, m.In)) return err;
        if (!word("returns")) {
            return errorf(peek().pos,
                          support::Format("expected returns, found %s", describe(peek())));
        }
        if (auto err = streamOf("the response's message type", m.OutStream, m.Out)) return err;
        // An rpc ends either with a body of options or with a ';'. In "rpc A(B) returns (C) {};"
        // the ';' behind the body is passed over by the service's own loop.
        if (peek().kind == '{') {
            next();
            if (auto err = body("rpc", m.Name, true, [&](const token&) { return option(); })) {
                return err;
            }
        } else if (auto err = expect(';', "';'")) {
            return err;
        }
        s.Methods.push_back(std::move(m));
        return {};
    };
    if (auto err = body("service", s.Name, false, item)) return err;
    return s;
}

}  // namespace

// The whole text is cut into tokens before any grammar is checked, so an unclosed string near the
// end is reported ahead of a misplaced word on the first line.
support::Result<std::unique_ptr<File>> Parse(const std::string& name, std::string_view text) {
    auto tokens = tokenize(name, text);
    if (!tokens) return tokens.error();
    parser p(name, std::move(tokens.value()));
    return p.file();
}

}  // namespace mivo::proto
