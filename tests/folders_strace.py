#!/usr/bin/env python3
"""The system calls of a built program's folder routines, as strace sees them: every
descriptor is opened close-on-exec, a listing opens a folder as one, clear and copy open what
they walk without following links and remove through the open folder, a copy's temporaries
are made exclusively and privately, and a time change leaves the access time alone. Also that
`mivo asm` shows each of these routines' register contract. Without strace only the listing
is looked at.

    folders_strace.py MIVO
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import need  # noqa: E402

MIVO = os.path.abspath(sys.argv[1])
failures = []

SOURCE = '''folder("d/sub").make()
file("d/sub/x.txt").write("x")
file("d/a.txt").write("a")
print(folder("d").files())
when: datetime = convert("2020-01-01 00:00:00")
file("d/a.txt").modified(when)
print(file("d/a.txt").modified())
file("d/a.txt").mode("640")
print(file("d/a.txt").mode())
file("d/a.txt").copy(file("d/b.txt"))
folder("d").copy(folder("e"))
folder("d").copy(folder("s/"))
folder("d").clear()
folder("d").delete()
print(folder("e").find("**"))
folder("e").clear()
folder("e").delete()
print(folder("s/").files())
folder("s").clear()
folder("s").delete()
'''

# The routines of the folder family and the target's folder primitives.
ROUTINES = ["dir_make", "dir_delete", "dir_is", "dir_list", "dir_head", "file_mode", "file_chmod",
            "file_time", "file_touch", "file_rename", "show_file", "walk_fail",
            "walk_add", "path_in", "copy_temp", "random_hex", "os_list", "os_entries", "os_mode", "os_mtime",
            "os_touch", "os_mkdir", "os_rmdir", "os_chmod", "os_is_root",
            "os_owner", "os_empty_at", "os_copy_into", "os_copy_file", "os_copy_bytes",
            "dir_clear", "dir_copy", "file_copy"]


def check(name, ok, detail=""):
    if not ok:
        failures.append("%s %s" % (name, detail))


def flags_of(call):
    """The set of O_ flags in a traced open or openat call."""
    m = re.search(r"(O_[A-Z_|]+)", call)
    return set(m.group(1).split("|")) if m else set()


def main():
    work = tempfile.mkdtemp(prefix="mivo-strace-")
    with open(os.path.join(work, "main.mivo"), "w") as f:
        f.write(SOURCE)
    listing = subprocess.run([MIVO, "asm", "main.mivo"], cwd=work, capture_output=True,
                             text=True).stdout.split("\n")
    for name in ROUTINES:
        label = "mivo_%s:" % name
        at = [i for i, line in enumerate(listing) if line == label]
        check("contract of " + name, at and listing[at[0] + 1].startswith("    # "),
              "missing or without its contract line")
    if shutil.which("strace") is None:
        need.missing("strace is not installed, so the system calls are not looked at")
        return
    exe = os.path.join(tempfile.mkdtemp(prefix="mivo-strace-exe-"), "main")
    b = subprocess.run([MIVO, "build", "main.mivo", "-o", exe], cwd=work, capture_output=True,
                       text=True)
    check("build", b.returncode == 0, b.stderr)
    trace = os.path.join(work, "..trace")
    r = subprocess.run(["strace", "-qq", "-o", trace, "-e",
                        "trace=open,openat,utimensat,unlinkat,mkdir,mkdirat,rename,getdents64",
                        exe], cwd=work, capture_output=True, text=True, timeout=60)
    if r.returncode != 0 and "ptrace" in r.stderr:
        need.missing("strace may not trace here: " + r.stderr.strip())
        return
    check("program output", r.stdout ==
          '[file("d/a.txt")]\n2020-01-01 00:00:00\n640\n'
          '[file("e/a.txt"), file("e/b.txt"), file("e/sub/x.txt")]\n'
          '[file("s/a.txt"), file("s/b.txt")]\n', repr(r.stdout + r.stderr))
    calls = [line for line in open(trace).read().split("\n") if line]
    opens = [c for c in calls if re.match(r"(open|openat)\(", c)]
    check("opens seen", len(opens) > 10, "%d" % len(opens))
    for c in opens:
        check("close-on-exec", "O_CLOEXEC" in flags_of(c), c)

    def seen(name, pattern, want_flags=None):
        hits = [c for c in calls if re.search(pattern, c)]
        if want_flags is not None:
            hits = [c for c in hits if want_flags <= flags_of(c)]
        check(name, hits, "no call matches %s %s" % (pattern, want_flags or ""))

    seen("a listing opens a folder", r'^open\("d", ', {"O_RDONLY", "O_DIRECTORY"})
    seen("a time change leaves the access time", r'^utimensat\(AT_FDCWD, "d/a.txt", '
         r'\[UTIME_OMIT, \{tv_sec=1577836800, tv_nsec=0\}[^]]*\], 0\)\s+= 0')
    seen("clear opens a folder inside without following links", r'^openat\(\d+, "sub", ',
         {"O_DIRECTORY", "O_NOFOLLOW"})
    seen("clear removes through the open folder", r'^unlinkat\(\d+, "x.txt", 0\)\s+= 0')
    seen("clear removes an emptied folder", r'^unlinkat\(\d+, "sub", AT_REMOVEDIR\)\s+= 0')
    seen("a file copy's temporary is exclusive and private",
         r'^open\("d/\.b\.txt\.mivo-copy-[0-9a-f]{12}", .*, 0600\)\s+= \d+',
         {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW"})
    seen("a file copy is renamed over its target",
         r'^rename\("d/\.b\.txt\.mivo-copy-[0-9a-f]{12}", "d/b.txt"\)\s+= 0')
    seen("a folder copy goes into a private temporary",
         r'^mkdir\("\.e\.mivo-copy-[0-9a-f]{12}", 0700\)\s+= 0')
    seen("a folder copy makes its files exclusively", r'^openat\(\d+, "a.txt", .*, 0600\)\s+= \d+',
         {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW"})
    seen("a folder copy makes folders privately", r'^mkdirat\(\d+, "sub", 0700\)\s+= 0')
    seen("a folder copy reads listed files without following links",
         r'^openat\(\d+, "a.txt", ', {"O_RDONLY", "O_NOFOLLOW", "O_NONBLOCK"})
    seen("a folder copy is renamed into place",
         r'^rename\("\.e\.mivo-copy-[0-9a-f]{12}", "e"\)\s+= 0')
    seen("a target's trailing slash keeps the temporary beside it",
         r'^mkdir\("\.s\.mivo-copy-[0-9a-f]{12}", 0700\)\s+= 0')
    seen("a target with a trailing slash is renamed into place",
         r'^rename\("\.s\.mivo-copy-[0-9a-f]{12}", "s/"\)\s+= 0')


main()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
