// Lower-casing of topic words, slugs and search text. It must agree with the language's own
// lower(), so it uses the same simple Unicode case mapping and never the locale.
#include "doc/doc.h"
#include "support/utf8.h"
#include "ucat/ucat.h"

namespace mivo::doc {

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
        const ucat::Decoded d = ucat::DecodeStrict(text, i);
        if (d.valid) {
            support::AppendRune(out, ucat::Lower(d.codePoint));
        } else {
            out += text[i];  // a stray byte stays as it is, so lengths only change for real letters
        }
        i += d.length;
    }
    return out;
}

}  // namespace mivo::doc
