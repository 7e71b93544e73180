#!/usr/bin/env bash
# HTTP/2 and gRPC servers, mivo run against the built program, on loopback only; not part of
# the tests.
#
#   h2load against one text route: one request at a time (-c 1 -m 1) and many streams
#   (-c 10 -m 100), over h2c and over TLS (h2); and sequential unary gRPC calls from a Python
#   grpcio client. Both roads serve the same program; nghttpd (h2c) and a grpcio server are
#   the peers. The servers run on one processor, the clients on another (taskset); every case
#   runs ROUNDS times with the roads taking turns, and prints the median with the lowest and
#   highest values: requests a second and the server's CPU time (user + system) a request.
#   MIVO may be a comma-separated list of binaries, whose roads then all take turns.
#
#   bench/h2.sh MIVO[,MIVO...] [ROUNDS] [SERVER_CPU] [CLIENT_CPU]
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

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout key.pem \
  -out cert.pem -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
for kind in plain tls; do
    extra=""
    [ "$kind" = tls ] && extra=', cert: "cert.pem", key: "key.pem"'
    cat > "$kind.mivo" <<MIVO
port: int = flag("port", 0)
routes: [http.route] = [http.get("/hello", fn(r: http.request): http.response => http.text("hello"))]
routes[] = grpc.unary("/b.B/Echo", fn(m: [byte]): [byte] => m)
s: http.server = http.server{port: port, host: "127.0.0.1", routes: routes$extra}
s.start()
MIVO
    build_all "$kind"
done
cat > grpc_server.py <<'PY'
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
cat > grpc_client.py <<'PY'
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
mkdir docs
printf hello > docs/hello

# Starts a peer server pinned to the server's processor; sets port and pid.
start() {
    port=$(freeport)
    case $1 in
        nghttpd) serve_pinned nghttpd --no-tls -d docs "$port" >/dev/null 2>&1 ;;
        grpcio) serve_pinned $py grpc_server.py "$port" ;;
    esac
}

# One measurement against the server of start: prints "requests/s us/request".
measure() {
    local how=$1 n=$2 t0 t1 rate
    t0=$(ticks "$pid")
    case $how in
        c1) args=(-n "$n" -c 1 -m 1) ;;
        many) args=(-n "$n" -c 10 -m 100) ;;
    esac
    case $how in
        grpc) rate=$(taskset -c "$ccpu" $py grpc_client.py "$port" "$n") ;;
        *) rate=$(h2load_rate "${args[@]}" "$scheme://127.0.0.1:$port/hello") ;;
    esac
    t1=$(ticks "$pid")
    echo "$rate $(( (t1 - t0) * 1000000 / hz / n ))"
}

cases=("h2c c1 3000" "h2c many 20000" "h2 c1 3000" "h2 many 20000" "grpc c1 3000")
for c in "${cases[@]}"; do
    read -r proto how n <<<"$c"
    kind=plain scheme=http
    [ "$proto" = h2 ] && kind=tls scheme=https
    [ "$proto" = grpc ] && how=grpc
    these=("${roads[@]}")
    [ "$proto" = h2c ] && these+=(nghttpd)
    [ "$proto" = grpc ] && these+=(grpcio)
    measure_roads "$kind" "$how" "$n" "$proto $how" "${these[@]}"
done
