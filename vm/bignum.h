#pragma once
// The big-number steps of the tls module (BIG_MONT, BIG_ADDM and BIG_SUBM): Montgomery
// multiplication and modular addition and subtraction on lists of 30-bit limbs, least
// significant first, n limbs for a modulus of n limbs. Internal to package vm.
#include <cstdint>
#include <span>
#include <vector>

#include "vm/value.h"

namespace mivo::vm {

// The limbs of a list of ints (a list in byte form gives its bytes).
std::vector<int64_t> Limbs(const Value& list);
// A new list of ints (not in byte form) holding the limbs.
Value LimbList(std::span<const int64_t> limbs);

// a b / R mod m, (a + b) mod m and (a - b) mod m, each n = len(m) limbs, for a and b below m
// with at least n limbs (missing limbs count as 0). Whether m is subtracted or added back at
// the end is decided by a mask over every limb, never by a branch on the values: RSA-CRT
// secrets and ECDSA nonces pass through these steps.
std::vector<int64_t> BigMont(std::span<const int64_t> a, std::span<const int64_t> b,
                             std::span<const int64_t> m, int64_t inv);
std::vector<int64_t> BigAddm(std::span<const int64_t> a, std::span<const int64_t> b,
                             std::span<const int64_t> m);
std::vector<int64_t> BigSubm(std::span<const int64_t> a, std::span<const int64_t> b,
                             std::span<const int64_t> m);

// Runs one of the three instructions on its operands (the first at args[0]): op is BIG_MONT
// (four operands), BIG_ADDM or BIG_SUBM (three).
Value BigOp(int64_t op, const Value* args);
int64_t BigOperands(int64_t op);

}  // namespace mivo::vm
