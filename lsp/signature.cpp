// Signature help: the call around the cursor is found by scanning the text backwards, the
// compiler's completion at the callee's name gives its header, and the header is cut into
// its parameters.
#include <algorithm>

#include "lsp/server.h"

namespace mivo::lsp {

namespace {

// Answers a signature request by compiling a doctored copy of the document. callAt() finds the
// callee, signatureHelp() reduces its call to empty parentheses and asks complete() for the items
// at that name, and signatureOf() and sigHelp() turn the matching item into the reply. The scans
// use lines and columns counted from zero, in code points, while compiler positions count from
// one. Neither scan looks at more than kScanLines lines, so a long document costs them no more.
constexpr size_t kScanLines = 30;

// Quotes that open or close a string; an escaped one does neither.
size_t quotesBefore(std::u32string_view line, size_t end) {
    // An odd result means that the position is inside a string: in f("a the end has one quote
    // before it. Counting starts afresh on each line.
    size_t n = 0;
    for (size_t k = 0; k < end && k < line.size(); k++) {
        n += line[k] == '"' && !(k > 0 && line[k - 1] == '\\');
    }
    return n;
}

// The line where the call that is open at the cursor closes, scanning forward from the
// cursor; the cursor's line when it does not close within the scanned lines.
size_t closingLine(const std::vector<std::string_view>& lines, size_t line, size_t col) {
    // Brackets opened after the cursor must close first. From the cursor before g in f(a, g(b)),
    // the first closing parenthesis brings depth back to 0 and the second ends the call.
    int depth = 0;
    for (size_t l = line; l < lines.size() && l < line + kScanLines; l++) {
        const std::u32string rs = lineRunes(lines[l]);
        size_t k = l == line ? std::min(col, rs.size()) : 0;
        bool inString = quotesBefore(rs, k) % 2 == 1;
        for (; k < rs.size(); k++) {
            const char32_t c = rs[k];
            if (inString) {
                if (c == '\\') {
                    // Steps over the escaped character, so an escaped quote doesn't end the
                    // string.
                    k++;
                } else if (c == '"') {
                    inString = false;
                }
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '(' || c == '[' || c == '{') {
                depth++;
            } else if (c == ')' || c == ']' || c == '}') {
                if (depth == 0) return l;
                depth--;
            }
        }
    }
    return line;
}

}  // namespace

// Reading backwards, closing brackets raise the depth and opening ones lower it, so an opening
// parenthesis at depth 0 belongs to the call around the cursor. At the end of f(a, g(b), the
// commas outside g count 2 and the callee is f.
std::optional<call> callAt(const std::vector<std::string_view>& lines, size_t line, size_t col) {
    int64_t depth = 0;
    int64_t commas = 0;
    // The bound n <= line keeps the unsigned subtraction below from wrapping at the top of the
    // document.
    for (size_t n = 0; n < kScanLines && n <= line; n++) {
        const size_t l = line - n;
        const std::u32string rs = lineRunes(lines[l]);
        size_t k = n == 0 ? std::min(col, rs.size()) : rs.size();
        bool inString = quotesBefore(rs, k) % 2 == 1;
        while (k > 0) {
            k--;
            const char32_t c = rs[k];
            if (c == '"' && !(k > 0 && rs[k - 1] == '\\')) {
                // Crossing a quote backwards also changes between inside and outside a string.
                inString = !inString;
                continue;
            }
            if (inString) continue;
            if (c == ')' || c == ']' || c == '}') {
                depth++;
            } else if (c == '(') {
                if (depth > 0) {
                    depth--;
                    continue;
                }
                size_t s = k;
                while (s > 0 && wordChar(rs[s - 1])) s--;
                // A parenthesis without a name right before it only groups, so there is no call to
                // describe.
                if (s == k) return std::nullopt;
                call found;
                found.name = rs.substr(s, k - s);
                found.line = l;
                found.start = s;
                found.commas = commas;
                int64_t open = 0;
                // Counts the parentheses still open before the callee on its line, which the probe
                // must close again. In a(b(c( the callee c has 2, giving a(b(c())).
                for (size_t j = 0; j < s; j++) {
                    if (rs[j] == '(') open++;
                    if (rs[j] == ')') open--;
                }
                found.open = std::max<int64_t>(open, 0);
                found.endLine = line;
                return found;
            } else if (c == '[' || c == '{') {
                // The cursor is inside a list or block that isn't closed yet, not directly among a
                // call's arguments.
                if (depth == 0) return std::nullopt;
                depth--;
            } else if (c == ',' && depth == 0) {
                commas++;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> signatureOf(const std::string& name, const std::string& kind,
                                       const std::string& detail) {
    if (kind == "function" || kind == "method") return detail;
    if (kind == "variable" || kind == "field") {
        const size_t at = detail.find(": fn(");
        if (at == std::string::npos) return std::nullopt;
        // Skips the colon, the blank and "fn(", 5 characters: cb with "cb: fn(int) bool" becomes
        // "cb(int) bool".
        return name + "(" + detail.substr(at + 5);
    }
    if (kind == "type") {
        const size_t nl = detail.rfind('\n');
        // Only the last line of a type's detail can be a header, and only if it starts with the
        // name and a parenthesis.
        const std::string last = nl == std::string::npos ? detail : detail.substr(nl + 1);
        if (last.starts_with(name + "(")) return last;
    }
    return std::nullopt;
}

json sigHelp(const std::string& header, int64_t active) {
    const size_t open = header.find('(');
    if (open == std::string::npos) return nullptr;
    json params = json::array();
    // The header is scanned in bytes, but the protocol measures labels in UTF-16 units.
    auto offset = [&](size_t byte) {
        return units(runes(std::string_view(header).substr(0, byte)));
    };
    size_t start = open + 1;
    auto end = [&](size_t at) {
        size_t s = start, e = at;
        while (s < e && (header[s] == ' ' || header[s] == '\t')) s++;
        while (e > s && (header[e - 1] == ' ' || header[e - 1] == '\t')) e--;
        // A piece that is blank after trimming adds no parameter, so f() gets an empty list.
        if (e > s) params.push_back({{"label", json::array({offset(s), offset(e)})}});
    };
    int depth = 0;
    for (size_t k = open + 1; k < header.size(); k++) {
        const char c = header[k];
        // Strings are passed over whole, so a comma or bracket in one doesn't split a parameter.
        if (c == '"') {
            for (k++; k < header.size() && header[k] != '"'; k++) {
                if (header[k] == '\\') k++;
            }
            continue;
        }
        // Marks an optional parameter, and must be tested before the plain bracket, which would
        // raise the depth. In f(a[, b]) it ends a, and the closing bracket at depth 0 then ends b.
        if (header.compare(k, 3, "[, ") == 0) {
            end(k);
            start = k + 3;
            k += 2;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            depth++;
        } else if (c == ']' && depth == 0) {
            end(k);
            start = k + 1;
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            depth--;
        } else if ((c == ')' || c == '}') && depth == 0) {
            end(k);
            // What follows the parameter list, such as a result type, is not searched for
            // parameters.
            break;
        } else if (c == ',' && depth == 0) {
            end(k);
            start = k + 1;
        }
    }
    const int64_t n = static_cast<int64_t>(params.size());
    // Arguments beyond the last parameter keep the last one marked: with 2 parameters, an active
    // value of 5 becomes 1.
    const int64_t mark = n == 0 ? 0 : (active < n ? active : n - 1);
    return {{"signatures", json::array({{{"label", header}, {"parameters", params}}})},
            {"activeSignature", 0},
            {"activeParameter", mark}};
}

json Server::signatureHelp(const json& params) {
    auto p = place(params);
    if (!p) return nullptr;
    const auto lines = splitLines(p->text);
    const size_t line = static_cast<size_t>(p->pos.Line - 1);
    auto c = callAt(lines, line, static_cast<size_t>(p->pos.Col - 1));
    if (!c) return nullptr;
    // The arguments may run over several lines: those after the callee's line, up to where
    // the call closes, are left empty, so the probe stands alone and every line keeps its
    // number.
    const size_t last =
        std::max(line, closingLine(lines, line, static_cast<size_t>(p->pos.Col - 1)));
    std::u32string probe = lineRunes(lines[c->line]).substr(0, c->start + c->name.size()) + U"()";
    for (int64_t k = 0; k < c->open; k++) probe += U")";
    // The cut removes whatever followed the call on its line; the second and third forms put a
    // block or a value in its place.
    const std::u32string variants[] = {probe, probe + U" {}", probe + U" = 0"};
    const ReadFunc read = readerOver(snapshot());
    const std::string name = utf8(c->name);
    for (const std::u32string& v : variants) {
        std::string text;
        for (size_t k = 0; k < lines.size(); k++) {
            if (k > 0) text += '\n';
            if (k == c->line) {
                text += utf8(v);
            } else if (k < c->line || k > last) {
                text += lines[k];
            }
        }
        auto got =
            complete(p->path, text, read,
                     {static_cast<int32_t>(c->line + 1), static_cast<int32_t>(c->start + 1)});
        // No completion for this form, so the next one is tried.
        if (!got) continue;
        for (const ir::Item& it : got->Items) {
            if (it.Name != name) continue;
            if (auto header = signatureOf(name, it.Kind, it.Detail))
                return sigHelp(*header, c->commas);
        }
        // The first form that yields a completion decides. If it has no usable item of that name,
        // the others are not tried.
        return nullptr;
    }
    return nullptr;
}

}  // namespace mivo::lsp
