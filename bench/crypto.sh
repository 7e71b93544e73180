#!/usr/bin/env bash
# Digest throughput of built programs against `openssl speed -evp` on the same machine, and
# crypto.password at its default rounds in mivo run and as a built program against Python's
# hashlib.pbkdf2_hmac. Not part of the tests.
#
#   bench/crypto.sh MIVO
set -euo pipefail
mivo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mb=16

now() { date +%s%N; }
# The processor time (user and system, in ms) of one run: on a busy machine it moves far less
# than the wall clock, and openssl speed counts processor time too.
cpu_ms() {
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1000 }'
}
# openssl's figure in MB/s for 16 KiB blocks; the best of two runs.
openssl_mbs() {
  local best=0 r
  for _ in 1 2; do
    r=$(openssl speed -evp "$1" -seconds 1 -bytes 16384 2>/dev/null | awk -v d="$1" '$1 == d { sub(/k$/, "", $2); printf "%d", $2 * 1000 / 1e6 }')
    [ "${r:-0}" -gt "$best" ] && best=$r
  done
  echo "$best"
}

echo "== digests of built programs (MB/s of processor time), ${mb} MiB hashed 16 times, best of 5"
echo "   (openssl-sw: with OPENSSL_ia32cap masking the SHA instructions)"
printf '%-8s %10s %10s %8s %12s\n' digest mivo openssl ratio openssl-sw
for d in md5 sha1 sha256 sha512; do
  # Sixteen digests more than the baseline, so start-up and the text's making cancel out.
  for k in 1 17; do
    cat > "$work/$d$k.mivo" <<MIVO
s: str = "".rpad($((mb * 1048576)), "abcdefgh")
h: str = ""
i: int = 0
while i < $k {
    h = crypto.$d(s)
    i = i + 1
}
print(h)
MIVO
    "$mivo" build -o "$work/$d$k" "$work/$d$k.mivo"
  done
  # The least time of each program on its own: the best of differences would favour a slow
  # baseline run.
  a=999999999 b=999999999
  for _ in 1 2 3 4 5; do
    x=$(cpu_ms "$work/${d}1") && [ "$x" -lt "$a" ] && a=$x
    x=$(cpu_ms "$work/${d}17") && [ "$x" -lt "$b" ] && b=$x
  done
  best=$(awk -v n=$((16 * mb)) -v t=$((b - a)) 'BEGIN { printf "%d", (t > 0 ? n * 1048576 / (t / 1e3) / 1e6 : 0) }')
  ref=$(openssl_mbs "$d")
  sw=$(OPENSSL_ia32cap=':~0x20000000' openssl_mbs "$d")
  printf '%-8s %10s %10s %8s %12s\n' "$d" "$best" "$ref" "$(awk -v a="$best" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')" "$sw"
done

echo "== crypto.password (600000 rounds), seconds"
printf 'p: str = crypto.password("correct horse")\nprint(len(p))\n' > "$work/pw.mivo"
"$mivo" build -o "$work/pw" "$work/pw.mivo"
py=$(python3 -c 'import hashlib, time
t = time.perf_counter(); hashlib.pbkdf2_hmac("sha256", b"correct horse", b"0123456789abcdef", 600000)
print("%.3f" % (time.perf_counter() - t))')
a=$(now); "$mivo" run "$work/pw.mivo" >/dev/null; b=$(now); "$work/pw" >/dev/null; c=$(now)
run=$(awk -v t=$((b - a)) 'BEGIN { printf "%.3f", t / 1e9 }')
built=$(awk -v t=$((c - b)) 'BEGIN { printf "%.3f", t / 1e9 }')
echo "python pbkdf2_hmac $py   mivo run $run   built $built"
