# What a wide request body costs the agent: a chat completion of 60 MiB (VURN_BENCH_BODY_MIB)
# whose extra member is `[[],[],...]`, three bytes of text an element and many times that once
# read as JSON. A `tessaryn run` serving one model on the test stand-in engine is sent 1, then 4
# such bodies at once, on the serving port and on the Claude gateway's (`connect claude` turns
# the gateway on), each count on an agent of its own; measured: the agent's peak resident memory
# (VmHWM), its resident memory once every reply is in (VmRSS), and the replies' statuses. The
# body budget counts what a body's value takes, so every peak stays under 700 MiB (goal), and
# what is held after the replies is given back (goal: at most the start's figure and 100 MiB).
# Two more cases on the serving port hold the agent to the same goal for bodies the budget takes:
# one chat completion of 9 MiB with such a member, which is answered (200), and 30 bodies of 2 MiB
# that are `[[],[],...]` whole, sent one after another and each refused (400) once read.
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

make_body() {  # file MiB model [array: the body is the array alone]
  python3 - "$1" "$2" "$3" "${4:-}" <<'PY'
import sys
if sys.argv[4] == "array":
    head, tail = b"[", b"[]]"
else:
    head = ('{"model":"%s","max_tokens":5,"messages":[{"role":"user","content":"hi"}],"extra":[' % sys.argv[3]).encode()
    tail = b"[]]}"
size = int(sys.argv[2]) << 20
n = (size - len(head) - len(tail)) // 3
with open(sys.argv[1], "wb") as f:
    f.write(head + b"[]," * n + tail)
PY
}
make_body "$tmp/chat.json" "$body_mib" chat
make_body "$tmp/claude.json" "$body_mib" claude-sonnet-5
make_body "$tmp/chat-9.json" 9 chat
make_body "$tmp/array-2.json" 2 chat array

rss() { awk -v k="$2:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

# "peak after start statuses" for `n` bodies sent at once to `where` (serve or gateway), or one
# after another with `in_turn`; `body` is the file to send on the serving port.
measure() {  # where n [body in_turn]
  local where=$1 n=$2 root=$tmp/agent-$1-$2-${3:+${3##*/}} pid i code url body start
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
  [ -n "${3:-}" ] && body=$3
  start=$(rss "$pid" VmRSS)
  local senders=() codes=$tmp/code-$where-$n-${3:+${3##*/}}
  for i in $(seq "$n"); do
    curl -s -o /dev/null -w '%{http_code}\n' -m 120 -H 'Content-Type: application/json' -H 'Expect:' \
      -H 'anthropic-version: 2023-06-01' --data-binary @"$body" "$url" >"$codes-$i" 2>/dev/null &
    senders+=("$!")
    if [ -n "${4:-}" ]; then wait "$!" || true; fi
  done
  for p in "${senders[@]}"; do wait "$p" || true; done
  sleep 1
  local peak after statuses
  peak=$(rss "$pid" VmHWM)
  after=$(rss "$pid" VmRSS)
  statuses=$(cat "$codes"-* | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$peak $after $start $statuses"
}

report() {  # figures-file what
  local peak after start statuses
  read -r peak after start statuses <"$1"
  echo "$2: peak RSS $peak MiB, $after MiB after the replies (started at $start MiB); replies: $statuses"
  check_goal "$peak" at_most 700 "the peak with $2"
  check_goal "$after" at_most "$(awk -v s="$start" 'BEGIN { print s + 100 }')" "what is held after $2"
}
for where in serve gateway; do
  for n in ${VURN_BENCH_COUNTS:-1 4}; do
    measure "$where" "$n" >"$tmp/figures-$where-$n"
    report "$tmp/figures-$where-$n" "$where port, $n wide bodies of $body_mib MiB"
  done
done
measure serve 1 "$tmp/chat-9.json" >"$tmp/figures-answered"
report "$tmp/figures-answered" "serve port, one answered chat completion of 9 MiB with a wide member"
measure serve 30 "$tmp/array-2.json" in_turn >"$tmp/figures-refused"
report "$tmp/figures-refused" "serve port, 30 wide bodies of 2 MiB refused in turn once read"
echo "goal: every peak under 700 MiB, and what is held after the replies at most 100 MiB over the start's"
finish
