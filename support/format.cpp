/*
 * Turns a format string and an array of arguments into text, and quotes texts and code points with
 * escapes. FormatArgs walks the format once: literal bytes are copied, while a directive is parsed
 * into a Spec, rendered to a body from the next argument and sent through pad for its width. A
 * wrong verb, a missing argument or a surplus one does not fail but shows in the output as a
 * marker that starts with %!. The %q verb goes through the same quoting functions that callers can
 * use directly.
 */
#include "support/format.h"

#include <charconv>
#include <cstdio>

#include "support/utf8.h"

namespace mivo::support {

namespace {

void appendEscapedRune(std::string& out, char32_t c, char quote) {
    switch (c) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        case '\\': out += "\\\\"; return;
        default: break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out += '\\';
        out += quote;
        return;
    }
    if (IsPrint(c)) {
        AppendRune(out, c);
        return;
    }
    // The longest escape is \U with eight digits, 11 bytes with the terminator.
    char buf[16];
    if (c < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
    }
    out += buf;
}

struct Spec {
    bool minus = false, zero = false, plus = false, space = false, sharp = false;
    // -1 means not given, for the precision as well, where 0 has its own meaning: %.0s cuts a text
    // to nothing.
    int width = -1;
    int precision = -1;
};

// A body as wide as the width or wider is appended uncut. The minus flag wins over the zero flag,
// and zeros are used only when the caller says the body is a number.
void pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
    // Width counts code points, as it does for every message the system prints.
    size_t runes = 0;
    for (size_t i = 0; i < body.size(); i++) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
        // count as one.
        if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) runes++;
    }
    // The test for a positive width comes before the cast, since -1 as a size_t would be a huge
    // number.
    const size_t fill = spec.width > 0 && static_cast<size_t>(spec.width) > runes
                            ? static_cast<size_t>(spec.width) - runes
                            : 0;
    if (spec.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (spec.zero && numeric) {
        // Zeros go between the sign and the digits: -42 under %05d has three characters, so two
        // zeros are added and it becomes -0042.
        size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        out += body.substr(0, sign);
        out.append(fill, '0');
        out += body.substr(sign);
    } else {
        out.append(fill, ' ');
        out += body;
    }
}

std::string integerText(const Arg& a, int base, bool upper, const Spec& spec) {
    char buf[72];
    char* end;
    if (a.kind() == Arg::Kind::Uint) {
        // Arg keeps unsigned values in an int64_t; the cast back restores the upper half of the
        // range, where the largest uint64_t is stored as -1.
        end = std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(a.integer()), base).ptr;
    } else {
        end = std::to_chars(buf, buf + sizeof buf, a.integer(), base).ptr;
    }
    std::string s(buf, end);
    if (upper) {
        for (char& ch : s) {
            if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
        }
    }
    // Only signed integers get the plus; unsigned values and runes stay bare.
    if (spec.plus && a.integer() >= 0 && a.kind() == Arg::Kind::Int) s.insert(0, "+");
    return s;
}

std::string floatText(double f) {
    char buf[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, so 1.5 stays 1.5.
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, res.ptr);
}

std::string hexText(std::string_view text, bool upper) {
    static const char* lower = "0123456789abcdef";
    static const char* upperDigits = "0123456789ABCDEF";
    const char* digits = upper ? upperDigits : lower;
    std::string out;
    // The loop variable must be unsigned: a byte from 0x80 up in a signed char would give a
    // negative index.
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The default text of an argument (%v, and %s on non-texts).
std::string valueText(const Arg& a) {
    switch (a.kind()) {
        case Arg::Kind::Text: return std::string(a.text());
        case Arg::Kind::Int:
        // A fresh Spec keeps the directive's flags out of the default text: %+v of 5 prints 5,
        // where %+d prints +5.
        case Arg::Kind::Uint: return integerText(a, 10, false, Spec{});
        case Arg::Kind::Float: return floatText(a.real());
        case Arg::Kind::Bool: return a.integer() ? "true" : "false";
        case Arg::Kind::Rune: return integerText(a, 10, false, Spec{});
        case Arg::Kind::TextList: {
            std::string out = "[";
            const auto& list = a.list();
            for (size_t i = 0; i < list.size(); i++) {
                if (i) out += ' ';
                out += list[i];
            }
            return out + "]";
        }
    }
    return {};
}

// Shows the verb together with the value it could not format: %d given the text hi becomes
// %!d(hi).
std::string badVerb(char verb, const Arg& a) {
    return std::string("%!") + verb + "(" + valueText(a) + ")";
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const Decoded d = DecodeRune(text, i);
        // An invalid byte is written by its own value, so the quoted form still shows what was
        // there.
        if (!d.valid) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
        } else {
            appendEscapedRune(out, d.rune, '"');
        }
        // The loop ends only if DecodeRune reports a length of at least 1, for invalid bytes too.
        i += d.length;
    }
    return out + "\"";
}

