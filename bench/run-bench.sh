#!/usr/bin/env bash
# Benchmark wavedemote against `cat IN > OUT`, which copies the same file and
# is the floor to beat. Prints one table: every input, on tmpfs and on a disk
# directory, with the median time of each, the ratio to `cat` (median, min and
# max over the alternating runs) and peak resident memory. The data-section
# inputs also run on XFS and btrfs loop images, and they are timed against a
# plain copy as well: reads and writes of 2 MiB at the offsets the tool copies
# between, which no file system can turn into shared blocks as it can `cat`.
# It asserts nothing about speed; it does check every output once.
#
# Usage: bench/run-bench.sh [--disk DIR] [--runs N] [--binary PATH] [--cpus LIST]
#                           [--batch-cpus LIST] [--tmpfs DIR] [--no-images]
#                           [--cases LIST] [--no-disk]
#   --disk DIR        a directory on a disk file system (default /var/tmp); a
#                     scratch folder is made inside it and removed at the end
#   --tmpfs DIR       the same on tmpfs (default /dev/shm)
#   --runs N          alternating runs per case (default 7)
#   --binary PATH     the tool (default <repo>/build/wavedemote)
#   --cpus LIST       cores for single runs (taskset list, default 0-5)
#   --batch-cpus LIST cores for the 2000-file batch (default 0,1)
#   --no-images       no XFS and btrfs loop images (they need root, losetup
#                     and mkfs.xfs or mkfs.btrfs; without them they are skipped)
#   --cases LIST      only these cases, comma-separated (data-1g, data-1m,
#                     lines-20-30, lines-1, lines-0, lines-2046, lines-2047,
#                     small-256k, batch-2000); only their inputs are made; the
#                     images run the data cases among them; default all
#   --no-disk         tmpfs only (no disk directory, so no loop images either)
# Needs about 3.5 GiB free on each file system, and 4 GiB more on the disk for
# the images, GNU time, perl, dd and taskset.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=$ROOT/build/wavedemote
RUNS=7
DISK_BASE=/var/tmp
TMPFS_BASE=/dev/shm
CPUS=0-5
BATCH_CPUS=0,1
IMAGES=1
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
    --no-images) IMAGES=0; shift ;;
    --cases) CASE_LIST=$2; shift 2 ;;
    --no-disk) USE_DISK=0; shift ;;
    -h | --help) sed -n '2,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
