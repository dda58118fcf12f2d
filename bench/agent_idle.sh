#!/usr/bin/env bash
# The agent's start and idle cost, with an installed engine (the test stand-in, serving one deployed
# model) and the artifact store unreachable (no session, so Brennix is not reached either): the time
# from `tessaryn run` to its first /healthz answer (goal under 0.5 s), to its engine answering and
# to its first completion through the engine, then its resident memory and CPU share over 60 s of
# idling (goals under 30 MiB and 0.02 %; the engine's own processes are reported beside it).
#
#   bench/agent_idle.sh [seconds]
#
# Ports come from a fixed range from VURN_BENCH_PORT (18991) on; VURN_BENCH_AGENT picks the agent
# (this build's by default); VURN_BENCH_CPUS the cores it runs on. Exits 1 when a figure misses its
# goal, 2 when something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
secs=${1:-60}
bench_port_base=${VURN_BENCH_PORT:-18991}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl taskset
[ -x "$bin" ] || cannot_measure "$bin is not built"
port=$(bench_port 0)
backend_port=$(bench_port 1)
servers_port=$((bench_port_base + 10))
take_cpus "$(cpu_count)"; agent_cpus=$taken
root=$tmp/agent

agent_root "$root" chat

ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
t0=$(date +%s%N)
# A home of its own: the agent refreshes the user's service files at start.
HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share \
TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 \
  TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
  TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port \
  taskset -c "$agent_cpus" "$bin" run >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
healthz=""
engine=""
for _ in $(seq 4000); do
  if [ -z "$healthz" ] && curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/healthz"; then healthz=$(ms_since "$t0"); fi
  # llama-swap answers (401 without the agent's key) once it listens.
  if [ -z "$engine" ] && curl -s -o /dev/null -m 1 "http://127.0.0.1:$backend_port/running"; then engine=$(ms_since "$t0"); fi
  [ -n "$healthz" ] && [ -n "$engine" ] && break
  kill -0 "$pid" 2>/dev/null || cannot_measure "the agent ended (see its log)"
  sleep 0.005
done
[ -n "$healthz" ] || cannot_measure "the agent never answered /healthz"
[ -n "$engine" ] || cannot_measure "the agent's engine never answered (see $root/logs)"
completion=""
for _ in $(seq 2000); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -H 'Content-Type: application/json' \
    -d '{"model":"chat","messages":[{"role":"user","content":"hi"}]}' \
    "http://127.0.0.1:$port/v1/chat/completions" || true)
  if [ "$code" = 200 ]; then completion=$(ms_since "$t0"); break; fi
  sleep 0.005
done
[ -n "$completion" ] || cannot_measure "no completion through the agent"
echo "start to /healthz: $healthz ms; to the engine answering: $engine ms; to the first completion: $completion ms"

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
sleep 1  # settle
c0=$(cpu)
w0=$(date +%s%N)
sleep "$secs"
c1=$(cpu)
w1=$(date +%s%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
rss_mib=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')
cpu_pct=$(awk -v c="$((c1 - c0))" -v t="$ticks" -v w="$(((w1 - w0) / 1000000))" 'BEGIN { printf "%.3f", 100 * (c / t) / (w / 1000) }')
echo "idle over $secs s: RSS $rss_mib MiB, CPU $cpu_pct %"
engine_rss=0
for p in $(pgrep -f "^$root/engines/" || true); do
  engine_rss=$((engine_rss + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
done
awk -v r="$engine_rss" 'BEGIN { printf "engine stand-in processes: RSS %.1f MiB\n", r / 1024 }'
check_goal "$healthz" at_most 500 "start to /healthz (ms)"
check_goal "$rss_mib" at_most 30 "idle RSS (MiB)"
check_goal "$cpu_pct" at_most 0.02 "idle CPU (%)"
echo "goals: start to /healthz <= 500 ms; idle RSS <= 30 MiB; idle CPU <= 0.02 %"
# Stopped before the temporary folder goes: its engines stop with it.
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
finish
