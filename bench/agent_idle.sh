#!/usr/bin/env bash
# The agent's start and idle cost: time from `tessaryn run` to its first /healthz answer (goal
# under 0.5 s; no session, so no store or Brennix is reached), then its resident memory and CPU
# share over 60 s of idling (goals under 30 MiB and 0.2 %). Usage: bench/agent_idle.sh [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${VURN_BUILD_DIR:-$top/build}/app/tessaryn
secs=${1:-60}
root=$(mktemp -d /tmp/vurn-bench-agent.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT

t0=$(date +%s%N)
TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 "$bin" run &
pid=$!
until curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/healthz"; do sleep 0.005; done
t1=$(date +%s%N)
echo "start to /healthz: $(( (t1 - t0) / 1000000 )) ms"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu)
sleep 1  # settle
c0=$(cpu); w0=$(date +%s%N)
sleep "$secs"
c1=$(cpu); w1=$(date +%s%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
awk -v c="$((c1 - c0))" -v t="$ticks" -v w="$(( (w1 - w0) / 1000000 ))" -v r="$rss" 'BEGIN {
  printf "idle over %.0f s: RSS %.1f MiB, CPU %.3f %%\n", w / 1000, r / 1024, 100 * (c / t) / (w / 1000) }'
