#pragma once
// The random generator of a run and the RNG instruction. Internal to package vm.
//
// xoshiro256** seeded through SplitMix64; bounded numbers by multiply-and-reject, floats from
// the top 53 bits of a draw. Built programs run the same steps, so a seeded program draws the
// same numbers both ways.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/value.h"

namespace mivo::vm {

class Rng {
  public:
    // Where the first draw's seed comes from; tests give one that refuses.
    bool (*source)(uint8_t* out, size_t n) = nullptr;

    // The state that seeding from x gives: four successive SplitMix64 outputs.
    void Seed(uint64_t x);
    // Seeds from the system's random source unless seeded; false when the source refuses.
    bool Ready() { return seeded_ || seedFromSystem(); }
    // One xoshiro256** step; needs Ready.
    uint64_t Next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // A uniform number in 0..n - 1 for n >= 1; needs Ready.
    uint64_t Below(uint64_t n);
    // A uniform float in [0, 1): one of the multiples of 2^-53; needs Ready.
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    const uint64_t* State() const { return s_; }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    bool seedFromSystem();

    uint64_t s_[4] = {0, 0, 0, 0};
    bool seeded_ = false;
};

// What one RNG instruction ended with: nothing wrong, error 11 with msg, or the system's
// random source refused to seed the generator.
struct RngOutcome {
    std::string msg;
    bool noRandom = false;
};

// Runs RNG with sub-operation sub on the operands below sp (the last one on top); pops them,
// pushes the result and gives the new top. On failure the operands are popped and nothing is
// pushed.
Value* RunRng(Rng& rng, int64_t sub, Value* sp, RngOutcome& out);

}  // namespace mivo::vm
