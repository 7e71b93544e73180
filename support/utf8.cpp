/*
 * Converts between UTF-8 bytes and code points, and classifies code points for printing and
 * trimming. DecodeRune is the strict core: ValidUTF8 walks a text with it, and TrimSpace applies
 * it from both ends together with IsSpace. Malformed input is reported through the valid flag, and
 * no state is kept between calls.
 */
#include "support/utf8.h"

namespace mivo::support {

// at must be below s.size(), as the first byte is read before any length check.
Decoded DecodeRune(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(at);
    if (b0 < 0x80) return {b0, 1, true};
    const Decoded bad{0xFFFD, 1, false};
    int need;
    char32_t c;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        return bad;
    }
    // The last continuation byte sits at index at + need, so that index must exist: a two-byte
    // form at 0 needs a size of at least 2.
    if (at + need >= s.size()) return bad;
    for (int i = 1; i <= need; i++) {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80) return bad;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 yields 0, below 0x80.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
    return {c, need + 1, true};
}

void AppendRune(std::string& out, char32_t c) {
    // A surrogate or too large value becomes U+FFFD, so the appended bytes are valid UTF-8 for any
    // c.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool ValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            i++;
            continue;
        }
        const Decoded d = DecodeRune(s, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

namespace {

struct Range {
    char32_t lo, hi;
};

// Code points that are not graphic: format characters, separators other than the ASCII
// space, and the line and paragraph separators. Controls, surrogates, private use and
// noncharacters are tested apart.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

}  // namespace

bool IsPrint(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
    if (c < 0x7F) return true;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    // The mask catches the last two code points of every plane: 0x1FFFE and 0x1FFFF both reduce to
    // 0xFFFE.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    for (const Range& r : kNotPrintable) {
        // Stopping early relies on the table being sorted by lo; a range added out of order could
        // be missed.
        if (c < r.lo) break;
        if (c <= r.hi) return false;
    }
    return true;
}

bool IsSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85:
        case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        const Decoded d = DecodeRune(s, start);
        if (!IsSpace(d.rune) || !d.valid) break;
        start += d.length;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80 &&
               end - back < 4)
            back--;
        const Decoded d = DecodeRune(s, back);
        // The code point must end exactly at end. In "x \x80" the step back lands on the space,
        // whose one byte stops short of the stray byte, so nothing is trimmed.
        if (!d.valid || back + d.length != end || !IsSpace(d.rune)) break;
        end = back;
    }
    return s.substr(start, end - start);
}

}  // namespace mivo::support
