#!/usr/bin/env python3
# CSV on both roads (mivo run, whose reading and writing are native, and a built executable,
# which runs the library text) against Python's csv module:
# - reading a table of texts, fixed edge cases and random ones over the bytes that matter,
#   gives the rows csv.reader gives (csv.reader gives an empty row for a blank line, which
#   Mivo passes over, and keeps a byte-order mark, which Mivo drops);
# - writing rows gives the text csv.writer writes with line feeds between rows, except that a
#   field holding a carriage return is quoted too (csv.writer quotes only the characters of
#   its line terminator), and csv.reader reads every written text back to its rows.
#
#   csv_outside.py MIVO
import csv
import io
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outside  # noqa: E402

mivo = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp()
check = outside.check


fixed = [
    "",
    "a",
    "a,b\r\nc",
    "a,b\n\n\nc,d\n",
    "a,",
    "a,b,\n",
    ",",
    '"a,b",c',
    '"x\ny",z',
    '"say ""hi""",2',
    '""',
    '"",""\n',
    '"ab"cd,e',
    '"unclosed, field\nrest',
    "a\rb\rc",
    "\r\n\r\na\r\n",
    "\ufeffh,i\nj",
    "\ufeff",
    "\ufeff\r\nx,y\n\n,",
    "é,ü\n日本,語",
    'a"b,c"d',
    ' "a" ,b',
    '"a""""b""",c\n"""",""""""',
    '"ab""',
    '"ab"""',
    '""""\n"x""y"z,"' + '""' * 40 + '"',
]
rng = random.Random(107)
alphabet = ["a", "b", ",", '"', "\n", "\r", ";", " ", "é"]
texts = fixed + ["".join(rng.choice(alphabet) for _ in range(rng.randint(1, 40)))
                 for _ in range(400)]


def python_rows(text, sep):
    if text.startswith("\ufeff"):
        text = text[1:]
    rows = csv.reader(io.StringIO(text, newline=""), delimiter=sep, strict=False)
    return [r for r in rows if r]


source = r'''
texts: [str] = file("texts.txt").read().split("\n")
sep: str = file("sep.txt").read()
i: int = 0
while i < len(texts) {
    t: str = convert(texts[i].unhex())
    rows: [[str]] = t.csv(sep)
    line: [str] = []
    rows.walk(r) {
        fields: [str] = []
        r.walk(f) {
            fields[] = f.hex()
        }
        line[] = fields.join(":")
    }
    print("${i} ${line.join("/")}")
    i = i + 1
}
// Writing: each line of rows.txt is one row of hex fields.
spec: [str] = file("rows.txt").read().split("\n")
rows: [[str]] = []
spec.walk(r) {
    row: [str] = []
    if r != "-" {
        r.split(":").walk(f) {
            s: str = convert(f.unhex())
            row[] = s
        }
    }
    rows[] = row
}
file("written.csv").write(rows.csv(sep))
'''
exe = outside.build_main(mivo, work, source)

wrows = [["a", "b"], [""], [], ["x,y", 'q"', "line\nbreak", "cr\rhere", ""], ["", ""],
         ["semi;colon", " blank "]]
for _ in range(100):
    wrows.append(["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 6)))
                  for _ in range(rng.randint(1, 4))])


def hexrow(r):
    return ":".join(f.encode().hex() for f in r) if r else "-"


for sep in (",", ";"):
    with open(os.path.join(work, "texts.txt"), "w") as f:
        f.write("\n".join(t.encode().hex() for t in texts))
    with open(os.path.join(work, "sep.txt"), "w") as f:
        f.write(sep)
    with open(os.path.join(work, "rows.txt"), "w") as f:
        f.write("\n".join(hexrow(r) for r in wrows))
    outs = []
    written = []
    for cmd in ([mivo, "run", "main.mivo"], [exe]):
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=work, timeout=300)
        check(r.returncode == 0, "%s: %s" % (cmd[0], r.stderr[-500:]))
        outs.append(r.stdout.splitlines())
        with open(os.path.join(work, "written.csv"), newline="") as f:
            written.append(f.read())
    check(outs[0] == outs[1], "sep %r: the two roads read differently" % sep)
    check(written[0] == written[1], "sep %r: the two roads write differently" % sep)
    for k, t in enumerate(texts):
        want = "%d %s" % (k, "/".join(":".join(x.encode().hex() for x in r)
                                       for r in python_rows(t, sep)))
        got = outs[0][k] if k < len(outs[0]) else ""
        check(got.rstrip() == want.rstrip(), "sep %r: %r reads as %s, csv gives %s" %
              (sep, t, got, want))
    plain = [r for r in wrows if not any("\r" in f for f in r)]
    with open(os.path.join(work, "rows.txt"), "w") as f:
        f.write("\n".join(hexrow(r) for r in plain))
    subprocess.run([exe], capture_output=True, cwd=work, timeout=300)
    with open(os.path.join(work, "written.csv"), newline="") as f:
        got = f.read()
    buf = io.StringIO(newline="")
    csv.writer(buf, delimiter=sep, lineterminator="\n").writerows(plain)
    check(got == buf.getvalue(), "sep %r: written %r, csv writes %r" %
          (sep, got[:300], buf.getvalue()[:300]))
    back = list(csv.reader(io.StringIO(written[0], newline=""), delimiter=sep))
    check([r for r in back if r] == [r for r in wrows if r], "sep %r: csv reads back" % sep)

outside.finish()
print("ok: %d texts" % len(texts))
