#!/usr/bin/env bash
# HTTP/2 at the stream limit, on loopback only; not part of the tests.
#
#   h2load -c 10 -m 100 -n REQUESTS against the Mivo HTTP/2 server of `mivo run` and of a built
#   program, h2c and h2 (TLS), RUNS times each: the requests that failed, the rate, and the
#   server's CPU time (user+sys) a request. The server runs on CPU SERVER_CPU, h2load on
#   PEER_CPU. Medians with the lowest and highest of the runs. H2LOAD_ARGS replaces
#   "-c 10 -m 100" (say "--h1 -c 10" for HTTP/1.1 with keep-alive).
#
#   bench/h2_limit.sh MIVO [REQUESTS] [RUNS]
set -euo pipefail
mivo=$1
requests=${2:-20000}
runs=${3:-5}
server_cpu=${SERVER_CPU:-6}
peer_cpu=${PEER_CPU:-7}
read -ra peer_args <<< "${H2LOAD_ARGS:--c 10 -m 100}"
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Median, lowest and highest of numbers, one a line.
spread() { sort -g | awk '{v[NR]=$1} END {printf "%s (%s-%s)", v[int((NR+1)/2)], v[1], v[NR]}'; }

for tls in false true; do
    cat > "$work/s_$tls.mivo" <<MIVO
routes: [http.route] = [http.get("/", fn(r: http.request): http.response => http.text("hello"))]
s: http.server = http.server{port: 0, host: "127.0.0.1", https: $tls, routes: routes}
s.start()
MIVO
    "$mivo" build "$work/s_$tls.mivo" -o "$work/s_$tls"
done
for tls in false true; do
    scheme=http
    [ "$tls" = true ] && scheme=https
    for road in run built; do
        cmd=("$mivo" run "$work/s_$tls.mivo")
        [ "$road" = built ] && cmd=("$work/s_$tls")
        taskset -c "$server_cpu" "${cmd[@]}" > "$work/out" 2>/dev/null & pid=$!
        for _ in $(seq 100); do grep -q Listening "$work/out" && break; sleep 0.1; done
        port=$(sed -n 's/.*:\([0-9]*\).*/\1/p' "$work/out" | head -1)
        : > "$work/failed"; : > "$work/rate"; : > "$work/us"
        for _ in $(seq "$runs"); do
            before=$(cpu "$pid")
            out=$(taskset -c "$peer_cpu" h2load "${peer_args[@]}" -n "$requests" "$scheme://127.0.0.1:$port/")
            after=$(cpu "$pid")
            echo "$out" | awk '/^requests:/ {gsub(",", ""); print $10}' >> "$work/failed"
            echo "$out" | awk '/^finished in/ {gsub(",", ""); print int($4)}' >> "$work/rate"
            echo "($after - $before) * 1000000 / $ticks / $requests" | bc -l | xargs printf '%.1f\n' >> "$work/us"
        done
        kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
        echo "$scheme $road: failed $(spread < "$work/failed"), req/s $(spread < "$work/rate"), server us/req $(spread < "$work/us")"
    done
done
