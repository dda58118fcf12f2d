#!/usr/bin/env bash
# The agent's start and idle cost: time from `tessaryn run` to its first /healthz answer (goal
# under 0.5 s) with an installed engine (the test stand-in, serving one deployed model) and the
# artifact store unreachable (no session, so Brennix is not reached either), then its resident
# memory and CPU share over 60 s of idling (goals under 30 MiB and 0.2 %; the engine's own
# processes are reported beside it). Usage: bench/agent_idle.sh [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=$build/app/tessaryn
fake=$build/tests/vurn_fake_engine
secs=${1:-60}
root=$(mktemp -d /tmp/vurn-bench-agent.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$root"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The engine build as installed (checksum and build markers beside the programs) and one served model.
mkdir -p "$root/engines/llm/llama" "$root/models" "$root/state" "$root/logs"
for d in "$root/engines/llm" "$root/engines/llm/llama"; do
  echo 00 > "$d/.artifact-sha256"; echo linux-x64-cpu > "$d/.artifact-build"
done
cp "$fake" "$root/engines/llm/llama-swap"
cp "$fake" "$root/engines/llm/llama/llama-server"
echo GGUF > "$root/models/chat.gguf"
cat > "$root/state/desired.json" <<'JSON'
{"pipelines":[{"kind":"language_model","pipeline_id":"p1","model_name":"chat.gguf",
  "serving":{"alias":"chat","origins":[]}}]}
JSON

backend_port=$(free_port)
servers_port=$(free_port)
t0=$(date +%s%N)
# A home of its own: the agent refreshes the user's service files at start.
HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share \
TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 \
  TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
  TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port "$bin" run &
pid=$!
until curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/healthz"; do sleep 0.005; done
t1=$(date +%s%N)
echo "start to /healthz: $(( (t1 - t0) / 1000000 )) ms"
for _ in $(seq 200); do [ -s "$root/engines/llm/llama-swap.runs" ] && break; sleep 0.05; done
[ -s "$root/engines/llm/llama-swap.runs" ] && echo "engine started" || echo "engine did not start (see $root/logs)"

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
engine_rss=0
for p in $(pgrep -f "^$root/engines/" || true); do
  engine_rss=$((engine_rss + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
done
awk -v r="$engine_rss" 'BEGIN { printf "engine stand-in processes: RSS %.1f MiB\n", r / 1024 }'