IFS=, read -ra chosen <<< "$CASE_LIST"
((${#chosen[@]})) || die "--cases names no case"
for c in "${chosen[@]}"; do
    [[ ,$ALL_CASES, == *,"$c",* ]] || die "unknown case: '$c' (the cases: $ALL_CASES)"
done
wanted() { [[ ,$CASE_LIST, == *,"$1",* ]]; }
# The chosen cases in the table's order, each once; the data cases among them
# (the largest first) also run on the loop images.
CASES=() DATA_CASES=()
IFS=, read -ra all <<< "$ALL_CASES"
for c in "${all[@]}"; do
    wanted "$c" || continue
    CASES+=("$c")
    [[ $c != data-* ]] || DATA_CASES+=("$c")
done

TMPFS=$(mktemp -d "$TMPFS_BASE/wavedemote-bench.XXXXXX")
DIRS=("$TMPFS")
DISK=
if ((USE_DISK)); then
    DISK=$(mktemp -d "$DISK_BASE/wavedemote-bench.XXXXXX")
    DIRS+=("$DISK")
fi
MOUNTS=()  # mounted loop images, unmounted on every way out
LOOPS=()   # their loop devices
cleanup() {
    local m l
    for m in "${MOUNTS[@]}"; do umount "$m" || echo "run-bench: could not unmount $m" >&2; done
    for l in "${LOOPS[@]}"; do losetup -d "$l" 2> /dev/null || true; done
    # Never into a mount that is still there.
    rm -rf --one-file-system -- "$TMPFS" ${DISK:+"$DISK"}
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
for dir in "${DIRS[@]}"; do
    avail=$(df -Pk "$dir" | awk 'NR==2 {print $4}')
    ((avail > 3600 * 1024)) || die "need ~3.5 GiB free in $dir, have $((avail / 1024)) MiB"
done
fstype() { df --output=fstype "$1" | tail -n 1; }

# XFS and btrfs as their mkfs makes them by default, each on a sparse 3 GiB
# image in the disk directory: make_image TYPE prints its mount point, or
# prints nothing and says on stderr why it is skipped.
SKIPPED=()
make_image() {
    local type=$1 mkfs=mkfs.$1 image=$DISK/$1.img mnt=$DISK/$1 loop
    if ((!IMAGES)); then SKIPPED+=("$type: --no-images"); return 0; fi
    if [[ -z $DISK ]]; then SKIPPED+=("$type: --no-disk (the images live in the disk directory)"); return 0; fi
    if ((!${#DATA_CASES[@]})); then SKIPPED+=("$type: no data case in --cases"); return 0; fi
    if ((EUID != 0)); then SKIPPED+=("$type: loop images need root"); return 0; fi
    if ! command -v "$mkfs" > /dev/null; then SKIPPED+=("$type: $mkfs not found"); return 0; fi
    if ! command -v losetup > /dev/null; then SKIPPED+=("$type: losetup not found"); return 0; fi
    avail=$(df -Pk "$DISK" | awk 'NR==2 {print $4}')
    if ((avail < 3600 * 1024 + 2200 * 1024)); then
        SKIPPED+=("$type: not 2.2 GiB more free in $DISK"); return 0
    fi
    truncate -s 3G "$image"
    "$mkfs" -q "$image" > /dev/null 2>&1 || { SKIPPED+=("$type: $mkfs failed"); rm -f "$image"; return 0; }
    loop=$(losetup --find --show "$image") || { SKIPPED+=("$type: no loop device"); rm -f "$image"; return 0; }
    LOOPS+=("$loop")
    mkdir "$mnt"
    mount "$loop" "$mnt" || { SKIPPED+=("$type: mount failed"); return 0; }
    MOUNTS+=("$mnt")
    IMAGE_DIRS+=("$mnt")
}
IMAGE_DIRS=()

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
    # Where the data section starts in IN and in OUT, for the plain copy.
    DATA_AT[$name]="$(size "$dir/$name.h2") $(($(size "$dir/$name.expected") - bytes))"
    rm -f "$dir/$name".h?
}
declare -A DATA_AT

t_gen=$EPOCHREALTIME
# Random bytes for the data cases and the small file; the batch is copies of
# the small file.
want_small=0
if wanted small-256k || wanted batch-2000; then want_small=1; fi
if ((${#DATA_CASES[@]} || want_small)); then
    head -c $((64 * MIB)) /dev/urandom > "$TMPFS/random64"
    for _ in $(seq 16); do cat "$TMPFS/random64"; done > "$TMPFS/random"
    rm -f "$TMPFS/random64"
fi
! wanted data-1g || make_data data-1g $((1024 * MIB))
! wanted data-1m || make_data data-1m $MIB
((!want_small)) || make_data small-256k $((256 * 1024 - 300))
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
make_image xfs
make_image btrfs
for dir in "${IMAGE_DIRS[@]}"; do
    for c in "${DATA_CASES[@]}"; do cp "$TMPFS/$c.raw" "$dir/"; done
done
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
# The plain-copy floor of a data case: 2 MiB reads and writes from where the
# data starts in IN to where it starts in OUT (the header itself is left out).
floor_once() {
    local name=${1##*/} at
    at=${DATA_AT[${name%.raw}]}
    dd if="$1" of="$2" bs=2M iflag=skip_bytes oflag=seek_bytes skip="${at% *}" seek="${at#* }" \
        status=none
}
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
# measure LABEL FS-DIR TOOL-CMD CAT-CMD [INPUT OUTPUT [FLOOR-CMD]]: the tool,
# cat and the floor in turn, RUNS times.
measure() {
    local label=$1 dir=$2 tool=$3 cat=$4 in=${5:-} out=${6:-} floor=${7:-}
    local -a tt=() tc=() tf=() ratio=() fratio=()
    local i a b f cmd
    # One untimed round first: the first run after the inputs were made paid
    # for pages and caches that the later ones find ready.
    for cmd in "$tool" "$cat" $floor; do
        [[ -n $out ]] && rm -f "$out"
        time_ns "$cmd" "$in" "$out" > /dev/null
    done
    for ((i = 0; i < RUNS; i++)); do
        [[ -n $out ]] && rm -f "$out"
        a=$(time_ns "$tool" "$in" "$out")
        [[ -n $out ]] && rm -f "$out"
        b=$(time_ns "$cat" "$in" "$out")
        tt+=("$a") tc+=("$b") ratio+=("$(calc "$a / $b" %.4f)")
        if [[ -n $floor ]]; then
            rm -f "$out"
            f=$(time_ns "$floor" "$in" "$out")
            tf+=("$f") fratio+=("$(calc "$a / $f" %.4f)")
        fi
    done
    [[ -n $out ]] && rm -f "$out"
    read -r mt _ _ < <(stats "${tt[@]}")
    read -r mc _ _ < <(stats "${tc[@]}")
    read -r rmed rmin rmax < <(stats "${ratio[@]}")
    local floor_cols='         -      -      -      -'
    if [[ -n $floor ]]; then
        read -r mf _ _ < <(stats "${tf[@]}")
        read -r fmed fmin fmax < <(stats "${fratio[@]}")
        floor_cols=$(printf '%10.1f %6.2f %6.2f %6.2f' "$(calc "$mf / 1e6")" "$fmed" "$fmin" "$fmax")
    fi
    ROWS+=("$(printf '%-12s %-6s %10.1f %10.1f %6.2f %6.2f %6.2f %s' "$label" "$(fstype "$dir")" \
        "$(calc "$mt / 1e6")" "$(calc "$mc / 1e6")" "$rmed" "$rmin" "$rmax" "$floor_cols")")
    echo "  ${ROWS[-1]}" >&2
}

check_output() {  # $1 dir, $2 case
    rm -f "$1/check.out"
    tool_once "$1/$2.raw" "$1/check.out" > /dev/null || die "$2: the tool failed"
    cmp -s "$1/check.out" "$TMPFS/$2.expected" ||
        die "$2: the output differs from the expected bytes on $(fstype "$1")"
    rm -f "$1/check.out"
}

is_data_case() { [[ -n ${DATA_AT[$1]:-} ]]; }

echo "binary: $BIN ($(ldd "$BIN" 2> /dev/null | grep -c '=>') shared libraries)"
echo "kernel: $(uname -sr)   cores: $(nproc --all)   single runs on cores $CPUS, the batch on $BATCH_CPUS"
echo "rounds per case: $RUNS (tool, then cat, then for the data cases the floor); warm page cache"
echo "tmpfs: $TMPFS ($(fstype "$TMPFS"))   disk: ${DISK:-none (--no-disk)}${DISK:+ ($(fstype "$DISK"))}"
((${#CASES[@]} == ${#all[@]})) || echo "cases: ${CASES[*]} (--cases)"
for dir in "${IMAGE_DIRS[@]}"; do
    echo "loop image: $dir ($(fstype "$dir"), made by $(fstype "$dir" | sed 's/^/mkfs./') defaults)"
done
for skipped in "${SKIPPED[@]}"; do echo "SKIPPED loop image $skipped"; done
echo "timing (each row as it finishes):" >&2
t_run=$EPOCHREALTIME
for dir in "${DIRS[@]}" "${IMAGE_DIRS[@]}"; do
    image=0
    [[ $dir == "$TMPFS" || $dir == "$DISK" ]] || image=1
    cases=("${CASES[@]}")
    ((image)) && cases=("${DATA_CASES[@]}")
    for c in "${cases[@]}"; do
        [[ $c != batch-2000 ]] || continue  # after the single files, below
        check_output "$dir" "$c"
        cat "$dir/$c.raw" > /dev/null  # warm the page cache
        if [[ $c == small-* ]]; then
            measure "$c" "$dir" tool_small cat_small "$dir/$c.raw" "$dir/out"
        elif is_data_case "$c"; then
            measure "$c" "$dir" tool_once cat_once "$dir/$c.raw" "$dir/out" floor_once
        else
            measure "$c" "$dir" tool_once cat_once "$dir/$c.raw" "$dir/out"
        fi
    done
    ((image)) && continue  # the batch and the header cases on tmpfs and the disk only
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

# Peak resident memory, largest over three runs each: the data cases and
# lines-20-30 on tmpfs, the largest data case on each other file system
# (of those chosen).
rss() {  # $1 output, then the command words...
    local out=$1 max=0 r i
    shift
    for i in 1 2 3; do
        rm -f "$out"
        /usr/bin/time -f %M -o "$TMPFS/rss" "$@" > /dev/null || die "failed: $*"
        r=$(tail -n 1 "$TMPFS/rss"); ((r > max)) && max=$r
    done
    rm -f "$out"
    echo "$max"
}
RSS_ROWS=()
rss_row() {  # $1 dir, $2 case
    local t k
    t=$(rss "$1/out" "$BIN" "$1/$2.raw" "$1/out")
    k=$(rss "$1/out" sh -c 'exec cat "$1" > "$2"' sh "$1/$2.raw" "$1/out")
    RSS_ROWS+=("$(printf '%-12s %-6s %8d %8d' "$2" "$(fstype "$1")" "$t" "$k")")
}
for c in data-1m data-1g lines-20-30; do ! wanted "$c" || rss_row "$TMPFS" "$c"; done
if ((${#DATA_CASES[@]})); then
    for dir in "${DIRS[@]:1}" "${IMAGE_DIRS[@]}"; do rss_row "$dir" "${DATA_CASES[0]}"; done
fi

echo
printf '%-12s %-6s %10s %10s %6s %6s %6s %10s %6s %6s %6s\n' case fs 'tool ms' 'cat ms' \
    ratio min max 'floor ms' /floor min max
printf '%s\n' "${ROWS[@]}"
echo
if ((${#RSS_ROWS[@]})); then
    printf '%-12s %-6s %8s %8s\n' 'peak RSS' fs 'tool KiB' 'cat KiB'
    printf '%s\n' "${RSS_ROWS[@]}"
else
    echo "peak RSS: not measured (no data case and no lines-20-30 in --cases)"
fi
for skipped in "${SKIPPED[@]}"; do echo "SKIPPED loop image $skipped"; done
echo
echo "times: medians over $RUNS runs each; ratio: tool/cat per round, median, min and max;"
echo "floor: 2 MiB reads and writes (dd) from the data's offset in IN to its offset in OUT,"
echo "timed in the same rounds; /floor: tool/floor per round, median, min and max;"
echo "small-256k: $SMALL_REPEAT runs in a row per sample; batch-2000: 2000 x 256 KiB with the"
echo "README's xargs -P recipe on cores $BATCH_CPUS; every output was checked once"
echo "timed runs took $(calc "$EPOCHREALTIME - $t_run" %.0f) s"
