#!/usr/bin/env bash
# Soak of the restore beside the synchronisation: the scenario of the server
# tests in which backups are taken and restored over HTTP while the cycles of
# two commerces run against a cloud that answers the journal late and other
# devices keep writing, run over many seeds. Each seed runs in its own
# process (a dead-lock ends it at the time limit and counts as a failure);
# the seeds that failed are listed at the end, each replayable with
#   TARVENO_RESTORE_SOAK_SEED=<seed> server_tests --gtest_filter='RestoreSoak.*'
# Every restore prints how long it waited for the cycles under way and how
# long it took to answer; the minimum, median and maximum of those waits are
# given at the end.
#
#   bench/restore-soak.sh [path/to/server_tests] [number of seeds] [first seed]
#
# Without a first seed the seeds are drawn at random; with one, they are that
# seed and the ones after it. Any build of the tests will do (the sanitized
# test build is slower and checks more).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/test/tests/server_tests}"
count="${2:-50}"
first="${3:-}"
limit="${TARVENO_RESTORE_SOAK_LIMIT:-300}"  # seconds per seed
[ -x "$bin" ] || { echo "tests introuvables : $bin" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failed=()
start=$(date +%s)
for ((i = 0; i < count; i++)); do
    if [ -n "$first" ]; then
        seed=$((first + i))
    else
        seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
    fi
    t0=$(date +%s)
    if TARVENO_RESTORE_SOAK_SEED="$seed" timeout "$limit" "$bin" --gtest_filter='RestoreSoak.*' \
        >"$work/$seed.log" 2>&1; then
        waits=$(sed -n 's/.*attente des cycles \([0-9]*\) ms.*/\1/p' "$work/$seed.log" | tr '\n' ' ')
        echo "graine $seed : intègre ($(($(date +%s) - t0)) s), attentes : ${waits}ms"
        sed -n 's/.*attente des cycles \([0-9]*\) ms.*/\1/p' "$work/$seed.log" >>"$work/waits"
    else
        echo "graine $seed : ÉCHEC ($(($(date +%s) - t0)) s)"
        grep -E "Failure|Expected|Which is|Value of|\[soak\]" "$work/$seed.log" | head -20 || true
        failed+=("$seed")
    fi
done
echo "$count graine(s) en $(($(date +%s) - start)) s, ${#failed[@]} échec(s)${failed:+ : ${failed[*]}}"
if [ -s "$work/waits" ]; then
    sort -n "$work/waits" | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "attente des restaurations (%d) : min %d ms, médiane %g ms, max %d ms\n", NR, v[1], m, v[NR] }'
fi
[ ${#failed[@]} -eq 0 ]
