#!/bin/sh
# The Windows build on a console, as a user sees it: under Wine in a tmux
# pane (Wine gives a program on a terminal a console), the pane's screen must
# show the banner and the outcome with a non-ASCII path exactly; and Ctrl-C
# typed there in the middle of a run must leave OUT as it was.
# Usage: wine-console-test.sh EXE SAMPLE
set -eu
exe=$1
sample=$2
[ -f "$exe" ] || { echo "wine-console-test: no Windows build $exe" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-console.XXXXXX")
socket=wavedemote-console-$$
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

export WINEPREFIX="$work/prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=" EXE="$exe"
unset DISPLAY WAYLAND_DISPLAY
mkdir "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1

cd "$work"
mkdir Łukasz
cp "$sample" "Łukasz/sim 1.raw"
# The pane signals the end of the run on a tmux channel and stays open, so
# that its screen can be read; no waiting on a clock.
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 10 \
    'wine "$EXE" "Łukasz\sim 1.raw" "Łukasz\Ωmega 1.raw"; echo "status $?";
     tmux -L '"$socket"' wait-for -S done; exec sleep 600'
tmux -L "$socket" wait-for done
tmux -L "$socket" capture-pane -p | sed '/^$/d' > screen

cat > expected <<'END'
Convert TarvexNova raw-file to TarvexClassic raw-file V1.1
"Łukasz\sim 1.raw" successfully converted to "Łukasz\Ωmega 1.raw"
status 0
END
if ! cmp -s expected screen; then
    echo "wine-console-test: the console shows (- expected, + shown):" >&2
    diff expected screen >&2 || true
    exit 1
fi
cmp -s "Łukasz/Ωmega 1.raw" "${sample%.raw}.expected.raw" ||
    { echo "wine-console-test: the conversion differs from the expected file" >&2; exit 1; }
echo "wine-console-test: the console shows the messages and the path exactly"

# Ctrl-C in the data section, before the commit: the temporary file goes,
# OUT stays as it was, and the run ends as an interrupted console program
# does on Windows, with STATUS_CONTROL_C_EXIT (0xC000013A, of which a Unix
# parent of Wine sees the low byte, 58). Wine's own handler would give 0.
# The input is a FIFO: a write of a megabyte returns once the tool has taken
# all but a pipe's buffer of it, so the run is then in its data section.
mkfifo fed.fifo
printf old > kept.raw
tmux -L "$socket" new-session -d -s interrupt -x 200 -y 10 \
    'wine "$EXE" fed.fifo kept.raw; echo "status $?";
     tmux -L '"$socket"' wait-for -S interrupted; exec sleep 600'
exec 3> fed.fifo
cat "$sample" >&3
head -c 1048576 /dev/zero >&3
ls -A | grep -q '^\.wavedemote-.*\.tmp$' ||
    { echo "wine-console-test: no temporary file while the run is fed" >&2; exit 1; }
tmux -L "$socket" send-keys -t interrupt C-c
timeout 60 tmux -L "$socket" wait-for interrupted ||
    { echo "wine-console-test: the run did not end after Ctrl-C" >&2; exit 1; }
exec 3>&-
status=$(tmux -L "$socket" capture-pane -p -t interrupt | sed -n 's/^.*status \([0-9]*\)$/\1/p')
[ "$status" = 58 ] ||
    { echo "wine-console-test: Ctrl-C ended the run with status '$status', not 58 (STATUS_CONTROL_C_EXIT)" >&2; exit 1; }
[ "$(cat kept.raw)" = old ] ||
    { echo "wine-console-test: Ctrl-C changed OUT" >&2; exit 1; }
! ls -A | grep -q '^\.wavedemote-' ||
    { echo "wine-console-test: Ctrl-C left the temporary file" >&2; exit 1; }
echo "wine-console-test: Ctrl-C before the end leaves OUT and ends with STATUS_CONTROL_C_EXIT"
