#!/usr/bin/env bash
# Connections a second of an echo server (tcp.serve, one "hi" line per connection) in mivo run
# and built under 4 client processes, against a Python asyncio server doing the same; and
# commands a second of shell(["/bin/true"]) in a loop, run and built, against Python's
# subprocess.run. Loopback only; not part of the tests.
#
#   bench/net.sh MIVO [SECONDS]
set -euo pipefail
mivo=$1
secs=${2:-3}
py=/usr/bin/python3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

cat > "$work/server.mivo" <<'MIVO'
port: int = flag("port", 0)
fn hi(c: tcp) {
    c.write("hi\n")
    c.close()
}
tcp.serve("127.0.0.1", port, hi)
MIVO
cat > "$work/server.py" <<'PY'
import asyncio, sys
async def hi(r, w):
    w.write(b"hi\n")
    await w.drain()
    w.close()
async def main():
    s = await asyncio.start_server(hi, "127.0.0.1", int(sys.argv[1]))
    async with s:
        await s.serve_forever()
asyncio.run(main())
PY
# One client process: connections, each reading the one line, for the given seconds.
cat > "$work/client.py" <<'PY'
import socket, sys, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
end, n = time.time() + secs, 0
while time.time() < end:
    s = socket.create_connection(("127.0.0.1", port))
    s.recv(16)
    s.close()
    n += 1
print(n)
PY
freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

measure() {  # port: connections a second of 4 clients
    local total=0 outs=()
    for k in 1 2 3 4; do $py "$work/client.py" "$1" "$secs" > "$work/c$k" & outs+=($!); done
    wait "${outs[@]}"
    for k in 1 2 3 4; do total=$((total + $(cat "$work/c$k"))); done
    echo $((total / secs))
}

port=$(freeport)
"$mivo" run "$work/server.mivo" --port "$port" & pids+=($!)
sleep 0.5
echo "echo server, mivo run:      $(measure "$port") connections/s"
kill "${pids[-1]}"

"$mivo" build "$work/server.mivo" -o "$work/server"
port=$(freeport)
"$work/server" --port "$port" & pids+=($!)
sleep 0.5
echo "echo server, built:         $(measure "$port") connections/s"
kill "${pids[-1]}"

port=$(freeport)
$py "$work/server.py" "$port" & pids+=($!)
sleep 0.5
echo "echo server, Python asyncio: $(measure "$port") connections/s"
kill "${pids[-1]}"

cat > "$work/true.mivo" <<'MIVO'
n: int = 2000
i: int = 0
while i < n {
    shell(["/bin/true"])
    i = i + 1
}
MIVO
t0=$(date +%s%N)
"$mivo" run "$work/true.mivo"
t1=$(date +%s%N)
echo "shell loop, mivo run:        $((2000 * 1000000000 / (t1 - t0))) commands/s"
"$mivo" build "$work/true.mivo" -o "$work/true"
t0=$(date +%s%N)
"$work/true"
t1=$(date +%s%N)
echo "shell loop, built:           $((2000 * 1000000000 / (t1 - t0))) commands/s"
t0=$(date +%s%N)
$py -c 'import subprocess
for i in range(2000): subprocess.run(["/bin/true"])'
t1=$(date +%s%N)
echo "shell loop, Python:          $((2000 * 1000000000 / (t1 - t0))) commands/s"
