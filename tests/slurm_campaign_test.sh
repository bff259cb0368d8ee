#!/usr/bin/env bash
# Runs contrib/slurm/convert-campaign.sbatch on a real single-node Slurm
# cluster that this script starts (munged, slurmctld, slurmd, all under a
# temporary folder, as root) and stops again by process id:
#   1. a campaign of a few hundred files over 4 array tasks: every output exact;
#   2. a campaign cancelled with scancel while each task is in the middle of a
#      file, then submitted again: no partial output at any look, the second
#      run converts exactly the files that were missing, all exact at the end;
#   3. a list of inputs with a directory and a file converted already among
#      them: each of the two tasks logs its failure with the tool's status and
#      message and exits with 1, every other file is converted.
# Exits with 77 (skipped) when the cluster cannot be started here, except
# under CI=true, where that is a failure.
# Usage: tests/slurm_campaign_test.sh WAVEDEMOTE_BINARY SOURCE_DIR
set -euo pipefail

BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SOURCE=$(cd "$2" && pwd)
SBATCH_SCRIPT=$SOURCE/contrib/slurm/convert-campaign.sbatch
SAMPLE=$SOURCE/examples/transient.raw
EXPECTED=$SOURCE/examples/transient.expected.raw

say() { echo "slurm test: $*"; }
fail() { echo "slurm test: FAIL: $*" >&2; exit 1; }
skip() {
    if [[ ${CI:-} == true ]]; then fail "cannot run under CI: $*"; fi
    echo "slurm test: SKIP: $*"
    exit 77
}

