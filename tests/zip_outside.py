#!/usr/bin/env python3
# Outside checks of compression on both roads (mivo run, whose inflate and CRC-32 are native,
# and a built executable, which runs the library text for all of it):
# - every stream that Python's zlib (raw DEFLATE and the body of zlib data) and gzip modules and
#   the gzip command write, at levels 1 to 9, inflates to the bytes that went in; several gzip
#   members read as one text;
# - what deflate and gzip write inflates with zlib and gunzip to the same bytes, and both roads
#   write the same bytes;
# - crypto.crc32 equals zlib.crc32 on every length to 300 and on random texts, built also with
#   MIVO_NOAVX set (the tables in place of carry-less folding);
# - corrupt streams give a clear error, the same on both roads.
#
#   zip_outside.py MIVO
import gzip
import hashlib
import os
import random
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outside  # noqa: E402

mivo = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp()
check = outside.check


def put(name, data):
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)


def corpus():
    rng = random.Random(41)
    words = [b"alpha", b"beta", b"gamma", b"the", b"of", b"zip", b"mivo", b"\xc3\xa9t\xc3\xa9"]
    text = b" ".join(rng.choice(words) for _ in range(40000))
    return {
        "empty": b"",
        "one": b"x",
        "short": b"hello, hello, hello world\n",
        "run": b"a" * 70000,
        "random": bytes(rng.getrandbits(8) for _ in range(50000)),
        "text": text,
        "mixed": text[:30000] + bytes(rng.getrandbits(8) for _ in range(20000)) + text[:40000],
        "binary": bytes((i * i) % 251 for i in range(90000)),
    }


data = corpus()
streams = []  # (file, what it must give, kind)
for name, raw in data.items():
    put(name + ".orig", raw)
    for level in range(1, 10):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        f = "%s.%d.deflate" % (name, level)
        put(f, c.compress(raw) + c.flush())
        streams.append((f, raw, "inflate"))
        # The body of zlib data is raw DEFLATE too.
        f = "%s.%d.zbody" % (name, level)
        put(f, zlib.compress(raw, level)[2:-4])
        streams.append((f, raw, "inflate"))
        f = "%s.%d.py.gz" % (name, level)
        put(f, gzip.compress(raw, level))
        streams.append((f, raw, "gunzip"))
        f = "%s.%d.cmd.gz" % (name, level)
        # gzip names the file in the header (FNAME) when it reads one.
        out = subprocess.run(["gzip", "-%d" % level, "-c", os.path.join(work, name + ".orig")],
                             capture_output=True, check=True).stdout
        put(f, out)
        streams.append((f, raw, "gunzip"))
    for strategy in (zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, strategy)
        f = "%s.s%d.deflate" % (name, strategy)
        put(f, c.compress(raw) + c.flush())
        streams.append((f, raw, "inflate"))
# Several members, as cat of gzip files gives them: the same text twice and two texts.
put("members.gz", gzip.compress(data["short"]) + gzip.compress(data["short"]))
streams.append(("members.gz", data["short"] * 2, "gunzip"))
put("members2.gz", gzip.compress(data["text"], 1) + gzip.compress(b"") + gzip.compress(data["run"]))
streams.append(("members2.gz", data["text"] + data["run"], "gunzip"))

# One program reads a list of lines "kind file" and prints, for each, the CRC-32, the length
# and the SHA-256 of what it gives, or the error; the compress lines write files.
source = r'''
lines: [str] = file("list.txt").read().split("\n")
i: int = 0
while i < len(lines) {
    parts: [str] = lines[i].split(" ")
    i = i + 1
    if len(parts) == 2 {
        kind: str = parts[0]
        name: str = parts[1]
        b: [byte] = file(name).read()
        e: error = nil
        out: [byte] = []
        try e {
            if kind == "crc" {
                out = b
            } else if kind == "inflate" {
                out = b.inflate()
            } else if kind == "gunzip" {
                out = b.gunzip()
            } else if kind == "deflate" {
                out = b.deflate()
                file("${name}.mivo.deflate").write(out)
            } else {
                out = b.gzip()
                file("${name}.mivo.gz").write(out)
            }
        }
        if e != nil {
            print("${name} error ${e.code}: ${e.message}")
        } else {
            print("${name} ${crypto.crc32(out)} ${len(out)} ${crypto.sha256(out)}")
        }
    }
}
'''
exe = outside.build_main(mivo, work, source)


