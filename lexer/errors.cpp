/*
 * Builds the text of compile errors: a positioned error reads "line:col: message", and FileError
 * puts its file in front, giving "file:line:col: message". An picks the article from the spelling,
 * so "int" becomes "an int" and "str" becomes "a str".
 */
#include "lexer/errors.h"

namespace mivo::lexer {

std::string Error::Message() const {
    return Pos.String() + ": " + Msg;
}

std::string FileError::Message() const {
    return File + ":" + Err.Message();
}

std::string An(std::string_view text) {
    // Empty text has no first character to read; it falls through to "a ".
    if (!text.empty()) {
        switch (text[0]) {
            case 'a':
            case 'e':
            case 'i':
            case 'o':
            case 'A':
            case 'E':
            case 'I':
            case 'O':
                return "an " + std::string(text);
            default:
                break;
        }
    }
    // "http..." and "html..." read with a vowel sound whatever their case.
    const auto lowerStarts = [&](std::string_view prefix) {
        // Keeps text[i] in range below.
        if (text.size() < prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); i++) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (lowerStarts("http") || lowerStarts("html")) return "an " + std::string(text);
    return "a " + std::string(text);
}

}  // namespace mivo::lexer
