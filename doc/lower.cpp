// Lower-casing of topic words, slugs and search text. It must agree with the language's own
// lower(), so it follows the simple Unicode case mapping and never the locale.
#include "doc/doc.h"
#include "support/utf8.h"

namespace mivo::doc {

namespace {

char32_t lowerRune(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c | 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

}  // namespace

std::string Lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            i++;
            continue;
        }
        const support::Decoded d = support::DecodeRune(text, i);
        if (d.valid) {
            support::AppendRune(out, lowerRune(d.rune));
        } else {
            out += text[i];
        }
        i += d.length;
    }
    return out;
}

}  // namespace mivo::doc
