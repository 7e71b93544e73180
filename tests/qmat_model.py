#!/usr/bin/env python3
"""Vecs and quantized matrices against an independent model.

The model (standard library; struct for float32) follows the published order of every sum,
product and rounding: exp and ldexp step by step, half-precision numbers, the quantization of
x, one row's dot product for each ggml type, and the element-wise vec operations. It must
reproduce the worked examples; its dequantization must match numpy's reading of the GGUF block
layouts on generated blocks; its half must equal numpy.float16 on all 65,536 patterns.

Then mivo itself: a GGUF v3 file written here (header, key-value pairs, tensor infos, padding
to 32, data) is read by a Mivo program through handle.map, and its products and rows must be
the model's bits with 1, 3 and 64 worker threads; the interpreter's vec operations and its
half are checked the same way. Every program is also built, plain and -memcheck, and its
executable must print the interpreter's bits with 1, 2, 4 and 8 workers, with MIVO_NOAVX, on
one CPU, and under qemu as a processor without AVX and one with AVX2; the number of worker
threads it starts follows the affinity mask and MIVO_THREADS.

With --build-once (the sanitized pass) each executable runs in the first way only: they are
the executables of the plain pass, and the sanitizers check mivo making them.

usage: qmat_model.py MIVO [--seed N] [--build-once]
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

import numpy as np

# The language's ldexp and exp, step by step: the transcription that makes the float methods'
# oracle.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ir", "testdata"))
from make_fmath_program import exp, ldexp  # noqa: E402

NAN32 = 0x7FC00000
LANG_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
INF = float("inf")

# ---- float32 and float64 bits


def f32bits(d):
    """The float32 rounding of d (to nearest, ties to even) as bits; NaN as the one NaN."""
    if d != d:
        return NAN32
    try:
        return struct.unpack("<I", struct.pack("<f", d))[0]
    except OverflowError:  # rounds beyond the largest float32
        return 0xFF800000 if d < 0 else 0x7F800000


def f32(d):
    return struct.unpack("<f", struct.pack("<I", f32bits(d)))[0]


def from32(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def dbits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


def half(h):
    e, m = (h >> 10) & 31, h & 1023
    if e == 0:
        v = ldexp(float(m), -24)
    elif e == 31:
        if m != 0:
            return LANG_NAN
        v = INF
    else:
        v = ldexp(float(1024 + m), e - 25)
    return -v if h & 0x8000 else v


# ---- the block formats: sizes, numbers and one row's values

BLOCKS = {0: (1, 4), 1: (1, 2), 30: (1, 2), 2: (32, 18), 6: (32, 22), 8: (32, 34),
          12: (256, 144), 14: (256, 210)}
NAMES = {0: "F32", 1: "F16", 2: "Q4_0", 6: "Q5_0", 8: "Q8_0", 12: "Q4_K", 14: "Q6_K", 30: "BF16"}


def u16(b, i):
    return b[i] | (b[i + 1] << 8)


def int8(v):
    return v - 256 if v >= 128 else v


def nums32(blk, t):
    if t == 8:
        return [int8(v) for v in blk[2:34]]
    if t == 2:
        qs = blk[2:18]
        return [(q & 15) - 8 for q in qs] + [(q >> 4) - 8 for q in qs]
    qh = struct.unpack("<I", blk[2:6])[0]
    qs = blk[6:22]
    out = []
    for k in range(32):
        low = qs[k] & 15 if k < 16 else qs[k - 16] >> 4
        out.append((low | (((qh >> k) & 1) << 4)) - 16)
    return out


def scale_min(s, j):
    if j < 4:
        return s[j] & 63, s[j + 4] & 63
    return (s[j + 4] & 15) | ((s[j - 4] >> 6) << 4), (s[j + 4] >> 4) | ((s[j] >> 6) << 4)


def nums_q4k(blk):
    qs = blk[16:144]
    return [(qs[(j // 2) * 32 + t] >> 4) if j % 2 else (qs[(j // 2) * 32 + t] & 15)
            for j in range(8) for t in range(32)]


def nums_q6k(blk):
    ql, qh = blk[0:128], blk[128:192]
    out = []
    for p in range(256):
        n, l = divmod(p, 128)
        part, i = divmod(l, 32)
        lb = ql[64 * n + i + (32 if part & 1 else 0)]
        low = lb & 15 if part < 2 else lb >> 4
        high = (qh[32 * n + i] >> (2 * part)) & 3
        out.append((low | (high << 4)) - 32)
    return out


def weights(row, t, cols):
    """The float weights of a row for the float types."""
    if t == 0:
        return [from32(struct.unpack("<I", row[4 * k:4 * k + 4])[0]) for k in range(cols)]
    if t == 1:
        return [half(u16(row, 2 * k)) for k in range(cols)]
    return [from32(u16(row, 2 * k) << 16) for k in range(cols)]


def model_row(row, t, cols):
    """fast_qrow: the row as float32 bits."""
    if t in (0, 1, 30):
        return [f32bits(w) for w in weights(row, t, cols)]
    vpb, bb = BLOCKS[t]
    out = []
    for b in range(cols // vpb):
        blk = row[b * bb:(b + 1) * bb]
        if t in (2, 6, 8):
            d = half(u16(blk, 0))
            out += [f32bits(q * d) for q in nums32(blk, t)]
        elif t == 12:
            d, dmin = half(u16(blk, 0)), half(u16(blk, 2))
            ns = nums_q4k(blk)
            for p in range(256):
                sc, mn = scale_min(blk[4:16], p // 32)
                out.append(f32bits(ns[p] * (d * sc) - (dmin * mn)))
        else:
            d = half(u16(blk, 208))
            ns = nums_q6k(blk)
            out += [f32bits(ns[p] * (int8(blk[192 + p // 16]) * d)) for p in range(256)]
    return out


def quantize(x):
    n = len(x)
    q, ds = [0] * n, []
    for b in range(n // 32):
        amax = 0.0
        for v in x[32 * b:32 * b + 32]:
            if abs(v) > amax:
                amax = abs(v)
        xd = f32(amax / 127.0)
        inv = 1.0 / xd if xd != 0 else 0.0
        for k in range(32):
            t = x[32 * b + k] * inv
            if t != t:
                i = -(2**63)
            elif t < 0:
                i = -int(-t + 0.5)
            else:
                i = int(t + 0.5)
            q[32 * b + k] = max(-127, min(127, i))
        ds.append(xd)
    return q, ds


def row_dot(row, t, cols, x, q, ds):
    s = 0.0
    if t in (0, 1, 30):
        for w, v in zip(weights(row, t, cols), x):
            s = s + (w * v)
        return s
    vpb, bb = BLOCKS[t]
    for b in range(cols // vpb):
        blk = row[b * bb:(b + 1) * bb]
        if t in (2, 6, 8):
            ns = nums32(blk, t)
            isum = sum(ns[k] * q[32 * b + k] for k in range(32))
            s = s + ((half(u16(blk, 0)) * ds[b]) * isum)
        elif t == 12:
            d, dmin = half(u16(blk, 0)), half(u16(blk, 2))
            ns = nums_q4k(blk)
            for j in range(8):
                sc, mn = scale_min(blk[4:16], j)
                base = 256 * b + 32 * j
                isum = sum(ns[32 * j + k] * q[base + k] for k in range(32))
                msum = sum(q[base:base + 32])
                xd = ds[8 * b + j]
                s = s + (isum * ((sc * d) * xd) - msum * ((mn * dmin) * xd))
        else:
            d = half(u16(blk, 208))
            ns = nums_q6k(blk)
            for g in range(16):
                base = 256 * b + 16 * g
                isum = sum(ns[16 * g + k] * q[base + k] for k in range(16))
                xd = ds[(256 * b + 16 * g) // 32]
                s = s + (isum * ((int8(blk[192 + g]) * d) * xd))
    return s


def model_mul(data, t, rows, cols, x):
    q, ds = quantize(x) if t not in (0, 1, 30) else (None, None)
    rb = cols // BLOCKS[t][0] * BLOCKS[t][1]
    return [f32bits(row_dot(data[r * rb:(r + 1) * rb], t, cols, x, q, ds)) for r in range(rows)]


def model_tmul(data, rows, cols, w):
    out = []
    for c in range(cols):
        s = 0.0
        for r in range(rows):
            s = s + (w[r] * from32(struct.unpack("<I", data[4 * (r * cols + c):4 * (r * cols + c) + 4])[0]))
        out.append(f32bits(s))
    return out


# ---- numpy's reading of the block layouts


def np_half(h):
    return np.frombuffer(np.asarray(h, dtype="<u2").tobytes(), dtype="<f2").astype(np.float64)


def numpy_dequant(row, t, cols):
    a = np.frombuffer(bytes(row), dtype=np.uint8)
    if t == 0:
        return np.frombuffer(bytes(row), dtype="<f4").astype(np.float64)
    if t == 1:
        return np.frombuffer(bytes(row), dtype="<f2").astype(np.float64)
    if t == 30:
        return (np.frombuffer(bytes(row), dtype="<u2").astype(np.uint32) << 16).view(np.float32).astype(np.float64)
    vpb, bb = BLOCKS[t]
    blocks = a.reshape(-1, bb)
    if t in (2, 6, 8):
        d = blocks[:, 0:2].copy().view("<f2").astype(np.float64)
        if t == 8:
            q = blocks[:, 2:34].view(np.int8).astype(np.int64)
        else:
            qs = blocks[:, 2:18] if t == 2 else blocks[:, 6:22]
            q = np.concatenate([qs & 15, qs >> 4], axis=1).astype(np.int64)
            if t == 2:
                q -= 8
            else:
                qh = blocks[:, 2:6].copy().view("<u4").astype(np.int64)
                bits = (qh >> np.arange(32)) & 1
                q = (q | (bits << 4)) - 16
        return (q * d).reshape(-1)
    if t == 12:
        d = blocks[:, 0:2].copy().view("<f2").astype(np.float64)
        dmin = blocks[:, 2:4].copy().view("<f2").astype(np.float64)
        s = blocks[:, 4:16].astype(np.int64)
        sc = np.concatenate([s[:, 0:4] & 63, (s[:, 8:12] & 15) | ((s[:, 0:4] >> 6) << 4)], axis=1)
        mn = np.concatenate([s[:, 4:8] & 63, (s[:, 8:12] >> 4) | ((s[:, 4:8] >> 6) << 4)], axis=1)
        qs = blocks[:, 16:144].reshape(-1, 4, 32).astype(np.int64)
        q = np.stack([qs & 15, qs >> 4], axis=2).reshape(-1, 8, 32)
        out = q * (d * sc)[:, :, None] - (dmin * mn)[:, :, None]
        return out.reshape(-1)
    ql = blocks[:, 0:128].reshape(-1, 2, 64).astype(np.int64)
    qh = blocks[:, 128:192].reshape(-1, 2, 32).astype(np.int64)
    sc = blocks[:, 192:208].view(np.int8).astype(np.float64)
    d = blocks[:, 208:210].copy().view("<f2").astype(np.float64)
    low = np.concatenate([ql[:, :, 0:32] & 15, ql[:, :, 32:64] & 15, ql[:, :, 0:32] >> 4,
                          ql[:, :, 32:64] >> 4], axis=2)
    high = np.concatenate([(qh >> (2 * part)) & 3 for part in range(4)], axis=2)
    q = ((low | (high << 4)) - 32).reshape(-1, 16, 16)
    return (q * (sc * d)[:, :, None]).reshape(-1)


def to_f32bits(a):
    with np.errstate(invalid="ignore", over="ignore"):
        out = a.astype(np.float32).view(np.uint32).copy()
    out[np.isnan(a)] = NAN32
    return [int(v) for v in out]


# ---- generated matrices


def gen_half(rng):
    """A finite scale of moderate size, now and then a small or a negative one."""
    v = rng.choice([rng.uniform(0.0005, 0.05), rng.uniform(-0.05, 0.05), rng.uniform(1, 4),
                    6.1e-5 * rng.random()])
    return struct.unpack("<H", np.float16(v).tobytes())[0]


def gen_matrix(rng, t, rows, cols):
    vpb, bb = BLOCKS[t]
    out = bytearray()
    for _ in range(rows * (cols // vpb)):
        if t == 0:
            out += struct.pack("<f", rng.gauss(0, 1))
        elif t in (1, 30):
            v = np.float16(rng.gauss(0, 1)) if t == 1 else None
            out += v.tobytes() if t == 1 else struct.pack("<H", f32bits(rng.gauss(0, 1)) >> 16)
        else:
            blk = bytearray(rng.randbytes(bb))
            for at in {2: [0], 6: [0], 8: [0], 12: [0, 2], 14: [208]}[t]:
                blk[at:at + 2] = struct.pack("<H", gen_half(rng))
            out += blk
    return bytes(out)


def gen_x(rng, n):
    x = [f32(rng.gauss(0, 1)) for _ in range(n)]
    # A zero block, ties at exactly half a step, and a large outlier.
    if n >= 96:
        for k in range(32, 64):
            x[k] = 0.0
        x[64] = 127.0
        x[65] = 0.5
        x[66] = -1.5
        x[67] = 2.5
    return x


# ---- checks of the model alone


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)


def model_examples():
    def vec(xs):
        return [from32(f32bits(v)) for v in xs]

    def dot(a, b):
        s = 0.0
        for u, v in zip(a, b):
            s = s + u * v
        return s

    v = vec([0.9, 0.1, 0.3])
    check(v[0] == 0.8999999761581421, "vec element 0")
    check(math.sqrt(dot(v, v)) == 0.9539391828283589, "norm")
    for other, want in (([0.85, 0.15, 0.35], 0.9960653528971317), ([0.1, 0.9, 0.2], 0.2712947196900118)):
        o = vec(other)
        check(dot(v, o) / (math.sqrt(dot(v, v)) * math.sqrt(dot(o, o))) == want, "cosine")
    check(dot(v, vec([0.1, 0.9, 0.2])) == 0.24000000119209286, "dot")
    x = vec([1.0, -2.0, 0.5, 4.0])
    e = [from32(f32bits(exp(a + -4.0))) for a in x]
    s = 0.0
    for a in e:
        s = s + a
    soft = [from32(f32bits(a * (1.0 / s))) for a in e]
    check(soft == [0.04599423334002495, 0.002289918251335621, 0.02789691463112831, 0.9238189458847046],
          "softmax")
    m = struct.pack("<6f", 1, 2, 3, 4, 5, 6)
    check(model_mul(m, 0, 2, 3, vec([1.0, 0.5, -1.0])) == [f32bits(-1.0), f32bits(0.5)], "F32 mul")
    check(model_row(m[12:], 0, 3) == [f32bits(v) for v in (4.0, 5.0, 6.0)], "F32 row")
    eye = struct.pack("<4f", 1, 0, 0, 1)
    check([from32(b) for b in model_mul(eye, 0, 2, 2, vec([0.6, 0.8]))] ==
          [0.6000000238418579, 0.800000011920929], "identity mul")
    check([from32(b) for b in model_tmul(eye, 2, 2, vec([0.25, 0.75]))] == [0.25, 0.75], "tmul")
    # Quantization: zeros, infinity, and halves away from zero.
    q, d = quantize([0.0] * 32)
    check(q == [0] * 32 and d == [0.0], "zero block")
    q, d = quantize([INF] + [1.0] * 31)
    check(d == [INF] and q[0] == -127 and q[1:] == [0] * 31, "infinite block")
    q, d = quantize([127.0, 0.5, -0.5, 1.5, -1.5] + [0.0] * 27)
    check(q[:5] == [127, 1, -1, 2, -2], "halves")
    check(half(0x7C00) == INF and half(0xFC00) == -INF and half(0x7E00) != half(0x7E00), "half specials")
    check(half(0x0001) == 2.0**-24 and dbits(half(0x8000)) == dbits(-0.0), "half small")
    blk = struct.pack("<H", 0x3C00) + bytes(range(0, 256, 8))  # d = 1.0
    check([from32(b) for b in model_row(blk, 8, 32)] == [float(int8(v)) for v in range(0, 256, 8)],
          "Q8_0 row with d = 1")
    check(exp(0.0) == 1.0 and exp(1.0) == 2.718281828459045 and exp(-1000.0) == 0.0, "exp")


def model_against_numpy(rng):
    for h in range(65536):
        a, b = half(h), float(np_half([h])[0])
        check((a != a and b != b) or dbits(a) == dbits(b), f"half {h:#06x}: {a} against {b}")
    for t in BLOCKS:
        vpb, _ = BLOCKS[t]
        cols = vpb * 4
        data = gen_matrix(rng, t, 3, cols)
        rb = len(data) // 3
        for r in range(3):
            row = data[r * rb:(r + 1) * rb]
            check(model_row(row, t, cols) == to_f32bits(numpy_dequant(row, t, cols)),
                  f"dequantization of {NAMES[t]} row {r}")


# ---- mivo


def run(mivo, folder, source, threads=None, built=True):
    """The interpreter's output lines; with built, the same program built (plain and -memcheck)
    must print the same lines in every way a built program can run its kernels."""
    with open(os.path.join(folder, "main.mivo"), "w") as f:
        f.write(source)
    env = dict(os.environ)
    env.pop("MIVO_THREADS", None)
    env.pop("MIVO_NOAVX", None)
    if threads is not None:
        env["MIVO_THREADS"] = str(threads)
    r = subprocess.run([mivo, "run", "main.mivo"], cwd=folder, capture_output=True, text=True,
                       env=env, timeout=300)
    if r.returncode != 0:
        print(r.stderr)
        check(False, "mivo run failed")
    if built and threads is None:
        check_built(mivo, folder, r.stdout)
    return r.stdout.splitlines()


# The ways of running a built program, each of which must print the interpreter's bits: the
# worker counts, the AVX2 kernels switched off, one CPU by affinity, and processors without
# AVX (Westmere) and with AVX2 (Haswell) under qemu.
BUILT_WAYS = [
    ("threads 1", {"MIVO_THREADS": "1"}, []),
    ("threads 2", {"MIVO_THREADS": "2"}, []),
    ("threads 4", {"MIVO_THREADS": "4"}, []),
    ("threads 8", {"MIVO_THREADS": "8"}, []),
    ("MIVO_NOAVX=1", {"MIVO_NOAVX": "1", "MIVO_THREADS": "4"}, []),
    ("taskset -c 0", {}, ["taskset", "-c", "0"]),
    ("qemu Westmere", {"MIVO_THREADS": "3"}, ["qemu-x86_64", "-cpu", "Westmere"]),
    ("qemu Haswell", {"MIVO_THREADS": "3"}, ["qemu-x86_64", "-cpu", "Haswell"]),
]


def check_built(mivo, folder, want):
    for flags, exe in (([], "prog"), (["-memcheck"], "prog_mc")):
        b = subprocess.run([mivo, "build", *flags, "-o", exe, "main.mivo"], cwd=folder,
                           capture_output=True, text=True, timeout=300)
        if b.returncode != 0:
            print(b.stderr)
            check(False, "mivo build failed")
        ways = BUILT_WAYS if not flags else BUILT_WAYS[:1] + BUILT_WAYS[3:5]
        if "--build-once" in sys.argv:
            ways = ways[:1]
        for name, extra, prefix in ways:
            env = dict(os.environ)
            env.pop("MIVO_THREADS", None)
            env.pop("MIVO_NOAVX", None)
            env.update(extra)
            r = subprocess.run(prefix + [os.path.join(folder, exe)], cwd=folder,
                               capture_output=True, text=True, env=env, timeout=300)
            if r.returncode != 0 or r.stdout != want:
                print(r.stderr)
            check(r.returncode == 0 and r.stdout == want,
                  f"the built program {' '.join(flags)} ({name}) prints the interpreter's bits")


def buffer_words(line):
    """The float32 bit patterns of a printed buffer."""
    check(line.startswith("buffer(") and line.endswith(")"), f"a buffer: {line[:40]}")
    raw = bytes(int(h, 16) for h in line[7:-1].split())
    return list(struct.unpack(f"<{len(raw) // 4}I", raw))


GGUF_READER = r"""
// Reads the tensors of a GGUF file: its header through a small map, each tensor's bytes
// through a map of their own.
h: handle = file("model.gguf").open()
head: buffer = h.map(0, 65536)
magic: str = head.read(4)
version: int = head.read(4)
count: int = head.read(8)
pairs: int = head.read(8)
print("${magic} ${version} ${count} tensors")
alignment: int = 32
k: int = 0
while k < pairs {
    n: int = head.read(8)
    key: str = head.read(n)
    kind: int = head.read(4)
    if kind == 4 {
        v: int = head.read(4)
        if key == "general.alignment" {
            alignment = v
        }
    } else {
        m: int = head.read(8)
        s: str = head.read(m)
    }
    k = k + 1
}
names: [str] = []
types: [int] = []
colsOf: [int] = []
rowsOf: [int] = []
offsets: [int] = []
k = 0
while k < count {
    n: int = head.read(8)
    name: str = head.read(n)
    dims: int = head.read(4)
    c: int = head.read(8)
    r: int = 1
    if dims > 1 {
        r = head.read(8)
    }
    t: int = head.read(4)
    off: int = head.read(8)
    names[] = name
    types[] = t
    colsOf[] = c
    rowsOf[] = r
    offsets[] = off
    k = k + 1
}
start: int = (head.position() + alignment - 1) / alignment * alignment
blockValues: {int: int} = {0: 1, 1: 1, 30: 1, 2: 32, 6: 32, 8: 32, 12: 256, 14: 256}
blockBytes: {int: int} = {0: 4, 1: 2, 30: 2, 2: 18, 6: 22, 8: 34, 12: 144, 14: 210}
k = 0
while k < count {
    t: int = types[k]
    size: int = rowsOf[k] * colsOf[k] / blockValues[t] * blockBytes[t]
    data: buffer = h.map(start + offsets[k], size)
    xb: buffer = file("x${colsOf[k]}.bin").read()
    x: vec = vec(xb)
    print("${names[k]} ${qmat(data, t, rowsOf[k], colsOf[k])}")
    print(qmat(data, t, rowsOf[k], colsOf[k]).mul(x).bytes())
    print(qmat(data, t, rowsOf[k], colsOf[k]).row(0).bytes())
    print(qmat(data, t, rowsOf[k], colsOf[k]).row(rowsOf[k] - 1).bytes())
    k = k + 1
}
h.close()
"""


def write_gguf(path, tensors):
    def string(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b

    out = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(tensors), 2))
    out += string("general.name") + struct.pack("<I", 8) + string("qmat test")
    out += string("general.alignment") + struct.pack("<II", 4, 32)
    offset = 0
    placed = []
    for name, t, rows, cols, data in tensors:
        out += string(name) + struct.pack("<IQQIQ", 2, cols, rows, t, offset)
        placed.append(offset)
        offset += (len(data) + 31) // 32 * 32
    out += bytes(-len(out) % 32)
    base = len(out)
    for (name, t, rows, cols, data), at in zip(tensors, placed):
        out += bytes(base + at - len(out)) + data
    with open(path, "wb") as f:
        f.write(out)


def check_gguf(mivo, folder, rng):
    shapes = [(8, 2, 8, 4096), (12, 12, 8, 1024 * 8), (2, 2, 6, 512), (6, 6, 5, 512),
              (14, 14, 4, 512), (0, 0, 3, 64), (1, 1, 3, 64), (30, 30, 3, 64)]
    # Large enough for the worker threads: 256 × 4096 numbers of Q8_0 and 64 × 8192 of Q4_K.
    shapes[0] = (8, 8, 256, 4096)
    shapes[1] = (12, 12, 64, 8192)
    # Rows whose blocks the AVX2 forms take four at a time and then one by one (9, 5 and 3
    # blocks; F16 rows of 6 and 3 numbers), with infinite and NaN scales and weights.
    # 20 float32 rows of 104864 numbers: 8 threads' worth of weights but only two chunks of
    # rows ([0, 16) and [16, 20)), four rows at a time and then single ones.
    shapes += [(0, 0, 20, 104864)]
    # Seven Q8_0 rows: the interpreter takes four at once, the infinite and NaN scales among
    # them, and then three one by one.
    shapes += [(8, 8, 7, 288), (2, 2, 3, 160), (6, 6, 3, 96), (1, 1, 3, 6), (1, 1, 2, 3),
               (12, 12, 2, 256), (14, 14, 2, 768)]
    specials = {
        8: [(0, 1, 0x7C00), (1, 2, 0x7E01), (2, 5, 0xFC00)],
        2: [(1, 4, 0x7C00)],
        6: [(0, 0, 0xFE00)],
        14: [(1, 2, 0x7C00)],
    }
    tensors, xs = [], {}
    for i, (_, t, rows, cols) in enumerate(shapes):
        data = bytearray(gen_matrix(rng, t, rows, cols))
        if i >= 9:
            vpb, bb = BLOCKS[t]
            per_row = cols // vpb
            if t == 1:
                data[4:6] = struct.pack("<H", 0x7C00)
                data[2 * cols + 2:2 * cols + 4] = struct.pack("<H", 0x7E00)
            for r, b, h in specials.get(t, []):
                at = (r * per_row + b) * bb + (208 if t == 14 else 0)
                data[at:at + 2] = struct.pack("<H", h)
            if t == 6:
                for b, qh in enumerate((0, 0xFFFFFFFF, 0x80000001)):
                    data[b * bb + 2:b * bb + 6] = struct.pack("<I", qh)
        tensors.append((f"blk.{i}.{NAMES[t].lower()}", t, rows, cols, bytes(data)))
        if cols not in xs:
            xs[cols] = gen_x(rng, cols)
            with open(os.path.join(folder, f"x{cols}.bin"), "wb") as f:
                f.write(struct.pack(f"<{cols}f", *xs[cols]))
    write_gguf(os.path.join(folder, "model.gguf"), tensors)
    outputs = [run(mivo, folder, GGUF_READER, threads) for threads in (1, 3, 64)]
    run(mivo, folder, GGUF_READER)
    check_pool_size(folder)
    check(outputs[0] == outputs[1] == outputs[2], "the same bits with 1, 3 and 64 threads")
    lines = outputs[0]
    check(lines[0] == f"GGUF 3 {len(tensors)} tensors", f"header line {lines[0]}")
    for i, (name, t, rows, cols, data) in enumerate(tensors):
        shown, product, first, last = lines[1 + 4 * i:5 + 4 * i]
        check(shown == f"{name} qmat({rows} × {cols}, {NAMES[t]})", f"shown as {shown}")
        check(buffer_words(product) == model_mul(data, t, rows, cols, xs[cols]),
              f"the product of {name}")
        rb = len(data) // rows
        for line, r in ((first, 0), (last, rows - 1)):
            row = data[r * rb:(r + 1) * rb]
            check(buffer_words(line) == model_row(row, t, cols), f"row {r} of {name}")
            check(buffer_words(line) == to_f32bits(numpy_dequant(row, t, cols)),
                  f"row {r} of {name} against numpy")
        print(f"ok: {name} {rows}×{cols}")


def check_pool_size(folder):
    """The built GGUF reader (left in the folder) starts the pool at its first large product:
    as many worker threads as the pool's size less one, the size being half the CPUs that the
    affinity mask allows, rounded up, or MIVO_THREADS, at most 64."""
    for env, prefix, want in (({}, ["taskset", "-c", "0"], 0),
                              ({}, ["taskset", "-c", "0-3"], 1),
                              ({}, ["taskset", "-c", "0-2"], 1),
                              ({"MIVO_THREADS": "1"}, [], 0),
                              ({"MIVO_THREADS": "4"}, [], 3),
                              ({"MIVO_THREADS": "100"}, ["taskset", "-c", "0"], 63)):
        e = dict(os.environ)
        e.pop("MIVO_THREADS", None)
        e.update(env)
        log = os.path.join(folder, "clones.txt")
        trace = ["strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=clone", "-o", log]
        r = subprocess.run(trace + prefix + [os.path.join(folder, "prog")], cwd=folder,
                           capture_output=True, text=True, env=e, timeout=300)
        check(r.returncode == 0, f"the built program under strace ({env} {prefix})")
        with open(log) as f:
            # taskset itself starts nothing: it execs the program.
            clones = sum(1 for line in f if "clone(" in line)
        check(clones == want, f"{clones} worker threads started with {env} {prefix}, not {want}")
    print("ok: the pool's size")


def check_half_and_vecs(mivo, folder, rng):
    # Every half pattern as the one row of an F16 matrix.
    with open(os.path.join(folder, "halves.bin"), "wb") as f:
        f.write(struct.pack("<65536H", *range(65536)))
    got = run(mivo, folder, 'b: buffer = file("halves.bin").read()\n'
                            'print(qmat(b, 1, 1, 65536).row(0).bytes())\n')
    want = to_f32bits(np_half(list(range(65536))))
    check(buffer_words(got[0]) == want, "half of all 65,536 patterns against numpy.float16")
    print("ok: half")

    # The element-wise operations, folds and rotations against the model.
    n = 64
    a = [f32(rng.uniform(-30, 30)) for _ in range(n)]
    b = [f32(rng.uniform(-3, 3)) for _ in range(n)]
    a[5], a[6] = 0.0, -88.5
    cs = [f32(math.cos(i)) for i in range(8)]
    sn = [f32(math.sin(i)) for i in range(8)]
    c = 0.37

    def lit(xs):
        return "[" + ", ".join(repr(v) for v in xs) + "]"

    src = f"""a: vec = vec({lit(a)})
