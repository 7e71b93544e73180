#!/usr/bin/env bash
# How `mivo doc` behaves on a terminal, piped and redirected: the pager, colour, the size of the
# screen, and keys pressed in the pager. Runs under script(1) and tmux with a recording pager.
# Usage: terminal_test.sh MIVO
set -u
mivo=$(realpath "$1")
work=$(mktemp -d)
sock="mivo-doc-test-$$"
failures=0
sessions=0
cleanup() {
    for n in $(seq 0 "$sessions"); do tmux -L "$sock-$n" kill-server 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The recording pager: its arguments and its whole input land in files of the work folder.
cat > "$work/pager" <<'SH'
#!/usr/bin/env bash
printf '%s\n' "$@" > "$PAGER_LOG.args"
cat > "$PAGER_LOG.in"
SH
# A pager that waits for one key from the terminal, as a real pager does.
cat > "$work/keypager" <<'SH'
#!/usr/bin/env bash
cat > /dev/null
touch "$PAGER_LOG.ready"
read -rsn1 key < /dev/tty
echo "pager got ${key}" > "$PAGER_LOG.key"
SH
chmod +x "$work/pager" "$work/keypager"
export PAGER_LOG="$work/log"

# Runs a command line with standard output (and error) on a pseudo-terminal.
on_tty() {
    # The time limit turns a hang (a pager that never sees the end of its input) into a failure.
    timeout -k 2 20 script -qec "$1" /dev/null > "$work/tty.out" 2>&1 < /dev/null
}
reset_log() { rm -f "$PAGER_LOG".*; }

# Piped or redirected: never a pager, never colour.
reset_log
PAGER="$work/pager" LINES=5 "$mivo" doc lists | cat > "$work/piped"
[ -e "$PAGER_LOG.in" ] && fail "a pipe started the pager"
grep -q $'\x1b' "$work/piped" && fail "a pipe got colour"
grep -q '^Lists$' "$work/piped" || fail "a pipe did not get the page"
PAGER="$work/pager" LINES=5 "$mivo" doc lists > /dev/null
[ -e "$PAGER_LOG.in" ] && fail ">/dev/null started the pager"

# The width: COLUMNS less one, at most 99; a count that is no positive number gives 79.
(unset COLUMNS; "$mivo" doc) > "$work/w-unset"
for c in 80 0 -5 abc ""; do
    COLUMNS=$c "$mivo" doc > "$work/w"
    cmp -s "$work/w" "$work/w-unset" || fail "COLUMNS=$c did not give the width 79"
done
COLUMNS=500 "$mivo" doc > "$work/w500"
COLUMNS=100 "$mivo" doc > "$work/w100"
COLUMNS=99 "$mivo" doc > "$work/w99"
cmp -s "$work/w500" "$work/w100" || fail "COLUMNS=500 did not give the width 99"
cmp -s "$work/w100" "$work/w99" && fail "COLUMNS=100 and 99 gave the same width"
widest=$(COLUMNS=40 "$mivo" doc | sed -n '/^Topics$/,$p' | awk '{ print length }' | sort -n | tail -1)
[ "$widest" -le 39 ] && [ "$widest" -ge 34 ] || fail "COLUMNS=40 wrapped the topics at $widest"

# A terminal and a long text: the pager gets the coloured text; its arguments pass through.
reset_log
on_tty "env PAGER='$work/pager -s  x' LINES=24 COLUMNS=80 TERM=xterm '$mivo' doc lists; echo status=\$?"
grep -q 'status=0' "$work/tty.out" || fail "paged: status $(cat "$work/tty.out")"
[ -e "$PAGER_LOG.in" ] || fail "a long text on a terminal did not start the pager"
grep -q $'\x1b\\[1m\x1b\\[4mLists' "$PAGER_LOG.in" 2>/dev/null || fail "the pager did not get colour"
[ "$(cat "$PAGER_LOG.args" 2>/dev/null)" = $'-s\nx' ] || fail "pager arguments: $(cat "$PAGER_LOG.args")"
"$mivo" doc lists > "$work/plain"
# The contents page wraps every line it writes (code lines of the pages may overflow).
reset_log
on_tty "env PAGER='$work/pager' LINES=24 COLUMNS=80 TERM=xterm '$mivo' doc"
[ "$(sed 's/\x1b\[[0-9;]*m//g' "$PAGER_LOG.in" | awk '{ print length }' | sort -n | tail -1)" -le 79 ] || fail "COLUMNS=80 wrote lines over 79"

# Colour is off with NO_COLOR, an empty TERM or TERM=dumb, even on a terminal.
for setting in "NO_COLOR=1 TERM=xterm" "TERM=" "TERM=dumb"; do
    reset_log
    on_tty "env $setting PAGER='$work/pager' LINES=24 '$mivo' doc lists"
    grep -q $'\x1b' "$PAGER_LOG.in" 2>/dev/null && fail "colour with $setting"
    cmp -s "$PAGER_LOG.in" "$work/plain" || fail "with $setting the pager did not get the plain text"
done
reset_log
on_tty "env NO_COLOR= TERM=xterm PAGER='$work/pager' LINES=24 '$mivo' doc lists"
grep -q $'\x1b' "$PAGER_LOG.in" 2>/dev/null || fail "an empty NO_COLOR turned colour off"

# A text that fits the screen is printed directly: the pager runs from LINES-1 line breaks on.
breaks=$("$mivo" doc lists | wc -l)  # the plain text, as TERM=dumb gives it below
reset_log
on_tty "env TERM=dumb PAGER='$work/pager' LINES=$((breaks + 2)) '$mivo' doc lists"
[ -e "$PAGER_LOG.in" ] && fail "a text that fits started the pager"
grep -q 'Lists' "$work/tty.out" || fail "a text that fits was not printed"
reset_log
on_tty "env TERM=dumb PAGER='$work/pager' LINES=$((breaks + 1)) '$mivo' doc lists"
[ -e "$PAGER_LOG.in" ] || fail "LINES-1 line breaks did not start the pager"

# A pager that does not exist: the text is printed, status 0. One that fails: status 1.
on_tty "env PAGER=/nonexistent/pager LINES=5 '$mivo' doc lists; echo status=\$?"
grep -q 'status=0' "$work/tty.out" && grep -q 'Lists' "$work/tty.out" || fail "missing pager: $(tail -3 "$work/tty.out")"
on_tty "env PAGER=false LINES=5 '$mivo' doc lists; echo status=\$?"
grep -q 'status=1' "$work/tty.out" || fail "PAGER=false: $(cat "$work/tty.out")"
grep -q 'mivo: the pager false failed: exit status 1' "$work/tty.out" || fail "PAGER=false gave no message"

# A pager that quits without reading a long text: no hang, no death by SIGPIPE.
on_tty "env PAGER=true LINES=5 timeout 10 '$mivo' doc -s e; echo status=\$?"
grep -q 'status=0' "$work/tty.out" || fail "a pager that quits early: $(tail -1 "$work/tty.out")"

# An empty search with colour on ends.
on_tty "env TERM=xterm PAGER=true LINES=5 timeout 10 '$mivo' doc -s ''; echo status=\$?"
grep -q 'status=0' "$work/tty.out" || fail "mivo doc -s '' with colour: $(tail -1 "$work/tty.out")"

# Failure texts: coloured when standard error is a terminal, plain when it is not.
on_tty "env TERM=xterm '$mivo' doc wraps; echo status=\$?"
grep -q 'status=1' "$work/tty.out" || fail "doc wraps: $(cat "$work/tty.out")"
grep -q $'\x1b\\[1m' "$work/tty.out" || fail "a failure on a terminal was not coloured"
on_tty "env TERM=xterm '$mivo' doc wraps 2> '$work/err'"
grep -q $'\x1b' "$work/err" && fail "a failure written to a file was coloured"
grep -q 'No topic "wraps"' "$work/err" || fail "doc wraps wrote no message to the file"

# tmux: the terminal's own size when COLUMNS and LINES are unset; keys in the pager.
if ! command -v tmux > /dev/null; then
    echo "tmux missing"
    exit 1
fi
wait_for() {
    for _ in $(seq 200); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    return 1
}
run_in_tmux() {  # the shell command, then keys to send once the pager waits
    local command=$1
    shift
    rm -f "$work/done" "$work/status"
    # A fresh server each time: one that is still shutting down refuses new sessions.
    tmux -L "$sock-$sessions" kill-server 2>/dev/null
    sessions=$((sessions + 1))
    tmux -L "$sock-$sessions" new-session -d -x 60 -y 20 "bash --norc --noprofile"
    tmux -L "$sock-$sessions" send-keys "$command; echo \$? > '$work/status'; touch '$work/done'" Enter
}
# The size comes from the terminal: 60 columns give lines of at most 59.
reset_log
run_in_tmux "unset COLUMNS LINES; PAGER='$work/pager' '$mivo' doc"
wait_for "$work/done" || fail "tmux: the paged command did not end"
[ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "tmux: status $(cat "$work/status")"
[ -e "$PAGER_LOG.in" ] || fail "tmux: no pager for a 20-line terminal"
# Laid out for 59 columns, as COLUMNS=60 would, and not for the 80 of the fallback.
COLUMNS=60 "$mivo" doc > "$work/cols60"
COLUMNS=80 "$mivo" doc > "$work/cols80"
cmp -s "$work/cols60" "$work/cols80" && fail "tmux: 60 and 80 columns give the same contents"
sed 's/\x1b\[[0-9;]*m//g' "$PAGER_LOG.in" > "$work/tmux.plain"
cmp -s "$work/tmux.plain" "$work/cols60" || fail "tmux: the text was not laid out for the 60-column terminal"

for key in q C-c; do
    reset_log
    run_in_tmux "stty -g > '$work/before'; unset COLUMNS LINES; PAGER='$work/keypager' '$mivo' doc lists; s=\$?; stty -g > '$work/after'; (exit \$s)"
    wait_for "$PAGER_LOG.ready" || fail "tmux $key: the pager did not start"
    tmux -L "$sock-$sessions" send-keys $key
    wait_for "$work/done" || fail "tmux $key: the command did not end"
    [ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "tmux $key: status $(cat "$work/status" 2>/dev/null)"
    cmp -s "$work/before" "$work/after" || fail "tmux $key: the terminal settings changed"
done

# The same with a real pager when there is one.
if command -v less > /dev/null; then
    for keys in "q" "C-c q"; do
        run_in_tmux "stty -g > '$work/before'; unset COLUMNS LINES PAGER; '$mivo' doc lists; s=\$?; stty -g > '$work/after'; (exit \$s)"
        for _ in $(seq 200); do
            tmux -L "$sock-$sessions" capture-pane -p | grep -q '^Lists' && break
            sleep 0.05
        done
        for k in $keys; do
            tmux -L "$sock-$sessions" send-keys $k
            sleep 0.2
        done
        tmux -L "$sock-$sessions" capture-pane -p > "$work/pane"
        wait_for "$work/done" || fail "less, $keys: the command did not end: $(cat "$work/pane")"
        [ "$(cat "$work/status" 2>/dev/null)" = 0 ] || fail "less, $keys: status $(cat "$work/status" 2>/dev/null)"
        cmp -s "$work/before" "$work/after" || fail "less, $keys: the terminal settings changed"
    done
fi

[ "$failures" = 0 ] && echo "terminal behaviour: all passed"
exit $((failures > 0))
