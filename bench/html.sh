#!/usr/bin/env bash
# html.parse of a page of about 1 MB plus one find, in mivo run and as a built program, against
# Python's html.parser tokenizing the same page. Not part of the tests.
#
#   bench/html.sh MIVO
set -euo pipefail
mivo=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$here/html_page.py" "$work/page.html"
size=$(stat -c %s "$work/page.html")
cat > "$work/bench.mivo" <<'MIVO'
page: html = html.load(file("page.html"))
print(len(page.find("tr.r3 td a")))
MIVO
# Milliseconds of processor time of one run, the best of three.
cpu_ms() {
  local best=999999999 t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null; } 2>&1)
    t=$(awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1000 }')
    [ "$t" -lt "$best" ] && best=$t
  done
  echo "$best"
}
cd "$work"
"$mivo" build -o bench bench.mivo
cat > empty.mivo <<'MIVO'
print(0)
MIVO
"$mivo" build -o empty empty.mivo
# Python times its own feed, so its start (a slow one under a version manager's shim) stays out.
cat > py.py <<'PY'
import html.parser, time
class P(html.parser.HTMLParser):
    pass
text = open("page.html").read()
best = None
for _ in range(3):
    t = time.process_time()
    P().feed(text)
    t = time.process_time() - t
    best = t if best is None or t < best else best
print(int(best * 1000))
PY
run=$(cpu_ms "$mivo" run bench.mivo)
runbase=$(cpu_ms "$mivo" run empty.mivo)
built=$(cpu_ms ./bench)
py=$(python3 py.py)
mbs() { awk -v b="$size" -v ms="$1" 'BEGIN { if (ms < 1) ms = 1; printf "%.1f", b / 1e6 / (ms / 1000) }'; }
echo "page: $size bytes"
printf '%-28s %8s %8s\n' "" "ms" "MB/s"
printf '%-28s %8d %8s\n' "mivo run (parse + find)" $((run - runbase)) "$(mbs $((run - runbase)))"
printf '%-28s %8d %8s\n' "built (parse + find)" "$built" "$(mbs "$built")"
printf '%-28s %8d %8s\n' "python html.parser (tokens)" "$py" "$(mbs "$py")"
