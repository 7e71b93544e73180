#!/usr/bin/env python3
"""The system calls behind the sockets and children of a built program, as strace shows them:
close-on-exec on every socket, pipe and socket pair, TCP_NODELAY on connections made and
accepted, sends that never raise SIGPIPE, children that ask for SIGKILL at their parent's end
(and so end with it), descriptors given back once their records are released, a command that inherits no descriptor beyond its own three, and exit
codes that stay right when the program was started with SIGCHLD ignored.

    net_strace.py MIVO
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

MIVO = os.path.abspath(sys.argv[1])

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import need  # noqa: E402
import signal  # noqa: E402

if shutil.which("strace") is None:
    need.missing("strace is not installed")
    sys.exit(0)

SOURCE = '''fn work() {
    peer: process = shell.start(["/usr/bin/python3", "peer.py"])
    port: int = convert(peer.line())
    c: tcp = tcp.connect("127.0.0.1", port)
    c.write("hello\\n")
    print(c.line())
    l: tcp.listener = tcp.listen("127.0.0.1", 0)
    k: tcp = tcp.connect("127.0.0.1", l.port())
    a: tcp = l.accept()
    a.write("x")
    print(k.read(1))
    print(shell(["/bin/ls", "/proc/self/fd"]).replace("\\n", " "))
    print(peer.wait())
    l.close()
}
work()
// What the work opened is closed again: the program holds its three and the listing's own.
print(len(folder("/proc/self/fd").files()))
sleeper: process = shell.start(["/bin/sleep", "30"])
print("done")
'''

PEER = '''import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(20)
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
c.settimeout(10)
c.sendall(c.makefile("rb").readline())
c.close()
'''

work = tempfile.mkdtemp(prefix="mivo-strace-")
with open(os.path.join(work, "main.mivo"), "w") as f:
    f.write(SOURCE)
with open(os.path.join(work, "peer.py"), "w") as f:
    f.write(PEER)

b = subprocess.run([MIVO, "build", "main.mivo", "-o", "main"], cwd=work, capture_output=True,
                   text=True, timeout=60)
if b.returncode != 0:
    print("mivo build failed:", b.stderr)
    sys.exit(1)

cmd = ["strace", "-f", "-o", "trace.txt", "-e",
       "trace=socket,socketpair,accept4,setsockopt,sendto,prctl,pipe2,vfork,fork,execve", "./main"]
r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=60)
trace = re.sub(r"\s+= ", " = ", open(os.path.join(work, "trace.txt")).read())
# A call that another process's line interrupts is split into "<unfinished ...>" and
# "<... name resumed>": join the halves again, so every call is one line.
lines, pending = [], {}
for line in trace.splitlines():
    pid = line.split(" ", 1)[0]
    if line.endswith("<unfinished ...>"):
        pending[pid] = line[: -len("<unfinished ...>")].rstrip()
        continue
    m = re.match(r"(\S+)\s+<\.\.\. \w+ resumed>\s?(.*)$", line)
    if m and pid in pending:
        line = pending.pop(pid) + m.group(2)
    lines.append(line)
lines.extend(pending.values())
main = lines[0].split()[0] if lines else ""
own = [line[len(main):].strip() for line in lines if line.split()[:1] == [main]]
failures = []


def expect(what, pattern, among):
    if not any(re.search(pattern, line) for line in among):
        failures.append("%s: no line matches %r" % (what, pattern))


if r.stdout != "hello\nx\n0 1 2 3\n0\n4\ndone\n" or r.returncode != 0:
    failures.append("the program printed %r (status %d, %r)" % (r.stdout, r.returncode, r.stderr))
expect("a connection's socket", r"^socket\(AF_INET, SOCK_STREAM\|SOCK_CLOEXEC\|SOCK_NONBLOCK, "
       r"IPPROTO_IP\) = \d+$", own)
expect("an accepted connection", r"^accept4\(\d+, .*SOCK_CLOEXEC\|SOCK_NONBLOCK\) = \d+$", own)
nodelay = [line for line in own if re.search(r"setsockopt\(\d+, SOL_TCP, TCP_NODELAY, \[1\], 4\)",
                                             line)]
if len(nodelay) != 3:
    failures.append("TCP_NODELAY on %d sockets, not the 3 connections" % len(nodelay))
expect("a send without SIGPIPE", r'^sendto\(\d+, "hello\\n", 6, MSG_NOSIGNAL, NULL, 0\) = 6$', own)
expect("the channel of a child", r"^socketpair\(AF_UNIX, SOCK_STREAM\|SOCK_CLOEXEC, 0, ", own)
expect("a child that ends with its parent", r"prctl\(PR_SET_PDEATHSIG, SIGKILL\) = 0$", lines)
for line in own:
    if re.match(r"(socket|socketpair|accept4)\(", line) and "SOCK_CLOEXEC" not in line:
        failures.append("a socket without close-on-exec: %s" % line)
    if line.startswith("pipe2(") and "O_CLOEXEC" not in line:
        failures.append("a pipe without close-on-exec: %s" % line)

# The last child started is the sleeper, which must not outlive the program.
children = [int(m.group(1)) for m in (re.search(r"vfork(?:\(\)| resumed>\)) = (\d+)$", line)
                                       for line in own) if m]
if not children:
    failures.append("no child was started with vfork")
else:
    sleeper = children[-1]
    deadline = time.time() + 5
    alive = True
    while time.time() < deadline:
        try:
            with open("/proc/%d/stat" % sleeper) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            alive = state not in ("Z", "X")
        except OSError:
            alive = False
        if not alive:
            break
        time.sleep(0.05)
    if alive:
        failures.append("the child %d still runs after the program ended" % sleeper)

# A parent that ignores SIGCHLD hands that on: the program sets it back, or the system would
# reap its children before it could read their codes.
with open(os.path.join(work, "codes.mivo"), "w") as f:
    f.write('print(shell.start(["sh", "-c", "exit 3"]).wait())\n'
            'e: error = nil\ntry e {\n    shell("exit 4")\n}\nprint(e)\n')
b = subprocess.run([MIVO, "build", "codes.mivo", "-o", "codes"], cwd=work, capture_output=True,
                   text=True, timeout=60)
c = subprocess.run(["./codes"], cwd=work, capture_output=True, text=True, timeout=60,
                   preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
if c.stdout != "3\nerror 16: command failed (exit 4)\n":
    failures.append("with SIGCHLD ignored the codes were %r (%r)" % (c.stdout, c.stderr + b.stderr))

# With coroutines a read of bytes that came already, or a write the system takes at once, has
# nothing to wait for and reads no clock: 200 writes and 200 lines read from one arrival.
CLOCK = """fn reader(a: tcp, n: int) {
    got: int = 0
    while got < n {
        if a.line() != "line" {
            print("?")
        }
        got = got + 1
    }
    print(got)
}
l: tcp.listener = tcp.listen("127.0.0.1", 0)
k: tcp = tcp.connect("127.0.0.1", l.port())
a: tcp = l.accept()
a.timeout(5)
k.timeout(5)
i: int = 0
while i < 200 {
    k.write("line\\n")
    i = i + 1
}
spawn(reader, a, 200)
wait()
"""
with open(os.path.join(work, "clock.mivo"), "w") as f:
    f.write(CLOCK)
b = subprocess.run([MIVO, "build", "clock.mivo", "-o", "clock"], cwd=work, capture_output=True,
                   text=True, timeout=60)
c = subprocess.run(["strace", "-f", "-o", "clock.txt", "-e", "trace=clock_gettime", "./clock"],
                   cwd=work, capture_output=True, text=True, timeout=60)
reads = [line for line in open(os.path.join(work, "clock.txt")).read().splitlines()
         if "clock_gettime(" in line]
if c.stdout != "200\n" or len(reads) > 20:
    failures.append("200 writes and reads with nothing to wait for: %d clock reads, printed %r (%r)"
                    % (len(reads), c.stdout, c.stderr + b.stderr))

# A coroutine that hands on its turn while another waits for a line with a time-out: the
# scheduler reads the clock for the waiting one's deadline now and then, not at every turn.
TURNS = """fn reader(a: tcp) {
    print(a.line())
}
l: tcp.listener = tcp.listen("127.0.0.1", 0)
k: tcp = tcp.connect("127.0.0.1", l.port())
a: tcp = l.accept()
a.timeout(5)
spawn(reader, a)
i: int = 0
while i < 400 {
    wait(0)
    i = i + 1
}
k.write("done\\n")
wait()
"""
with open(os.path.join(work, "turns.mivo"), "w") as f:
    f.write(TURNS)
b = subprocess.run([MIVO, "build", "turns.mivo", "-o", "turns"], cwd=work, capture_output=True,
                   text=True, timeout=60)
c = subprocess.run(["strace", "-f", "-o", "turns.txt", "-e", "trace=clock_gettime,poll",
                    "./turns"], cwd=work, capture_output=True, text=True, timeout=60)
calls = open(os.path.join(work, "turns.txt")).read()
reads, polls = calls.count("clock_gettime("), calls.count("poll(")
if c.stdout != "done\n" or polls < 400 or reads > 100:
    failures.append("400 turns beside a timed read: %d clock reads and %d polls, printed %r (%r)"
                    % (reads, polls, c.stdout, c.stderr + b.stderr))

if failures:
    print("\n".join(failures))
    print("--- trace\n" + trace)
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("ok")
