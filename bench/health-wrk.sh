#!/usr/bin/env bash
# Load test of the HTTP stack on loopback with wrk: 2 threads, 64 connections,
# 10 seconds per case. Starts the server (local mode, fresh database in a
# temporary directory, port chosen by the system), measures in one run:
#   1. GET of an unknown path (the frame alone: listener, layers, router's 404);
#   2. GET /api/sante, a new browser on every request (cookie drawn and signed);
#   3. GET /api/sante, a known browser sending its signed device cookie;
# then prints requests per second, p50 and p99 of each case and the ratio of
# each /api/sante rate to the unknown-path rate of the same run.
#
#   bench/health-wrk.sh [path/to/tarveno-server] [duration]
#
# Build the server first in Release (see bench/README-http.md).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/bench/server/tarveno-server}"
duration="${2:-10s}"
command -v wrk >/dev/null || { echo "wrk est introuvable" >&2; exit 1; }
[ -x "$bin" ] || { echo "serveur introuvable : $bin" >&2; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

TARVENO_LOCAL=1 TARVENO_PORT=0 TARVENO_DB="$work/bench.db" "$bin" >"$work/out.txt" 2>"$work/err.txt" &
server_pid=$!

port=""
for _ in $(seq 1 100); do
    port="$(sed -n 's|^TARVENO serveur Web — http://127\.0\.0\.1:\([0-9]*\) .*|\1|p' "$work/out.txt")"
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "le serveur n'a pas démarré" >&2; cat "$work/err.txt" >&2; exit 1; }
base="http://127.0.0.1:$port"

# A latency of wrk ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000
        printf "%.3f", n
    }'
}

# run NAME URL [wrk options...]: runs wrk, keeps its output, records the figures.
names=() rates=() p50s=() p99s=()
run() {
    local name="$1" url="$2"
    shift 2
    local out="$work/wrk-${#names[@]}.txt"
    echo "== $name =="
    wrk -t2 -c64 -d"$duration" --latency "$@" "$url" | tee "$out"
    echo
    names+=("$name")
    rates+=("$(awk '/^Requests\/sec:/ {print $2}' "$out")")
    p50s+=("$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")")
    p99s+=("$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")")
}

run "GET /chemin-inconnu (404)" "$base/api/chemin-inconnu"
run "GET /api/sante, nouvel appareil à chaque requête (cookie émis)" "$base/api/sante"
cookie="$(curl -s -D - -o /dev/null "$base/api/sante" | sed -n 's/^set-cookie: \(tarveno_appareil=[^;]*\);.*/\1/ip' | tr -d '\r')"
run "GET /api/sante, appareil connu (cookie signé envoyé)" "$base/api/sante" -H "Cookie: $cookie"

echo "== résumé (wrk -t2 -c64 -d$duration) =="
printf '%-64s %12s %10s %10s %8s\n' "cas" "req/s" "p50 ms" "p99 ms" "ratio"
for i in "${!names[@]}"; do
    ratio="$(awk -v a="${rates[$i]}" -v b="${rates[0]}" 'BEGIN { printf "%.1f%%", 100 * a / b }')"
    printf '%-64s %12s %10s %10s %8s\n' "${names[$i]}" "${rates[$i]}" "${p50s[$i]}" "${p99s[$i]}" "$ratio"
done
