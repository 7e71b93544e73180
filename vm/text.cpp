// The text methods of STR and the text primitives. Characters are cut by one rule: a character
// starts at byte 0 and at every byte that is not a continuation byte (10xxxxxx). Searching,
// tests, trimming and splitting compare bytes; only upper and lower decode.
#include "vm/text.h"

#include <cmath>
#include <cstring>
#include <new>

#include "ir/subops.h"
#include "support/format.h"
#include "ucat/ucat.h"

namespace mivo::vm {

namespace {

using ir::StrSub;

// Beyond this a text's room is not asked of the allocator at all: the sum would be meaningless.
constexpr size_t kMaxText = size_t{1} << 48;

// Copies the bytes to w and gives the end; an empty text may have no address at all.
char* put(char* w, std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(w, bytes.data(), bytes.size());
    return w + bytes.size();
}

bool isCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The blanks of trim and split(): space, tab, line feed and carriage return. All four are
// single bytes below 0x80, and no byte of a well-formed multi-byte character is, so testing
// bytes gives what testing strictly decoded characters gives, and a malformed lead byte never
// takes a blank with it.
bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the character that starts at byte at.
size_t charEnd(std::string_view s, size_t at) {
    size_t e = at + 1;
    while (e < s.size() && isCont(static_cast<unsigned char>(s[e]))) e++;
    return e;
}

// The byte offset of character k, the text's length for k at or past the last one.
size_t charOffset(std::string_view s, int64_t k) {
    if (k <= 0) return 0;
    int64_t seen = 0;
    for (size_t at = 1; at < s.size(); at++) {
        if (!isCont(static_cast<unsigned char>(s[at])) && ++seen == k) return at;
    }
    return s.size();
}

Value textOf(std::string_view s) {
    return MakeStr(s);
}

// A cell for a part of the receiver: the receiver itself when the part is all of it.
Value partOf(const Value& whole, std::string_view part) {
    if (part.size() == whole.s().size()) return whole;
    return MakeStr(part);
}

Value listOf(List* l) {
    l->small = false;
    return Value::Adopt(&l->h);
}

Value boolOf(bool b) {
    return Value(static_cast<int64_t>(b));
}

// Writes the UTF-8 form of a code point; gives the number of bytes.
int encode(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Decodes one character piece for case mapping: the lead byte decides the length, which the
// piece must have, and the value must lie in the form's range. Encoded surrogates decode
// (no mapping holds them); anything else does not.
bool decodePiece(std::string_view piece, uint32_t* out) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(piece[i]); };
    const unsigned char b0 = b(0);
    size_t n;
    uint32_t c, low, high;
    if (b0 < 0x80) {
        n = 1, c = b0, low = 0, high = 0x7F;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, low = 0x80, high = 0x7FF;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, low = 0x800, high = 0xFFFF;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, low = 0x10000, high = 0x10FFFF;
    } else {
        return false;
    }
    if (piece.size() != n) return false;
    for (size_t i = 1; i < n; i++) c = c << 6 | (b(i) & 0x3F);
    if (c < low || c > high) return false;
    *out = c;
    return true;
}

// Case mapping of one text in two passes over its characters: the first counts the bytes of
// the result, so the second writes straight into a text of the right size.
Value mapCase(std::string_view s, bool upper) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    const unsigned char from = upper ? 'a' : 'A';
    // A character that is a single ASCII byte: only the 26 letters of it map.
    const auto ascii = [&](size_t at) {
        return p[at] < 0x80 && (at + 1 == n || !isCont(p[at + 1]));
    };
    // The mapped form of the character at..end, in buf, or the piece itself.
    const auto mapped = [&](size_t at, size_t end, char* buf) {
        const std::string_view piece = s.substr(at, end - at);
        uint32_t c;
        if (decodePiece(piece, &c)) {
            const uint32_t m = upper ? ucat::Upper(c) : ucat::Lower(c);
            if (m != c) return std::string_view(buf, static_cast<size_t>(encode(m, buf)));
        }
        return piece;
    };
    char buf[4];
    size_t total = 0;
    for (size_t at = 0; at < n;) {
        if (ascii(at)) {
            total++, at++;
            continue;
        }
        const size_t end = charEnd(s, at);
        total += mapped(at, end, buf).size();
        at = end;
    }
    if (total == 0) return Value();
    Str* r = AllocStr(total);
    char* w = r->data();
    for (size_t at = 0; at < n;) {
        if (ascii(at)) {
            const unsigned char b0 = p[at++];
            *w++ = static_cast<char>(static_cast<unsigned char>(b0 - from) < 26 ? b0 ^ 0x20 : b0);
            continue;
        }
        const size_t end = charEnd(s, at);
        w = put(w, mapped(at, end, buf));
        at = end;
    }
    return Value::Adopt(&r->h);
}

