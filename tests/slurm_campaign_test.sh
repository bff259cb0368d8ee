#!/usr/bin/env bash
# Runs contrib/slurm/convert-campaign.sbatch on a real single-node Slurm
# cluster that this script starts (munged, slurmctld, slurmd, all under a
# temporary folder, as root) and stops again by process id:
#   1. a campaign of a few hundred files over 4 array tasks: every output exact;
#   2. a campaign cancelled with scancel while each task is in the middle of a
#      file, then submitted again: no partial output at any look, each task's
#      log and done list count exactly the outputs on disk; the second run
#      converts exactly the files that were missing, and also a planted empty
#      and a planted cut output that no done list names, but skips one that a
#      done list names; all exact at the end;
#   3. a list of inputs with a directory and a file converted already among
#      them: each of the two tasks logs its failure with the tool's status and
#      message and exits with 1, every other file is converted;
#   4. SIGTERM to a task's shell alone while the tool is in a file, which then
#      completes: the file is logged, counted and recorded as converted;
#   5. a failing `sync -f OUTDIR`: the task records nothing and fails, and the
#      next submission converts its files again.
# Exits with 77 (skipped) when the cluster cannot be started here (no root,
# no Slurm, no cgroup mount for slurmd), except under CI=true, where that is
# a failure.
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

# slurmd loads its cgroup plugin whatever slurm.conf asks for, and ends at
# start-up without a cgroup file system it knows: cgroup v2 alone at
# /sys/fs/cgroup, or cgroup v1 hierarchies there that include name=systemd.
# Checked before anything starts, to say so rather than time out.
cgroup_problem() {
    local type
    type=$(stat -f -c %T /sys/fs/cgroup 2> /dev/null) || { echo "there is no /sys/fs/cgroup"; return; }
    case $type in
    cgroup2fs)
        if grep -qv '^0::' /proc/self/cgroup; then
            echo "/sys/fs/cgroup is cgroup v2, but cgroup v1 hierarchies are mounted too (hybrid), which slurmd refuses"
        fi ;;
    tmpfs)
        if [[ $(stat -f -c %T /sys/fs/cgroup/systemd 2> /dev/null) != cgroupfs ]]; then
            echo "/sys/fs/cgroup holds no cgroup v1 hierarchy /sys/fs/cgroup/systemd (name=systemd), which slurmd's cgroup v1 plugin needs"
        fi ;;
    *) echo "/sys/fs/cgroup is $type, not a cgroup file system" ;;
    esac
}
problem=$(cgroup_problem)
[[ -z $problem ]] || skip "slurmd needs a cgroup mount: $problem"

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

