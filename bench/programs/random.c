// The reference: xoshiro256** seeded through SplitMix64, bounded draws by multiply and reject.
#include <stdint.h>
#include <stdio.h>

// Draws five million numbers from 1 to 1000 and counts those in range. seed must fill the shared
// state s first: from all zeros next gives only 0, and below(1000) would loop forever.
static uint64_t s[4];

static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

static void seed(uint64_t x) {
    for (int i = 0; i < 4; i++) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        s[i] = z ^ (z >> 31);
    }
}

static uint64_t next(void) {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    // Taken before s[1] changes, for the step on s[2].
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

static uint64_t below(uint64_t n) {
    unsigned __int128 m = (unsigned __int128)next() * n;
    uint64_t lo = (uint64_t)m;
    if (lo < n) {
        // This is 2^64 mod n, 616 for n = 1000; redrawing while lo is below it makes all results
        // equally likely.
        uint64_t t = -n % n;
        while (lo < t) {
            m = (unsigned __int128)next() * n;
            lo = (uint64_t)m;
        }
    }
    return (uint64_t)(m >> 64);
}

int main(void) {
    seed(42);
    long inside = 0;
    for (long i = 0; i < 5000000; i++) {
        int64_t n = 1 + (int64_t)below(1000);
        if (n >= 1 && n <= 1000) inside++;
    }
    printf("%ld\n", inside);
    return 0;
}