Value trim(const Value& v) {
    std::string_view s = v.s();
    size_t a = 0, b = s.size();
    while (a < b && isBlank(static_cast<unsigned char>(s[a]))) a++;
    while (b > a && isBlank(static_cast<unsigned char>(s[b - 1]))) b--;
    return partOf(v, s.substr(a, b - a));
}

// Texts are immutable, so equal pieces of one long text may share one object. Splitting a
// long text into words makes the same short words again and again; a small direct-mapped
// table of the pieces made so far saves an allocation for each repeat.
class Pieces {
  public:
    explicit Pieces(size_t textSize) : on_(textSize >= kWorthIt) {}

    Value Make(std::string_view piece) {
        if (!on_ || piece.size() > kLongest) return MakeStr(piece);
        uint32_t h = 2166136261u;
        for (unsigned char c : piece) h = (h ^ c) * 16777619u;
        if (slots_.empty()) slots_.resize(kSlots);
        Value& slot = slots_[h & (kSlots - 1)];
        if (slot.p == nullptr || slot.s() != piece) slot = MakeStr(piece);
        return slot;
    }

  private:
    static constexpr size_t kWorthIt = 4096, kLongest = 24, kSlots = 1024;
    bool on_;
    std::vector<Value> slots_;
};

Value chars(std::string_view s) {
    List* l = new List;
    Value list = listOf(l);
    Pieces pieces(s.size());
    size_t at = 0;
    while (at < s.size()) {
        const size_t end = charEnd(s, at);
        l->vs.push_back(pieces.Make(s.substr(at, end - at)));
        at = end;
    }
    return list;
}

Value split(std::string_view s, std::string_view sep) {
    if (sep.empty()) return chars(s);
    List* l = new List;
    Value list = listOf(l);
    Searcher search(s, sep);
    Pieces pieces(s.size());
    size_t from = 0;
    for (;;) {
        const size_t hit = search.Find(from);
        if (hit == std::string_view::npos) break;
        l->vs.push_back(pieces.Make(s.substr(from, hit - from)));
        from = hit + sep.size();
    }
    l->vs.push_back(pieces.Make(s.substr(from)));
    return list;
}

Value fields(std::string_view s) {
    List* l = new List;
    Value list = listOf(l);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    // One pass to count the words, so the list is allocated once.
    size_t words = 0;
    for (size_t at = 0; at < n; at++) {
        words += !isBlank(p[at]) && (at == 0 || isBlank(p[at - 1]));
    }
    l->vs.reserve(words);
    Pieces pieces(n);
    size_t at = 0;
    for (;;) {
        while (at < n && isBlank(p[at])) at++;
        if (at == n) break;
        const size_t start = at;
        while (at < n && !isBlank(p[at])) at++;
        l->vs.push_back(pieces.Make(s.substr(start, at - start)));
    }
    return list;
}

Value replace(const Value& v, std::string_view old, std::string_view with) {
    std::string_view s = v.s();
    if (old.empty()) return v;
    Searcher search(s, old);
    size_t hit = search.Find(0);
    if (hit == std::string_view::npos) return v;
    std::string out;
    size_t from = 0;
    while (hit != std::string_view::npos) {
        out.append(s.substr(from, hit - from));
        out.append(with);
        from = hit + old.size();
        hit = search.Find(from);
    }
    out.append(s.substr(from));
    return MakeStr(out);
}

Value join(const Value& list, std::string_view sep) {
    const List* l = reinterpret_cast<const List*>(list.p);
    if (l == nullptr || l->size() == 0) return Value();
    if (l->small) {
        // Byte form holds only empty texts: the result is the separators alone.
        std::string out;
        for (size_t k = 1; k < l->size(); k++) out.append(sep);
        return MakeStr(out);
    }
    size_t total = sep.size() * (l->vs.size() - 1);
    for (const Value& e : l->vs) total += e.s().size();
    if (total == 0) return Value();
    Str* r = AllocStr(total);
    char* w = r->data();
    for (size_t k = 0; k < l->vs.size(); k++) {
        if (k > 0) {
            w = put(w, sep);
        }
        const std::string_view e = l->vs[k].s();
        w = put(w, e);
    }
    return Value::Adopt(&r->h);
}

