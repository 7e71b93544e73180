#!/usr/bin/env python3
"""Writes random well-typed Mivo programs (tools/fuzz_gen.py) and runs each on every road:
`mivo run`, built, built with -memcheck, built with MIVO_NOVSTACK=1 and, for every Nth program,
built for Windows and run under wine. Standard output, standard error and the status must agree
byte for byte with `mivo run`; a crash, a hang of the compiler, an internal error ("ir: ...",
"codegen: ...") or a program the compiler refuses (a fault of the generator) is a finding too.
Each finding is cut down to a short program and kept as an archive in the findings folder.

    tools/fuzz generate [SECONDS] [SEED] [--count N] [--jobs N] [--windows-every N]
                        [--faults NAME,...] [--coverage] [--mivo PATH] [--out DIR]

Program n of seed s is the same program on every machine. With --count, programs 0 to N-1 are
run (SECONDS still bounds the run); without a seed a fresh one is taken and printed. --faults
writes the features that KNOWN_FAULTS of fuzz_gen.py leaves out. --coverage counts the IR ops
and runtime routines that the programs reach against those of the archives' programs. The
status is 1 when anything was found.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fuzz_gen import KNOWN_FAULTS, program  # noqa: E402
from fuzz_roads import (INTERNAL, OUT_OF_MEMORY, ROOT, archive_text, difference, place,  # noqa: E402
                        reduce_lines, run)

BUILD_SECONDS = 30
RUN_SECONDS = 10
WINE = "/usr/lib/wine/wine64"
# What the compiler says about a program it refuses: the position and a message.
REFUSED = re.compile(r"^main\.mivo:\d+:\d+: (?!runtime error)(?!error \d)", re.M)

ROADS = ("built", "memcheck", "novstack", "windows")


def build(mivo, folder, road):
    cmd = [mivo, "build"]
    env = None
    if road == "memcheck":
        cmd.append("-memcheck")
    elif road == "novstack":
        env = {"MIVO_NOVSTACK": "1"}
    elif road == "windows":
        cmd += ["-target", "windows"]
    return run(cmd + ["-o", "prog.exe" if road == "windows" else "prog", "main.mivo"], folder,
               BUILD_SECONDS, env=env)


def run_wine(folder):
    env = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "LANG": "C.UTF-8"}
    got = None
    # Under load wine now and then fails before the program starts, writing nothing.
    for _ in range(3):
        got = run([WINE, "prog.exe"], folder, RUN_SECONDS * 6, env=env, memory=False)
        if got.timed_out or got.status == 0 or got.out or got.err:
            break
        time.sleep(0.2)
    return got


def examine(mivo, source, work, roads, tally=None):
    """The findings of one program as a list of (kind, detail); tally, when given, counts
    the roads the program ran on."""
    tally = collections.Counter() if tally is None else tally
    shutil.rmtree(work, ignore_errors=True)
    files = {"main.mivo": source}
    road = os.path.join(work, "run")
    place(road, files)
    ran = run([mivo, "run", "main.mivo"], road, RUN_SECONDS)
    tally["generated"] += 1
    if ran.crashed():
        return [("crash-run", "mivo run: signal %d" % -ran.status)]
    if INTERNAL.search(ran.text()):
        return [("internal-run", ran.text().strip()[:300])]
    if ran.status != 0 and REFUSED.search(ran.text()):
        return [("refused", ran.text().strip()[:300])]
    tally["compiled"] += 1
    if ran.timed_out:
        tally["slow"] += 1
    else:
        tally["run"] += 1
    want = (ran.out, ran.err, ran.status)
    found = []
    for name in roads:
        folder = os.path.join(work, name)
        place(folder, files)
        b = build(mivo, folder, name)
        if b.timed_out:
            found.append(("hang-" + name, "mivo build took more than %d s" % BUILD_SECONDS))
            continue
        if b.crashed():
            found.append(("crash-build-" + name, "mivo build: signal %d" % -b.status))
            continue
        if b.status != 0:
            kind = "internal-" if INTERNAL.search(b.text()) else "build-failed-"
            found.append((kind + name, b.text().strip()[:300]))
            continue
        got = run_wine(folder) if name == "windows" else run(["./prog"], folder, RUN_SECONDS)
        if got.crashed():
            found.append(("crash-" + name, "signal %d" % -got.status))
            continue
        if got.timed_out and not ran.timed_out:
            # Built code outruns the interpreter: a road that runs out of time where mivo run
            # ended is a hang of its own.
            found.append(("hang-" + name, "ran past %d s; mivo run ended" % RUN_SECONDS))
            continue
        if ran.timed_out:
            continue
        tally[name] += 1
        if OUT_OF_MEMORY in ran.err or OUT_OF_MEMORY in got.err:
            continue  # where memory ends depends on each road's own use of it
        have = (got.out, got.err, got.status)
        if have != want:
            found.append(("differ-" + name, difference("mivo run", want, name, have)))
    return found


def blocks(lines):
    """The (start, end) line ranges of the blocks, innermost last."""
    out, stack = [], []
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("}") and stack:
            start = stack.pop()
            if not s.endswith("{"):
                out.append((start, i + 1))
        if s.endswith("{"):
            if s.startswith("}"):
                stack.append(i)
            else:
                stack.append(i)
    return out


def message(detail):
    """A compiler's message without its position and the program's own names and numbers."""
    return re.sub(r"[a-z]*\d+", "N", re.sub(r"^main\.mivo:\d+:\d+: ", "", detail))


def shrink(mivo, source, work, kind, detail, deadline):
    """Drops whole blocks, then lines, while the program keeps the same kind of finding (and,
    for a refusal or an internal error, the same message)."""
    road = kind.rsplit("-", 1)[-1]
    roads = [road] if road in ROADS else []
    same = kind.startswith(("refused", "internal", "build-failed"))

    def still(trial):
        got = examine(mivo, "".join(trial), work, roads)
        return any(k == kind and (not same or message(d) == message(detail)) for k, d in got)

    lines = source.splitlines(keepends=True)
    # Whole blocks first, the last first, so that the ranges of those before stay right.
    for start, end in sorted(blocks(lines), reverse=True):
        if time.time() >= deadline:
            break
        if end <= len(lines) and still(lines[:start] + lines[end:]):
            lines = lines[:start] + lines[end:]
    return "".join(reduce_lines(lines, still, deadline))


def outputs(mivo, source, work, roads):
    """The outputs of each road, for the finding's note."""
    shutil.rmtree(work, ignore_errors=True)
    files = {"main.mivo": source}
    text = []
    folder = os.path.join(work, "run")
    place(folder, files)
    got = run([mivo, "run", "main.mivo"], folder, RUN_SECONDS)
    text.append("mivo run: status %d, stdout %r, stderr %r" % (got.status, got.out[:600], got.err[:600]))
    for name in roads:
        folder = os.path.join(work, name)
        place(folder, files)
        if build(mivo, folder, name).status != 0:
            continue
        got = run_wine(folder) if name == "windows" else run(["./prog"], folder, RUN_SECONDS)
        text.append("%s: status %d, stdout %r, stderr %r" % (name, got.status, got.out[:600], got.err[:600]))
    return "\n".join(text)


