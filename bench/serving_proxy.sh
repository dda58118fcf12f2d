#!/usr/bin/env bash
# The serving proxy's added cost on its main road, with wrk and a POST body from a small Lua
# script: a fixed chat completion and a 200-chunk streamed one from a stand-in engine on loopback,
# at 1, 64 and 256 connections, (a) straight to the engine, (b) through the serving proxy, (c)
# through nginx's proxy_pass to the same engine, all in one run. The servers run on one set of
# cores and wrk on another (taskset); the targets are measured in turn, each round interleaved.
#
#   bench/serving_proxy.sh [seconds per run] [workers per server]
#
# VURN_BENCH_CONNS="1 64" picks the connection counts; VURN_BENCH_BASELINE=/path/to/
# bench_serving_proxy adds a second proxy (an earlier build) to every round, for before/after
# figures from one run.
#
# Reports requests/s, p50/p99 latency and CPU time per request of each target (the proxy's own,
# the engine's not included), the latency the proxies add over (a), and each proxy against nginx.
# Goals: requests/s at least nginx's, added p50 and p99 at most 1.2x nginx's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VURN_BUILD_DIR:-$top/build}
secs=${1:-5}
workers=${2:-2}
rounds=${VURN_BENCH_ROUNDS:-2}
conns=${VURN_BENCH_CONNS:-1 64 256}
baseline=${VURN_BENCH_BASELINE:-}
engine_port=${VURN_BENCH_PORT:-18961}
proxy_port=$((engine_port + 1))
nginx_port=$((engine_port + 2))
base_port=$((engine_port + 3))
# shellcheck source=wrk_common.sh
. "$top/bench/wrk_common.sh"

split_cpus 0 4
program="$build/bench/bench_serving_proxy"

declare -A server_pid
taskset -c "$server_cpus" "$program" --engine "$engine_port" "$workers" &
server_pid[engine]=$!
pids+=("$!")
TESSARYN_LOG=error taskset -c "$server_cpus" "$program" --proxy "$proxy_port" "$engine_port" "$workers" &
server_pid[tessaryn]=$!
pids+=("$!")
if [ -n "$baseline" ]; then
  TESSARYN_LOG=error taskset -c "$server_cpus" "$baseline" --proxy "$base_port" "$engine_port" "$workers" &
  server_pid[baseline]=$!
  pids+=("$!")
fi

write_nginx_conf "$workers" <<CONF
  upstream engine {
    server 127.0.0.1:$engine_port;
    keepalive 128;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
CONF
taskset -c "$server_cpus" nginx -c "$tmp/nginx.conf" -p "$tmp" &
server_pid[nginx]=$!
pids+=("$!")
sleep 0.7

for kind in whole stream; do
  flag=false
  [ "$kind" = stream ] && flag=true
  cat >"$tmp/$kind.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model":"m1","messages":[{"role":"user","content":"Write a haiku about the sea."}],"stream":$flag}'
LUA
done


declare -A port=([engine]=$engine_port [tessaryn]=$proxy_port [nginx]=$nginx_port [baseline]=$base_port)
targets=(engine tessaryn nginx)
[ -n "$baseline" ] && targets+=(baseline)
proxies=("${targets[@]:1}")

hz=$(getconf CLK_TCK)

printf "%-7s %-9s %5s %6s %12s %10s %10s %12s\n" body target conns round "req/s" "p50 us" "p99 us" "cpu us/req"
run() {  # kind target connections round
  local kind=$1 name=$2 c=$3 r=$4 t out rps p50 p99 before after reqs cpu
  t=$(( c < wrk_threads ? c : wrk_threads ))
  before=$(cpu_ticks "${server_pid[$name]}")
  out=$(taskset -c "$wrk_cpus" wrk -t"$t" -c"$c" -d"${secs}s" --latency -s "$tmp/$kind.lua" \
    "http://127.0.0.1:${port[$name]}/v1/chat/completions")
  after=$(cpu_ticks "${server_pid[$name]}")
  if grep -q "Non-2xx" <<<"$out"; then echo "$name answered errors:" >&2; echo "$out" >&2; fi
  read -r rps p50 p99 <<<"$(wrk_figures "$out")"
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v d=$((after - before)) -v hz="$hz" -v n="$reqs" 'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / hz / n : 0) }')
  printf "%-7s %-9s %5s %6s %12s %10s %10s %12s\n" "$kind" "$name" "$c" "$r" "$rps" "$p50" "$p99" "$cpu"
  echo "$rps $p50 $p99 $cpu" >>"$tmp/res_${kind}_${name}_$c"
}

for kind in whole stream; do
  for c in $conns; do
    for r in $(seq 1 "$rounds"); do
      for n in "${targets[@]}"; do run "$kind" "$n" "$c" "$r"; done
    done
  done
done

echo
printf "%-7s %5s %-9s %10s %8s %8s %9s %9s %8s   %s\n" body conns target "req/s" "p50 us" "p99 us" "add p50" "add p99" \
  "cpu us" "against nginx: req/s add-p50 add-p99 cpu"
for kind in whole stream; do
  for c in $conns; do
    base="$tmp/res_${kind}_engine_$c"
    g="$tmp/res_${kind}_nginx_$c"
    for n in "${proxies[@]}"; do
      f="$tmp/res_${kind}_${n}_$c"
      rps=$(mean "$f" 1); p50=$(mean "$f" 2); p99=$(mean "$f" 3); cpu=$(mean "$f" 4)
      a50=$(awk -v a="$p50" -v b="$(mean "$base" 2)" 'BEGIN { printf "%.1f", a - b }')
      a99=$(awk -v a="$p99" -v b="$(mean "$base" 3)" 'BEGIN { printf "%.1f", a - b }')
      n50=$(awk -v a="$(mean "$g" 2)" -v b="$(mean "$base" 2)" 'BEGIN { printf "%.1f", a - b }')
      n99=$(awk -v a="$(mean "$g" 3)" -v b="$(mean "$base" 3)" 'BEGIN { printf "%.1f", a - b }')
      ratios=$(awk -v a="$rps" -v b="$(mean "$g" 1)" -v c="$a50" -v d="$n50" -v e="$a99" -v f="$n99" \
        -v g="$cpu" -v h="$(mean "$g" 4)" \
        'function r(x, y) { return (y > 0 ? sprintf("%.2f", x / y) : "-") } BEGIN { print r(a, b), r(c, d), r(e, f), r(g, h) }')
      printf "%-7s %5s %-9s %10s %8s %8s %9s %9s %8s   %s\n" "$kind" "$c" "$n" "$rps" "$p50" "$p99" "$a50" "$a99" "$cpu" "$ratios"
    done
  done
done
echo "goals: req/s against nginx >= 1.00; added p50 and p99 against nginx <= 1.20"
