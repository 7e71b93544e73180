#!/usr/bin/env bash
# A float loop (the Mandelbrot set, 600 by 400 points, up to 200 steps each) built and in
# mivo run, against LuaJIT with its JIT and with it off (-joff), Lua 5.4 and C at -O0 and -O2.
# With a second mivo (BASE), also the programs of bench/programs, both roads, against that one:
# what the float work must not slow. CPU time (user + sys) of whole processes, pinned to one
# processor, the contenders interleaved in each round; medians with the lowest and highest.
# Not part of the tests.
#
#   bench/floatloop.sh MIVO [BASE]     MIVO_BENCH_RUNS rounds (5), MIVO_BENCH_CPU (2)
set -euo pipefail
mivo=$(realpath "$1")
base=${2:+$(realpath "$2")}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=${MIVO_BENCH_RUNS:-5}
cpu=${MIVO_BENCH_CPU:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints the CPU milliseconds of one run of the command, its input from $input, its output into
# $work/out.
input=/dev/null
cpu_ms() {
  local t
  t=$( { TIMEFORMAT='%3U %3S'; time taskset -c "$cpu" "$@" <"$input" >"$work/out" 2>/dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d\n", (a[1] + a[2]) * 1000 + 0.5 }'
}

# name, then the median, lowest and highest of the numbers after it.
summary() {
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v n="$name" '{ v[NR] = $1 }
    END { printf "%-26s %7d ms  (%d..%d)\n", n, v[int((NR + 1) / 2)], v[1], v[NR] }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

cd "$here/floatloop"
"$mivo" build mandel.mivo -o "$work/mandel"
gcc -O0 -o "$work/c0" mandel.c
gcc -O2 -o "$work/c2" mandel.c
want=$(lua5.4 mandel.lua)
declare -A t
names=(built run luajit joff lua c0 c2)
for ((r = 1; r <= runs; r++)); do
  t[built]+="$(cpu_ms "$work/mandel") "
  [ "$(cat "$work/out")" = "$want" ] || { echo "floatloop: the built program prints something else" >&2; exit 1; }
  t[run]+="$(cpu_ms "$mivo" run mandel.mivo) "
  [ "$(cat "$work/out")" = "$want" ] || { echo "floatloop: mivo run prints something else" >&2; exit 1; }
  t[luajit]+="$(cpu_ms luajit mandel.lua) "
  t[joff]+="$(cpu_ms luajit -joff mandel.lua) "
  t[lua]+="$(cpu_ms lua5.4 mandel.lua) "
  t[c0]+="$(cpu_ms "$work/c0") "
  t[c2]+="$(cpu_ms "$work/c2") "
done
echo "== mandel 600x400, 200 steps ($runs rounds, CPU time on processor $cpu)"
for n in "${names[@]}"; do
  # shellcheck disable=SC2086
  summary "$n" ${t[$n]}
done
m() {
  # shellcheck disable=SC2086
  median ${t[$1]}
}
echo "built / luajit $(ratio "$(m built)" "$(m luajit)"), built / gcc -O2 $(ratio "$(m built)" "$(m c2)"), built / gcc -O0 $(ratio "$(m built)" "$(m c0)")"
echo "run / luajit -joff $(ratio "$(m run)" "$(m joff)"), run / lua5.4 $(ratio "$(m run)" "$(m lua)")"

[ -n "$base" ] || exit 0
echo "== bench/programs against $base: new / base of the medians, built and run"
cd "$here/programs"
for f in *.mivo; do
  n=${f%.mivo}
  input=/dev/null
  if [ -f "$n.gen.py" ]; then
    [ -f "$n.data" ] || python3 "$n.gen.py"
    input=$n.data
  fi
  "$mivo" build "$f" -o "$work/new" >/dev/null 2>&1 || { echo "$n: does not build"; continue; }
  "$base" build "$f" -o "$work/old" >/dev/null 2>&1 || { echo "$n: the base does not build it"; continue; }
  nb="" ob="" nr="" or=""
  for ((r = 1; r <= runs; r++)); do
    nb+="$(cpu_ms "$work/new") "
    ob+="$(cpu_ms "$work/old") "
    nr+="$(cpu_ms "$mivo" run "$f") "
    or+="$(cpu_ms "$base" run "$f") "
  done
  # shellcheck disable=SC2086
  printf '%-10s built %5d / %5d ms = %s   run %5d / %5d ms = %s\n' "$n" "$(median $nb)" "$(median $ob)" \
    "$(ratio "$(median $nb)" "$(median $ob)")" "$(median $nr)" "$(median $or)" "$(ratio "$(median $nr)" "$(median $or)")"
done

# The HTML page of bench/html.sh, parsed and searched, built and in mivo run.
python3 "$here/html_page.py" "$work/page.html"
cd "$work"
cat > page.mivo <<'MIVO'
page: html = html.load(file("page.html"))
print(len(page.find("tr.r3 td a")))
MIVO
input=/dev/null
"$mivo" build page.mivo -o new >/dev/null
"$base" build page.mivo -o old >/dev/null
nb="" ob="" nr="" or=""
for ((r = 1; r <= runs; r++)); do
  nb+="$(cpu_ms ./new) "
  ob+="$(cpu_ms ./old) "
  nr+="$(cpu_ms "$mivo" run page.mivo) "
  or+="$(cpu_ms "$base" run page.mivo) "
done
# shellcheck disable=SC2086
printf '%-10s built %5d / %5d ms = %s   run %5d / %5d ms = %s\n' html "$(median $nb)" "$(median $ob)" \
  "$(ratio "$(median $nb)" "$(median $ob)")" "$(median $nr)" "$(median $or)" "$(ratio "$(median $nr)" "$(median $or)")"