[[ $(id -u) -eq 0 ]] || skip "slurmd must run as root"
for command in munged slurmctld slurmd sbatch squeue scancel scontrol sinfo; do
    command -v "$command" > /dev/null || skip "$command not found (Debian packages slurm-wlm, munge)"
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-slurm.XXXXXX")
# munged wants every folder above its socket open to all.
chmod 755 "$TMP"
daemon_pids=()
writer_pids=()
cleanup() {
    local pid
    if [[ -n ${SLURM_CONF:-} ]] && kill -0 "${daemon_pids[1]:-0}" 2> /dev/null; then
        # Jobs of a failed check first, so that slurmd has no task left.
        scancel --quiet $(squeue -h -o %F | sort -u) 2> /dev/null || true
        for _ in $(seq 100); do [[ -z $(squeue -h 2> /dev/null) ]] && break; sleep 0.1; done
    fi
    for pid in "${writer_pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    # slurmd, slurmctld, munged: the reverse of their start.
    for (( i = ${#daemon_pids[@]} - 1; i >= 0; i-- )); do
        pid=${daemon_pids[i]}
        kill "$pid" 2> /dev/null || continue
        for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    rm -rf "$TMP"
}
trap cleanup EXIT

# A port nobody listens on, from a range of the script's own.
free_port() {
    local port
    for (( port = $1; port < $1 + 200; port++ )); do
        (: < "/dev/tcp/127.0.0.1/$port") 2> /dev/null || { echo "$port"; return; }
    done
    return 1
}

start_cluster() {
    mkdir -p "$TMP/munge-key" "$TMP/munge-run" "$TMP/state" "$TMP/spool/node1" "$TMP/log"
    chmod 700 "$TMP/munge-key"
    head -c 1024 /dev/urandom > "$TMP/munge-key/munge.key"
    chmod 600 "$TMP/munge-key/munge.key"
    munged --foreground --key-file="$TMP/munge-key/munge.key" --socket="$TMP/munge-run/socket" \
        --pid-file="$TMP/munge-run/pid" --seed-file="$TMP/munge-key/seed" \
        --log-file="$TMP/log/munged.log" > "$TMP/log/munged.out" 2>&1 &
    daemon_pids+=($!)
    for _ in $(seq 50); do [[ -S $TMP/munge-run/socket ]] && break; sleep 0.1; done
    [[ -S $TMP/munge-run/socket ]] || { cat "$TMP/log/munged.out" >&2; skip "munged did not start"; }

    local ctld_port slurmd_port
    ctld_port=$(free_port 26817) && slurmd_port=$(free_port $((ctld_port + 1))) ||
        skip "no free port for slurmctld and slurmd"
    cat > "$TMP/slurm.conf" <<EOF
ClusterName=wavedemote-test
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$TMP/munge-run/socket
CredType=cred/munge
StateSaveLocation=$TMP/state
SlurmdSpoolDir=$TMP/spool/%n
SlurmctldPidFile=$TMP/slurmctld.pid
SlurmdPidFile=$TMP/slurmd.pid
SlurmctldLogFile=$TMP/log/slurmctld.log
SlurmdLogFile=$TMP/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# Four CPUs whatever the machine has, so that four array tasks run at once.
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=10
MinJobAge=600
InactiveLimit=0
NodeName=node1 NodeAddr=127.0.0.1 NodeHostname=$(hostname -s) CPUs=4 State=UNKNOWN
PartitionName=test Nodes=node1 Default=YES MaxTime=INFINITE State=UP
EOF
    export SLURM_CONF=$TMP/slurm.conf
    slurmctld -D -i -f "$SLURM_CONF" > "$TMP/log/slurmctld.out" 2>&1 &
    daemon_pids+=($!)
    slurmd -D -N node1 -f "$SLURM_CONF" > "$TMP/log/slurmd.out" 2>&1 &
    daemon_pids+=($!)
    local state=
    for _ in $(seq 300); do
        state=$(sinfo -h -n node1 -o %t 2> /dev/null || true)
        [[ $state == idle ]] && return
        sleep 0.1
    done
    tail -n 20 "$TMP/log/slurmctld.out" "$TMP/log/slurmd.out" >&2 || true
    skip "the node did not come up (state '$state')"
}

# make_inputs DIR FIRST LAST: inputs DIR/f-FIRST.raw ... with expected
# conversions in DIR.expected/, each the sample with its own data appended.
make_inputs() {
    local dir=$1 i name size
    mkdir -p "$dir" "$dir.expected"
    for (( i = $2; i <= $3; i++ )); do
        printf -v name 'f-%04d.raw' "$i"
        size=$(( (i * 7919) % 65536 ))
        { cat "$SAMPLE"; head -c "$size" "$TMP/random"; } > "$dir/$name"
        { cat "$EXPECTED"; head -c "$size" "$TMP/random"; } > "$dir.expected/$name"
    done
}

# submit ARGS...: the array's job id.
submit() {
    sbatch --parsable --array=0-3 "$SBATCH_SCRIPT" "$@" | cut -d';' -f1
}

# One look at OUTDIR: every expected output present is complete and exact.
LOOKS=0
look() {
    local outdir=$1 expected=$2 name
    LOOKS=$((LOOKS + 1))
    for name in $(ls "$expected"); do
        if [[ -e $outdir/$name ]]; then
            cmp -s "$outdir/$name" "$expected/$name" ||
                fail "look $LOOKS: $outdir/$name is there but is not the complete conversion"
        fi
    done
}

# wait_job JOB OUTDIR EXPECTED: looks at OUTDIR until the job has left the queue.
wait_job() {
    local deadline=$((SECONDS + 120))
    while [[ -n $(squeue -h -j "$1" 2> /dev/null) ]]; do
        (( SECONDS < deadline )) || fail "job $1 still runs after 120 s"
        look "$2" "$3"
        sleep 0.1
    done
    look "$2" "$3"
}

# task_states JOB: "TASK STATE EXITCODE" per array task, in task order.
task_states() {
    scontrol -o show job "$1" | sed -E 's/.*ArrayTaskId=([0-9]+).*JobState=([A-Z_]+).*ExitCode=([0-9:]+).*/\1 \2 \3/' |
        sort -n
}

# all_exact DIR EXPECTED: DIR holds exactly the files of EXPECTED, each exact.
all_exact() {
    local outdir=$1 expected=$2
    diff <(ls -A "$expected") <(ls -A "$outdir") > "$TMP/names.diff" ||
        { cat "$TMP/names.diff" >&2; fail "$outdir does not hold exactly the expected files (< missing, > extra)"; }
    for name in $(ls "$expected"); do
        cmp -s "$outdir/$name" "$expected/$name" || fail "$outdir/$name is not the exact conversion"
    done
}

logs_of() { cat "$TMP/work/convert-campaign-$1"_*.log; }

start_cluster
say "single-node cluster up: munged, slurmctld, slurmd (pids ${daemon_pids[*]})"
mkdir "$TMP/work" && cd "$TMP/work"
head -c 65536 /dev/urandom > "$TMP/random"
export PATH=$(dirname "$BINARY"):$PATH
[[ $(command -v wavedemote) == "$BINARY" ]] || fail "wavedemote on PATH is not $BINARY"

# 1. A few hundred files over four tasks.
started=$SECONDS
make_inputs in1 0 299
job=$(submit in1 out1)
wait_job "$job" out1 in1.expected
[[ $(task_states "$job") == $'0 COMPLETED 0:0\n1 COMPLETED 0:0\n2 COMPLETED 0:0\n3 COMPLETED 0:0' ]] ||
    fail "not every task completed with status 0: $(task_states "$job")"
all_exact out1 in1.expected
[[ $(logs_of "$job" | grep -c '^converted: ') == 300 ]] || fail "the logs do not name 300 conversions"
for task in 0 1 2 3; do
    grep -qx "task $task ($((task + 1)) of 4) done: 75 files, 75 converted, 0 already there, 0 failed" \
        "convert-campaign-${job}_$task.log" || fail "task $task's log has no summary of 75 conversions"
done
say "1. 300 files over 4 array tasks, all exact: $((SECONDS - started)) s, $LOOKS looks"

# 2. Cancelled part-way, then submitted again. Entries 100 to 103 are named
# pipes, one in each task's share, fed by this script: every task converts
# its first 25 files and is then in the middle of a file when scancel comes.
started=$SECONDS LOOKS=0
make_inputs in2 0 203
for i in 100 101 102 103; do
    mv "in2/f-0$i.raw" "$TMP/content-$i"
    mkfifo "in2/f-0$i.raw"
done
# feed_pipe I HOW: writes the first half of the input, and the rest only
# when HOW is "all"; the pipe's reader is open once "$TMP/open-I" exists.
feed_pipe() {
    local i=$1 how=$2 half
    half=$(( $(stat -c %s "$TMP/content-$i") / 2 ))
    (
        exec 3> "in2/f-0$i.raw"
        touch "$TMP/open-$i"
        head -c "$half" "$TMP/content-$i" >&3
        [[ $how == all ]] || exec sleep 1000
        tail -c +$((half + 1)) "$TMP/content-$i" >&3
    ) 2> /dev/null &
    writer_pids+=($!)
}
for i in 100 101 102 103; do feed_pipe "$i" part; done
job=$(submit in2 out2)
deadline=$((SECONDS + 60))
until [[ -e $TMP/open-100 && -e $TMP/open-101 && -e $TMP/open-102 && -e $TMP/open-103 ]]; do
    (( SECONDS < deadline )) || fail "the tasks did not reach their pipes in 60 s"
    look out2 in2.expected
    sleep 0.1
done
sleep 0.5
look out2 in2.expected
scancel "$job"
wait_job "$job" out2 in2.expected
for pid in "${writer_pids[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
writer_pids=()
[[ $(task_states "$job" | awk '{print $2}' | sort -u) == CANCELLED ]] ||
    fail "the tasks were not cancelled: $(task_states "$job")"
# Exactly the files before the pipes, all exact, and nothing else: no
# partial output, nothing of the interrupted conversions under any name.
mkdir in2.first && for i in $(seq 0 99); do
    printf -v name 'f-%04d.raw' "$i"
    cp "in2.expected/$name" in2.first/
done
all_exact out2 in2.first
[[ $(logs_of "$job" | grep -c '^task .* cancelled: ') == 4 ]] || fail "not every task logged its cancellation"
stat -c '%n %i %Y' out2/* > "$TMP/first-outputs"
say "2a. cancelled with each task inside a file: 100 outputs, all exact, nothing else"

rm -f "$TMP"/open-*
for i in 100 101 102 103; do feed_pipe "$i" all; done
job2=$(submit in2 out2)
wait_job "$job2" out2 in2.expected
for pid in "${writer_pids[@]}"; do wait "$pid" || fail "a pipe's writer failed"; done
writer_pids=()
[[ $(task_states "$job2" | awk '{print $2, $3}' | sort -u) == "COMPLETED 0:0" ]] ||
    fail "not every task of the second run completed with status 0: $(task_states "$job2")"
for i in 100 101 102 103; do
    rm "in2/f-0$i.raw" && mv "$TMP/content-$i" "in2/f-0$i.raw"
done
all_exact out2 in2.expected
diff <(logs_of "$job2" | sed -n 's|^converted: in2/||p' | sort) \
    <(comm -13 <(ls in2.first) <(ls in2.expected)) > "$TMP/second.diff" ||
    { cat "$TMP/second.diff" >&2; fail "the second run did not convert exactly the missing files"; }
[[ $(logs_of "$job2" | grep -c '^skipped (already there): ') == 100 ]] ||
    fail "the second run did not skip the 100 files already there"
diff "$TMP/first-outputs" <(stat -c '%n %i %Y' $(sed 's/ .*//' "$TMP/first-outputs")) > /dev/null ||
    fail "the second run touched outputs of the first"
say "2b. submitted again: the 104 missing converted, the 100 there untouched, all 204 exact: $((SECONDS - started)) s, $LOOKS looks"

# 3. Bad inputs in a list: a directory named like a raw file (task 1's) and
# a file converted already (task 2's), as a campaign resumed over a tree
# that holds some conversions.
started=$SECONDS LOOKS=0
make_inputs in3 0 39
rm in3/f-0017.raw in3.expected/f-0017.raw
mkdir in3/f-0017.raw
mv in3.expected/f-0022.raw in3/f-0022.raw
ls -d "$PWD"/in3/* > list3
job=$(submit list3 out3)
wait_job "$job" out3 in3.expected
[[ $(task_states "$job") == $'0 COMPLETED 0:0\n1 FAILED 1:0\n2 FAILED 1:0\n3 COMPLETED 0:0' ]] ||
    fail "tasks 1 and 2, which hold the bad inputs, did not fail alone with status 1: $(task_states "$job")"
all_exact out3 in3.expected
bad=$PWD/in3/f-0017.raw
grep -qxF "failed (status 1): $bad: \"$bad\" not found; wavedemote: \"$bad\": Is a directory" \
    "convert-campaign-${job}_1.log" ||
    { cat "convert-campaign-${job}_1.log" >&2; fail "task 1's log does not report the directory with its status and message"; }
grep -qx 'task 1 (2 of 4) done: 10 files, 9 converted, 0 already there, 1 failed' "convert-campaign-${job}_1.log" ||
    fail "task 1's summary does not count the failure"
again=$PWD/in3/f-0022.raw
grep -qxF "failed (status 1): $again: \"$again\" is not a TarvexNova raw file; wavedemote: \"$again\": its header is already one-byte text" \
    "convert-campaign-${job}_2.log" ||
    { cat "convert-campaign-${job}_2.log" >&2; fail "task 2's log does not report the converted file with its status and message"; }
grep -qx 'task 2 (3 of 4) done: 10 files, 9 converted, 0 already there, 1 failed' "convert-campaign-${job}_2.log" ||
    fail "task 2's summary does not count the failure"
say "3. a directory and a converted file among 40 listed inputs: logged with status and message, tasks 1 and 2 FAILED 1:0, the other 38 exact: $((SECONDS - started)) s"
say "PASS"
