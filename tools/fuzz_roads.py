"""What the program fuzzers share: running one road of a program in a folder of its own under
limits, the messages that mark a fault of the toolchain, the findings' archive text, and the
reducer that drops lines while a finding stays."""
import os
import re
import signal
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NO_NEWLINE = "\n\\ (no newline at end)\n"

MEMORY = 3 << 30     # address space of every process
OUTPUT = 16 << 20    # the most a run may write into a file

# Side by side, the compilers spend much of their time taking page faults for the heap;
# huge pages for malloc halve them and make a run about a quarter faster.
os.environ.setdefault("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1")


class Outcome:
    def __init__(self, out=b"", err=b"", status=0, timed_out=False):
        self.out, self.err, self.status, self.timed_out = out, err, status, timed_out

    def crashed(self):
        return self.status < 0 and not self.timed_out

    def text(self):
        return self.err.decode("utf-8", "replace")


# The limits are set by a shell that then becomes the command: setting them in the child
# from Python is not safe beside the worker threads.
LIMITS = 'ulimit -v %d; ulimit -f %d; ulimit -c 0; trap "" XFSZ; exec "$0" "$@"' % (
    MEMORY >> 10, OUTPUT >> 9)


def run(cmd, folder, seconds, stdin=None, env=None, memory=True):
    """Runs cmd in folder; wine maps more address space than the limit allows, so it goes
    without (memory=False)."""
    out_path, err_path = os.path.join(folder, ".out"), os.path.join(folder, ".err")
    limits = LIMITS if memory else LIMITS.replace("ulimit -v %d; " % (MEMORY >> 10), "")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        # Too much output is a failed write, reported alike by both roads, not a signal.
        p = subprocess.Popen(["sh", "-c", limits] + cmd, cwd=folder, stdout=out, stderr=err,
                             stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                             start_new_session=True,
                             env=dict(os.environ, **env) if env else None)
        timed_out = False
        try:
            if stdin is not None:
                try:
                    p.stdin.write(stdin.encode())
                    p.stdin.close()
                except BrokenPipeError:
                    pass
            p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            timed_out = True
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    with open(out_path, "rb") as f:
        o = f.read()
    with open(err_path, "rb") as f:
        e = f.read()
    os.remove(out_path)
    os.remove(err_path)
    return Outcome(o, e, p.returncode, timed_out)


INTERNAL = re.compile(r"^(mivo: )?(ir|codegen|vm|asm|link|build): ", re.M)
# What a build refuses on purpose: a program the native side can't make yet.
UNBUILT = re.compile(r"unsupported op|isn't available|is not available|unknown runtime routine co_")
OUT_OF_MEMORY = b"runtime error: out of memory"


def place(folder, files):
    os.makedirs(folder)
    for name, body in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(body)


def difference(first, a, second, z):
    """What differs between two (stdout, stderr, status) triples, or ""."""
    what = []
    for name, x, y in (("stdout", a[0], z[0]), ("stderr", a[1], z[1]), ("status", a[2], z[2])):
        if x != y:
            what.append("%s: %s %r, %s %r" % (name, first, str(x)[:200], second, str(y)[:200]))
    return "; ".join(what)


def reduce_lines(lines, still, deadline):
    """Drops chunks of lines, halving the chunk, while still(lines) holds, until the deadline."""
    chunk = max(1, len(lines) // 2)
    while chunk >= 1 and time.time() < deadline:
        i, smaller = 0, False
        while i < len(lines) and time.time() < deadline:
            trial = lines[:i] + lines[i + chunk:]
            if trial and still(trial):
                lines, smaller = trial, True
                continue
            i += chunk
        if not smaller:
            chunk //= 2
    return lines


def archive_text(files, args, stdin, note):
    parts = ["-- note --\n" + note.rstrip("\n") + "\n"]
    for name, body in sorted(files.items(), key=lambda kv: kv[0] != "main.mivo"):
        parts.append("-- %s --\n%s" % (name, body if body.endswith("\n") else body + "\n"))
    if args:
        parts.append("-- args --\n" + "\n".join(args) + "\n")
    if stdin is not None:
        parts.append("-- stdin --\n" + stdin + ("" if stdin.endswith("\n") else NO_NEWLINE))
    return "".join(parts)
