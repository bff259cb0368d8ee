#!/usr/bin/env bash
# Runs the README's GNU parallel recipe as written: a folder with a
# directory named like a raw file and a file converted already among its
# inputs, and two inputs that are named pipes, which keep both job slots in the middle of a file. The run is
# interrupted as Ctrl-C does it (SIGINT to the whole process group), and
# then the same command goes on with --resume-failed:
#   - after the interrupt only complete, exact outputs exist;
#   - the joblog names the two bad inputs with exit status 1, their messages
#     are in the messages file, and the resumed run reports them again
#     (status 2, one for each);
#   - the resumed run converts exactly the files that were missing, and at
#     the end every output is exact.
# Skipped (77) without GNU parallel, except under CI=true.
# Usage: tests/parallel_recipe_test.sh WAVEDEMOTE_BINARY SOURCE_DIR
set -euo pipefail

BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SOURCE=$(cd "$2" && pwd)
SAMPLE=$SOURCE/examples/transient.raw
EXPECTED=$SOURCE/examples/transient.expected.raw

# The recipe, exactly as the README shows it.
RECIPE="mkdir -p classic && find results -maxdepth 1 -name '*.raw' -print0 | LC_ALL=C sort -z | parallel -0 --joblog convert.joblog --resume-failed wavedemote {} classic/{/} >> convert.messages"

say() { echo "parallel test: $*"; }
fail() { echo "parallel test: FAIL: $*" >&2; exit 1; }
if ! command -v parallel > /dev/null || ! parallel --version 2> /dev/null | grep -q 'GNU parallel'; then
    [[ ${CI:-} != true ]] || fail "GNU parallel is not installed"
    say "SKIP: GNU parallel is not installed (Debian package parallel)"
    exit 77
fi
while IFS= read -r line; do
    grep -qxF -- "$line" "$SOURCE/README.md" || fail "the README does not show this line of the recipe: $line"
done <<< "$RECIPE"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-parallel.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -- "$pid" 2> /dev/null || true; done
    rm -rf "$TMP"
}
trap cleanup EXIT
cd "$TMP"
export PATH=$(dirname "$BINARY"):$PATH
# Two jobs at a time: with both slots held by the pipes, the files after
# them have not started when the interrupt comes.
export PARALLEL="-j 2"

mkdir results expected
head -c 65536 /dev/urandom > random
for i in $(seq 0 19); do
    printf -v name 'f-%04d.raw' "$i"
    { cat "$SAMPLE"; head -c $((i * 3001)) random; } > "results/$name"
    { cat "$EXPECTED"; head -c $((i * 3001)) random; } > "expected/$name"
done
mkdir results/bad.raw
cp "$EXPECTED" results/again.raw
for name in f-0008.raw f-0009.raw; do
    mv "results/$name" "content-$name"
    mkfifo "results/$name"
done
# feed NAME HOW: half of the input into the pipe, the rest only when HOW is all.
feed() {
    local name=$1 how=$2 half
    half=$(( $(stat -c %s "content-$name") / 2 ))
    (
        exec 3> "results/$name"
        touch "open-$name"
        head -c "$half" "content-$name" >&3
        [[ $how == all ]] || exec sleep 1000
        tail -c +$((half + 1)) "content-$name" >&3
    ) 2> /dev/null &
    pids+=($!)
}

# only_exact NAMES...: classic/ holds exactly these outputs, each exact.
only_exact() {
    diff <(printf '%s\n' "$@" | sort) <(ls -A classic | sort) > names.diff ||
        { cat names.diff >&2; fail "classic/ does not hold exactly the expected outputs (< missing, > extra)"; }
    for name in "$@"; do
        cmp -s "classic/$name" "expected/$name" || fail "classic/$name is not the exact conversion"
    done
}
# A look while jobs run: every output that exists is complete.
look() {
    local name
    for name in $(ls expected); do
        [[ ! -e classic/$name ]] || cmp -s "classic/$name" "expected/$name" ||
            fail "classic/$name is there but is not the complete conversion"
    done
}

feed f-0008.raw part
feed f-0009.raw part
# Its own process group, as a shell in a terminal gives it.
setsid bash -c "$RECIPE" &
group=$!
pids+=("-$group")
deadline=$((SECONDS + 60))
until [[ -e open-f-0008.raw && -e open-f-0009.raw ]]; do
    (( SECONDS < deadline )) || fail "the jobs did not reach the pipes in 60 s"
    sleep 0.1
done
sleep 0.5
look
kill -INT -- "-$group"
status=0
wait "$group" || status=$?
(( status != 0 )) || fail "the interrupted run exited with status 0"
# The pipes' writers, and whatever of the group is left.
for pid in "${pids[@]}"; do kill -- "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
pids=()
only_exact f-0000.raw f-0001.raw f-0002.raw f-0003.raw f-0004.raw f-0005.raw f-0006.raw f-0007.raw
awk -F'\t' '$7 == 1 && $9 == "wavedemote results/bad.raw classic/bad.raw"' convert.joblog | grep -q . ||
    { cat convert.joblog >&2; fail "the joblog does not show results/bad.raw with exit status 1"; }
grep -qxF '"results/bad.raw" not found' convert.messages || fail "the messages do not tell why bad.raw failed"
awk -F'\t' '$7 == 1 && $9 == "wavedemote results/again.raw classic/again.raw"' convert.joblog | grep -q . ||
    { cat convert.joblog >&2; fail "the joblog does not show the converted results/again.raw with exit status 1"; }
grep -qxF '"results/again.raw" is not a TarvexNova raw file' convert.messages ||
    fail "the messages do not tell why again.raw failed"
first_run_jobs=$(($(wc -l < convert.joblog) - 1))
say "interrupted (status $status) with both jobs inside a file: 8 exact outputs and nothing else"

feed f-0008.raw all
feed f-0009.raw all
status=0
bash -c "$RECIPE" || status=$?
# GNU parallel's status is the number of runs that failed.
[[ $status == 2 ]] || fail "the resumed run exited with $status, not with 2 for the two bad inputs"
for pid in "${pids[@]}"; do wait "$pid" || fail "a pipe's writer failed"; done
pids=()
for name in f-0008.raw f-0009.raw; do rm "results/$name" && mv "content-$name" "results/$name"; done
only_exact $(ls expected)
diff <(tail -n +$((first_run_jobs + 2)) convert.joblog | awk -F'\t' '{print $9}' | sort) \
    <(printf 'wavedemote results/%s classic/%s\n' bad.raw bad.raw again.raw again.raw \
        $(for i in $(seq 8 19); do printf 'f-%04d.raw f-%04d.raw ' "$i" "$i"; done) | sort) > resumed.diff ||
    { cat resumed.diff >&2; fail "the resumed run did not run exactly the failed and the missing files"; }
say "resumed: the 12 missing converted, bad.raw and again.raw reported again, all 20 exact"
say "PASS"
