#!/usr/bin/env bash
# The serving proxy's added cost on its main road, with wrk and a POST body from a small Lua
# script: a chat completion, whole and streamed, at 1 and 64 connections (VURN_BENCH_CONNS), all
# in one run, the targets measured in turn in each round:
#
#   engine      the stand-in engine (bench_serving_proxy --engine: a fixed completion, or 200
#               streamed events, 8 to a chunk or VURN_BENCH_EVENTS), straight
#   tessaryn    the serving proxy in process (bench_serving_proxy --proxy) in front of it
#   nginx       nginx's proxy_pass with an upstream keep-alive pool of 128 to the same engine
#   baseline    with VURN_BENCH_BASELINE=/path/to/bench_serving_proxy, an earlier build's proxy
#   run-engine  the engine a real `tessaryn run` starts (the project's stand-in llama-swap, which
#               starts its stand-in llama-server and here answers for it), straight
#   run         `tessaryn run` (VURN_BENCH_AGENT, else this build's) with its default logging to
#               agent.log, in front of that engine
#   run-nginx   nginx's proxy_pass to that same engine
#   base-engine, base-run
#               with VURN_BENCH_BASELINE_AGENT=/path/to/tessaryn, an earlier build's `tessaryn run`
#               in the same way, in front of an engine of its own on the engines' cores
#
#   bench/serving_proxy.sh [seconds per run] [workers per proxy]
#
# Like for like: every proxy runs on the same `workers` cores (2 by default, at most 4) with that
# many workers: nginx with as many worker processes, the in-process proxy with as many worker
# threads, and `tessaryn run` takes as many worker threads as the cores it may run on (up to 4).
# The engines get cores of their own, and so does wrk: of the cores the proxies leave, a third
# (at least one) go to wrk and the rest to the engines (VURN_BENCH_WRK_CORES sets wrk's count),
# each engine with a worker per core. The cores come from VURN_BENCH_CPUS when set ("0-2" takes
# three), else every core. VURN_BENCH_RUN=0 leaves the `tessaryn run` rows out. Ports come from a
# fixed range from VURN_BENCH_PORT (18961) on.
#
# Added latency: the latency through a proxy less the latency of its engine reached straight, in
# the same round, then the median of the rounds (p50 and p99 each). At one connection that is
# the proxy's own time per request. At 64 connections wrk keeps every connection busy (a closed
# loop), so a request's latency is mostly its wait behind the others: about connections / req/s.
# What a proxy adds there is the wait its own cost makes, measured against an engine that answers
# faster than any proxy in front of it, so that the proxy, not the engine, sets the pace. The
# script checks that: at more than one connection the engine reached straight must answer at
# least 1.25x the requests/s of every proxy in front of it (else the proxies would be waiting on
# the engine, and both their requests/s and their added latency would be the engine's); when it
# does not, the run could not measure (give the engines more cores, or the proxies fewer). That is
# also why the engine writes its streamed events 8 to a chunk: one event to a write costs it more
# than nginx spends relaying the event, and no count of cores kept it ahead at 64 streams.
#
# Reports requests/s, p50/p99 latency and CPU time per request of each target (a proxy's own, the
# engine's not included), the added latency, each proxy against nginx in front of the same
# engine, and the system calls per request of each proxy (counted with strace in a run of its
# own: whole replies at the most connections, or with VURN_BENCH_SYSCALLS=every at each count,
# whole and streamed). Goals, at 1 and 64 connections (VURN_BENCH_GOAL_CONNS): requests/s at least nginx's,
# added p50 and p99 at most 1.2x nginx's, CPU per request at most 1.2x nginx's, system calls per
# request no more than nginx's. Then the growth from the fewest connections to the most (1, 16,
# 64, 256 by default): each proxy's CPU per request and p99 as multiples of its own at one
# connection, against nginx's multiples (goal: at most 1.2x nginx's); then the resident memory of
# a `tessaryn run` idle and with 64 streams open through it (VURN_BENCH_STREAMS; goal: at most
# 2x idle). With VURN_BENCH_PROFILE=folder, `tessaryn run` and nginx in front of the same engine
# are also recorded with perf, and their CPU time per request is given by library. Exits 1 when
# a figure misses its goal, 2 when something could not be measured (the table is still given,
# "none" where a figure is missing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
workers=${2:-2}
rounds=${VURN_BENCH_ROUNDS:-3}
conns=${VURN_BENCH_CONNS:-1 16 64 256}
# The counts whose figures are held to the goals; the others show how the costs grow.
goal_conns=${VURN_BENCH_GOAL_CONNS:-1 64}
profile=${VURN_BENCH_PROFILE:-}
baseline=${VURN_BENCH_BASELINE:-}
agent=${VURN_BENCH_AGENT:-$build/app/tessaryn}
baseline_agent=${VURN_BENCH_BASELINE_AGENT:-}
with_run=${VURN_BENCH_RUN:-1}
bench_port_base=${VURN_BENCH_PORT:-18961}
events=${VURN_BENCH_EVENTS:-8}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs wrk nginx strace taskset curl

