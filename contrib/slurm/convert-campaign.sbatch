#!/bin/bash
# Converts a campaign of raw files as a Slurm job array: every task runs
#
#   wavedemote -r --update -j "$SLURM_CPUS_PER_TASK" --share=K/N SRC DST
#
# K being its place in the array and N the array's size, so that together
# the tasks convert every *.raw file below SRC to the same path below DST,
# each file once, with no list kept anywhere.
#
#   sbatch [--array=A-B[:S][%M]] [--cpus-per-task=C] [...] convert-campaign.sbatch SRC DST [LIST]
#
# LIST, if given, names the files to convert instead, one path relative to
# SRC a line (the tool's --files-from). The tool is `wavedemote` on PATH, or
# the path in the environment variable WAVEDEMOTE.
#
# Each task's log (the file of --output) begins with a header line, holds
# the tool's lines and its summary, and ends with a line that says how the
# task ended, also when it was cancelled at once. The task exits with the
# tool's status: 0 when nothing failed, 1 otherwise; when cancelled, with
# 128 + the signal. Submitting the same command again, after a cancel, a
# time limit or a crash, converts what is still missing: the tool flushes
# each output before its name appears, so an output that exists is complete.
#
# The options below are defaults; any of them can be given to sbatch on the
# command line instead, which takes precedence.
#SBATCH --job-name=convert-campaign
#SBATCH --array=0-3
#SBATCH --time=01:00:00
#SBATCH --output=convert-campaign-%A_%a.log

# First of all, so that a signal during start-up still gets its line. The
# tool, once started, gets the signal too (from scancel it may get it twice,
# which it takes as once): it stops, discards the outputs in flight, prints
# its summary and ends by the signal.
stop= tool_pid=
on_signal() {
    stop=$1
    [[ -z $tool_pid ]] || kill -s "$1" "$tool_pid" 2> /dev/null
}
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT
trap 'on_signal HUP' HUP
set -u

# This task's share, from the array's own numbering: any range, from any
# first index, with any step. Outside an array, one task takes all.
id=${SLURM_ARRAY_TASK_ID:-0}
min=${SLURM_ARRAY_TASK_MIN:-$id}
max=${SLURM_ARRAY_TASK_MAX:-$id}
step=${SLURM_ARRAY_TASK_STEP:-1}
(( step > 0 )) || step=1
count=$(( (max - min) / step + 1 ))
share=$(( (id - min) / step ))
echo "task $id, share $share/$count, on $(hostname): ${1-?} into ${2-?}"

finish() {  # finish HOW STATUS: the last line of the log, and the exit
    echo "task $id, share $share/$count: $1"
    exit "$2"
}
signal_status() {
    case $1 in TERM) echo 143 ;; INT) echo 130 ;; HUP) echo 129 ;; esac
}

if (( (id - min) % step != 0 || (max - min) % step != 0 ||
      ${SLURM_ARRAY_TASK_COUNT:-$count} != count )); then
    echo "error: the array must be a range such as --array=0-15, 1-64:3 or 0-15%4"
    finish "failed: not started" 2
fi
if [[ $# -lt 2 || $# -gt 3 ]]; then
    echo "usage: sbatch convert-campaign.sbatch SRC DST [LIST]"
    finish "failed: not started" 2
fi
options=(-r --update --share="$share/$count")
[[ -z ${SLURM_CPUS_PER_TASK:-} ]] || options+=(-j "$SLURM_CPUS_PER_TASK")
[[ $# -lt 3 ]] || options+=(--files-from="$3")
[[ -z $stop ]] || finish "cancelled (SIG$stop) before the tool started" "$(signal_status "$stop")"

# In the background, so that the traps above run at once; with SIGINT as it
# would be in the foreground, not ignored.
(trap - INT; exec "${WAVEDEMOTE:-wavedemote}" "${options[@]}" -- "$1" "$2" < /dev/null) &
tool_pid=$!
# A signal between the check above and here has not reached the tool.
[[ -z $stop ]] || kill -s "$stop" "$tool_pid" 2> /dev/null
# A trapped signal ends `wait` early: wait again until the tool has ended.
status=0
wait "$tool_pid" || status=$?
while kill -0 "$tool_pid" 2> /dev/null; do
    status=0
    wait "$tool_pid" || status=$?
done

if [[ -n $stop ]]; then
    finish "cancelled (SIG$stop): the tool ended with status $status" "$(signal_status "$stop")"
elif (( status == 0 )); then
    finish "done" 0
elif (( status == 1 )); then
    finish "failed: some files were not converted (the lines above)" 1
else
    finish "failed: the tool ended with status $status" 1
fi
