#!/usr/bin/env bash
# Load test of GET /api/sante on loopback with wrk: 2 threads, 64 connections,
# 10 seconds. Starts the server (local mode, fresh database in a temporary
# directory, port chosen by the system), runs wrk twice (a new browser on
# every request, then a known browser with its device cookie) and stops it.
#
#   bench/health-wrk.sh [path/to/tarveno-server] [duration]
#
# Build the server first in Release: cmake --build build/release
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-$root/build/release/server/tarveno-server}"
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
url="http://127.0.0.1:$port/api/sante"

echo "== GET /api/sante, nouvel appareil à chaque requête (cookie émis) =="
wrk -t2 -c64 -d"$duration" --latency "$url"

cookie="$(curl -s -D - -o /dev/null "$url" | sed -n 's/^set-cookie: \(tarveno_appareil=[^;]*\);.*/\1/ip' | tr -d '\r')"
echo
echo "== GET /api/sante, appareil connu (cookie signé envoyé) =="
wrk -t2 -c64 -d"$duration" --latency -H "Cookie: $cookie" "$url"
