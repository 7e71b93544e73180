"""Built programs give their memory back to themselves: a function that builds a big value and
drops it, called twenty times, ends where it stood after its second call. Each call builds a
list of texts, of ints or of byte lists, a map, texts, a buffer, JSON or a vec of n elements,
or runs n / 1000 coroutines; the program waits after each call while this script reads its
resident memory from outside (/proc/PID/status, which under wine is the Windows process's
working set), and the memory after the 20th call must be within 10% of that after the 2nd. A built HTTP server taking 20 requests
of 1,000,000 one-byte chunks is held to the same; taking four uploads of 10 MiB at once, its
peak grows by at most one and a half times the bodies. Linux builds, and Windows builds under
wine when the test run made its prefix (MIVO_WINEPREFIX).

A list that grew with its chunk (mremap) once lay, freed, on the list of the class it grew to,
which the next such list never asked for: 16 MB were lost with each call at n = 1,000,000.

    memory_flat.py MIVO [--small]

--small (the sanitizers' pass, whose mivo is slower to build with) takes smaller sizes, still
past the size at which an array gets a chunk of its own and grows with it."""
import concurrent.futures, os, socket, subprocess, sys, tempfile, threading, time

WINE = "/usr/lib/wine/wine64"
CALLS = 20
LIMIT = 120  # seconds for one program's whole run

PROGRAM = r"""
n: int = flag("n", 200000)
kind: str = flag("kind", "strs")
fn strs(n: int): int {
    xs: [str] = []
    i: int = 0
    while i < n {
        xs[] = "a"
        i = i + 1
    }
    return len(xs)
}
fn ints(n: int): int {
    xs: [int] = []
    i: int = 0
    while i < n {
        xs[] = i
        i = i + 1
    }
    return len(xs)
}
fn bytes(n: int): int {
    xs: [[byte]] = []
    b: byte = 7
    i: int = 0
    while i < n {
        xs[] = [b]
        i = i + 1
    }
    return len(xs)
}
fn maps(n: int): int {
    m: {int: int} = {}
    i: int = 0
    while i < n {
        m[i] = i
        i = i + 1
    }
    return len(m)
}
// A text made whole, one joined from two, and one shown from a list, which grows as it is
// written.
fn texts(n: int): int {
    s: str = "".rpad(n, "a")
    zeros: [int] = []
    while len(zeros) < n / 4 {
        zeros[] = 0
    }
    shown: str = "${zeros}"
    both: str = "${s}${shown}"
    return len(both) - len(shown)
}
fn buffers(n: int): int {
    b: buffer = buffer()
    i: int = 0
    while i < n {
        b.write(i % 256, 1)
        i = i + 1
    }
    return len(b)
}
// JSON parsed from a text and converted back, and a vec's data, of n / 4 numbers.
fn jsons(n: int): int {
    zeros: [int] = []
    while len(zeros) < n / 4 {
        zeros[] = 0
    }
    j: json = convert("${zeros}")
    back: [int] = convert(j)
    return len(back) * 4 + n % 4
}
fn vecs(n: int): int {
    xs: [float] = []
    while len(xs) < n / 4 {
        xs[] = 0.5
    }
    v: vec = vec(xs)
    return len(v) * 4 + n % 4
}
// n / 1000 coroutines, each on a stack of its own, ended before the call returns.
fn work(k: int) {
    s: str = "${k}"
}
fn coroutines(n: int): int {
    k: int = 0
    while k < n / 1000 {
        spawn(work, k)
        k = k + 1
    }
    wait()
    return n
}
fn once(kind: str, n: int): int {
    if kind == "strs" {
        return strs(n)
    }
    if kind == "ints" {
        return ints(n)
    }
    if kind == "bytes" {
        return bytes(n)
    }
    if kind == "maps" {
        return maps(n)
    }
    if kind == "texts" {
        return texts(n)
    }
    if kind == "jsons" {
        return jsons(n)
    }
    if kind == "vecs" {
        return vecs(n)
    }
    if kind == "coroutines" {
        return coroutines(n)
    }
    return buffers(n)
}
(1..__CALLS__).walk(r) {
    k: int = once(kind, n)
    if k != n {
        print("length ${k}, not ${n}")
    }
    w: str = prompt("${r}\n")
}
"""

