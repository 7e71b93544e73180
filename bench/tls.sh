#!/usr/bin/env bash
# TLS 1.3 (TLS_AES_128_GCM_SHA256) on loopback with a P-256 certificate: the server's CPU time
# (user + system, from /proc) for each full handshake with one GET (openssl s_time -new -www)
# against a built Mivo server, the same server in mivo run and openssl s_server -www; and for
# each request on one kept connection (h2load --h1 -c 1 over https) against http.serve, built
# and in mivo run. The servers run pinned to one processor and the clients to another; every
# round measures each road in turn, and the figures are the medians with the lowest and the
# highest beside them. With BEFORE naming another mivo (the toolchain before a change), its built
# server and its mivo run are measured in the same rounds too. Not part of the tests.
#
#   [BEFORE=OLD_MIVO] bench/tls.sh MIVO [ROUNDS] [SECONDS] [SERVER_CPU] [CLIENT_CPU] [REQUESTS]
set -euo pipefail
mivo=$(realpath "$1")
before=${BEFORE:+$(realpath "$BEFORE")}
rounds=${2:-5}
secs=${3:-3}
scpu=${4:-6}
ccpu=${5:-7}
requests=${6:-3000}
py=/usr/bin/python3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout key.pem \
  -out cert.pem -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ready() { for _ in $(seq 100); do $py -c "import socket; socket.create_connection(('127.0.0.1', $1)).close()" 2>/dev/null && return; sleep 0.1; done; }
# The CPU time of a process so far, in clock ticks.
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)
# The median of the numbers on standard input, then the lowest and the highest.
summary() { sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%8.0f us  (%.0f-%.0f)", m, v[1], v[NR] }'; }
# The same of the ratios of two roads' figures, round by round (files of one figure a line).
ratios() { paste "$1" "$2" | awk '{ print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%8.2f     (%.2f-%.2f)", m, v[1], v[NR] }'; }

cat > hs.mivo <<'MIVO'
// What s_time -www asks of a server: the request's head, then a short page, in a coroutine for
// each client as tcp.serve runs them.
port: int = flag("port", 0)
l: tcp.listener = tcp.listen("127.0.0.1", port)
x: str = l.secure("cert.pem", "key.pem")
fn page(c: tcp) {
    while c.line() != "" {
    }
    c.write("HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\nHello, world!\n")
    c.close()
}
tcp.serve(l, page)
MIVO
cat > hello.mivo <<'MIVO'
port: int = flag("port", 0)
fn hello(r: http.request): http.response {
    return http.text("Hello, world!")
}
s: http.server = http.server{port: port, host: "127.0.0.1", cert: "cert.pem", key: "key.pem", routes: [http.get("/", hello)]}
s.start()
MIVO
"$mivo" build hs.mivo -o hs >/dev/null
"$mivo" build hello.mivo -o hello >/dev/null
hsroads="built run openssl"
karoads="built run"
if [ -n "$before" ]; then
    "$before" build hs.mivo -o hs.before >/dev/null
    "$before" build hello.mivo -o hello.before >/dev/null
    hsroads="built built.before run run.before openssl"
    karoads="built built.before run run.before"
fi

start() {  # command...: starts a server pinned to the server processor; its pid in $pid
    taskset -c "$scpu" "$@" >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
}
declare -A hsport hspid kaport kapid
for road in $hsroads; do
    port=$(freeport)
    case $road in
    built) start ./hs --port "$port" ;;
    built.before) start ./hs.before --port "$port" ;;
    run) start "$mivo" run hs.mivo --port "$port" ;;
    run.before) start "$before" run hs.mivo --port "$port" ;;
    openssl) start openssl s_server -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -accept "$port" \
      -cert cert.pem -key key.pem -www -quiet ;;
    esac
    hsport[$road]=$port
    hspid[$road]=$pid
    ready "$port"
done
for road in $karoads; do
    port=$(freeport)
    case $road in
    built) start ./hello --port "$port" ;;
    built.before) start ./hello.before --port "$port" ;;
    run) start "$mivo" run hello.mivo --port "$port" ;;
    run.before) start "$before" run hello.mivo --port "$port" ;;
    esac
    kaport[$road]=$port
    kapid[$road]=$pid
    ready "$port"
done

handshake() {  # road: the server's CPU time per handshake, in microseconds
    local p=${hspid[$1]} c0 c1 n
    c0=$(cpu "$p")
    n=$(taskset -c "$ccpu" openssl s_time -connect "127.0.0.1:${hsport[$1]}" -new -www / -time "$secs" 2>/dev/null |
      awk '/connections in [0-9.]+s/ { print $1; exit }')
    c1=$(cpu "$p")
    awk -v d=$((c1 - c0)) -v t="$tick" -v n="$n" 'BEGIN { printf "%.1f\n", d / t * 1e6 / n }'
}
kept() {  # road: the server's CPU time per request on one kept connection, in microseconds
    local p=${kapid[$1]} c0 c1
    c0=$(cpu "$p")
    taskset -c "$ccpu" h2load --h1 -c 1 -n "$requests" "https://127.0.0.1:${kaport[$1]}/" >"h2load.$1" 2>&1
    grep -q "succeeded, 0 failed" "h2load.$1" || { cat "h2load.$1" >&2; exit 1; }
    c1=$(cpu "$p")
    awk -v d=$((c1 - c0)) -v t="$tick" -v n="$requests" 'BEGIN { printf "%.1f\n", d / t * 1e6 / n }'
}

# A first round that warms each server up is not counted.
for road in $hsroads; do handshake $road >/dev/null; done
for road in $karoads; do kept $road >/dev/null; done
for k in $(seq "$rounds"); do
    for road in $hsroads; do handshake $road >>"hs.$road"; done
    for road in $karoads; do kept $road >>"ka.$road"; done
done
label() {  # road: its name in the table
    case $1 in
    built) echo "built:" ;;
    built.before) echo "built, before:" ;;
    run) echo "mivo run:" ;;
    run.before) echo "mivo run, before:" ;;
    openssl) echo "openssl s_server:" ;;
    esac
}
echo "server CPU a handshake with one GET, median (lowest-highest) of $rounds rounds of ${secs} s:"
for road in $hsroads; do printf '  %-18s%s\n' "$(label $road)" "$(summary <"hs.$road")"; done
echo "  built / mivo run:       $(ratios hs.built hs.run)  round by round"
echo "  built / openssl:        $(ratios hs.built hs.openssl)"
if [ -n "$before" ]; then echo "  built / built, before:  $(ratios hs.built hs.built.before)"; fi
echo "server CPU a request on one kept connection, $requests requests, median (lowest-highest):"
for road in $karoads; do printf '  %-18s%s\n' "$(label $road)" "$(summary <"ka.$road")"; done
echo "  built / mivo run:       $(ratios ka.built ka.run)  round by round"
if [ -n "$before" ]; then echo "  built / built, before:  $(ratios ka.built ka.built.before)"; fi
