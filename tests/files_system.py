#!/usr/bin/env python3
"""Files, handles and folders against the real system, in mivo run: a full disk, long names,
links, locks held by another process, permission errors as another user, pipes and /proc,
whole-file writes that fail half way, file times around 1970, and path patterns against a
model and Python's glob. With --built the same programs run as built executables.

    files_system.py MIVO [--built]
"""
import fcntl
import glob as pyglob
import os
import random
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import need  # noqa: E402

MIVO = os.path.abspath(sys.argv[1])
BUILT = "--built" in sys.argv[2:]
failures = []


def run(work, source, user=None, limits=None, timeout=60, env=None):
    """Runs source as main.mivo in work, or its executable built outside work; gives
    (status, stdout, stderr)."""
    path = os.path.join(work, "main.mivo")
    with open(path, "w") as f:
        f.write(source)
    os.chmod(path, 0o644)
    cmd = [MIVO, "run", "main.mivo"]
    if BUILT:
        exe = os.path.join(tempfile.mkdtemp(prefix="mivo-built-"), "main")
        b = subprocess.run([MIVO, "build", "main.mivo", "-o", exe], cwd=work, capture_output=True,
                           text=True, timeout=timeout)
        if b.returncode != 0:
            return b.returncode, b.stdout, b.stderr
        os.chmod(os.path.dirname(exe), 0o755)
        cmd = [exe]
    if user:
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd

    def prepare():
        if limits:
            limits()

    r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=timeout,
                       preexec_fn=prepare, env=env)
    return r.returncode, r.stdout, r.stderr


def check(name, got, want):
    if got != want:
        failures.append("%s:\n  want %r\n  got  %r" % (name, want, got))


def fresh():
    d = tempfile.mkdtemp(prefix="mivo-files-")
    os.chmod(d, 0o777)
    return d


def leftovers(folder):
    return [n for n in os.listdir(folder) if ".mivo-" in n]


# ---- Full disks: /dev/full, a small tmpfs, and a file size limit.
def full_disks():
    w = fresh()
    _, out, _ = run(w, '''e: error = nil
try e {
    file("/dev/full").write("x")
}
print(e)
try e {
    file("/dev/full").add("x")
}
print(e)
h: handle = file("/dev/full").open()
try e {
    h.write(0, "x")
}
print(e)
''')
    check("/dev/full", out, "error 9: cannot write /dev/full: the disk is full\n"
          "error 9: cannot add to /dev/full: the disk is full\n"
          "error 9: cannot write /dev/full: the disk is full\n")

    old = "old contents\n" * 100
    program = 'piece: str = "%s"\n' % ("x" * 1000) + '''big: str = ""
(1..200).walk(i) {
    big = "${big}${piece}"
}
e: error = nil
try e {
    file("keep.txt").write(big)
}
print(e)
print(file("keep.txt").size())
'''

    # A small tmpfs, where the system lets us mount one.
    mnt = fresh()
    if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mnt],
                      capture_output=True).returncode == 0:
        try:
            with open(os.path.join(mnt, "keep.txt"), "w") as f:
                f.write(old)
            _, out, err = run(mnt, program)
            check("tmpfs full", out,
                  "error 9: cannot write keep.txt: the disk is full\n%d\n" % len(old))
            check("tmpfs old contents", open(os.path.join(mnt, "keep.txt")).read(), old)
            check("tmpfs temporaries", leftovers(mnt), [])
            # Moves between two file systems copy and then delete.
            os.unlink(os.path.join(mnt, "keep.txt"))
            with open(os.path.join(w, "moving.txt"), "w") as f:
                f.write("moving")
            os.makedirs(os.path.join(w, "movingdir", "inner"))
            with open(os.path.join(w, "movingdir", "inner", "x.txt"), "w") as f:
                f.write("x")
            _, out, err = run(w, '''file("moving.txt").move(folder("%s"))
folder("movingdir").move(folder("%s/moved"))
print(file("moving.txt").exists())
print(folder("movingdir").exists())
print(folder("%s").find("**"))
''' % (mnt, mnt, mnt))
            check("moves across devices", out + err,
                  'false\nfalse\n[file("%s/main.mivo"), file("%s/moved/inner/x.txt"), '
                  'file("%s/moving.txt")]\n' % (mnt, mnt, mnt))
        finally:
            subprocess.run(["umount", mnt])
    else:
        need.missing("no tmpfs could be mounted here (that takes root); the file size limit stands in")

    # A file size limit makes the write fail half way on any file system.
    with open(os.path.join(w, "keep.txt"), "w") as f:
        f.write(old)

    def limit():
        import resource
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    _, out, err = run(w, program, limits=limit)
    check("size limit", out, "error 9: cannot write keep.txt: error 27\n%d\n" % len(old))
    check("size limit old contents", open(os.path.join(w, "keep.txt")).read(), old)
    check("size limit temporaries", leftovers(w), [])


