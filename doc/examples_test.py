#!/usr/bin/env python3
"""Runs every mivo example of the manual that is followed by its output and demands that output.

An example followed by "Output:" and a text block must print that block and end with status 0;
one followed by "Error:" must write that block to standard error and end with status 1.

A page that says something is missing ("not available", "not built", "can't ... yet", "do not
have ... yet") must show it, so the claim runs against the compiler and a page cannot go on saying
it once the thing has landed: either the section that says so holds an example followed by
"Error:", or the claim is in CLAIMS with a program that both roads, `mivo run` and `mivo build`,
must refuse with the message given. The README beside the manual is held to the same rule.

Usage: examples_test.py MIVO DOCS_FOLDER [README]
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

# Claims of absence shown by a program rather than by an example of the page: page, words the
# paragraph of the claim holds, the program, and the error both roads must stop it with.
# Pages are named by their path from the manual's folder, so the README at the top of the tree is
# "../../README.md".
README = os.path.join("..", "..", "README.md")
MODS = ("claude", "openai", "table", "mcp", "gguf", "llama", "zip")
CLAIMS = [
    (README, "The mods (claude, openai, table, mcp, gguf, llama, zip) are not available",
     f'import "{mod}"\n', f"main.mivo:1:8: cannot read the imported file {mod}.mivo\n")
    for mod in MODS
] + [
    ("language/zip.md", f"{what}: with the zip mod, when it comes", 'import "zip"\n',
     "main.mivo:1:8: cannot read the imported file zip.mivo\n")
    for what in ("Files into an archive", "An archive into a folder")
]

FENCE = re.compile(r"^```(\w*)$")
# Prose that says a part of the language, the library or the toolchain is missing. A paragraph is
# searched as one text, so a claim broken over two lines is found as well.
CLAIM = re.compile(r"\b(?:not|isn't|aren't|neither\s+is|none\s+is)\s+(?:available|built)\b"
                   r"|(?:\b(?:not|cannot|neither|none|no)\b|n't\b)[^.;:]*?\byet\b"
                   r"|\bwhen\s+it\s+comes\b", re.IGNORECASE)


def unshown_claims(text, listed=()):
    """(line number, paragraph) of every claim of absence that neither its section shows with an
    error example nor `listed` (texts a claim's paragraph may hold) names."""
    lines = text.split("\n")
    found, claims, shown, fenced = [], [], False, False
    para, start = [], 0

    def end_paragraph():
        joined = " ".join(para)
        if CLAIM.search(joined) and not any(words in joined for words in listed):
            claims.append((start, joined))
        para.clear()

    for n, line in enumerate(lines + ["# end"], 1):
        if line.startswith("```"):
            end_paragraph()
            fenced = not fenced
            continue
        if fenced:
            continue
        if line.startswith("#") or line.strip() == "" or line.startswith("- "):
            end_paragraph()
        if line.startswith("#"):
            if not shown:
                found.extend(claims)
            claims, shown = [], False
        elif line == "Error:":
            shown = True
        elif line.strip():
            if not para:
                start = n
            para.append(line.strip())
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


def run_example(mivo, code, road="run"):
    """Runs the program through `mivo run`, or with road "build" builds it and runs what was
    built, so a refusal counts whether the compiler or the executable gives it."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "main.mivo")
        open(src, "w", encoding="utf-8").write(code)
        if road == "run":
            return subprocess.run([mivo, "run", "main.mivo"], cwd=tmp, capture_output=True,
                                  text=True, timeout=60)
        built = subprocess.run([mivo, "build", "main.mivo", "-o", "main"], cwd=tmp,
                               capture_output=True, text=True, timeout=120)
        if built.returncode != 0:
            return built
        return subprocess.run([os.path.join(tmp, "main")], cwd=tmp, capture_output=True,
                              text=True, timeout=60)


def wrong_claims(mivo, pages):
    """Messages for each entry of CLAIMS whose page no longer says it or whose program a road
    does not refuse as the entry says."""
    wrong = []
    for page, words, code, want in CLAIMS:
        if words not in " ".join(pages.get(page, "").split()):
            wrong.append(f"{page}: no longer says \"{words}\": take it out of CLAIMS")
            continue
        for road in ("run", "build"):
            got = run_example(mivo, code, road)
            if got.returncode != 1 or got.stderr != want:
                wrong.append(f"{page}: says \"{words}\", but `mivo {road}` of\n{code}"
                             f"gave status {got.returncode} and\n{got.stdout}{got.stderr}"
                             f"where the claim needs\n{want}")
    return wrong


def main():
    mivo, docs = os.path.abspath(sys.argv[1]), sys.argv[2]
    cases, unshown, pages = [], [], {}
    def listed(page):
        return [words for name, words, _, _ in CLAIMS if name == page]

    if len(sys.argv) > 3:
        readme = open(sys.argv[3], encoding="utf-8").read()
        pages[README] = readme
        for line, claim in unshown_claims(readme, listed(README)):
            unshown.append(f"{README}:{line}: says something is missing without a program in "
                           f"CLAIMS that shows it: {claim}")
    for folder, _, files in sorted(os.walk(docs)):
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, docs)
            text = open(path, encoding="utf-8").read()
            pages[rel] = text
            for line, claim in unshown_claims(text, listed(rel)):
                unshown.append(f"{rel}:{line}: says something is missing without an example "
                               f"that shows the error: {claim}")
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
    stale = wrong_claims(mivo, pages)
    for u in unshown + stale:
        print(u)
    print(f"{len(cases)} examples run, {failures} wrong, {len(unshown)} claims not shown, "
          f"{len(stale)} of {len(CLAIMS)} listed claims wrong")
    return 1 if failures or unshown or stale or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
