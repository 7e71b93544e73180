#!/usr/bin/env python3
"""Writes tests/programs/floatmethods/python_oracle.txt: the float methods over many inputs.

round and decimals are checked against Python's decimal module, rounding the printed digits
(repr) half away from zero.

The expected output comes from a transcription of the library's algorithms in Python, whose
floats are IEEE doubles rounded once per operation, so the program must give these exact bits
in both ways of running. The generator also checks the transcription against Python's math
module: sqrt, floor, ceil and trunc exactly, exp and log within 3 units in the last place,
sin and cos within 2e-16, pow within 64 units.

Run: python3 ir/testdata/make_fmath_program.py > tests/programs/floatmethods/python_oracle.txt
With the argument "differential" it writes differential.txt instead: thousands of inputs drawn
by a generator that the program and this script share, folded into one checksum per function.
"""
import decimal
import math
import random
import struct
import sys

M64 = (1 << 64) - 1


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def flt(n):
    return struct.unpack("<d", struct.pack("<q", ((n + (1 << 63)) & M64) - (1 << 63)))[0]


def ubits(x):
    return bits(x) & M64


def ufloat(u):
    return struct.unpack("<d", struct.pack("<Q", u & M64))[0]


INF = math.inf
NAN = math.nan


def special(x):
    return x != x or x - x != 0.0


def normalize(x):
    if abs(x) < 2.2250738585072014e-308:
        return x * 4503599627370496.0, -52
    return x, 0


def frexp(x):
    if x == 0.0 or special(x):
        return x, 0
    f, e = normalize(x)
    b = ubits(f)
    e += ((b >> 52) & 2047) - 1023 + 1
    b = (b & ~(2047 << 52)) | (1022 << 52)
    return ufloat(b), e


def ldexp(frac, power):
    if frac == 0.0 or special(frac):
        return frac
    f, e = normalize(frac)
    e += power
    b = ubits(f)
    e += ((b >> 52) & 2047) - 1023
    if e < -1075:
        return math.copysign(0.0, frac)
    if e > 1023:
        return -INF if frac < 0 else INF
    m = 1.0
    if e < -1022:
        e += 53
        m = 1.1102230246251565e-16
    b = (b & ~(2047 << 52)) | ((e + 1023) << 52)
    return m * ufloat(b)


def modf(x):
    if x < 1.0:
        if x < 0.0:
            w, f = modf(-x)
            return -w, -f
        if x == 0.0:
            return x, x
        return 0.0, x
    b = ubits(x)
    e = ((b >> 52) & 2047) - 1023
    if e < 52:
        b &= ~((1 << (52 - e)) - 1)
    w = ufloat(b)
    return w, x - w


def exp(x):
    if x != x:
        return x
    if x > 7.09782712893383973096e02:
        return INF
    if x < -7.45133219101941108420e02:
        return 0.0
    if -3.725290298461914e-09 < x < 3.725290298461914e-09:
        return 1.0 + x
    k = 0
    if x < 0:
        k = int(1.44269504088896338700e00 * x - 0.5)
    elif x > 0:
        k = int(1.44269504088896338700e00 * x + 0.5)
    hi = x - float(k) * 6.93147180369123816490e-01
    lo = float(k) * 1.90821492927058770002e-10
    r = hi - lo
    t = r * r
    c = r - t * (1.66666666666666657415e-01 + t * (-2.77777777770155933842e-03 + t * (
        6.61375632143793436117e-05 + t * (-1.65339022054652515390e-06 + t * 4.13813679705723846039e-08))))
    y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi)
    return ldexp(y, k)