StrOutcome part(const Value& v, int64_t from, int64_t to) {
    std::string_view s = v.s();
    const int64_t n = CharCount(s);
    if (from < 0 || to < from || to > n) {
        return {Value(), support::Format("part(%d, %d) is out of range (length %d)", from, to, n)};
    }
    const size_t a = charOffset(s, from);
    const size_t b = charOffset(s, to);
    return {partOf(v, s.substr(a, b - a)), {}};
}

// The bytes from..to: the library's readers keep byte positions, and cut only between
// characters.
StrOutcome cut(const Value& v, int64_t from, int64_t to) {
    std::string_view s = v.s();
    const int64_t n = static_cast<int64_t>(s.size());
    if (from < 0 || to < from || to > n) {
        return {Value(), support::Format("part(%d, %d) is out of range (length %d)", from, to, n)};
    }
    return {partOf(v, s.substr(static_cast<size_t>(from), static_cast<size_t>(to - from))), {}};
}

// Pads to width characters with the fill's characters, repeated and cut to fit. The room is
// counted before anything is written, with every step checked, so a huge width ends as an
// allocation failure instead of a wrapped size.
Value pad(const Value& v, int64_t width, std::string_view fill, bool left) {
    std::string_view s = v.s();
    const int64_t n = CharCount(s);
    const int64_t fillChars = CharCount(fill);
    if (width <= n || fillChars == 0) return v;
    const uint64_t k = static_cast<uint64_t>(width) - static_cast<uint64_t>(n);
    const uint64_t whole = k / static_cast<uint64_t>(fillChars);
    const int64_t rest = static_cast<int64_t>(k % static_cast<uint64_t>(fillChars));
    const size_t restBytes = charOffset(fill, rest);
    if (whole > (kMaxText - s.size() - restBytes) / fill.size()) throw std::bad_alloc();
    const size_t total = whole * fill.size() + restBytes + s.size();
    Str* r = AllocStr(total);
    char* w = r->data();
    if (!left) {
        w = put(w, s);
    }
    for (uint64_t i = 0; i < whole; i++) {
        w = put(w, fill);
    }
    w = put(w, fill.substr(0, restBytes));
    if (left) put(w, s);
    return Value::Adopt(&r->h);
}

}  // namespace

int64_t CharCount(std::string_view s) {
    int64_t n = 0;
    for (unsigned char c : s) n += !isCont(c);
    if (!s.empty() && isCont(static_cast<unsigned char>(s[0]))) n++;
    return n;
}

int StrOperands(int64_t sub) {
    switch (StrSub(sub)) {
        case StrSub::Contains:
        case StrSub::Starts:
        case StrSub::Ends:
        case StrSub::Index:
        case StrSub::Split:
        case StrSub::Join:
            return 2;
        case StrSub::Replace:
        case StrSub::Part:
        case StrSub::Lpad:
        case StrSub::Rpad:
        case StrSub::Cut:
            return 3;
        default:
            return sub >= 0 && sub < ir::kStrSubCount ? 1 : -1;
    }
}

StrOutcome StrMethod(int64_t sub, const Value* ops) {
    const Value& v = ops[0];
    const std::string_view s = v.s();
    switch (StrSub(sub)) {
        case StrSub::Upper:
            return {mapCase(s, true), {}};
        case StrSub::Lower:
            return {mapCase(s, false), {}};
        case StrSub::Trim:
            return {trim(v), {}};
        case StrSub::Contains: {
            Searcher search(s, ops[1].s());
            return {boolOf(search.Find(0) != std::string_view::npos), {}};
        }
        case StrSub::Starts:
            return {boolOf(s.starts_with(ops[1].s())), {}};
        case StrSub::Ends:
            return {boolOf(s.ends_with(ops[1].s())), {}};
        case StrSub::Index: {
            Searcher search(s, ops[1].s());
            const size_t hit = search.Find(0);
            if (hit == std::string_view::npos) return {Value(int64_t{-1}), {}};
            return {Value(hit == 0 ? 0 : CharCount(s.substr(0, hit))), {}};
        }
        case StrSub::Split:
            return {split(s, ops[1].s()), {}};
        case StrSub::Fields:
            return {fields(s), {}};
        case StrSub::Chars:
            return {chars(s), {}};
        case StrSub::Replace:
            return {replace(v, ops[1].s(), ops[2].s()), {}};
        case StrSub::Part:
            return part(v, ops[1].i, ops[2].i);
        case StrSub::Join:
            return {join(v, ops[1].s()), {}};
        case StrSub::Len:
            return {Value(CharCount(s)), {}};
        case StrSub::Lpad:
        case StrSub::Rpad:
            return {pad(v, ops[1].i, ops[2].s(), StrSub(sub) == StrSub::Lpad), {}};
        case StrSub::Category:
            return {textOf(ucat::First(s)), {}};
        case StrSub::Cut:
            return cut(v, ops[1].i, ops[2].i);
        default:
            return {Value(), {}};
    }
}

