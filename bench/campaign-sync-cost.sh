#!/usr/bin/env bash
# What the crash-safe resume of contrib/slurm/convert-campaign.sbatch costs:
# a campaign of small files run as TASKS array tasks on this machine (the
# script run TASKS times at once with the variables Slurm would set), with
# the script as it is and with its `sync -f` left out. Prints the wall time
# of each run, the medians, and the time of each task's `sync -f`.
#
# Usage: bench/campaign-sync-cost.sh BINARY DIR [FILES] [KIB] [TASKS] [RUNS]
#   e.g. bench/campaign-sync-cost.sh build/wavedemote /var/tmp 5000 24 8 5
# DIR is on the file system to measure; removes what it made.
set -euo pipefail

BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FILES=${3:-5000}
KIB=${4:-24}
TASKS=${5:-8}
RUNS=${6:-5}
WORK=$(mktemp -d "$2/campaign-sync-cost.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

mkdir "$WORK/in"
SAMPLE=$SOURCE/examples/transient.raw
head -c $((KIB * 1024 - $(stat -c %s "$SAMPLE"))) /dev/urandom > "$WORK/data"
cat "$SAMPLE" "$WORK/data" > "$WORK/in/f-00000.raw"
for (( i = 1; i < FILES; i++ )); do
    cp "$WORK/in/f-00000.raw" "$(printf '%s/in/f-%05d.raw' "$WORK" "$i")"
done
# The same script, with `sync -f` timed, and with it left out.
sed 's|if ! sync -f "$outdir"; then|if ! { s=$(date +%s%N); sync -f "$outdir"; echo "sync: $(( ($(date +%s%N) - s) / 1000 )) us"; }; then|' \
    "$SOURCE/contrib/slurm/convert-campaign.sbatch" > "$WORK/with-sync.sbatch"
sed 's|if ! sync -f "$outdir"; then|if false; then|' \
    "$SOURCE/contrib/slurm/convert-campaign.sbatch" > "$WORK/without-sync.sbatch"
grep -q 'sync: ' "$WORK/with-sync.sbatch" && grep -q 'if false' "$WORK/without-sync.sbatch" ||
    { echo "the script's sync line was not found" >&2; exit 1; }

# one_run SCRIPT: seconds for the whole campaign; the task logs in $WORK/logs.
one_run() {
    local script=$1 task start end
    rm -rf "$WORK/out" "$WORK/logs" && mkdir "$WORK/logs" && sync -f "$WORK"
    start=$(date +%s.%N)
    for (( task = 0; task < TASKS; task++ )); do
        SLURM_ARRAY_JOB_ID=1 SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_MIN=0 \
            SLURM_ARRAY_TASK_MAX=$((TASKS - 1)) SLURM_ARRAY_TASK_STEP=1 SLURM_ARRAY_TASK_COUNT=$TASKS \
            WAVEDEMOTE=$BINARY bash "$script" "$WORK/in" "$WORK/out" > "$WORK/logs/$task.log" &
    done
    wait
    end=$(date +%s.%N)
    [[ $(grep -h '^converted: ' "$WORK"/logs/*.log | wc -l) == "$FILES" ]] ||
        { echo "not every file was converted" >&2; exit 1; }
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "$FILES files of $KIB KiB, $TASKS tasks, $RUNS runs each; $(df -PT "$WORK" | awk 'NR==2 {print $2}') at $2; $(uname -r)"
with=() without=() syncs=()
for (( r = 0; r < RUNS; r++ )); do
    without+=("$(one_run "$WORK/without-sync.sbatch")")
    with+=("$(one_run "$WORK/with-sync.sbatch")")
    syncs+=($(sed -n 's/^sync: \([0-9]*\) us$/\1/p' "$WORK"/logs/*.log))
done
echo "without sync -f: ${without[*]} s; median $(printf '%s\n' "${without[@]}" | median) s"
echo "with sync -f:    ${with[*]} s; median $(printf '%s\n' "${with[@]}" | median) s"
echo "each task's sync -f: median $(printf '%s\n' "${syncs[@]}" | median) us, max $(printf '%s\n' "${syncs[@]}" | sort -g | tail -n 1) us (${#syncs[@]} syncs)"