program="$build/bench/bench_serving_proxy"
[ -x "$program" ] || cannot_measure "$program is not built"
engine_port=$(bench_port 0)
proxy_port=$(bench_port 1)
nginx_port=$(bench_port 2)
base_port=$(bench_port 3)
run_port=$(bench_port 4)
run_engine_port=$(bench_port 5)
run_nginx_port=$(bench_port 6)
base_run_port=$(bench_port 7)
base_engine_port=$(bench_port 8)
hold_port=$(bench_port 9)
hold_engine_port=$(bench_port 30)
hold_servers_port=$((bench_port_base + 40))
run_servers_port=$((bench_port_base + 10))
base_servers_port=$((bench_port_base + 20))

# The proxies on `workers` cores, the engines and wrk each on cores of their own.
n=$(cpu_count)
[[ $workers =~ ^[1-9][0-9]*$ ]] || cannot_measure "workers per proxy must be a count, not '$workers'"
if [ "$with_run" = 1 ] && [ "$workers" -gt 4 ]; then
  cannot_measure "tessaryn run takes at most 4 workers, so $workers workers per proxy are not like for like"
fi
rest=$((n - workers))
[ "$rest" -ge 2 ] || cannot_measure "$n cores leave none for the engines and wrk beside $workers for the proxies"
wrk_n=${VURN_BENCH_WRK_CORES:-$((rest / 3 > 0 ? rest / 3 : 1))}
[ "$wrk_n" -ge 1 ] && [ "$wrk_n" -lt "$rest" ] || cannot_measure "$wrk_n cores for wrk leave none for the engines"
engine_n=$((rest - wrk_n))
take_cpus "$engine_n"; engine_cpus=$taken
take_cpus "$wrk_n"; wrk_cpus=$taken
take_cpus "$workers"; proxy_cpus=$taken
wrk_threads=$(awk -F, '{ print NF }' <<<"$wrk_cpus")
echo "cores: engines $engine_cpus ($engine_n workers each), proxies $proxy_cpus ($workers workers each), wrk $wrk_cpus"

declare -A server_pid
declare -A port=([engine]=$engine_port [tessaryn]=$proxy_port [nginx]=$nginx_port [baseline]=$base_port
  [run-engine]=$run_engine_port [run]=$run_port [run-nginx]=$run_nginx_port
  [base-engine]=$base_engine_port [base-run]=$base_run_port)

taskset -c "$engine_cpus" "$program" --engine "$engine_port" "$engine_n" "$events" &
server_pid[engine]=$!
pids+=("$!")
TESSARYN_LOG=error taskset -c "$proxy_cpus" "$program" --proxy "$proxy_port" "$engine_port" "$workers" &
server_pid[tessaryn]=$!
pids+=("$!")
if [ -n "$baseline" ]; then
  TESSARYN_LOG=error taskset -c "$proxy_cpus" "$baseline" --proxy "$base_port" "$engine_port" "$workers" &
  server_pid[baseline]=$!
  pids+=("$!")
