#!/usr/bin/env bash
# Power cuts at random moments of tree runs, on ext4 and on XFS.
#
# DST's file system lives in a loop device with direct I/O on, whose
# backing file lies on an XFS image (itself loop-mounted). A write the loop
# driver completes is then in the backing file, and `cp --reflink=always` of
# that file at any moment freezes exactly what had reached the device, as a
# power cut would: what is still in DST's page cache is lost. The frozen
# copy is mounted on a fresh loop device (journal or log recovery runs at
# mount), `wavedemote -r --update SRC DST` runs on it, and every output must
# then be the reference conversion (the two-path form's), byte for byte.
#
# Each file system gets --moments moments (default 10), fewer if they do not
# fit in --budget seconds (default 60; at least 3 run), taking turns among:
#   single      `-r -j 1 SRC DST` into an empty DST (one worker, whose
#               batches of 64 and 128 files are flushed beside the next);
#   resubmitted the same, and `-r --update SRC DST` started at a random
#               moment while the first runs;
#   replace     two `-r --update` runs at once over a DST that holds every
#               output, complete and flushed, older than its input: both
#               convert again and commit over the complete files.
# At every cut, before the update run, the frozen DST must hold no output
# that is not the exact conversion, and nothing but outputs and the tool's
# temporaries (.wavedemote-PID-HEX.tmp). A file complete before the cut is
# never lost: in `replace` every output must still be there, and where the
# runs had all ended before the cut, so must every output of theirs. The
# update run must count as up to date exactly the outputs it finds that are
# not older than their input, and convert the rest.
#
# --self-test checks the harness itself with stand-ins for the tree mode,
# small shell loops over the two-path form: one that writes a temporary,
# flushes it (sync FILE), renames it and flushes the folder must pass every
# moment, and a cut just after its run; one that leaves out the file's
# flush must be caught at some moment on each file system, and one that
# leaves out the folder's flush by a cut just after its run, or the harness
# could not fail.
#
# Root only. Exits with 77 (skipped) without root, loop devices, mkfs.xfs,
# mkfs.ext4 or reflink copies, except under CI=true, where that fails.
#
# Usage: tests/power_cut_test.sh [--self-test] [--moments N] [--budget S]
#            [--seed N] [--work DIR] WAVEDEMOTE_BINARY SOURCE_DIR
#   --work DIR  where the images and the trees go (default /var/tmp); a
#               folder is made in it and removed at the end
set -euo pipefail

SELF_TEST=0 MOMENTS=10 BUDGET=60 SEED=$$ WORK_BASE=/var/tmp
while [[ ${1:-} == --* ]]; do
    case $1 in
    --self-test) SELF_TEST=1; shift ;;
    --moments) MOMENTS=$2; shift 2 ;;
    --budget) BUDGET=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --work) WORK_BASE=$2; shift 2 ;;
    *) echo "power-cut test: unknown option $1" >&2; exit 2 ;;
    esac
