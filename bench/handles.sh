#!/usr/bin/env bash
# A program reads and writes a 1 GiB file through a handle in 1 MiB steps, built and in
# mivo run, against cat and dd bs=1M on the same file. The files live on /dev/shm (or the folder given) and are
# removed afterwards. Not part of the tests.
#
#   bench/handles.sh MIVO [FOLDER]
set -euo pipefail
mivo=$1
place=${2:-/dev/shm}
work=$(mktemp -d "$place/mivo-handles-XXXXXX")
trap 'rm -rf "$work"' EXIT
big=$work/big.bin
out=$work/out.bin

now() { date +%s%N; }

cat > "$work/read.mivo" <<MIVO
h: handle = file("$big").open()
pos: int = 0
step: int = 1048576
more: bool = true
while more {
    more = h.read(pos, step) != ""
    pos = pos + step
}
print(pos - step)
MIVO
cat > "$work/write.mivo" <<MIVO
h: handle = file("$out").open()
chunk: str = "".rpad(1048576, "abcdefgh")
pos: int = 0
while pos < 1073741824 {
    h.write(pos, chunk)
    pos = pos + 1048576
}
h.close()
MIVO
"$mivo" build -o "$work/read" "$work/read.mivo"
"$mivo" build -o "$work/write" "$work/write.mivo"
dd if=/dev/urandom of="$big" bs=1M count=1024 status=none

if [ "$("$work/read")" != 1073741824 ]; then
  echo "the built program did not read the whole file" >&2
  exit 1
fi

# The best of five runs of a command: wall-clock milliseconds, then user + system CPU
# milliseconds (the steadier figure on a busy machine).
best() {
  local wall=0 cpu=0
  for _ in 1 2 3 4 5; do
    rm -f "$out"
    local t
    t=$({ /usr/bin/time -f "%e %U %S" "$@" >/dev/null; } 2>&1 | tail -1)
    local w c
    w=$(awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d", a[1] * 1000 }')
    c=$(awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d", (a[2] + a[3]) * 1000 }')
    if [ "$wall" -eq 0 ] || [ "$w" -lt "$wall" ]; then wall=$w; fi
    if [ "$cpu" -eq 0 ] || [ "$c" -lt "$cpu" ]; then cpu=$c; fi
  done
  echo "$wall $cpu"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) b = 1; printf "%.2f", a / b }'; }
row() {
  local what=$1 m=$2 c=$3 d=$4
  printf '%-22s %-5s %8s %8s %8s %9s %9s\n' "$what" "$5" "$m" "$c" "$d" "$(ratio "$m" "$c")" \
    "$(ratio "$m" "$d")"
}
read -r rm_w rm_c <<<"$(best "$work/read")"
read -r rc_w rc_c <<<"$(best cat "$big")"
read -r rd_w rd_c <<<"$(best dd if="$big" of=/dev/null bs=1M status=none)"
read -r wm_w wm_c <<<"$(best "$work/write")"
read -r vr_w vr_c <<<"$(best "$mivo" run "$work/read.mivo")"
read -r vw_w vw_c <<<"$(best "$mivo" run "$work/write.mivo")"
read -r wc_w wc_c <<<"$(best sh -c "cat '$big' > '$out'")"
read -r wd_w wd_c <<<"$(best dd if=/dev/zero of="$out" bs=1M count=1024 status=none)"
printf '%-22s %-5s %8s %8s %8s %9s %9s\n' "1 GiB, $place" "(ms)" mivo cat dd mivo/cat mivo/dd
row "read, 1 MiB steps" "$rm_w" "$rc_w" "$rd_w" wall
row "" "$rm_c" "$rc_c" "$rd_c" cpu
row "write, 1 MiB steps" "$wm_w" "$wc_w" "$wd_w" wall
row "" "$wm_c" "$wc_c" "$wd_c" cpu
row "read, mivo run" "$vr_w" "$rc_w" "$rd_w" wall
row "" "$vr_c" "$rc_c" "$rd_c" cpu
row "write, mivo run" "$vw_w" "$wc_w" "$wd_w" wall
row "" "$vw_c" "$wc_c" "$wd_c" cpu