# ---- A replaced file keeps its mode and owner; a link's target is written through the link.
def replacing():
    w = fresh()
    p = os.path.join(w, "mode.txt")
    with open(p, "w") as f:
        f.write("old")
    os.chmod(p, 0o640)
    root = os.geteuid() == 0
    if root:
        os.chown(p, 65534, 65534)
    target = os.path.join(w, "target.txt")
    with open(target, "w") as f:
        f.write("old")
    os.symlink("target.txt", os.path.join(w, "link.txt"))
    _, out, err = run(w, '''file("mode.txt").write("new")
file("link.txt").write("through")
print(file("mode.txt").read())
''')
    check("replace output", out + err, "new\n")
    st = os.stat(p)
    check("replace mode", oct(stat.S_IMODE(st.st_mode)), oct(0o640))
    if root:
        check("replace owner", (st.st_uid, st.st_gid), (65534, 65534))
    check("link stays a link", os.path.islink(os.path.join(w, "link.txt")), True)
    check("link target", open(target).read(), "through")
    check("replace temporaries", leftovers(w), [])


# ---- Names the system refuses, and a file where a folder is wanted.
def names():
    w = fresh()
    long = "n" * 256
    with open(os.path.join(w, "afile"), "w") as f:
        f.write("x")
    _, out, err = run(w, '''long: str = "%s"
e: error = nil
try e {
    file(long).write("a")
}
print(e.message == "cannot write ${long}: error 36")
try e {
    print(file(long).read())
}
print(e.message == "cannot read ${long}: error 36")
try e {
    print(file("afile/x").read())
}
print(e)
try e {
    file("afile/x").write("x")
}
print(e)
print(folder("afile/x").exists())
''' % long)
    check("names", out + err, "true\ntrue\nerror 8: file not found: afile/x\n"
          "error 9: cannot write afile/x: the folder does not exist\nfalse\n")


# ---- Links: clear removes links and never what they point to; copies follow links but not
# a loop; a copy onto a link replaces the link; find follows links for wild parts, not **.
def links():
    w = fresh()
    outside = os.path.join(w, "outside")
    os.makedirs(os.path.join(outside, "kept"))
    with open(os.path.join(outside, "kept", "file.txt"), "w") as f:
        f.write("kept")
    box = os.path.join(w, "box")
    os.makedirs(os.path.join(box, "sub"))
    os.symlink(outside, os.path.join(box, "to_folder"))
    os.symlink(os.path.join(outside, "kept", "file.txt"), os.path.join(box, "to_file"))
    os.symlink(outside, os.path.join(box, "sub", "deeper"))
    os.symlink("nowhere", os.path.join(box, "dangling"))

    tree = os.path.join(w, "tree")
    os.makedirs(os.path.join(tree, "real"))
    with open(os.path.join(tree, "real", "b.csv"), "w") as f:
        f.write("b")
    os.symlink("real", os.path.join(tree, "linked"))
    os.symlink("..", os.path.join(tree, "real", "up"))

    with open(os.path.join(w, "a.txt"), "w") as f:
        f.write("source")
    os.symlink(os.path.join(outside, "kept", "file.txt"), os.path.join(w, "dest.txt"))
    _, out, err = run(w, '''print(folder("tree").find("*/b.csv"))
print(folder("tree").find("**/b.csv"))
e: error = nil
try e {
    folder("tree").copy(folder("copied"))
}
print(e)
print(folder("copied").exists())
file("a.txt").copy(file("dest.txt"))
print(file("dest.txt").read())
folder("box").clear()
print(folder("box").files())
print(folder("box").folders())
''')
    # Which way into the loop comes first is the order of the listing.
    out = out.replace("tree/linked/up", "tree/LOOP/up").replace("tree/real/up", "tree/LOOP/up")
    check("links", out + err,
          '[file("tree/linked/b.csv"), file("tree/real/b.csv")]\n'
          '[file("tree/real/b.csv")]\n'
          "error 9: cannot copy folder tree/LOOP/up: too deep (a link that loops?)\n"
          "false\nsource\n[]\n[]\n")
    check("clear kept the outside", open(os.path.join(outside, "kept", "file.txt")).read(), "kept")
    check("copy replaced the link", os.path.islink(os.path.join(w, "dest.txt")), False)
    check("copy left the link's target", open(os.path.join(outside, "kept", "file.txt")).read(),
          "kept")
    check("copy temporaries", leftovers(w), [])

    # A folder swapped for a link to the outside while clear runs is never followed.
    race = os.path.join(w, "race")
    victim = os.path.join(w, "victim")
    os.makedirs(victim)
    with open(os.path.join(victim, "precious.txt"), "w") as f:
        f.write("precious")
    stop = threading.Event()

    def swap():
        d = os.path.join(race, "d")
        while not stop.is_set():
            try:
                os.makedirs(os.path.join(d, "x"), exist_ok=True)
                os.rename(d, d + ".aside")
                os.symlink(victim, d)
                os.unlink(d)
                os.rename(d + ".aside", d)
            except OSError:
                pass

    os.makedirs(race)
    t = threading.Thread(target=swap)
    t.start()
    try:
        run(w, '''n: int = 0
e: error = nil
while n < 300 {
    try e {
        folder("race").clear()
    }
    n = n + 1
}
''')
    finally:
        stop.set()
        t.join()
    check("race kept the outside", os.path.exists(os.path.join(victim, "precious.txt")), True)


