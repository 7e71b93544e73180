#!/usr/bin/env python3
"""Mutates the programs of the tests/programs archives and runs each mutant three ways: `mivo ir`,
`mivo run` and, built with `mivo build`, as an executable, each road in a folder of its own and
under a time limit. It keeps every crash, internal error ("ir: ...", "codegen: ..."), hang of
the compiler and difference between the roads as a small archive in the findings folder, cut
down to the lines the finding needs. Programs whose output depends on unseeded random draws,
clocks or coroutines are checked for crashes only.

    tools/fuzz programs [SECONDS] [SEED] [--mivo PATH] [--out DIR] [--jobs N] [--run-only]

The same seed makes the same mutants in the same order; without one, a fresh seed is taken
and printed. The status is 1 when anything was found.
"""
import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time

from fuzz_roads import (INTERNAL, NO_NEWLINE, OUT_OF_MEMORY, ROOT, UNBUILT, archive_text, difference,
                        place, reduce_lines, run)

SPECIAL = {"command", "stdout", "stderr", "status", "args", "stdin", "skip build", "skip windows",
           "windows peers"}

IR_SECONDS = 10      # a compiler that takes longer on a small program hangs
BUILD_SECONDS = 20
RUN_SECONDS = 5      # a program that runs longer is most likely a loop the mutation made

# Programs that reach outside their folder are left alone: a mutant could change what they
# touch. Their areas are covered by tests of their own.
OUTSIDE = re.compile(r"\b(file|folder|shell|tcp|udp|http|https|exec|serve|listen|dial|process|"
                     r"zip|sqlite|db)\s*[.(]|\bimport\b\s*\"http")
# What makes two runs of the same program differ.
UNSTEADY = [re.compile(p) for p in (
    r"\bspawn\b", r"\bwait\s*\(", r"\bconcurrent\b", r"\bchanged\b",
    r"\bnow\b", r"\btoday\b", r"\bclock\b", r"\belapsed\b", r"\butc\s*\(",
    r"\buuid\.", r"\bcrypto\.(random|password)", r"\benv\.", r"\bflag\s*\(")]

TOKENS = ["(", ")", "{", "}", "[", "]", ",", ":", "=", "==", "!=", "<", ">", "+", "-", "*", "/",
          "%", "!", "?", "??", ".", "..", "=>", "&&", "||", "<<", ">>", "&", "|", "^", "\n",
          "fn", "if", "else", "while", "for", "return", "break", "continue", "try", "catch",
          "throw", "defer", "obj", "trait", "match", "in", "is", "as", "lock", "int", "str",
          "float", "bool", "byte", "[int]", "{str: int}", "int?", "nil", "true", "false", "0",
          "-1", '""', '"x"', '"${"', "}", "[]", "{}", "self", "print", "len", "error(1, \"e\")",
          "assert", "fill", "copy"]
EXTREMES = ["0", "-1", "1", "2", "7", "63", "64", "255", "256", "65535", "65536", "2147483647",
            "2147483648", "4294967296", "9223372036854775807", "-9223372036854775807",
            "-9223372036854775808", "1e308", "-1e308", "5e-324", "1e-300", "0.0", "-0.0",
            "0.5", "1000000", "100000000"]
TEXTS = ['""', '"é"', '"日本語😀"', '"\\n"', '" "', '"' + "x" * 300 + '"', '"0"', '"-1"',
         '"1e400"', '"true"', '"\\u{10FFFF}"', '"a\\tb"']
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')
NUMBER = re.compile(r"(?<![\w.])-?\d+(\.\d+)?([eE][-+]?\d+)?")
WORD = re.compile(r"[A-Za-z_]\w*")


def parse_archive(text):
    sections, name, body = {}, None, []
    for line in text.splitlines(keepends=True):
        m = re.fullmatch(r"-- (.+) --\n?", line)
        if m:
            if name is not None:
                sections[name] = "".join(body)
            name, body = m.group(1), []
        elif name is not None:
            body.append(line)
    if name is not None:
        sections[name] = "".join(body)
    return sections


def corpus():
    """The archives whose main.mivo is run or shown alone and stays in its folder."""
    seeds = []
    base = os.path.join(ROOT, "tests", "programs")
    for folder, _, names in sorted(os.walk(base)):
        for n in sorted(names):
            if not n.endswith(".txt"):
                continue
            path = os.path.join(folder, n)
            with open(path, encoding="utf-8", errors="replace") as f:
                s = parse_archive(f.read())
            # Programs shown as tokens, trees or IR are programs too, most of them wrong ones.
            command = s.get("command", "run main.mivo").split()
            if "main.mivo" not in s or command not in ([w, "main.mivo"] for w in
                                                       ("run", "ir", "ast", "tokens")):
                continue
            files = {k: v for k, v in s.items() if k not in SPECIAL}
            if any(OUTSIDE.search(v) for v in files.values()):
                continue
            stdin = s.get("stdin")
            if stdin is not None and stdin.endswith(NO_NEWLINE):
                stdin = stdin[:-len(NO_NEWLINE)]
            args = s.get("args", "").splitlines()
            seeds.append((os.path.relpath(path, ROOT), files, args, stdin, command[0] == "run"))
    return seeds