SERVER = r"""
requests: int = flag("requests", 20)
fn sink(r: http.request): http.response {
    return http.text("${len(r.body)}")
}
s: http.server = http.server{port: 0, host: "127.0.0.1", limit: requests, routes: [http.post("/sink", sink)]}
s.start()
"""

# The sizes each kind runs at, full and small. 200,000 texts already outgrow the array that
# takes a chunk of its own (2 MiB), and grow with it.
FULL = {"strs": [1000, 200000, 1000000, 4000000], "ints": [1000, 200000, 1000000, 4000000],
        "bytes": [1000, 200000, 1000000, 4000000], "maps": [1000, 200000, 1000000],
        "texts": [1000, 200000, 1000000, 4000000], "buffers": [1000, 200000, 1000000, 4000000],
        "jsons": [1000, 200000, 1000000, 4000000], "vecs": [1000, 200000, 1000000, 4000000],
        "coroutines": [1000, 200000, 1000000]}
SMALL = {kind: [n for n in sizes if n <= 1000000] for kind, sizes in FULL.items()}
SMALL["maps"] = [1000, 200000]
CHUNKS = 1000000


def resident(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def wine_env():
    prefix = os.environ.get("MIVO_WINEPREFIX")
    if not prefix or not os.access(WINE, os.X_OK):
        return None
    return dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")


def stepped(cmd, env):
    """Runs a program that writes its call's number and waits for a line after each call: its
    resident KiB after each call, or an error text."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    sizes = []
    started = time.monotonic()
    try:
        for r in range(1, CALLS + 1):
            line = p.stdout.readline()
            if line != b"%d\n" % r:
                p.kill()
                return "after %d calls: %r %r" % (r - 1, line, p.stderr.read()[:300])
            sizes.append(resident(p.pid))
            if time.monotonic() - started > LIMIT:
                p.kill()
                return "over %d s" % LIMIT
            p.stdin.write(b"\n")
            p.stdin.flush()
        rest, err = p.communicate(timeout=LIMIT)
        if rest or err or p.returncode != 0:
            return "end: %r %r status %d" % (rest[:200], err[:300], p.returncode)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return sizes


def post_chunks(port, chunks):
    """One POST of that many one-byte chunks; the response's body."""
    body = b"1\r\na\r\n" * chunks + b"0\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(b"POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" + body)
        got = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            got += piece
    return got.split(b"\r\n\r\n", 1)[-1]


def served(cmd, env):
    """Runs the server for CALLS requests and a last small one: its resident KiB after each of
    the CALLS, or an error text."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    sizes = []
    started = time.monotonic()
    try:
        line = p.stdout.readline().decode()
        if not line.startswith("Listening on http://127.0.0.1:"):
            p.kill()
            return "no Listening line: %r %r" % (line, p.stderr.read()[:300])
        port = int(line.rsplit(":", 1)[1])
        for r in range(CALLS):
            got = post_chunks(port, CHUNKS)
            if got != b"%d" % CHUNKS:
                p.kill()
                return "request %d answered %r" % (r + 1, got[:100])
            # The server answers before its connection's coroutine has let go of the body.
            time.sleep(0.2)
            sizes.append(resident(p.pid))
            if time.monotonic() - started > LIMIT:
                p.kill()
                return "over %d s" % LIMIT
        # One request more, whose connection is the server's last: it ends.
        post_chunks(port, 1)
        rest, err = p.communicate(timeout=LIMIT)
        if err or p.returncode != 0:
            return "end: %r status %d" % (err[:300], p.returncode)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return sizes


UPLOAD = 10 << 20


def upload(port, answers):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(b"POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % UPLOAD + b"x" * UPLOAD)
        got = b""
        while True:
            piece = c.recv(65536)
            if not piece:
                break
            got += piece
    answers.append(got.split(b"\r\n\r\n", 1)[-1])


def uploads(cmd, env):
    """Four uploads of UPLOAD bytes at once to the server: the peak of its resident memory
    above where it stood before, against what the four bodies hold, or an error text. A body
    read into a buffer grown to hold it and then copied out held its bytes twice."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    try:
        line = p.stdout.readline().decode()
        if not line.startswith("Listening on http://127.0.0.1:"):
            p.kill()
            return "no Listening line: %r %r" % (line, p.stderr.read()[:300])
        port = int(line.rsplit(":", 1)[1])
        post_chunks(port, 1)
        before = resident(p.pid)
        answers = []
        threads = [threading.Thread(target=upload, args=(port, answers)) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(LIMIT)
        if answers != [b"%d" % UPLOAD] * 4:
            p.kill()
            return "answered %r" % [a[:50] for a in answers]
        with open("/proc/%d/status" % p.pid) as f:
            peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
        # The last connection the server takes: it ends.
        post_chunks(port, 1)
        rest, err = p.communicate(timeout=LIMIT)
        if err or p.returncode != 0:
            return "end: %r status %d" % (err[:300], p.returncode)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return ("peak", peak - before, 4 * UPLOAD // 1024)


def verdict(name, sizes):
    if isinstance(sizes, tuple):
        _, grown, bodies = sizes
        shown = "%s: %d KiB more at the peak for %d KiB of bodies" % (name, grown, bodies)
        # Each body once, and a half more for the rest: the buffers, pages mapped whole.
        return ("FAIL " if grown > bodies * 3 // 2 else "ok   ") + shown
    if isinstance(sizes, str):
        return "FAIL %s: %s" % (name, sizes)
    second, last = sizes[1], sizes[-1]
    shown = "%s: %d KiB after call 2, %d after call %d" % (name, second, last, len(sizes))
    if last > second * 1.10:
        return "FAIL " + shown + " (" + " ".join(str(s) for s in sizes) + ")"
    return "ok   " + shown


def main():
    mivo = os.path.abspath(sys.argv[1])
    sizes = SMALL if "--small" in sys.argv[2:] else FULL
    wine = wine_env()
    with tempfile.TemporaryDirectory(prefix="mivo-memory-flat-") as work:
        os.chdir(work)
        with open("calls.mivo", "w") as f:
            f.write(PROGRAM.replace("__CALLS__", str(CALLS)))
        with open("server.mivo", "w") as f:
            f.write(SERVER)
        targets = [("linux", [], "", None)]
        if wine:
            targets.append(("windows", ["-target", "windows"], ".exe", wine))
        jobs = []
        for target, flags, ext, env in targets:
            for name in ("calls", "server"):
                subprocess.run([mivo, "build"] + flags + ["-o", name + ext, name + ".mivo"],
                               check=True, timeout=LIMIT)
            launch = [WINE] if env else []
            for kind, ns in sizes.items():
                for n in ns:
                    jobs.append(("%s %s n=%d" % (target, kind, n), stepped,
                                 launch + ["./calls" + ext, "--kind=" + kind, "--n=%d" % n], env))
            jobs.append(("%s server, %d requests of %d chunks" % (target, CALLS, CHUNKS), served,
                         launch + ["./server" + ext, "--requests=%d" % (CALLS + 1)], env))
            jobs.append(("%s server, 4 uploads of %d bytes at once" % (target, UPLOAD), uploads,
                         launch + ["./server" + ext, "--requests=6"], env))
        # A few side by side: each program's memory is its own.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda j: (j[0], j[1](j[2], j[3])), jobs))
        os.chdir("/")
    failed = 0
    for name, got in results:
        line = verdict(name, got)
        print(line)
        failed += line.startswith("FAIL")
    print("%d passed, %d failed" % (len(results) - failed, failed))
    sys.exit(1 if failed else 0)


main()
