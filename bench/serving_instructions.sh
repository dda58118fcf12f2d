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
# with bench/serving_proxy.sh. The count of a run is that of the requests wrk saw answered, less
# what the program does meanwhile without them (its timers): each program's instructions over an
# idle stretch as long as a run, counted first, at their rate over the run's time. A 1-connection
# run answers few requests under callgrind, so that share weighs there; it is printed per request.
# valgrind has no pidfd_open. Builds before the agent proved its model's server by the server's
# stat file where process descriptors are refused couldn't keep the look that finds that server
# without one, and started the server again at every request: bench/valgrind_pidfd.c, preloaded,
# gives the agents process descriptors made of pipes, so that such a build (a baseline) is measured
# too, and both programs the same way. Later builds need no preload; with
# VURN_BENCH_PIDFD_PRELOAD=0 both run without it, as the agent runs where the kernel refuses
# process descriptors, and each request's look at its server's stat file is counted, as on a
# kernel that gives them (the preload's pipe has no stat file to read: it is polled instead).
# Nor is a request's check of who listens on its model's port counted (`uncounted` below):
# without the kept look it looked again at each request (some 70 thousand instructions); with it
# it reads the kept look, a few hundred instructions that are left out here too.
#
# Beside them nginx's proxy_pass (one process, an upstream keep-alive pool) in front of the same
# engine as this build's, under callgrind the same way: the peer a proxy's own work is held to.
#
# Prints each program's idle rate, then for each build, body and connection count: requests,
# instructions per request and the idle share taken off each, then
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
preload=${VURN_BENCH_PIDFD_PRELOAD:-1}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
[ -z "$keep" ] || mkdir -p "$keep"
needs wrk valgrind callgrind_control objcopy taskset curl nginx clang-16
pidfd_preload=
if [ "$preload" != 0 ]; then
  clang-16 -shared -fPIC -O2 -o "$tmp/valgrind_pidfd.so" "$top/bench/valgrind_pidfd.c" -ldl -lpthread ||
    cannot_measure "bench/valgrind_pidfd.c did not build"
  pidfd_preload=$tmp/valgrind_pidfd.so
fi

# One core for the agent (one worker thread, as callgrind runs one thread at a time anyway), the
# rest for its engine and wrk.
take_cpus 1; agent_cpus=$taken
take_cpus 1; wrk_cpus=$taken
take_cpus "$(cpu_count)"; engine_cpus=$taken

write_chat_scripts m1
# Each run of a body and connection count ends after as many requests as this build's answered
# (VURN_BENCH_REQUESTS), when it is not over first: a connection's setup is shared by as many
# requests for each program, where one answering fewer in the time would carry more of it.
for kind in whole stream; do
  cat >>"$tmp/$kind.lua" <<'LUA'
local limit = tonumber(os.getenv("VURN_BENCH_REQUESTS") or "0")
local answered = 0
response = function()
  answered = answered + 1
  if limit > 0 and answered >= limit then wrk.thread:stop() end
end
LUA
done

declare -A agent_pid agent_port
# The malloc cache the agent starts itself again with when it is not set (an exec of
# /proc/self/exe, which under valgrind is valgrind's own), set from the start instead.
tunables=glibc.malloc.tcache_count=256
# The function whose calls are taken off a count with all they call: a request's check of its
# model's port, which under valgrind looks again every time (above).
uncounted='^cfn=vurn_core::engines::EngineContext::foreign_model_port'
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
    LD_PRELOAD=$pidfd_preload taskset -c "$agent_cpus" valgrind -q --tool=callgrind --compress-strings=no --callgrind-out-file="$tmp/$name.cg" \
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

# The instructions a program's counts gathered since they were last zeroed, dumped now: sets `ir`,
# and with a label keeps the dump in VURN_BENCH_CALLGRIND_DIR.
dump_count() {  # name [label]
  local name=$1 label=${2:-} dump
  ir=0
  rm -f "$tmp/$name.cg."*
  callgrind_control -d "${agent_pid[$name]}" >/dev/null 2>&1 || cannot_measure "callgrind of $name did not dump"
  for dump in "$tmp/$name.cg".*; do
    [ -e "$dump" ] || continue
    # The dump's total, less the inclusive cost of each call to an uncounted function (the line
    # after its calls= line).
    ir=$((ir + $(awk -v skip="$uncounted" '
      /^(summary|totals):/ && !total { total = $2 }
      /^cfn=/ { picked = $0 ~ skip; next }
      /^calls=/ { take = picked; picked = 0; next }
      take { off += $2; take = 0 }
      END { printf "%d", total - off }' "$dump")))
    if [ -n "$keep" ] && [ -n "$label" ]; then cp "$dump" "$keep/$label.callgrind"; fi
  done
}

# What a program does with no request for as long as a run lasts: sets idle_rate[name], its
# instructions per second.
declare -A idle_rate
count_idle() {  # name
  local name=$1 from to
  callgrind_control -z "${agent_pid[$name]}" >/dev/null 2>&1 || cannot_measure "callgrind of $name did not answer"
  from=$(date +%s%N)
  sleep "$secs"
  dump_count "$name" "$name-idle"
  to=$(date +%s%N)
  idle_rate[$name]=$(awk -v ir="$ir" -v ns=$((to - from)) 'BEGIN { printf "%d", ir * 1e9 / ns }')
}

# Instructions of one wrk run, the counts zeroed before it and dumped after it, less the program's
# idle rate over the run's time: sets `reqs` (the requests answered), `per_req` and `idle_per_req`
# (what was taken off). wrk waits as long as a request takes under callgrind.
count_run() {  # name kind connections [most requests]
  local name=$1 kind=$2 c=$3 limit=${4:-0} pid out from to idle
  pid=${agent_pid[$name]}
  callgrind_control -z "$pid" >/dev/null 2>&1 || cannot_measure "callgrind of $name did not answer"
  from=$(date +%s%N)
  out=$(VURN_BENCH_REQUESTS=$limit taskset -c "$wrk_cpus" wrk -t1 -c"$c" -d"${secs}s" --timeout 120s -s "$tmp/$kind.lua" \
    "http://127.0.0.1:${agent_port[$name]}/v1/chat/completions")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then cannot_measure "$name answered errors: $out"; fi
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || cannot_measure "no request of $name was answered"
  dump_count "$name" "$name-$kind-$c"
  to=$(date +%s%N)
  [ "$ir" -gt 0 ] || cannot_measure "no count of $name"
  idle=$(awk -v r="${idle_rate[$name]}" -v ns=$((to - from)) 'BEGIN { printf "%d", r * ns / 1e9 }')
  [ "$idle" -lt "$ir" ] || idle=0
  per_req=$(((ir - idle) / reqs))
  idle_per_req=$((idle / reqs))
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

for name in "${names[@]}"; do
  count_idle "$name"
  printf "idle %-9s %12s instructions a second\n" "$name" "${idle_rate[$name]}"
done
printf "%-7s %5s %-9s %9s %12s %10s\n" body conns target requests "instr/req" "idle/req"
declare -A per
for kind in whole stream; do
  for c in $conns; do
    first=0
    for name in "${names[@]}"; do
      count_run "$name" "$kind" "$c" "$first"
      [ "$first" -gt 0 ] || first=$reqs
      per[$name]=$per_req
      printf "%-7s %5s %-9s %9s %12s %10s\n" "$kind" "$c" "$name" "$reqs" "$per_req" "$idle_per_req"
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
