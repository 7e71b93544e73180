#!/usr/bin/env python3
"""Runs the public HTML parsing suite (html5lib-tests) through the html module.

Every tree-construction test without #script-on goes through html.__tree (fragments through
html.__fragment) and every tokenizer test through html.__tokens, in one program run by
`mivo run`; a sample of the cases also runs through a built executable, which must print the
same. Tests listed in skip.txt are expected to differ, each for the reason given there.

usage: run.py MIVO SUITE_DIR [--sample N] [--no-build] [-v]
"""
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

STATES = {"Data state": 1, "RCDATA state": 2, "RAWTEXT state": 3, "Script data state": 4,
          "PLAINTEXT state": 5, "CDATA section state": 69}


def hx(s):
    b = s.encode("utf-8", "surrogatepass")
    return b.hex() if b else "-"


def tree_cases(suite):
    folder = os.path.join(suite, "tree-construction")
    cases = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".dat"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8", newline="") as f:
            text = f.read()
        lines = text.split("\n")
        tests = []
        cur = None
        section = None
        for line in lines:
            if line == "#data" and (cur is None or section == "document"):
                if cur is not None:
                    tests.append(cur)
                cur = {"data": [], "document": [], "fragment": [], "script": None}
                section = "data"
                continue
            if line.startswith("#") and line[1:] in ("errors", "new-errors", "document",
                                                    "document-fragment", "script-on",
                                                    "script-off"):
                section = line[1:]
                if section in ("script-on", "script-off"):
                    cur["script"] = section
                continue
            if section == "data":
                cur["data"].append(line)
            elif section == "document":
                cur["document"].append(line)
            elif section == "document-fragment":
                cur["fragment"].append(line)
        if cur is not None:
            tests.append(cur)
        for i, t in enumerate(tests, 1):
            doc = t["document"]
            while doc and doc[-1] == "":
                doc.pop()
            if t["script"] == "script-on":
                continue
            ctx = t["fragment"][0].strip() if t["fragment"] else None
            cases.append({"id": "%s:%d" % (name, i), "data": "\n".join(t["data"]),
                          "ctx": ctx, "want": "\n".join(doc)})
    return cases


