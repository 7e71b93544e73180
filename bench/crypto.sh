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

echo "== digests of built programs (MB/s), ${mb} MiB hashed 16 times"
printf '%-8s %10s %10s %8s\n' digest mivo openssl ratio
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
  best=0
  for _ in 1 2 3; do
    a=$(now); "$work/${d}1" >/dev/null; b=$(now); "$work/${d}17" >/dev/null; c=$(now)
    r=$(awk -v n=$((16 * mb)) -v t=$(((c - b) - (b - a))) 'BEGIN { printf "%d", n * 1048576 / (t / 1e9) / 1e6 }')
    [ "$r" -gt "$best" ] && best=$r
  done
  ref=$(openssl speed -evp "$d" -seconds 1 -bytes 16384 2>/dev/null | awk -v d="$d" '$1 == d { sub(/k$/, "", $2); printf "%d", $2 * 1000 / 1e6 }')
  printf '%-8s %10s %10s %8s\n' "$d" "$best" "$ref" "$(awk -v a="$best" -v b="$ref" 'BEGIN { printf "%.2f", a / b }')"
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
