#!/usr/bin/env bash
# Converts a raw file whose data section is 4.5 GiB and checks that the
# output's data section has exactly the input's length and checksum: sizes
# and offsets past 4 GiB must not wrap. Needs about 9.3 GiB of disk space in
# WORKDIR and a minute or so. CTest runs it with the label "large" when the
# build is configured with -DWAVEDEMOTE_LARGE_FILE_TEST=ON; .ci/run does so
# when the disk has room.
# Usage: tests/large_file_test.sh [BINARY] [WORKDIR]
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-$ROOT/build/wavedemote}
WORK=${2:-${TMPDIR:-/tmp}/wavedemote-large}
MIB=1048576
DATA=$((4608 * MIB))  # 4.5 GiB

die() { echo "large-file: FAIL: $*" >&2; exit 1; }
[[ -x $BIN ]] || die "binary not found or not executable: $BIN"
if [[ -e $WORK && -n $(ls -A "$WORK" 2>/dev/null) ]]; then die "$WORK exists and is not empty"; fi
mkdir -p "$WORK"
trap 'rm -rf -- "$WORK"' EXIT
avail=$(df -Pk "$WORK" | awk 'NR==2 {print $4}')
(( avail > 9500 * 1024 )) || die "need ~9.3 GiB free in $WORK, have $((avail / 1024)) MiB"

size() { stat -c %s "$1"; }
widen() { perl -pe 's/(.)/$1\0/gs'; }

printf '%s\n' 'Title: * large transient' 'Plotname: Transient Analysis' 'Flags: real' \
  'No. Variables: 2' 'No. Points: 402653184' 'Variables:' $'\t0\ttime\ttime' \
  $'\t1\tV(out)\tvoltage' 'Binary:' > "$WORK/header.out"
widen < "$WORK/header.out" > "$WORK/header.in"
tr '\t' ' ' < "$WORK/header.out" > "$WORK/header.expected"
H_IN=$(size "$WORK/header.in") H_OUT=$(size "$WORK/header.expected")

# Sparse zeros, with random 1 MiB marks at the start, around 2 GiB, across the
# 4 GiB boundary and at the end, so that a misplaced block changes the checksum.
cp "$WORK/header.in" "$WORK/in.raw"
truncate -s $((H_IN + DATA)) "$WORK/in.raw"
for at in 0 $((2048 * MIB - MIB / 2)) $((4096 * MIB - MIB / 2)) $((DATA - MIB)); do
  head -c $MIB /dev/urandom |
    dd of="$WORK/in.raw" bs=$MIB seek=$((H_IN + at)) oflag=seek_bytes conv=notrunc status=none
done
[[ $(size "$WORK/in.raw") -eq $((H_IN + DATA)) ]] || die "input has the wrong size"

echo "binary: $BIN"
echo "input: $(size "$WORK/in.raw") bytes ($H_IN header, $DATA data) in $WORK"
# Peak memory too where GNU time is installed; the check needs only the output.
if [[ -x /usr/bin/time ]]; then
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$BIN" "$WORK/in.raw" "$WORK/out.raw" \
    || die "$BIN exited with status $?"
  read -r seconds rss < "$WORK/time"
  measured="${seconds} s wall, peak RSS ${rss} KiB"
else
  start=$(date +%s%N)
  "$BIN" "$WORK/in.raw" "$WORK/out.raw" || die "$BIN exited with status $?"
  ms=$((($(date +%s%N) - start) / 1000000))
  measured="$((ms / 1000)).$(printf '%03d' $((ms % 1000))) s wall (no /usr/bin/time, so no peak RSS)"
fi

[[ $(size "$WORK/out.raw") -eq $((H_OUT + DATA)) ]] \
  || die "output is $(size "$WORK/out.raw") bytes, expected $((H_OUT + DATA))"
cmp -s -n "$H_OUT" "$WORK/out.raw" "$WORK/header.expected" || die "one-byte header differs"
sum_in=$(tail -c "$DATA" "$WORK/in.raw" | cksum)
sum_out=$(tail -c "$DATA" "$WORK/out.raw" | cksum)
[[ $sum_in == "$sum_out" ]] || die "data checksums differ: $sum_in vs $sum_out"

echo "data section: $DATA bytes, cksum $sum_in, same in the output"
echo "conversion: $measured"
