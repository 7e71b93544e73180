#!/usr/bin/env python3
"""Random texts through every text method: mivo run (and, with --build, the built program)
against the model in text_model.py. Seeded, so a failure repeats.

    text_differential.py MIVO --build|--run-only [seed]
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text_model as m  # noqa: E402

# Pieces the texts are made of: letters that map, blanks, separators, several scripts and
# malformed bytes (stray continuation bytes, bad leads, a surrogate, an overlong form).
PIECES = [b'a', b'B', b'z', b' ', b'\t', b'\n', b'\r', b',', b'ab', 'é'.encode(), 'ß'.encode(),
          'Σ'.encode(), 'İ'.encode(), 'ǅ'.encode(), '日'.encode(), '😀'.encode(), '𐐀'.encode(),
          '\u00a0'.encode(), b'\x80', b'\xff', b'\xc3', b'\xed\xa0\x80', b'\xc0\xaf', b'\x0b']

SHOW = b'''fn show(xs: [str]): str {
    line: str = "${len(xs)}:"
    xs.walk(x) {
        line = "${line}[${x}]"
    }
    return line
}
'''


def texts(rng, n):
    out = [b'', b',', b' ']
    while len(out) < n:
        out.append(b''.join(rng.choice(PIECES) for _ in range(rng.randrange(0, 9))))
    return out


def program(ts, widths):
    lst = b', '.join(m.lit(t) for t in ts)
    body = b'''texts: [str] = [%s]
n: int = len(texts)
texts.walk(i, s) {
    t: str = texts[(i * 7 + 3) %% n]
    u: str = texts[(i * 5 + 1) %% n]
    w: int = %s[i %% %d]
    k: int = len(s)
    print("${i} [${s.upper()}] [${s.lower()}] [${s.trim()}] [${s.category()}] ${k}")
    print("${s.contains(t)} ${s.starts(t)} ${s.ends(t)} ${s.index(t)} [${s.part(k / 3, k - k / 4)}]")
    print("${show(s.split(t))} ${show(s.split())} ${show(s.chars())}")
    print("[${s.replace(t, u)}] [${s.split(t).join(u)}] [${s.lpad(w, t)}] [${s.rpad(w, u)}]")
}
''' % (lst, b'[' + b', '.join(b'%d' % w for w in widths) + b']', len(widths))
    return SHOW + body


def show(xs):
    return b'%d:' % len(xs) + b''.join(b'[' + x + b']' for x in xs)


def expected(ts, widths):
    n = len(ts)
    out = b''
    for i, s in enumerate(ts):
        t, u, w, k = ts[(i * 7 + 3) % n], ts[(i * 5 + 1) % n], widths[i % len(widths)], m.length(s)
        tf = lambda b: b'true' if b else b'false'  # noqa: E731
        out += b'%d [%s] [%s] [%s] [%s] %d\n' % (i, m.upper(s), m.lower(s), m.trim(s), m.category(s), k)
        out += b'%s %s %s %d [%s]\n' % (tf(m.contains(s, t)), tf(s.startswith(t)), tf(s.endswith(t)),
                                        m.index(s, t), m.part(s, k // 3, k - k // 4))
        out += b'%s %s %s\n' % (show(m.split(s, t)), show(m.fields(s)), show(m.chars(s)))
        out += b'[%s] [%s] [%s] [%s]\n' % (m.replace(s, t, u), m.join(m.split(s, t), u),
                                           m.pad(s, w, t, True), m.pad(s, w, u, False))
    return out


def first_difference(want, got):
    a, b = want.split(b'\n'), got.split(b'\n')
    for k in range(max(len(a), len(b))):
        x = a[k] if k < len(a) else b'<none>'
        y = b[k] if k < len(b) else b'<none>'
        if x != y:
            return 'line %d:\n  want %r\n  got  %r' % (k + 1, x, y)
    return 'no line differs'


def main():
    mivo, mode = sys.argv[1], sys.argv[2]
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 15
    rng = random.Random(seed)
    ts = texts(rng, 80)
    widths = [-1, 0, 3, 7, 12]
    source = program(ts, widths)
    want = expected(ts, widths)
    failed = False
    with tempfile.TemporaryDirectory() as work:
        main_file = os.path.join(work, 'main.mivo')
        with open(main_file, 'wb') as f:
            f.write(source)
        runs = [('mivo run', [mivo, 'run', main_file])]
        if mode == '--build':
            exe = os.path.join(work, 'main')
            built = subprocess.run([mivo, 'build', '-o', exe, main_file], capture_output=True)
            if built.returncode == 0:
                runs.append(('built', [exe]))
            else:
                print('FAIL mivo build: %s' % built.stderr.decode(errors='replace'))
                failed = True
        for name, cmd in runs:
            got = subprocess.run(cmd, capture_output=True, timeout=120)
            if got.returncode != 0 or got.stderr or got.stdout != want:
                print('FAIL %s (seed %d), status %d, stderr %r\n%s' % (
                    name, seed, got.returncode, got.stderr[:300], first_difference(want, got.stdout)))
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
