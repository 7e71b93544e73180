#!/usr/bin/env python3
"""Compiles every mivo example of the manual and runs those that show what they print.

Every fenced block with the info string "mivo" is an example, and every example must compile.
What the test does with one depends on what follows it (blank lines between are skipped):

- "Output:" and a text block: the program runs through `mivo run` and as an executable that
  `mivo build` wrote, and on both it must print exactly that block, nothing to standard error,
  and end with status 0.
- "Error:" and a text block: on both roads it must write exactly that block to standard error,
  nothing to standard output, and end with status 1 (a compile error counts: `mivo build` must
  refuse the program with it).
- "Output:" and a block, then "Error:" and a block: both are demanded, and status 1.
- "Input:" and a text block in front of any of these: that text is the program's standard input.
  Without it the standard input is empty.
- nothing of these: the example is only compiled, by `mivo build`.

An example that serves or connects (it calls one of the names in NETWORK, such as `http.serve`,
`tcp.listen` or `tcp.connect`) is only compiled, even when an output follows it: a run would
need a peer, and its output may depend on the network. An example that imports a mod the
toolchain does not carry (MODS) must stop at that import with "cannot read the imported file".

An example whose first line is a comment naming a file (`// util.mivo`, `// calc_test.mivo`) is
that file: it is written into the folder of every later example of its page, so that those can
import it or test it, and it is checked with the first of them (alone, when none follows). A file
named `..._test.mivo` that nothing follows is checked by `mivo test`, which must not stop at a
compile error. A shell block (info string "sh") whose lines starting with "$ mivo " or "$ ./" are
commands, each followed by the lines it prints (standard output and standard error together),
runs in such a folder and must print those lines; a shell block with other commands, or without
any output, is left alone.

A fence indented by blanks is no code block for the renderer, so it is refused, and so is a line
of an example wider than WIDE columns, which would run past the screen. A sub-section's heading
that begins the message its example stops with must not end inside a phrase of that message.
`mivo doc` of every page, at 80 columns, shows no line wider than 79 but the lines of fenced
blocks, which the renderer keeps whole.

A page that says something is missing ("not available", "not built", "can't ... yet", "do not
have ... yet") must show it, so the claim runs against the compiler and a page cannot go on saying
it once the thing has landed: either the section that says so holds an example followed by
"Error:", or the claim is in CLAIMS with a program that both roads, `mivo run` and `mivo build`,
must refuse with the message given. The README beside the manual is held to the same rule.

With --build-once (the sanitized pass, whose `mivo` is several times slower) every example
still runs through `mivo run`, and the road `build` is taken by every other one, chosen by its
text: the executables are those of the plain pass, and the sanitizers check `mivo` making them.

Usage: examples_test.py [--build-once] MIVO DOCS_FOLDER [README]
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import zlib

# Whether only every other example is also built (--build-once).
BUILD_ONCE = False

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


# Calls of examples that serve or connect: these are compiled, never run.
NETWORK = re.compile(r"\bhttp\s*\.\s*(?:serve|get|post|put|patch|delete|client|events|feed|"
                     r"websocket|socket|grpc_\w*)\s*\("
                     r"|\btcp\s*\.\s*(?:connect|dial|listen|serve)\s*\("
                     r"|\bgrpc\s*\.\s*(?:connect|dial|serve|listen)\s*\("
                     r"|\.\s*(?:serve|listen|accept)\s*\(")
# An import of a mod the toolchain does not carry: compiling such an example must stop there.
MOD_IMPORT = re.compile(r'^import\s+"(' + "|".join(MODS) + r')"', re.M)
# `mivo doc` wraps at 79 columns and indents code by 4 blanks; code lines are never wrapped.
WIDE = 75
LABELS = ("Input:", "Output:", "Error:")
NAMED = re.compile(r"^//\s*([\w./-]+\.mivo)\s*$")
COMMAND = re.compile(r"^\$ (mivo |\./)")


def blocks(text):
    """The page as a list of parts in order: ("heading", line), ("fence", line, info, body),
    ("label", line, word) for a line that is one of LABELS, and ("text", line) for any other
    line that is not blank."""
    lines = text.split("\n")
    parts, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            parts.append(("fence", i + 1, line[3:], lines[i + 1:end]))
            i = end + 1
            continue
        if line.lstrip(" ").startswith("```"):
            parts.append(("indented", i + 1))
        elif line.startswith("#"):
            parts.append(("heading", i + 1))
        elif line in LABELS:
            parts.append(("label", i + 1, line))
        elif line.strip():
            parts.append(("text", i + 1))
        i += 1
    return parts


class Example:
    def __init__(self, page, line, code):
        self.page, self.line, self.code = page, line, code
        self.name = None          # the file it is, when its first line names one
        self.files = {}           # the files of the page written beside it
        self.stdin = ""
        self.want = {}            # label -> text
        self.used = False         # a named file that a later example of its page needs
        self.shell = None         # for a shell block: list of (command, expected lines)

    def where(self):
        return f"{self.page}:{self.line}"


def examples(page, text):
    """The Examples of a page, with the bad fences as messages."""
    parts = blocks(text)
    found, bad, files, waiting = [], [], {}, []
    heading, heading_line = "", 0

    def use_files(ex):
        ex.files = dict(files)
        for named in waiting:
            named.used = True
        waiting.clear()

    i = 0
    while i < len(parts):
        part = parts[i]
        if part[0] == "heading":
            heading, heading_line = text.split("\n")[part[1] - 1], part[1]
        elif part[0] == "indented":
            bad.append(f"{page}:{part[1]}: a fence indented by blanks is shown as a paragraph")
        elif part[0] == "fence" and part[2] == "sh":
            shell = shell_commands(part[3])
            if shell:
                ex = Example(page, part[1] + 1, "")
                ex.shell = shell
                use_files(ex)
                found.append(ex)
        elif part[0] == "fence" and part[2] == "mivo":
            code = "\n".join(part[3]) + "\n"
            for n, line in enumerate(part[3], part[1] + 1):
                if len(line) > WIDE:
                    bad.append(f"{page}:{n}: an example's line of {len(line)} characters runs "
                               f"past the screen (at most {WIDE})")
            ex = Example(page, part[1] + 1, code)
            m = NAMED.match(part[3][0]) if part[3] else None
            if m and m.group(1) != "main.mivo":
                ex.name = m.group(1)
                ex.files = dict(files)
                files[ex.name] = code
                waiting.append(ex)
                found.append(ex)
            else:
                use_files(ex)
                found.append(ex)
            # The labels that follow, each with its text block.
            j = i + 1
            while j + 1 < len(parts) and parts[j][0] == "label" and parts[j + 1][0] == "fence" \
                    and parts[j + 1][2] == "text":
                label, body = parts[j][2], "\n".join(parts[j + 1][3]) + "\n"
                if label == "Input:":
                    ex.stdin = body
                else:
                    ex.want[label] = body
                m = MESSAGE.match(body.split("\n")[0]) if label == "Error:" else None
                if m and heading.startswith("### ") and cut_heading(heading, m.group(1)):
                    bad.append(f"{page}:{heading_line}: the heading \"{heading}\" stops inside "
                               f"the message it names: {m.group(1)}")
                j += 2
            i = j
            continue
        i += 1
    # A named file that a later example uses is checked with that example.
    return [ex for ex in found if not ex.used or ex.want], bad


MESSAGE = re.compile(r"^(?:\S+\.mivo:\d+:\d+: (?:runtime error: )?|error: )(.*)$")


def cut_heading(heading, message):
    """Whether a heading that begins the message its example stops with ends inside a phrase of
    it: the message must go on with a new clause (";", ":" or ","), or with a parenthesis that
    closes at its end."""
    title = heading.lstrip("#").strip().replace("`", "")
    if not message.startswith(title) or message == title:
        return False
    rest = message[len(title):]
    if rest[0] in ";:,":
        return False
    if rest.startswith(" ("):
        depth = 0
        for n, c in enumerate(rest):
            depth += (c == "(") - (c == ")")
            if depth == 0 and c == ")":
                return rest[n + 1:].strip() != ""
    return True


def shell_commands(lines):
    """(command, expected output) pairs of a shell block whose commands run mivo or a built
    program; None when the block has other commands or shows no output."""
    pairs = []
    for line in lines:
        if line.startswith("$ "):
            if not COMMAND.match(line):
                return None
            pairs.append((line[2:], []))
        elif pairs:
            pairs[-1][1].append(line)
        else:
            return None
    if not pairs or not any(out for _, out in pairs):
        return None
    return [(cmd, "".join(l + "\n" for l in out)) for cmd, out in pairs]


def in_folder(mivo, files, work):
    """Writes the files into a new folder and gives work(folder) its result."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, code in files.items():
            path = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(code)
        return work(tmp)


