#!/usr/bin/env bash
# Requests a second of a hello-world server under h2load --h1 -c 10 (keep-alive, 10 clients) in
# mivo run against Python's ThreadingHTTPServer doing the same; and a 200 MB download through
# the Mivo client against curl, both from a Python server on loopback. Not part of the tests.
#
#   bench/http.sh MIVO [REQUESTS]
set -euo pipefail
mivo=$1
requests=${2:-50000}
py=/usr/bin/python3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

cat > "$work/hello.mivo" <<'MIVO'
port: int = flag("port", 0)
fn hello(r: http.request): http.response {
    return http.text("Hello, world!")
}
http.serve(port, [http.get("/", hello)])
MIVO
cat > "$work/hello.py" <<'PY'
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
freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() {  # port: the best of three runs of h2load, in requests a second
    for k in 1 2 3; do
        h2load --h1 -c 10 -n "$requests" "http://127.0.0.1:$1/" | awk '/^finished in/ {print $4}'
    done | sort -n | tail -1 | awk '{print $1 " req/s"}'
}

port=$(freeport)
"$mivo" run "$work/hello.mivo" --port "$port" >/dev/null & pids+=($!)
sleep 0.5
echo "hello server, mivo run:            $(rate "$port")"
kill "${pids[-1]}"

port=$(freeport)
$py "$work/hello.py" "$port" & pids+=($!)
sleep 0.5
echo "hello server, Python threading:    $(rate "$port")"
kill "${pids[-1]}"

# 200 MB from a server that sends one fixed block over and over.
cat > "$work/big.py" <<'PY'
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
$py "$work/big.py" "$port" & pids+=($!)
sleep 0.5
cat > "$work/get.mivo" <<MIVO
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
echo "200 MB download, mivo run client:  $(mb_s "$(best "$mivo" run "$work/get.mivo")")"
echo "200 MB download, curl:             $(mb_s "$(best curl -s -o /dev/null "http://127.0.0.1:$port/")")"
