#!/bin/sh
# The Windows build's tree mode under Wine, against the Linux build (LINUX):
# a tree with folders converted exactly as on Linux, a bad input failing its
# own line, --update skipping; every output flushed (FlushFileBuffers on its
# temporary file) before a write-through rename (MoveFileExW with
# MOVEFILE_WRITE_THROUGH), read off Wine's relay log; a new OUT made by
# someone else before the commit left as theirs; and Ctrl-C typed on a
# console (a tmux pane) in the middle of a run.
# Usage: wine-tree-test.sh EXE LINUX SAMPLE
set -eu
exe=$1
linux=$2
sample=$3
[ -f "$exe" ] || { echo "wine-tree-test: no Windows build $exe" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-wine-tree.XXXXXX")
socket=wavedemote-tree-$$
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

fail() {
    echo "wine-tree-test: $*" >&2
    exit 1
}
# What a run printed, its line ends made Unix ones and its lines sorted (the
# walks of the two systems may meet the files in another order).
lines() {
    tr -d '\r' < "$1" | sort
}
# The Windows build's lines must be the Linux build's.
same_lines() {
    lines "$1" > "$1.sorted"
    lines "$2" > "$2.sorted"
    cmp -s "$1.sorted" "$2.sorted" ||
        { diff "$2.sorted" "$1.sorted" >&2 || true; fail "$3: the lines differ from Linux's (- Linux, + Windows)"; }
}

cd "$work"
mkdir -p src/sub/deep src/Łukasz
cp "$sample" src/a.raw
cp "$sample" "src/sub/b 1.raw"
cp "$sample" src/sub/deep/c.RAW
cp "$sample" "src/Łukasz/ż.raw"
cp "${sample%.raw}.expected.raw" src/sub/bad.raw  # already converted: refused
printf 'not raw\n' > src/notes.txt

# The tree, with folders made below a DST that does not exist yet.
status=0
wine "$EXE" -r -j2 src dst > win.out 2> win.err || status=$?
[ "$status" = 1 ] || fail "the tree run ended with $status, not 1 (one bad input)"
status=0
"$linux" -r -j2 src linux > linux.out 2> linux.err || status=$?
[ "$status" = 1 ] || fail "the Linux build's tree run ended with $status"
sed 's/"linux/"dst/g' linux.out > linux.named
sed 's/"linux/"dst/g' linux.err > linux.named.err
same_lines win.out linux.named "the tree run"
same_lines win.err linux.named.err "the tree run's reasons"
[ "$(tr -d '\r' < win.out | tail -n 1)" = "4 converted, 0 up to date, 1 failed" ] ||
    fail "the summary is not the last line: $(tail -n 1 win.out)"
diff -r linux dst >&2 || fail "the outputs differ from the Linux build's"
[ ! -e dst/notes.txt ] && [ ! -e dst/sub/bad.raw ] || fail "a file that is no raw input has an output"
! find dst -name '.wavedemote-*' | grep -q . || fail "a temporary file was left"
echo "wine-tree-test: the tree converts as on Linux, the bad input fails its line, the summary comes last"

# Again with --update: nothing is converted, the bad input fails again.
status=0
wine "$EXE" -r --update src dst > update.out 2> update.err || status=$?
[ "$status" = 1 ] || fail "the --update run ended with $status, not 1"
"$linux" -r --update src linux > linux.update.out 2> /dev/null || true
sed 's/"linux/"dst/g' linux.update.out > linux.update.named
same_lines update.out linux.update.named "the --update run"
[ "$(tr -d '\r' < update.out | tail -n 1)" = "0 converted, 4 up to date, 1 failed" ] ||
    fail "--update converted again: $(tail -n 1 update.out)"
diff -r linux dst >&2 || fail "--update changed an output"
echo "wine-tree-test: --update skips every output that is up to date"

# The commit path, from Wine's relay log of the tool's own calls (the image
# is at 0x140000000; the prefix's services log theirs too): every temporary
# file is flushed through a handle on it, and only then renamed to its name
# with MOVEFILE_WRITE_THROUGH. A new OUT and a replaced one both.
rm -rf dst/sub
cat > relay.reg <<'END'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Debug]
"RelayInclude"="KERNEL32.CreateFileW;KERNEL32.CloseHandle;KERNEL32.FlushFileBuffers;KERNEL32.MoveFileExW"
END
wine regedit relay.reg
WINEDEBUG=+relay wine "$EXE" -r -j1 src dst > relay.out 2> relay.log || true
[ "$(tr -d '\r' < relay.out | tail -n 1)" = "4 converted, 0 up to date, 1 failed" ] ||
    fail "the traced run: $(tail -n 1 relay.out)"
