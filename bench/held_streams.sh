#!/usr/bin/env bash
# What a stream held open at a slow engine costs in memory: a `tessaryn run` (VURN_BENCH_AGENT,
# else this build's) serving one model on the test stand-in engine, whose every streamed reply
# stops after its first event and stays open, and beside it nginx's proxy_pass (one process, an
# upstream keep-alive pool) in front of the same engine. Each is sent VURN_BENCH_STREAMS (64 256)
# streamed chat completions at once, held open until every one has had its first event; the
# figure is the growth of the proxy's anonymous resident memory (RssAnon: heap and stacks, not
# the program's own pages) over its figure before, per stream.
#
#   bench/held_streams.sh
#   VURN_BENCH_PROMPT_BYTES=32768 bench/held_streams.sh   # each request's message that long
#
# Goal: per held stream, at most nginx's. The agent runs with one worker thread (the one core it
# is given), nginx with one process; the engine and the clients get the other cores
# (VURN_BENCH_CPUS). Ports come from a fixed range from VURN_BENCH_PORT (19221) on. Exits 1 when a
# figure misses its goal, 2 when something could not be measured.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
agent=${VURN_BENCH_AGENT:-$build/app/tessaryn}
counts=${VURN_BENCH_STREAMS:-64 256}
# The length of each request's message ("hi" when 0), as a coding app's long prompt would be.
prompt_bytes=${VURN_BENCH_PROMPT_BYTES:-0}
bench_port_base=${VURN_BENCH_PORT:-19221}
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"
needs nginx python3 taskset curl
[ -x "$agent" ] || cannot_measure "$agent is not built"

take_cpus 1; proxy_cpus=$taken
take_cpus "$(cpu_count)"; rest_cpus=$taken
run_port=$(bench_port 0)
engine_port=$(bench_port 1)
nginx_port=$(bench_port 2)
servers_port=$((bench_port_base + 10))

root=$tmp/agent
agent_root "$root" m1
echo "workers=2 answer hold_stream" >"$root/engines/llm/llama-swap.mode"
echo "workers=2" >"$root/engines/llm/llama/llama-server.mode"
TESSARYN_ROOT=$root TESSARYN_SERVE_PORT=$run_port TESSARYN_API_BASE=http://127.0.0.1:9 \
  TESSARYN_ARTIFACT_BASE=http://127.0.0.1:9 TESSARYN_ENGINE_BUILD=cpu \
  TESSARYN_LLM_BACKEND_PORT=$engine_port TESSARYN_LLAMA_SERVER_BASE_PORT=$servers_port \
  taskset -c "$proxy_cpus" "$agent" run >/dev/null 2>&1 &
declare -A pid_of=([run]=$!)
pids+=("$!")
# The first (whole) completion starts the model's server; only streams are held.
await_first_completion "$run_port" "${pid_of[run]}" m1 "$root" 1000
for p in $(pgrep -f "^$root/engines/" || true); do taskset -a -pc "$rest_cpus" "$p" >/dev/null; done

nginx_proxy_block engine "$nginx_port" "$engine_port" "$(engine_key_of "$root")" | write_nginx_conf 1 single
taskset -c "$proxy_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" >"$tmp/nginx.out" 2>&1 &
pid_of[nginx]=$!
pids+=("$!")
declare -A port_of=([run]=$run_port [nginx]=$nginx_port)
wait_listening "$nginx_port" nginx

# Opens N streamed completions to a port at once and holds them: "held" once every one has had
# its first event, then nothing until it is stopped.
cat >"$tmp/hold.py" <<'PY'
import socket, sys, time
n, port, prompt = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
content = b"x" * prompt if prompt > 0 else b"hi"
body = b'{"model":"m1","messages":[{"role":"user","content":"' + content + b'"}],"stream":true}'
request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n" % (port, len(body))) + body
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    socks.append(s)
deadline = time.monotonic() + 60
for s in socks:
    got = b""
    s.settimeout(max(0.1, deadline - time.monotonic()))
    while b"data:" not in got:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("a stream ended before its first event")
        got += chunk
print("held", flush=True)
time.sleep(3600)
PY

anon_kib() { awk '/^RssAnon:/ { print $2 }' "/proc/$1/status"; }

# "before held per-stream" of a target with n streams held through it.
measure() {  # target n
  local pid=${pid_of[$1]} before held holder
  sleep 1
  before=$(anon_kib "$pid")
  taskset -c "$rest_cpus" python3 "$tmp/hold.py" "$2" "${port_of[$1]}" "$prompt_bytes" >"$tmp/hold-$1-$2" 2>&1 &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 3000); do
    grep -q held "$tmp/hold-$1-$2" && break
    kill -0 "$holder" 2>/dev/null || cannot_measure "$1 did not hold $2 streams: $(cat "$tmp/hold-$1-$2")"
    sleep 0.02
  done
  grep -q held "$tmp/hold-$1-$2" || cannot_measure "$1 did not hold $2 streams in time"
  sleep 1
  held=$(anon_kib "$pid")
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  echo "$before $held $(awk -v a="$held" -v b="$before" -v n="$2" 'BEGIN { printf "%.1f", (a - b) / n }')"
}

printf "%-7s %7s %12s %12s %12s   %s\n" target streams "before KiB" "held KiB" "per stream" "against nginx"
for n in $counts; do
  declare -A per=()
  for name in nginx run; do
    measure "$name" "$n" >"$tmp/figures"
    read -r before held per_stream <"$tmp/figures"
    per[$name]=$per_stream
    r=""
    if [ "$name" = run ]; then r=$(ratio "$per_stream" "${per[nginx]}" "$n streams per stream against nginx"); fi
    printf "%-7s %7s %12s %12s %12s   %s\n" "$name" "$n" "$before" "$held" "$per_stream" "$r"
    if [ "$name" = run ]; then check_goal "$r" at_most 1.00 "anonymous memory per held stream at $n against nginx's"; fi
  done
done
echo "goal: anonymous memory per held stream at most nginx's"
finish