def log(x):
    if x != x or x == INF:
        return x
    if x < 0:
        return NAN
    if x == 0:
        return -INF
    f1, ki = frexp(x)
    if f1 < 0.7071067811865476:
        f1 *= 2.0
        ki -= 1
    f = f1 - 1.0
    k = float(ki)
    s = f / (2.0 + f)
    s2 = s * s
    s4 = s2 * s2
    t1 = s2 * (6.666666666666735130e-01 + s4 * (2.857142874366239149e-01 + s4 * (
        1.818357216161805012e-01 + s4 * 1.479819860511658591e-01)))
    t2 = s4 * (3.999999999940941908e-01 + s4 * (2.222219843214978396e-01 + s4 * 1.531383769920937332e-01))
    R = t1 + t2
    hfsq = 0.5 * f * f
    return k * 6.93147180369123816490e-01 - ((hfsq - (s * (hfsq + R) + k * 1.90821492927058770002e-10)) - f)


def pi4words():
    def arctan_inv(x, one):
        s = t = one // x
        n, sign = 1, -1
        while t:
            t //= x * x
            n += 2
            s += sign * (t // n)
            sign = -sign
        return s
    one = 1 << 1500
    pi = 4 * (4 * arctan_inv(5, one) - arctan_inv(239, one))
    v = (4 << (1500 + 1216)) // pi
    return [(v >> (64 * (19 - i))) & M64 for i in range(20)]


PI4 = pi4words()


def reduce(x):
    ix = ubits(x)
    e = ((ix >> 52) & 2047) - 1023 - 52
    ix = (ix & ((1 << 52) - 1)) | (1 << 52)
    digit, shift = (e + 61) // 64, (e + 61) % 64
    def window(k):
        return ((PI4[k] << shift) | (PI4[k + 1] >> (64 - shift) if shift else 0)) & M64
    z0, z1, z2 = window(digit), window(digit + 1), window(digit + 2)
    z2hi = (z2 * ix) >> 64
    p1 = z1 * ix
    z1hi, z1lo = p1 >> 64, p1 & M64
    z0lo = (z0 * ix) & M64
    lo = (z1lo + z2hi) & M64
    c = 1 if lo < z1lo else 0
    hi = (z0lo + z1hi + c) & M64
    j = hi >> 61
    hi = ((hi << 3) | (lo >> 61)) & M64
    lz = 64 - hi.bit_length()
    sh = lz + 1
    hi = (((hi << sh) if sh < 64 else 0) | ((lo >> (64 - sh)) if 0 < 64 - sh < 64 else 0)) & M64
    hi >>= 12
    hi |= (1023 - sh) << 52
    z = ufloat(hi)
    if j & 1:
        j = (j + 1) & 7
        z -= 1.0
    return j, z * 7.853981633974483e-01


def octant(x):
    if x >= 536870912.0:
        return reduce(x)
    j = int(x * 1.2732395447351628)
    y = float(j)
    if j & 1:
        j += 1
        y += 1.0
    j &= 7
    z = ((x - y * 7.85398125648498535156e-1) - y * 3.77489470793079817668e-8) - y * 2.69515142907905952645e-15
    return j, z


def sinpoly(z, zz):
    return z + z * zz * ((((((1.58962301576546568060e-10 * zz) + -2.50507477628578072866e-8) * zz +
                            2.75573136213857245213e-6) * zz + -1.98412698295895385996e-4) * zz +
                          8.33333333332211858878e-3) * zz + -1.66666666666666307295e-1)


def cospoly(zz):
    return 1.0 - 0.5 * zz + zz * zz * ((((((-1.13585365213876817300e-11 * zz) + 2.08757008419747316778e-9) * zz +
                                          -2.75573141792967388112e-7) * zz + 2.48015872888517045348e-5) * zz +
                                        -1.38888888888730564116e-3) * zz + 4.16666666666665929218e-2)


def sin(x):
    if x == 0.0 or x != x:
        return x
    if special(x):
        return NAN
    neg = x < 0
    if neg:
        x = -x
    j, z = octant(x)
    if j > 3:
        neg = not neg
        j -= 4
    zz = z * z
    y = cospoly(zz) if j in (1, 2) else sinpoly(z, zz)
    return -y if neg else y


def cos(x):
    if special(x):
        return NAN
    neg = False
    j, z = octant(abs(x))
    if j > 3:
        j -= 4
        neg = not neg
    if j > 1:
        neg = not neg
    zz = z * z
    y = sinpoly(z, zz) if j in (1, 2) else cospoly(zz)
    return -y if neg else y


def oddint(y):
    if abs(y) >= 9007199254740992.0:
        return False
    w, f = modf(y)
    return f == 0.0 and int(w) & 1 == 1


def powlimit(x, positive):
    if x == -1.0:
        return 1.0
    if (abs(x) < 1.0) == positive:
        return 0.0
    return INF


def pow_(x, y):
    if y == 0.0 or x == 1.0:
        return 1.0
    if y == 1.0:
        return x
    if x != x or y != y:
        return NAN
    if x == 0.0:
        odd = math.copysign(1.0, x) < 0 and oddint(y)
        if y < 0:
            return -INF if odd else INF
        return x if odd else 0.0
    if math.isinf(y):
        return powlimit(x, y > 0)
    if math.isinf(x):
        if x < 0:
            return pow_(1.0 / x, -y)
        return 0.0 if y < 0 else INF
    if y == 0.5:
        return math.sqrt(x)
    if y == -0.5:
        return 1.0 / math.sqrt(x)
    yi, yf = modf(abs(y))
    if yf != 0.0 and x < 0.0:
        return NAN
    if yi >= 9223372036854775808.0:
        return powlimit(x, y > 0)
    a1, ae = 1.0, 0
    if yf != 0.0:
        if yf > 0.5:
            yf -= 1.0
            yi += 1.0
        a1 = exp(yf * log(x))
    x1, xe = frexp(x)
    i = int(yi)
    while i != 0:
        if xe < -4096 or xe > 4096:
            ae += xe
            break
        if i & 1:
            a1 *= x1
            ae += xe
        x1 *= x1
        xe <<= 1
        if x1 < 0.5:
            x1 += x1
            xe -= 1
        i >>= 1
    if y < 0:
        a1 = 1.0 / a1
        ae = -ae
    return ldexp(a1, ae)


def integral(f):
    if special(f) or abs(f) >= 4503599627370496.0:
        return f
    return float(int(f))


def nozero(r):
    return 0.0 if r == 0.0 else r


def floor_(f):
    r = integral(f)
    return nozero(r - 1.0 if r > f else r)


def ceil_(f):
    r = integral(f)
    return nozero(r + 1.0 if r < f else r)


def rounded(x, n):
    """x rounded half away from zero at n decimals of its printed digits, as a Decimal."""
    with decimal.localcontext() as ctx:
        ctx.prec = 2000
        return decimal.Decimal(repr(x)).quantize(decimal.Decimal(1).scaleb(-n), decimal.ROUND_HALF_UP)


def round_(x, n):
    if special(x):
        return x
    r = float(rounded(x, n))
    return 0.0 if r == 0.0 else r


def decimals_(x, n):
    if special(x):
        return repr(x)
    text = f"{rounded(x, n):f}"
    return text[1:] if text.startswith("-") and set(text) <= set("-0.") else text


def show(x):
    return repr(x)


def ulps(a, b):
    if a != a or b != b:
        return 0 if (a != a) == (b != b) else 1 << 60
    if a == b:
        return 0
    return abs(bits(a) - bits(b))


def inputs(rng):
    xs = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 3.0, 10.0, 0.1, 1e-300, 5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, math.pi, math.pi / 4, 536870911.5, 536870912.0, 1e300, -1e300,
          709.78, -745.1, 1e22, 123456789.0, 6.283185307179586, 1e16, 2 ** 60 + 0.0]
    for _ in range(120):
        xs.append(rng.uniform(-10, 10))
    for _ in range(60):
        xs.append(math.ldexp(rng.uniform(0.5, 1.0), rng.randint(-1074, 1023)) * rng.choice((1, -1)))
    for _ in range(40):
        xs.append(math.ldexp(rng.uniform(0.5, 1.0), rng.randint(29, 1023)))
    for _ in range(30):
        xs.append(flt(rng.getrandbits(64)))
    return [x for x in xs if not special(x)]