done
[[ $# -eq 2 ]] || { echo "usage: $0 [--self-test] [--moments N] [--budget S] [--seed N] [--work DIR] BINARY SOURCE_DIR" >&2; exit 2; }
BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SOURCE=$(cd "$2" && pwd)
SAMPLE=$SOURCE/examples/transient.raw
RANDOM=$SEED

say() { echo "power-cut test: $*"; }
fail() { echo "power-cut test: FAIL: $*" >&2; exit 1; }
skip() {
    if [[ ${CI:-} == true ]]; then fail "cannot run under CI: $*"; fi
    echo "power-cut test: SKIP: $*"
    exit 77
}

[[ $(id -u) -eq 0 ]] || skip "loop devices and mounts need root"
for command in losetup mkfs.xfs mkfs.ext4 mount umount; do
    command -v "$command" > /dev/null || skip "$command not found (Debian packages mount, xfsprogs, e2fsprogs)"
done
[[ -e /dev/loop-control ]] || skip "no /dev/loop-control: the kernel has no loop devices"

WORK=$(mktemp -d "$WORK_BASE/wavedemote-power-cut.XXXXXX")
# What is to be taken down, newest last: "mount DIR" and "loop DEVICE".
HELD=() RUN_PIDS=()
cleanup() {
    local i pid what
    # A run's subshell and the command it runs.
    for pid in "${RUN_PIDS[@]}"; do
        pkill -TERM -P "$pid" 2> /dev/null || true
        kill "$pid" 2> /dev/null || true
        wait "$pid" 2> /dev/null || true
    done
    for (( i = ${#HELD[@]} - 1; i >= 0; i-- )); do
        what=${HELD[i]}
        case $what in
        mount\ *) umount "${what#mount }" || echo "power-cut test: could not unmount ${what#mount }" >&2 ;;
        loop\ *) losetup -d "${what#loop }" || echo "power-cut test: could not detach ${what#loop }" >&2 ;;
        esac
    done
    # Never into a file system that is still mounted.
    rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

hold() { HELD+=("$1"); }
release() {  # release WHAT: takes it down and forgets it
    local i
    case $1 in
    mount\ *) umount "${1#mount }" || return 1 ;;
    loop\ *) losetup -d "${1#loop }" || return 1 ;;
    esac
    for i in "${!HELD[@]}"; do [[ ${HELD[i]} != "$1" ]] || unset 'HELD[i]'; done
    HELD=("${HELD[@]}")
}
# attach IMAGE [losetup options]: prints the loop device.
attach() {
    local image=$1 loop
    shift
    loop=$(losetup --find --show "$@" "$image") || return 1
    echo "$loop"
}
mount_at() {  # mount_at DEVICE DIR [options]
    mkdir -p "$2"
    mount ${3:+-o "$3"} "$1" "$2" || return 1
    hold "mount $2"
}
unmount() { release "mount $1"; }
detach() { release "loop $1"; }

if (( ! SELF_TEST )); then
    mkdir "$WORK/probe-src"
    probe=$("$BINARY" -r -q "$WORK/probe-src" "$WORK/probe-dst" 2>&1) ||
        fail "this build refuses the tree mode: ${probe##*$'\n'} (--self-test runs the harness with stand-ins)"
fi

# The XFS that holds DST's backing files, with reflink copies.
truncate -s 3G "$WORK/outer.img"
mkfs.xfs -q -m reflink=1 "$WORK/outer.img" > /dev/null 2>&1 || skip "mkfs.xfs -m reflink=1 failed"
outer_loop=$(attach "$WORK/outer.img") || skip "no free loop device"
hold "loop $outer_loop"
mount_at "$outer_loop" "$WORK/outer" || skip "cannot mount an XFS image"
OUTER=$WORK/outer
: > "$OUTER/probe" && cp --reflink=always "$OUTER/probe" "$OUTER/probe.copy" 2> /dev/null ||
    skip "cp --reflink=always does not work on the XFS image"
rm -f "$OUTER/probe" "$OUTER/probe.copy"

# ---- inputs and references --------------------------------------------------
# 300 small files in 6 folders, the same 50 names in each (one folder one
# level deeper), and 4 of 8 MiB: the sample's header and random data.
SRC=$WORK/src REF=$WORK/ref
head -c $((8 << 20)) /dev/urandom > "$WORK/random"
mkdir -p "$SRC/big"
for d in a b c d e/deeper f; do
    mkdir -p "$SRC/$d"
    for (( i = 0; i < 50; i++ )); do
        printf -v name 'f-%02d.raw' "$i"
        { cat "$SAMPLE"; head -c $(( RANDOM % 65536 )) "$WORK/random"; } > "$SRC/$d/$name"
    done
done
for i in 0 1 2 3; do
    { cat "$SAMPLE"; tail -c $(( (8 << 20) - i * 4099 )) "$WORK/random"; } > "$SRC/big/b-$i.raw"
done
(cd "$SRC" && find . -name '*.raw' -printf '%P\n' | LC_ALL=C sort) > "$WORK/names"
TOTAL=$(wc -l < "$WORK/names")
while IFS= read -r rel; do
    mkdir -p "$REF/$(dirname "$rel")"
    "$BINARY" "$SRC/$rel" "$REF/$rel" > /dev/null || fail "the two-path form did not convert $SRC/$rel"
done < "$WORK/names"
say "$TOTAL inputs, $(du -sm "$SRC" | cut -f1) MiB; references made with the two-path form; seed $SEED"

# ---- the command under test ---------------------------------------------------
# standin_tree FLUSH [-r] [--update] [-q] [-j N] SRC DST: the tree mode as a
# loop of the two-path form. FLUSH "yes" flushes each temporary before its
# rename and the folder after it (and every folder it makes); "no-file"
# and "no-folder" leave out the one or the other (planted faults).
standin_tree() {
    local flush=$1 update= src dst rel in out dir tmp n=0 converted=0 uptodate=0 failed=0
    shift
    while [[ $1 == -* ]]; do
        case $1 in --update) update=1 ;; -j) shift ;; esac
        shift
    done
    src=$1 dst=$2
    while IFS= read -r rel; do
        in=$src/$rel out=$dst/$rel dir=$(dirname "$dst/$rel")
        if [[ -n $update && -e $out && ! $out -ot $in ]]; then uptodate=$((uptodate + 1)); continue; fi
        if [[ ! -d $dir ]]; then
            mkdir -p "$dir"
            local up=$dir
            while [[ $up != "$(dirname "$dst")" ]]; do up=$(dirname "$up"); sync "$up"; done
        fi
        tmp=$dir/.wavedemote-$BASHPID-$((n++)).tmp
        if "$BINARY" "$in" "$tmp" > /dev/null && { [[ $flush == no-file ]] || sync "$tmp"; } &&
            mv -f "$tmp" "$out" && { [[ $flush == no-folder ]] || sync "$dir"; }; then
            converted=$((converted + 1))
        else
            rm -f "$tmp"
            failed=$((failed + 1))
        fi
    done < <(cd "$src" && find . -name '*.raw' -printf '%P\n')
    echo "$converted converted, $uptodate up to date, $failed failed"
    (( failed == 0 ))
}
TREE_FLUSH=yes CUT_AFTER_END=0
tree() {
    if (( SELF_TEST )); then standin_tree "$TREE_FLUSH" "$@"; else "$BINARY" "$@"; fi
}

