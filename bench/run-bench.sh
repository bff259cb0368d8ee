#!/usr/bin/env bash
# Benchmark wavedemote against plain `cat` (the floor for a copy of the same bytes).
# Usage: bench/run-bench.sh [BINARY] [RUNS] [WORKDIR]
#   BINARY   default: <repo>/build/wavedemote
#   RUNS     runs per input and per command (default 9, or $RUNS)
#   WORKDIR  scratch directory, must not exist or be empty (default /dev/shm/wavedemote-bench)
# Prints figures only; it asserts nothing about speed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-$ROOT/build/wavedemote}
RUNS=${2:-${RUNS:-9}}
WORK=${3:-/dev/shm/wavedemote-bench}
GIB=1073741824 MIB=1048576

die() { echo "run-bench: FAIL: $*" >&2; exit 1; }
[[ -x $BIN ]] || die "binary not found or not executable: $BIN"
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "run count must be a positive integer: $RUNS"
[[ -x /usr/bin/time ]] || die "/usr/bin/time (GNU time) is needed for peak RSS"
# We delete WORK at the end, so never adopt a directory that already holds files.
if [[ -e $WORK && -n $(ls -A "$WORK" 2>/dev/null) ]]; then die "$WORK exists and is not empty"; fi
mkdir -p "$WORK"
trap 'rm -rf -- "$WORK"' EXIT
trap 'exit 130' INT TERM HUP
# Largest moment: 1 GiB input + two 1 GiB outputs + 64 MiB chunk.
avail=$(df -Pk "$WORK" | awk 'NR==2 {print $4}')
(( avail > 3400 * 1024 )) || die "need ~3.4 GiB free in $WORK, have $((avail / 1024)) MiB"

size() { stat -c %s "$1"; }
# Encode text as 2-byte little-endian units (character byte, then 00).
widen() { perl -pe 's/(.)/$1\0/gs'; }

echo "nproc: $(nproc)   kernel: $(uname -sr)   runs: $RUNS"
echo "binary: $BIN"
echo "workdir: $WORK"
echo

# ---- input generation --------------------------------------------------------
t_gen=$(date +%s%N)
printf '%s\n' 'Title: * rc filter' 'Date: Mon Jan  6 10:00:00 2025' \
  'Plotname: Transient Analysis' 'Flags: real' 'No. Variables: 2' 'Variables:' \
  $'\t0\ttime\ttime' $'\t1\tV(out)\tvoltage' 'Binary:' > "$WORK/hdr1"   # one-byte form
widen < "$WORK/hdr1" > "$WORK/hdr2"                                      # 2-byte form
tr '\t' ' ' < "$WORK/hdr1" > "$WORK/hdr1.out"    # what the tool writes: control bytes become spaces

# Random 1 MiB chunk, doubled to 64 MiB, written 16 times: non-trivial data, fast.
head -c $MIB /dev/urandom > "$WORK/chunk"
cp "$WORK/chunk" "$WORK/big"
for _ in 1 2 3 4 5 6; do cat "$WORK/big" "$WORK/big" > "$WORK/big2"; mv "$WORK/big2" "$WORK/big"; done
{ cat "$WORK/hdr2"; for _ in $(seq 16); do cat "$WORK/big"; done; } > "$WORK/data-1g"
cat "$WORK/hdr2" "$WORK/chunk" > "$WORK/data-1m"
rm -f "$WORK/big"

# Exactly 1 MiB of whole 2-byte variable lines (the last one padded with spaces to
# fill the chunk), repeated 256 times; no "Binary:" line anywhere.
perl -e '
  my ($out, $room, $i) = ("", 1 << 20, 0);
  while (1) {
    my $l = "\t$i\tV(n$i)\tvoltage"; $i++;
    my $need = 2 * (length($l) + 1);
    if ($room - $need < 128) { $l .= " " x ($room / 2 - 1 - length $l); $out .= $l . "\n"; last }
    $out .= $l . "\n"; $room -= $need;
  }
  $out =~ s/(.)/$1\0/gs; print $out;' > "$WORK/hchunk"
[[ $(size "$WORK/hchunk") -eq $MIB ]] || die "header chunk is $(size "$WORK/hchunk") bytes, not $MIB"
for _ in $(seq 256); do cat "$WORK/hchunk"; done > "$WORK/header-256m"
rm -f "$WORK/hchunk"