# ---- Mutations of the program text

def mutate(rng, source, donors):
    lines = source.splitlines(keepends=True) or ["\n"]
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3))):
        # Mostly the changes that leave a program that still compiles, so that the roads have
        # something to be compared on.
        kind = rng.choice((0, 0, 1, 1, 2, 3, 4, 4, 4, 4, 5, 6, 7, 7, 8, 8))
        i = rng.randrange(len(lines))
        if kind == 0 and len(lines) > 1:
            del lines[i]
        elif kind == 1:
            lines.insert(i, lines[i])
        elif kind == 2 and len(lines) > 1:
            j = rng.randrange(len(lines))
            lines[i], lines[j] = lines[j], lines[i]
        elif kind == 3:
            line = lines[i]
            at = rng.randrange(len(line) + 1)
            words = WORD.findall(source)
            token = rng.choice(TOKENS + words[:50]) if words else rng.choice(TOKENS)
            lines[i] = line[:at] + " " + token + " " + line[at:]
        elif kind == 4:
            numbers = [(n, m) for n, l in enumerate(lines) for m in NUMBER.finditer(l)]
            if numbers:
                n, m = rng.choice(numbers)
                lines[n] = lines[n][:m.start()] + rng.choice(EXTREMES) + lines[n][m.end():]
            else:
                lines[i] = lines[i].rstrip("\n") + " " + rng.choice(EXTREMES) + "\n"
        elif kind == 5:
            line = lines[i]
            if line.strip():
                a = rng.randrange(len(line))
                b = min(len(line), a + rng.randint(1, 6))
                lines[i] = line[:a] + line[b:]
        elif kind == 7:
            # A line of another program, indented as the line it goes before.
            donor = rng.choice(donors).splitlines(keepends=True) or ["\n"]
            line = rng.choice(donor).lstrip(" ")
            indent = len(lines[i]) - len(lines[i].lstrip(" "))
            lines.insert(i, " " * indent + (line if line.endswith("\n") else line + "\n"))
        elif kind == 8:
            texts = [(n, m) for n, l in enumerate(lines) for m in STRING.finditer(l)]
            if texts:
                n, m = rng.choice(texts)
                lines[n] = lines[n][:m.start()] + rng.choice(TEXTS) + lines[n][m.end():]
        else:
            words = list(WORD.finditer(lines[i]))
            if words:
                m = rng.choice(words)
                other = rng.choice(WORD.findall(source))
                lines[i] = lines[i][:m.start()] + other + lines[i][m.end():]
    text = "".join(lines)
    return text if text.endswith("\n") else text + "\n"


def unsteady(source):
    # Draws are steady only after a seed: the first use of random must be random.seed.
    first = source.find("random.")
    if first >= 0 and not source.startswith("random.seed(", first):
        return True
    return any(p.search(source) for p in UNSTEADY)


# ---- Running the roads

def examine(mivo, files, args, stdin, work, build, stages=None):
    """The finding of one program, as (kind, detail), or None. stages, when given, gets the
    names of the stages the program reached appended."""
    stages = [] if stages is None else stages
    shutil.rmtree(work, ignore_errors=True)
    ir = os.path.join(work, "ir")
    place(ir, files)
    got = run([mivo, "ir", "main.mivo"], ir, IR_SECONDS)
    if got.timed_out:
        return "hang", "mivo ir took more than %d s" % IR_SECONDS
    if got.crashed():
        return "crash", "mivo ir: signal %d" % -got.status
    if INTERNAL.search(got.text()):
        return "internal", "mivo ir: " + INTERNAL.search(got.text()).string.strip()[:300]
    if got.status != 0:
        return None  # a compile error: both roads give the same one
    stages.append("compiled")
    source = files["main.mivo"]
    road = os.path.join(work, "run")
    place(road, files)
    ran = run([mivo, "run", "main.mivo"] + args, road, RUN_SECONDS, stdin)
    if ran.crashed():
        return "crash", "mivo run: signal %d" % -ran.status
    if INTERNAL.search(ran.text()):
        return "internal", "mivo run: " + ran.text().strip()[:300]
    if not build:
        return None
    made = os.path.join(work, "bld")
    place(made, files)
    b = run([mivo, "build", "-o", "prog", "main.mivo"], made, BUILD_SECONDS)
    if b.timed_out:
        return "hang", "mivo build took more than %d s" % BUILD_SECONDS
    if b.crashed():
        return "crash", "mivo build: signal %d" % -b.status
    if b.status != 0:
        if UNBUILT.search(b.text()):
            return None
        if INTERNAL.search(b.text()):
            return "internal", "mivo build: " + b.text().strip()[:300]
        return "differ", "mivo build failed where mivo ir did not: " + b.text().strip()[:300]
    exe = run(["./prog"] + args, made, RUN_SECONDS, stdin)
    if exe.crashed():
        return "crash", "built: signal %d" % -exe.status
    if ran.timed_out or exe.timed_out or unsteady(source):
        return None
    if OUT_OF_MEMORY in ran.err or OUT_OF_MEMORY in exe.err:
        return None  # where memory ends depends on each road's own use of it
    stages.append("compared")
    # Paths in the output name each road's own folder.
    a = (ran.out.replace(road.encode(), b"@"), ran.err.replace(road.encode(), b"@"), ran.status)
    z = (exe.out.replace(made.encode(), b"@"), exe.err.replace(made.encode(), b"@"), exe.status)
    if a != z:
        return "differ", difference("mivo run", a, "built", z)
    return None


