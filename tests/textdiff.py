#!/usr/bin/env python3
"""Random texts through every text method, three ways: `mivo run`, the executable that
`mivo build` writes (plain and with -memcheck), and a model: the byte rules of text_model.py,
and for case and categories Python's own Unicode data rather than the generated tables, so the
tables themselves are checked too. All must print the same bytes.

usage: textdiff.py MIVO [SEED] [CASES]
"""

import os
import random
import re
import subprocess
import sys
import tempfile
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text_model as m  # noqa: E402

# Characters whose simple case mappings Python's one-character mappings give exactly, a few
# scripts, the blanks of trim and split(), and bytes that are not UTF-8.
PIECES = [
    b"a", b"b", b"A", b"Z", b"q", b" ", b"  ", b"\t", b"\n", b"\r", b",", b", ", b"-", b"0",
    "é".encode(), "Ö".encode(), "ß".encode(), "Σ".encode(), "ς".encode(), "ǅ".encode(),
    "Ⱥ".encode(), "日".encode(), "本".encode(), "𐐀".encode(), "😀".encode(), "\u00a0".encode(),
    b"\x0b", b"\x80", b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80",
]

def text(rng, most):
    return b"".join(rng.choice(PIECES) for _ in range(rng.randint(0, most)))


def decode_char(c):
    """The code point of one character when it is well-formed UTF-8 of one code point."""
    try:
        d = c.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return ord(d) if len(d) == 1 else None


def case(s, upper):
    out = b""
    for c in m.chars(s):
        cp = decode_char(c)
        if cp is None or 0xD800 <= cp <= 0xDFFF:
            out += c
            continue
        ch = chr(cp)
        mapped = ch.upper() if upper else ch.lower()
        out += mapped.encode() if len(mapped) == 1 else c
    return out


def category(s):
    if not s:
        return b""
    n = 1 if s[0] < 0x80 else 2 if s[0] < 0xE0 else 3 if s[0] < 0xF0 else 4
    try:
        d = s[:n].decode("utf-8")
        cp = ord(d[0]) if len(d) == 1 else 0xFFFD
    except UnicodeDecodeError:
        cp = 0xFFFD
    return unicodedata.category(chr(cp)).encode()


def show(v):
    if isinstance(v, bool):
        return b"true" if v else b"false"
    if isinstance(v, int):
        return str(v).encode()
    if isinstance(v, list):
        return b"[" + b", ".join(b'"' + p + b'"' for p in v) + b"]"
    return v


def model(s, t, u, a, b, w):
    """What each line of the program prints: the byte rules from text_model, the case maps and
    categories from Python's own Unicode data."""
    lines = [
        case(s, True),
        case(s, False),
        m.trim(s),
        m.contains(s, t),
        s.startswith(t),
        s.endswith(t),
        m.index(s, t),
        m.split(s, t),
        m.fields(s),
        m.chars(s),
        m.replace(s, t, u),
        m.part(s, a, b),
        m.join(m.split(s, t), u),
        m.length(s),
        m.pad(s, w, u, True),
        m.pad(s, w, u, False),
        m.pad(s, w, b" ", True),
        category(s),
    ]
    return b"".join(show(v) + b"\n" for v in lines)


def literal(s):
    return b'"' + s.replace(b"\t", b"\\t").replace(b"\n", b"\\n").replace(b"\r", b"\\r") + b'"'


def program(cases):
    src = [b"fn check(s: str, t: str, u: str, a: int, b: int, w: int) {"]
    for line in [
        "print(s.upper())", "print(s.lower())", "print(s.trim())", "print(s.contains(t))",
        "print(s.starts(t))", "print(s.ends(t))", "print(s.index(t))", "print(s.split(t))",
        "print(s.split())", "print(s.chars())", "print(s.replace(t, u))", "print(s.part(a, b))",
        "print(s.split(t).join(u))", "print(len(s))", "print(s.lpad(w, u))",
        "print(s.rpad(w, u))", "print(s.lpad(w))", "print(s.category())",
    ]:
        src.append(b"    " + line.encode())
    src.append(b"}")
    for s, t, u, a, b, w in cases:
        src.append(b"check(%s, %s, %s, %d, %d, %d)" % (literal(s), literal(t), literal(u), a, b, w))
    return b"\n".join(src) + b"\n"


def main():
    mivo = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 150
    rng = random.Random(seed)
    cases = []
    for _ in range(count):
        s = text(rng, 12)
        # Often a piece of s itself, so that searches find something.
        if s and rng.random() < 0.6:
            i = rng.randrange(len(s))
            t = s[i : i + rng.randint(0, 4)]
        else:
            t = text(rng, 2)
        u = text(rng, 3)
        n = m.length(s)
        a = rng.randint(0, n)
        b = rng.randint(a, n)
        w = rng.randint(-2, n + 6)
        cases.append((s, t, u, a, b, w))
    want = b"".join(model(*c) for c in cases)
    with tempfile.TemporaryDirectory() as d:
        main_file = os.path.join(d, "main.mivo")
        with open(main_file, "wb") as f:
            f.write(program(cases))
        runs = {"mivo run": [mivo, "run", main_file]}
        for flags in ([], ["-memcheck"]):
            exe = os.path.join(d, "prog" + "".join(flags))
            built = subprocess.run([mivo, "build", *flags, "-o", exe, main_file],
                                   capture_output=True, timeout=120)
            if built.returncode != 0:
                print("mivo build %s failed: %s" % (flags, built.stderr.decode(errors="replace")))
                return 1
            runs["built " + " ".join(flags)] = [exe]
        failed = False
        for name, cmd in runs.items():
            got = subprocess.run(cmd, capture_output=True, timeout=120)
            if got.returncode != 0 or got.stderr or got.stdout != want:
                failed = True
                print("%s differs from the model (status %d)" % (name, got.returncode))
                print(got.stderr.decode(errors="replace"))
                # Texts hold line feeds, so the output is compared case by case.
                at = 0
                for c in cases:
                    part = model(*c)
                    if got.stdout[at : at + len(part)] != part:
                        print("first case that differs:", c)
                        print("got: %r" % got.stdout[at : at + len(part) + 40])
                        print("want: %r" % part)
                        break
                    at += len(part)
    if failed:
        return 1
    print("%d cases agree: mivo run, built, built -memcheck and the model" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
