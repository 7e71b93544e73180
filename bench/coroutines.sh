#!/usr/bin/env bash
# The cost of coroutines in built programs and in mivo run: a hand-over between two coroutines
# that take turns with wait(0), a hand-over while a third coroutine sleeps (every turn then
# polls for the time), and a spawn of a coroutine that ends at once (its stack mapped and given
# back). Each figure is the best of three runs, in nanoseconds. Not part of the tests.
#
#   bench/coroutines.sh MIVO
set -euo pipefail
mivo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }

# turns.mivo N: two coroutines, N turns each; sleeper.mivo N: the same beside one that sleeps
# through it; spawns.mivo N: N coroutines spawned one after another, each ending at once. Both
# of the first two share turns(), which marks its end in count[1] for the sleeper.
cat > "$work/turns.part" <<'MIVO'
n: int = flag("n", 1000)
fn turns(count: [int], n: int) {
    i: int = 0
    while i < n {
        count[0] = count[0] + 1
        wait(0)
        i = i + 1
    }
    count[1] = 1
}
MIVO
{
  cat "$work/turns.part"
  cat <<'MIVO'
count: [int] = [0, 0]
spawn(turns, count, n)
spawn(turns, count, n)
wait()
print(count[0])
MIVO
} > "$work/turns.mivo"
{
  cat "$work/turns.part"
  cat <<'MIVO'
fn sleeper(count: [int]) {
    while count[1] == 0 {
        wait(0.05)
    }
}
count: [int] = [0, 0]
spawn(sleeper, count)
spawn(turns, count, n)
spawn(turns, count, n)
wait()
print(count[0])
MIVO
} > "$work/sleeper.mivo"
cat > "$work/spawns.mivo" <<'MIVO'
n: int = flag("n", 1000)
fn nothing(count: [int]) {
    count[0] = count[0] + 1
}
count: [int] = [0]
i: int = 0
while i < n {
    spawn(nothing, count)
    wait()
    i = i + 1
}
print(count[0])
MIVO

# ns per unit: the best of three runs of the command, divided by the units it does.
per_unit() {
  local units=$1 best=0
  shift
  for _ in 1 2 3; do
    local s e
    s=$(now)
    "$@" >/dev/null
    e=$(now)
    if [ "$best" -eq 0 ] || [ $((e - s)) -lt "$best" ]; then best=$((e - s)); fi
  done
  echo $((best / units))
}

printf '%-34s %12s %12s\n' "ns per" built "mivo run"
for case in "turns 5000000 200000 hand-over (wait(0))" \
            "sleeper 1000000 100000 hand-over beside a sleeper" \
            "spawns 100000 20000 spawn and end"; do
  read -r name nb nr what <<<"$case"
  "$mivo" build -o "$work/$name" "$work/$name.mivo"
  # Two coroutines take 2 * n turns; a spawn is one unit.
  ub=$nb
  ur=$nr
  if [ "$name" != spawns ]; then ub=$((2 * nb)); ur=$((2 * nr)); fi
  b=$(per_unit "$ub" "$work/$name" --n "$nb")
  r=$(per_unit "$ur" "$mivo" run "$work/$name.mivo" --n "$nr")
  printf '%-34s %12s %12s\n' "$what" "$b" "$r"
done
