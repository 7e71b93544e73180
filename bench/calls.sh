#!/usr/bin/env bash
# The cost of calls in built programs: recursive fib(N) built by mivo (and by a second mivo,
# to set two builds side by side) against the same C program from gcc -O0 and -O2. CPU time
# (user + system) of each whole process pinned to one processor, the contenders interleaved
# in each of RUNS rounds; medians with the lowest and highest. Other programs of
# bench/programs (PROG=trees, PROG=sort...) run the same way, with their C peer where there
# is one. Not part of the tests.
#
#   bench/calls.sh MIVO [OTHER_MIVO] [RUNS] [CPU]     (N=35 PROG=fib by default)
set -euo pipefail
mivo=$(realpath "$1")
other=${2:+$(realpath "$2")}
runs=${3:-11}
cpu=${4:-2}
prog=${PROG:-fib}
n=${N:-35}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/programs" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

src() {  # the program's text, with fib's argument set to N
  if [ "$prog" = fib ]; then sed "s/fib(32)/fib($n)/" "$1"; else cat "$1"; fi
}
src "$here/$prog.mivo" >"$work/p.mivo"
names=(mivo)
"$mivo" build -o "$work/mivo" "$work/p.mivo"
if [ -n "$other" ]; then
  "$other" build -o "$work/other" "$work/p.mivo"
  names+=(other)
fi
if [ -f "$here/$prog.c" ]; then
  src "$here/$prog.c" >"$work/p.c"
  gcc -O0 -o "$work/gcc-O0" "$work/p.c" -lm
  gcc -O2 -o "$work/gcc-O2" "$work/p.c" -lm
  names+=(gcc-O0 gcc-O2)
fi
for name in "${names[@]}"; do
  "$work/$name" >"$work/$name.out"
  cmp -s "$work/${names[0]}.out" "$work/$name.out" || { echo "$name prints otherwise" >&2; exit 1; }
done
python3 - "$work" "$prog" "$n" "$runs" "$cpu" "${names[@]}" <<'PY'
import os, resource, statistics, subprocess, sys
work, prog, n, runs, cpu, *names = sys.argv[1:]
label = f"fib({n})" if prog == "fib" else prog
def cpu_ms(path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["taskset", "-c", cpu, path], stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return 1000 * (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
times = {name: [] for name in names}
for _ in range(int(runs)):
    for name in names:
        times[name].append(cpu_ms(f"{work}/{name}"))
print(f"{label}, {runs} rounds on CPU {cpu}: ms CPU, median (lowest-highest)")
medians = {}
for name in names:
    ms = sorted(times[name])
    medians[name] = statistics.median(ms)
    print(f"{name:8} {medians[name]:7.1f} ({ms[0]:.1f}-{ms[-1]:.1f})")
for built in ("mivo", "other"):
    for peer in ("gcc-O0", "gcc-O2"):
        if built in medians and peer in medians and medians[peer] > 0:
            print(f"{built} / {peer}: {medians[built] / medians[peer]:.2f}")
PY