def reduce(mivo, files, args, stdin, work, build, kind, deadline):
    """Drops lines of main.mivo while the same kind of finding stays, until the deadline."""
    def still(trial):
        got = examine(mivo, dict(files, **{"main.mivo": "".join(trial)}), args, stdin, work, build)
        return bool(got) and got[0] == kind
    lines = reduce_lines(files["main.mivo"].splitlines(keepends=True), still, deadline)
    return dict(files, **{"main.mivo": "".join(lines)})


def main():
    parser = argparse.ArgumentParser(prog="tools/fuzz programs")
    parser.add_argument("seconds", nargs="?", type=float, default=60)
    parser.add_argument("seed", nargs="?", type=int)
    parser.add_argument("--mivo", default=os.path.join(ROOT, "build", "cmd", "mivo", "mivo"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build-fuzz", "programs"))
    parser.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--run-only", action="store_true", help="no built programs")
    opts = parser.parse_args()
    seed = opts.seed if opts.seed is not None else int.from_bytes(os.urandom(4), "little")
    mivo = os.path.abspath(opts.mivo)
    if not os.access(mivo, os.X_OK):
        sys.exit("tools/fuzz programs: no mivo at %s" % mivo)
    seeds = corpus()
    if not seeds:
        sys.exit("tools/fuzz programs: no archives to mutate")
    print("seed %d: %d programs to mutate, %.0f s, %d jobs" % (seed, len(seeds), opts.seconds, opts.jobs),
          flush=True)
    os.makedirs(opts.out, exist_ok=True)
    # The archives whose programs run are where the roads can differ.
    runnable = [x for x in seeds if x[4]] or seeds
    donors = [x[1]["main.mivo"] for x in runnable]
    deadline = time.time() + opts.seconds
    lock = threading.Lock()
    counter = iter(range(1 << 62))
    seen, findings, tried, reached = set(), [], [0], {}
    build = not opts.run_only

    with tempfile.TemporaryDirectory(prefix="mivo-fuzz-") as scratch:
        def worker(w):
            work = os.path.join(scratch, "w%d" % w)
            while time.time() < deadline:
                with lock:
                    n = next(counter)
                # Each mutant is made from the seed and its number alone.
                rng = random.Random(seed * 1000003 + n)
                origin, files, args, stdin, _ = rng.choice(runnable if rng.random() < 0.75 else seeds)
                mutant = dict(files, **{"main.mivo": mutate(rng, files["main.mivo"], donors)})
                stages = []
                got = examine(mivo, mutant, args, stdin, work, build, stages)
                with lock:
                    tried[0] += 1
                    for st in stages:
                        reached[st] = reached.get(st, 0) + 1
                if not got:
                    continue
                kind, detail = got
                key = (kind, re.sub(r"\d+", "N", detail)[:120])
                with lock:
                    if key in seen:
                        continue
                    seen.add(key)
                small = reduce(mivo, mutant, args, stdin, work, build, kind, time.time() + 30)
                again = examine(mivo, small, args, stdin, work, build) or got
                note = "%s: %s\nfrom %s, seed %d, mutant %d" % (kind, again[1], origin, seed, n)
                text = archive_text(small, args, stdin, note)
                name = "%s-%s.txt" % (kind, hashlib.sha1(text.encode()).hexdigest()[:10])
                with open(os.path.join(opts.out, name), "w") as f:
                    f.write(text)
                with lock:
                    findings.append(name)
                    print("found %s: %s" % (os.path.join(opts.out, name), again[1][:200]), flush=True)

        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            for f in [pool.submit(worker, w) for w in range(opts.jobs)]:
                f.result()

    print("seed %d: %d mutants (%d compiled, %d compared across the roads), %d findings" %
          (seed, tried[0], reached.get("compiled", 0), reached.get("compared", 0), len(findings)),
          flush=True)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
