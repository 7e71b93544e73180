#!/usr/bin/env python3
"""An independent model of the random module's generator: xoshiro256** seeded by SplitMix64,
bounded draws by multiply-and-reject, floats from the top 53 bits. Written from the rules alone,
it gives the numbers the unit tests of both ways of running pin:

    rng_reference.py state SEED         the four state words after seed(SEED), in hex
    rng_reference.py ints SEED LO HI N  N draws of random.int(LO, HI)
    rng_reference.py script SEED        the values of the fixed script below, one a line
    rng_reference.py check ARCHIVE      whether the archive's output starts with script 42
"""
import struct
import sys

M = (1 << 64) - 1


class Rng:
    def __init__(self, seed):
        x = seed & M
        self.s = []
        for _ in range(4):
            x = (x + 0x9E3779B97F4A7C15) & M
            z = x
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
            self.s.append(z ^ (z >> 31))

    def next(self):
        s = self.s
        rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & M
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def below(self, n):
        m = self.next() * n
        lo = m & M
        if lo < n:
            t = (-n) % n
            while lo < t:
                m = self.next() * n
                lo = m & M
        return m >> 64

    def unit(self):
        return (self.next() >> 11) * 2.0**-53

    def int(self, lo, hi):
        span = (hi - lo + 1) & M
        if span == 0:
            r = self.next()
        else:
            r = (lo + self.below(span)) & M
        return r - (1 << 64) if r >> 63 else r


def show_float(f):
    return repr(f)


def script(seed):
    """The script of tests/programs/random/seeded.txt, value by value."""
    r = Rng(seed)
    out = []
    out.append(r.int(1, 6))
    out.append(r.int(-5, 5))
    out.append(r.int(-(1 << 63), (1 << 63) - 1))
    out.append(show_float(r.unit()))
    m = (2.5 - -1.0) * r.unit() + -1.0
    out.append(show_float(-1.0 if m >= 2.5 else m))
    out.append("true" if r.next() >> 63 else "false")
    out.append("true" if r.unit() < 0.25 else "false")
    xs = [10, 20, 30, 40, 50, 60]
    out.append(xs[r.below(len(xs))])
    chars = list("añb€c")
    out.append(chars[r.below(len(chars))])
    for j in range(len(xs) - 1, 0, -1):
        k = r.below(j + 1)
        xs[j], xs[k] = xs[k], xs[j]
    out.append("[" + ", ".join(map(str, xs)) + "]")
    words = ["a", "bb", "ccc", "dddd", "eeeee"]
    copy = list(words)
    for k in range(3):
        j = k + r.below(len(copy) - k)
        copy[k], copy[j] = copy[j], copy[k]
    out.append("[" + ", ".join('"%s"' % w for w in copy[:3]) + "]")
    return out


def check(archive):
    text = open(archive, encoding="utf-8").read()
    out = text.split("-- stdout --\n", 1)[1].split("\n-- ", 1)[0].splitlines()
    want = [str(v) for v in script(42)]
    if out[: len(want)] != want:
        print("the archive's output differs from the model:")
        for a, b in zip(out, want):
            print(("  " if a == b else "! ") + a + "   (model: " + b + ")")
        return 1
    return 0


def main():
    what = sys.argv[1]
    if what == "check":
        sys.exit(check(sys.argv[2]))
    seed = int(sys.argv[2])
    if what == "state":
        print(" ".join("0x%016x" % w for w in Rng(seed).s))
    elif what == "ints":
        lo, hi, n = map(int, sys.argv[3:6])
        r = Rng(seed)
        print(" ".join(str(r.int(lo, hi)) for _ in range(n)))
    elif what == "script":
        for v in script(seed):
            print(v)


if __name__ == "__main__":
    main()