def unescape(s):
    return re.sub(r"\\u([0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1), 16)), s)


def token_want(tokens, double):
    want = []
    for t in tokens:
        if double:
            t = [unescape(x) if isinstance(x, str) else x for x in t]
            if t[0] == "StartTag":
                t[2] = {unescape(k): unescape(v) for k, v in t[2].items()}
        kind = t[0]
        if kind == "Character":
            if want and want[-1][0] == "T":
                want[-1] = ("T", want[-1][1] + t[1])
            else:
                want.append(("T", t[1]))
        elif kind == "StartTag":
            want.append(("S", t[1], tuple(sorted(t[2].items())), bool(len(t) > 3 and t[3])))
        elif kind == "EndTag":
            want.append(("E", t[1]))
        elif kind == "Comment":
            want.append(("C", t[1]))
        elif kind == "DOCTYPE":
            want.append(("D", "\0none" if t[1] is None else t[1], t[2], t[3], bool(t[4])))
    return want


def token_got(dump):
    b = dump.encode("utf-8", "surrogateescape")
    fields = []
    got = []
    i = 0
    while i < len(b):
        if b[i:i + 1] == b";":
            got.append(fields)
            fields = []
            i += 1
            continue
        colon = b.index(b":", i)
        n = int(b[i:colon])
        fields.append(b[colon + 1:colon + 1 + n].decode("utf-8", "replace"))
        i = colon + 1 + n
    out = []
    for f in got:
        k = f[0]
        if k == "T":
            if out and out[-1][0] == "T":
                out[-1] = ("T", out[-1][1] + f[1])
            else:
                out.append(("T", f[1]))
        elif k == "S":
            attrs = tuple(sorted(zip(f[3::2], f[4::2])))
            out.append(("S", f[1], attrs, f[2] == "1"))
        elif k == "E":
            out.append(("E", f[1]))
        elif k == "C":
            out.append(("C", f[1]))
        elif k == "D":
            pub = f[2][1:] if f[2] else None
            sys_ = f[3][1:] if f[3] else None
            out.append(("D", f[1], pub, sys_, f[4] == "1"))
    return out


def token_cases(suite):
    folder = os.path.join(suite, "tokenizer")
    cases = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".test"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            doc = json.load(f)
        for i, t in enumerate(doc.get("tests", []), 1):
            double = t.get("doubleEscaped", False)
            data = unescape(t["input"]) if double else t["input"]
            want = token_want(t["output"], double)
            for st in t.get("initialStates", ["Data state"]):
                cases.append({"id": "%s:%d:%d" % (name, i, STATES[st]), "data": data,
                              "state": STATES[st], "last": t.get("lastStartTag") or "",
                              "want": want})
    return cases


def case_line(c):
    if "state" in c:
        return "T %d %s %s" % (c["state"], hx(c["last"]), hx(c["data"]))
    if c["ctx"] is not None:
        return "F %s %s" % (hx(c["ctx"]), hx(c["data"]))
    return "D %s" % hx(c["data"])


def run_program(cmd, cases, folder):
    with open(os.path.join(folder, "cases.txt"), "w") as f:
        for c in cases:
            f.write(case_line(c) + "\n")
    p = subprocess.run(cmd, cwd=folder, capture_output=True, timeout=600)
    lines = p.stdout.decode().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if p.returncode != 0:
        sys.stderr.write(p.stderr.decode("utf-8", "replace"))
    return [bytes.fromhex(x).decode("utf-8", "surrogateescape") for x in lines], p


def judge(c, got):
    if "state" in c:
        return token_got(got) == c["want"]
    return got == c["want"]


def load_skips():
    skips = {}
    with open(os.path.join(HERE, "skip.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, reason = line.partition(" ")
            skips[key] = reason
    return skips


def check_tables():
    """The generated tables against their sources: Python's html.entities and cp1252 codec."""
    import codecs
    import html.entities
    path = os.path.join(HERE, "..", "..", "lib", "htmldata.mivo")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("fn named_refs()"):text.index("fn svg_tags()")]
    pairs = re.findall(r'^        "((?:[^"\\]|\\.)*)": "((?:[^"\\]|\\.)*)",$', body, re.M)
    esc = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", '"': '"', "\\": "\\", "$": "$"}
    def un(s):
        return re.sub(r"\\(.)", lambda m: esc[m.group(1)], s)
    refs = {un(k): un(v) for k, v in pairs}
    problems = []
    if refs != html.entities.html5:
        problems.append("named_refs differs from html.entities.html5")
    win = text[text.index("return [", text.index("fn win1252()")):]
    got = [int(x) for x in win[win.index("[") + 1:win.index("]")].split(",")]
    want = []
    for b in range(0x80, 0xA0):
        try:
            want.append(ord(codecs.decode(bytes([b]), "cp1252")))
        except UnicodeDecodeError:
            want.append(65533)
    if got != want:
        problems.append("win1252 differs from the cp1252 codec")
    return problems


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("-")]
    opts = [a for a in sys.argv[1:] if a.startswith("-")]
    mivo, suite = os.path.abspath(args[0]), args[1]
    verbose = "-v" in opts
    sample = 25
    for o in opts:
        if o.startswith("--sample="):
            sample = int(o.split("=", 1)[1])
    if not os.path.isdir(suite):
        print("html5lib: the suite is missing at", suite)
        return 1
    problems = check_tables()
    for p in problems:
        print("html5lib:", p)
    skips = load_skips()
    cases = tree_cases(suite) + token_cases(suite)
    # A case whose text holds a lone surrogate cannot be a str; the skip file says so.
    prog = os.path.join(HERE, "runner.mivo")
    with tempfile.TemporaryDirectory() as tmp:
        outs, p = run_program([mivo, "run", prog], cases, tmp)
        if len(outs) != len(cases):
            print("html5lib: the program stopped after %d of %d cases" % (len(outs), len(cases)))
            if len(outs) < len(cases):
                print("  at", cases[len(outs)]["id"], repr(cases[len(outs)]["data"][:200]))
            return 1
        failed, passed, skipped, stale = [], 0, 0, []
        for c, got in zip(cases, outs):
            key = c["id"]
            ok = judge(c, got)
            if key in skips:
                skipped += 1
                if ok:
                    stale.append(key)
                continue
            if ok:
                passed += 1
            else:
                failed.append((c, got))
        tree = sum(1 for c in cases if "state" not in c)
        print("html5lib: %d cases (%d tree, %d tokenizer): %d pass, %d fail, %d skipped" %
              (len(cases), tree, len(cases) - tree, passed, len(failed), skipped))
        for key in stale:
            print("  listed in skip.txt but passes:", key)
        for c, got in failed[: (len(failed) if verbose else 20)]:
            print("FAIL", c["id"])
            print("  data:", repr(c["data"]))
            if "state" in c:
                print("  want:", c["want"])
                print("  got: ", token_got(got))
            else:
                print("  want:\n" + c["want"])
                print("  got:\n" + got)
        status = 1 if failed or problems else 0
        if "--no-build" not in opts and sample > 0:
            picked = cases[::sample]
            exe = os.path.join(tmp, "runner")
            b = subprocess.run([mivo, "build", "-o", exe, prog], capture_output=True)
            if b.returncode != 0:
                print("html5lib: build failed:", b.stderr.decode())
                return 1
            built, _ = run_program([exe], picked, tmp)
            want = [outs[cases.index(c)] for c in picked] if False else outs[::sample]
            same = sum(1 for a, b2 in zip(built, want) if a == b2)
            print("html5lib: built program on %d sampled cases: %d the same as mivo run" %
                  (len(picked), same))
            if same != len(picked) or len(built) != len(picked):
                status = 1
        return status


if __name__ == "__main__":
    sys.exit(main())
