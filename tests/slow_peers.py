"""HTTP servers of `mivo run`, of a built program and (under wine) of a Windows build, plain
and over TLS, against peers that are slow or many. `timeouts`: a head that stops after the
request line (on a new and on a kept connection), a body shorter than its Content-Length, and
a head, a body and a chunked body sent a byte a second (over TLS a byte a record) are each
closed about 30 seconds after their request line, and over TLS so is HTTP/2's preface sent a
byte a record after the handshake, while a thousand connections that send nothing keep a new
client out no longer than that. `streams`: h2load keeping 100 streams open on each of 10 connections, h2c and h2,
has none refused or failed. The servers run side by side, every wait is bounded, and they are
ended at the end."""
import os, re, select, socket, ssl, subprocess, sys, tempfile, threading, time

mivo, mode = sys.argv[1], sys.argv[2]
WINE = "/usr/lib/wine/wine64"
folder = tempfile.mkdtemp(prefix="mivo-slow-")

SERVER = """fn hello(r: http.request): http.response {
    return http.text("hello ${len(r.body)}")
}
routes: [http.route] = [http.get("/", hello), http.post("/", hello)]
s: http.server = http.server{port: 0, host: "127.0.0.1", https: %s, routes: routes}
s.start()
"""
# The server's time-out for the rest of a request once its line came, and the bounds that its
# close must fall in.
TIMEOUT = 30
EARLIEST, LATEST = TIMEOUT - 5, TIMEOUT + 20
# Connections that send nothing: more than the coroutines a program runs at once (512), fewer
# than twice that, so a client behind them waits for one round of time-outs.
FLOOD = 1000
FLOODED = "a client behind %d silent connections" % FLOOD

LINE = b"POST / HTTP/1.1\r\n"
CHUNKED = LINE + b"transfer-encoding: chunked\r\n\r\n"
# name: (a whole request answered first, the head sent at once, what follows a byte a second).
# Each case runs over TLS too, where each byte of a trickle comes in a record of its own.
CASES = {
    "silent head": (b"", LINE, b""),
    "silent head on a kept connection": (b"GET / HTTP/1.1\r\n\r\n", LINE, b""),
    "short body": (b"", LINE + b"content-length: 100\r\n\r\nhello", b""),
    "body trickled": (b"", LINE + b"content-length: 100\r\n\r\n", b"b"),
    "head trickled in one line": (b"", LINE + b"x-slow: ", b"a"),
    "chunk trickled": (b"", CHUNKED + b"ffff\r\n", b"z"),
    "head trickled line by line": (b"", LINE, b"x: a\r\n"),
    "chunked body trickled chunk by chunk": (b"", CHUNKED, b"1\r\nz\r\n"),
}
# Over TLS with HTTP/2 chosen: all of its preface but the last byte, a byte a second, then
# nothing; timed from the handshake.
PREFACE = "HTTP/2 preface trickled"


