#!/usr/bin/env bash
# Benchmark wavedemote against `cat IN > OUT`, which copies the same file and
# is the floor to beat. Prints one table: every input, on tmpfs and on a disk
# directory, with the median time of each, the ratio to `cat` (median, min and
# max over the alternating pairs of runs) and peak resident memory. It asserts
# nothing about speed; it does check every output once.
#
# Usage: bench/run-bench.sh [--disk DIR] [--runs N] [--binary PATH] [--cpus LIST]
#                           [--batch-cpus LIST] [--tmpfs DIR] [--cases LIST]
#                           [--no-disk]
#   --disk DIR        a directory on a disk file system (default /var/tmp); a
#                     scratch folder is made inside it and removed at the end
#   --tmpfs DIR       the same on tmpfs (default /dev/shm)
#   --runs N          alternating pairs of runs per case (default 7)
#   --binary PATH     the tool (default <repo>/build/wavedemote)
#   --cpus LIST       cores for single runs (taskset list, default 0-5)
#   --batch-cpus LIST cores for the 2000-file batch (default 0,1)
#   --cases LIST      only these cases, comma-separated (data-1g, data-1m,
#                     lines-20-30, lines-1, lines-0, lines-2046, lines-2047,
#                     small-256k, batch-2000); default all
#   --no-disk         tmpfs only
# Needs about 3.5 GiB free on each file system, GNU time, perl and taskset.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=$ROOT/build/wavedemote
RUNS=7
DISK_BASE=/var/tmp
TMPFS_BASE=/dev/shm
CPUS=0-5
BATCH_CPUS=0,1
ALL_CASES=data-1g,data-1m,lines-20-30,lines-1,lines-0,lines-2046,lines-2047,small-256k,batch-2000
CASE_LIST=$ALL_CASES
USE_DISK=1
while (($#)); do
    case $1 in
    --disk) DISK_BASE=$2; shift 2 ;;
    --tmpfs) TMPFS_BASE=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --binary) BIN=$2; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    --batch-cpus) BATCH_CPUS=$2; shift 2 ;;
    --cases) CASE_LIST=$2; shift 2 ;;
    --no-disk) USE_DISK=0; shift ;;
    -h | --help) sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-bench: unknown argument: $1 (try --help)" >&2; exit 2 ;;
    esac
done

die() { echo "run-bench: FAIL: $*" >&2; exit 1; }
BIN=$(realpath "$BIN") || die "binary not found: $BIN"
[[ -x $BIN ]] || die "binary not executable: $BIN"
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "run count must be a positive integer: $RUNS"
[[ -x /usr/bin/time ]] || die "/usr/bin/time (GNU time) is needed for peak RSS"
command -v perl > /dev/null || die "perl is needed to make the inputs"
command -v taskset > /dev/null || die "taskset is needed to pin the runs"
IFS=, read -ra CASES <<< "$CASE_LIST"
for c in "${CASES[@]}"; do [[ ,$ALL_CASES, == *,$c,* ]] || die "unknown case: $c"; done
wanted() { [[ ,$CASE_LIST, == *,$1,* ]]; }

TMPFS=$(mktemp -d "$TMPFS_BASE/wavedemote-bench.XXXXXX")
DIRS=("$TMPFS")
DISK=
if ((USE_DISK)); then
    DISK=$(mktemp -d "$DISK_BASE/wavedemote-bench.XXXXXX")
    DIRS+=("$DISK")
fi
trap 'rm -rf -- "$TMPFS" ${DISK:+"$DISK"}' EXIT
trap 'exit 130' INT TERM HUP
for dir in "${DIRS[@]}"; do
    avail=$(df -Pk "$dir" | awk 'NR==2 {print $4}')
    ((avail > 3600 * 1024)) || die "need ~3.5 GiB free in $dir, have $((avail / 1024)) MiB"
done
fstype() { df --output=fstype "$1" | tail -n 1; }

MIB=1048576
size() { stat -c %s "$1"; }
calc() { awk "BEGIN { printf \"${2:-%.6f}\", $1 }"; }  # calc EXPR [FORMAT]

