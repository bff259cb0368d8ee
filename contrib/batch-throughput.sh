#!/usr/bin/env bash
# Measures how a batch of many raw files converts with 1, 2, 4, ... parallel
# runs of the tool, in a folder on a disk and in one on tmpfs: 2000 files of
# 256 KiB (the sample's header and random data), each run of xargs -P N
# timed until the last output is written, then once more with the outputs
# synced to the disk. The inputs are in the page cache (they were just
# written), as they are when a simulation has just made them.
# Prints a table of medians in seconds and MiB/s of input.
#
# Usage: contrib/batch-throughput.sh BINARY DISK_DIR TMPFS_DIR [RUNS] [JOBS...]
#   e.g. taskset -c 6-14 contrib/batch-throughput.sh build/wavedemote /var/tmp /dev/shm 3 1 2 4 9
# Needs about 1 GiB free in each folder; removes what it made.
set -euo pipefail

BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
DISK=$2
TMPFS=$3
RUNS=${4:-3}
shift $(( $# < 4 ? $# : 4 ))
JOBS=("$@")
[[ ${#JOBS[@]} -gt 0 ]] || JOBS=(1 2 4 "$(nproc)")
SAMPLE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/examples/transient.raw
FILES=2000
SIZE=$((256 * 1024))

made=()
cleanup() { rm -rf "${made[@]}"; }
trap cleanup EXIT

make_batch() {
    local dir=$1 i
    mkdir -p "$dir/in"
    head -c $((SIZE - $(stat -c %s "$SAMPLE"))) /dev/urandom > "$dir/data"
    cat "$SAMPLE" "$dir/data" > "$dir/in/f-00000.raw"
    for (( i = 1; i < FILES; i++ )); do
        cp "$dir/in/f-00000.raw" "$(printf '%s/in/f-%05d.raw' "$dir" "$i")"
    done
    # Pairs IN OUT, NUL-separated, for xargs -n 2: the tool runs without a shell.
    (cd "$dir/in" && for f in *.raw; do printf '%s\0%s\0' "$dir/in/$f" "$dir/out/$f"; done) > "$dir/pairs"
}

# one_run DIR N SYNC: seconds for converting the batch with N parallel runs.
one_run() {
    local dir=$1 n=$2 sync=$3 start end
    rm -rf "$dir/out" && mkdir "$dir/out" && sync -f "$dir"
    start=$(date +%s.%N)
    xargs -0 -n 2 -P "$n" "$BINARY" < "$dir/pairs" > /dev/null
    [[ $sync == no ]] || sync -f "$dir/out"
    end=$(date +%s.%N)
    [[ $(ls "$dir/out" | wc -l) == "$FILES" ]] || { echo "not every file was converted" >&2; exit 1; }
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

mib=$(( FILES * SIZE / 1024 / 1024 ))
echo "$FILES files of $((SIZE / 1024)) KiB ($mib MiB), $RUNS runs each, medians;" \
    "CPUs available: $(nproc); $(uname -r)"
printf '| %-28s |' "parallel runs"
for n in "${JOBS[@]}"; do printf ' %-18s |' "$n"; done
echo
printf '|%s|' "------------------------------"
for n in "${JOBS[@]}"; do printf '%s|' "--------------------"; done
echo
for place in "$DISK" "$TMPFS"; do
    dir=$(mktemp -d "$place/wavedemote-batch.XXXXXX")
    made+=("$dir")
    make_batch "$dir"
    # stat -f names ext4 "ext2/ext3"; df gives its own name.
    kind=$(df --output=fstype "$dir" | tail -n 1)
    for sync in no yes; do
        [[ $sync == no || $kind != tmpfs ]] || continue
        label="$place ($kind)"
        [[ $sync == no ]] || label="$label, synced"
        printf '| %-28s |' "$label"
        for n in "${JOBS[@]}"; do
            t=$(for (( r = 0; r < RUNS; r++ )); do one_run "$dir" "$n" "$sync"; done | median)
            printf ' %5.2f s %4.0f MiB/s |' "$t" "$(awk -v m="$mib" -v t="$t" 'BEGIN { print m / t }')"
        done
        echo
    done
    rm -rf "$dir"
done
