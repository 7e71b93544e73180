#pragma once
// Random floats and decimal texts of every family the float tests feed through their readers
// and writers: any bit pattern, integers, subnormals, powers of two and their neighbours, short
// decimals, and texts on, just above and just below the midpoints between floats.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "support/sanitizer.h"

namespace mivo::floatfmt::testing {

using support::kSanitized;

// A small fast generator, fixed seed: failures repeat.
struct Rand {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
};

// Bit patterns from several families: any finite float, integers below 2^53, subnormals,
// powers of two and their neighbours, and short decimals.
inline uint64_t randomFloatBits(Rand& r) {
    uint64_t bits;
    switch (r.below(6)) {
        case 0:
        case 1:
            bits = r.next();
            break;
        case 2:
            bits = std::bit_cast<uint64_t>(static_cast<double>(r.next() >> r.between(11, 63)));
            break;
        case 3:
            bits = r.next() & ((uint64_t{1} << 52) - 1);
            break;
        case 4: {
            uint64_t exp = static_cast<uint64_t>(r.between(0, 2046)) << 52;
            uint64_t frac = r.below(2) ? r.next() & 3 : ((uint64_t{1} << 52) - 1 - (r.next() & 3));
            bits = exp | frac;
            break;
        }
        default: {
            std::string text =
                std::to_string(r.next() % 1000000) + "e" + std::to_string(r.between(-330, 310));
            double v = 0;
            std::from_chars(text.data(), text.data() + text.size(), v);
            bits = std::bit_cast<uint64_t>(v);
            break;
        }
    }
    if (r.below(2)) bits ^= uint64_t{1} << 63;
    return bits;
}

// The digits of a long double (exact for every midpoint between floats), in scientific form.
inline std::string exactText(long double v, int precision) {
    char buf[900];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, precision);
    return std::string(buf, res.ptr);
}

// Random decimal texts: mostly short and long digit runs with a point anywhere and a wide
// exponent; one in twenty on, just above, just below or near the midpoint between two floats
// (those take the exact comparison, and writing their digits is the slow part of this test).
inline std::string randomDecimal(Rand& r) {
    std::string s;
    if (r.below(2)) s += '-';
    int kind = r.below(20);
    if (kind < 19) {
        int n = kind < 12 ? r.between(1, 19) : r.between(20, kind < 18 ? 40 : 120);
        int zeros = r.below(4) == 0 ? r.between(1, 30) : 0;
        std::string digits(zeros, '0');
        for (int i = 0; i < n; i++) digits += static_cast<char>('0' + r.below(10));
        int point = r.between(-1, static_cast<int>(digits.size()));
        if (point >= 0) digits.insert(static_cast<size_t>(point), ".");
        s += digits;
        int range = r.below(3) == 0 ? 40 : 360;
        if (r.below(5) != 0) {
            s += r.below(2) ? 'e' : 'E';
            int v = r.between(-range, range);
            if (v >= 0 && r.below(2)) s += '+';
            s += std::to_string(v);
        }
        return s;
    }
    // The midpoint (2m + 1) * 2^k above a random positive float, exact in a long double.
    uint64_t bits = r.next() & 0x7FEFFFFFFFFFFFFE;
    if (r.below(6) == 0) bits &= (uint64_t{1} << 52) - 1;  // a subnormal
    int biased = static_cast<int>(bits >> 52);
    int k = (biased > 0 ? biased - 1075 : -1074) - 1;
    double x = std::bit_cast<double>(bits);
    double next = std::bit_cast<double>(bits + 1);
    long double mid = (static_cast<long double>(x) + next) / 2;
    // Its expansion has floor(log10(mid)) + max(0, -k) digits after the first.
    int precision = static_cast<int>(std::floor(std::log10(mid))) + std::max(0, -k) + 1;
    std::string sci = exactText(mid, precision);
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    while (mant.back() == '0') mant.pop_back();
    int variant = mant.back() == '.' ? 3 : r.below(4);  // a round midpoint: truncate only
    switch (variant) {
        case 0:  // the tie itself
            break;
        case 1:  // just above
            mant += std::string(r.below(900), '0') + "1";
            break;
        case 2:  // just below
            mant.back() = static_cast<char>(mant.back() - 1);
            mant += std::string(r.between(1, 30), '9');
            break;
        default:  // near it: the first 17 to 42 digits
            mant.resize(std::min(mant.size(), static_cast<size_t>(r.between(17, 42))));
            break;
    }
    return s + mant + sci.substr(e);
}

}  // namespace mivo::floatfmt::testing
