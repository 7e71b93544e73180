#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::support {

// One decoded code point and the bytes it took. An invalid sequence decodes as
// U+FFFD with length 1, so every byte is consumed exactly once.
struct Decoded {
    char32_t rune;
    int length;
    bool valid;
};

Decoded DecodeRune(std::string_view s, size_t at);
void AppendRune(std::string& out, char32_t c);
bool ValidUTF8(std::string_view s);
// Whether a code point prints as itself in quoted text (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrint(char32_t c);
// Unicode white space (the White_Space property).
bool IsSpace(char32_t c);
// s with Unicode white space removed at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace mivo::support
