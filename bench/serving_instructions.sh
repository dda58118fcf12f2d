#!/usr/bin/env bash
# The serving hop's own work per request, counted in instructions rather than timed: `tessaryn run`
# (VURN_BENCH_AGENT, else this build's) in front of its stand-in engine, under valgrind's callgrind,
# with wrk sending chat completions, whole and streamed, at each of VURN_BENCH_CONNS (1 64 256).
# With VURN_BENCH_BASELINE_AGENT=/path/to/tessaryn, an earlier build the same way, and each figure
# against it.
#
#   bench/serving_instructions.sh [seconds per run]
#
# Why: on a machine shared with other work (or a virtual one without hardware counters) requests/s
# and CPU time per request swing 15-35 % from one round to the next, so a difference of a few
# percent between two builds can't be told from noise; an instruction count of the agent's own
# work (every thread, the kernel's not included) for the same requests moves well under 1 % between
# runs. It says what the agent's code costs, not how fast a machine runs it: the timed figures stay
# with bench/serving_proxy.sh. The count of a run is that of the requests wrk saw answered; the
# agent's timers meanwhile add a few thousand instructions a second, nothing against the requests'.
#
# Beside them nginx's proxy_pass (one process, an upstream keep-alive pool) in front of the same
# engine as this build's, under callgrind the same way: the peer a proxy's own work is held to.
#
# Prints, for each build, body and connection count: requests and instructions per request, then
# the ratio of this build's to nginx's (goal: at most 2x at each count) and to the baseline's. With VURN_BENCH_CALLGRIND_DIR=folder the counts of
# each run stay there, for `callgrind_annotate` by function (the programs' debugging sections are
# left out). Exits 0, 1 when a ratio to nginx misses its goal, or 2 when something could not
# be measured. The ports come from a fixed range
# from VURN_BENCH_PORT (19121) on, the cores from VURN_BENCH_CPUS as in the other benchmarks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
conns=${VURN_BENCH_CONNS:-1 64 256}
agent=${VURN_BENCH_AGENT:-$build/app/tessaryn}
baseline_agent=${VURN_BENCH_BASELINE_AGENT:-}
bench_port_base=${VURN_BENCH_PORT:-19121}
keep=${VURN_BENCH_CALLGRIND_DIR:-}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
[ -z "$keep" ] || mkdir -p "$keep"
needs wrk valgrind callgrind_control objcopy taskset curl nginx

# One core for the agent (one worker thread, as callgrind runs one thread at a time anyway), the
# rest for its engine and wrk.
take_cpus 1; agent_cpus=$taken
take_cpus 1; wrk_cpus=$taken
take_cpus "$(cpu_count)"; engine_cpus=$taken

write_chat_scripts m1

declare -A agent_pid agent_port
# The malloc cache the agent starts itself again with when it is not set (an exec of
# /proc/self/exe, which under valgrind is valgrind's own), set from the start instead.
tunables=glibc.malloc.tcache_count=256
# `tessaryn run` under callgrind with a stand-in engine serving one model, the stores unreachable
# and no session, answering a first completion (which starts the model's server).
start_agent() {  # name program root port engine-port servers-port
  local name=$1 program=$2 root=$3 code="" p
  [ -x "$program" ] || cannot_measure "$program is not built"
  # valgrind 3.19 can't read clang 16's debugging sections; the symbols are enough here.
  objcopy --strip-debug "$program" "$tmp/$name.program"
  agent_root "$root" m1
  echo "workers=1 answer" >"$root/engines/llm/llama-swap.mode"
  echo "workers=1" >"$root/engines/llm/llama/llama-server.mode"
  TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$4 TESSARYN_API_BASE=http://127.0.0.1:9 \
    TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
    TESSARYN_LLM_BACKEND_PORT=$5 TESSARYN_LLAMA_SERVER_BASE_PORT=$6 GLIBC_TUNABLES=$tunables \
    taskset -c "$agent_cpus" valgrind -q --tool=callgrind --compress-strings=no --callgrind-out-file="$tmp/$name.cg" \
    "$tmp/$name.program" run >"$tmp/$name.out" 2>&1 &
  agent_pid[$name]=$!
  agent_port[$name]=$4
  pids+=("$!")
  for _ in $(seq 3000); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -m 5 -H 'Content-Type: application/json' \
      -d '{"model":"m1","messages":[{"role":"user","content":"hi"}]}' \
      "http://127.0.0.1:$4/v1/chat/completions" || true)
    [ "$code" = 200 ] && break
    kill -0 "${agent_pid[$name]}" 2>/dev/null || cannot_measure "$name ended: $(tail -5 "$tmp/$name.out")"
    sleep 0.05
  done
  [ "$code" = 200 ] || cannot_measure "$name did not answer a completion (see $root/logs)"
  for p in $(pgrep -f "^$root/engines/" || true); do taskset -a -pc "$engine_cpus" "$p" >/dev/null; done
}

