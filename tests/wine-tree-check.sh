#!/bin/sh
# Runs the tree run's Windows check (EXE, tests/tree_system_windows_check.cpp)
# under Wine in a fresh prefix, on a fresh folder; both removed afterwards.
# Usage: wine-tree-check.sh EXE
set -eu
exe=$1
[ -f "$exe" ] || { echo "wine-tree-check: no check program $exe" >&2; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-wine.XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-tree.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$prefix" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wineboot -i >/dev/null 2>&1

# Wine's drive Z: is the Unix root.
wine "$exe" "Z:$(printf '%s' "$work" | tr / '\\')"