# ---- one moment ---------------------------------------------------------------
# summary_of LOG: the summary line, the last line of a run's standard output.
summary_of() { tail -n 1 "$1"; }

# start_run NAME ARGS...: a run of the tree command in the background; its
# output in $WORK/NAME.log, its status in $WORK/NAME.rc once it has ended.
start_run() {
    local name=$1
    shift
    rm -f "$WORK/$name.rc"
    ( status=0; tree "$@" > "$WORK/$name.log" 2>&1 || status=$?; echo "$status" > "$WORK/$name.rc" ) &
    RUN_PIDS+=($!)
}
wait_runs() {
    local pid
    for pid in "${RUN_PIDS[@]}"; do wait "$pid" || true; done
    RUN_PIDS=()
}

# check_frozen DST SCENARIO ENDED: the frozen DST before the update run.
# Prints one line per fault and fails if there is any; prints, on the last
# line, the number of outputs present and of those not older than IN.
check_frozen() {
    local dst=$1 scenario=$2 ended=$3 rel present=0 fresh=0 faults=0 extra
    while IFS= read -r rel; do
        if [[ -e $dst/$rel || -L $dst/$rel ]]; then
            present=$((present + 1))
            if ! cmp -s "$dst/$rel" "$REF/$rel"; then
                echo "DST/$rel is there but is not the conversion ($(stat -c %s "$dst/$rel" 2> /dev/null || echo '?') bytes of $(stat -c %s "$REF/$rel"))"
                faults=$((faults + 1))
            fi
            [[ $dst/$rel -ot $SRC/$rel ]] || fresh=$((fresh + 1))
        elif [[ $scenario == replace ]]; then
            echo "DST/$rel, complete and flushed before the runs began, is gone"
            faults=$((faults + 1))
        elif [[ $ended == yes ]]; then
            echo "DST/$rel is gone, though every run had ended before the cut"
            faults=$((faults + 1))
        fi
    done < "$WORK/names"
    extra=$(cd "$dst" 2> /dev/null && find . \( -type f -o -type l \) -printf '%P\n' |
        grep -vxFf "$WORK/names" | grep -vE '(^|/)\.wavedemote-[0-9]+-[0-9a-f]+\.tmp$' | head -n 3) || true
    if [[ -n $extra ]]; then
        echo "DST holds files that are neither outputs nor temporaries: $(echo $extra)"
        faults=$((faults + 1))
    fi
    echo "$present $fresh"
    (( faults == 0 ))
}

