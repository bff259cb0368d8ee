#!/usr/bin/env bash
# Runs the README's xargs recipe as written on a folder whose entries are
# plain raw files, a symbolic link to a raw file elsewhere, a directory
# named like a raw file and a dangling link:
#   - every file and the linked one are converted, exactly, and nothing else;
#   - xargs exits with 123;
#   - the failure log names the directory and the dangling link, each with
#     the tool's status and every line the tool printed for it, on standard
#     output and standard error alike.
# Usage: tests/xargs_recipe_test.sh WAVEDEMOTE_BINARY SOURCE_DIR
set -euo pipefail

BINARY=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
SOURCE=$(cd "$2" && pwd)
SAMPLE=$SOURCE/examples/transient.raw
EXPECTED=$SOURCE/examples/transient.expected.raw

# The recipe, exactly as the README shows it.
RECIPE=$(cat <<'END'
mkdir -p classic && find results -maxdepth 1 -name '*.raw' -print0 | xargs -0 -P "$(nproc)" -I{} sh -c 'messages=$(wavedemote "$1" "classic/${1##*/}" 2>&1) || { printf "not converted (status %s): %s\n%s\n" "$?" "$1" "$messages" >&2; exit 1; }' sh {} 2>> convert.failures
END
)

say() { echo "xargs test: $*"; }
fail() { echo "xargs test: FAIL: $*" >&2; exit 1; }
while IFS= read -r line; do
    grep -qxF -- "$line" "$SOURCE/README.md" || fail "the README does not show this line of the recipe: $line"
done <<< "$RECIPE"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/wavedemote-xargs.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
cd "$TMP"
export PATH=$(dirname "$BINARY"):$PATH

mkdir results expected elsewhere
head -c 65536 /dev/urandom > random
for i in 0 1 2 3 4; do
    { cat "$SAMPLE"; head -c $((i * 5003)) random; } > "results/f-$i.raw"
    { cat "$EXPECTED"; head -c $((i * 5003)) random; } > "expected/f-$i.raw"
done
{ cat "$SAMPLE"; head -c 777 random; } > elsewhere/real.raw
{ cat "$EXPECTED"; head -c 777 random; } > expected/link.raw
ln -s ../elsewhere/real.raw results/link.raw
mkdir results/bad.raw
ln -s ../elsewhere/gone.raw results/gone.raw

status=0
bash -c "$RECIPE" || status=$?
[[ $status == 123 ]] || fail "the recipe exited with $status, not with xargs' 123 for the inputs that failed"
diff <(ls expected) <(ls -A classic) > names.diff ||
    { cat names.diff >&2; fail "classic/ does not hold exactly the expected outputs (< missing, > extra)"; }
for name in $(ls expected); do
    cmp -s "classic/$name" "expected/$name" || fail "classic/$name is not the exact conversion"
done
say "the 5 files and the linked one converted, exact; status 123"

# Each failure: its heading, then exactly what the tool itself prints for it.
for bad in bad.raw gone.raw; do
    tool_status=0
    said=$(wavedemote "results/$bad" "classic/$bad" 2>&1) || tool_status=$?
    [[ $tool_status != 0 && -n $said ]] || fail "the tool did not fail with a message on results/$bad"
    heading="not converted (status $tool_status): results/$bad"
    block=$(awk -v h="$heading" '$0 == h { on = 1; next } /^not converted / { on = 0 } on' convert.failures)
    [[ $block == "$said" ]] ||
        { cat convert.failures >&2; fail "convert.failures does not hold \"$heading\" and the tool's lines for it"; }
done
[[ $(grep -c '^not converted ' convert.failures) == 2 ]] ||
    { cat convert.failures >&2; fail "convert.failures names other inputs than the two that failed"; }
say "convert.failures: the directory and the dangling link, each with the tool's status and lines"
say "PASS"