H1=$(size "$WORK/hdr1") H2=$(size "$WORK/hdr2")
(( H2 == 2 * H1 )) || die "2-byte header is $H2 bytes, expected $((2 * H1))"
[[ $(size "$WORK/data-1g") -eq $((H2 + GIB)) ]] || die "data-1g has the wrong size"
[[ $(size "$WORK/data-1m") -eq $((H2 + MIB)) ]] || die "data-1m has the wrong size"
[[ $(size "$WORK/header-256m") -eq $((256 * MIB)) ]] || die "header-256m has the wrong size"
echo "generated inputs in $(( ($(date +%s%N) - t_gen) / 1000000 )) ms:"
for f in data-1g header-256m data-1m; do printf '  %-12s %11d bytes\n' "$f" "$(size "$WORK/$f")"; done
echo

# ---- output checks -------------------------------------------------------------
check_data() {  # $1 input, $2 output, $3 data size
  [[ $(size "$2") -eq $((H1 + $3)) ]] || die "$1: output is $(size "$2") bytes, expected $((H1 + $3))"
  cmp -s -n "$H1" "$2" "$WORK/hdr1.out" || die "$1: one-byte header differs"
  cmp -s -i "$H1:$H2" "$2" "$WORK/$1" || die "$1: data bytes differ"
}
check_header_only() {  # $1 input, $2 output
  local in=$WORK/$1
  [[ $(size "$2") -eq $(( $(size "$in") / 2 )) ]] || die "$1: output is $(size "$2") bytes, expected half of $(size "$in")"
  # Every high byte in this input is 00, so dropping NULs (and turning tabs
  # into spaces) gives the expected text.
  cmp -s <(head -c 131072 "$in" | tr -d '\0' | tr '\t' ' ') <(head -c 65536 "$2") || die "$1: converted text differs"
}

# ---- timing --------------------------------------------------------------------
median_ms() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {
  m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.1f", m / 1e6 }'; }

declare -A ROW RSS_TOOL
run_input() {  # $1 input name, $2 check function, $3.. extra check args
  local name=$1 check=$2; shift 2
  local in=$WORK/$name out_t=$WORK/out-tool out_c=$WORK/out-cat
  local -a tt=() tc=(); local rt=0 rc=0 t0 t1 r
  for ((i = 1; i <= RUNS; i++)); do
    # Alternate tool and cat, each starting without an existing output file.
    rm -f "$out_t"; t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$WORK/rss" "$BIN" "$in" "$out_t" > /dev/null \
      || die "$name: $BIN exited with status $? (run $i)"
    t1=$(date +%s%N); tt+=($((t1 - t0)))
    r=$(tail -n 1 "$WORK/rss"); rt=$(( r > rt ? r : rt ))
    (( i == 1 )) && "$check" "$name" "$out_t" "$@"

    rm -f "$out_c"; t0=$(date +%s%N)
    /usr/bin/time -f %M -o "$WORK/rss" cat "$in" > "$out_c" || die "$name: cat failed"
    t1=$(date +%s%N); tc+=($((t1 - t0)))
    r=$(tail -n 1 "$WORK/rss"); rc=$(( r > rc ? r : rc ))
  done
  rm -f "$out_t" "$out_c"
  local mt mc; mt=$(median_ms "${tt[@]}"); mc=$(median_ms "${tc[@]}")
  ROW[$name]=$(awk -v n="$name" -v s="$(size "$in")" -v mt="$mt" -v mc="$mc" -v rt="$rt" -v rc="$rc" \
    'BEGIN { printf "%-12s %11d %10.1f %10.1f %7.2f %10d %10d", n, s, mt, mc, mt / mc, rt, rc }')
  RSS_TOOL[$name]=$rt
}

t_run=$(date +%s%N)
run_input data-1g check_data "$GIB"
run_input header-256m check_header_only
run_input data-1m check_data "$MIB"

printf '%-12s %11s %10s %10s %7s %10s %10s\n' input bytes 'tool ms' 'cat ms' ratio 'tool KiB' 'cat KiB'
for name in data-1g header-256m data-1m; do echo "${ROW[$name]}"; done
echo
echo "tool peak RSS, data-1g minus data-1m: $((RSS_TOOL[data-1g] - RSS_TOOL[data-1m])) KiB"
echo "(times: median wall clock of $RUNS runs, including /usr/bin/time start-up; RSS: max over runs)"
echo "timed runs took $(( ($(date +%s%N) - t_run) / 1000000 )) ms; all output checks passed"