# check_final DST: after the update run, every output exact.
check_final() {
    local dst=$1 rel faults=0
    while IFS= read -r rel; do
        cmp -s "$dst/$rel" "$REF/$rel" 2> /dev/null || {
            echo "after the update run DST/$rel is not the conversion"
            faults=$((faults + 1))
        }
    done < "$WORK/names"
    (( faults == 0 ))
}

# moment FS INDEX SCENARIO: one run cut at a random moment, then checked.
# Prints what it found; fails when a check fails.
moment() {
    local fs=$1 index=$2 scenario=$3 live=$FSDIR/live.img frozen=$FSDIR/frozen.img loop dio
    local delay second= ended=no status_a status_b status_u found present fresh expect
    # Called where errexit is off: each step says when it fails.
    case $scenario in
    replace) cp --reflink=always "$FSDIR/complete.img" "$live" || fail "cannot copy the image" ;;
    *) cp --reflink=always "$FSDIR/empty.img" "$live" || fail "cannot copy the image" ;;
    esac
    loop=$(attach "$live" --direct-io=on) || fail "no free loop device"
    hold "loop $loop"
    dio=$(cat "/sys/block/${loop#/dev/}/loop/dio")
    [[ $dio == 1 ]] || fail "$loop has no direct I/O, so a copy would not be what reached the device"
    mount_at "$loop" "$FSDIR/live" || fail "cannot mount the $fs image"
    # A random moment up to a little past the end of a run.
    delay=$(awk -v r=$RANDOM -v t="$RUN_SECONDS" 'BEGIN { printf "%.3f", 0.02 + r / 32768 * t * 1.15 }')
    case $scenario in
    single) start_run a -r -j 1 -q "$SRC" "$FSDIR/live/dst" ;;
    resubmitted)
        start_run a -r -q "$SRC" "$FSDIR/live/dst"
        second=$(awk -v r=$RANDOM -v d="$delay" 'BEGIN { printf "%.3f", r / 32768 * d }')
        sleep "$second"
        start_run b -r --update -q "$SRC" "$FSDIR/live/dst"
        delay=$(awk -v a="$delay" -v b="$second" 'BEGIN { printf "%.3f", a - b }') ;;
    replace)
        start_run a -r --update -q "$SRC" "$FSDIR/live/dst"
        start_run b -r --update -q "$SRC" "$FSDIR/live/dst" ;;
    esac
    if (( CUT_AFTER_END )); then
        until [[ -e $WORK/a.rc && ( $scenario == single || -e $WORK/b.rc ) ]]; do sleep 0.01; done
        delay=end
    else
        sleep "$delay"
    fi
    if [[ -e $WORK/a.rc && ( $scenario == single || -e $WORK/b.rc ) ]]; then ended=yes; fi
    cp --reflink=always "$live" "$frozen" || fail "the reflink copy failed"
    wait_runs
    status_a=$(cat "$WORK/a.rc")
    # Without --update, an output that the other run made meanwhile is a
    # failure line; with it, it is up to date.
    if [[ $scenario == single || $scenario == replace ]]; then
        [[ $status_a == 0 ]] || { cat "$WORK/a.log" >&2; fail "$fs, moment $index: run A ended with $status_a"; }
    else
        [[ $status_a == 0 || $status_a == 1 ]] || { cat "$WORK/a.log" >&2; fail "$fs, moment $index: run A ended with $status_a"; }
    fi
    if [[ $scenario != single ]]; then
        status_b=$(cat "$WORK/b.rc")
        [[ $status_b == 0 ]] || { cat "$WORK/b.log" >&2; fail "$fs, moment $index: run B (--update) ended with $status_b"; }
    fi
    unmount "$FSDIR/live" && detach "$loop" && rm -f "$live" || fail "cannot take down the live image"

    loop=$(attach "$frozen") || fail "no free loop device"
    hold "loop $loop"
    mount_at "$loop" "$FSDIR/frozen" "$MOUNT_OPTIONS" || fail "$fs, moment $index: the frozen copy does not mount"
    local at=${delay}s
    [[ $delay != end ]] || at="the end"
    local line="$fs moment $index ($scenario${second:+, B at ${second}s}): cut at $at"
    [[ $ended == no || $delay == end ]] || line+=" after the runs ended"
    local faults=0
    found=$(check_frozen "$FSDIR/frozen/dst" "$scenario" "$ended") || faults=1
    read -r present fresh <<< "$(tail -n 1 <<< "$found")"
    line+=": $present of $TOTAL outputs there"
    if (( faults )); then
        say "$line"
        head -n -1 <<< "$found" | head -n 5 | sed 's/^/    /'
    else
        status_u=0
        tree -r --update -q "$SRC" "$FSDIR/frozen/dst" > "$WORK/u.log" 2>&1 || status_u=$?
        expect="$((TOTAL - fresh)) converted, $fresh up to date, 0 failed"
        line+="; update run: $(summary_of "$WORK/u.log")"
        if [[ $status_u != 0 || $(summary_of "$WORK/u.log") != "$expect" ]]; then
            say "$line"
            echo "    the update run ended with $status_u; expected \"$expect\""
            sed 's/^/    /' "$WORK/u.log" | head -n 5
            faults=1
        elif ! found=$(check_final "$FSDIR/frozen/dst"); then
            say "$line"
            head -n 5 <<< "$found" | sed 's/^/    /'
            faults=1
        else
            say "$line; all exact"
        fi
    fi
    unmount "$FSDIR/frozen" && detach "$loop" && rm -f "$frozen" || fail "cannot take down the frozen copy"
    (( faults == 0 ))
}

