#!/usr/bin/env python3
"""Buffer bytes and numbers against Python's struct and int.to_bytes.

Writes a program of random sized int and float writes in both byte orders, runs it through
`mivo run` (and, with --build, as a built executable, plain and with -memcheck), and compares
the buffer's bytes and every number read back with what struct and int.to_bytes give.
usage: buffer_oracle.py MIVO [--build] [--seed N]
"""
import math
import os
import random
import struct
import subprocess
import sys
import tempfile


def cases(rng):
    for _ in range(300):
        big = rng.random() < 0.5
        kind = rng.choice(["uint", "int", "f64", "f32"])
        if kind in ("uint", "int"):
            n = rng.randint(1, 8)
            if kind == "uint":
                v = rng.randrange(0, 1 << (8 * n)) if n < 8 else rng.randrange(0, 1 << 63)
            else:
                v = rng.randrange(-(1 << (8 * n - 1)), 1 << (8 * n - 1))
            v = rng.choice([v, v, 0, -1 if kind == "int" else 1])
            yield big, kind, n, v
        else:
            v = rng.choice([rng.uniform(-1e6, 1e6), rng.random(), -0.0, 1e300 if kind == "f64" else 3e38,
                            5e-324 if kind == "f64" else 1e-45])
            yield big, kind, 8 if kind == "f64" else 4, v


def mivo_float(v):
    return repr(v) if "e" in repr(v) or "." in repr(v) else repr(v) + ".0"


def main():
    mivo = sys.argv[1]
    build = "--build" in sys.argv
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 21
    rng = random.Random(seed)
    lines = ["b: buffer = buffer()"]
    want_bytes = b""
    reads, want_reads = [], []
    for i, (big, kind, n, v) in enumerate(cases(rng)):
        order = ">" if big else "<"
        lines.append("b.big()" if big else "b.little()")
        if kind in ("uint", "int"):
            lines.append(f"b.write({v}, {n})")
            want_bytes += v.to_bytes(n, "big" if big else "little", signed=v < 0)
            reads.append((big, f"x{i}: int = b.read({n})" if kind == "uint" else
                          f"x{i}: int = b.signed({n})", f"x{i}"))
            want_reads.append(str(v))
        else:
            lines.append(f"b.write({mivo_float(v)}, {n})")
            packed = struct.pack(order + ("d" if n == 8 else "f"), v)
            want_bytes += packed
            reads.append((big, f"x{i}: float = b.read({n})", f"x{i}"))
            back = struct.unpack(order + ("d" if n == 8 else "f"), packed)[0]
            want_reads.append(mivo_float(back))
    lines.append("print(b)")
    lines.append("print(len(b))")
    for big, read, name in reads:
        lines.append("b.big()" if big else "b.little()")
        lines.append(read)
        lines.append(f"print({name})")
    lines.append("print(b.remaining())")
    want = ["buffer(" + " ".join(f"{x:02x}" for x in want_bytes) + ")", str(len(want_bytes))]
    want += want_reads + ["0"]
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "main.mivo")
        with open(src, "w") as f:
            f.write("\n".join(lines) + "\n")
        runs = [[mivo, "run", src]]
        if build:
            # Plain and with -memcheck, which reports any buffer or number left alive.
            for flags, name in (([], "main"), (["-memcheck"], "main_memcheck")):
                exe = os.path.join(d, name)
                subprocess.run([mivo, "build", *flags, src, "-o", exe], check=True)
                runs.append([exe])
        for cmd in runs:
            out = subprocess.run(cmd, capture_output=True, text=True)
            got = out.stdout.splitlines()
            if out.returncode != 0 or got != want or out.stderr:
                for k, (g, w) in enumerate(zip(got, want)):
                    if g != w:
                        print(f"{cmd[-1]}: line {k + 1}: got {g[:200]!r}, want {w[:200]!r}")
                        break
                print(out.stderr[:2000])
                return 1
    print(f"{len(want_reads)} numbers, {len(want_bytes)} bytes agree with struct and int.to_bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
