#pragma once
// Go-style text formatting for the system's messages: %s %d %q %v %c %x and widths.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mivo::support {

// A Unicode code point, so that %q and %c can tell a character from a number.
struct Rune {
    char32_t value;
};

// One formatting argument. Anything with a String() member formats as that text.
class Arg {
public:
    enum class Kind { Text, Int, Uint, Float, Bool, Rune, TextList };

    Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    Arg(const char* s) : kind_(Kind::Text), text_(s) {}
    Arg(bool b) : kind_(Kind::Bool), int_(b) {}
    Arg(Rune r) : kind_(Kind::Rune), int_(r.value) {}
    Arg(double f) : kind_(Kind::Float), float_(f) {}
    Arg(const std::vector<std::string>& list) : kind_(Kind::TextList), list_(&list) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Arg(T v) : kind_(std::is_signed_v<T> ? Kind::Int : Kind::Uint), int_(static_cast<int64_t>(v)) {}
    template <class T>
        requires requires(const T& t) {
            { t.String() } -> std::convertible_to<std::string>;
        }
    Arg(const T& v) : kind_(Kind::Text), owned_(v.String()), text_(owned_) {}

    Arg(const Arg& o) = delete;
    Arg& operator=(const Arg&) = delete;

    Kind kind() const { return kind_; }
    std::string_view text() const { return text_; }
    int64_t integer() const { return int_; }
    double real() const { return float_; }
    const std::vector<std::string>& list() const { return *list_; }

private:
    Kind kind_;
    std::string owned_;
    std::string_view text_;
    int64_t int_ = 0;
    double float_ = 0;
    const std::vector<std::string>* list_ = nullptr;
};

// Formats by the printf rules of the system's messages; see format.cpp for the verbs.
std::string FormatArgs(std::string_view format, const Arg* args, size_t count);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return FormatArgs(format, nullptr, 0);
    } else {
        const Arg list[] = {Arg(args)...};
        return FormatArgs(format, list, sizeof...(A));
    }
}

// The double-quoted form of a text: quotes and backslashes escaped, control characters,
// unprintable code points and invalid UTF-8 bytes written as escapes.
std::string Quote(std::string_view text);
// The single-quoted form of one code point, with the same escapes ('\'' for the quote).
std::string QuoteRune(char32_t c);

}  // namespace mivo::support