# ---- inputs ---------------------------------------------------------------
# Each header case is one chunk of whole lines (one-byte text, as the tool
# writes it) repeated; the input is the same text in 2-byte units.
# make_lines NAME KIND MIB: KIND is 20-30, 1, 0, 2046 or 2047.
make_lines() {
    local name=$1 kind=$2 mib=$3 dir=$TMPFS
    perl -e '
      my ($kind, $room) = @ARGV; my ($text, $i) = ("", 0);
      while (length($text) < $room) {
        my $line;
        if ($kind eq "20-30") {   # a variable list: tabs become spaces
          $line = sprintf("\t%d\tV(n%d)\tvoltage", $i, $i);
          $line .= "x" x (20 + $i % 11 - length $line) if length $line < 20 + $i % 11;
        } elsif ($kind eq "1") { $line = chr(97 + $i % 26) }
        elsif ($kind eq "0") { $line = "" }
        else { $line = chr(97 + $i % 26) x $kind }
        $text .= $line . "\n"; $i++;
      }
      print $text;' "$kind" $((MIB / 2)) > "$dir/$name.chunk1"
    perl -pe 's/(.)/$1\0/gs' < "$dir/$name.chunk1" > "$dir/$name.chunk2"
    # What the tool writes: tabs become spaces; a 2047-character line is
    # followed by an extra empty line, as the older layout has it cut there.
    if [[ $kind == 2047 ]]; then
        perl -pe 's/\n/\n\n/' < "$dir/$name.chunk1" > "$dir/$name.chunk.out"
    else
        tr '\t' ' ' < "$dir/$name.chunk1" > "$dir/$name.chunk.out"
    fi
    local reps=$(((mib * MIB + $(size "$dir/$name.chunk2") - 1) / $(size "$dir/$name.chunk2")))
    for ((r = 0; r < reps; r++)); do cat "$dir/$name.chunk2"; done > "$dir/$name.raw"
    for ((r = 0; r < reps; r++)); do cat "$dir/$name.chunk.out"; done > "$dir/$name.expected"
    rm -f "$dir/$name".chunk*
}

# A short header, the marker, then random data: make_data NAME BYTES.
make_data() {
    local name=$1 bytes=$2 dir=$TMPFS
    printf '%s\n' 'Title: * rc filter' 'Date: Mon Jan  6 10:00:00 2025' \
        'Plotname: Transient Analysis' 'Flags: real' 'No. Variables: 2' 'Variables:' \
        $'\t0\ttime\ttime' $'\t1\tV(out)\tvoltage' 'Binary:' > "$dir/$name.h1"
    perl -pe 's/(.)/$1\0/gs' < "$dir/$name.h1" > "$dir/$name.h2"
    tr '\t' ' ' < "$dir/$name.h1" > "$dir/$name.expected"
    { cat "$dir/$name.h2"; head -c "$bytes" "$TMPFS/random"; } > "$dir/$name.raw"
    head -c "$bytes" "$TMPFS/random" >> "$dir/$name.expected"
    rm -f "$dir/$name".h?
}

t_gen=$EPOCHREALTIME
head -c $((64 * MIB)) /dev/urandom > "$TMPFS/random64"
for _ in $(seq 16); do cat "$TMPFS/random64"; done > "$TMPFS/random"
rm -f "$TMPFS/random64"
! wanted data-1g || make_data data-1g $((1024 * MIB))
! wanted data-1m || make_data data-1m $MIB
! wanted small-256k && ! wanted batch-2000 || make_data small-256k $((256 * 1024 - 300))
! wanted lines-20-30 || make_lines lines-20-30 20-30 256
! wanted lines-1 || make_lines lines-1 1 128
! wanted lines-0 || make_lines lines-0 0 128
! wanted lines-2046 || make_lines lines-2046 2046 256
! wanted lines-2047 || make_lines lines-2047 2047 256
rm -f "$TMPFS/random"
if wanted batch-2000; then
    # The batch: 2000 copies of the small file, under different names.
    mkdir "$TMPFS/results"
    for ((i = 0; i < 2000; i++)); do cp "$TMPFS/small-256k.raw" "$TMPFS/results/run$i.raw"; done