# ---- each file system -------------------------------------------------------------
SCENARIOS=(single resubmitted replace)
# prepare FS: an empty file system image and one holding every output,
# complete, flushed and older than its input; the seconds of a whole run.
prepare() {
    local fs=$1 loop start
    FSDIR=$OUTER/$fs
    mkdir -p "$FSDIR"
    case $fs in
    ext4)
        truncate -s 256M "$FSDIR/empty.img"
        # 4 KiB blocks, as the direct-I/O loop device's 4 KiB sectors need;
        # 256-byte inodes, whose times have nanoseconds; inode tables and journal written now, not by a kernel thread later.
        mkfs.ext4 -q -F -b 4096 -I 256 -E lazy_itable_init=0,lazy_journal_init=0 "$FSDIR/empty.img" > /dev/null
        MOUNT_OPTIONS= ;;
    xfs)
        truncate -s 320M "$FSDIR/empty.img"
        mkfs.xfs -q -s size=4096 "$FSDIR/empty.img" > /dev/null
        # The copies share the original's UUID.
        MOUNT_OPTIONS=nouuid ;;
    esac
    cp --reflink=always "$FSDIR/empty.img" "$FSDIR/complete.img"
    loop=$(attach "$FSDIR/complete.img" --direct-io=on) || fail "no free loop device"
    hold "loop $loop"
    mount_at "$loop" "$FSDIR/live" || fail "cannot mount the $fs image"
    # Timed at -j 1, the slowest of the scenarios' runs, so that the random
    # moments reach the end of each.
    start=$(date +%s%N)
    tree -r -j 1 -q "$SRC" "$FSDIR/live/dst" > "$WORK/whole.log" 2>&1 ||
        { cat "$WORK/whole.log" >&2; fail "$fs: a whole run failed"; }
    RUN_SECONDS=$(awk -v n=$(( $(date +%s%N) - start )) 'BEGIN { printf "%.3f", n / 1e9 }')
    [[ $(summary_of "$WORK/whole.log") == "$TOTAL converted, 0 up to date, 0 failed" ]] ||
        fail "$fs: a whole run's summary is \"$(summary_of "$WORK/whole.log")\""
    check_final "$FSDIR/live/dst" || fail "$fs: a whole run did not convert every file exactly"
    sync -f "$FSDIR/live/dst"
    unmount "$FSDIR/live"
    detach "$loop"
}

