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

# The last cache level as the system reports it (a virtual machine may report more than one
# core can use); every matrix set and the probe's buffer are three times that or more.
l3=$(getconf LEVEL3_CACHE_SIZE 2>/dev/null || echo 0)
[ "${l3:-0}" -gt 0 ] || l3=$((64 << 20))
beyond=$((3 * l3))
pool=$(( ($(nproc) + 1) / 2 ))
gcc -O2 -march=native -pthread -o bandwidth "$here/bandwidth.c"

# A program's start: its setup, then the operation once before the timing.
prelude() {  # setup text, operation text
  cat <<MIVO
$1
i: int = 0
if true {
    $2
}
MIVO
}

# A program times n runs of its operation itself, after its files are read; the best of three
# runs, in milliseconds per operation.
measure() {  # name, setup text, operation text, n
  local name=$1 setup=$2 op=$3 n=$4
  prelude "$setup" "$op" >"$name.mivo"
  cat >>"$name.mivo" <<MIVO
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

# A busy machine shows in the spread more than in the best run: one run times batches of ten
# operations; the median and the 90th percentile of the batches, in milliseconds per operation.
spread() {  # name, setup text, operation text, batches
  local name=$1 setup=$2 op=$3 n=$4
  prelude "$setup" "$op" >"$name.mivo"
  cat >>"$name.mivo" <<MIVO
b: int = 0
while b < $n {
    t0: datetime = datetime.now()
    k: int = 0
    while k < 10 {
        $op
        i = i + 1
        k = k + 1
    }
    print(t0.until(datetime.now()).millis())
    b = b + 1
}
MIVO
  "$mivo" run "$name.mivo" | sort -n | awk '{ t[NR] = $1 } END {
    printf "%.2f %.2f", t[int((NR + 1) / 2)] / 10, t[int(NR * 0.9 + 0.5)] / 10 }'
}

copies() {  # bytes of one matrix: how many copies make three times the last cache level
  echo $(( (beyond + $1 - 1) / $1 ))
}

matrix_setup() {  # file, copies
  cat <<MIVO
// Copies of the matrix, together three times the last cache level, taken in turn, so that
// each product finds its matrix out of cache.
one: buffer = file("$1").read()
ms: [buffer] = []
while len(ms) < $2 {
    m: buffer = buffer()
    m.write(one)
    one.reset()
    ms[] = m
}
xb: buffer = file("x4096.bin").read()
x: vec = vec(xb)
MIVO
}

q8bytes=$((4096 * 4096 / 32 * 34))
q4kbytes=$((4096 * 4096 / 256 * 144))
q8n=$(copies $q8bytes)
q4kn=$(copies $q4kbytes)
echo "== read bandwidth ($((beyond >> 20)) MB, three times the reported last cache level of $((l3 >> 20)) MB)"
# The thread counts of the pool, of the built products below and all CPUs.
./bandwidth $((beyond >> 20)) $(printf '%s\n' 1 2 4 8 "$pool" "$(nproc)" | sort -nu)
echo
echo "== mivo run (ms per operation over $q8n and $q4kn copies of the matrices; the default pool of $pool workers, one, and for Q8_0 the other counts above)"
q8op="y: vec = qmat(ms[i % $q8n], 8, 4096, 4096).mul(x)"
q4kop="y: vec = qmat(ms[i % $q4kn], 12, 4096, 4096).mul(x)"
q8=$(measure q8 "$(matrix_setup q8.bin "$q8n")" "$q8op" $((2 * q8n)))
q8one=$(MIVO_THREADS=1 measure q8one "$(matrix_setup q8.bin "$q8n")" "$q8op" "$q8n")
# The Q8_0 product on each thread count the probe above read with, beside its figure.
q8threads=()
for t in $(printf '%s\n' 2 4 "$(nproc)" | sort -nu); do
  [ "$t" -le "$(nproc)" ] && [ "$t" -ne "$pool" ] || continue
  q8threads+=("$t $(MIVO_THREADS=$t measure "q8t$t" "$(matrix_setup q8.bin "$q8n")" "$q8op" "$q8n")")