fi
[[ -z $DISK ]] || cp -r "$TMPFS"/* "$DISK"/
sync
echo "inputs made in $(calc "$EPOCHREALTIME - $t_gen" %.1f) s"

# ---- runs -----------------------------------------------------------------
now_ns() { local t=${EPOCHREALTIME/./}; echo $((10#$t * 1000)); }

# Times one command in ns; it must succeed.
time_ns() {
    local t0 t1
    t0=$(now_ns)
    "$@" > /dev/null || die "failed: $*"
    t1=$(now_ns)
    echo $((t1 - t0))
}
# The script itself runs on the chosen cores, and so does every command it
# starts: no pinning command is timed with them.
taskset -cp "$CPUS" $$ > /dev/null
tool_once() { "$BIN" "$1" "$2"; }
cat_once() { cat "$1" > "$2"; }
# The small file: one sample is this many runs in a row, each overwriting
# the last one's output, as start-up dominates.
SMALL_REPEAT=20
tool_small() { local i; for ((i = 0; i < SMALL_REPEAT; i++)); do tool_once "$1" "$2" || return 1; done; }
cat_small() { local i; for ((i = 0; i < SMALL_REPEAT; i++)); do cat_once "$1" "$2" || return 1; done; }
# The README's recipe for many files, with `cat` in place of the tool for the
# comparison.
batch() {  # $1 dir, $2 command: tool or cat
    rm -rf "$1/classic"; mkdir "$1/classic"
    local run
    if [[ $2 == tool ]]; then
        # shellcheck disable=SC2016
        run='"$0" "$1" "classic/${1##*/}" > /dev/null || { echo "not converted: $1" >&2; exit 1; }'
    else
        # shellcheck disable=SC2016
        run='cat "$1" > "classic/${1##*/}" || { echo "not copied: $1" >&2; exit 1; }'
    fi
    # As a user on those cores runs it: nproc counts only the cores allowed.
    (cd "$1" && taskset -c "$BATCH_CPUS" sh -c 'find results -maxdepth 1 -type f -name "*.raw" -print0 |
        xargs -0 -P "$(nproc)" -I{} sh -c "$1" "$2" {}' sh "$run" "$BIN")
}
batch_tool() { batch "$BATCH_DIR" tool; }
batch_cat() { batch "$BATCH_DIR" cat; }

# Prints "median min max" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; print m, a[1], a[NR] }'; }

ROWS=()
# measure LABEL FS-DIR TOOL-CMD CAT-CMD [INPUT OUTPUT] : alternating pairs.
measure() {
    local label=$1 dir=$2 tool=$3 cat=$4 in=${5:-} out=${6:-}
    local -a tt=() tc=() ratio=()
    local i a b
    # One untimed pair first: the first run after the inputs were made paid
    # for pages and caches that the later ones find ready.
    [[ -n $out ]] && rm -f "$out"
    time_ns "$tool" "$in" "$out" > /dev/null
    [[ -n $out ]] && rm -f "$out"
    time_ns "$cat" "$in" "$out" > /dev/null
    for ((i = 0; i < RUNS; i++)); do
        [[ -n $out ]] && rm -f "$out"
        a=$(time_ns "$tool" "$in" "$out")
        [[ -n $out ]] && rm -f "$out"
        b=$(time_ns "$cat" "$in" "$out")
        tt+=("$a") tc+=("$b") ratio+=("$(calc "$a / $b" %.4f)")
    done
    [[ -n $out ]] && rm -f "$out"
    read -r mt _ _ < <(stats "${tt[@]}")
    read -r mc _ _ < <(stats "${tc[@]}")
    read -r rmed rmin rmax < <(stats "${ratio[@]}")
    ROWS+=("$(printf '%-12s %-6s %10.1f %10.1f %6.2f %6.2f %6.2f' "$label" "$(fstype "$dir")" \
        "$(calc "$mt / 1e6")" "$(calc "$mc / 1e6")" "$rmed" "$rmin" "$rmax")")
    echo "  ${ROWS[-1]}" >&2
}

