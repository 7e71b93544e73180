"""What a program printed reaches a pipe while the program then waits: for input, a time, a
coroutine, or the next connection of a server whose handler printed. Both `mivo run` and a
built program; every wait is bounded, and the program is ended after each case."""
import os, select, socket, subprocess, sys, tempfile, time

mivo = sys.argv[1]
folder = tempfile.mkdtemp(prefix="mivo-waits-")

# name: (source, what the check does once the program has started)
cases = {
    "sleep": 'print("ready")\nwait(30)\n',
    "input": 'print("ready")\nline: str = prompt()\nprint("got ${line}")\n',
    "coroutine": 'fn slow() {\n    wait(30)\n}\nspawn(slow)\nprint("ready")\nwait()\n',
    "handler": """l: tcp.listener = tcp.listen("127.0.0.1", 0)
print(l.port())
fn answer(c: tcp) {
    line: str = c.line()
    print("handled ${line}")
    c.write("ok\\n")
    c.close()
}
tcp.serve(l, answer, 2)
""",
}


class Reader:
    def __init__(self, proc):
        self.proc = proc
        self.data = b""

    def line(self, seconds):
        """The next line of the program's output, or None when none came in time."""
        end = time.monotonic() + seconds
        while b"\n" not in self.data:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.data += chunk
        line, self.data = self.data.split(b"\n", 1)
        return line.decode()


def check(name, command):
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = Reader(proc)
    try:
        first = out.line(10)
        if name == "handler":
            if first is None or not first.isdigit():
                return "no port: %r" % first
            with socket.create_connection(("127.0.0.1", int(first)), timeout=10) as c:
                c.sendall(b"hi\n")
                answer = c.makefile("rb").readline()
            if answer != b"ok\n":
                return "answer %r" % answer
            got = out.line(5)
            return None if got == "handled hi" else "handler's line %r" % got
        if first != "ready":
            return "first line %r" % first
        if name == "input":
            proc.stdin.write(b"x\n")
            proc.stdin.flush()
            got = out.line(10)
            return None if got == "got x" else "after the input %r" % got
        return None
    finally:
        proc.kill()
        proc.communicate(timeout=20)


failed = 0
for name, text in cases.items():
    source = os.path.join(folder, name + ".mivo")
    with open(source, "w") as f:
        f.write(text)
    exe = os.path.join(folder, name)
    subprocess.run([mivo, "build", source, "-o", exe], check=True)
    for road, command in (("run", [mivo, "run", source]), ("built", [exe])):
        fault = check(name, command)
        if fault:
            print("FAIL %s %s: %s" % (name, road, fault))
            failed += 1
print("%d passed, %d failed" % (2 * len(cases) - failed, failed))
sys.exit(1 if failed else 0)
