#pragma once
// Unicode general categories and simple case mappings for the whole toolchain. The interpreter
// answers text methods from these tables and the code generator copies the same words into
// built programs, so both ways of running agree on every code point.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mivo::ucat {

// Category names; the index of a name is the category number stored in the run table.
inline constexpr std::array<std::string_view, 30> Names = {
    "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
    "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Cn"};

// Cn: every code point no other category claims, and every value outside the code space.
inline constexpr int kDefault = static_cast<int>(Names.size()) - 1;

inline constexpr int64_t kMaxCodePoint = 0x10FFFF;

// One word per run of code points sharing a category, ascending: first code point << 8 |
// category number. The first run starts at 0, the last ends at 0x10FFFF.
std::span<const uint64_t> Table();

// The category number of a code point; kDefault outside 0..0x10FFFF.
int NumberOf(int64_t codePoint);

// The two-letter name of a code point's category.
std::string_view Of(int64_t codePoint);

// The category name of the text's first character, decoded strictly (a malformed start counts
// as U+FFFD, which is So); the empty text for an empty text.
std::string_view First(std::string_view text);

// Simple case mappings of every code point that changes: code point << 32 | mapping, ascending.
std::span<const uint64_t> UpperTable();
std::span<const uint64_t> LowerTable();

// The simple uppercase or lowercase mapping of a code point (itself when it has none).
uint32_t Upper(uint32_t codePoint);
uint32_t Lower(uint32_t codePoint);

// One character decoded by the well-formed UTF-8 rules: no overlong forms, no surrogates,
// nothing above 0x10FFFF. A malformed start gives U+FFFD, valid false and length 1.
struct Decoded {
    uint32_t codePoint;
    int length;
    bool valid;
};
Decoded DecodeStrict(std::string_view text, size_t at);

}  // namespace mivo::ucat
