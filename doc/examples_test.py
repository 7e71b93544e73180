#!/usr/bin/env python3
"""Runs every mivo example of the manual that is followed by its output and demands that output.

Usage: examples_test.py MIVO DOCS_FOLDER
"""
import os
import re
import subprocess
import sys
import tempfile

# Examples that need what `mivo run` does not do yet, by page and first line of the example.
SKIP = {
}

FENCE = re.compile(r"^```(\w*)$")


def examples(text):
    """(line number, code, output) of every mivo block followed by "Output:" and a text block."""
    lines = text.split("\n")
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or m.group(1) != "mivo":
            i += 1
            continue
        start = i + 1
        end = start
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        code = "\n".join(lines[start:end]) + "\n"
        j = end + 1
        while j < len(lines) and lines[j].strip() == "":
            j += 1
        if j < len(lines) and lines[j] == "Output:":
            k = j + 1
            while k < len(lines) and lines[k].strip() == "":
                k += 1
            if k < len(lines) and lines[k] == "```text":
                out_end = k + 1
                while out_end < len(lines) and not lines[out_end].startswith("```"):
                    out_end += 1
                found.append((start, code, "\n".join(lines[k + 1:out_end]) + "\n"))
        i = end + 1
    return found


def main():
    mivo, docs = sys.argv[1], sys.argv[2]
    failures = 0
    ran = 0
    for folder, _, files in sorted(os.walk(docs)):
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, docs)
            for line, code, want in examples(open(path, encoding="utf-8").read()):
                if (rel, code.split("\n")[0]) in SKIP:
                    continue
                with tempfile.TemporaryDirectory() as tmp:
                    src = os.path.join(tmp, "main.mivo")
                    open(src, "w", encoding="utf-8").write(code)
                    got = subprocess.run([mivo, "run", src], capture_output=True, text=True, timeout=30)
                ran += 1
                if got.stdout != want or got.returncode != 0:
                    failures += 1
                    print(f"{rel}:{line}: the example printed\n{got.stdout}{got.stderr}"
                          f"status {got.returncode}; the page says\n{want}")
    print(f"{ran} examples run, {failures} wrong")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
