#!/usr/bin/env python3
"""An HTTP/2 client that asks for an answer and never opens a window for it (SETTINGS
INITIAL_WINDOW_SIZE 0, no WINDOW_UPDATE) against the server of `mivo run` and of a built
program, side by side: the stream is cancelled (RST_STREAM CANCEL) about 30 seconds after its
headers came, instead of held for as long as the client keeps the connection, and the
connection answers other streams before and after. Meanwhile another client sends a header
block in empty CONTINUATION frames, one every 5 seconds: its connection closes about 30 seconds
after the HEADERS frame.

    h2_stalled.py MIVO
"""
import os
import select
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
SOURCE = '''routes: [http.route] = [http.get("/hello", fn(r: http.request): http.response => http.text("hello"))]
routes[] = http.get("/big", fn(r: http.request): http.response => http.text("z".rpad(100000, "z")))
s: http.server = http.server{port: 0, host: "127.0.0.1", routes: routes}
s.start()
'''
BIG = b"\x82\x86\x04\x04/big\x01\x01x"
HELLO = b"\x82\x86\x04\x06/hello\x01\x01x"
# The server's bound, and the margins its cancel must fall in.
EARLIEST, LATEST = 25, 45
failures = []


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.s.sendall(PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0)))

    def until(self, want, seconds):
        """Frames up to the first that `want` takes, or None when the time is up or it closed."""
        stop = time.time() + seconds
        while True:
            while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
                n = int.from_bytes(self.buf[:3], "big")
                f = (self.buf[3], self.buf[4], int.from_bytes(self.buf[5:9], "big") & 0x7fffffff, self.buf[9:9 + n])
                self.buf = self.buf[9 + n:]
                if f[0] == 4 and not f[1] & 1:
                    self.s.sendall(frame(4, 1, 0))
                if want(f):
                    return f
            left = stop - time.time()
            if left <= 0:
                return None
            self.s.settimeout(left)
            try:
                data = self.s.recv(1 << 16)
            except (socket.timeout, ConnectionError):
                return None
            if not data:
                return None
            self.buf += data

    def hello(self, sid):
        """A GET whose window the client opens: its answer comes."""
        self.s.sendall(frame(1, 5, sid, HELLO) + frame(8, 0, sid, struct.pack(">I", 1000)))
        got = self.until(lambda f: f[2] == sid and (f[0] == 0 and f[1] & 1 or f[0] == 3), 10)
        return got is not None and got[0] == 0 and got[3] == b"hello"


def trickle(port, name):
    """A header block that never ends: the seconds until the server closed the connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(PREFACE + frame(4, 0, 0) + frame(1, 1, 1, HELLO[:3]))
    start = time.time()
    while time.time() - start < LATEST:
        ready, _, _ = select.select([s], [], [], 5)
        if ready:
            try:
                data = s.recv(1 << 16)
            except ConnectionError:
                data = b""
            if not data:
                took = time.time() - start
                s.close()
                return took
            continue
        try:
            s.sendall(frame(9, 0, 1))
        except ConnectionError:
            pass
    s.close()
    return None


def stall(command, name):
    server = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        port, line = listening_port(server)
        if port is None:
            failures.append("%s: no Listening line: %r" % (name, line))
            return
        trickled = []
        t = threading.Thread(target=lambda: trickled.append(trickle(port, name)))
        t.start()
        c = Conn(port)
        c.s.sendall(frame(1, 5, 1, BIG))
        if c.until(lambda f: f[0] == 1 and f[2] == 1, 10) is None:
            failures.append("%s: no headers for the stalled answer" % name)
            return
        start = time.time()
        before = c.hello(3)
        reset = c.until(lambda f: f[2] == 1 and f[0] in (0, 3), LATEST)
        took = time.time() - start
        after = c.hello(5)
        code = struct.unpack(">I", reset[3])[0] if reset is not None and reset[0] == 3 else None
        print("%s: the stalled stream: RST_STREAM %s after %.1f s; answers before %s, after %s"
              % (name, code, took, before, after))
        if code != 8 or not EARLIEST < took < LATEST:
            failures.append("%s: RST_STREAM %s after %.1f s, not CANCEL after about 30" % (name, code, took))
        if not before or not after:
            failures.append("%s: the connection stopped answering others" % name)
        c.s.close()
        t.join(LATEST + 10)
        closed = trickled[0] if trickled else None
        print("%s: a header block in empty CONTINUATION frames: closed after %s s"
              % (name, "%.1f" % closed if closed is not None else "no"))
        if closed is None or not EARLIEST < closed < LATEST:
            failures.append("%s: a header block trickled for ever: closed after %s s" % (name, closed))
    finally:
        server.kill()
        server.wait(timeout=30)


work = tempfile.mkdtemp(prefix="mivo-h2-stalled-")
build_server(MIVO, work, SOURCE)
# The roads wait side by side.
roads = [threading.Thread(target=stall, args=([os.path.join(work, "server")], "built")),
         threading.Thread(target=stall, args=([MIVO, "run", "server.mivo"], "mivo run"))]
for t in roads:
    t.start()
for t in roads:
    t.join(120)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
