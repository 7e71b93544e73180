#!/usr/bin/env bash
# HTTP/1.1 and WebSocket servers, mivo run against the built program, on loopback only; not
# part of the tests.
#
#   HTTP/1.1: h2load --h1 with keep-alive against a hello route, one client (-c 1) and ten
#   (-c 10); Python's ThreadingHTTPServer is the peer. WebSocket: ten connections of a Python
#   client that each send short text messages one at a time and read every echo; a Python
#   websockets server is the peer. The servers run on one processor, the clients on another
#   (taskset); every case runs ROUNDS times with the roads taking turns, and prints the median
#   with the lowest and highest values: requests (messages) a second and the server's CPU time
#   (user + system) a request. MIVO may be a comma-separated list of binaries, whose roads then
#   all take turns. Last, a 200 MB download through the first binary's client in mivo run
#   against curl, from a Python server.
#
#   bench/http.sh MIVO[,MIVO...] [ROUNDS] [SERVER_CPU] [CLIENT_CPU]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
rounds=${2:-5}
scpu=${3:-2}
ccpu=${4:-3}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
. "$here/servers.sh"
take_mivos "$1"
cd "$work"

cat > hello.mivo <<'MIVO'
port: int = flag("port", 0)
fn hello(r: http.request): http.response {
    return http.text("Hello, world!")
}
fn echo(r: http.request, ws: http.socket) {
    m: ?str = ws.read()
    while m != nil {
        ws.send(m)
        m = ws.read()
    }
}
http.serve(port, [http.get("/", hello), http.websocket("/echo", echo)])
MIVO
build_all hello
cat > hello.py <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body in one write, as the Mivo server does; unbuffered, each header line would
    # be a packet of its own and wait for a delayed ACK.
    wbufsize = -1
    def log_message(self, *a): pass
    def do_GET(self):
        body = b"Hello, world!"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
cat > ws_server.py <<'PY'
import asyncio, sys
import websockets
async def echo(ws, path):
    try:
        async for m in ws:
            await ws.send(m)
    except websockets.ConnectionClosed:
        pass
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), compression=None):
        await asyncio.sleep(600)
asyncio.run(main())
PY
# Connections, each sending its share of the messages one at a time and reading each echo:
# prints the messages a second.
cat > ws_client.py <<'PY'
import base64, os, socket, sys, threading, time
port, conns, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
MSG = b"hello, websocket"
MASK = b"\x01\x02\x03\x04"
FRAME = bytes([0x81, 0x80 | len(MSG)]) + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(MSG))
def opened():
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s
def talk(s, count):
    want = 2 + len(MSG)
    for _ in range(count):
        s.sendall(FRAME)
        got = b""
        while len(got) < want:
            got += s.recv(want - len(got))
    s.sendall(bytes([0x88, 0x80]) + MASK)
    s.close()
socks = [opened() for _ in range(conns)]
t = time.time()
threads = [threading.Thread(target=talk, args=(s, n // conns)) for s in socks]
for th in threads: th.start()
for th in threads: th.join()
print(int(n / (time.time() - t)))
PY

# Starts a peer server pinned to the server's processor; sets port and pid.
start() {
    port=$(freeport)
    case $1 in
        python) serve_pinned $py hello.py "$port" ;;
        websockets) serve_pinned $py ws_server.py "$port" ;;
    esac
}

# One measurement against the server of start: prints "requests/s us/request".
measure() {
    local how=$1 n=$2 t0 t1 rate
    t0=$(ticks "$pid")
    case $how in
        c1 | c10) rate=$(h2load_rate --h1 -n "$n" -c "${how#c}" "http://127.0.0.1:$port/") ;;
        ws) rate=$(taskset -c "$ccpu" $py ws_client.py "$port" 10 "$n") ;;
    esac
    t1=$(ticks "$pid")
    echo "$rate $(( (t1 - t0) * 1000000 / hz / n ))"
}

cases=("http c1 5000" "http c10 30000" "websocket ws 30000")
for c in "${cases[@]}"; do
    read -r proto how n <<<"$c"
    these=("${roads[@]}")
    [ "$proto" = http ] && these+=(python)
    [ "$proto" = websocket ] && these+=(websockets)
    measure_roads hello "$how" "$n" "$proto $how" "${these[@]}"
done

# 200 MB from a server that sends one fixed block over and over.
cat > big.py <<'PY'
import http.server, sys
SIZE, BLOCK = 200 * 1000 * 1000, b"x" * (1 << 20)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        left = SIZE
        while left > 0:
            n = min(left, len(BLOCK))
            self.wfile.write(BLOCK[:n])
            left -= n
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
port=$(freeport)
$py big.py "$port" & pids+=($!)
ready "$port"
cat > get.mivo <<MIVO
r: http.response = http("http://127.0.0.1:$port/").get()
print(r.status)
MIVO
mb_s() {  # milliseconds: MB a second of 200 MB
    awk -v ms="$1" 'BEGIN { printf "%.0f MB/s", 200000 / ms }'
}
best() {  # command...: the fastest of three runs, in milliseconds
    for k in 1 2 3; do
        t0=$(date +%s%N)
        "$@" >/dev/null
        t1=$(date +%s%N)
        echo $(((t1 - t0) / 1000000))
    done | sort -n | head -1
}
echo "200 MB download, mivo run client:  $(mb_s "$(best "${mivos[0]}" run get.mivo)")"
echo "200 MB download, curl:             $(mb_s "$(best curl -s -o /dev/null "http://127.0.0.1:$port/")")"