# ---- Locks held by another process with open-file-description locks.
def locks():
    w = fresh()
    p = os.path.join(w, "locked.bin")
    with open(p, "wb") as f:
        f.write(b"\0" * 100)
    fd = os.open(p, os.O_RDWR)
    try:
        lock = struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 10, 0)
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
        _, out, err = run(w, '''h: handle = file("locked.bin").open()
print(h.share(0, 1))
print(h.own(5, 10))
print(h.own(20, 5))
print(h.share(10, 5))
h.release(0, 5)
h.close()
''')
        check("locks", out + err, "false\nfalse\ntrue\ntrue\n")
    finally:
        os.close(fd)


# ---- Permission errors, as a user who owns nothing here (which takes root to become).
def permissions():
    if os.geteuid() != 0:
        need.missing("not root, so the permission errors are not tried")
        return
    w = fresh()
    closed = os.path.join(w, "closed")
    os.makedirs(os.path.join(closed, "inner"))
    os.chmod(closed, 0o755)
    for name, mode in [("readable.txt", 0o644), ("secret.txt", 0o600)]:
        p = os.path.join(closed, name)
        with open(p, "w") as f:
            f.write("root's")
        os.chmod(p, mode)
    with open(os.path.join(closed, "inner", "x.txt"), "w") as f:
        f.write("x")
    handles = '''h: handle = file("closed/readable.txt").open()
print(h.read(0, 6))
print(h.share(0, 1))
try e {
    h.write(0, "x")
}
print(e)
try e {
    h.cut(0)
}
print(e)
'''
    handled = ("root's\ntrue\n"
               "error 9: cannot write closed/readable.txt: permission denied\n"
               "error 9: cannot cut closed/readable.txt: permission denied\n")
    _, out, err = run(w, '''e: error = nil
try e {
    file("closed/readable.txt").write("mine")
}
print(e)
try e {
    print(file("closed/secret.txt").read())
}
print(e)
''' + handles + '''try e {
    folder("closed/new").make()
}
print(e)
try e {
    file("closed/readable.txt").delete()
}
print(e)
try e {
    folder("closed").clear()
}
print(e)
try e {
    file("closed/readable.txt").copy(file("closed/copy.txt"))
}
print(e)
try e {
    folder("closed/inner").copy(folder("closed/copied"))
}
print(e)
try e {
    folder("closed").copy(folder("mine"))
}
print(e)
print(folder("mine").exists())
try e {
    file("closed/readable.txt").mode("777")
}
print(e)
''', user="nobody")
    check("permissions", out + err,
          "error 9: cannot write closed/readable.txt: permission denied\n"
          "error 9: cannot read closed/secret.txt: permission denied\n" + handled +
          "error 9: cannot make folder closed/new: permission denied\n"
          "error 9: cannot delete closed/readable.txt: permission denied\n"
          "error 9: cannot delete file closed/readable.txt: permission denied\n"
          "error 9: cannot copy file closed/readable.txt to closed/copy.txt: permission denied\n"
          "error 9: cannot copy folder closed/inner to closed/copied: permission denied\n"
          "error 9: cannot copy file closed/secret.txt to mine/secret.txt: permission denied\n"
          "false\n"
          "error 9: cannot set the permissions of closed/readable.txt: permission denied\n")
    check("permissions left no temporary", leftovers(w), [])
    check("permissions left the files", sorted(os.listdir(closed)),
          ["inner", "readable.txt", "secret.txt"])