grep ' ret=14' relay.log | tr -d '\r' | awk '
    function thread(line) { return substr(line, 1, index(line, ":") - 1) }
    function first_text(line,    s) { s = substr(line, index(line, "L\"") + 2); return substr(s, 1, index(s, "\"") - 1) }
    function last_argument(line,    s, n, parts) {
        s = substr(line, index(line, "(") + 1); s = substr(s, 1, index(s, ")") - 1)
        n = split(s, parts, ","); return parts[n]
    }
    /Call KERNEL32.CreateFileW\(/ { opening[thread($0)] = first_text($0) }
    /Ret  KERNEL32.CreateFileW\(/ {
        t = thread($0); h = $0; sub(/.*retval=/, "", h); sub(/ .*/, "", h)
        if (opening[t] ~ /\.wavedemote-.*\.tmp$/) { handle[h] = opening[t]; ++made }
        opening[t] = ""
    }
    /Call KERNEL32.CloseHandle\(/ { h = $0; sub(/.*CloseHandle\(/, "", h); sub(/\).*/, "", h); delete handle[h] }
    /Call KERNEL32.FlushFileBuffers\(/ {
        h = $0; sub(/.*FlushFileBuffers\(/, "", h); sub(/\).*/, "", h)
        if (h in handle) flushed[handle[h]] = 1
    }
    /Call KERNEL32.MoveFileExW\(/ {
        name = first_text($0); flags = last_argument($0); ++moved
        if (flags ~ /1$|9$/) ++replaced; else ++new_ones
        if (!(name in flushed)) { print "renamed before its data was flushed: " name; bad = 1 }
        if (substr(flags, length(flags)) !~ /[89a-f]/) {
            print "renamed without MOVEFILE_WRITE_THROUGH (" flags "): " name; bad = 1
        }
    }
    END {
        if (made != 4 || moved != 4) { print "temporary files made " made ", renamed " moved ", not 4"; bad = 1 }
        if (replaced != 2 || new_ones != 2) { print "replaced " replaced " and made " new_ones ", not 2 of each"; bad = 1 }
        exit bad
    }' >&2 || fail "the commit path is not flush, then a write-through rename"
diff -r linux dst >&2 || fail "the traced run's outputs differ"
echo "wine-tree-test: each output is flushed before its rename, which is written through"

# A new OUT that someone else makes between the look and the commit stays
# theirs: a failure line, or up to date under --update. The list of paths is
# a FIFO, so the run waits for its next line with a.raw prepared: the first
# batch holds one file (sub/b 1.raw, committed), the next a.raw.
for update in no yes; do
    rm -rf meanwhile
    rm -f list.fifo
    mkfifo list.fifo
    set -- -r -j1 --files-from=list.fifo
    [ "$update" = yes ] && set -- "$@" --update
    wine "$EXE" "$@" src meanwhile > meanwhile.out 2> meanwhile.err &
    run=$!
    exec 3> list.fifo
    printf 'sub/b 1.raw\na.raw\n' >&3
    tries=0
    until ls -A meanwhile 2>/dev/null | grep -q '^\.wavedemote-.*\.tmp$'; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { exec 3>&-; fail "no temporary file while the list is open"; }
        sleep 0.1
    done
    printf theirs > meanwhile/a.raw
    exec 3>&-
    status=0
    wait "$run" || status=$?
    [ "$(cat meanwhile/a.raw)" = theirs ] || fail "a new OUT made meanwhile was replaced (--update: $update)"
    [ "$(ls -A meanwhile | tr '\n' ' ')" = "a.raw sub " ] || fail "something else was left: $(ls -A meanwhile)"
    cmp -s "meanwhile/sub/b 1.raw" "${sample%.raw}.expected.raw" || fail "the first batch's output is not complete"
    if [ "$update" = yes ]; then
        [ "$status" = 0 ] && [ "$(tr -d '\r' < meanwhile.out | tail -n 1)" = "1 converted, 1 up to date, 0 failed" ] ||
            fail "under --update, a new OUT made meanwhile: status $status, $(tail -n 1 meanwhile.out)"
    else
        [ "$status" = 1 ] && tr -d '\r' < meanwhile.out | grep -qx '"meanwhile/a.raw" not created' &&
            [ "$(tr -d '\r' < meanwhile.out | tail -n 1)" = "1 converted, 0 up to date, 1 failed" ] &&
            grep -q '^wavedemote: cannot create "meanwhile/a.raw": ' meanwhile.err ||
            fail "a new OUT made meanwhile: status $status, $(cat meanwhile.out meanwhile.err)"
    fi
done
echo "wine-tree-test: a new OUT made meanwhile stays, a failure or up to date under --update"

# Ctrl-C in the middle of a run: 257 files listed; batches of 1, 2, 4 ... 128
# commit the first 255, and the last two are prepared while the run waits
# for the list's end. The old OUT of one stays, the completed ones stay
# complete, the summary counts the two interrupted, and the run ends as an
# interrupted console program does on Windows, with STATUS_CONTROL_C_EXIT
# (0xC000013A, whose low byte a Unix parent of Wine sees: 58).
mkdir many
i=0
: > list.txt
while [ "$i" -lt 257 ]; do
    cp "$sample" "many/f$i.raw"
    echo "f$i.raw" >> list.txt
    i=$((i + 1))
done
mkdir stopped
printf old > stopped/f256.raw
rm -f list.fifo
mkfifo list.fifo
tmux -L "$socket" -f /dev/null new-session -d -x 200 -y 10 \
    'wine "$EXE" -r -j1 --files-from=list.fifo many stopped > stopped.out 2> stopped.err; echo "status $?";
     tmux -L '"$socket"' wait-for -S done; exec sleep 600'
exec 3> list.fifo
cat list.txt >&3
tries=0
# The first batches committed (with the old f256.raw, 256 names), the last
# two files in flight.
until [ "$(ls stopped | grep -c '^f.*\.raw$')" = 256 ] && ls -A stopped | grep -q '^\.wavedemote-.*\.tmp$'; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || { exec 3>&-; fail "the first batches are not committed with the last files in flight"; }
    sleep 0.1
done
tmux -L "$socket" send-keys C-c
sleep 1  # the handler runs on a thread of its own
exec 3>&-
timeout 60 tmux -L "$socket" wait-for done || fail "the run did not end after Ctrl-C"
status=$(tmux -L "$socket" capture-pane -p | sed -n 's/^.*status \([0-9]*\)$/\1/p')
[ "$status" = 58 ] || fail "Ctrl-C ended the tree run with status '$status', not 58 (STATUS_CONTROL_C_EXIT)"
[ "$(tr -d '\r' < stopped.out | tail -n 1)" = "255 converted, 0 up to date, 0 failed, 2 interrupted" ] ||
    fail "the summary after Ctrl-C: $(tail -n 1 stopped.out)"
[ "$(cat stopped/f256.raw)" = old ] || fail "Ctrl-C changed an OUT in flight"
[ ! -e stopped/f255.raw ] || fail "Ctrl-C left a new OUT that was in flight"
! ls -A stopped | grep -q '^\.wavedemote-' || fail "Ctrl-C left a temporary file"
i=0
while [ "$i" -lt 255 ]; do
    cmp -s "stopped/f$i.raw" "${sample%.raw}.expected.raw" || fail "stopped/f$i.raw is not complete"
    i=$((i + 1))
done
echo "wine-tree-test: Ctrl-C keeps the completed outputs, leaves those in flight, counts them, ends with STATUS_CONTROL_C_EXIT"