b: vec = vec({lit(b)})
cs: vec = vec({lit(cs)})
sn: vec = vec({lit(sn)})
print(a.add(b).bytes())
print(a.mul(b).bytes())
print(a.plus({c}).bytes())
print(a.scale({c}).bytes())
print(a.exp().bytes())
print(a.silu().bytes())
print(a.rotate(cs, sn, false).bytes())
print(a.rotate(cs, sn, true).bytes())
print(a.sum())
print(a.max())
print(a.dot(b))
print(a.cosine(b))
print(a.norm())
"""
    got = run(mivo, folder, src)
    each = [[u + v for u, v in zip(a, b)], [u * v for u, v in zip(a, b)], [u + c for u in a],
            [u * c for u in a], [exp(u) for u in a], [u / (1.0 + exp(-u)) for u in a]]
    for k, want in enumerate(each):
        check(buffer_words(got[k]) == [f32bits(v) for v in want], f"vec operation {k + 1}")
    for neox, line in ((False, got[6]), (True, got[7])):
        out = [f32bits(v) for v in a]
        h = len(cs)
        for e in range(0, n - 2 * h + 1, 2 * h):
            for i in range(h):
                j0, j1 = (e + i, e + h + i) if neox else (e + 2 * i, e + 2 * i + 1)
                x0, x1 = a[j0], a[j1]
                out[j0] = f32bits(cs[i] * x0 - sn[i] * x1)
                out[j1] = f32bits(sn[i] * x0 + cs[i] * x1)
        check(buffer_words(line) == out, f"rotate, neox {neox}")

    def fsum(xs):
        s = 0.0
        for v in xs:
            s = s + v
        return s

    dot = fsum(u * v for u, v in zip(a, b))
    saa, sbb = fsum(u * u for u in a), fsum(v * v for v in b)
    for line, want in zip(got[8:], [fsum(a), max(a), dot, dot / (math.sqrt(saa) * math.sqrt(sbb)),
                                    math.sqrt(saa)]):
        check(float(line) == want, f"fold {line} against {want!r}")
    print("ok: vec operations")

    # tmul over a matrix wider than the stretches of columns it sums at a time.
    rows, cols = 5, 2500
    data = gen_matrix(rng, 0, rows, cols)
    w = gen_x(rng, rows)
    with open(os.path.join(folder, "t.bin"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, "w.bin"), "wb") as f:
        f.write(struct.pack(f"<{rows}f", *w))
    got = run(mivo, folder, 'b: buffer = file("t.bin").read()\nwb: buffer = file("w.bin").read()\n'
                            f'print(qmat(b, 0, {rows}, {cols}).tmul(vec(wb)).bytes())\n')
    check(buffer_words(got[0]) == model_tmul(data, rows, cols, w), "tmul")
    print("ok: tmul")

    # The interpreter's exp is the language's own x.exp(), bit for bit, through silu's way:
    # both sides print the float64 that exp gives.
    xs = [0.0, 1.0, -1.0, 1e-9, -1e-9, 709.78, 709.8, -745.13, -745.2, 0.5, -0.5, 88.7, -88.7]
    xs += [rng.uniform(-50, 50) for _ in range(200)] + [rng.uniform(-745, 709) for _ in range(100)]
    got = run(mivo, folder, "xs: [float] = " + lit(xs) + "\nxs.walk(x) {\n    print(x.exp())\n}\n")
    for x, line in zip(xs, got):
        check(float(line) == exp(x), f"exp({x!r}): {line} against {exp(x)!r}")
    print("ok: exp")


def main():
    mivo = os.path.abspath(sys.argv[1])
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 43
    rng = random.Random(seed)
    model_examples()
    print("ok: the model gives the worked examples")
    model_against_numpy(rng)
    print("ok: the model's half and dequantization against numpy")
    with tempfile.TemporaryDirectory() as folder:
        check_half_and_vecs(mivo, folder, rng)
        check_gguf(mivo, folder, rng)
    print("PASS")


if __name__ == "__main__":
    main()