def start(command, env):
    """A running server and its port, from its "Listening on" line."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    ready, _, _ = select.select([proc.stdout], [], [], 60)
    line = proc.stdout.readline().decode() if ready else ""
    found = re.search(r"Listening on https?://[^:]+:(\d+)", line)
    if not found:
        proc.kill()
        sys.exit("FAIL %r gave no port: %r" % (command, line))
    return proc, int(found.group(1))


def servers():
    """(name, process, port, secure) for each road, plain and over TLS: `mivo run`, built, and
    built for Windows under wine in the prefix the test run made (MIVO_WINEPREFIX), if any."""
    prefix = os.environ.get("MIVO_WINEPREFIX")
    wine = prefix and os.access(WINE, os.X_OK)
    wine_env = dict(os.environ, WINEPREFIX=prefix or "", WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
    out = []
    for secure in (False, True):
        kind = "tls" if secure else "plain"
        source = os.path.join(folder, kind + ".mivo")
        with open(source, "w") as f:
            f.write(SERVER % ("true" if secure else "false"))
        exe = os.path.join(folder, kind)
        subprocess.run([mivo, "build", source, "-o", exe], check=True)
        roads = [("run", [mivo, "run", source], None), ("built", [exe], None)]
        if wine:
            subprocess.run([mivo, "build", "-target", "windows", source, "-o", exe + ".exe"],
                           check=True)
            roads.append(("windows", [WINE, exe + ".exe"], wine_env))
        for road, command, env in roads:
            proc, port = start(command, env)
            out.append(("%s %s" % (road, kind), proc, port, secure))
    return out


def connect(port, secure, seconds, protocol="http/1.1"):
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    if not secure:
        return s
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([protocol])
    return ctx.wrap_socket(s)


def closed(s):
    """Whether the server has closed the connection (an end, a reset or a TLS alert); what it
    may have sent before is passed over."""
    s.setblocking(False)
    try:
        while True:
            if s.recv(4096) == b"":
                return True
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except (ConnectionError, ssl.SSLError, OSError):
        return True
    finally:
        s.setblocking(True)


def held(port, secure, name):
    """Seconds from the request line until the server closed the connection, or a fault."""
    if name == PREFACE:
        first, head, trickle = b"", b"", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r"
        s = connect(port, secure, 10, "h2")
    else:
        first, head, trickle = CASES[name]
        s = connect(port, secure, 10)
    try:
        if first:
            s.sendall(first)
            if not s.recv(4096).startswith(b"HTTP/1.1 200"):
                return "the first request was not answered"
        s.sendall(head)
        begun = time.monotonic()
        sent = 0
        while time.monotonic() - begun < LATEST:
            ready, _, _ = select.select([s], [], [], 1)
            if ready and closed(s):
                return time.monotonic() - begun
            if trickle and (name != PREFACE or sent < len(trickle)):
                at = sent % len(trickle)
                try:
                    s.sendall(trickle[at:at + 1])
                except (ConnectionError, ssl.SSLError, OSError):
                    return time.monotonic() - begun
                sent += 1
        return "still open after %d s" % LATEST
    finally:
        s.close()


def shut_out(port, secure):
    """Seconds until a client behind FLOOD silent connections has its answer, or a fault."""
    quiet = []
    try:
        for _ in range(FLOOD):
            quiet.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        begun = time.monotonic()
        c = connect(port, secure, LATEST)
        c.sendall(b"GET / HTTP/1.1\r\nconnection: close\r\n\r\n")
        got = b""
        while True:
            b = c.recv(4096)
            if not b:
                break
            got += b
        c.close()
        if not got.startswith(b"HTTP/1.1 200") or not got.endswith(b"hello 0"):
            return "answered %r" % got.split(b"\r\n")[0]
        return time.monotonic() - begun
    except (OSError, ssl.SSLError) as e:
        return "no answer: %s" % e
    finally:
        for s in quiet:
            s.close()


def timeouts(running):
    results = {}

    def one(key, task, *args):
        try:
            results[key] = task(*args)
        except Exception as e:
            results[key] = "%s: %s" % (type(e).__name__, e)

    threads = []
    for name, _, port, secure in running:
        for case in list(CASES) + [PREFACE] * secure:
            args = ((name, case), held, port, secure, case)
            threads.append(threading.Thread(target=one, args=args))
    for t in threads:
        t.start()
    # The flood comes once every slow peer is being served, so that none of them waits behind it.
    time.sleep(2)
    for name, _, port, secure in running:
        key = (name, FLOODED)
        t = threading.Thread(target=one, args=(key, shut_out, port, secure))
        t.start()
        threads.append(t)
    for t in threads:
        t.join(LATEST + 60)
    failed = 0
    for (name, case), got in sorted(results.items()):
        if isinstance(got, str):
            fault = got
        elif case != FLOODED and got < EARLIEST:
            fault = "closed after %.1f s" % got
        elif got > LATEST:
            fault = "took %.1f s" % got
        else:
            continue
        print("FAIL %s, %s: %s" % (name, case, fault))
        failed += 1
    return len(threads), failed


def streams(running):
    failed = 0
    for name, _, port, secure in running:
        scheme = "https" if secure else "http"
        run = subprocess.run(["h2load", "-c", "10", "-m", "100", "-n", "20000",
                              "%s://127.0.0.1:%d/" % (scheme, port)],
                             capture_output=True, text=True, timeout=100)
        line = re.search(r"^requests: .*$", run.stdout, re.M)
        line = line.group(0) if line else run.stdout[-300:]
        if "20000 succeeded, 0 failed, 0 errored" not in line:
            print("FAIL %s: %s" % (name, line))
            failed += 1
    return len(running), failed


running = servers()
try:
    total, failed = timeouts(running) if mode == "timeouts" else streams(running)
finally:
    for _, proc, _, _ in running:
        proc.kill()
        proc.communicate(timeout=20)
print("%d passed, %d failed" % (total - failed, failed))
sys.exit(1 if failed else 0)