# ---- A whole-file write asks the file itself, though a rename would never ask it.
def read_only_files():
    if os.geteuid() != 0:
        need.missing("not root, so the read-only files are not tried as another user")
        return
    w = fresh()
    for name, mode in [("ro.txt", 0o444), ("rw.txt", 0o640)]:
        p = os.path.join(w, name)
        with open(p, "w") as f:
            f.write("a")
        os.chown(p, 65534, 65534)
        os.chmod(p, mode)
    _, out, err = run(w, '''e: error = nil
try e {
    file("ro.txt").write("b")
}
print(e)
file("rw.txt").write("b")
print(file("ro.txt").read())
print(file("rw.txt").read())
''', user="nobody")
    check("read-only file", out + err,
          "error 9: cannot write ro.txt: permission denied\na\nb\n")
    for name, mode in [("ro.txt", 0o444), ("rw.txt", 0o640)]:
        check("mode of " + name, stat.S_IMODE(os.stat(os.path.join(w, name)).st_mode), mode)
    check("read-only file left no temporary", leftovers(w), [])


# ---- Pipes, devices and /proc have no size to trust.
def unsized():
    w = fresh()
    fifo = os.path.join(w, "fifo")
    os.mkfifo(fifo)
    size = 3 * 1024 * 1024

    def feed():
        with open(fifo, "wb") as f:
            try:
                f.write(b"y" * size)
            except BrokenPipeError:
                pass

    # One writer per run, so that the two reads never share one stream.
    for source, want in [('print(len(file("fifo").read()))\n', "%d\n" % size),
                         ('h: handle = file("fifo").open()\nprint(len(h.read(0, 2097152)))\n'
                          'h.close()\n', "2097152\n")]:
        t = threading.Thread(target=feed)
        t.start()
        _, out, err = run(w, source, timeout=20)
        t.join(timeout=10)
        check("unsized read of a pipe", out + err, want)
    _, out, err = run(w, 'print(len(file("/proc/self/status").read()) > 0)\n')
    check("unsized read of /proc", out + err, "true\n")


# ---- A copy takes its temporary name from the system, never from the program's generator.
def copy_random():
    if BUILT:
        return
    w = fresh()
    with open(os.path.join(w, "main.mivo"), "w") as f:
        f.write('file("a.txt").copy(file("b.txt"))\nfolder("d").copy(folder("e"))\n')
    listing = subprocess.run([MIVO, "ir", "main.mivo"], cwd=w, capture_output=True,
                             text=True).stdout
    check("copy uses no generator", "RNG" in listing or "random.mivo" in listing, False)


# ---- File times around 1970: a time in the last 4.096 seconds before it is a time, not a
# failure, and one set there reads back the same.
def times():
    w = fresh()
    shown = {}
    for name, ms in [("a", -1), ("b", -4096), ("c", -4097), ("d", -999), ("e", 0)]:
        p = os.path.join(w, name)
        with open(p, "w") as f:
            f.write(name)
        os.utime(p, ns=(0, ms * 1000000))
        shown[name] = ms
    zone = dict(os.environ, TZ="UTC")
    _, out, err = run(w, '''["a", "b", "c", "d", "e"].walk(n) {
    print(file(n).modified())
}
when: datetime = convert("1969-12-31 23:59:58.001")
file("e").modified(when)
print(file("e").modified())
''', env=zone)
    check("times around 1970", out + err,
          "1969-12-31 23:59:59.999\n1969-12-31 23:59:55.904\n1969-12-31 23:59:55.903\n"
          "1969-12-31 23:59:59.001\n1970-01-01 00:00:00\n1969-12-31 23:59:58.001\n")
    st = os.stat(os.path.join(w, "e"))
    check("time set before 1970", st.st_mtime_ns, -1999 * 1000000)
    check("access time kept", st.st_atime_ns, 0)


