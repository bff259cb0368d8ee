#!/bin/sh
# The Windows build's messages on a console, as a user sees them: under Wine
# in a tmux pane (Wine gives a program on a terminal a console), the pane's
# screen must show the banner and the outcome with a non-ASCII path exactly.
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
