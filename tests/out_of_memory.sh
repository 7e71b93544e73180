#!/usr/bin/env bash
# Programs that run out of memory under a bounded address space end with "runtime error: out of
# memory" and status 1, in mivo run and (with --build) as built executables; what they printed
# before stays printed. Not for sanitizer builds, whose shadow memory needs the address space.
#
#   out_of_memory.sh MIVO --build|--run-only
set -uo pipefail
mivo=$1
mode=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# name, whether the build is checked too, source
check() {
  local name=$1 build=$2 source=$3
  printf '%s\n' "$source" > "$work/$name.mivo"
  local ways=("run")
  if [ "$mode" = --build ] && [ "$build" = yes ]; then
    if ! "$mivo" build -o "$work/$name" "$work/$name.mivo" 2> "$work/build.err"; then
      echo "FAIL $name: mivo build: $(cat "$work/build.err")"
      failed=1
      return
    fi
    ways+=("built")
  fi
  for way in "${ways[@]}"; do
    local cmd=("$mivo" run "$work/$name.mivo")
    [ "$way" = built ] && cmd=("$work/$name")
    (ulimit -v 200000; "${cmd[@]}" > "$work/out" 2> "$work/err")
    local status=$?
    local out err
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    if [ "$status" != 1 ] || [ "$err" != "runtime error: out of memory" ] || [ "$out" != start ]; then
      echo "FAIL $name ($way): status $status, stdout '$out', stderr '${err:0:300}'"
      failed=1
    fi
  done
}

check list_of_texts yes '
print("start")
xs: [str] = []
s: str = "abcdefghijklmnopqrstuvwxyz"
while true {
    xs[] = "${s}${s}"
}'

check list_of_ints yes '
print("start")
xs: [int] = []
i: int = 1000
while true {
    xs[] = i
    i = i + 1
}'

check map_of_ints yes '
print("start")
m: {int: int} = {}
i: int = 0
while true {
    m[i] = i
    i = i + 1
}'

check doubling_text no '
print("start")
s: str = "ab"
while true {
    s = s.rpad(len(s) * 2, s)
}'

# A device without end is read in growing steps until memory runs out, never all at once.
check read_dev_zero no '
print("start")
s: str = file("/dev/zero").read()
print(len(s))'
check random_bytes yes '
print("start")
b: str = crypto.random(1 << 40)
print(len(b))'

exit $failed