# ---- Patterns: the model below follows the rules as written, by plain recursion; Python's
# glob is the outside check for find.
def m_closing(p, i):
    k = i + 1
    if k < len(p) and p[k] == "!":
        k += 1
    if k < len(p) and p[k] == "]":
        k += 1
    while k < len(p):
        if p[k] == "]":
            return k
        k += 1
    return 0


def m_inset(p, a, b, c):
    neg = a < b and p[a] == "!"
    k = a + 1 if neg else a
    found = False
    while k < b:
        if k + 2 < b and p[k + 1] == "-":
            found = found or (p[k] <= c <= p[k + 2])
            k += 3
        else:
            found = found or c == p[k]
            k += 1
    return found != neg


def m_glob(p, i, s, j):
    while i < len(p):
        c = p[i]
        if c == "*":
            while i < len(p) and p[i] == "*":
                i += 1
            if i == len(p):
                return True
            return any(m_glob(p, i, s, k) for k in range(j, len(s) + 1))
        if j == len(s):
            return False
        if c == "?":
            i += 1
            j += 1
            continue
        if c == "[":
            end = m_closing(p, i)
            if end:
                if not m_inset(p, i + 1, end, s[j]):
                    return False
                i = end + 1
                j += 1
                continue
        if c != s[j]:
            return False
        i += 1
        j += 1
    return j == len(s)


def m_one(part, n):
    if n.startswith(".") and not part.startswith("."):
        return False
    return m_glob(part, 0, n, 0)


def m_pieces(s):
    return [x for x in s.split("/") if x not in ("", ".")]


def m_along(p, i, n, j):
    if i == len(p):
        return j == len(n)
    if p[i] == "**":
        for k in range(j, len(n) + 1):
            if m_along(p, i + 1, n, k):
                return True
            if k < len(n) and n[k].startswith("."):
                return False
        return False
    return j < len(n) and m_one(p[i], n[j]) and m_along(p, i + 1, n, j + 1)


def m_matches(s, pattern):
    if s == "":
        return "/" not in pattern and m_one(pattern, "")
    return m_along(m_pieces(pattern), 0, m_pieces(s), 0)


def patterns():
    rng = random.Random(19)
    alphabet = ["a", "b", ".", "*", "?", "[", "]", "!", "-", "/", "**/", "é"]
    names = ["a", "b", "ab", "ba", ".a", "a.b", "é", "[", "]", "-", "aa", ""]
    cases = []
    for _ in range(400):
        pat = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 7)))
        subj = "/".join(rng.choice(names) for _ in range(rng.randint(1, 3)))
        cases.append((subj, pat))
    w = fresh()
    lines = ["cases: [[str]] = ["]
    for s, p in cases:
        lines.append('    ["%s", "%s"],' % (s, p))
    lines.append("]")
    lines.append("cases.walk(c) {\n    print(c[0].matches(c[1]))\n}")
    _, out, err = run(w, "\n".join(lines) + "\n")
    got = out.split("\n")[:-1]
    want = ["true" if m_matches(s, p) else "false" for s, p in cases]
    wrong = [(cases[k], got[k] if k < len(got) else None, want[k]) for k in range(len(cases))
             if k >= len(got) or got[k] != want[k]]
    check("patterns against the model", (wrong[:5], err), ([], ""))

    # A generated tree: find against glob (no links here) and against the model.
    root = os.path.join(w, "tree")
    files = []
    for k in range(300):
        depth = rng.randint(0, 3)
        parts = [rng.choice(["x", "y", ".h", "z1"]) for _ in range(depth)]
        leaf = rng.choice(["a", "b", ".c", "d"]) + rng.choice([".csv", ".txt", ""]) + str(k % 7)
        path = os.path.join(root, *parts, leaf)
        if any(os.path.isfile(os.path.join(root, *parts[:i])) for i in range(1, depth + 1)):
            continue
        if os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("")
        files.append(os.path.relpath(path, root))
    pats = ["**/*.csv", "*", "**", "x/**/a*", "**/y/*", "?/*", "[xy]/**/[!a]*", "*/*/*", "x/*.txt",
            "**/.h/*", ".h/**", "**/*[0-3]", "z1/**"]
    source = "\n".join('print(folder("tree").find("%s"))' % p for p in pats) + "\n"
    _, out, err = run(w, source)
    got = out.split("\n")[:-1]
    for k, p in enumerate(pats):
        want_model = sorted(f for f in files if m_matches(f, p))
        shown = "[" + ", ".join('file("tree/%s")' % f for f in want_model) + "]"
        check("find %s against the model" % p, got[k] if k < len(got) else err, shown)
        if ".h" not in p:  # glob and these rules agree on hidden names that no part names
            found = pyglob.glob(p, root_dir=root, recursive=True)
            want_glob = sorted(f for f in found if os.path.isfile(os.path.join(root, f)))
            check("find %s against glob" % p, want_model, want_glob)