check_output() {  # $1 dir, $2 case
    rm -f "$1/check.out"
    tool_once "$1/$2.raw" "$1/check.out" > /dev/null || die "$2: the tool failed"
    cmp -s "$1/check.out" "$1/$2.expected" || die "$2: the output differs from the expected bytes"
    rm -f "$1/check.out"
}

echo "binary: $BIN ($(ldd "$BIN" 2> /dev/null | grep -c '=>') shared libraries)"
echo "kernel: $(uname -sr)   cores: $(nproc --all)   single runs on cores $CPUS, the batch on $BATCH_CPUS"
echo "pairs per case: $RUNS (tool, then cat, alternating); warm page cache"
echo "tmpfs: $TMPFS ($(fstype "$TMPFS"))   disk: ${DISK:-none}${DISK:+ ($(fstype "$DISK"))}"
echo "timing (each row as it finishes):" >&2
t_run=$EPOCHREALTIME
for dir in "${DIRS[@]}"; do
    for c in "${CASES[@]}"; do
        [[ $c != batch-2000 ]] || continue
        check_output "$dir" "$c"
        cat "$dir/$c.raw" > /dev/null  # warm the page cache
        if [[ $c == small-* ]]; then
            measure "$c" "$dir" tool_small cat_small "$dir/$c.raw" "$dir/out"
        else
            measure "$c" "$dir" tool_once cat_once "$dir/$c.raw" "$dir/out"
        fi
    done
    wanted batch-2000 || continue
    batch "$dir" tool
    for f in "$dir"/results/run0.raw "$dir"/results/run1999.raw; do
        cmp -s "$dir/classic/${f##*/}" "$dir/small-256k.expected" || die "batch: ${f##*/} differs"
    done
    [[ $(find "$dir/classic" -type f | wc -l) -eq 2000 ]] || die "batch: not 2000 outputs"
    BATCH_DIR=$dir
    measure batch-2000 "$dir" batch_tool batch_cat
    rm -rf "$dir/classic"
done

# Peak resident memory, largest over three runs each, on tmpfs.
rss() {  # $1 command words...
    local max=0 r i
    for i in 1 2 3; do
        rm -f "$TMPFS/out"
        /usr/bin/time -f %M -o "$TMPFS/rss" "$@" > /dev/null || die "failed: $*"
        r=$(tail -n 1 "$TMPFS/rss"); ((r > max)) && max=$r
    done
    rm -f "$TMPFS/out"
    echo "$max"
}
RSS_ROWS=()
for c in data-1m data-1g lines-20-30; do
    wanted "$c" || continue
    t=$(rss "$BIN" "$TMPFS/$c.raw" "$TMPFS/out")
    k=$(rss sh -c 'exec cat "$1" > "$2"' sh "$TMPFS/$c.raw" "$TMPFS/out")
    RSS_ROWS+=("$(printf '%-12s %8d %8d' "$c" "$t" "$k")")
done

echo
printf '%-12s %-6s %10s %10s %6s %6s %6s\n' case fs 'tool ms' 'cat ms' ratio min max
printf '%s\n' "${ROWS[@]}"
echo
printf '%-12s %8s %8s\n' 'peak RSS' 'tool KiB' 'cat KiB'
printf '%s\n' "${RSS_ROWS[@]}"
echo
echo "times: medians over $RUNS pairs; ratio: tool/cat per pair, median, min and max;"
echo "small-256k: $SMALL_REPEAT runs in a row per sample; batch-2000: 2000 x 256 KiB with the"
echo "README's xargs -P recipe on cores $BATCH_CPUS; every output was checked once"
echo "timed runs took $(calc "$EPOCHREALTIME - $t_run" %.0f) s"