def main():
    rng = random.Random(17)
    xs = inputs(rng)
    pairs = [(2.0, 10.0), (2.0, -1074.0), (10.0, 0.5), (-2.0, 3.0), (-8.0, 1.0 / 3.0), (1.5, 1e6),
             (0.9, -1e5), (7.0, 0.25), (1e-300, 1.5), (123.456, 2.5)]
    for _ in range(80):
        pairs.append((rng.uniform(0, 100), rng.uniform(-30, 30)))
    for _ in range(20):
        pairs.append((-rng.uniform(0, 10), float(rng.randint(-40, 40))))

    counts = []
    while len(counts) < 150:
        x = rng.choice(xs[:120]) * 10.0 ** rng.randint(-3, 3)
        if not special(x):
            counts.append((x, rng.randint(-4, 12)))
    counts += [(2.675, 2), (0.125, 2), (-2.5, 0), (1234.5, -2), (999.96, 1), (-0.001, 2),
               (1e21, 1), (0.0001, 6), (9.995, 2), (-9.995, 2), (0.5, 0), (1.5, 0), (2.5, 0),
               (1.7976931348623157e308, -300), (5e-324, 323), (5e-324, 324), (123.456, -3)]

    out = []
    worst = 0
    for x in xs:
        pos = -x if x < 0 else x
        row = [math.sqrt(pos), floor_(x), ceil_(x), nozero(integral(x)), exp(x), log(pos), sin(x), cos(x)]
        assert row[0] == math.sqrt(pos) and row[1] == math.floor(x) and row[2] == math.ceil(x)
        assert row[3] == float(math.trunc(x))
        worst = max(worst, ulps(row[5], math.log(pos) if pos > 0 else -INF))
        # Next to their zeros sin and cos are as good as the reduced angle, absolutely.
        assert abs(row[6] - math.sin(x)) <= 2e-16 and abs(row[7] - math.cos(x)) <= 2e-16, x
        try:
            worst = max(worst, ulps(row[4], math.exp(x)))
        except OverflowError:
            assert row[4] == INF
        out.append(" ".join(show(v) for v in row))
    for x, y in pairs:
        r = pow_(x, y)
        try:
            want = math.pow(x, y)
        except (OverflowError, ValueError):
            want = INF if abs(r) == INF else NAN
        u = ulps(r, want)
        # The power by repeated squaring drifts a little further for large powers.
        assert u <= 64 or abs(r) < 1e-290, (x, y, r, want)
        out.append(show(r))
    assert worst <= 3, worst
    for x, n in counts:
        out.append(f"{show(round_(x, n))} {decimals_(x, max(n, 0))}")

    print("-- main.mivo --")
    print("// Generated by ir/testdata/make_fmath_program.py from a transcription of the algorithms")
    print("// in Python, checked there against Python's math module.")
    print("xs: [float] = [")
    for x in xs:
        print(f"  {show(x)},")
    print("]")
    print("xs.walk(x) {")
    print("  a: float = x")
    print("  if a < 0.0 {")
    print("    a = -a")
    print("  }")
    print('  print("${a.sqrt()} ${x.floor()} ${x.ceil()} ${x.trunc()} ${x.exp()} ${a.log()} ${x.sin()} ${x.cos()}")')
    print("}")
    print("bases: [float] = [")
    for x, _ in pairs:
        print(f"  {show(x)},")
    print("]")
    print("powers: [float] = [")
    for _, y in pairs:
        print(f"  {show(y)},")
    print("]")
    print("i: int = 0")
    print("while i < len(bases) {")
    print("  print(bases[i].pow(powers[i]))")
    print("  i = i + 1")
    print("}")
    print("values: [float] = [")
    for x, _ in counts:
        print(f"  {show(x)},")
    print("]")
    print("counts: [int] = [")
    for _, n in counts:
        print(f"  {n},")
    print("]")
    print("i = 0")
    print("while i < len(values) {")
    print("  n: int = counts[i]")
    print("  if n < 0 {")
    print("    n = 0")
    print("  }")
    print('  print("${values[i].round(counts[i])} ${values[i].decimals(n)}")')
    print("  i = i + 1")
    print("}")
    print("-- stdout --")
    for line in out:
        print(line)


