#!/bin/bash
# Converts a campaign of raw files as a Slurm job array. Every array task
# takes its share of the inputs, converts each into OUTDIR under the same
# name, skips an output that a finished task recorded as done, and goes on
# after a failure.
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
# The tool does not fsync each output (that would cost more than the
# conversion of a small file). A task therefore flushes OUTDIR's file system
# once, with `sync -f`, after its files, and only then records the files it
# converted in its done list, OUTDIR/.convert-campaign/done-JOB_TASK. An
# output that exists is skipped only when a done list names it: after a node
# crash, an output that may be empty or cut is converted again. SIGTERM (from
# scancel or the time limit) ends the task the same way, within Slurm's
# KillWait: the file being converted is logged as interrupted, the converted
# ones are flushed and recorded, and the summary counts what is on disk.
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

# Done lists: one per task, of output names each ended by a NUL byte. A
# record cut short by a crash has no NUL and is not read.
donedir=$outdir/.convert-campaign
mkdir -p "$donedir" || exit 2
donelist=$donedir/done-${SLURM_ARRAY_JOB_ID:-${SLURM_JOB_ID:-local-$$}}_$id
declare -A done_names=()
for list in "$donedir"/done-*; do
    [[ -f $list ]] || continue
    while IFS= read -r -d '' name; do
        [[ -n $name ]] && done_names[$name]=1
    done < "$list"
done
# The tool's reason lines on standard error, kept apart from its outcome line.
errors=$(mktemp "${TMPDIR:-/tmp}/convert-campaign.XXXXXX") || exit 2

share=0 converted=0 skipped=0 failed=0 interrupted=0
new_names=()
summary() {
    echo "task $id ($((rank + 1)) of $count) $1: $share files, $converted converted," \
        "$skipped already there, $failed failed, $interrupted interrupted"
}
# A record names only an output that sync -f has flushed. A crash before
# that costs the records, and those files are converted again; it never
# leaves a record of a cut file.
record_converted() {
    (( ${#new_names[@]} > 0 )) || return 0
    if ! sync -f "$outdir"; then
        echo "error: sync -f $outdir failed: the ${#new_names[@]} files converted are not" \
            "recorded as done and will be converted again"
        return 1
    fi
    printf '%s\0' "${new_names[@]}" >> "$donelist" || {
        echo "error: cannot write $donelist: the files converted will be converted again"
        return 1
    }
}
# scancel signals every process of the task: the running conversion stops
# and leaves no output behind. The shell itself acts on the signal only
# once the tool has ended, so the outcome of that file is known here.
stop=
trap 'stop=143' TERM
trap 'stop=130' INT

echo "task $id ($((rank + 1)) of $count) on $(hostname): ${#inputs[@]} inputs in all, output to $outdir"
for (( i = rank; i < ${#inputs[@]} && ! stop; i += count )); do
    input=${inputs[i]}
    name=${input##*/}
    output=$outdir/$name
    share=$((share + 1))
    if [[ $input -ef $output ]]; then
        echo "failed (output is the input itself): $input"
        failed=$((failed + 1))
        continue
    fi
    if [[ -n ${done_names[$name]:-} && ( -e $output || -L $output ) ]]; then
        echo "skipped (already there): $input"
        skipped=$((skipped + 1))
        continue
    fi
    # The tool's last line on standard output names the outcome.
    messages=$("$tool" "$input" "$output" 2> "$errors")
    status=$?
    if [[ $status -eq 0 ]]; then
        echo "converted: $input"
        converted=$((converted + 1))
        new_names+=("$name")
    elif [[ -n $stop ]]; then
        echo "interrupted (status $status): $input"
        interrupted=$((interrupted + 1))
    else
        reason=$(tr '\n' ' ' < "$errors")
        echo "failed (status $status): $input: ${messages##*$'\n'}${reason:+; ${reason% }}"
        failed=$((failed + 1))
    fi
done
rm -f "$errors"
recorded=true
record_converted || recorded=false
if [[ -n $stop ]]; then
    summary "cancelled"
    exit "$stop"
fi
summary "done"
[[ $failed -eq 0 && $recorded == true ]]
