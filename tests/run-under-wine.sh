#!/bin/sh
# Runs the command-line tests (TESTS, the gtest binary) against a Windows
# build of the tool (EXE) under Wine, in a fresh Wine prefix that is removed
# afterwards. Further arguments go to the tests.
# Usage: run-under-wine.sh TESTS EXE [GTEST-ARGS...]
set -eu
tests=$1
exe=$2
shift 2
[ -x "$tests" ] || { echo "run-under-wine: no test binary $tests" >&2; exit 1; }
[ -f "$exe" ] || { echo "run-under-wine: no Windows build $exe" >&2; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-wine.XXXXXX")
cleanup() {
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# No debug channels; a UTF-8 locale, through which Wine maps the command line
# and the Unix file names to UTF-16; no installers for .NET or the browser
# engine, which the tool does not use.
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# One server for the whole run, and the prefix made before the first test, so
# that no test waits for either.
wineserver -p
wineboot -i >/dev/null 2>&1

WAVEDEMOTE_WINE_EXE=$exe "$tests" "$@"
