#!/usr/bin/env python3
"""An HTTP/2 client that opens stream after stream and cancels each before its request ends
(HEADERS without END_STREAM, then RST_STREAM CANCEL), COUNT of them on one connection, against
the server of `mivo run` and of a built program. The burst costs the server less than a second
of CPU in all and leaves its memory where it was; a second client is answered within a second
all the while; the connection still serves afterwards, and closes at the idle time once its
open streams are gone (a second: the server has a limit of connections).

    h2_cancels.py MIVO RUN_COUNT BUILT_COUNT

The sanitized mivo, several times slower, runs a smaller RUN_COUNT with the same bounds.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from h2_frames import PREFACE, build_server, frame, listening_port  # noqa: E402

MIVO = os.path.abspath(sys.argv[1])
RUN_COUNT, BUILT_COUNT = int(sys.argv[2]), int(sys.argv[3])

SOURCE = '''routes: [http.route] = [http.get("/hello", fn(r: http.request): http.response => http.text("hello"))]
routes[] = http.post("/echo", fn(r: http.request): http.response => http.text("echo ${len(r.body)}"))
s: http.server = http.server{port: 0, host: "127.0.0.1", limit: 2, routes: routes}
s.start()
'''
# Fields by the static table and literals that touch no table, so one block serves every stream:
# POST, http, /echo or /hello, and an authority.
POST = b"\x83\x86\x04\x05/echo\x01\x01x"
GET = b"\x82\x86\x04\x06/hello\x01\x01x"
CPU_LIMIT = 1.0
MEMORY_LIMIT = 8 << 20
LATENCY_LIMIT = 1.0
failures = []


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(PREFACE + frame(4, 0, 0))
    return s


class Reader:
    """Frames from one connection: SETTINGS are acknowledged, the rest handed out."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def next(self, deadline):
        while True:
            if len(self.buf) >= 9:
                n = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + n:
                    kind, flags = self.buf[3], self.buf[4]
                    sid = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
                    payload, self.buf = self.buf[9:9 + n], self.buf[9 + n:]
                    if kind == 4 and not flags & 1:
                        self.sock.sendall(frame(4, 1, 0))
                    return kind, flags, sid, payload
            left = deadline - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                return None
            except ConnectionError:
                data = b""
            if not data:
                return "closed"
            self.buf += data

    def answer(self, sid, seconds):
        """Waits for the end of an answer on sid: True if it came in time."""
        deadline = time.time() + seconds
        while True:
            f = self.next(deadline)
            if f is None or f == "closed":
                return False
            kind, flags, got, _ = f
            if got == sid and kind in (0, 1) and flags & 1:
                return True
            if got == sid and kind == 3 or kind == 7:
                return False


def usage(pid):
    """The process's CPU seconds (user + system) and resident bytes."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    with open("/proc/%d/status" % pid) as f:
        rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
    return cpu, rss


def other_client(sock, stop, latencies):
    """A second client's GETs, one at a time, every 50 ms until told to stop (bounded)."""
    reader = Reader(sock)
    sid = 3
    for _ in range(1200):
        if stop.is_set():
            return
        start = time.time()
        sock.sendall(frame(1, 5, sid, GET))
        latencies.append(time.time() - start if reader.answer(sid, 5) else 99.0)
        sid += 2
        time.sleep(0.05)


def burst(command, count, name):
    # A sanitized mivo would keep what it freed in quarantine, which the resident size counts.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    server = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    try:
        port, line = listening_port(server)
        if port is None:
            failures.append("%s: no Listening line: %r" % (name, line))
            return
        a, b = connect(port), connect(port)
        ra = Reader(a)
        # Both connections answered once, so what follows costs only the burst.
        a.sendall(frame(1, 5, 1, GET))
        b.sendall(frame(1, 5, 1, GET))
        if not ra.answer(1, 10) or not Reader(b).answer(1, 10):
            failures.append("%s: no first answers" % name)
            return
        time.sleep(0.2)
        cpu0, rss0 = usage(server.pid)
        stop, latencies = threading.Event(), []
        other = threading.Thread(target=other_client, args=(b, stop, latencies))
        other.start()
        cancel = struct.pack(">I", 8)
        sid = 3
        for start in range(0, count, 1000):
            chunk = []
            for _ in range(min(1000, count - start)):
                chunk.append(frame(1, 4, sid, POST) + frame(3, 0, sid, cancel))
                sid += 2
            a.sendall(b"".join(chunk))
        a.sendall(frame(1, 5, sid, GET))
        served = ra.answer(sid, 60)
        done = time.time()
        cpu1, rss1 = usage(server.pid)
        stop.set()
        other.join(10)
        if not served:
            failures.append("%s: no answer after %d cancelled streams" % (name, count))
            return
        # The idle time counts from the last frame: a second.
        code = None
        while True:
            f = ra.next(done + 5)
            if f is None or f == "closed":
                break
            if f[0] == 7:
                code = struct.unpack(">II", f[3][:8])[1]
                break
        idle = time.time() - done
        print("%s: %d cancelled streams: %.2f s of CPU, %+.1f MB, the other client's slowest "
              "answer %.3f s of %d, GOAWAY %s after %.2f s"
              % (name, count, cpu1 - cpu0, (rss1 - rss0) / 1e6, max(latencies or [99.0]),
                 len(latencies), code, idle))
        if cpu1 - cpu0 >= CPU_LIMIT:
            failures.append("%s: %.2f s of CPU for %d cancelled streams" % (name, cpu1 - cpu0, count))
        if rss1 - rss0 >= MEMORY_LIMIT:
            failures.append("%s: %d cancelled streams left %.1f MB more" % (name, count, (rss1 - rss0) / 1e6))
        if not latencies or max(latencies) >= LATENCY_LIMIT:
            failures.append("%s: the other client waited %s s" % (name, max(latencies or [99.0])))
        if code != 0 or not 0.5 < idle < 3.5:
            failures.append("%s: GOAWAY %s after %.2f s, not NO_ERROR after the idle second" % (name, code, idle))
        a.close()
        b.close()
    finally:
        server.kill()
        server.wait(timeout=30)


work = tempfile.mkdtemp(prefix="mivo-h2-cancels-")
build_server(MIVO, work, SOURCE)
burst([os.path.join(work, "server")], BUILT_COUNT, "built")
burst([MIVO, "run", "server.mivo"], RUN_COUNT, "mivo run")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