DIFFERENTIAL = r"""-- main.mivo --
// Generated by ir/testdata/make_fmath_program.py differential: the float methods over
// thousands of inputs, each result's exact bits folded into a checksum per function.
fn key(y: float): int {
  if y != y {
    return 1
  }
  if y - y != 0.0 {
    return 2
  }
  if y == 0.0 {
    return 3
  }
  a: float = y
  if a < 0.0 {
    a = -a
  }
  e: int = 0
  while a >= 9007199254740992.0 {
    a = a * 0.5
    e = e + 1
  }
  while a < 4503599627370496.0 {
    if a < 1.0 {
      a = a * 4503599627370496.0
      e = e - 52
    } else {
      a = a * 2.0
      e = e - 1
    }
  }
  m: int = convert(a)
  if y < 0.0 {
    m = -m
  }
  return m * 4099 + e
}
scales: [float] = [1.0, 10.0, 1000.0, 1e9, 1e30, 1e300, 1e-5, 1e-300]
sums: [int] = [0, 0, 0, 0, 0, 0, 0, 0]
r: int = 17
i: int = 0
while i < COUNT {
  r = r * 6364136223846793005 + 1442695040888963407
  u: float = convert((r >> 11) & 9007199254740991)
  x: float = (u / 9007199254740992.0 - 0.5) * scales[i % 8]
  r = r * 6364136223846793005 + 1442695040888963407
  v: float = convert((r >> 11) & 9007199254740991)
  y: float = (v / 9007199254740992.0 - 0.5) * 20.0
  a: float = x
  if a < 0.0 {
    a = -a
  }
  got: [float] = [a.sqrt(), x.exp(), a.log(), x.sin(), x.cos(), a.pow(y), x.floor(), x.round(3)]
  k: int = 0
  while k < 8 {
    sums[k] = sums[k] * 31 + key(got[k])
    k = k + 1
  }
  i = i + 1
}
print(sums)
-- stdout --
"""