# ---- Handles: a device without a size, shared locks another process holds, and a handle
# that may only be read, whose own lock is refused as its writes are.
def handles():
    w = fresh()
    _, out, err = run(w, """h: handle = file("/dev/zero").open()
print(len(h.read(0, 3000000)))
print(h.size())
h.close()
""")
    check("handle reads of a device", out + err, "3000000\n0\n")

    p = os.path.join(w, "locked.bin")
    with open(p, "wb") as f:
        f.write(b"\0" * 100)
    fd = os.open(p, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 50, 10, 0))
        _, out, err = run(w, """h: handle = file("locked.bin").open()
print(h.share(55, 1))
print(h.own(55, 1))
print(h.own(60, 1))
h.close()
""")
        check("shared locks held by another process", out + err, "true\nfalse\ntrue\n")
    finally:
        os.close(fd)

    # A handle let go of gives its descriptor back: 300 opens under a limit of 32 descriptors.
    def few_descriptors():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

    _, out, err = run(w, """fn firstByte(name: str): str {
    h: handle = file(name).open()
    return h.read(0, 1)
}
n: int = 0
got: str = ""
while n < 300 {
    got = firstByte("locked.bin")
    kept: handle = file("locked.bin").open()
    kept.close()
    n = n + 1
}
print(n)
""", limits=few_descriptors)
    check("released handles close their descriptors", out + err, "300\n")

    # Root may write anything: it runs the program as a user who owns nothing here; anyone
    # else is refused by the permission bits of a file of their own.
    root = os.geteuid() == 0
    closed = os.path.join(w, "closed")
    os.makedirs(closed)
    ro = os.path.join(closed, "readable.txt")
    with open(ro, "w") as f:
        f.write("root's")
    os.chmod(ro, 0o644 if root else 0o444)
    os.chmod(closed, 0o755 if root else 0o555)
    # A read-only descriptor takes shared locks; an own lock needs writing, which it may not.
    _, out, err = run(w, """h: handle = file("closed/readable.txt").open()
print(h)
print(h.size())
print(h.share(0, 1))
h.release(0, 1)
e: error = nil
try e {
    print(h.own(0, 1))
}
print(e)
try e {
    h.write(0, "")
}
print(e)
h.sync()
h.close()
try e {
    other: handle = file("closed/new.txt").open()
    print(other)
}
print(e)
""", user="nobody" if root else None)
    os.chmod(closed, 0o755)
    check("a handle that may only be read", out + err,
          "handle(closed/readable.txt)\n6\ntrue\n"
          "error 9: cannot lock closed/readable.txt: permission denied\n"
          "error 9: cannot write closed/readable.txt: permission denied\n"
          "error 9: cannot open closed/new.txt: permission denied\n")
    check("a read-only handle left the file", open(ro).read(), "root's")
    check("no file was made in the closed folder", sorted(os.listdir(closed)), ["readable.txt"])