done
q8spread=$(spread q8s "$(matrix_setup q8.bin "$q8n")" "$q8op" 40)
q4k=$(measure q4k "$(matrix_setup q4k.bin "$q4kn")" "$q4kop" $((2 * q4kn)))
q4kone=$(MIVO_THREADS=1 measure q4kone "$(matrix_setup q4k.bin "$q4kn")" "$q4kop" "$q4kn")
dot=$(measure dot 'ab: buffer = file("a1e7.bin").read()
a: vec = vec(ab)
bb: buffer = file("b1e7.bin").read()
b: vec = vec(bb)' "f: float = a.dot(b)" 5)
printf '%-28s %10s %10s\n' operation ms GB/s
printf '%-28s %10s %10s\n' "Q8_0 mul 4096x4096" "$q8" "$(awk -v b=$q8bytes -v t="$q8" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
set -- $q8spread
printf '%-28s %10s %10s\n' "Q8_0 mul, batch median" "$1" "$(awk -v b=$q8bytes -v t="$1" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "Q8_0 mul, batch 90th pct" "$2" "$(awk -v b=$q8bytes -v t="$2" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "Q8_0 mul, 1 worker" "$q8one" "$(awk -v b=$q8bytes -v t="$q8one" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
for row in "${q8threads[@]}"; do
  set -- $row
  printf '%-28s %10s %10s\n' "Q8_0 mul, $1 workers" "$2" "$(awk -v b=$q8bytes -v t="$2" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
done
printf '%-28s %10s %10s\n' "Q4_K mul 4096x4096" "$q4k" "$(awk -v b=$q4kbytes -v t="$q4k" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "Q4_K mul, 1 worker" "$q4kone" "$(awk -v b=$q4kbytes -v t="$q4kone" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
printf '%-28s %10s %10s\n' "float32 dot of 10^7" "$dot" "$(awk -v t="$dot" 'BEGIN { printf "%.2f", 8e7 / t / 1e6 }')"

# Built programs: one product streams a matrix of 1.1 GB or more (the matrix of the file
# repeated), more than the last cache level, so the rows come from memory; x is quantized once.
built() {  # name, copies, ggml, rows of the file, operation count
  local name=$1 copies=$2 ggml=$3 n=$4
  cat >"b$name.mivo" <<MIVO
one: buffer = file("$name.bin").read()
m: buffer = buffer()
k: int = 0
while k < $copies {
    m.write(one)
    one.reset()
    k = k + 1
}
xb: buffer = file("x4096.bin").read()
x: vec = vec(xb)
q: qmat = qmat(m, $ggml, 4096 * $copies, 4096)
y: vec = q.mul(x)
t0: datetime = datetime.now()
i: int = 0
while i < $n {
    y = q.mul(x)
    i = i + 1
}
print(t0.until(datetime.now()).millis())
MIVO
  "$mivo" build -o "b$name" "b$name.mivo"
}
built q8 64 8 5
built q4k 128 12 5
built_ms() {  # program, operations, environment...
  local prog=$1 n=$2
  shift 2
  local runs=()
  for _ in 1 2 3; do runs+=("$(env "$@" "./$prog")"); done
  awk -v t="$(best "${runs[@]}")" -v n="$n" 'BEGIN { printf "%.2f", t / n }'
}
cat >bdot.mivo <<'MIVO'
ab: buffer = file("a1e7.bin").read()
a: vec = vec(ab)
bb: buffer = file("b1e7.bin").read()
b: vec = vec(bb)
f: float = a.dot(b)
t0: datetime = datetime.now()
i: int = 0
while i < 10 {
    f = a.dot(b)
    i = i + 1
}
print(t0.until(datetime.now()).millis())
MIVO
"$mivo" build -o bdot bdot.mivo
echo
echo "== built (ms per product; GB/s of matrix read)"
printf '%-36s %10s %10s\n' operation ms GB/s
for kind in "q8 $((4096 * 64 * 4096 / 32 * 34)) Q8_0" "q4k $((4096 * 128 * 4096 / 256 * 144)) Q4_K"; do
  set -- $kind
  for threads in 1 2 4 8; do
    for avx in AVX2 SSE2; do
      flag=MIVO_NOAVX=0
      [ "$avx" = SSE2 ] && flag=MIVO_NOAVX=1
      ms=$(built_ms "b$1" 5 MIVO_THREADS=$threads $flag)
      printf '%-36s %10s %10s\n' "$3 mul $avx, $threads threads" "$ms" \
        "$(awk -v b="$2" -v t="$ms" 'BEGIN { printf "%.2f", b / t / 1e6 }')"
    done
  done
done
dotms=$(built_ms bdot 10)
printf '%-36s %10s %10s\n' "float32 dot of 10^7" "$dotms" "$(awk -v t="$dotms" 'BEGIN { printf "%.2f", 8e7 / t / 1e6 }')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

echo
echo "== numpy"
OPENBLAS_NUM_THREADS=1 "$py" "$here/numpy_side.py"
