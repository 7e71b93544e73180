#pragma once
// Helpers of the big-number tests of both roads: numbers as lists of 30-bit limbs, least
// significant first, and their texts as a Mivo list and as a Python expression.
#include <cstdint>
#include <string>
#include <vector>

namespace mivo::vm::testing {

using Limbs = std::vector<int64_t>;
constexpr int64_t kLimbMask = 0x3FFFFFFF;

// -1/m0 modulo 2^30, the factor of a Montgomery reduction step.
inline int64_t NegInverse(int64_t m0) {
    uint64_t x = 1;
    for (int i = 0; i < 5; i++) x = x * (2 - uint64_t(m0) * x);
    return int64_t(0 - x) & kLimbMask;
}

inline std::string LimbList(const Limbs& l) {
    std::string s = "[";
    for (size_t i = 0; i < l.size(); i++) s += (i ? ", " : "") + std::to_string(l[i]);
    return s + "]";
}

inline std::string LimbsForPython(const Limbs& l) {
    std::string s = "0";
    for (size_t i = l.size(); i-- > 0;) s = "((" + s + ") << 30 | " + std::to_string(l[i]) + ")";
    return s;
}

}  // namespace mivo::vm::testing
