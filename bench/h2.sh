#!/usr/bin/env bash
# HTTP/2 and gRPC in mivo run, on loopback only; not part of the tests.
#
#   h2load -n 20000 -c 4 -m 10 against the Mivo HTTP/2 server (h2c, one text route), then
#   against nghttpd serving the same bytes from a folder;
#   sequential unary gRPC calls a second: a Mivo client against a Python grpcio server, a
#   grpcio client against the Mivo server, and the grpcio client against the grpcio server.
#
#   bench/h2.sh MIVO [CALLS]
set -euo pipefail
mivo=$1
calls=${2:-3000}
py=/usr/bin/python3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits until something listens on the port (at most 5 seconds).
ready() { for _ in $(seq 50); do $py -c "import socket; socket.create_connection(('127.0.0.1', $1)).close()" 2>/dev/null && return; sleep 0.1; done; }

cat > "$work/server.mivo" <<'MIVO'
port: int = flag("port", 0)
routes: [http.route] = [http.get("/hello", fn(r: http.request): http.response => http.text("hello"))]
routes[] = grpc.unary("/b.B/Echo", fn(m: [byte]): [byte] => m)
http.serve(port, routes)
MIVO
cat > "$work/client.mivo" <<'MIVO'
port: int = flag("port", 0)
calls: int = flag("calls", 1000)
g: grpc.conn = grpc.connect("127.0.0.1:${port}")
msg: [byte] = convert("hello")
i: int = 0
while i < calls {
    answer: [byte] = g.call("/b.B/Echo", msg)
    i = i + 1
}
MIVO
cat > "$work/grpc_server.py" <<'PY'
import sys
from concurrent import futures
import grpc
h = grpc.unary_unary_rpc_method_handler(lambda req, ctx: req)
s = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
s.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("b.B", {"Echo": h}),))
s.add_insecure_port("127.0.0.1:" + sys.argv[1])
s.start()
s.wait_for_termination(timeout=600)
PY
cat > "$work/grpc_client.py" <<'PY'
import sys, time
import grpc
ch = grpc.insecure_channel("127.0.0.1:" + sys.argv[1])
call = ch.unary_unary("/b.B/Echo")
call(b"hello", timeout=10)
n = int(sys.argv[2])
t = time.time()
for _ in range(n):
    call(b"hello", timeout=10)
print(int(n / (time.time() - t)))
PY

h2rate() { h2load -n 20000 -c 4 -m 10 "$1" | awk '/^finished in/ { gsub(",", "", $4); print int($4) }'; }

port=$(freeport)
"$mivo" run "$work/server.mivo" --port "$port" > /dev/null & pids+=($!)
ready "$port"
mivo_h2=$(h2rate "http://127.0.0.1:$port/hello")
py_to_mivo=$($py "$work/grpc_client.py" "$port" "$calls")

mkdir "$work/docs"
printf hello > "$work/docs/hello"
nport=$(freeport)
nghttpd --no-tls -d "$work/docs" "$nport" > /dev/null 2>&1 & pids+=($!)
ready "$nport"
nghttpd_h2=$(h2rate "http://127.0.0.1:$nport/hello")

gport=$(freeport)
$py "$work/grpc_server.py" "$gport" & pids+=($!)
ready "$gport"
start=$(date +%s%N)
"$mivo" run "$work/client.mivo" --port "$gport" --calls "$calls"
end=$(date +%s%N)
mivo_to_py=$((calls * 1000000000 / (end - start)))
py_to_py=$($py "$work/grpc_client.py" "$gport" "$calls")

echo "h2load -n 20000 -c 4 -m 10, requests a second:"
echo "  mivo run server  $mivo_h2"
echo "  nghttpd          $nghttpd_h2"
echo "sequential unary gRPC calls a second ($calls calls):"
echo "  mivo client -> grpcio server   $mivo_to_py (start-up of mivo run included)"
echo "  grpcio client -> mivo server   $py_to_mivo"
echo "  grpcio client -> grpcio server $py_to_py"