def run_both(lines, noavx=False):
    with open(os.path.join(work, "list.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    outs = []
    runs = [([mivo, "run", "main.mivo"], None), ([exe], None)]
    if noavx:
        runs.append(([exe], dict(os.environ, MIVO_NOAVX="1")))
    for cmd, env in runs:
        r = subprocess.run(cmd, capture_output=True, cwd=work, timeout=600, env=env)
        check(r.returncode == 0, "%s: status %d: %s" % (cmd[0], r.returncode, r.stderr[-500:]))
        outs.append(r.stdout.decode("utf-8", "replace").splitlines())
    for other in outs[1:]:
        check(outs[0] == other, "the two roads differ")
    return outs[0]


def want_line(name, raw):
    return "%s %d %d %s" % (name, zlib.crc32(raw), len(raw), hashlib.sha256(raw).hexdigest())


# ---- CRC-32 of every length to 300 and of random texts of random lengths
rng = random.Random(32)
texts = [bytes(rng.getrandbits(8) for _ in range(n)) for n in range(301)]
texts += [bytes(rng.getrandbits(8) for _ in range(rng.randrange(301, 200000))) for _ in range(40)]
crcs = []
for i, raw in enumerate(texts):
    put("crc%d" % i, raw)
    crcs.append(("crc%d" % i, raw))
got = run_both(["crc %s" % f for f, _ in crcs], noavx=True)
check(len(got) == len(crcs), "one line per text: %d of %d" % (len(got), len(crcs)))
for (f, raw), line in zip(crcs, got):
    check(line == want_line(f, raw), "%s: %s" % (f, line[:200]))

# ---- Inflating what the outside tools wrote
got = run_both(["%s %s" % (kind, f) for f, _, kind in streams])
check(len(got) == len(streams), "one line per stream: %d of %d" % (len(got), len(streams)))
for (f, raw, _), line in zip(streams, got):
    check(line == want_line(f, raw), "%s: %s" % (f, line[:200]))

# ---- Compressing, and the outside tools inflating it
names = [n + ".orig" for n in data]
got = run_both(["deflate %s" % n for n in names] + ["gzip %s" % n for n in names])
mine = {}
for n in names:
    raw = data[n[:-5]]
    with open(os.path.join(work, n + ".mivo.deflate"), "rb") as f:
        d = f.read()
    check(zlib.decompress(d, -15) == raw, "zlib inflates deflate of " + n)
    with open(os.path.join(work, n + ".mivo.gz"), "rb") as f:
        g = f.read()
    check(gzip.decompress(g) == raw, "gzip.decompress of gzip of " + n)
    r = subprocess.run(["gunzip", "-c"], input=g, capture_output=True)
    check(r.returncode == 0 and r.stdout == raw, "gunzip of gzip of " + n)
    mine[n] = (d, g)
check(len(mine["empty.orig"][0]) == 5, "deflate of nothing is 5 bytes")
check(len(mine["empty.orig"][1]) == 23, "gzip of nothing is 23 bytes")

# ---- Corrupt and hostile streams: an error, the same on both roads, never a crash or a hang.
text_gz = gzip.compress(data["text"])
bad = {
    "truncated.gz": text_gz[: len(text_gz) // 2],
    "crc.gz": text_gz[:-8] + bytes([text_gz[-8] ^ 1]) + text_gz[-7:],
    "size.gz": text_gz[:-1] + bytes([text_gz[-1] ^ 1]),
    "short.gz": text_gz[:17],
    "magic.gz": b"\x1f\x8c" + text_gz[2:],
    "method.gz": text_gz[:2] + b"\x07" + text_gz[3:],
    "flipped.deflate": bytes(b ^ 0x55 if i % 97 == 3 else b for i, b in enumerate(
        zlib.compress(data["text"])[2:-4])),
    "type3.deflate": b"\x07\x00",
}
# A bomb: 300 MiB of zeros in a few hundred kilobytes stops at the default ceiling.
c = zlib.compressobj(9, zlib.DEFLATED, -15)
bad["bomb.deflate"] = c.compress(b"\0" * (300 << 20)) + c.flush()
for n, b in bad.items():
    put(n, b)
got = run_both(["%s %s" % ("gunzip" if n.endswith(".gz") else "inflate", n) for n in bad])
for n, line in zip(bad, got):
    check(" error 11: invalid compressed data: " in line, "%s gives an error: %s" % (n, line))
want = {
    "truncated.gz": "it ends too early",
    "crc.gz": "gzip's CRC-32 doesn't match: the data changed",
    "size.gz": "gzip's size doesn't match",
    "short.gz": "too short for gzip",
    "magic.gz": "not gzip (it doesn't start with 1f 8b)",
    "method.gz": "gzip method 7, not deflate",
    "type3.deflate": "block type 3",
    "bomb.deflate": "it decompresses to more than 268435456 bytes",
}
for n, line in zip(bad, got):
    if n in want:
        check(line.endswith(want[n]), "%s: %s" % (n, line))

outside.finish()
print("ok: %d streams" % len(streams))
