#!/usr/bin/env python3
# Outside checks of crypto and uuid on both roads (mivo run and a built executable):
# - a password text made by either road verifies in the other, and Python's
#   hashlib.pbkdf2_hmac recomputes its key from its salt and rounds;
# - the version and variant bits of v4 and v7 UUIDs, as Python's uuid reads them, and a v7's
#   time part between clock readings taken before and after the run;
# - when the system's random source refuses (getrandom fails under a seccomp filter), both
#   roads stop with "runtime error: no secure random bytes" instead of using unfilled bytes.
#
#   crypto_outside.py MIVO
import ctypes
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outside  # noqa: E402

mivo = sys.argv[1]
work = tempfile.mkdtemp()
check = outside.check


def program(name, source):
    path = os.path.join(work, name + ".mivo")
    with open(path, "w") as f:
        f.write(source)
    exe = os.path.join(work, name)
    subprocess.run([mivo, "build", "-o", exe, path], check=True)
    return [[mivo, "run", path], [exe]]


def run(cmd, stdin="", preexec=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, preexec_fn=preexec)


# ---- Password texts across the roads
make = program("make", 'p: str = prompt("")\nprint(crypto.password(p))\n')
verify = program("verify", 'p: str = prompt("")\nt: str = prompt("")\nprint(crypto.verify(p, t))\n')
password = "correct horse é"
for maker in make:
    r = run(maker, password + "\n")
    check(r.returncode == 0, "make %s: %s" % (maker, r.stderr))
    text = r.stdout.strip()
    scheme, rounds, salt, key = text.split("$")
    check(scheme == "pbkdf2-sha256" and rounds == "600000" and len(salt) == 32, "form " + text)
    want = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), int(rounds))
    check(want.hex() == key, "pbkdf2_hmac recomputes " + text)
    for checker in verify:
        ok = run(checker, "%s\n%s\n" % (password, text)).stdout.strip()
        bad = run(checker, "%s!\n%s\n" % (password, text)).stdout.strip()
        check(ok == "true" and bad == "false", "%s verifies %s: %s %s" % (checker, maker, ok, bad))

# ---- UUID bits and the time of a v7
ids = program("ids", "i: int = 0\nwhile i < 200 {\n    print(uuid.v4())\n    print(uuid.v7())\n    i = i + 1\n}\n")
for cmd in ids:
    before = int(time.time() * 1000)
    r = run(cmd)
    after = int(time.time() * 1000)
    check(r.returncode == 0, "ids %s: %s" % (cmd, r.stderr))
    lines = r.stdout.split()
    for k, text in enumerate(lines):
        u = uuid.UUID(text)
        check(str(u) == text, "canonical " + text)
        check(u.variant == uuid.RFC_4122, "variant " + text)
        check(u.version == (4 if k % 2 == 0 else 7), "version " + text)
        if k % 2 == 1:
            ms = int(text.replace("-", "")[:12], 16)
            # A burst may borrow a few following milliseconds; 200 stay within one counter.
            check(before <= ms <= after + 1, "v7 time %d not in [%d, %d]" % (ms, before, after))
    sevens = lines[1::2]
    check(sevens == sorted(sevens) and len(set(sevens)) == len(sevens), "v7 order")


# ---- A random source that refuses
def refuse_getrandom():
    # A seccomp filter: getrandom (318 on x86-64) fails with EPERM, every other call passes.
    libc = ctypes.CDLL(None, use_errno=True)
    bpf = [
        (0x20, 0, 0, 0),            # ld [0]: the system call's number
        (0x15, 0, 1, 318),          # jeq 318
        (0x06, 0, 0, 0x00050001),   # ret ERRNO(EPERM)
        (0x06, 0, 0, 0x7FFF0000),   # ret ALLOW
    ]
    raw = b"".join(struct.pack("HBBI", *ins) for ins in bpf)
    buf = ctypes.create_string_buffer(raw)

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    prog = Prog(len(bpf), ctypes.addressof(buf))
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError("no_new_privs")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        raise OSError("seccomp")


for source in ['print("start")\nb: [byte] = crypto.random(16)\nprint(b)\n',
               'print("start")\nprint(crypto.password("x"))\n',
               'print("start")\nprint(uuid.v4())\n']:
    name = "refused%d" % len(source)
    for cmd in program(name, source):
        r = run(cmd, preexec=refuse_getrandom)
        check(r.returncode == 1 and r.stdout == "start\n" and
              r.stderr == "runtime error: no secure random bytes\n",
              "refused source %s: %d %r %r" % (cmd, r.returncode, r.stdout, r.stderr))

if outside.failed:
    sys.exit(1)
print("ok")
