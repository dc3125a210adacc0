#!/usr/bin/env bash
# Soak of the synchronisation: the convergence scenario of the server tests
# (three installations of one commerce writing through their routes while
# their cycles run against a faulty cloud that stamps held pushes at their
# arrival, with price edits) run over many seeds, with direct pushes and
# through a relay. Each seed runs in its own process; the seeds that failed
# are listed at the end, each replayable with
#   TARVENO_CONVERGENCE_SEED=<seed> server_tests --gtest_filter='Seeds/Convergence.*/0'
#
#   bench/convergence-soak.sh [path/to/server_tests] [number of seeds] [first seed]
#
# Without a first seed the seeds are drawn at random; with one, they are that
# seed and the ones after it. Any build of the tests will do (the sanitized
# test build is slower and checks more).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/test/tests/server_tests}"
count="${2:-20}"
first="${3:-}"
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
    if TARVENO_CONVERGENCE_SEED="$seed" "$bin" --gtest_filter='Seeds/Convergence.*/0' \
        >"$work/$seed.log" 2>&1; then
        echo "graine $seed : convergence ($(($(date +%s) - t0)) s)"
    else
        echo "graine $seed : ÉCHEC ($(($(date +%s) - t0)) s)"
        grep -E "Failure|diffère|non appliqué|quarantaine|curseur|Expected|Which is" "$work/$seed.log" | head -20 || true
        failed+=("$seed")
    fi
done
echo "$count graine(s) en $(($(date +%s) - start)) s, ${#failed[@]} échec(s)${failed:+ : ${failed[*]}}"
[ ${#failed[@]} -eq 0 ]
