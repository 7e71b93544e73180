#!/usr/bin/env bash
# Whole-file reads and writes and find over a big tree, in mivo run, against the system's
# tools: a 1 GiB file copied through memory (cat, dd bs=1M; and dd with conv=fsync, since a
# whole-file write of Mivo puts the file on the disk before it replaces the old one), and
# find("**/*.csv") over 100,000 files (find -name, Python's glob). Prints the median of
# MIVO_BENCH_RUNS runs (3 by default) in milliseconds.
#
#   bench/files/run.sh MIVO [work folder]
set -euo pipefail
mivo=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${2:-/tmp}/mivo-files-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${MIVO_BENCH_RUNS:-3}
cd "$work"
cp "$here/copy.mivo" "$here/find.mivo" .

head -c $((1 << 30)) /dev/urandom > big.bin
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
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
bench() {
  local name=$1
  shift
  local times=()
  for _ in $(seq "$runs"); do
    rm -f copy.bin
    times+=("$(ms "$@")")
  done
  printf '%-34s %8s ms\n' "$name" "$(median "${times[@]}")"
}

bench "mivo run copy.mivo (1 GiB)" "$mivo" run copy.mivo
bench "cat big.bin > copy.bin" sh -c 'cat big.bin > copy.bin'
bench "dd bs=1M" dd if=big.bin of=copy.bin bs=1M
bench "dd bs=1M conv=fsync" dd if=big.bin of=copy.bin bs=1M conv=fsync
bench "mivo run find.mivo (100,000 files)" "$mivo" run find.mivo
bench "find tree -name '*.csv'" find tree -name '*.csv'
bench "python3 glob('**/*.csv')" python3 -c 'import glob; print(len(glob.glob("**/*.csv", root_dir="tree", recursive=True)))'
