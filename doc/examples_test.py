#!/usr/bin/env python3
"""Runs every mivo example of the manual that is followed by its output and demands that output.

An example followed by "Output:" and a text block must print that block and end with status 0;
one followed by "Error:" must write that block to standard error and end with status 1.

A page that says something is not available must show it: the section that says so holds an
example followed by "Error:", so the claim runs against the compiler like every example, and a
page cannot go on saying it once the thing has landed.

Usage: examples_test.py MIVO DOCS_FOLDER
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

# Examples that need what `mivo run` does not do yet, by page and first line of the example.
SKIP = {
}

FENCE = re.compile(r"^```(\w*)$")
# Prose that says a part of the language or library is missing.
CLAIM = re.compile(r"\b(?:not|isn't|aren't)\s+available\b")


def unshown_claims(text):
    """(line number, line) of every claim of absence whose section shows no error example."""
    lines = text.split("\n")
    found, section, claims, shown, fenced = [], [], [], False, False
    for n, line in enumerate(lines + ["# end"], 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if line.startswith("#"):
            if not shown:
                found.extend(claims)
            claims, shown = [], False
        elif line == "Error:":
            shown = True
        elif CLAIM.search(line):
            claims.append((n, line))
    return found


def examples(text):
    """(line number, code, label, text) of every mivo block followed by a label and a text block."""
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
        if j < len(lines) and lines[j] in ("Output:", "Error:"):
            k = j + 1
            while k < len(lines) and lines[k].strip() == "":
                k += 1
            if k < len(lines) and lines[k] == "```text":
                out_end = k + 1
                while out_end < len(lines) and not lines[out_end].startswith("```"):
                    out_end += 1
                found.append((start, code, lines[j], "\n".join(lines[k + 1:out_end]) + "\n"))
        i = end + 1
    return found


def run_example(mivo, code):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "main.mivo")
        open(src, "w", encoding="utf-8").write(code)
        return subprocess.run([mivo, "run", "main.mivo"], cwd=tmp, capture_output=True,
                              text=True, timeout=60)


def main():
    mivo, docs = os.path.abspath(sys.argv[1]), sys.argv[2]
    cases, unshown = [], []
    for folder, _, files in sorted(os.walk(docs)):
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, docs)
            text = open(path, encoding="utf-8").read()
            for line, claim in unshown_claims(text):
                unshown.append(f"{rel}:{line}: says something is not available without an "
                               f"example that shows the error: {claim}")
            for line, code, label, want in examples(text):
                if (rel, code.split("\n")[0]) not in SKIP:
                    cases.append((rel, line, code, label, want))
    # The examples are independent, so they run side by side; the report keeps page order.
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda case: run_example(mivo, case[2]), cases))
    failures = 0
    for (rel, line, _, label, want), got in zip(cases, results):
        if label == "Output:":
            wrong = got.stdout != want or got.returncode != 0
        else:
            wrong = got.stderr != want or got.returncode != 1
        if wrong:
            failures += 1
            print(f"{rel}:{line}: the example printed\n{got.stdout}{got.stderr}"
                  f"status {got.returncode}; the page says\n{want}")
    for u in unshown:
        print(u)
    print(f"{len(cases)} examples run, {failures} wrong, {len(unshown)} claims not shown")
    return 1 if failures or unshown or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
