#!/usr/bin/env bash
# Compression and CSV speed in mivo run and as a built program: inflating a gzip stream of
# 100 MB against `gzip -dc`, CRC-32 of 1 GiB against Python's zlib.crc32, and reading a CSV file
# of 100 MB against Python's csv module. CPU time (user + sys) of whole processes, pinned to one
# processor, the contenders of each part interleaved in each round; medians with the lowest and
# highest. Not part of the tests.
#
#   bench/zip.sh MIVO [MB]     MIVO_BENCH_RUNS rounds (5), MIVO_BENCH_CPU (2)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
mivo=$(realpath "$1")
mb=${2:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

runs=${MIVO_BENCH_RUNS:-5}
cpu=${MIVO_BENCH_CPU:-2}
# Runs the commands (one string each, name first and a tab before the command) in turns for
# the rounds and prints each one's median and spread; with a base command (BASE=name), its
# median is taken off every other's.
part() {
  local -A t=()
  local line name
  for ((r = 1; r <= runs; r++)); do
    for line in "$@"; do
      name=${line%%$'\t'*}
      # shellcheck disable=SC2086
      t[$name]+="$(cpu_ms ${line#*$'\t'}) "
    done
  done
  local base=0
  # shellcheck disable=SC2086
  [ -n "${BASE:-}" ] && base=$(median ${t[$BASE]})
  for line in "$@"; do
    name=${line%%$'\t'*}
    [ "$name" = "${BASE:-}" ] && continue
    local off=$base
    [[ $name == python* || $name == gzip* ]] && off=0
    # shellcheck disable=SC2086
    printf '%-12s %8d %14s\n' "$name" $(($(median ${t[$name]}) - off)) "($(spread ${t[$name]}))"
  done
}

python3 - "$mb" <<'PY'
import csv, gzip, random, sys
mb = int(sys.argv[1])
rng = random.Random(7)
words = [b"alpha", b"beta", b"gamma", b"delta", b"mivo", b"stream", b"of", b"the", b"1234", b"x"]
out = bytearray()
while len(out) < mb << 20:
    out += b" ".join(rng.choice(words) for _ in range(1000)) + b"\n"
open("data.gz", "wb").write(gzip.compress(bytes(out), 6))
with open("data.csv", "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    n = 0
    while f.tell() < mb << 20:
        w.writerow([str(n), "name %d" % n, "a, quoted \"field\"", "%.3f" % rng.random(), ""])
        n += 1
PY

cat > inflate.mivo <<'MIVO'
b: [byte] = file("data.gz").read()
s: str = b.gunzip()
print(len(s) > 0)
MIVO
cat > crc.mivo <<'MIVO'
s: str = "".rpad(67108864, "abcdefgh")
c: int = 0
i: int = 0
while i < 16 {
    c = c ^ crypto.crc32(s)
    i = i + 1
}
print(c)
MIVO
cat > crc0.mivo <<'MIVO'
s: str = "".rpad(67108864, "abcdefgh")
print(len(s))
MIVO
cat > csv.mivo <<'MIVO'
t: str = file("data.csv").read()
rows: [[str]] = t.csv()
print(len(rows))
MIVO
cat > readcsv.py <<'PY'
import csv
with open("data.csv", newline="") as f:
    print(sum(1 for _ in csv.reader(f)))
PY
cat > crc32.py <<'PY'
import zlib
s = b"abcdefgh" * (67108864 // 8)
c = 0
for _ in range(16):
    c ^= zlib.crc32(s)
print(c)
PY
for p in inflate crc crc0 csv; do "$mivo" build -o "$p" "$p.mivo"; done

echo "== inflating ${mb} MB of gzip (CPU ms, median and spread of $runs rounds on processor $cpu)"
part "gzip -dc"$'\t'"gzip -dc data.gz" "mivo run"$'\t'"$mivo run inflate.mivo" "built"$'\t'"./inflate"

echo "== CRC-32 of 1 GiB (CPU ms; mivo's less the median of making the text, spread as measured)"
BASE="base run" part "python zlib"$'\t'"/usr/bin/python3 crc32.py" "mivo run"$'\t'"$mivo run crc.mivo" \
  "base run"$'\t'"$mivo run crc0.mivo"
BASE="base built" part "built"$'\t'"./crc" "base built"$'\t'"./crc0"

echo "== reading ${mb} MB of CSV (CPU ms)"
part "python csv"$'\t'"/usr/bin/python3 readcsv.py" "mivo run"$'\t'"$mivo run csv.mivo" "built"$'\t'"./csv"