# Instructions of one wrk run, the counts zeroed before it and dumped after it: sets `reqs` (the
# requests answered) and `per_req`. wrk waits as long as a request takes under callgrind.
count_run() {  # name kind connections
  local name=$1 kind=$2 c=$3 pid out dump ir=0
  pid=${agent_pid[$name]}
  callgrind_control -z "$pid" >/dev/null 2>&1 || cannot_measure "callgrind of $name did not answer"
  out=$(taskset -c "$wrk_cpus" wrk -t1 -c"$c" -d"${secs}s" --timeout 120s -s "$tmp/$kind.lua" \
    "http://127.0.0.1:${agent_port[$name]}/v1/chat/completions")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then cannot_measure "$name answered errors: $out"; fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || cannot_measure "no request of $name was answered"
  rm -f "$tmp/$name.cg."*
  callgrind_control -d "$pid" >/dev/null 2>&1 || cannot_measure "callgrind of $name did not dump"
  for dump in "$tmp/$name.cg".*; do
    [ -e "$dump" ] || continue
    ir=$((ir + $(awk '/^(summary|totals):/ { print $2; exit }' "$dump")))
    if [ -n "$keep" ]; then cp "$dump" "$keep/$name-$kind-$c.callgrind"; fi
  done
  [ "$ir" -gt 0 ] || cannot_measure "no count of $name"
  per_req=$((ir / reqs))
}

# nginx under callgrind in front of the engine of `run`, with that engine's key.
start_nginx() {  # port engine-port engine-root
  nginx_proxy_block engine "$1" "$2" "$(engine_key_of "$3")" | write_nginx_conf 1 single
  taskset -c "$agent_cpus" valgrind -q --tool=callgrind --compress-strings=no --callgrind-out-file="$tmp/nginx.cg" \
    nginx -c "$tmp/nginx.conf" -p "$tmp" >"$tmp/nginx.out" 2>&1 &
  agent_pid[nginx]=$!
  agent_port[nginx]=$1
  pids+=("$!")
  for _ in $(seq 3000); do
    curl -s -o /dev/null -m 5 "http://127.0.0.1:$1/" && return 0
    kill -0 "${agent_pid[nginx]}" 2>/dev/null || cannot_measure "nginx ended: $(tail -5 "$tmp/nginx.out")"
    sleep 0.05
  done
  cannot_measure "nginx did not come up on port $1"
}

names=(run nginx)
run_engine_port=$(bench_port 1)
nginx_port=$(bench_port 4)
start_agent run "$agent" "$tmp/agent" "$(bench_port 0)" "$run_engine_port" $((bench_port_base + 10))
start_nginx "$nginx_port" "$run_engine_port" "$tmp/agent"
if [ -n "$baseline_agent" ]; then
  names+=(base-run)
  start_agent base-run "$baseline_agent" "$tmp/base-agent" "$(bench_port 2)" "$(bench_port 3)" \
    $((bench_port_base + 20))
fi

printf "%-7s %5s %-9s %9s %12s\n" body conns target requests "instr/req"
declare -A per
for kind in whole stream; do
  for c in $conns; do
    for name in "${names[@]}"; do
      count_run "$name" "$kind" "$c"
      per[$name]=$per_req
      printf "%-7s %5s %-9s %9s %12s\n" "$kind" "$c" "$name" "$reqs" "$per_req"
    done
    r=$(ratio "${per[run]}" "${per[nginx]}" "$kind $c run against nginx")
    printf "%-7s %5s %-9s %9s %12s\n" "$kind" "$c" "run/nginx" "" "$r"
    check_goal "$r" at_most 2.00 "$kind $c instructions per request against nginx's"
    if [ -n "$baseline_agent" ]; then
      printf "%-7s %5s %-9s %9s %12s\n" "$kind" "$c" "run/base" "" \
        "$(awk -v a="${per[run]}" -v b="${per[base-run]}" 'BEGIN { printf "%.3f", a / b }')"
    fi
  done
done
echo "goal: instructions per request at most 2x nginx's at each count"
finish
