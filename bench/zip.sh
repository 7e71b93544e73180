#!/usr/bin/env bash
# Compression and CSV speed in mivo run and as a built program: inflating a gzip stream of
# 100 MB against `gzip -dc`, CRC-32 of 1 GiB against Python's zlib.crc32, and reading a CSV file
# of 100 MB against Python's csv module. Wall times of the best of three; not part of the tests.
#
#   bench/zip.sh MIVO [MB]
set -euo pipefail
mivo=$(realpath "$1")
mb=${2:-100}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

best_ms() {
  local best=999999999 s e t
  for _ in 1 2 3; do
    s=$(date +%s%N)
    "$@" >/dev/null
    e=$(date +%s%N)
    t=$(((e - s) / 1000000))
    [ "$t" -lt "$best" ] && best=$t
  done
  echo "$best"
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

echo "== inflating ${mb} MB of gzip (ms)"
printf '%-12s %8s\n' "gzip -dc" "$(best_ms gzip -dc data.gz)"
printf '%-12s %8s\n' "mivo run" "$(best_ms "$mivo" run inflate.mivo)"
printf '%-12s %8s\n' "built" "$(best_ms ./inflate)"

echo "== CRC-32 of 1 GiB (ms, less the making of the text)"
base_run=$(best_ms "$mivo" run crc0.mivo)
base_built=$(best_ms ./crc0)
printf '%-12s %8s\n' "python zlib" "$(best_ms python3 crc32.py)"
printf '%-12s %8s\n' "mivo run" "$(($(best_ms "$mivo" run crc.mivo) - base_run))"
printf '%-12s %8s\n' "built" "$(($(best_ms ./crc) - base_built))"

echo "== reading ${mb} MB of CSV (ms)"
printf '%-12s %8s\n' "python csv" "$(best_ms python3 readcsv.py)"
printf '%-12s %8s\n' "mivo run" "$(best_ms "$mivo" run csv.mivo)"
printf '%-12s %8s\n' "built" "$(best_ms ./csv)"