def find_by_matches():
    """find walks folders and matches names its own way; matches() is the rule. Over a tree of
    awkward names, malformed UTF-8 among them, the two must agree on every pattern."""
    rng = random.Random(1919)
    w = fresh()
    root = os.path.join(w, "tree").encode()
    names = [b"a", b"b", b"ab", b"ba", b".a", b"a.b", "\u00e9".encode(), b"[", b"]", b"-", b"aa",
             b"!", b"\x80a", b"a\xff", b"\xc3", b"\xe9b"]
    files = set()
    for _ in range(120):
        parts = [rng.choice(names) for _ in range(rng.randint(0, 2))]
        leaf = rng.choice(names)
        folder = os.path.join(root, *parts)
        if any(os.path.isfile(os.path.join(root, *parts[:i])) for i in range(1, len(parts) + 1)):
            continue
        path = os.path.join(folder, leaf)
        if os.path.isdir(path):
            continue
        os.makedirs(folder, exist_ok=True)
        open(path, "wb").close()
        files.add(os.path.relpath(path, root))
    with open(os.path.join(w, "names.txt"), "wb") as f:
        f.write(b"\n".join(sorted(files)) + b"\n")
    # Parts that hit these names, joined at random, and some patterns of loose characters.
    shapes = ["*", "?", "??", "[!a]", "[a-\u00e9]", "[\u00e9]", "*a", "a*", "?a", "*b", "[[]", "[]]",
              "[-]", "[!-]", ".*", "**", "\u00e9", "a", "\u00e9*", "*?", "[a-c]*", "?*?", "*[!b]"]
    pats = ["/".join(rng.choice(shapes) for _ in range(rng.randint(1, 3))) for _ in range(150)]
    alphabet = ["a", "b", ".", "*", "?", "[", "]", "!", "-", "/", "**/", "\u00e9"]
    while len(pats) < 200:
        pat = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 7)))
        if ".." not in pat.split("/"):
            pats.append(pat)
    # A last "**" stands for every file below, as "**/*" does.
    rule = [p + "/*" if m_pieces(p)[-1:] == ["**"] else p for p in pats]
    source = ("names: [str] = file(\"names.txt\").read().split(\"\\n\")\n"
              "pats: [[str]] = [%s]\n" % ", ".join('["%s", "%s"]' % c for c in zip(pats, rule)))
    source += '''pats.walk(c) {
    p: str = c[0]
    want: [file] = []
    names.walk(n) {
        if n != "" && n.matches(c[1]) {
            want[] = file("tree/${n}")
        }
    }
    found: [file] = folder("tree").find(p)
    if "${found}" != "${want}" {
        print("find and matches differ on ${p}")
    }
}
// Names that start with a continuation byte are listed whole too.
top: folder = folder("tree")
print("${len(top.files())} ${len(top.folders())}")
top.files().walk(f) {
    if !f.exists() {
        print("listed but missing")
    }
}
print("done")
'''
    _, out, err = run(w, source)
    inside = os.listdir(root)
    counts = "%d %d\n" % (sum(os.path.isfile(os.path.join(root, n)) for n in inside),
                          sum(os.path.isdir(os.path.join(root, n)) for n in inside))
    check("find against matches", (out, err), (counts + "done\n", ""))


def find_awkward():
    """find over links, a loop through a link, a dangling link, a hidden folder and a folder it
    may not read: wild parts follow links, "**" does not, and what cannot be read is passed."""
    w = fresh()
    tree = os.path.join(w, "tree")
    for d in ["real", "shut", ".hid"]:
        os.makedirs(os.path.join(tree, d))
    for f in ["real/b.csv", "shut/c.csv", ".hid/d.csv"]:
        open(os.path.join(tree, f), "w").close()
    os.symlink("real", os.path.join(tree, "linked"))
    os.symlink("..", os.path.join(tree, "real", "up"))
    os.symlink("nowhere", os.path.join(tree, "gone.csv"))
    os.symlink("real/b.csv", os.path.join(tree, "lf.csv"))
    os.chmod(os.path.join(tree, "shut"), 0)
    pats = ["*.csv", "**/*.csv", "*/b.csv", "*/*/*/b.csv", "**", ".hid/*", "shut/*", "*/c.csv"]
    source = "".join('print(folder("tree").find("%s"))\n' % p for p in pats)
    _, out, err = run(w, source, user=os.geteuid() == 0)
    os.chmod(os.path.join(tree, "shut"), 0o755)
    shown = lambda names: "[%s]\n" % ", ".join('file("tree/%s")' % n for n in names)
    want = [["lf.csv"], ["lf.csv", "real/b.csv"], ["linked/b.csv", "real/b.csv"],
            ["linked/up/linked/b.csv", "linked/up/real/b.csv", "real/up/linked/b.csv",
             "real/up/real/b.csv"], ["lf.csv", "real/b.csv"], [".hid/d.csv"], [], []]
    check("find over links and closed folders", out + err, "".join(shown(n) for n in want))


for test in [full_disks, replacing, names, links, locks, permissions, read_only_files, unsized,
             copy_random, times, patterns, handles, find_by_matches, find_awkward]:
    try:
        test()
    except Exception as e:  # a broken fixture is a failure too
        failures.append("%s: %r" % (test.__name__, e))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