fi

# `tessaryn run` with an installed stand-in engine serving one model, the stores unreachable and
# no session; its engine (a worker per engine core, llama-swap answering for the model server, so
# one hop as the other engine) is moved onto the engines' cores once it runs. The agent takes a
# worker thread per core it may run on. Sets `engine_key`.
start_agent() {  # name program root port engine-port servers-port [extra engine modes]
  local name=$1 program=$2 root=$3 code="" p
  [ -x "$program" ] || cannot_measure "$program is not built"
  agent_root "$root" m1
  echo "workers=$engine_n answer ${7:-}" >"$root/engines/llm/llama-swap.mode"
  echo "workers=$engine_n" >"$root/engines/llm/llama/llama-server.mode"
  TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$4 TESSARYN_API_BASE=http://127.0.0.1:9 \
    TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
    TESSARYN_LLM_BACKEND_PORT=$5 TESSARYN_LLAMA_SERVER_BASE_PORT=$6 \
    taskset -c "$proxy_cpus" "$program" run >/dev/null 2>&1 &
  server_pid[$name]=$!
  pids+=("$!")
  # The first completion starts the model's server behind llama-swap.
  for _ in $(seq 1000); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -H 'Content-Type: application/json' \
      -d '{"model":"m1","messages":[{"role":"user","content":"hi"}]}' \
      "http://127.0.0.1:$4/v1/chat/completions" || true)
    [ "$code" = 200 ] && break
    sleep 0.02
  done
  [ "$code" = 200 ] || cannot_measure "$name did not answer a completion (see $root/logs)"
  engine_key=$(engine_key_of "$root")
  for p in $(pgrep -f "^$root/engines/" || true); do taskset -a -pc "$engine_cpus" "$p" >/dev/null; done
}
# Memory with many streams open: a `tessaryn run` of its own, whose engine sends each stream's
# first event and then holds it open, measured idle (after one completion), with
# VURN_BENCH_STREAMS (64) streams open through it, and once they have closed. Goal: with the
# streams open, at most 2x the idle agent's resident memory.
stream_memory() {
  local n=${VURN_BENCH_STREAMS:-64} pid idle open after i waited streams=() body
  start_agent hold "$agent" "$tmp/hold-agent" "$hold_port" "$hold_engine_port" "$hold_servers_port" hold_stream
  pid=${server_pid[hold]}
  rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
  sleep 1
  idle=$(rss_kib "$pid")
  body='{"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true}'
  mkdir -p "$tmp/streams"
  for i in $(seq "$n"); do
    taskset -c "$wrk_cpus" curl -sN -m 600 -H 'Content-Type: application/json' -d "$body" \
      "http://127.0.0.1:$hold_port/v1/chat/completions" >"$tmp/streams/$i" 2>/dev/null &
    streams+=("$!")
    pids+=("$!")
  done
  # Every stream has had its first event.
  for waited in $(seq 1000); do
    [ "$(grep -l '^data:' "$tmp/streams"/* 2>/dev/null | wc -l)" -ge "$n" ] && break
    sleep 0.02
  done
  [ "$(grep -l '^data:' "$tmp/streams"/* 2>/dev/null | wc -l)" -ge "$n" ] || cannot_measure "not every stream began"
  sleep 1
  open=$(rss_kib "$pid")
  for i in "${streams[@]}"; do kill "$i" 2>/dev/null || true; done
  for i in "${streams[@]}"; do wait "$i" 2>/dev/null || true; done
  sleep 2
  after=$(rss_kib "$pid")
  echo
  printf "%-22s %10s %14s %12s %14s   %s\n" memory "idle KiB" "$n streams KiB" "per stream" "closed KiB" \
    "streams against idle"
  r=$(ratio "$open" "$idle" "memory with $n streams")
  printf "%-22s %10s %14s %12s %14s   %s\n" run "$idle" "$open" \
    "$(awk -v a="$open" -v b="$idle" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n }')" "$after" "$r"
  check_goal "$r" at_most 2.00 "resident memory with $n streams open against the idle agent's"
  echo "goal: resident memory with $n streams open at most 2x the idle agent's"
}

