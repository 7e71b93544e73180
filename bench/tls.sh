#!/usr/bin/env bash
# TLS 1.3 (TLS_AES_128_GCM_SHA256) on loopback, mivo run against OpenSSL, with a P-256
# certificate: the bulk transfer of a file of zeros (MEGABYTES of 2^20 bytes) from openssl
# s_server -WWW to openssl s_time -www and to a Mivo client, and from a Mivo server to s_time;
# and new handshakes a second (s_time -new) against a Mivo server (tcp.serve on a secure
# listener) and against s_server. Not part of the tests.
#
#   bench/tls.sh MIVO [MEGABYTES] [SECONDS]
set -euo pipefail
mivo=$1
mb=${2:-200}
secs=${3:-5}
py=/usr/bin/python3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout key.pem \
  -out cert.pem -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
head -c 1048576 /dev/zero > mb.bin
for k in $(seq "$mb"); do cat mb.bin; done > big.bin
echo "$mb" > mb.txt
freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s%N; }
rate() { awk -v b="$1" -v t0="$2" -v t1="$3" 'BEGIN { printf "%.0f MB/s", b / ((t1 - t0) / 1e9) / 1e6 }'; }
suite=(-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256)

cat > get.mivo <<'MIVO'
// The whole file, read a megabyte at a time; the last read finds the end.
port: int = flag("port", 0)
c: tcp = tcp.connect("127.0.0.1", port)
c.insecure()
c.secure("localhost")
c.write("GET /big.bin HTTP/1.0\r\n\r\n")
total: int = 0
while true {
    e: error = nil
    b: buffer = buffer()
    try e {
        b = c.read(1048576)
    }
    if e != nil {
        stop
    }
    total = total + len(b)
}
print(total)
MIVO
cat > www.mivo <<'MIVO'
// What s_time -www asks of a server: the request, then the file, a megabyte at a time.
port: int = flag("port", 0)
l: tcp.listener = tcp.listen("127.0.0.1", port)
x: str = l.secure("cert.pem", "key.pem")
fn page(c: tcp) {
    chunk: str = file("mb.bin").read()
    mb: int = convert(file("mb.txt").read().trim())
    while c.line() != "" {
    }
    c.write("HTTP/1.0 200 ok\r\n\r\n")
    k: int = 0
    while k < mb {
        c.write(chunk)
        k = k + 1
    }
    c.close()
}
tcp.serve(l, page)
MIVO
cat > accept.mivo <<'MIVO'
// One client after another, in the program's own coroutine.
port: int = flag("port", 0)
l: tcp.listener = tcp.listen("127.0.0.1", port)
x: str = l.secure("cert.pem", "key.pem")
while true {
    e: error = nil
    try e {
        c: tcp = l.accept()
        c.close()
    }
}
MIVO
cat > hs.mivo <<'MIVO'
// A coroutine for each client, as tcp.serve runs them.
port: int = flag("port", 0)
l: tcp.listener = tcp.listen("127.0.0.1", port)
x: str = l.secure("cert.pem", "key.pem")
fn done(c: tcp) {
    c.close()
}
tcp.serve(l, done)
MIVO

bulk() {  # port: the rate at which s_time -www reads /big.bin
    openssl s_time -connect "127.0.0.1:$1" -www /big.bin -new -time "$secs" 2>/dev/null |
      awk '/bytes read [0-9]+$/ { b = $NF } /real seconds/ { printf "%.0f MB/s", b / $4 / 1e6 }'
}
port=$(freeport)
openssl s_server "${suite[@]}" -accept "$port" -cert cert.pem -key key.pem -WWW -quiet >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
echo "bulk, s_server -> s_time:           $(bulk "$port")"
t0=$(now)
n=$("$mivo" run get.mivo --port "$port")
t1=$(now)
echo "bulk, s_server -> mivo run client:  $(rate "$n" "$t0" "$t1")"
port=$(freeport)
"$mivo" run www.mivo --port "$port" &
pids+=($!)
sleep 0.5
echo "bulk, mivo run server -> s_time:    $(bulk "$port")"

handshakes() {  # port: new handshakes a second of s_time
    openssl s_time -connect "127.0.0.1:$1" -new -time "$secs" 2>/dev/null |
      awk '/connections in [0-9]+ real seconds/ { printf "%.0f handshakes/s", $1 / $4 }'
}
port=$(freeport)
"$mivo" run hs.mivo --port "$port" 2>/dev/null &
pids+=($!)
sleep 0.5
echo "handshakes, mivo run tcp.serve:     $(handshakes "$port")"
port=$(freeport)
"$mivo" run accept.mivo --port "$port" 2>/dev/null &
pids+=($!)
sleep 0.5
echo "handshakes, mivo run accept loop:   $(handshakes "$port")"
port=$(freeport)
openssl s_server "${suite[@]}" -accept "$port" -cert cert.pem -key key.pem -quiet >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
echo "handshakes, s_server:               $(handshakes "$port")"
