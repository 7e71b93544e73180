#!/usr/bin/env python3
"""Writes of standard output and standard error that fail (a full disk, a closed descriptor, a
pipe whose reader has gone): the first failed write of the output ends the run at once with its
report and status 1 (one of standard error is reported at the end), in mivo run and in a built
program, for Linux and (under wine, when it is there) for Windows, alike.

    failed_writes.py MIVO [--build]
"""
import os
import subprocess
import sys
import tempfile

WINE = "/usr/lib/wine/wine64"
FULL = "mivo: writing the output: No space left on device\n"
CLOSED = "mivo: writing the output: Bad file descriptor\n"
BROKEN = "mivo: writing the output: Broken pipe\n"

# name, program, where stdout and stderr go ("full", "closed", "broken": a pipe nobody reads,
# "head": a pipe into `head -1`, whose output is then the stdout wanted, or "pipe"), the stdout
# and stderr wanted and the status. Every case is run by mivo run and by each build.
CASES = [
    ("stdout_full", 'print("hi")\n', "full", "pipe", "", FULL, 1),
    ("stdout_closed", 'print("hi")\n', "closed", "pipe", "", CLOSED, 1),
    # More than any buffer holds, then standard error: the failed write ends the run there.
    ("stdout_full_then_stderr",
     'i: int = 0\nwhile i < 3000 {\n    print("line ${i}")\n    i = i + 1\n}\n'
     'stderr.write("after\\n")\n', "full", "pipe", "", FULL, 1),
    # Standard error after a short output: its write first lets out what was printed.
    ("stdout_full_before_stderr", 'print("hi")\nstderr.write("after\\n")\n', "full", "pipe", "",
     FULL, 1),
    ("stderr_full", 'stderr.write("lost\\n")\nprint("kept")\n', "pipe", "full", "kept\n", "", 1),
    ("empty_output", 'stdout.write("")\n', "full", "pipe", "", "", 0),
    # The failed write comes before a run-time error after it, and is what the run reports.
    ("error_after", 'print("a")\nxs: [int] = []\nprint(xs[3])\n', "full", "pipe", "", FULL, 1),
    # A reader that has gone: the failed write is reported, not ended by SIGPIPE.
    ("stdout_broken", '(1..200000).walk(i) {\n    print(i)\n}\n', "broken", "pipe", "", BROKEN,
     1),
    ("fine", 'print("hi")\n', "pipe", "pipe", "hi\n", "", 0),
    # A producer that never stops, into a reader that stops after one line: the run ends at
    # once, well inside the time-out.
    ("endless_into_head", 'i: int = 0\nwhile true {\n    print(i)\n    i = i + 1\n}\n', "head",
     "pipe", "0\n", BROKEN, 1),
    ("endless_coroutine_into_head",
     'fn produce() {\n    i: int = 0\n    while true {\n        print("line ${i}")\n'
     '        i = i + 1\n    }\n}\nspawn(produce)\nwait()\n', "head", "pipe", "line 0\n", BROKEN,
     1),
]
# How long a run may take before it counts as one that never ends.
LIMIT = 20


def stream(kind, files):
    if kind == "full":
        f = open("/dev/full", "wb")
        files.append(f)
        return f
    if kind == "closed":
        return None
    if kind == "broken":
        read, write = os.pipe()
        os.close(read)
        f = os.fdopen(write, "wb")
        files.append(f)
        return f
    return subprocess.PIPE


def run(cmd, out, err, env=None):
    files = []
    # A closed descriptor is made by the child itself: subprocess would give it /dev/null.
    close = [fd for fd, kind in ((1, out), (2, err)) if kind == "closed"]

    def prepare():
        for fd in close:
            os.close(fd)

    head = None
    if out == "head":
        head = subprocess.Popen(["head", "-1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        p = subprocess.run(cmd, stdout=head.stdin if head else stream(out, files),
                           stderr=stream(err, files), preexec_fn=prepare if close else None,
                           env=env, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return "", f"still running after {LIMIT} s", None
    finally:
        for f in files:
            f.close()
        if head:
            head.stdin.close()
    stdout = p.stdout
    if head:
        stdout = head.stdout.read()
        head.wait(timeout=LIMIT)
    return (stdout or b"").decode(), (p.stderr or b"").decode(), p.returncode


def main():
    mivo = os.path.abspath(sys.argv[1])
    build = "--build" in sys.argv[2:]
    # Windows builds run in the prefix the test run made (MIVO_WINEPREFIX), none otherwise.
    prefix = os.environ.get("MIVO_WINEPREFIX")
    wine = build and prefix and os.access(WINE, os.X_OK)
    wine_env = dict(os.environ, WINEPREFIX=prefix or "", WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
    failed = 0
    with tempfile.TemporaryDirectory() as work:
        for name, source, out, err, want_out, want_err, want_status in CASES:
            folder = os.path.join(work, name)
            os.mkdir(folder)
            with open(os.path.join(folder, "main.mivo"), "w") as f:
                f.write(source)
            os.chdir(folder)
            ways = [("mivo run", [mivo, "run", "main.mivo"], None)]
            if build:
                subprocess.run([mivo, "build", "-o", "main", "main.mivo"], check=True)
                ways.append(("built", ["./main"], None))
                # A closed descriptor means something else to wine's own start-up.
                if wine and "closed" not in (out, err):
                    subprocess.run([mivo, "build", "-target", "windows", "-o", "main.exe",
                                    "main.mivo"], check=True)
                    ways.append(("windows", [WINE, "main.exe"], wine_env))
            for way, cmd, env in ways:
                got = run(cmd, out, err, env)
                want = (want_out, want_err, want_status)
                if got != want:
                    print(f"FAIL {name} ({way}): got {got!r}, want {want!r}")
                    failed += 1
    os.chdir("/")
    if failed:
        sys.exit(1)
    print(f"{len(CASES)} cases agree")


if __name__ == "__main__":
    main()
