#!/usr/bin/env bash
# What a wide request body costs the agent: a chat completion of 60 MiB (VURN_BENCH_BODY_MIB)
# whose extra member is `[[],[],...]`, three bytes of text an element and many times that once
# read as JSON. A `tessaryn run` serving one model on the test stand-in engine is sent 1, then 4
# such bodies at once, on the serving port and on the Claude gateway's (`connect claude` turns
# the gateway on), each count on an agent of its own; measured: the agent's peak resident memory
# (VmHWM), its resident memory once every reply is in (VmRSS), and the replies' statuses. The
# body budget counts what a body's value takes, so every peak stays under 700 MiB (goal), and
# what is held after the replies is given back (goal: at most the start's figure and 100 MiB).
#
#   bench/wide_bodies.sh
#
# Ports come from a fixed range from VURN_BENCH_PORT (19121) on; VURN_BENCH_AGENT picks the agent
# (this build's by default), so that an older build can be measured beside it, and
# VURN_BENCH_COUNTS the numbers of bodies sent at once ("1 4"). Exits 1 when a
# figure misses its goal, 2 when something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
bin=${VURN_BENCH_AGENT:-$build/app/tessaryn}
bench_port_base=${VURN_BENCH_PORT:-19121}
body_mib=${VURN_BENCH_BODY_MIB:-60}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs curl python3
[ -x "$bin" ] || cannot_measure "$bin is not built"
[ -x "$build/app/tessaryn" ] || cannot_measure "$build/app/tessaryn is not built"
port=$(bench_port 0)
gateway_port=$(bench_port 1)
backend_port=$(bench_port 2)
servers_port=$((bench_port_base + 10))

make_body() {  # file model
  python3 - "$1" "$body_mib" "$2" <<'PY'
import sys
head = ('{"model":"%s","max_tokens":5,"messages":[{"role":"user","content":"hi"}],"extra":[' % sys.argv[3]).encode()
tail = b"[]]}"
size = int(sys.argv[2]) << 20
n = (size - len(head) - len(tail)) // 3
with open(sys.argv[1], "wb") as f:
    f.write(head + b"[]," * n + tail)
PY
}
make_body "$tmp/chat.json" chat
make_body "$tmp/claude.json" claude-sonnet-5

rss() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# "peak after start statuses" for `n` bodies sent at once to `where` (serve or gateway).
measure() {  # where n
  local where=$1 n=$2 root=$tmp/agent-$1-$2 pid i code url body start
  agent_root "$root" chat
  local home=$root/home
  # Claude Code as `connect claude` finds it: a program on PATH that lists no sessions.
  mkdir -p "$home/.claude" "$home/bin"
  printf '#!/bin/sh\necho "[]"\n' >"$home/bin/claude"
  chmod +x "$home/bin/claude"
  local env=(HOME="$home" PATH="$home/bin:$PATH" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
    TESSARYN_ROOT="$root" TESSARYN_SERVE_PORT="$port" TESSARYN_CLAUDE_GATEWAY_PORT="$gateway_port"
    TESSARYN_API_BASE=http://127.0.0.1:9 TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu
    TESSARYN_LLM_BACKEND_PORT="$backend_port" TESSARYN_LLAMA_SERVER_BASE_PORT="$servers_port")
  env "${env[@]}" "$bin" run >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  url=http://127.0.0.1:$port/v1/chat/completions
  body=$tmp/chat.json
  # The model server started by a first completion.
  code=""
  for _ in $(seq 2000); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'Content-Type: application/json' \
      -d '{"model":"chat","messages":[{"role":"user","content":"hi"}]}' "$url" || true)
    [ "$code" = 200 ] && break
    kill -0 "$pid" 2>/dev/null || cannot_measure "the agent ended (see $root/logs)"
    sleep 0.01
  done
  [ "$code" = 200 ] || cannot_measure "no completion through the agent (see $root/logs)"
  if [ "$where" = gateway ]; then
    env "${env[@]}" "$build/app/tessaryn" connect claude >"$tmp/connect-$where-$n" 2>&1 ||
      cannot_measure "connect claude failed: $(tail -n 1 "$tmp/connect-$where-$n")"
    url=http://127.0.0.1:$gateway_port/v1/messages
    body=$tmp/claude.json
    for _ in $(seq 3000); do
      code=$(curl -s -o /dev/null -w '%{http_code}' -m 5 "http://127.0.0.1:$gateway_port/v1/models" || true)
      [ "$code" = 200 ] && break
      sleep 0.01
    done
    [ "$code" = 200 ] || cannot_measure "the Claude gateway did not come up on port $gateway_port"
  fi
  start=$(rss "$pid" VmRSS)
  local senders=()
  for i in $(seq "$n"); do
    curl -s -o /dev/null -w '%{http_code}\n' -m 120 -H 'Content-Type: application/json' -H 'Expect:' \
      -H 'anthropic-version: 2023-06-01' --data-binary @"$body" "$url" >"$tmp/code-$where-$n-$i" 2>/dev/null &
    senders+=("$!")
  done
  for p in "${senders[@]}"; do wait "$p" || true; done
  sleep 1
  local peak after statuses
  peak=$(rss "$pid" VmHWM)
  after=$(rss "$pid" VmRSS)
  statuses=$(cat "$tmp"/code-"$where"-"$n"-* | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$peak $after $start $statuses"
}

for where in serve gateway; do
  for n in ${VURN_BENCH_COUNTS:-1 4}; do
    measure "$where" "$n" >"$tmp/figures-$where-$n"
    read -r peak after start statuses <"$tmp/figures-$where-$n"
    echo "$where port, $n wide bodies of $body_mib MiB: peak RSS $peak MiB, $after MiB after the replies" \
      "(started at $start MiB); replies: $statuses"
    check_goal "$peak" at_most 700 "the peak with $n wide bodies on the $where port"
    check_goal "$after" at_most "$(awk -v s="$start" 'BEGIN { print s + 100 }')" \
      "what is held after $n wide bodies on the $where port"
  done
done
echo "goal: every peak under 700 MiB, and what is held after the replies at most 100 MiB over the start's"
finish
