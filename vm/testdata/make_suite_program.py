#!/usr/bin/env python3
# Writes tests/programs/json/suite_convert.txt from vm/testdata/json/: a program that reads every
# file of the JSON parsing test suite through convert and names each verdict that differs from
# the file's (y_ accepted, n_ refused). Files with bytes a Mivo text literal cannot hold (control
# bytes other than tab, line feed, carriage return and 0) and the two largest files are left to
# the unit test of the reader.  Run from the repository root.
import os

root = os.path.join("vm", "testdata", "json")
files = sorted(f for f in os.listdir(root) if f.endswith(".json"))


def literal(data):
    out = []
    for b in data:
        c = chr(b)
        if b == 0:
            out.append("\\0")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif c in '"\\$':
            out.append("\\" + c)
        elif b < 0x20 or b == 0x7F:
            return None
        else:
            out.append(c if b < 0x80 else None)
    return out


groups = {"y": [], "n": [], "i": []}
for name in files:
    data = open(os.path.join(root, name), "rb").read()
    if len(data) > 50000:
        continue
    parts = []
    ok = True
    for b in data:
        if b >= 0x80:
            parts.append(bytes([b]))
            continue
        piece = literal(bytes([b]))
        if piece is None:
            ok = False
            break
        parts.append(piece[0].encode())
    if not ok:
        continue
    groups[name[0]].append((name, b'"' + b"".join(parts) + b'"'))

out = bytearray()
out += b"-- main.mivo --\n"
out += b"// Made by vm/testdata/make_suite_program.py from the JSON parsing test suite.\n"
for g in "yni":
    out += b"names_" + g.encode() + b": [str] = [\n"
    for name, _ in groups[g]:
        out += b'  "' + name.encode() + b'",\n'
    out += b"]\n"
    out += b"texts_" + g.encode() + b": [str] = [\n"
    for _, text in groups[g]:
        out += b"  " + text + b",\n"
    out += b"]\n"
out += b"""fn readAll(names: [str], texts: [str], want: int) {
  i: int = 0
  read: int = 0
  while i < len(texts) {
    e: error = nil
    try e {
      j: json = convert(texts[i])
      p: str = j.pretty()
      back: json = convert(p)
      if back.pretty() != p {
        print("${names[i]}: written text reads back differently")
      }
    }
    if e == nil {
      read = read + 1
      if want == 0 {
        print("${names[i]}: read")
      }
    } else {
      if want == 1 {
        print("${names[i]}: ${e.message}")
      }
    }
    i = i + 1
  }
  print("${read} of ${len(texts)} read")
}
readAll(names_y, texts_y, 1)
readAll(names_n, texts_n, 0)
readAll(names_i, texts_i, 2)
"""
out += b"-- stdout --\n"
out += b"%d of %d read\n" % (len(groups["y"]), len(groups["y"]))
out += b"0 of %d read\n" % len(groups["n"])
out += b"26 of %d read\n" % len(groups["i"])
out += b"-- skip build --\nneeds the json runtime of built programs\n"
open(os.path.join("tests", "programs", "json", "suite_convert.txt"), "wb").write(bytes(out))
print({g: len(v) for g, v in groups.items()})
