# Helpers the server benchmarks source (h2.sh, http.sh): free ports, waiting for a listener,
# CPU time from /proc, medians, and the roads of one or more mivo binaries, so that two trees
# can be measured in one run: for binary k, "run<k>" serves through `mivo run` and "built<k>"
# through the program it built. The caller sets scpu (the servers' processor) and pids.
py=/usr/bin/python3
hz=$(getconf CLK_TCK)
freeport() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits until something listens on the port (at most 10 seconds).
ready() { for _ in $(seq 100); do $py -c "import socket; socket.create_connection(('127.0.0.1', $1)).close()" 2>/dev/null && return; sleep 0.1; done; }
# The CPU time of a process so far, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# median, lowest and highest of the numbers on standard input
stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%7d (%d-%d)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# The binaries of a comma-separated list, in mivos; the roads of them all, in roads.
take_mivos() {
    local given m k
    IFS=, read -ra given <<<"$1"
    mivos=()
    roads=()
    for m in "${given[@]}"; do mivos+=("$(realpath "$m")"); done
    for k in "${!mivos[@]}"; do roads+=("run$k" "built$k"); done
    if [ "${#mivos[@]}" -gt 1 ]; then
        for k in "${!mivos[@]}"; do echo "binary $k: ${mivos[$k]}"; done
    fi
}
# A road's name as printed: without the binary's number when there is one binary.
shown() { if [ "${#mivos[@]}" -gt 1 ]; then echo "$1"; else echo "${1%0}"; fi; }
# NAME.mivo built by every binary, as NAME-<k>.
build_all() {
    local k
    for k in "${!mivos[@]}"; do "${mivos[$k]}" build "$1.mivo" -o "$1-$k" >/dev/null; done
}
# Starts program NAME on a road (run<k> or built<k>), pinned to the servers' processor, with
# the port as --port; sets port and pid.
start_road() {
    port=$(freeport)
    case $1 in
        run*) serve_pinned "${mivos[${1#run}]}" run "$2.mivo" --port "$port" >/dev/null 2>&1 ;;
        built*) serve_pinned "./$2-${1#built}" --port "$port" >/dev/null 2>&1 ;;
    esac
}
# Runs a server command in the background, pinned to the servers' processor, as the one to
# measure next; sets pid and waits for its port.
serve_pinned() {
    taskset -c "$scpu" "$@" &
    pid=$!
    pids+=("$pid")
    ready "$port"
}
# Requests a second from h2load's summary, run pinned to the clients' processor; failures go
# to standard error.
h2load_rate() {
    taskset -c "$ccpu" h2load "$@" |
        awk '/^finished in/ { gsub(",", "", $4); print int($4) } /^requests:/ && $10 + $12 > 0 { print "  (" $10 " failed, " $12 " errored)" > "/dev/stderr" }'
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
# Measures the given roads and peers rounds times, taking turns, the roads serving NAME.mivo
# (the caller's start starts a peer and its measure HOW N measures one), then prints each
# one's requests a second and server CPU a request.
#   measure_roads NAME HOW N TITLE ROAD...
measure_roads() {
    local name=$1 how=$2 n=$3 title=$4 road rate us
    shift 4
    for road in "$@"; do : > "$road.rate"; : > "$road.cpu"; done
    for _ in $(seq "$rounds"); do
        for road in "$@"; do
            case $road in run* | built*) start_road "$road" "$name" ;; *) start "$road" ;; esac
            read -r rate us < <(measure "$how" "$n")
            stop
            echo "$rate" >> "$road.rate"
            echo "$us" >> "$road.cpu"
        done
    done
    echo "$title ($n requests, $rounds rounds): requests/s, server CPU us/request"
    for road in "$@"; do
        printf "  %-10s %s   %s\n" "$(shown "$road")" "$(stats < "$road.rate")" "$(stats < "$road.cpu")"
    done
}
