# A model of the text methods on bytes, written from their rules and independent of the C++
# code: Python's bytes methods where they agree, and the differences spelled out (an empty old
# text in replace, the four blanks of trim and split(), characters cut at continuation bytes).
# The case maps and category runs are read from the generated tables that both roads use.
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _words(name):
    src = open(os.path.join(ROOT, 'ucat', 'tables.cpp')).read()
    body = src[src.index('const uint64_t %s[' % name):]
    body = body[body.index('{') + 1:body.index('};')]
    return [int(w, 16) for w in re.findall(r'0x[0-9a-f]+', body)]
RUNS = _words('kRuns')
UPPER = {w >> 32: w & 0xFFFFFFFF for w in _words('kUpper')}
LOWER = {w >> 32: w & 0xFFFFFFFF for w in _words('kLower')}
NAMES = "Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Pc Pd Ps Pe Pi Pf Po Sm Sc Sk So Zs Zl Zp Cc Cf Co Cs Cn".split()

def cont(b): return b & 0xC0 == 0x80
def starts(s): return [i for i in range(len(s)) if i == 0 or not cont(s[i])]
def chars(s):
    st = starts(s) + [len(s)]
    return [s[st[i]:st[i+1]] for i in range(len(st) - 1)]
def length(s): return len(starts(s))
def off(s, k):
    st = starts(s)
    return st[k] if k < len(st) else len(s)

def decode_piece(p):
    b0 = p[0]
    if b0 < 0x80: n, c, lo, hi = 1, b0, 0, 0x7F
    elif b0 & 0xE0 == 0xC0: n, c, lo, hi = 2, b0 & 0x1F, 0x80, 0x7FF
    elif b0 & 0xF0 == 0xE0: n, c, lo, hi = 3, b0 & 0x0F, 0x800, 0xFFFF
    elif b0 & 0xF8 == 0xF0: n, c, lo, hi = 4, b0 & 0x07, 0x10000, 0x10FFFF
    else: return None
    if len(p) != n: return None
    for b in p[1:]: c = c << 6 | (b & 0x3F)
    return c if lo <= c <= hi else None

def enc(c):
    if 0xD800 <= c <= 0xDFFF: return chr(c).encode('utf-8', 'surrogatepass')
    return chr(c).encode('utf-8')

def mapcase(s, table):
    out = b''
    for p in chars(s):
        c = decode_piece(p)
        if c is not None and table.get(c, c) != c: out += enc(table[c])
        else: out += p
    return out
def upper(s): return mapcase(s, UPPER)
def lower(s): return mapcase(s, LOWER)

BLANK = b' \t\n\r'
def trim(s): return s.strip(BLANK)
def contains(s, t): return t in s
def index(s, t):
    p = s.find(t)
    return -1 if p < 0 else len([i for i in starts(s) if i < p])
def split(s, sep): return chars(s) if sep == b'' else s.split(sep)
def fields(s): return [w for w in re.split(rb'[ \t\n\r]+', s) if w]
def replace(s, old, new): return s if old == b'' else s.replace(old, new)
def part(s, a, b):
    n = length(s)
    if a < 0 or b < a or b > n: return None
    return s[off(s, a):off(s, b)]
def join(xs, sep): return sep.join(xs)
def pad(s, w, f, left):
    k = w - length(s)
    fc = chars(f)
    if k < 1 or not fc: return s
    p = b''.join(fc[i % len(fc)] for i in range(k))
    return p + s if left else s + p

def first_cp(s):
    b0 = s[0]
    if b0 < 0x80: return b0
    n = 2 if 0xC2 <= b0 <= 0xDF else 3 if 0xE0 <= b0 <= 0xEF else 4 if 0xF0 <= b0 <= 0xF4 else 0
    if n == 0 or len(s) < n: return 0xFFFD
    try: return ord(s[:n].decode('utf-8'))
    except UnicodeDecodeError: return 0xFFFD
def category(s):
    if not s: return b''
    c = first_cp(s)
    cat = 29
    for w in RUNS:
        if (w >> 8) <= c: cat = w & 0xFF
        else: break
    return NAMES[cat].encode()

def lit(s):
    out = b'"'
    for b in s:
        ch = bytes([b])
        out += {b'"': b'\\"', b'\\': b'\\\\', b'$': b'\\$', b'\n': b'\\n', b'\t': b'\\t', b'\r': b'\\r', b'\0': b'\\0'}.get(ch, ch)
    return out + b'"'
