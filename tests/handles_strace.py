#!/usr/bin/env python3
"""The system calls behind the handles of a built program, as strace shows them: the open
flags (read-write, created, close-on-exec; read-only after a refusal), positioned reads and
writes, and byte-range locks of the open file description that never wait.

    handles_strace.py MIVO
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MIVO = os.path.abspath(sys.argv[1])

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import need  # noqa: E402

if shutil.which("strace") is None:
    need.missing("strace is not installed")
    sys.exit(0)

SOURCE = '''h: handle = file("data.bin").open()
h.write(3, "abc")
print(h.read(2, 4))
print(h.share(0, 10))
print(h.own(20, 5))
h.release(0, 10)
h.cut(4)
h.sync()
print(h.size())
h.close()
r: handle = file("closed/readable.txt").open()
print(r.read(0, 4))
r.close()
print(len(file("data.bin").read()) > 0)
'''

work = tempfile.mkdtemp(prefix="mivo-strace-")
os.chmod(work, 0o777)
with open(os.path.join(work, "main.mivo"), "w") as f:
    f.write(SOURCE)
closed = os.path.join(work, "closed")
os.makedirs(closed)
with open(os.path.join(closed, "readable.txt"), "w") as f:
    f.write("kept")
os.chmod(os.path.join(closed, "readable.txt"), 0o444)
os.chmod(closed, 0o555)

b = subprocess.run([MIVO, "build", "main.mivo", "-o", "main"], cwd=work, capture_output=True,
                   text=True, timeout=60)
if b.returncode != 0:
    print("mivo build failed:", b.stderr)
    sys.exit(1)

# Root may write any file: the read-only way is seen as a user who owns nothing here.
cmd = ["strace", "-o", "trace.txt", "-e",
       "trace=open,openat,pread64,pwrite64,fcntl,ftruncate,fsync,close", "./main"]
if os.geteuid() == 0:
    os.chmod(work, 0o777)
    cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=60)
# strace pads the calls to a column before their results.
trace = re.sub(r"\s+= ", " = ", open(os.path.join(work, "trace.txt")).read())
failures = []


def expect(what, pattern):
    if not re.search(pattern, trace, re.M):
        failures.append("%s: no line matches %r" % (what, pattern))


if r.stdout != "\0abc\ntrue\ntrue\n4\nkept\ntrue\n" or r.returncode != 0:
    failures.append("the program printed %r (status %d, %r)" % (r.stdout, r.returncode, r.stderr))
expect("open for reading and writing",
       r'^open\("data\.bin", O_RDWR\|O_CREAT\|O_CLOEXEC, 0666\) = (\d+)$')
expect("refused, then open for reading only",
       r'^open\("closed/readable\.txt", O_RDWR\|O_CREAT\|O_CLOEXEC, 0666\) = -1 EACCES')
expect("the read-only open", r'^open\("closed/readable\.txt", O_RDONLY\|O_CLOEXEC\) = \d+$')
expect("a positioned write", r'^pwrite64\(\d+, "abc", 3, 3\) = 3$')
expect("a positioned read", r'^pread64\(\d+, "\\0abc", 4, 2\) = 4$')
expect("a shared lock that never waits",
       r'^fcntl\(\d+, F_OFD_SETLK, \{l_type=F_RDLCK, l_whence=SEEK_SET, l_start=0, l_len=10\}\)'
       r' = 0$')
expect("an own lock",
       r'^fcntl\(\d+, F_OFD_SETLK, \{l_type=F_WRLCK, l_whence=SEEK_SET, l_start=20, l_len=5\}\)'
       r' = 0$')
expect("a release",
       r'^fcntl\(\d+, F_OFD_SETLK, \{l_type=F_UNLCK, l_whence=SEEK_SET, l_start=0, l_len=10\}\)'
       r' = 0$')
expect("the cut", r'^ftruncate\(\d+, 4\) = 0$')
expect("the sync", r'^fsync\(\d+\) = 0$')
for line in trace.splitlines():
    if line.startswith("open(") and "O_CLOEXEC" not in line:
        failures.append("a descriptor without close-on-exec: %s" % line)
    if "F_SETLK" in line or "F_SETLKW" in line or "F_OFD_SETLKW" in line:
        failures.append("a lock that is not of the open file description, or waits: %s" % line)

if failures:
    print("\n".join(failures))
    print("--- trace\n" + trace)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("ok")
