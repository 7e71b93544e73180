#!/usr/bin/env bash
# Peak memory and CPU time of programs that make large values: mivo run against the program
# built by mivo (and by a second mivo, to set two builds side by side). The programs: twelve
# rounds of an 8 MB text, a 250,000-entry map and a 1 MB buffer; twenty calls that each build
# and drop a list of 1,000,000 texts; and an HTTP server taking four uploads of 10 MiB, one
# at a time and four at once. Peak resident memory of the whole process (as /usr/bin/time reads it)
# of one run each; CPU time (user + system) pinned to one processor, the contenders interleaved in
# each of RUNS rounds, medians with the lowest and highest. Not part of the tests.
#
#   bench/memory.sh MIVO [OTHER_MIVO] [RUNS] [CPU]
set -euo pipefail
mivo=$(realpath "$1")
other=${2:+$(realpath "$2")}
runs=${3:-5}
cpu=${4:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/values.mivo" <<'EOF'
fn round(k: int): int {
    s: str = "".rpad(8000000, "x")
    m: {str: int} = {}
    i: int = 0
    while i < 250000 {
        m["k${i}"] = i
        i = i + 1
    }
    b: buffer = buffer()
    j: int = 0
    while j < 1000000 {
        b.write(j % 256, 1)
        j = j + 1
    }
    return len(s) + len(m) + len(b)
}
total: int = 0
(1..12).walk(r) {
    total = total + round(r)
}
print(total)
EOF
cat >"$work/lists.mivo" <<'EOF'
fn strs(n: int): int {
    xs: [str] = []
    i: int = 0
    while i < n {
        xs[] = "a"
        i = i + 1
    }
    return len(xs)
}
total: int = 0
(1..20).walk(r) {
    total = total + strs(1000000)
}
print(total)
EOF
cat >"$work/server.mivo" <<'EOF'
fn sink(r: http.request): http.response {
    return http.text("${len(r.body)}")
}
s: http.server = http.server{port: 0, host: "127.0.0.1", limit: 4, routes: [http.post("/sink", sink)]}
s.start()
EOF
names=(run mivo)
for p in values lists server; do "$mivo" build -o "$work/$p.mivo.exe" "$work/$p.mivo"; done
if [ -n "$other" ]; then
  for p in values lists server; do "$other" build -o "$work/$p.other.exe" "$work/$p.mivo"; done
  names+=(other)
fi
python3 - "$work" "$mivo" "$runs" "$cpu" "${names[@]}" <<'PY'
import os, socket, statistics, subprocess, sys, threading
work, mivo, runs, cpu, *names = sys.argv[1:]
UPLOAD = 10 << 20

def command(prog, name):
    if name == "run":
        return [mivo, "run", f"{work}/{prog}.mivo"]
    return [f"{work}/{prog}.{name}.exe"]

def upload(port):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        c.sendall(b"POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % UPLOAD + b"x" * UPLOAD)
        got = b""
        while piece := c.recv(65536):
            got += piece
    if not got.endswith(b"\r\n\r\n%d" % UPLOAD):
        raise SystemExit("upload answered %r" % got[-100:])

def once(prog, name, pinned, together=False):
    """One run: (peak KiB, CPU ms). The peak is the one /usr/bin/time reads: a process's peak
    counts that of the process it was forked from until its exec, here a small one, not this
    script with its uploads."""
    cmd = (["/usr/bin/time", "-f", "%M", "-o", f"{work}/peak"] +
           (["taskset", "-c", cpu] if pinned else []) + command(prog, name))
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if prog == "server":
        port = int(p.stdout.readline().decode().rsplit(":", 1)[1])
        if together:
            ts = [threading.Thread(target=upload, args=(port,)) for _ in range(4)]
            for t in ts: t.start()
            for t in ts: t.join()
        else:
            for _ in range(4): upload(port)
    p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        raise SystemExit(f"{prog} ({name}) ended with {status}")
    with open(f"{work}/peak") as f:
        peak = int(f.read().split()[-1])
    return peak, 1000 * (usage.ru_utime + usage.ru_stime)

cases = [("values", False), ("lists", False), ("server", False), ("server", True)]
print(f"peak resident MB of one run; CPU ms over {runs} rounds on CPU {cpu}, median (lowest-highest)")
for prog, together in cases:
    label = prog + (" (4 uploads at once)" if together else " (4 uploads one at a time)" if prog == "server" else "")
    peaks = {name: once(prog, name, False, together)[0] for name in names}
    times = {name: [] for name in names}
    for _ in range(int(runs)):
        for name in names:
            times[name].append(once(prog, name, True, together)[1])
    print(label)
    for name in names:
        ms = sorted(times[name])
        print(f"  {name:6} {peaks[name] / 1024:7.1f} MB  {statistics.median(ms):8.1f} ms ({ms[0]:.1f}-{ms[-1]:.1f})")
PY