# With VURN_BENCH_PROFILE=folder: `tessaryn run` and the nginx in front of its engine under perf
# (a sample per VURN_BENCH_PROFILE_US, 100 us, of CPU time) while wrk runs, whole and streamed, at
# the goal counts: CPU time per request in the kernel and in user space, and user space's by
# library. The recordings stay in the folder, with call graphs (VURN_BENCH_CALL_GRAPH: fp, or
# dwarf for callers through code built without frame pointers), for `perf report -i`.
profile_targets() {
  local kind c name traced data tracer t out reqs
  local period_us=${VURN_BENCH_PROFILE_US:-100} call_graph=${VURN_BENCH_CALL_GRAPH:-fp}
  needs perf
  mkdir -p "$profile"
  echo
  echo "profile (us of CPU per request): kernel, user space, user space by library"
  for kind in whole stream; do
    for c in $goal_conns; do
      for name in run run-nginx; do
        case $name in
          run-nginx) traced=$(pgrep -P "${server_pid[$name]}" | paste -sd,) ;;
          *) traced=${server_pid[$name]} ;;
        esac
        data="$profile/$kind-$c-$name.data"
        perf record -q -e cpu-clock -c $((period_us * 1000)) --call-graph "$call_graph" -o "$data" -p "$traced" \
          2>/dev/null &
        tracer=$!
        sleep 0.5  # attached
        t=$((c < wrk_threads ? c : wrk_threads))
        out=$(taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" -s "$(script_for "$kind" "$name")" \
          "http://127.0.0.1:${port[$name]}/v1/chat/completions")
        kill -INT "$tracer"
        wait "$tracer" 2>/dev/null || true
        reqs=$(awk '/requests in/ {print $1}' <<<"$out")
        [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || cannot_measure "the profile of $name"
        perf report -i "$data" --stdio --no-children --sort dso -g none --show-nr-samples 2>/dev/null |
          awk -v n="$reqs" -v what="$kind $c $name" -v period="$period_us" '
            $1 ~ /%$/ && NF >= 3 { us = $2 * period / n; if ($3 == "[kernel.kallsyms]") k += us; else { u += us; lib[$3] = us; order[++m] = $3 } }
            END {
              line = sprintf("%-18s kernel %6.1f  user %6.1f :", what, k, u)
              for (i = 1; i <= m && i <= 8; i++) if (lib[order[i]] >= 0.05) line = line sprintf(" %s %.1f", order[i], lib[order[i]])
              print line
            }'
      done
    done
  done
}

engine_key=""
base_engine_key=""
if [ "$with_run" = 1 ]; then
  if [ -n "$baseline_agent" ]; then
    start_agent base-run "$baseline_agent" "$tmp/base-agent" "$base_run_port" "$base_engine_port" "$base_servers_port"
    base_engine_key=$engine_key
    server_pid[base-engine]=$(pgrep -f "^$tmp/base-agent/engines/llm/llama-swap" | head -1)
  fi
  start_agent run "$agent" "$tmp/agent" "$run_port" "$run_engine_port" "$run_servers_port"
  server_pid[run-engine]=$(pgrep -f "^$tmp/agent/engines/llm/llama-swap" | head -1)
fi

{
  nginx_proxy_block engine "$nginx_port" "$engine_port"
  if [ "$with_run" = 1 ]; then nginx_proxy_block run_engine "$run_nginx_port" "$run_engine_port" "$engine_key"; fi
} | write_nginx_conf "$workers"
taskset -c "$proxy_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" &
server_pid[nginx]=$!
server_pid[run-nginx]=$!
pids+=("$!")
for name in engine tessaryn nginx; do wait_listening "${port[$name]}" "$name"; done
[ -n "$baseline" ] && wait_listening "$base_port" baseline
[ "$with_run" = 1 ] && wait_listening "$run_nginx_port" run-nginx

write_chat_scripts m1
for kind in whole stream; do
  # The runs' engines want their agent's key.
  { cat "$tmp/$kind.lua"; printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$engine_key"; } >"$tmp/$kind-keyed.lua"
  { cat "$tmp/$kind.lua"; printf 'wrk.headers["Authorization"] = "Bearer %s"\n' "$base_engine_key"; } \
    >"$tmp/$kind-base-keyed.lua"
done

targets=(engine tessaryn nginx)
[ -n "$baseline" ] && targets+=(baseline)
[ "$with_run" = 1 ] && targets+=(run-engine run run-nginx)
[ "$with_run" = 1 ] && [ -n "$baseline_agent" ] && targets+=(base-engine base-run)
# What each proxy adds to, and whom it is measured against.
declare -A engine_of=([tessaryn]=engine [nginx]=engine [baseline]=engine [run]=run-engine [run-nginx]=run-engine
  [base-run]=base-engine)
declare -A peer_of=([tessaryn]=nginx [baseline]=nginx [run]=run-nginx [base-run]=run-nginx)
proxies=(tessaryn)
[ -n "$baseline" ] && proxies+=(baseline)
[ "$with_run" = 1 ] && proxies+=(run)
[ "$with_run" = 1 ] && [ -n "$baseline_agent" ] && proxies+=(base-run)

hz=$(getconf CLK_TCK)
# A proxy's own CPU time: nginx's workers, the agent without its engines.
target_ticks() {
  case $1 in
    nginx | run-nginx) cpu_ticks --children "${server_pid[$1]}" ;;
    *) cpu_ticks "${server_pid[$1]}" ;;
  esac
}
script_for() {  # kind target
  case $2 in
    run-engine) echo "$tmp/$1-keyed.lua" ;;
    base-engine) echo "$tmp/$1-base-keyed.lua" ;;
    *) echo "$tmp/$1.lua" ;;
  esac
}