std::string QuoteRune(char32_t c) {
    std::string out = "'";
    // Surrogates and values past the last code point have no UTF-8 form, so they are quoted as the
    // replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    appendEscapedRune(out, c, '\'');
    return out + "'";
}

// args may be null when count is 0, because it is read only while next is below count.
std::string FormatArgs(std::string_view format, const Arg* args, size_t count) {
    std::string out;
    out.reserve(format.size() + 16 * count);
    size_t next = 0;
    for (size_t i = 0; i < format.size(); i++) {
        const char ch = format[i];
        if (ch != '%') {
            out += ch;
            continue;
        }
        if (i + 1 >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Spec spec;
        size_t j = i + 1;
        // Flags may come in any order and repeat. A leading 0 is taken here, so %05d is the zero
        // flag with width 5 and not a width of 05.
        for (; j < format.size(); j++) {
            const char f = format[j];
            if (f == '-') spec.minus = true;
            else if (f == '0') spec.zero = true;
            else if (f == '+') spec.plus = true;
            else if (f == ' ') spec.space = true;
            else if (f == '#') spec.sharp = true;
            else break;
        }
        while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
            // The first digit turns the unset -1 into 0 before it is added: 12 is read as 1, then
            // 1 * 10 + 2.
            spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[j] - '0');
            j++;
        }
        if (j < format.size() && format[j] == '.') {
            // A dot with no digits after it counts as precision 0.
            spec.precision = 0;
            j++;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
                spec.precision = spec.precision * 10 + (format[j] - '0');
                j++;
            }
        }
        if (j >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        const char verb = format[j];
        // Leaves i on the verb, so the loop's own step moves past the whole directive, also on the
        // continue paths below.
        i = j;
        // A literal percent takes no argument.
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next >= count) {
            out += std::string("%!") + verb + "(MISSING)";
            continue;
        }
        const Arg& a = args[next++];
        const bool isInt = a.kind() == Arg::Kind::Int || a.kind() == Arg::Kind::Uint;
        std::string body;
        bool numeric = false;
        switch (verb) {
            case 's':
            case 'v':
                // %s marks a rune as a mistake, while %v prints its number.
                if (a.kind() == Arg::Kind::Rune && verb == 's') {
                    body = badVerb(verb, a);
                } else {
                    body = valueText(a);
                    numeric = isInt || a.kind() == Arg::Kind::Float;
                }
                if (spec.precision >= 0 && a.kind() == Arg::Kind::Text &&
                    body.size() > static_cast<size_t>(spec.precision)) {
                    body.resize(spec.precision);
                }
                break;
            case 'd':
                if (isInt || a.kind() == Arg::Kind::Rune) {
                    body = integerText(a, 10, false, spec);
                    numeric = true;
                } else {
                    body = badVerb(verb, a);
                }
                break;
            case 'x':
            case 'X':
                if (isInt || a.kind() == Arg::Kind::Rune) {
                    body = integerText(a, 16, verb == 'X', spec);
                    if (spec.sharp) {
                        // The prefix goes after the sign, so -16 becomes -0x10.
                        const bool negative = body[0] == '-';
                        body.insert(negative ? 1 : 0, verb == 'X' ? "0X" : "0x");
                    }
                    numeric = true;
                } else if (a.kind() == Arg::Kind::Text) {
                    body = hexText(a.text(), verb == 'X');
                } else {
                    body = badVerb(verb, a);
                }
                break;
            case 'q':
                // Runes are quoted as characters, but plain integers fall through to the marker;
                // this is why Rune is a kind of its own.
                if (a.kind() == Arg::Kind::Rune) {
                    body = QuoteRune(static_cast<char32_t>(a.integer()));
                } else if (a.kind() == Arg::Kind::Text) {
                    body = Quote(a.text());
                } else if (a.kind() == Arg::Kind::TextList) {
                    body = "[";
                    for (size_t k = 0; k < a.list().size(); k++) {
                        if (k) body += ' ';
                        body += Quote(a.list()[k]);
                    }
                    body += "]";
                } else {
                    body = badVerb(verb, a);
                }
                break;
            case 'c':
                if (a.kind() == Arg::Kind::Rune || isInt) {
                    AppendRune(body, static_cast<char32_t>(a.integer()));
                } else {
                    body = badVerb(verb, a);
                }
                break;
            default:
                body = badVerb(verb, a);
                break;
        }
        // Markers are padded as well, with spaces even under the zero flag, since numeric is still
        // false for them.
        pad(out, body, spec, numeric);
    }
    // Arguments that no directive took are listed at the end, so Format("x", 1) gives x%!(EXTRA
    // 1).
    if (next < count) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < count; k++) {
            if (k > next) out += ", ";
            out += valueText(args[k]);
        }
        out += ")";
    }
    return out;
}

}  // namespace mivo::support