# One look at OUTDIR: every expected output present is complete and exact,
# except the names in PLANTED, which the test itself cut.
LOOKS=0 PLANTED=
look() {
    local outdir=$1 expected=$2 name
    LOOKS=$((LOOKS + 1))
    for name in $(ls "$expected"); do
        if [[ -e $outdir/$name && " $PLANTED " != *" $name "* ]]; then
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

# all_exact DIR EXPECTED: DIR holds exactly the files of EXPECTED, each exact,
# besides the folder of done lists.
all_exact() {
    local outdir=$1 expected=$2
    diff <(ls -A "$expected") <(ls -A "$outdir" | grep -vx '\.convert-campaign') > "$TMP/names.diff" ||
        { cat "$TMP/names.diff" >&2; fail "$outdir does not hold exactly the expected files (< missing, > extra)"; }
    for name in $(ls "$expected"); do
        cmp -s "$outdir/$name" "$expected/$name" || fail "$outdir/$name is not the exact conversion"
    done
}

logs_of() { cat "$TMP/work/convert-campaign-$1"_*.log; }

# recorded OUTDIR: the names that OUTDIR's done lists hold, sorted.
recorded() { cat "$1"/.convert-campaign/done-* 2> /dev/null | tr '\0' '\n' | LC_ALL=C sort; }

# on_disk DIR: the outputs in DIR, sorted.
on_disk() { ls "$1" | LC_ALL=C sort; }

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
    grep -qx "task $task ($((task + 1)) of 4) done: 75 files, 75 converted, 0 already there, 0 failed, 0 interrupted" \
        "convert-campaign-${job}_$task.log" || fail "task $task's log has no summary of 75 conversions"
done
[[ $(recorded out1) == "$(on_disk out1)" ]] || fail "the done lists do not name exactly the 300 outputs"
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
# feed_pipe DIR I HOW: writes the first half of the input DIR/f-0I.raw, and
# the rest when HOW is "all", or once "$TMP/go-I" exists when it is "go",
# or never when it is "part". The pipe's reader is open once "$TMP/open-I"
# exists.
feed_pipe() {
    local dir=$1 i=$2 how=$3 half
    half=$(( $(stat -c %s "$TMP/content-$i") / 2 ))
    (
        exec 3> "$dir/f-0$i.raw"
        touch "$TMP/open-$i"
        head -c "$half" "$TMP/content-$i" >&3
        [[ $how != part ]] || exec sleep 1000
        if [[ $how == go ]]; then until [[ -e $TMP/go-$i ]]; do sleep 0.05; done; fi
        tail -c +$((half + 1)) "$TMP/content-$i" >&3
    ) 2> /dev/null &
    writer_pids+=($!)
}
for i in 100 101 102 103; do feed_pipe in2 "$i" part; done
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
# Each task's log: the 25 files it converted, the pipe it was in as
# interrupted, and a summary with those counts; its done list, exactly the
# outputs on disk.
for task in 0 1 2 3; do
    log=convert-campaign-${job}_$task.log
    grep -qx "task $task ($((task + 1)) of 4) cancelled: 26 files, 25 converted, 0 already there, 0 failed, 1 interrupted" "$log" &&
        grep -qx "interrupted (status 143): in2/f-010$task.raw" "$log" &&
        [[ $(grep -c '^converted: ' "$log") == 25 ]] ||
        { cat "$log" >&2; fail "task $task's log does not count what it converted and where it was interrupted"; }
done
[[ $(recorded out2) == "$(on_disk out2)" ]] ||
    fail "the done lists of the cancelled tasks do not name exactly the 100 outputs on disk"
say "2a. cancelled with each task inside a file: 100 outputs, all exact, nothing else; logs and done lists count them"

# What a node crash can leave: outputs of missing files that no done list
# names, one empty and one cut, are converted again; a cut one that a done
# list names is trusted and skipped.
PLANTED="f-0005.raw f-0150.raw f-0151.raw"
: > out2/f-0150.raw
head -c 1000 in2.expected/f-0151.raw > out2/f-0151.raw
head -c 1000 in2.expected/f-0005.raw > out2/f-0005.raw
stat -c '%n %i %Y' $(comm -12 <(ls in2.first) <(ls out2) | sed 's|^|out2/|') > "$TMP/first-outputs"

rm -f "$TMP"/open-*
for i in 100 101 102 103; do feed_pipe in2 "$i" all; done
job2=$(submit in2 out2)
wait_job "$job2" out2 in2.expected
for pid in "${writer_pids[@]}"; do wait "$pid" || fail "a pipe's writer failed"; done
writer_pids=()
[[ $(task_states "$job2" | awk '{print $2, $3}' | sort -u) == "COMPLETED 0:0" ]] ||
    fail "not every task of the second run completed with status 0: $(task_states "$job2")"
for i in 100 101 102 103; do
    rm "in2/f-0$i.raw" && mv "$TMP/content-$i" "in2/f-0$i.raw"
done
cmp -s out2/f-0005.raw <(head -c 1000 in2.expected/f-0005.raw) ||
    fail "the second run converted again an output that a done list names"
diff "$TMP/first-outputs" <(stat -c '%n %i %Y' $(sed 's/ .*//' "$TMP/first-outputs")) > /dev/null ||
    fail "the second run touched outputs of the first"
cp in2.expected/f-0005.raw out2/f-0005.raw
PLANTED=
all_exact out2 in2.expected
diff <(logs_of "$job2" | sed -n 's|^converted: in2/||p' | LC_ALL=C sort) \
    <(comm -13 <(ls in2.first) <(ls in2.expected) | LC_ALL=C sort) > "$TMP/second.diff" ||
    { cat "$TMP/second.diff" >&2; fail "the second run did not convert exactly the missing and the unrecorded files"; }
[[ $(logs_of "$job2" | grep -c '^skipped (already there): ') == 100 ]] ||
    fail "the second run did not skip the 100 files already there"
[[ $(recorded out2) == "$(on_disk out2)" ]] || fail "the done lists do not name exactly the 204 outputs"
say "2b. submitted again: the 104 missing converted, 2 of them planted empty or cut, the 100 recorded skipped, all 204 exact: $((SECONDS - started)) s, $LOOKS looks"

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
grep -qxF "failed (status 1): $bad: \"$bad\" not found; wavedemote: cannot open \"$bad\": Is a directory" \
    "convert-campaign-${job}_1.log" ||
    { cat "convert-campaign-${job}_1.log" >&2; fail "task 1's log does not report the directory with its status and message"; }
grep -qx 'task 1 (2 of 4) done: 10 files, 9 converted, 0 already there, 1 failed, 0 interrupted' "convert-campaign-${job}_1.log" ||
    fail "task 1's summary does not count the failure"
again=$PWD/in3/f-0022.raw
grep -qxF "failed (status 1): $again: \"$again\" is not a TarvexNova raw file; wavedemote: cannot convert \"$again\": its header is already one-byte text" \
    "convert-campaign-${job}_2.log" ||
    { cat "convert-campaign-${job}_2.log" >&2; fail "task 2's log does not report the converted file with its status and message"; }
grep -qx 'task 2 (3 of 4) done: 10 files, 9 converted, 0 already there, 1 failed, 0 interrupted' "convert-campaign-${job}_2.log" ||
    fail "task 2's summary does not count the failure"
say "3. a directory and a converted file among 40 listed inputs: logged with status and message, tasks 1 and 2 FAILED 1:0, the other 38 exact: $((SECONDS - started)) s"

# 4. SIGTERM reaches the task's shell alone (scancel --batch) while the tool
# is in the first file, which then completes: it is converted, so the task
# logs, counts and records it, and stops before the next.
started=$SECONDS LOOKS=0
make_inputs in4 400 402
mv in4/f-0400.raw "$TMP/content-400"
mkfifo in4/f-0400.raw
feed_pipe in4 400 go
job=$(sbatch --parsable --array=0-0 "$SBATCH_SCRIPT" in4 out4 | cut -d';' -f1)
deadline=$((SECONDS + 60))
until [[ -e $TMP/open-400 ]]; do
    (( SECONDS < deadline )) || fail "the task did not reach its pipe in 60 s"
    sleep 0.1
done
sleep 0.5
scancel --batch --signal=TERM "$job"
sleep 0.5
touch "$TMP/go-400"
wait_job "$job" out4 in4.expected
for pid in "${writer_pids[@]}"; do wait "$pid" || fail "a pipe's writer failed"; done
writer_pids=()
rm in4/f-0400.raw && mv "$TMP/content-400" in4/f-0400.raw
log=convert-campaign-${job}_0.log
grep -qx 'task 0 (1 of 1) cancelled: 1 files, 1 converted, 0 already there, 0 failed, 0 interrupted' "$log" &&
    grep -qx 'converted: in4/f-0400.raw' "$log" ||
    { cat "$log" >&2; fail "the task's log does not count the file it completed after the signal"; }
[[ $(on_disk out4) == f-0400.raw && $(recorded out4) == f-0400.raw ]] ||
    fail "out4 and its done list do not hold exactly the one file converted: $(on_disk out4) / $(recorded out4)"
cmp -s out4/f-0400.raw in4.expected/f-0400.raw || fail "out4/f-0400.raw is not the exact conversion"
say "4. SIGTERM to the shell alone while the tool completes its file: logged, counted and recorded: $((SECONDS - started)) s"

# 5. The flush fails (a `sync` first on PATH that notes its arguments and
# fails): nothing may be recorded, so the next submission converts again.
started=$SECONDS LOOKS=0
make_inputs in5 500 502
mkdir "$TMP/failing-sync"
printf '#!/bin/sh\necho "$*" >> %s/sync-args\nexit 1\n' "$TMP" > "$TMP/failing-sync/sync"
chmod +x "$TMP/failing-sync/sync"
job=$(PATH=$TMP/failing-sync:$PATH sbatch --parsable --array=0-0 "$SBATCH_SCRIPT" in5 out5 | cut -d';' -f1)
wait_job "$job" out5 in5.expected
[[ $(task_states "$job") == '0 FAILED 1:0' ]] || fail "the task whose sync failed did not fail: $(task_states "$job")"
[[ $(cat "$TMP/sync-args") == '-f out5' ]] || fail "the task did not run sync -f out5 once: $(cat "$TMP/sync-args")"
log=convert-campaign-${job}_0.log
grep -qx 'error: sync -f out5 failed: the 3 files converted are not recorded as done and will be converted again' "$log" ||
    { cat "$log" >&2; fail "the task's log does not report the failed sync"; }
[[ -z $(recorded out5) ]] || fail "a task whose sync failed recorded: $(recorded out5)"
job2=$(submit in5 out5)
wait_job "$job2" out5 in5.expected
[[ $(logs_of "$job2" | grep -c '^converted: ') == 3 && $(recorded out5) == "$(on_disk out5)" ]] ||
    fail "the next submission did not convert and record the 3 files again"
all_exact out5 in5.expected
say "5. a failed sync -f: nothing recorded, task FAILED 1:0, the next submission converts the 3 files again: $((SECONDS - started)) s"
say "PASS"
