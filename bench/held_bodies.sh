#!/usr/bin/env bash
# What request bodies held at a slow engine cost the agent: a `tessaryn run` serving one model on
# the test stand-in engine, whose model server holds every streamed reply after its first token,
# is sent N streamed completions of 63 MiB each (VURN_BENCH_BODY_MIB), one after another, each once
# the one before was either forwarded (its first token came) or refused; then the agent's peak
# resident memory (VmHWM). Measured for 4 and for 16 bodies, each on an agent of its own. The body
# budget bounds what the agent holds for bodies, so the two peaks should be about equal (goal: the
# peak with 16 at most 1.25 times the peak with 4); past the budget, requests are refused as busy.
#
#   bench/held_bodies.sh
#
# Ports come from a fixed range from VURN_BENCH_PORT (19021) on; VURN_BENCH_AGENT picks the agent
# (this build's by default). Exits 1 when the figure misses its goal, 2 when something could not
# be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
bench_port_base=${VURN_BENCH_PORT:-19021}
body_mib=${VURN_BENCH_BODY_MIB:-63}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl python3
[ -x "$bin" ] || cannot_measure "$bin is not built"
port=$(bench_port 0)
backend_port=$(bench_port 1)
servers_port=$((bench_port_base + 10))

body=$tmp/body.json
python3 - "$body" "$body_mib" <<'PY'
import sys
head = b'{"model":"chat","stream":true,"messages":[{"role":"user","content":"'
tail = b'"}]}'
size = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    f.write(head + b"a" * (size - len(head) - len(tail)) + tail)
PY

# The agent's peak resident memory in MiB after `n` bodies were sent, with how many were held
# (forwarded, their stream open) and how many refused as busy: "peak held refused".
measure() {  # n
  local n=$1 root=$tmp/agent-$1 pid i
  agent_root "$root" chat
  echo hold_stream >"$root/engines/llm/llama/llama-server.mode"
  HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_DATA_HOME=$root/home/.local/share \
  TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$port TESSARYN_API_BASE=http://127.0.0.1:9 \
    TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
    TESSARYN_LLM_BACKEND_PORT=$backend_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port \
    "$bin" run >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  # The model server started by a first whole completion (the stand-in holds only streams).
  await_first_completion "$port" "$pid" chat "$root" 2000
  local senders=()
  for i in $(seq "$n"); do
    curl -s -N -o "$tmp/reply-$n-$i" -w '%{http_code}' -H 'Content-Type: application/json' -H 'Expect:' \
      --data-binary @"$body" "http://127.0.0.1:$port/v1/chat/completions" >"$tmp/code-$n-$i" 2>/dev/null &
    senders+=("$!")
    pids+=("$!")
    # Forwarded (the first token is in) or refused (curl is done).
    for _ in $(seq 6000); do
      [ -s "$tmp/reply-$n-$i" ] && break
      kill -0 "${senders[-1]}" 2>/dev/null || break
      sleep 0.01
    done
  done
  local peak held=0 refused=0
  peak=$(awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  for i in $(seq "$n"); do
    if grep -q '^data:' "$tmp/reply-$n-$i" 2>/dev/null; then
      held=$((held + 1))
    elif grep -q 'busy with other requests' "$tmp/reply-$n-$i" 2>/dev/null; then
      refused=$((refused + 1))
    fi
  done
  for p in "${senders[@]}"; do kill "$p" 2>/dev/null || true; done
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$peak $held $refused"
}

measure 4 >"$tmp/figures-4"
measure 16 >"$tmp/figures-16"
read -r peak4 held4 refused4 <"$tmp/figures-4"
read -r peak16 held16 refused16 <"$tmp/figures-16"
echo "4 bodies of $body_mib MiB: peak RSS $peak4 MiB ($held4 held, $refused4 refused as busy)"
echo "16 bodies of $body_mib MiB: peak RSS $peak16 MiB ($held16 held, $refused16 refused as busy)"
growth=$(ratio "$peak16" "$peak4" "the peak with 16 bodies against 4")
echo "peak with 16 against 4: $growth"
check_goal "$growth" at_most 1.25 "the peak with 16 bodies against 4"
echo "goal: the peak with 16 bodies at most 1.25 times the peak with 4"
finish