# Every input newer than the complete outputs, even where times are
# coarse.
touch_inputs() { sleep 1; find "$SRC" -name '*.raw' -exec touch {} +; }

if (( SELF_TEST )); then
    for fs in ext4 xfs; do
        TREE_FLUSH=yes
        prepare "$fs"
        touch_inputs
        say "$fs, correct stand-in: a whole run takes ${RUN_SECONDS}s"
        for (( m = 0; m < 3; m++ )); do
            moment "$fs" "$m" "${SCENARIOS[m % 3]}" || fail "$fs: the correct stand-in failed a check"
        done
        CUT_AFTER_END=1
        moment "$fs" 3 single || fail "$fs: the correct stand-in lost files it had flushed"
        CUT_AFTER_END=0
        TREE_FLUSH=no-file
        caught=
        for (( m = 0; m < MOMENTS; m++ )); do
            say "$fs, stand-in without the file's flush:"
            if ! moment "$fs" "$m" "${SCENARIOS[m % 2]}"; then caught=$m; break; fi
        done
        [[ -n $caught ]] || fail "$fs: the stand-in that skips the file's flush passed $MOMENTS moments: the harness cannot fail"
        say "$fs: the missing flush of the file was caught at moment $caught"
        # Without the folder's flush the last renames are lost; seen by a
        # cut just after the run.
        TREE_FLUSH=no-folder CUT_AFTER_END=1
        caught=
        for (( m = 0; m < 3; m++ )); do
            say "$fs, stand-in without the folder's flush, cut as the run ends:"
            if ! moment "$fs" "$m" single; then caught=$m; break; fi
        done
        [[ -n $caught ]] || fail "$fs: the stand-in that skips the folder's flush passed 3 moments: the harness cannot fail"
        say "$fs: the missing flush of the folder was caught at moment $caught"
        CUT_AFTER_END=0
    done
    say "PASS (self-test)"
    exit 0
fi

for fs in ext4 xfs; do
    prepare "$fs"
    touch_inputs
    say "$fs: a whole run takes ${RUN_SECONDS}s"
    started=$SECONDS
    for (( m = 0; m < MOMENTS && (m < 3 || SECONDS - started < BUDGET); m++ )); do
        moment "$fs" "$m" "${SCENARIOS[m % 3]}" || fail "$fs, moment $m: see above"
    done
    say "$fs: $m moments in $((SECONDS - started)) s"
done
say "PASS"
