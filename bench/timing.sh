# Timing helpers the benchmark scripts source. cpu_ms runs a command pinned to the processor
# $cpu and prints its CPU milliseconds (user and system); median and spread read numbers.
cpu_ms() {
  local t
  t=$( { TIMEFORMAT='%3U %3S'; time taskset -c "$cpu" "$@" >/dev/null 2>&1; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d\n", (a[1] + a[2]) * 1000 + 0.5 }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%d..%d", v[1], v[NR] }'; }