# ---- Coverage: the IR ops and runtime routines that programs reach

OP = re.compile(r"^\s*\d+\s+([A-Z][A-Z0-9_]+)\b", re.M)
ROUTINE = re.compile(r"^(mivo_[a-z0-9_]+):", re.M)


def family(routine):
    """A runtime routine's name without what one program's types and constants add to it."""
    if re.match(r"^mivo_f_[0-9a-f]+$", routine):
        return "mivo_f_N"   # a float constant
    name = re.sub(r"\d+", "N", routine)
    m = re.match(r"mivo_(rel|show|show_top|to_json|from_json|jt|conv_to_N)_([a-z]+)", name)
    if m:
        return "mivo_%s_%s" % (m.group(1), m.group(2))
    return re.sub(r"_[a-z]N$", "", name)


def reached(mivo, folder):
    ops, routines = set(), set()
    got = run([mivo, "ir", "main.mivo"], folder, BUILD_SECONDS)
    if got.status == 0:
        ops.update(OP.findall(got.out.decode("utf-8", "replace")))
        got = run([mivo, "asm", "main.mivo"], folder, BUILD_SECONDS)
        routines.update(family(r) for r in ROUTINE.findall(got.out.decode("utf-8", "replace"))
                        if not r.startswith("mivo_fn"))
    return ops, routines


