#!/usr/bin/env bash
# Whole-file reads and writes and find over a big tree, in mivo run, against the system's
# tools: a 1 GiB file copied through memory (cat and dd bs=1M, which stream it through a small
# buffer; dd with conv=fsync, since a whole-file write of Mivo puts the file on the disk before
# it replaces an old one; dd bs=1G and Python, which hold the whole file in memory as Mivo
# does), and find("**/*.csv") over 100,000 files (find -name, Python's glob), with the time
# mivo run takes to start a program that uses folders. The commands take turns, MIVO_BENCH_RUNS
# rounds (3 by default), so that each is measured at about the same moment as the others on a
# busy machine; the best and the median of the rounds are printed in milliseconds.
#
#   bench/files/run.sh MIVO [work folder, /tmp by default; /dev/shm keeps the disk out]
set -euo pipefail
mivo=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${2:-/tmp}/mivo-files-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${MIVO_BENCH_RUNS:-3}
cd "$work"
cp "$here/copy.mivo" "$here/find.mivo" .
echo 'print(folder("tree").exists())' >start.mivo

head -c $((1 << 30)) /dev/urandom >big.bin
python3 - <<'PY'
import os
for k in range(100000):
    d = os.path.join("tree", "d%d" % (k % 100), "e%d" % (k % 1000 // 100))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "f%d.%s" % (k, "csv" if k % 2 else "txt")), "w").close()
PY

ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# Runs the named commands in turns and prints each one's best and median time.
rounds() {
  local -n names=$1 commands=$2
  local -A times=()
  for _ in $(seq "$runs"); do
    for k in "${!names[@]}"; do
      rm -f copy.bin
      times[$k]+="$(ms sh -c "${commands[$k]}") "
    done
  done
  rm -f copy.bin
  for k in "${!names[@]}"; do
    # shellcheck disable=SC2086
    printf '%s\n' ${times[$k]} | sort -n |
      awk -v name="${names[$k]}" '{v[NR] = $1} END {printf "%-40s best %7d ms   median %7d ms\n", name, v[1], v[int((NR + 1) / 2)]}'
  done
}

# A new copy.bin is written in place; an existing one is replaced through a temporary that is
# flushed to the disk first (the second line), which dd conv=fsync compares with.
copy_names=("mivo run copy.mivo (1 GiB)" "mivo run copy.mivo, replacing a file"
  "cat big.bin > copy.bin" "dd bs=1M" "dd bs=1M conv=fsync" "dd bs=1G (the whole file in memory)"
  "python3 read() and write()")
copy_commands=("'$mivo' run copy.mivo" ": >copy.bin && '$mivo' run copy.mivo"
  "cat big.bin > copy.bin" "dd if=big.bin of=copy.bin bs=1M"
  "dd if=big.bin of=copy.bin bs=1M conv=fsync" "dd if=big.bin of=copy.bin bs=1G"
  "python3 -c \"open('copy.bin', 'wb').write(open('big.bin', 'rb').read())\"")
rounds copy_names copy_commands

find_names=("mivo run find.mivo (100,000 files)" "mivo run start.mivo (start-up only)"
  "find tree -name '*.csv'" "python3 glob('**/*.csv')")
find_commands=("'$mivo' run find.mivo" "'$mivo' run start.mivo" "find tree -name '*.csv'"
  "python3 -c 'import glob; print(len(glob.glob(\"**/*.csv\", root_dir=\"tree\", recursive=True)))'")
rounds find_names find_commands