def proc(args, cwd, stdin="", timeout=60):
    try:
        return subprocess.run(args, cwd=cwd, input=stdin, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(args, -1, e.stdout or "", f"timed out after {timeout}s")


def run_example(mivo, code, road="run", files=None, stdin="", main="main.mivo"):
    """Runs the program through `mivo run`, or with road "build" builds it and runs what was
    built, so a refusal counts whether the compiler or the executable gives it. Road "compile"
    only builds it."""
    def work(tmp):
        if road == "run":
            return proc([mivo, "run", main], tmp, stdin)
        built = proc([mivo, "build", main, "-o", "main.out"], tmp, timeout=120)
        if built.returncode != 0 or road == "compile":
            return built
        return proc([os.path.join(tmp, "main.out")], tmp, stdin)
    return in_folder(mivo, {**(files or {}), main: code}, work)


def check(mivo, ex):
    """What is wrong with one example, as a message, or None."""
    if ex.shell is not None:
        return check_shell(mivo, ex)
    if ex.name and ex.name.endswith("_test.mivo"):
        def work(tmp):
            return proc([mivo, "test", ex.name], tmp)
        got = in_folder(mivo, {**ex.files, ex.name: ex.code}, work)
        if got.stderr or f"\n  FAIL  {ex.name}\n" in got.stdout:
            return f"{ex.where()}: `mivo test {ex.name}` stopped:\n{got.stdout}{got.stderr}"
        return None
    main = ex.name or "main.mivo"
    mod = MOD_IMPORT.search(ex.code)
    if mod and "Error:" not in ex.want:
        got = run_example(mivo, ex.code, "compile", ex.files, main=main)
        if got.returncode != 1 or f"cannot read the imported file {mod.group(1)}.mivo" \
                not in got.stderr:
            return (f"{ex.where()}: the example imports the mod {mod.group(1)}, which is not "
                    f"carried, so it must stop there, but it gave\n{got.stdout}{got.stderr}")
        return None
    if not ex.want or NETWORK.search(ex.code):
        got = run_example(mivo, ex.code, "compile", ex.files, main=main)
        if got.returncode != 0:
            return f"{ex.where()}: the example does not compile:\n{got.stdout}{got.stderr}"
        return None
    roads = ("run", "build") if not BUILD_ONCE or zlib.crc32(ex.code.encode()) & 1 else ("run",)
    for road in roads:
        got = run_example(mivo, ex.code, road, ex.files, ex.stdin, main)
        out, err = ex.want.get("Output:"), ex.want.get("Error:")
        status = 1 if err is not None else 0
        wrong = got.returncode != status or got.stdout != (out or "") or \
            got.stderr != (err or "")
        if wrong:
            shown = "".join(f"{label}\n{text}" for label, text in ex.want.items())
            return (f"{ex.where()}: on the road `{road}` the example printed\n{got.stdout}"
                    f"and to standard error\n{got.stderr}status {got.returncode}; the page says\n"
                    f"{shown}")
    return None


def check_shell(mivo, ex):
    def work(tmp):
        for cmd, want in ex.shell:
            args = cmd.split()
            if args[0] == "mivo":
                args[0] = mivo
            else:
                args[0] = os.path.join(tmp, args[0][2:])
            got = proc(args, tmp)
            if got.stdout + got.stderr != want:
                return (f"{ex.where()}: `{cmd}` printed\n{got.stdout}{got.stderr}"
                        f"where the page shows\n{want}")
        return None
    return in_folder(mivo, ex.files, work)


def overlong_lines(mivo, rel, text):
    """Lines of `mivo doc` for the page, at 80 columns, that run past the width it wraps to
    (79) and are not a line of a fenced block, which the renderer keeps whole."""
    name = os.path.basename(rel)[:-len(".md")]
    name = "overview" if name == "README" else name
    code, inside = set(), False
    for line in text.split("\n"):
        if line.startswith("```"):
            inside = not inside
        elif inside:
            code.add(line)
    shown = subprocess.run([mivo, "doc", name], capture_output=True, text=True, timeout=60,
                           env={**os.environ, "COLUMNS": "80", "NO_COLOR": "1"}).stdout
    return [f"{rel}: `mivo doc {name}` shows a line of {len(line)} columns: {line.strip()}"
            for line in shown.split("\n")
            if len(line) > 79 and not (line.startswith("    ") and line[4:] in code)]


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
    global BUILD_ONCE
    if sys.argv[1:2] == ["--build-once"]:
        BUILD_ONCE = True
        del sys.argv[1]
    mivo, docs = os.path.abspath(sys.argv[1]), sys.argv[2]
    cases, unshown, bad, pages = [], [], [], {}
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
            found, fences = examples(rel, text)
            bad += fences
            cases += [ex for ex in found if (rel, ex.code.split("\n")[0]) not in SKIP]
    # The examples are independent, so they run side by side; the report keeps page order.
    workers = min(8, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(lambda ex: check(mivo, ex), cases))
        stale = wrong_claims(mivo, pages)
        for lines in pool.map(lambda page: overlong_lines(mivo, *page),
                              [(rel, text) for rel, text in pages.items() if rel != README]):
            bad += lines
    failures = [r for r in results if r]
    for message in failures + bad + unshown + stale:
        print(message)
    ran = sum(1 for ex in cases if ex.want and not NETWORK.search(ex.code))
    print(f"{len(cases)} examples, {ran} of them run on both roads, {len(failures)} wrong, "
          f"{len(bad)} bad fences or lines, {len(unshown)} claims not shown, "
          f"{len(stale)} of {len(CLAIMS)} listed claims wrong")
    return 1 if failures or bad or unshown or stale or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