def archive_coverage(mivo, scratch):
    """What the runnable archives of tests/programs reach."""
    from fuzz_programs import corpus
    ops, routines = set(), set()
    for i, (_, files, _, _, runs) in enumerate(corpus()):
        if not runs:
            continue
        folder = os.path.join(scratch, "a%d" % i)
        place(folder, files)
        o, r = reached(mivo, folder)
        ops |= o
        routines |= r
        shutil.rmtree(folder, ignore_errors=True)
    return ops, routines


def main():
    parser = argparse.ArgumentParser(prog="tools/fuzz generate")
    parser.add_argument("seconds", nargs="?", type=float, default=60)
    parser.add_argument("seed", nargs="?", type=int)
    parser.add_argument("--count", type=int, help="run programs 0 to N-1 of the seed")
    parser.add_argument("--mivo", default=os.path.join(ROOT, "build", "cmd", "mivo", "mivo"))
    parser.add_argument("--out", default=os.path.join(ROOT, "build-fuzz", "generate"))
    parser.add_argument("--jobs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--windows-every", type=int, default=20,
                        help="build every Nth program for Windows too (0: none)")
    parser.add_argument("--faults", default="",
                        help="known-fault features to write anyway (NAME,... or all)")
    parser.add_argument("--coverage", action="store_true")
    parser.add_argument("--reduce-seconds", type=float, default=120)
    opts = parser.parse_args()
    seed = opts.seed if opts.seed is not None else int.from_bytes(os.urandom(4), "little")
    faults = sorted(KNOWN_FAULTS) if opts.faults == "all" else [f for f in opts.faults.split(",") if f]
    unknown = set(faults) - KNOWN_FAULTS
    if unknown:
        sys.exit("tools/fuzz generate: no known fault %s (there are %s)" %
                 (", ".join(sorted(unknown)), ", ".join(sorted(KNOWN_FAULTS))))
    mivo = os.path.abspath(opts.mivo)
    if not os.access(mivo, os.X_OK):
        sys.exit("tools/fuzz generate: no mivo at %s" % mivo)
    windows = opts.windows_every > 0 and os.access(WINE, os.X_OK)
    os.makedirs(opts.out, exist_ok=True)
    # One prefix for the whole run: the test run's own when it gives one, else one of the
    # findings folder's, kept up by the test run's keeper while this runs.
    own_prefix = windows and not os.environ.get("MIVO_WINEPREFIX")
    if windows:
        os.environ["WINEPREFIX"] = os.environ.get("MIVO_WINEPREFIX") or os.path.join(
            os.path.abspath(opts.out), "wine-prefix")
    if own_prefix:
        subprocess.run(["sh", os.path.join(ROOT, "tests", "wine_prefix.sh"), os.path.dirname(WINE)])
    print("seed %d: %s, %d jobs%s" % (seed, "%d programs" % opts.count if opts.count else
                                      "%.0f s" % opts.seconds, opts.jobs,
                                      ", known faults written: " + ",".join(faults) if faults else ""),
          flush=True)
    deadline = time.time() + opts.seconds
    lock = threading.Lock()
    counter = iter(range(opts.count if opts.count else 1 << 62))
    tally = collections.Counter()
    seen, findings = set(), []
    ops, routines = collections.Counter(), collections.Counter()
    lengths = []
    started = time.time()

    with tempfile.TemporaryDirectory(prefix="mivo-generate-") as scratch:
        def worker(w):
            work = os.path.join(scratch, "w%d" % w)
            while time.time() < deadline:
                with lock:
                    n = next(counter, None)
                if n is None:
                    return
                source = program(seed * 1000003 + n, faults)
                roads = ["built", "memcheck", "novstack"]
                if windows and n % opts.windows_every == 0:
                    roads.append("windows")
                mine = collections.Counter()
                got = examine(mivo, source, work, roads, mine)
                if opts.coverage and mine["compiled"]:
                    o, r = reached(mivo, os.path.join(work, "run"))
                    with lock:
                        ops.update(o)
                        routines.update(r)
                with lock:
                    tally.update(mine)
                    lengths.append(source.count("\n"))
                for kind, detail in got:
                    key = (kind, re.sub(r"\d+", "N", detail)[:100])
                    with lock:
                        if key in seen:
                            tally["repeat findings"] += 1
                            continue
                        seen.add(key)
                    small = shrink(mivo, source, work, kind, detail, time.time() + opts.reduce_seconds)
                    shown = outputs(mivo, small, work, [r for r in roads if kind.endswith(r)])
                    note = "%s: %s\nseed %d, program %d (%d lines, reduced to %d)\n%s" % (
                        kind, detail, seed, n, source.count("\n"), small.count("\n"), shown)
                    text = archive_text({"main.mivo": small}, [], None, note)
                    name = "%s-%s.txt" % (kind, hashlib.sha1(text.encode()).hexdigest()[:10])
                    with open(os.path.join(opts.out, name), "w") as f:
                        f.write(text)
                    with open(os.path.join(opts.out, name[:-4] + ".whole.mivo"), "w") as f:
                        f.write(source)
                    with lock:
                        findings.append(name)
                        print("found %s: %s" % (os.path.join(opts.out, name), detail[:200]), flush=True)

        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            for f in [pool.submit(worker, w) for w in range(opts.jobs)]:
                f.result()

        if opts.coverage:
            # The archives' figures change only with the toolchain: kept beside the findings.
            st = os.stat(mivo)
            cache = os.path.join(opts.out, "archive-coverage-%d-%d.json" % (st.st_mtime_ns, st.st_size))
            if os.path.exists(cache):
                with open(cache) as f:
                    a_ops, a_routines = (set(x) for x in json.load(f))
            else:
                a_ops, a_routines = archive_coverage(mivo, scratch)
                with open(cache, "w") as f:
                    json.dump([sorted(a_ops), sorted(a_routines)], f)
            print("coverage: IR ops %d reached (archives %d, both %d, only here: %s)" % (
                len(ops), len(a_ops), len(set(ops) & a_ops), " ".join(sorted(set(ops) - a_ops)) or "none"))
            print("coverage: runtime routines %d reached (archives %d, both %d, only here: %s)" % (
                len(routines), len(a_routines), len(set(routines) & a_routines),
                " ".join(sorted(set(routines) - a_routines)) or "none"))
            print("coverage: ops the archives reach and these programs do not: %s" %
                  " ".join(sorted(a_ops - set(ops))))
            print("coverage: routines the archives reach and these programs do not (%d): %s" % (
                len(a_routines - set(routines)), " ".join(sorted(a_routines - set(routines)))))

    if own_prefix:
        subprocess.run(["sh", os.path.join(ROOT, "tests", "wine_prefix.sh"), os.path.dirname(WINE), "end"])
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    lengths.sort()
    print("seed %d: %d programs (median %d lines), %d compiled, %d ran to their end in mivo run "
          "(%d too slow); compared: built %d, -memcheck %d, MIVO_NOVSTACK %d, windows %d; "
          "%d findings (%d repeats); %.0f s, %.0f s CPU" % (
              seed, tally["generated"], lengths[len(lengths) // 2] if lengths else 0,
              tally["compiled"], tally["run"], tally["slow"], tally["built"], tally["memcheck"],
              tally["novstack"], tally["windows"], len(findings), tally["repeat findings"],
              time.time() - started, cpu.ru_utime + cpu.ru_stime), flush=True)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