def key(y):
    if y != y:
        return 1
    if special(y):
        return 2
    if y == 0.0:
        return 3
    f, e = math.frexp(abs(y))
    m = int(math.ldexp(f, 53))
    return (-m if y < 0 else m) * 4099 + e - 53


def differential(count):
    M = 1 << 64
    def wrap(n):
        n %= M
        return n - M if n >= 1 << 63 else n
    scales = [1.0, 10.0, 1000.0, 1e9, 1e30, 1e300, 1e-5, 1e-300]
    sums = [0] * 8
    r = 17
    for i in range(count):
        r = wrap(r * 6364136223846793005 + 1442695040888963407)
        x = (float((r >> 11) & 9007199254740991) / 9007199254740992.0 - 0.5) * scales[i % 8]
        r = wrap(r * 6364136223846793005 + 1442695040888963407)
        y = (float((r >> 11) & 9007199254740991) / 9007199254740992.0 - 0.5) * 20.0
        a = -x if x < 0 else x
        got = [math.sqrt(a), exp(x), log(a), sin(x), cos(x), pow_(a, y), floor_(x), round_(x, 3)]
        for k in range(8):
            sums[k] = wrap(sums[k] * 31 + key(got[k]))
    sys.stdout.write(DIFFERENTIAL.replace("COUNT", str(count)))
    print("[" + ", ".join(str(n) for n in sums) + "]")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "differential":
        differential(3000)
    else:
        main()
