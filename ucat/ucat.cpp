/*
 * Looks up categories and case mappings by binary search in sorted tables of packed words, and
 * decodes UTF-8 strictly. Category lookups by text go through the decoder first, then take the
 * same path as lookups by number. Both searches rely on ascending keys in the high bits of each
 * word.
 */
#include "ucat/ucat.h"

namespace mivo::ucat {

namespace data {
// The extern is needed because a const array at namespace scope is otherwise local to its file;
// the sizes give the spans their lengths.
extern const uint64_t kRuns[4144];
extern const uint64_t kUpper[1505];
extern const uint64_t kLower[1488];
}  // namespace data

std::span<const uint64_t> Table() {
    return data::kRuns;
}
std::span<const uint64_t> UpperTable() {
    return data::kUpper;
}
std::span<const uint64_t> LowerTable() {
    return data::kLower;
}

int NumberOf(int64_t codePoint) {
    if (codePoint < 0 || codePoint > kMaxCodePoint) return kDefault;
    auto runs = Table();
    // The first run whose start lies above the code point; the run before it holds it.
    size_t lo = 0, hi = runs.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (static_cast<uint64_t>(codePoint) < (runs[mid] >> 8)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // Guards the lo - 1 below; it happens only if the table is empty or its first run starts above
    // the code point.
    if (lo == 0) return kDefault;
    return static_cast<int>(runs[lo - 1] & 0xFF);
}

std::string_view Of(int64_t codePoint) {
    return Names[NumberOf(codePoint)];
}

std::string_view First(std::string_view text) {
    if (text.empty()) return {};
    return Of(DecodeStrict(text, 0).codePoint);
}

// Finds an exact key in the high 32 bits and returns the low 32, so the word 0x61 << 32 | 0x41
// maps 'a' to 'A'.
static uint32_t mapThrough(std::span<const uint64_t> table, uint32_t codePoint) {
    size_t lo = 0, hi = table.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        uint32_t key = static_cast<uint32_t>(table[mid] >> 32);
        if (key == codePoint) return static_cast<uint32_t>(table[mid]);
        if (key > codePoint) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return codePoint;
}

uint32_t Upper(uint32_t codePoint) {
    return mapThrough(UpperTable(), codePoint);
}
uint32_t Lower(uint32_t codePoint) {
    return mapThrough(LowerTable(), codePoint);
}

// Needs at < text.size(), since the lead byte is read before any length check.
Decoded DecodeStrict(std::string_view text, size_t at) {
    constexpr Decoded bad{0xFFFD, 1, false};
    size_t n = text.size() - at;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[at + i]); };
    uint8_t b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};
    int length;
    uint32_t codePoint;
    // Only the second byte's range depends on the lead: E0 and F0 raise its floor to shut out
    // overlong forms, ED lowers its ceiling to shut out surrogates, F4 to stay within 0x10FFFF.
    uint8_t secondLow = 0x80, secondHigh = 0xBF;
    if (b0 < 0xC2) return bad;
    if (b0 <= 0xDF) {
        length = 2;
        codePoint = b0 & 0x1F;
    } else if (b0 <= 0xEF) {
        length = 3;
        codePoint = b0 & 0x0F;
        if (b0 == 0xE0) secondLow = 0xA0;
        if (b0 == 0xED) secondHigh = 0x9F;
    } else if (b0 <= 0xF4) {
        length = 4;
        codePoint = b0 & 0x07;
        if (b0 == 0xF0) secondLow = 0x90;
        if (b0 == 0xF4) secondHigh = 0x8F;
    } else {
        return bad;
    }
    // Must come before the loop, which would otherwise read past the end of a cut character.
    if (n < static_cast<size_t>(length)) return bad;
    for (int i = 1; i < length; i++) {
        uint8_t b = byte(i);
        uint8_t low = i == 1 ? secondLow : 0x80, high = i == 1 ? secondHigh : 0xBF;
        if (b < low || b > high) return bad;
        // Each step adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        codePoint = codePoint << 6 | (b & 0x3F);
    }
    return {codePoint, length, true};
}

}  // namespace mivo::ucat
