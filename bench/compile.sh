#!/usr/bin/env bash
# Compiling and running one long straight-line program (N lines of `x = x + 1`) in `mivo run`
# against Lua 5.4 loading and running the same program: CPU time (user + system) of the whole
# process pinned to one processor, median and spread of RUNS interleaved runs, and peak memory
# against the source's size. Not part of the tests.
#
#   bench/compile.sh MIVO [LINES] [RUNS] [CPU]
set -euo pipefail
mivo=$1
lines=${2:-400000}
runs=${3:-7}
cpu=${4:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$lines" <<'PY'
import sys
work, n = sys.argv[1], int(sys.argv[2])
with open(f"{work}/big.mivo", "w") as f:
    f.write("x: int = 0\n" + "x = x + 1\n" * n + "print(x)\n")
with open(f"{work}/big.lua", "w") as f:
    f.write("x = 0\n" + "x = x + 1\n" * n + "print(x)\n")
PY
size=$(stat -c %s "$work/big.mivo")
measure() {  # prints "cpu_ms peak_kb" of one pinned run
  /usr/bin/time -f "%U %S %M" -o "$work/time" taskset -c "$cpu" "$@" >/dev/null
  awk '{ printf "%d %d\n", ($1 + $2) * 1000, $3 }' "$work/time"
}
: >"$work/mivo.txt"
: >"$work/lua.txt"
for _ in $(seq "$runs"); do
  measure "$mivo" run "$work/big.mivo" >>"$work/mivo.txt"
  measure lua5.4 "$work/big.lua" >>"$work/lua.txt"
done
python3 - "$work" "$size" "$lines" "$runs" "$cpu" <<'PY'
import statistics, sys
work, size, lines, runs, cpu = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
print(f"{lines} lines, {size / 1048576:.1f} MB, {runs} runs on CPU {cpu}")
medians = {}
for name, file in (("mivo run", "mivo.txt"), ("lua5.4", "lua.txt")):
    rows = [tuple(map(int, line.split())) for line in open(f"{work}/{file}")]
    ms = sorted(r[0] for r in rows)
    kb = statistics.median(r[1] for r in rows)
    medians[name] = statistics.median(ms)
    print(f"{name:8} {medians[name]:6.0f} ms CPU ({ms[0]}-{ms[-1]}), peak {kb / 1024:4.0f} MB, "
          f"{kb * 1024 / size:5.1f} times the source")
print(f"mivo run / lua5.4: {medians['mivo run'] / medians['lua5.4']:.2f}")
PY
