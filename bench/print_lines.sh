#!/usr/bin/env bash
# The cost of printing: a loop that prints 200,000 lines into a pipe, under mivo run and built,
# and the same beside a coroutine that sleeps through it (the run then waits between turns).
# Pinned to one processor; CPU time (user+sys) of the whole process, median of seven runs with
# the lowest and highest, in milliseconds. With a second mivo, the two take turns run by run.
# Not part of the tests.
#
#   bench/print_lines.sh MIVO [PEER_MIVO]
set -euo pipefail
cpu=${CPU:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/plain.mivo" <<'MIVO'
i: int = 0
while i < 200000 {
    print("line ${i}")
    i = i + 1
}
MIVO
cat > "$work/beside.mivo" <<'MIVO'
fn nap() {
    wait(0.2)
}
spawn(nap)
i: int = 0
while i < 200000 {
    print("line ${i}")
    i = i + 1
}
wait()
MIVO

# cpu_ms COMMAND...: user+sys milliseconds of one run (to a tenth), its output through a pipe.
cpu_ms() {
    python3 - "$cpu" "$@" <<'PY'
import os, subprocess, sys
cpu, command = sys.argv[1], sys.argv[2:]
reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
pid = os.fork()
if pid == 0:
    os.dup2(reader.stdin.fileno(), 1)
    os.execvp("taskset", ["taskset", "-c", cpu] + command)
_, status, usage = os.wait4(pid, 0)
reader.stdin.close()
reader.wait()
print("%.1f" % ((usage.ru_utime + usage.ru_stime) * 1000))
PY
}

summary() {
    sort -n | awk '{ v[NR] = $1 } END { printf "median %.1f  (min %.1f, max %.1f)\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

mivos=("$@")
for name in plain beside; do
    for k in "${!mivos[@]}"; do
        "${mivos[$k]}" build "$work/$name.mivo" -o "$work/$name.$k" >/dev/null
    done
    for road in run built; do
        for k in "${!mivos[@]}"; do : >"$work/times.$k"; done
        for _ in 1 2 3 4 5 6 7; do
            for k in "${!mivos[@]}"; do
                if [ "$road" = run ]; then
                    cpu_ms "${mivos[$k]}" run "$work/$name.mivo" >>"$work/times.$k"
                else
                    cpu_ms "$work/$name.$k" >>"$work/times.$k"
                fi
            done
        done
        for k in "${!mivos[@]}"; do
            printf '%-7s %-6s %-40s %s\n' "$name" "$road" "${mivos[$k]}" "$(summary <"$work/times.$k")"
        done
    done
done