size_t Searcher::Find(size_t from) {
    const size_t m = needle_.size();
    if (from > text_.size()) return std::string_view::npos;
    if (m == 0) return from;
    if (m > text_.size() - from) return std::string_view::npos;
    if (m == 1) {
        const void* p = std::memchr(text_.data() + from, needle_[0], text_.size() - from);
        return p ? static_cast<size_t>(static_cast<const char*>(p) - text_.data())
                 : std::string_view::npos;
    }
    return table_ ? findTable(from) : findPlain(from);
}

// memchr for the first byte and a comparison of the rest: fast on ordinary text. Each failed
// comparison is charged the needle's length; once the charges pass a few times the text's
// length, the rest of the search goes to the table, so no text costs more than linear time.
size_t Searcher::findPlain(size_t from) {
    const size_t m = needle_.size();
    const size_t budget = 4 * text_.size() + 256;
    const char* base = text_.data();
    const size_t last = text_.size() - m;  // the last position where the needle fits
    size_t at = from;
    while (at <= last) {
        const void* p = std::memchr(base + at, needle_[0], last - at + 1);
        if (p == nullptr) return std::string_view::npos;
        at = static_cast<size_t>(static_cast<const char*>(p) - base);
        if (std::memcmp(base + at + 1, needle_.data() + 1, m - 1) == 0) return at;
        work_ += m;
        at++;
        if (work_ > budget) {
            table_ = true;
            return findTable(at);
        }
    }
    return std::string_view::npos;
}

// Knuth-Morris-Pratt: every text byte is looked at a bounded number of times.
size_t Searcher::findTable(size_t from) {
    const size_t m = needle_.size();
    if (fail_.empty()) {
        fail_.assign(m, 0);
        uint32_t k = 0;
        for (size_t i = 1; i < m; i++) {
            while (k > 0 && needle_[i] != needle_[k]) k = fail_[k - 1];
            if (needle_[i] == needle_[k]) k++;
            fail_[i] = k;
        }
    }
    size_t matched = 0;
    for (size_t i = from; i < text_.size(); i++) {
        while (matched > 0 && text_[i] != needle_[matched]) matched = fail_[matched - 1];
        if (text_[i] == needle_[matched]) matched++;
        if (matched == m) return i + 1 - m;
    }
    return std::string_view::npos;
}

int64_t FindText(std::string_view text, std::string_view needle, int64_t start) {
    if (start < 0 || static_cast<uint64_t>(start) > text.size()) return -1;
    Searcher search(text, needle);
    const size_t hit = search.Find(static_cast<size_t>(start));
    return hit == std::string_view::npos ? -1 : static_cast<int64_t>(hit);
}

Value MaskText(std::string_view data, std::string_view key) {
    if (data.empty()) return Value();
    Str* r = AllocStr(data.size());
    char* w = r->data();
    if (key.empty()) {
        std::memcpy(w, data.data(), data.size());
    } else {
        for (size_t n = 0, k = 0; n < data.size(); n++) {
            w[n] = static_cast<char>(data[n] ^ key[k]);
            if (++k == key.size()) k = 0;
        }
    }
    return Value::Adopt(&r->h);
}

bool ValidUTF8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            at++;
            continue;
        }
        const ucat::Decoded d = ucat::DecodeStrict(text, at);
        if (!d.valid) return false;
        at += static_cast<size_t>(d.length);
    }
    return true;
}

int64_t F32Bits(double d) {
    // The conversion rounds to nearest, ties to even, as the default floating-point mode does.
    const float f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace mivo::vm
