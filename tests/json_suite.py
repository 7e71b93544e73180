#!/usr/bin/env python3
"""The JSON parsing test suite as one Mivo program, with each file's full outcome.

The program reads every file of the suite through convert: a text that a Mivo literal can hold
as a literal, any other (control bytes, DEL, bytes that are not UTF-8) as a byte list, and the
two huge nesting files built by loops. It prints one line per file: the name, then either
"ok" and the compact text of what was read (inside an array, so that a lone
string shows as JSON too), or "refused" and the whole message.

  json_suite.py write SUITE ARCHIVE   writes the program test (txtar) with the outcomes that
                                      MIVO gives, after checking them
  json_suite.py check SUITE MIVO [--build]
                                      runs the program (and the built executable) and checks:
                                      y_ files read, n_ files refused with a line and column,
                                      every value read equal to what Python's json reads, and
                                      both ways printing the same lines
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile

HUGE = {
    "n_structure_100000_opening_arrays.json": (b"[", 100000, b""),
    "n_structure_open_array_object.json": (b'[{"":', 50000, b"\n"),
}


def mivo_text(b):
    return '"' + "".join(esc(c) for c in b.decode()) + '"'


def esc(c):
    return {"\n": "\\n", "\r": "\\r", "\t": "\\t", '"': '\\"', "\\": "\\\\", "$": "\\$"}.get(c, c)


def literal_ok(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return all(c in "\n\r\t" or (0x20 <= ord(c) != 0x7F) for c in text)


def program(suite):
    names = sorted(f for f in os.listdir(suite) if f.endswith(".json"))
    out = ["// Every file of the JSON parsing test suite, read through convert; one line each.",
           "fn outcome(name: str, text: str) {",
           "    e: error = nil",
           "    got: str = \"\"",
           "    try e {",
           "        j: json = convert(text)",
           "        w: json = []",
           "        w[] = j",
           "        got = \"${w}\"",
           "    }",
           "    if e == nil {",
           "        print(\"${name} ok ${got}\")",
           "    } else {",
           "        print(\"${name} refused ${e.message}\")",
           "    }",
           "}",
           "fn repeated(unit: str, times: int, tail: str): str {",
           "    parts: [str] = []",
           "    i: int = 0",
           "    while i < times {",
           "        parts[] = unit",
           "        i = i + 1",
           "    }",
           "    return \"${parts.join(\"\")}${tail}\"",
           "}",
           "fn bytesText(b: [byte]): str {",
           "    s: str = convert(b)",
           "    return s",
           "}"]
    for name in names:
        data = open(os.path.join(suite, name), "rb").read()
        if name in HUGE:
            unit, times, tail = HUGE[name]
            assert unit * times + tail == data, name
            expr = f"repeated({mivo_text(unit)}, {times}, {mivo_text(tail)})"
        elif literal_ok(data):
            expr = mivo_text(data)
        else:
            expr = "bytesText([" + ", ".join(str(x) for x in data) + "])"
        out.append(f'outcome("{name}", {expr})')
    return names, "\n".join(out) + "\n"


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}: status {r.returncode}\n{r.stderr.decode()[:2000]}")
    # Split at line feeds only: a text read may hold U+2028 and other line breaks of Unicode.
    out = r.stdout.decode("utf-8", "surrogateescape")
    return out[:-1].split("\n") if out else []


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        if isinstance(a, bool) or isinstance(b, bool):
            return False
        fa, fb = float(a), float(b)
        return fa == fb or (math.isnan(fa) and math.isnan(fb))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def pairs_last(pairs):
    # Mivo keeps a repeated key at its first place with the last value; so does a dict.
    d = {}
    for k, v in pairs:
        d[k] = v
    return d


def check_lines(suite, names, lines):
    faults = []
    if len(lines) != len(names):
        return [f"{len(lines)} lines for {len(names)} files"]
    for name, line in zip(names, lines):
        m = re.match(r"(\S+) (ok|refused) ?(.*)$", line)
        if not m or m.group(1) != name:
            faults.append(f"{name}: bad line {line[:100]!r}")
            continue
        verdict, rest = m.group(2), m.group(3)
        if name.startswith("y_") and verdict != "ok":
            faults.append(f"{name}: refused: {rest}")
        if name.startswith("n_") and verdict != "refused":
            faults.append(f"{name}: read as {rest[:100]}")
        if verdict == "refused" and not re.search(r" at line \d+, column \d+$|nested too deep", rest):
            faults.append(f"{name}: message without a place: {rest}")
        if verdict == "ok" and name.startswith("y_"):
            data = open(os.path.join(suite, name), "rb").read()
            want = json.loads(data, object_pairs_hook=pairs_last)
            got = json.loads(rest, object_pairs_hook=pairs_last)[0]
            if not same(got, want):
                faults.append(f"{name}: read {rest[:100]}, Python's json reads {want!r:.100}")
    return faults


def main():
    mode, suite = sys.argv[1], sys.argv[2]
    names, text = program(suite)
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "main.mivo"), "w") as f:
            f.write(text)
        if mode == "write":
            archive = sys.argv[3]
            mivo = sys.argv[4] if len(sys.argv) > 4 else "build/cmd/mivo/mivo"
            lines = run([os.path.abspath(mivo), "run", "main.mivo"], d)
            faults = check_lines(suite, names, lines)
            if faults:
                raise SystemExit("\n".join(faults))
            with open(archive, "wb") as f:
                f.write(("-- main.mivo --\n// Made by tests/json_suite.py from the JSON parsing "
                        "test suite.\n" + text + "-- stdout --\n" + "\n".join(lines) + "\n"
                        ).encode(
                            "utf-8", "surrogateescape"))
            print(f"{len(names)} files written to {archive}")
            return 0
        mivo = os.path.abspath(sys.argv[3])
        lines = run([mivo, "run", "main.mivo"], d)
        faults = check_lines(suite, names, lines)
        if "--build" in sys.argv:
            run([mivo, "build", "main.mivo", "-o", "suite"], d)
            built = run([os.path.join(d, "suite")], d)
            for k, (a, b) in enumerate(zip(lines, built)):
                if a != b:
                    faults.append(f"line {k + 1}: mivo run {a[:100]!r}, built {b[:100]!r}")
                    break
            if len(built) != len(lines):
                faults.append(f"built printed {len(built)} lines, mivo run {len(lines)}")
    if faults:
        print("\n".join(faults))
        return 1
    read = sum(1 for l in lines if " ok " in l or l.endswith(" ok"))
    print(f"{len(names)} files: {read} read, {len(names) - read} refused; values agree with "
          f"Python's json")
    return 0


if __name__ == "__main__":
    sys.exit(main())