printf "%-7s %-11s %5s %6s %12s %10s %10s %12s\n" body target conns round "req/s" "p50 us" "p99 us" "cpu us/req"
run_one() {  # kind target connections round
  local kind=$1 name=$2 c=$3 r=$4 t out figures rps p50 p99 reqs before after cpu
  t=$((c < wrk_threads ? c : wrk_threads))
  before=$(target_ticks "$name")
  out=$(taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$(script_for "$kind" "$name")" \
    "http://127.0.0.1:${port[$name]}/v1/chat/completions")
  after=$(target_ticks "$name")
  figures=$(wrk_figures "$out" "$name")  # an assignment, so that a failure ends the script
  read -r rps p50 p99 reqs <<<"$figures"
  cpu=$(awk -v d=$((after - before)) -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", d * 1e6 / hz / n }')
  printf "%-7s %-11s %5s %6s %12s %10s %10s %12s\n" "$kind" "$name" "$c" "$r" "$rps" "$p50" "$p99" "$cpu"
  echo "$rps $p50 $p99 $cpu" >>"$tmp/res_${kind}_${name}_$c"
  echo "$r $p50 $p99" >>"$tmp/lat_${kind}_${name}_$c"
}

for kind in whole stream; do
  for c in $conns; do
    for r in $(seq 1 "$rounds"); do
      for name in "${targets[@]}"; do run_one "$kind" "$name" "$c" "$r"; done
    done
  done
done

# The latency a proxy adds over its engine, round by round: "p50 p99" per round.
added() {  # kind proxy connections
  join <(sort "$tmp/lat_${1}_${2}_$3") <(sort "$tmp/lat_${1}_${engine_of[$2]}_$3") |
    awk '{ printf "%.1f %.1f\n", $2 - $4, $3 - $5 }'
}

# Whether the engine reached straight kept ahead of every proxy in front of it (see the header):
# at one connection nothing queues, so only the higher counts are checked.
headroom=1.25
for kind in whole stream; do
  for c in $conns; do
    [ "$c" -gt 1 ] || continue
    for name in "${proxies[@]}" nginx $([ "$with_run" = 1 ] && echo run-nginx); do
      e=$(median "$tmp/res_${kind}_${engine_of[$name]}_$c" 1)
      p=$(median "$tmp/res_${kind}_${name}_$c" 1)
      awk -v e="$e" -v p="$p" -v h="$headroom" 'BEGIN { exit !(e >= h * p) }' && continue
      echo "could not measure: $kind $c: ${engine_of[$name]} straight answered $e req/s, under ${headroom}x the" \
        "$p req/s through $name, so the engine set the pace (give the engines more cores, or the proxies fewer)" >&2
      touch "$tmp/unmeasured"
    done
  done
done

# System calls per request of each proxy, whole replies at the highest connection count; with
# VURN_BENCH_SYSCALLS=every, whole and streamed at every connection count, each row its own. Each
# count runs as long as a round: the requests still open when wrk stops (up to one a connection)
# made their calls but are not counted, which at 256 connections over a 2 s run lifted the figure
# by up to a tenth of a call.
top_conns=$(tr ' ' '\n' <<<"$conns" | sort -n | tail -1)
traced_cases=("whole $top_conns")
if [ "${VURN_BENCH_SYSCALLS:-}" = every ]; then
  traced_cases=()
  for kind in whole stream; do
    for c in $conns; do traced_cases+=("$kind $c"); done
  done
fi
declare -A syscalls
for traced_case in "${traced_cases[@]}"; do
  read -r kind c <<<"$traced_case"
  for name in "${proxies[@]}" nginx $([ "$with_run" = 1 ] && echo run-nginx); do
    case $name in
      nginx | run-nginx) traced=($(pgrep -P "${server_pid[$name]}")) ;;
      *) traced=("${server_pid[$name]}") ;;
    esac
    t=$((c < wrk_threads ? c : wrk_threads))
    calls=$(count_syscalls "$tmp/strace_$name" "${traced[@]}" -- \
      taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" -s "$(script_for "$kind" "$name")" \
      "http://127.0.0.1:${port[$name]}/v1/chat/completions")
    reqs=$(awk '/requests in/ {print $1}' "$tmp/strace_$name.out")
    [ -n "$calls" ] && [ -n "$reqs" ] && [ "$reqs" -gt 0 ] || cannot_measure "system calls of $name"
    syscalls[$name $kind $c]=$(awk -v a="$calls" -v b="$reqs" 'BEGIN { printf "%.1f", a / b }')
  done
done
# The figure of a row: its own when it was counted, else that of whole replies at the most connections.
syscalls_of() {  # target kind connections
  echo "${syscalls[$1 $2 $3]:-${syscalls[$1 whole $top_conns]}}"
}

echo
printf "%-7s %5s %-9s %10s %8s %8s %9s %9s %8s %8s   %s\n" body conns target "req/s" "p50 us" "p99 us" \
  "add p50" "add p99" "cpu us" "sys/req" "against nginx: req/s (rounds' spread) add-p50 add-p99 cpu sys/req"
for kind in whole stream; do
  for c in $conns; do
    for name in "${proxies[@]}"; do
      f="$tmp/res_${kind}_${name}_$c"
      g="$tmp/res_${kind}_${peer_of[$name]}_$c"
      rps=$(median "$f" 1); p50=$(median "$f" 2); p99=$(median "$f" 3); cpu=$(median "$f" 4)
      added "$kind" "$name" "$c" >"$tmp/add_$name"
      added "$kind" "${peer_of[$name]}" "$c" >"$tmp/add_peer"
      a50=$(median "$tmp/add_$name" 1); a99=$(median "$tmp/add_$name" 2)
      n50=$(median "$tmp/add_peer" 1); n99=$(median "$tmp/add_peer" 2)
      r_rps=$(ratio "$rps" "$(median "$g" 1)" "$kind $c $name req/s")
      # The lowest and highest of the rounds' own ratios: the lines of both files are the rounds.
      spread=$(paste -d' ' "$f" "$g" | awk '$5 > 0 { r = $1 / $5; if (n++ == 0 || r < lo) lo = r; if (n == 1 || r > hi) hi = r }
        END { if (n) printf "(%.2f-%.2f)", lo, hi; else print "(none)" }')
      r50=$(ratio "$a50" "$n50" "$kind $c $name added p50")
      r99=$(ratio "$a99" "$n99" "$kind $c $name added p99")
      r_cpu=$(ratio "$cpu" "$(median "$g" 4)" "$kind $c $name cpu")
      sys=$(syscalls_of "$name" "$kind" "$c")
      r_sys=$(ratio "$sys" "$(syscalls_of "${peer_of[$name]}" "$kind" "$c")" "$kind $c $name system calls")
      printf "%-7s %5s %-9s %10s %8s %8s %9s %9s %8s %8s   %s\n" "$kind" "$c" "$name" "$rps" "$p50" "$p99" \
        "$a50" "$a99" "$cpu" "$sys" "$r_rps $spread $r50 $r99 $r_cpu $r_sys"
      case $name in baseline | base-run) continue ;; esac
      grep -qw "$c" <<<"$goal_conns" || continue
      check_goal "$r_rps" at_least 1.00 "$kind $c $name req/s against nginx"
      check_goal "$r50" at_most 1.20 "$kind $c $name added p50 against nginx"
      check_goal "$r99" at_most 1.20 "$kind $c $name added p99 against nginx"
      check_goal "$r_cpu" at_most 1.20 "$kind $c $name cpu per request against nginx"
      check_goal "$r_sys" at_most 1.00 "$name system calls per request against nginx"
    done
  done
done
echo "goals at $goal_conns connections: against nginx req/s >= 1.00; added p50 and p99 <= 1.20;" \
  "cpu per request <= 1.20; system calls per request <= 1.00"

# Growth: each proxy's CPU per request and p99 at every count as a multiple of its own at the
# fewest connections, against nginx's multiple in front of the same engine. The shape is no worse
# when a proxy's multiple is at most 1.2x nginx's.
low_conns=$(tr ' ' '\n' <<<"$conns" | sort -n | head -1)
echo
printf "%-7s %-9s %5s %8s %8s %8s %8s   %s\n" body target conns "cpu us" "cpu x" "p99 us" "p99 x" \
  "against nginx's growth: cpu p99"
for kind in whole stream; do
  for name in "${proxies[@]}"; do
    peer=${peer_of[$name]}
    for c in $conns; do
      f="$tmp/res_${kind}_${name}_$c"; g="$tmp/res_${kind}_${peer}_$c"
      f1="$tmp/res_${kind}_${name}_$low_conns"; g1="$tmp/res_${kind}_${peer}_$low_conns"
      cpu=$(median "$f" 4); p99=$(median "$f" 3)
      gc=$(ratio "$cpu" "$(median "$f1" 4)" "$kind $c $name cpu growth")
      gp=$(ratio "$p99" "$(median "$f1" 3)" "$kind $c $name p99 growth")
      nc=$(ratio "$(median "$g" 4)" "$(median "$g1" 4)" "$kind $c $peer cpu growth")
      np=$(ratio "$(median "$g" 3)" "$(median "$g1" 3)" "$kind $c $peer p99 growth")
      rc=$(ratio "$gc" "$nc" "$kind $c $name cpu growth against nginx")
      rp=$(ratio "$gp" "$np" "$kind $c $name p99 growth against nginx")
      printf "%-7s %-9s %5s %8s %8s %8s %8s   %s\n" "$kind" "$name" "$c" "$cpu" "$gc" "$p99" "$gp" "$rc $rp"
      case $name in baseline | base-run) continue ;; esac
      [ "$c" = "$low_conns" ] && continue
      check_goal "$rc" at_most 1.20 "$kind $c $name cpu per request growth against nginx's"
      check_goal "$rp" at_most 1.20 "$kind $c $name p99 growth against nginx's"
    done
  done
done
echo "goals: from $low_conns connection(s) on, cpu per request and p99 grow at most 1.2x as much as nginx's"

[ "$with_run" = 1 ] && stream_memory
[ -n "$profile" ] && profile_targets
finish
