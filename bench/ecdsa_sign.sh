#!/usr/bin/env bash
# Instructions per P-256 signature in a built program, counted by callgrind: a program that
# serves HANDSHAKES TLS handshakes on loopback to a client of its own that pins its development
# certificate (so it signs once and verifies once each) is built with symbols and run under
# callgrind pinned to one processor; the figure is the inclusive count of fast_ecdsa_sign per
# handshake, with field_inverse's per call of it beside it. Every round measures each mivo in
# turn; the figures are the medians with the lowest and the highest beside them. With BEFORE
# naming another mivo (the toolchain before a change), its program is measured in the same
# rounds. Not part of the tests.
#
#   [BEFORE=OLD_MIVO] bench/ecdsa_sign.sh MIVO [ROUNDS] [HANDSHAKES] [CPU]
set -euo pipefail
mivo=$(realpath "$1")
before=${BEFORE:+$(realpath "$BEFORE")}
rounds=${2:-5}
n=${3:-10}
cpu=${4:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > hs.mivo <<'MIVO'
n: int = flag("n", 10)
l: tcp.listener = tcp.listen("127.0.0.1", 0)
key: str = l.secure("", "")
fn greet(c: tcp) {
    c.write("hello ${c.line()}\n")
    c.close()
}
fn ask(port: int, key: str, n: int) {
    i: int = 0
    while i < n {
        c: tcp = tcp.connect("127.0.0.1", port)
        c.pin(key)
        c.secure("127.0.0.1")
        c.write("you\n")
        got: str = c.line()
        c.close()
        i = i + 1
    }
}
spawn(ask, l.port(), key, n)
tcp.serve(l, greet, n)
wait()
MIVO
roads="after"
make() {  # road mivo: hs.ROAD with symbols, and its listing
    "$2" asm hs.mivo > "hs.$1.s"
    as "hs.$1.s" -o "hs.$1.o"
    ld "hs.$1.o" -o "hs.$1"
}
make after "$mivo"
if [ -n "$before" ]; then
    make before "$before"
    roads="before after"
fi
# The address of a library function's body in a road's program, as callgrind names it.
body() {
    local f
    f=$(grep -E "# FUNC [0-9]+  ; tls\.$2," "hs.$1.s" | head -1 | awk '{ print $3 }')
    nm "hs.$1" | awk -v l="mivo_fn${f}_b" '$3 == l { sub(/^0+/, "", $1); print $1 }'
}
# The inclusive count of the function at that address.
inclusive() { grep -i "0x0*$2 " "$1" | head -1 | awk '{ gsub(/,/, "", $1); print $1 }'; }
summary() { sort -n | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%10.0f  (%.0f-%.0f)", m, v[1], v[NR] }'; }
for r in $(seq "$rounds"); do
    for road in $roads; do
        taskset -c "$cpu" valgrind --tool=callgrind --callgrind-out-file="cg.$road" "./hs.$road" --n "$n" \
            >/dev/null 2>&1
        callgrind_annotate --inclusive=yes --threshold=100 "cg.$road" > "ann.$road"
        total=$(inclusive "ann.$road" "$(body "$road" fast_ecdsa_sign)")
        inv=$(inclusive "ann.$road" "$(body "$road" field_inverse)")
        echo $((total / n)) >> "sign.$road"
        # Each handshake inverts a field element for the signature and another for the check.
        echo $((inv / (2 * n))) >> "inv.$road"
    done
done
printf "%-8s %-28s %s\n" "" "instructions per signature" "per field inversion"
for road in $roads; do
    printf "%-8s %-28s %s\n" "$road" "$(summary < "sign.$road")" "$(summary < "inv.$road")"
done
