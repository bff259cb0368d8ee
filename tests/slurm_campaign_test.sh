#!/usr/bin/env bash
# Runs contrib/slurm/convert-campaign.sbatch, a wrapper around
# `wavedemote -r --update --share=K/N`, on a real single-node Slurm cluster
# that this script starts (munged, slurmctld, slurmd, all under a temporary
# folder, as root) and stops again by process id:
#   1. a campaign of 300 files in nested folders (the same names in each)
#      over an array that starts at 1 with a step of 2: each task's share
#      K/4 from the array's numbering, every file converted by exactly one
#      task, every output exact; each log a header first, the tool's
#      summary, and "done" last;
#   2. a campaign cancelled with scancel while every task's tool is inside
#      a file (held there with SIGSTOP, which Slurm's SIGCONT before its
#      SIGTERM ends): no look at DST finds an incomplete
#      output, no temporary is left, each log ends with its tool's summary
#      ("N interrupted") and "cancelled (SIGTERM)", and the outputs on disk
#      are exactly the ones the summaries count; submitted again, it
#      converts exactly the missing files, counts the others up to date and
#      leaves them untouched;
#   3. a resubmission while the first run's tasks are held inside files:
#      the second converts everything that is missing; the first, let go,
#      counts what the second made meanwhile as up to date, so that every
#      file is converted by exactly one run, and all end with status 0;
#   4. bad inputs (a converted file, a dangling link, a FIFO, which must not
#      be opened) among good ones: the tasks that hold them fail with 1,
#      name them, the others complete, every good file is exact; an array
#      that is not a range, and a missing SRC, fail every task;
#   5. SIGTERM, then SIGINT, to a task's shell alone while its tool is
#      inside a file: the shell passes it on, the tool stops with its
#      summary and the task logs "cancelled" and exits with 128 + signal;
#   6. a cancel while the tool is starting: the log still has its header
#      first and its "cancelled" line last, and nothing is converted.
# The tool is run through a wrapper (the script's WAVEDEMOTE) that notes its
# process id, and with WAVEDEMOTE_TEST_HOLD=1 stops itself before it becomes
# the tool; tasks get one CPU, so the tool runs at -j 1.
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
held_pids=()
cleanup() {
    local pid
    # Tools this script stopped go on, so that their jobs can end.
    for pid in "${held_pids[@]}"; do kill -CONT "$pid" 2> /dev/null || true; done
    if [[ -n ${SLURM_CONF:-} ]] && kill -0 "${daemon_pids[1]:-0}" 2> /dev/null; then
        # Jobs of a failed check first, so that slurmd has no task left.
        scancel --quiet $(squeue -h -o %F | sort -u) 2> /dev/null || true
        for _ in $(seq 100); do [[ -z $(squeue -h 2> /dev/null) ]] && break; sleep 0.1; done
    fi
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
# Eight CPUs whatever the machine has, so that two arrays of four tasks of
# one CPU run at once.
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=10
MinJobAge=600
InactiveLimit=0
NodeName=node1 NodeAddr=127.0.0.1 NodeHostname=$(hostname -s) CPUs=8 State=UNKNOWN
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

# ---- inputs and looks ---------------------------------------------------------
# make_tree DIR COUNT BYTES FOLDER...: in each FOLDER below DIR the files
# f-00.raw ... (COUNT of them, the same names in every folder), each the
# sample with its own slice of random data appended (up to BYTES), and their
# expected conversions at the same paths below DIR.expected.
SEQ=0
make_tree() {
    local dir=$1 count=$2 bytes=$3 folder i name len off
    shift 3
    for folder in "$@"; do
        mkdir -p "$dir/$folder" "$dir.expected/$folder"
        for (( i = 0; i < count; i++ )); do
            printf -v name 'f-%02d.raw' "$i"
            SEQ=$((SEQ + 1))
            len=$(( bytes > 65536 ? bytes - SEQ * 13 : (SEQ * 7919) % bytes ))
            off=$(( SEQ % 4096 ))
            head -c $((off + len)) "$TMP/random" | tail -c "$len" > "$TMP/data"
            cat "$SAMPLE" "$TMP/data" > "$dir/$folder/$name"
            cat "$EXPECTED" "$TMP/data" > "$dir.expected/$folder/$name"
        done
    done
}

# names_in DIR: the files and links below DIR, relative, sorted.
names_in() { (cd "$1" 2> /dev/null && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort); }

# One look at OUTDIR: every expected output there is complete and exact.
LOOKS=0
look() {
    local outdir=$1 expected=$2 name
    LOOKS=$((LOOKS + 1))
    while IFS= read -r name; do
        if [[ -e $outdir/$name ]]; then
            cmp -s "$outdir/$name" "$expected/$name" ||
                fail "look $LOOKS: $outdir/$name is there but is not the complete conversion"
        fi
    done < <(names_in "$expected")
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
state_of() { task_states "$1" | awk -v t="$2" '$1 == t { print $2, $3 }'; }

# all_exact DIR EXPECTED: DIR holds exactly the files of EXPECTED, each exact.
all_exact() {
    local outdir=$1 expected=$2 name
    diff <(names_in "$expected") <(names_in "$outdir") > "$TMP/names.diff" ||
        { cat "$TMP/names.diff" >&2; fail "$outdir does not hold exactly the expected files (< missing, > extra)"; }
    while IFS= read -r name; do
        cmp -s "$outdir/$name" "$expected/$name" || fail "$outdir/$name is not the exact conversion"
    done < <(names_in "$expected")
}
no_temporaries() {
    [[ -z $(find "$1" -name '.wavedemote-*' 2> /dev/null) ]] ||
        fail "$1 holds the tool's temporaries: $(find "$1" -name '.wavedemote-*' | head -n 3)"
}

log_of() { echo "convert-campaign-$1_$2.log"; }
# summary_of LOG: the tool's summary line, which must be there once.
summary_of() {
    local lines
    lines=$(grep -E '^[0-9]+ converted, [0-9]+ up to date, [0-9]+ failed(, [0-9]+ interrupted)?$' "$1" || true)
    [[ -n $lines && $lines != *$'\n'* ]] || { cat "$1" >&2; fail "$1 does not hold the tool's summary once"; }
    echo "$lines"
}
# count_of LOG WHAT: the number before WHAT (converted, up to date, failed,
# interrupted) in the tool's summary; 0 when it has no such part.
count_of() {
    local summary
    summary=$(summary_of "$1")
    [[ $summary =~ ([0-9]+)\ $2 ]] && echo "${BASH_REMATCH[1]}" || echo 0
}
# sum_of JOB WHAT TASK...: count_of summed over the tasks' logs.
sum_of() {
    local job=$1 what=$2 task sum=0
    shift 2
    for task; do sum=$(( sum + $(count_of "$(log_of "$job" "$task")" "$what") )); done
    echo "$sum"
}
# header_and_end JOB TASK SHARE SRC DST END: the log's first and last lines.
header_and_end() {
    local log
    log=$(log_of "$1" "$2")
    [[ $(head -n 1 "$log") == "task $2, share $3, on $(hostname): $4 into $5" ]] ||
        { cat "$log" >&2; fail "$log does not begin with the task's header (share $3)"; }
    [[ $(tail -n 1 "$log") == "task $2, share $3: $6" ]] ||
        { cat "$log" >&2; fail "$log does not end with \"$6\""; }
}

# ---- holding a tool inside a file -------------------------------------------------
stopped() { local state; read -r _ _ state _ 2> /dev/null < "/proc/$1/stat" && [[ $state == T ]]; }
# in_flight PID DIR: PID holds a temporary output below DIR open: a
# .wavedemote-*.tmp file, or an unnamed one (shown as deleted).
in_flight() {
    local fd target
    for fd in /proc/$1/fd/*; do
        [[ ${fd##*/} -gt 2 && -f $fd ]] || continue
        target=$(readlink "$fd" 2> /dev/null) || continue
        [[ $target == "$2"/* && ( ${target##*/} == .wavedemote-*.tmp || $target == *' (deleted)' ) ]] && return 0
    done
    return 1
}
# outputs_in DIR: how many outputs DIR holds, temporaries not counted.
outputs_in() { { find "$1" \( -type f -o -type l \) ! -name '.wavedemote-*' 2> /dev/null || true; } | wc -l; }
# hold_in_file JOB TASK DST AFTER: waits for the task's tool, which its
# wrapper stopped before it started, lets it go on and stops it again
# (SIGSTOP) once it has made AFTER outputs and holds a temporary output
# below DST. Every other task must be stopped meanwhile, so that the
# outputs that appear are this one's. Adds the pid to held_pids.
hold_in_file() {
    local pidfile=$TMP/pids/$1_$2 dst pid base deadline=$((SECONDS + 60))
    dst=$(realpath -m "$3")
    base=$(outputs_in "$dst")
    until [[ -s $pidfile ]]; do
        (( SECONDS < deadline )) || fail "task $2 of job $1 did not start its tool in 60 s"
        sleep 0.05
    done
    pid=$(cat "$pidfile")
    held_pids+=("$pid")
    until stopped "$pid"; do
        (( SECONDS < deadline )) || fail "the wrapper of task $2 of job $1 did not stop"
        sleep 0.01
    done
    while :; do
        kill -CONT "$pid"
        until (( $(outputs_in "$dst") >= base + $4 )) && in_flight "$pid" "$dst"; do
            kill -0 "$pid" 2> /dev/null || fail "task $2's tool ended before it could be held inside a file"
            (( SECONDS < deadline )) || fail "task $2's tool was not seen inside a file in 60 s"
        done
        kill -STOP "$pid"
        until stopped "$pid"; do sleep 0.01; done
        ! in_flight "$pid" "$dst" || return 0
    done
}
# signalled PID SIGNUM: until the stopped PID has that signal pending, or
# runs again (Slurm may send SIGCONT with it).
signalled() {
    local key value deadline=$((SECONDS + 30))
    while stopped "$1"; do
        while read -r key value; do
            if [[ $key == SigPnd: || $key == ShdPnd: ]] && (( (16#$value >> ($2 - 1)) & 1 )); then return 0; fi
        done < "/proc/$1/status"
        (( SECONDS < deadline )) || fail "process $1 did not get signal $2 in 30 s"
        sleep 0.05
    done
}
let_go() {
    local pid
    for pid in "${held_pids[@]}"; do kill -CONT "$pid" 2> /dev/null || true; done
    held_pids=()
}

# The script is a wrapper around the tree mode: say so at once if it is missing.
mkdir "$TMP/probe-src"
probe=$("$BINARY" -r -q "$TMP/probe-src" "$TMP/probe-dst" 2>&1) ||
    fail "this build refuses the tree mode: ${probe##*$'\n'}"

start_cluster
say "single-node cluster up: munged, slurmctld, slurmd (pids ${daemon_pids[*]})"
mkdir "$TMP/work" "$TMP/pids" && cd "$TMP/work"
head -c $(( (8 << 20) + 8192 )) /dev/urandom > "$TMP/random"
# The tool as the script runs it: notes its pid; held, stops before it
# becomes the tool.
cat > "$TMP/tool" <<END
#!/bin/bash
echo \$\$ > "$TMP/pids/\${SLURM_ARRAY_JOB_ID:-\${SLURM_JOB_ID:-0}}_\${SLURM_ARRAY_TASK_ID:-0}"
[[ -z \${WAVEDEMOTE_TEST_HOLD:-} ]] || kill -STOP \$\$
exec "$BINARY" "\$@"
END
chmod +x "$TMP/tool"
export WAVEDEMOTE=$TMP/tool
submit() { sbatch --parsable "$@" | cut -d';' -f1; }

# 1. 300 files over an array 1, 3, 5, 7: shares 0/4 to 3/4.
started=$SECONDS LOOKS=0
make_tree in1 100 65536 a b c/deeper
job=$(submit --array=1-7:2 "$SBATCH_SCRIPT" in1 out1)
wait_job "$job" out1 in1.expected
[[ $(task_states "$job") == $'1 COMPLETED 0:0\n3 COMPLETED 0:0\n5 COMPLETED 0:0\n7 COMPLETED 0:0' ]] ||
    fail "not every task completed with status 0: $(task_states "$job")"
all_exact out1 in1.expected
for task in 1 3 5 7; do
    header_and_end "$job" "$task" "$(( (task - 1) / 2 ))/4" in1 out1 done
    log=$(log_of "$job" "$task")
    [[ $(summary_of "$log") =~ ^[1-9][0-9]*\ converted,\ 0\ up\ to\ date,\ 0\ failed$ ]] ||
        fail "task $task's summary is not of some files converted and nothing else: $(summary_of "$log")"
done
[[ $(sum_of "$job" converted 1 3 5 7) == 300 ]] ||
    fail "the tasks converted $(sum_of "$job" converted 1 3 5 7) files between them, not each of the 300 once"
no_temporaries out1
say "1. 300 files over the array 1-7:2, shares 0/4 to 3/4, each file converted once, all exact: $((SECONDS - started)) s, $LOOKS looks"

# 2. Cancelled while every task's tool is inside a file, then submitted again.
started=$SECONDS LOOKS=0
make_tree in2 24 $((8 << 20)) x y
job=$(WAVEDEMOTE_TEST_HOLD=1 submit --array=0-3 --cpus-per-task=1 "$SBATCH_SCRIPT" in2 out2)
for task in 0 1 2 3; do hold_in_file "$job" "$task" out2 2; look out2 in2.expected; done
scancel "$job"
for pid in "${held_pids[@]}"; do signalled "$pid" 15; done
let_go
wait_job "$job" out2 in2.expected
[[ $(task_states "$job" | awk '{print $2}' | sort -u) == CANCELLED ]] ||
    fail "the tasks were not cancelled: $(task_states "$job")"
for task in 0 1 2 3; do
    header_and_end "$job" "$task" "$task/4" in2 out2 "cancelled (SIGTERM): the tool ended with status 143"
    # Slurm sends SIGCONT before SIGTERM, so the tool may finish its file
    # first: N may be 0.
    [[ $(summary_of "$(log_of "$job" "$task")") =~ ^[0-9]+\ converted,\ 0\ up\ to\ date,\ 0\ failed,\ [0-9]+\ interrupted$ ]] ||
        fail "task $task's summary is not that of a signal: $(summary_of "$(log_of "$job" "$task")")"
done
no_temporaries out2
first=$(names_in out2 | wc -l)
[[ $(sum_of "$job" converted 0 1 2 3) == "$first" ]] ||
    fail "the cancelled tasks count $(sum_of "$job" converted 0 1 2 3) converted, but $first outputs are there"
(( first >= 8 && first < 48 )) || fail "the cancelled campaign converted $first files, not 2 or more a task and not all"
(cd out2 && names_in . | xargs -r -d '\n' stat -c '%n %i %Y') > "$TMP/first-outputs"
job2=$(submit --array=0-3 --cpus-per-task=1 "$SBATCH_SCRIPT" in2 out2)
wait_job "$job2" out2 in2.expected
[[ $(task_states "$job2" | awk '{print $2, $3}' | sort -u) == "COMPLETED 0:0" ]] ||
    fail "not every task of the second run completed with status 0: $(task_states "$job2")"
[[ $(sum_of "$job2" converted 0 1 2 3) == $((48 - first)) && $(sum_of "$job2" "up to date" 0 1 2 3) == "$first" ]] ||
    fail "the second run did not convert exactly the $((48 - first)) missing files and count the $first others up to date"
diff "$TMP/first-outputs" <(cd out2 && cut -d' ' -f1 "$TMP/first-outputs" | xargs -d '\n' stat -c '%n %i %Y') > /dev/null ||
    fail "the second run touched outputs of the first"
all_exact out2 in2.expected
no_temporaries out2
say "2. cancelled with each task's tool inside a file: $first outputs, all exact, as counted; submitted again: the other $((48 - first)) converted: $((SECONDS - started)) s, $LOOKS looks"

# 3. Submitted again while the first run's tasks are inside their files.
started=$SECONDS LOOKS=0
jobA=$(WAVEDEMOTE_TEST_HOLD=1 submit --array=0-3 --cpus-per-task=1 "$SBATCH_SCRIPT" in2 out3)
for task in 0 1 2 3; do hold_in_file "$jobA" "$task" out3 1; done
jobB=$(submit --array=0-3 --cpus-per-task=1 "$SBATCH_SCRIPT" in2 out3)
wait_job "$jobB" out3 in2.expected
[[ $(task_states "$jobB" | awk '{print $2, $3}' | sort -u) == "COMPLETED 0:0" ]] ||
    fail "not every task of the second run completed with status 0: $(task_states "$jobB")"
let_go
wait_job "$jobA" out3 in2.expected
[[ $(task_states "$jobA" | awk '{print $2, $3}' | sort -u) == "COMPLETED 0:0" ]] ||
    fail "not every task of the first run completed with status 0 after the second: $(task_states "$jobA")"
for task in 0 1 2 3; do
    (( $(count_of "$(log_of "$jobA" "$task")" "up to date") >= 1 )) ||
        fail "task $task of the first run does not count as up to date the file the second made while it was in it"
done
[[ $(( $(sum_of "$jobA" converted 0 1 2 3) + $(sum_of "$jobB" converted 0 1 2 3) )) == 48 ]] ||
    fail "the two runs converted $(sum_of "$jobA" converted 0 1 2 3) + $(sum_of "$jobB" converted 0 1 2 3) files, not each of the 48 once"
all_exact out3 in2.expected
no_temporaries out3
say "3. a resubmission while the first run is inside its files: $(sum_of "$jobA" converted 0 1 2 3) + $(sum_of "$jobB" converted 0 1 2 3) converted, each file once, all exact: $((SECONDS - started)) s, $LOOKS looks"

# 4. Bad inputs among good ones; a bad array; a missing SRC.
started=$SECONDS LOOKS=0
make_tree in4 20 65536 ok1 ok2
mkdir in4/bad
cp in4.expected/ok1/f-00.raw in4/bad/converted.raw
ln -s ../nowhere.raw in4/bad/dangling.raw
mkfifo in4/bad/pipe.raw
job=$(submit --array=0-3 "$SBATCH_SCRIPT" in4 out4)
wait_job "$job" out4 in4.expected  # a FIFO opened would hold its task here
for task in 0 1 2 3; do
    if (( $(count_of "$(log_of "$job" "$task")" failed) > 0 )); then
        [[ $(state_of "$job" "$task") == "FAILED 1:0" ]] || fail "task $task failed files but ended $(state_of "$job" "$task")"
        header_and_end "$job" "$task" "$task/4" in4 out4 "failed: some files were not converted (the lines above)"
    else
        [[ $(state_of "$job" "$task") == "COMPLETED 0:0" ]] || fail "task $task ended $(state_of "$job" "$task")"
        header_and_end "$job" "$task" "$task/4" in4 out4 done
    fi
done
[[ $(sum_of "$job" failed 0 1 2 3) == 3 ]] || fail "the tasks count $(sum_of "$job" failed 0 1 2 3) failures, not 3"
for bad in converted dangling pipe; do
    cat $(for t in 0 1 2 3; do log_of "$job" "$t"; done) | grep -qF "in4/bad/$bad.raw" ||
        fail "no log names in4/bad/$bad.raw"
done
all_exact out4 in4.expected
job=$(submit --array=0,1,5 "$SBATCH_SCRIPT" in4 out4b)
wait_job "$job" out4 in4.expected
[[ $(task_states "$job" | awk '{print $2, $3}' | sort -u) == "FAILED 2:0" ]] ||
    fail "the tasks of an array that is not a range did not fail with 2: $(task_states "$job")"
grep -qx 'error: the array must be a range such as --array=0-15, 1-64:3 or 0-15%4' "$(log_of "$job" 5)" ||
    fail "task 5 of an array that is not a range does not say so"
[[ ! -e out4b ]] || fail "an array that is not a range made its DST"
job=$(submit --array=0-0 "$SBATCH_SCRIPT" no-such-folder out4c)
wait_job "$job" out4 in4.expected
[[ $(state_of "$job" 0) == "FAILED 1:0" ]] || fail "a missing SRC did not fail its task with 1: $(state_of "$job" 0)"
say "4. a converted file, a dangling link and a FIFO among 40 files: named, their tasks FAILED 1:0, the 40 exact; an array that is not a range and a missing SRC fail: $((SECONDS - started)) s"

# 5. SIGTERM, then SIGINT, to a task's shell alone while its tool is inside
# a file: passed on to the tool, which stops.
started=$SECONDS
make_tree in5 12 $((8 << 20)) z
for signal in TERM:15 INT:2; do
    name=${signal%:*} number=${signal#*:} out=out5-${signal%:*}
    job=$(WAVEDEMOTE_TEST_HOLD=1 submit --array=0-0 --cpus-per-task=1 "$SBATCH_SCRIPT" in5 "$out")
    hold_in_file "$job" 0 "$out" 1
    scancel --batch --signal="$name" "$job"
    signalled "${held_pids[0]}" "$number"
    let_go
    wait_job "$job" "$out" in5.expected
    header_and_end "$job" 0 0/1 in5 "$out" "cancelled (SIG$name): the tool ended with status $((128 + number))"
    [[ $(summary_of "$(log_of "$job" 0)") =~ ,\ [1-9][0-9]*\ interrupted$ ]] ||
        fail "SIG$name to the shell: the tool's summary counts nothing interrupted"
    [[ $(state_of "$job" 0) == "FAILED $((128 + number)):0" ]] ||
        fail "SIG$name to the shell: the task ended $(state_of "$job" 0)"
    [[ $(count_of "$(log_of "$job" 0)" converted) == $(names_in "$out" | wc -l) ]] ||
        fail "SIG$name to the shell: the outputs there are not the ones the summary counts"
    no_temporaries "$out"
done
say "5. SIGTERM and SIGINT to the shell alone, passed on: the tool stops inside its file, the task logs it and ends with 143 and 130: $((SECONDS - started)) s"

# 6. Cancelled while the tool is starting.
started=$SECONDS
job=$(WAVEDEMOTE_TEST_HOLD=1 submit --array=0-0 "$SBATCH_SCRIPT" in5 out6)
pidfile=$TMP/pids/${job}_0
deadline=$((SECONDS + 60))
until [[ -s $pidfile ]] && stopped "$(cat "$pidfile")"; do
    (( SECONDS < deadline )) || fail "the task did not start its tool in 60 s"
    sleep 0.05
done
held_pids=("$(cat "$pidfile")")
scancel "$job"
signalled "${held_pids[0]}" 15
let_go
wait_job "$job" out6 in5.expected
[[ $(state_of "$job" 0) == CANCELLED* ]] ||
    fail "the task cancelled at start-up ended $(state_of "$job" 0)"
header_and_end "$job" 0 0/1 in5 out6 "cancelled (SIGTERM): the tool ended with status 143"
[[ -z $(names_in out6) ]] || fail "a task cancelled before its tool ran converted files"
say "6. cancelled while the tool starts: the header first, \"cancelled\" last, nothing converted: $((SECONDS - started)) s"
say "PASS"
