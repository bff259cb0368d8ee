#!/bin/bash
# Converts a campaign of raw files as a Slurm job array. Every array task
# takes its share of the inputs, converts each into OUTDIR under the same
# name, skips an output that already exists, and goes on after a failure.
#
#   sbatch [--array=0-N%M] [--partition=P] [--time=T] convert-campaign.sbatch LIST OUTDIR
#   sbatch [...] convert-campaign.sbatch INDIR OUTDIR [PATTERN]
#
# LIST is a file naming one input path a line; INDIR a folder whose entries
# matching PATTERN (default '*.raw') are the inputs. The tool is `wavedemote`
# on PATH, or the path in the environment variable WAVEDEMOTE.
#
# Each task writes its log, one line per file and a summary, to the file of
# --output (below: in the folder sbatch was run from). A task exits with 0
# when every file of its share was converted or already there, and with 1
# when any failed; the failed ones are the log's lines that begin with
# "failed". Submitting the same command again converts what is still missing.
#
# The options below are defaults; any of them can be given to sbatch on the
# command line instead, which takes precedence.
#SBATCH --job-name=convert-campaign
#SBATCH --array=0-3
#SBATCH --time=01:00:00
#SBATCH --output=convert-campaign-%A_%a.log

set -u

usage() {
    echo "usage: sbatch convert-campaign.sbatch LIST OUTDIR" >&2
    echo "       sbatch convert-campaign.sbatch INDIR OUTDIR [PATTERN]" >&2
    exit 2
}
[[ $# -eq 2 || $# -eq 3 ]] || usage
source=$1
outdir=${2%/}
pattern=${3:-*.raw}
tool=${WAVEDEMOTE:-wavedemote}

# Every task lists the same inputs in the same order, so that the shares
# add up to the whole campaign.
if [[ -d $source ]]; then
    [[ ! -e $outdir || ! $source -ef $outdir ]] || { echo "error: OUTDIR is INDIR" >&2; exit 2; }
    mapfile -d '' -t inputs < <(find "$source" -mindepth 1 -maxdepth 1 -name "$pattern" -print0 |
        LC_ALL=C sort -z)
elif [[ -f $source && $# -eq 2 ]]; then
    mapfile -t inputs < <(grep -v '^[[:space:]]*$' "$source")
else
    echo "error: $source is neither a folder nor a list file" >&2
    usage
fi
# Two inputs of one name would have one output.
duplicate=$(printf '%s\n' "${inputs[@]##*/}" | LC_ALL=C sort | uniq -d | head -n 1)
[[ -z $duplicate ]] || { echo "error: more than one input is named $duplicate" >&2; exit 2; }
mkdir -p "$outdir" || exit 2

# This task's share: every COUNT-th input, starting at its rank in the array.
# Outside Slurm, or with no array, one task takes all.
id=${SLURM_ARRAY_TASK_ID:-0}
min=${SLURM_ARRAY_TASK_MIN:-0}
step=${SLURM_ARRAY_TASK_STEP:-1}
count=${SLURM_ARRAY_TASK_COUNT:-1}
if (( (id - min) % step != 0 || min + (count - 1) * step != ${SLURM_ARRAY_TASK_MAX:-$min} )); then
    echo "error: the array must be a range such as --array=0-15 or 0-15%4" >&2
    exit 2
fi
rank=$(( (id - min) / step ))

share=0 converted=0 skipped=0 failed=0
summary() {
    echo "task $id ($((rank + 1)) of $count) $1: $share files, $converted converted," \
        "$skipped already there, $failed failed"
}
# scancel signals every process of the task: the running conversion stops
# and leaves no output behind, and the next submission does that file again.
trap 'summary "cancelled"; exit 143' TERM INT

echo "task $id ($((rank + 1)) of $count) on $(hostname): ${#inputs[@]} inputs in all, output to $outdir"
for (( i = rank; i < ${#inputs[@]}; i += count )); do
    input=${inputs[i]}
    output=$outdir/${input##*/}
    share=$((share + 1))
    if [[ -e $output || -L $output ]]; then
        if [[ $input -ef $output ]]; then
            echo "failed (output is the input itself): $input"
            failed=$((failed + 1))
        else
            echo "skipped (already there): $input"
            skipped=$((skipped + 1))
        fi
        continue
    fi
    # After the banner come the outcome line and, for a failure, the line on
    # standard error that says why.
    messages=$("$tool" "$input" "$output" 2>&1)
    status=$?
    if [[ $status -eq 0 ]]; then
        echo "converted: $input"
        converted=$((converted + 1))
    else
        outcome=${messages#*$'\n'}
        echo "failed (status $status): $input: ${outcome//$'\n'/; }"
        failed=$((failed + 1))
    fi
done
summary "done"
[[ $failed -eq 0 ]]
