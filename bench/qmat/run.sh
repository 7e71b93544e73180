#!/usr/bin/env bash
# Quantized matrix products and a float32 dot product in mivo run, against numpy (with
# OpenBLAS) on the same machine, with the machine's read bandwidth beside them. Not part of
# the tests.
#
#   bench/qmat/run.sh MIVO
set -euo pipefail
mivo=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3
"$py" "$here/make.py" "$work"
cd "$work"

best() { printf '%s\n' "$@" | sort -n | head -1; }

# A program times n runs of its operation itself, after its files are read; the best of three
# runs, in milliseconds per operation.
measure() {  # name, setup text, operation text, n
  local name=$1 setup=$2 op=$3 n=$4
  cat >"$name.mivo" <<MIVO
$setup
i: int = 0
if true {
    $op
}
t0: datetime = datetime.now()
while i < $n {
    $op
    i = i + 1
}
print(t0.until(datetime.now()).millis())
MIVO
  local runs=()
  for _ in 1 2 3; do runs+=("$("$mivo" run "$name.mivo")"); done
  awk -v t="$(best "${runs[@]}")" -v n="$n" 'BEGIN { printf "%.2f", t / n }'
}

matrix_setup() {  # file
  cat <<MIVO
// Eight copies of the matrix, more than the caches hold, taken in turn.
ms: [buffer] = []
while len(ms) < 8 {
    data: buffer = file("$1").read()
    ms[] = data
}
xb: buffer = file("x4096.bin").read()
x: vec = vec(xb)
MIVO
}

echo "== mivo run (ms per operation; the default pool of $(( ($(nproc) + 1) / 2 )) workers, and one)"
q8=$(measure q8 "$(matrix_setup q8.bin)" "y: vec = qmat(ms[i % 8], 8, 4096, 4096).mul(x)" 20)
q8one=$(MIVO_THREADS=1 measure q8one "$(matrix_setup q8.bin)" "y: vec = qmat(ms[i % 8], 8, 4096, 4096).mul(x)" 10)
q4k=$(measure q4k "$(matrix_setup q4k.bin)" "y: vec = qmat(ms[i % 8], 12, 4096, 4096).mul(x)" 20)
q4kone=$(MIVO_THREADS=1 measure q4kone "$(matrix_setup q4k.bin)" "y: vec = qmat(ms[i % 8], 12, 4096, 4096).mul(x)" 10)
dot=$(measure dot 'ab: buffer = file("a1e7.bin").read()
a: vec = vec(ab)
bb: buffer = file("b1e7.bin").read()
b: vec = vec(bb)' "f: float = a.dot(b)" 5)
q8bytes=$((4096 * 4096 / 32 * 34))
q4kbytes=$((4096 * 4096 / 256 * 144))
printf '%-28s %10s %10s\n' operation ms GB/s
printf '%-28s %10s %10s\n' "Q8_0 mul 4096x4096" "$q8" "$(awk -v b=$q8bytes -v t="$q8" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "Q8_0 mul, 1 worker" "$q8one" "$(awk -v b=$q8bytes -v t="$q8one" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "Q4_K mul 4096x4096" "$q4k" "$(awk -v b=$q4kbytes -v t="$q4k" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "Q4_K mul, 1 worker" "$q4kone" "$(awk -v b=$q4kbytes -v t="$q4kone" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "float32 dot of 10^7" "$dot" "$(awk -v t="$dot" 'BEGIN { printf "%.2f", 8e7 / t / 1e6 }')"
echo
echo "== numpy"
OPENBLAS_NUM_THREADS=1 "$py" "$here/numpy_side.py"
